// Helpers for tests of the thread object, shared by its test files.
#ifndef KYR_TEST_THREAD_SUPPORT_H
#define KYR_TEST_THREAD_SUPPORT_H

#include <Port_ThrThread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "FaultInjection.h"
#include "TestSupport.h"

namespace kyr_test {

// Whether the library cancels its threads itself (the library mode) rather
// than through the platform: then no native request is ever sent, and the
// tests of what a native request does expect none.
#if KYR_PORTABILITY_LIBRARY_CANCELLATION
constexpr bool kLibraryCancellation = true;
#else
constexpr bool kLibraryCancellation = false;
#endif

// Native cancellation requests a cancel() sends: one natively, none when
// the library cancels its threads itself.
constexpr long kNativeRequestsPerCancel = kLibraryCancellation ? 0 : 1;

// A thread that needs its own object waits until the constructor has
// returned and the creator has published it.
struct Self {
    Port_ThrThread* object = nullptr;
    Signal published;

    void Publish(Port_ThrThread* thread)
    {
        object = thread;
        published.Set();
    }

    Port_ThrThread* Get() { return published.Wait() ? object : nullptr; }
};

// Joins and tells whether the native join ran: a detached or cancelled
// object returns null without one.
inline bool JoinedNatively(Port_ThrThread& thread)
{
    const long joins = Calls(Fault::eJoin);
    return thread.join() == nullptr && Calls(Fault::eJoin) == joins + 1;
}

// A thread of the library's, started and cancelled through Port_ThrThread,
// so that every cancellation mode and platform runs the test. It runs
// `body` inside an EndRecord, which the test reads once the thread has
// ended (awaitEnd): a cancelled thread never returns from `body`.
class Cancellable {
public:
    explicit Cancellable(std::function<void()> body)
        : mpEnd(new EndRecord), mThread([end = mpEnd.get(), body = std::move(body)] { end->Run(body); })
    {
    }

    // A thread that outlived its object would go on using what the test lent
    // it, its record among them: the process ends instead.
    ~Cancellable()
    {
        if (!awaitEnd()) {
            std::fprintf(stderr, "Cancellable: the thread did not end within the bound\n");
            std::abort();
        }
    }

    Cancellable(const Cancellable&) = delete;
    Cancellable& operator=(const Cancellable&) = delete;

    void cancel() { mThread.cancel(); }

    // Waits up to `bound` for the thread's end (its callable destroyed);
    // false when the bound came first. The record is read then, which is
    // the hand-over of what the thread wrote for race detectors.
    bool awaitEnd(std::chrono::steady_clock::duration bound = kHandshake)
    {
        if (!mThread.waitForEnd(bound))
            return false;
        (void)mpEnd->left();
        return true;
    }

    // Once it has ended: it was cancelled, and never returned from `body`;
    // and whether its outermost frame was left.
    bool cancelled() const { return !mpEnd->returned(); }
    bool unwound() const { return mpEnd->left(); }

private:
    std::unique_ptr<EndRecord> mpEnd;
    Port_ThrThread mThread;  // after mpEnd, which its thread uses
};

}  // namespace kyr_test

#endif  // KYR_TEST_THREAD_SUPPORT_H

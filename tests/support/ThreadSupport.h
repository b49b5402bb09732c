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
#include <mutex>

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
// `body` and records how it ended, for the test to read once it has ended
// (awaitEnd): a thread that returned from `body` records that; a cancelled
// one never gets there, and leaves its outermost frame by the unwinding,
// unless the platform ended it without unwinding its stack
// (kCancelledWaitNotUnwound). The record is kept under a mutex, which every
// race detector follows (DRD follows no atomic): reading it after the end
// orders everything the thread did in `body` before the reader.
class Cancellable {
public:
    explicit Cancellable(std::function<void()> body)
        : mpRecord(new Record), mThread([record = mpRecord.get(), body = std::move(body)] {
              Outermost outermost{record, false};
              body();
              outermost.returned = true;
          })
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
    // false when the bound came first.
    bool awaitEnd(std::chrono::steady_clock::duration bound = kHandshake)
    {
        if (!mThread.waitForEnd(bound))
            return false;
        std::lock_guard<std::mutex> hold(mpRecord->mutex);  // the hand-over, for race detectors
        return true;
    }

    // Once it has ended: it was cancelled, and never returned from `body`.
    bool cancelled() const { return !returned(); }
    bool returned() const
    {
        std::lock_guard<std::mutex> hold(mpRecord->mutex);
        return mpRecord->returned;
    }
    // Its outermost frame was left, by returning or by the unwinding.
    bool unwound() const
    {
        std::lock_guard<std::mutex> hold(mpRecord->mutex);
        return mpRecord->left;
    }

private:
    // On the heap: DRD forgets a native object when its memory is freed,
    // not when a stack frame is reused for another kind of object.
    struct Record {
        mutable std::mutex mutex;
        bool left = false;
        bool returned = false;
    };
    // Records, as the thread's outermost frame is left, whether by a return.
    struct Outermost {
        Record* mpRecord;
        bool returned;
        ~Outermost()
        {
            std::lock_guard<std::mutex> hold(mpRecord->mutex);
            mpRecord->left = true;
            mpRecord->returned = returned;
        }
    };

    std::unique_ptr<Record> mpRecord;
    Port_ThrThread mThread;  // after mpRecord, which its thread uses
};

}  // namespace kyr_test

#endif  // KYR_TEST_THREAD_SUPPORT_H

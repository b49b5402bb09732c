// Helpers for tests of the thread object, shared by its test files.
#ifndef KYR_TEST_THREAD_SUPPORT_H
#define KYR_TEST_THREAD_SUPPORT_H

#include <Port_ThrThread.h>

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

}  // namespace kyr_test

#endif  // KYR_TEST_THREAD_SUPPORT_H

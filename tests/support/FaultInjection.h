// Scoped control of the fault-injection hooks for GoogleTest tests.
//
//   ScopedFault f(Fault::eJoin, ESRCH);          // every library join fails
//   ScopedFault g(Fault::eCondWait, EINVAL, 2);  // the third wait onwards
//
// Only calls made by the library are failed or counted. Every test binary
// that uses this must also assert that the hooks are live (HooksAreLive()):
// interposition fails silently when the executable does not export them.
#ifndef KYR_TESTS_FAULTINJECTION_H
#define KYR_TESTS_FAULTINJECTION_H

#include "fault_hooks.h"

namespace kyr_test {

enum class Fault {
    eMutexInit = KYR_FAULT_MUTEX_INIT,
    eMutexLock = KYR_FAULT_MUTEX_LOCK,
    eMutexTrylock = KYR_FAULT_MUTEX_TRYLOCK,
    eMutexUnlock = KYR_FAULT_MUTEX_UNLOCK,
    eMutexDestroy = KYR_FAULT_MUTEX_DESTROY,
    eCondInit = KYR_FAULT_COND_INIT,
    eCondSignal = KYR_FAULT_COND_SIGNAL,
    eCondBroadcast = KYR_FAULT_COND_BROADCAST,
    eCondWait = KYR_FAULT_COND_WAIT,
    eCondTimedWait = KYR_FAULT_COND_TIMEDWAIT,
    eCondDestroy = KYR_FAULT_COND_DESTROY,
    eThreadCreate = KYR_FAULT_THREAD_CREATE,
    eJoin = KYR_FAULT_THREAD_JOIN,
    eDetach = KYR_FAULT_THREAD_DETACH,
    eCancel = KYR_FAULT_THREAD_CANCEL,
    eKeyCreate = KYR_FAULT_KEY_CREATE,
    eKeyDelete = KYR_FAULT_KEY_DELETE,
    eSetSpecific = KYR_FAULT_SET_SPECIFIC,
};

inline KyrFault Raw(Fault f) { return static_cast<KyrFault>(f); }

// Library calls of `f` seen so far in this process, and failures injected.
inline long Calls(Fault f) { return kyr_fault_calls(Raw(f)); }
inline long Injected(Fault f) { return kyr_fault_injected(Raw(f)); }

inline bool HooksAreLive() { return kyr_fault_library_located() != 0; }

struct FaultOptions {
    long skip = 0;               // library calls let through first
    long count = -1;             // failures to inject; -1: all
    bool callThrough = false;    // run the real call, then report the error
    bool thisThreadOnly = false; // only the arming thread's calls fail
};

class ScopedFault {
public:
    ScopedFault(Fault f, int error, long skip = 0, long count = -1) : mFault(f)
    {
        kyr_fault_arm(Raw(f), error, skip, count, 0, 0);
    }
    ScopedFault(Fault f, int error, const FaultOptions& options) : mFault(f)
    {
        kyr_fault_arm(Raw(f), error, options.skip, options.count, options.callThrough ? 1 : 0,
                      options.thisThreadOnly ? 1 : 0);
    }
    ~ScopedFault() { kyr_fault_disarm(Raw(mFault)); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;

private:
    Fault mFault;
};

// Fails the n-th library call of any hooked function while in scope.
class ScopedSweep {
public:
    explicit ScopedSweep(long n) { kyr_fault_sweep_arm(n); }
    ~ScopedSweep() { kyr_fault_sweep_disarm(); }
    ScopedSweep(const ScopedSweep&) = delete;
    ScopedSweep& operator=(const ScopedSweep&) = delete;

    // Library calls counted since arming, and the fault that fired (-1: none).
    long calls() const { return kyr_fault_sweep_calls(); }
    int fired() const { return kyr_fault_sweep_fired(); }
};

}  // namespace kyr_test

#endif  // KYR_TESTS_FAULTINJECTION_H

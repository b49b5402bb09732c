#ifndef PORT_THRRECURSIVELOCK_H
#define PORT_THRRECURSIVELOCK_H

// A lock its holder may take again; it is free once the holder has called
// unlock() as often as lock(). Built from one mutex, one condition and an
// owner record; a release by any thread but the holder is refused. There is
// no hand-over and no queue: a thread arriving while the lock is free takes
// it at once. Lockable: the standard's lock wrappers, std::lock and
// std::condition_variable_any take it through lock(), try_lock() and
// unlock(); they ignore what lock() and unlock() return.

#include "Port_ThrExport.h"
#include "Port_ThrStatus.h"

class Port_ThrRecursiveLockImp;

class KYR_PORTABILITY_API Port_ThrRecursiveLock {
public:
    // Lets Port_ThrException::eConditionCreate and std::bad_alloc pass;
    // nothing stays allocated.
    Port_ThrRecursiveLock();

    // The lock must be free and nobody waiting.
    virtual ~Port_ThrRecursiveLock();

    // Takes the lock, blocking while another thread holds it. On return the
    // caller holds the lock, whatever the result: eOk, or the status of the
    // last wait it made (eConditionFailed); the caller must still unlock.
    // A failed wait does not end the waiting: while its waits fail, the
    // caller polls for the lock instead of blocking.
    // A cancellation point while it waits: a cancelled waiter holds nothing.
    // Failures of the internal mutex and wake-up are not reported.
    int lock();

    // Takes the lock only if it is free, or one level more when the caller
    // holds it already; never blocks, never waits on the condition. Returns
    // eOk when the caller holds the lock, eBusy when another thread holds it.
    // Unlike lock(), which is owed the lock, it passes on a failure to take
    // the internal mutex, eMutexInvalid or eMutexFailed, without taking the
    // lock. Not a cancellation point.
    int trylock();

    // trylock() in the standard's terms: true when the caller now holds the
    // lock (one level more if it held it already), false when another thread
    // holds it. Throws std::system_error carrying the status for
    // eMutexInvalid and eMutexFailed, holding nothing then (Port_ThrError.h
    // declares it for the caller; this header does not).
    bool try_lock();

    // Releases one level. Returns eOk, or eNotOwner when the caller does not
    // hold the lock (or nobody does); nothing changes then.
    int unlock();

private:
    Port_ThrRecursiveLock(const Port_ThrRecursiveLock&) = delete;
    Port_ThrRecursiveLock& operator=(const Port_ThrRecursiveLock&) = delete;

    Port_ThrRecursiveLockImp* mpImp;
};

#endif  // PORT_THRRECURSIVELOCK_H

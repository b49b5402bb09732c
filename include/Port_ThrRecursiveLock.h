#ifndef PORT_THRRECURSIVELOCK_H
#define PORT_THRRECURSIVELOCK_H

// A lock its holder may take again; it is free once the holder has called
// unlock() as often as lock(). Built from one mutex, one condition and an
// owner record; a release by any thread but the holder is refused. There is
// no hand-over and no queue: a thread arriving while the lock is free takes
// it at once.

#include "Port_ThrStatus.h"

class Port_ThrRecursiveLockImp;

class Port_ThrRecursiveLock {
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

    // Releases one level. Returns eOk, or eNotOwner when the caller does not
    // hold the lock (or nobody does); nothing changes then.
    int unlock();

private:
    Port_ThrRecursiveLock(const Port_ThrRecursiveLock&) = delete;
    Port_ThrRecursiveLock& operator=(const Port_ThrRecursiveLock&) = delete;

    Port_ThrRecursiveLockImp* mpImp;
};

#endif  // PORT_THRRECURSIVELOCK_H

#ifndef PORT_THRCONDITION_H
#define PORT_THRCONDITION_H

// A condition variable bound at construction to one Port_ThrMutex, which it
// borrows: the mutex must outlive the condition, and several conditions may
// share one mutex. lock, trylock and unlock act on that mutex. All operations
// may be called from any thread; waking may be done with or without the mutex
// held. Waiters can wake without a matching signal: re-test the predicate.

#include "Port_ThrStatus.h"

class Port_ThrMutex;
class Port_ThrConditionImp;

class Port_ThrCondition {
public:
    // Throws Port_ThrException::eConditionCreate when the native condition
    // cannot be created, and std::bad_alloc when memory runs out; nothing
    // stays allocated either way.
    explicit Port_ThrCondition(Port_ThrMutex* mutex);

    // No thread may be waiting. The bound mutex is neither destroyed nor
    // unlocked.
    virtual ~Port_ThrCondition();

    // The bound mutex's operations and statuses: eOk, eMutexInvalid,
    // eMutexFailed, and eBusy from trylock.
    int lock();
    int trylock();
    int unlock();

    // Wakes at least one waiter. Returns eOk or eConditionFailed.
    int signal();

    // Wakes every waiter. Returns eOk or eConditionFailed.
    int broadcast();

    // Atomically releases the bound mutex, which the caller must hold, and
    // waits; the mutex is held again on return. Returns eOk or
    // eConditionFailed. A cancellation point: a thread cancelled here
    // unwinds holding the mutex.
    int wait();

    // As wait(), ending with eTimedOut no sooner than `milliseconds` after
    // the call. The deadline runs on a monotonic clock, so stepping the wall
    // clock neither stretches nor cuts it; timedWait(0) times out at once
    // unless already signalled. Returns eOk, eTimedOut or eConditionFailed.
    int timedWait(unsigned int milliseconds);

    // The bound mutex, as given to the constructor.
    Port_ThrMutex* getMutex() const;

private:
    Port_ThrCondition(const Port_ThrCondition&) = delete;
    Port_ThrCondition& operator=(const Port_ThrCondition&) = delete;

    Port_ThrConditionImp* mpImp;
};

#endif  // PORT_THRCONDITION_H

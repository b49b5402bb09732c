#ifndef PORT_THRSTATUS_H
#define PORT_THRSTATUS_H

// The library's two sets of result values. Operations that can fail in normal
// use return an int holding a Port_ThrStatus value; constructors and the few
// operations without a status result throw a Port_ThrException::Exception by
// value. The numbers are part of the interface and never change. The same
// number can mean different things in the two sets: read a value by the
// channel it arrived through.

#include "Port_ThrExport.h"

class Port_ThrStatus {
public:
    // Returned as a plain int; 0 is the only success.
    enum Status {
        eOk = 0,               // success; no other value means success
        eDetachFailed = 1,     // native detach failed for a reason other than EINVAL
        eMutexInvalid = 3,     // the mutex's native object failed to initialise
        eConditionFailed = 5,  // a native condition operation failed
        eBadBuffer = 6,        // missing or short output buffer
        eNotDetachable = 9,    // not joinable: detached or joined already (or the native detach said so)
        eBusy = 11,            // a try-lock would have had to wait
        eTimedOut = 12,        // a timed wait reached its deadline
        eNotOwner = 15,        // recursive lock released by a thread not holding it
        eMutexFailed = 16      // native lock or unlock failed
    };

private:
    Port_ThrStatus();
};

class Port_ThrException {
public:
    // Thrown as the bare enumerator; catch Port_ThrException::Exception by value.
    enum Exception {
        eBadBarrierCount = 0,  // a barrier for fewer than 2 participants
        eConditionCreate = 1,  // creating a native condition variable failed
        eThreadCreate = 2,     // creating the native thread failed
        eJoinNoThread = 4,     // join: no thread to join (none held, joined or being joined, or ESRCH)
        eJoinNotJoinable = 5,  // join: thread not joinable (EINVAL)
        eKeyCreate = 6,        // creating a thread-specific key failed
        eGuardLock = 8,        // a scoped guard could not lock
        eKeySet = 9,           // storing a thread-specific value failed
        eJoinFailed = 10       // join refused (the thread itself) or failed while waiting
    };

private:
    Port_ThrException();
};

// A fixed text naming and describing a status, such as "eBusy: a try-lock
// would have had to wait"; for a number that is no status, a text saying so.
// Never null, never freed, safe from any thread and in a signal handler: for
// code that logs without the standard's error codes, which Port_ThrError.h
// adds.
KYR_PORTABILITY_API const char* Port_ThrStatusText(int status) noexcept;

// The same for a thrown Port_ThrException::Exception value.
KYR_PORTABILITY_API const char* Port_ThrExceptionText(int value) noexcept;

#endif  // PORT_THRSTATUS_H

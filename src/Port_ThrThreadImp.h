#ifndef PORT_THRTHREADIMP_H
#define PORT_THRTHREADIMP_H

// Internal: the thread object's record and the entry trampoline. Not
// installed.

#include <pthread.h>

#include <atomic>

#include "Port_ThrExport.h"
#include "Port_ThrMutex.h"
#include "Port_ThrThreadIDImp.h"

class KYR_PORTABILITY_API Port_ThrThreadImp {
public:
    // The last lifecycle request made through the object.
    enum State { eCreated = 0, eRunning = 1, eExited = 2, eDetached = 3, eCancelled = 4 };

    // What the object may still do with the native handle. A handle that was
    // joined is gone, and one that was detached must never be detached
    // again; the destructor detaches only a handle still eHandleJoinable.
    enum Handle { eHandleJoinable, eHandleJoining, eHandleJoined, eHandleDetached };

    Port_ThrThreadImp(void* (*function)(void*), void* argument) noexcept
        : mpFunction(function), mpArg(argument), mState(eCreated), mThread(), mpStart(nullptr), mHandle(eHandleJoinable)
    {
    }

    void* (*mpFunction)(void*);
    void* mpArg;
    Port_ThrMutex mMutex;  // guards mState and mHandle
    State mState;
    pthread_t mThread;             // fixed once the constructor has returned
    Port_ThrThreadStart* mpStart;  // one reference, held until destruction
    // Changed under mMutex, except by a join that ends when the lock fails:
    // it still has to settle its claim, and does so with a release store.
    // Atomic so that such a store is no data race with the readers, all of
    // which hold the lock or run in the destructor.
    std::atomic<Handle> mHandle;
#if KYR_PORTABILITY_CHECKED
    unsigned int mJoinerNumber = 0;  // the thread in join while eHandleJoining; guarded by mMutex
#endif

private:
    Port_ThrThreadImp(const Port_ThrThreadImp&) = delete;
    Port_ThrThreadImp& operator=(const Port_ThrThreadImp&) = delete;
};

// The entry of every thread the library starts. `record` is a
// Port_ThrThreadStart: its first field is the start function, its second the
// argument. Returns null whatever the function returned; an exception that
// escapes the function ends the process, as for any thread entry.
extern "C" KYR_PORTABILITY_API void* ThreadFunction(void* record);

#endif  // PORT_THRTHREADIMP_H

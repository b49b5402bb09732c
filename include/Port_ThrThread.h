#ifndef PORT_THRTHREAD_H
#define PORT_THRTHREAD_H

// Starts a native thread running function(argument) and lets the caller
// join, detach, cancel or compare it. The object records the last lifecycle
// request made through it, so a detached or cancelled thread is never waited
// for. A thread ends when its function returns (exit value null), when it
// calls exit(value), or when it is cancelled; cancellation and exit unwind
// its stack, running the destructors of the objects on it.
//
// The object may be destroyed while its thread runs: the thread keeps
// running. A thread that was neither joined nor detached through the object
// is detached by the destructor, so its native resources are not leaked.

#include <memory>

#include "Port_ThrStatus.h"
#include "Port_ThrThreadID.h"

class Port_ThrThreadImp;

class Port_ThrThread {
public:
    // Starts the thread. Throws Port_ThrException::eThreadCreate when the
    // native creation fails, std::bad_alloc when memory runs out; nothing
    // stays allocated either way.
    Port_ThrThread(void* (*function)(void*), void* argument);

    // Never joins, waits for or cancels the thread.
    virtual ~Port_ThrThread();

    // Waits for the thread to end and returns its exit value; returns null at
    // once after detach() or cancel(). Throws eGuardLock, eJoinNotJoinable,
    // eJoinNoThread (also for a second join after a successful one) or
    // eJoinFailed (a thread joining itself, or a failure while waiting for
    // the thread's end). A cancellation point, also when the thread has
    // ended already; a cancelled or failed join leaves the thread joinable.
    // Do not call detach() while another thread waits here.
    void* join();

    // Returns eOk, eNotDetachable (not joinable: detached already) or
    // eDetachFailed; the object counts as detached whatever the result.
    // Throws eGuardLock.
    int detach();

    // Ends the calling thread, whichever thread the object represents, with
    // `value` as its exit value. Does not return; throws eGuardLock.
    [[noreturn]] void exit(void* value);

    // Requests cancellation of the object's thread; it takes effect at the
    // thread's next cancellation point. Once the thread has ended (joined,
    // or ended while detached) nothing is sent: its native handle may name
    // another thread by then. The object counts as cancelled either way.
    // Throws eGuardLock.
    void cancel();

    // The identifier of the object's thread. Throws std::bad_alloc.
    std::unique_ptr<Port_ThrThreadID> getID();

    // True when both objects started the same native thread.
    bool equal(const Port_ThrThread& other) const;
    bool operator==(const Port_ThrThread& other) const;

    // A cancellation point for the calling thread.
    static void testCancel();

    // Deferred cancellation, switched on for the calling thread; a request
    // that arrived while it was off takes effect at the next cancellation
    // point.
    static void enableCancelState();

    // Switches cancellation off for the calling thread; requests wait.
    static void disableCancelState();

private:
    Port_ThrThread(const Port_ThrThread&) = delete;
    Port_ThrThread& operator=(const Port_ThrThread&) = delete;

    Port_ThrThreadImp* mpImp;
};

#endif  // PORT_THRTHREAD_H

#ifndef PORT_THRCANCEL_H
#define PORT_THRCANCEL_H

// Internal: cancellation, as every cancellation point of the library reaches
// it. The build picks one of two modes, and nothing else knows which:
//
// - Native (Port_ThrCancelNative.cpp, the default on Linux): the platform's
//   deferred cancellation. cancel() sends the native request, the waits are
//   the native waits, and the C library unwinds a cancelled thread.
// - Library (Port_ThrCancelLibrary.cpp, the only mode on Windows, whose
//   native cancellation runs no C++ destructor): the library cancels the
//   threads it started itself. cancel() marks the thread and wakes it from
//   the library wait it is in; the thread, at its next cancellation point
//   with cancellation enabled, throws an exception of the library's own that
//   unwinds it to its entry, where the library catches it and ends the
//   thread. exit() unwinds the same way. No native request is ever sent.
//
// Only threads started by Port_ThrThread can be cancelled in the library
// mode: for every other thread the cancellation points are plain native
// calls. Not installed.

#include <pthread.h>
#include <time.h>

#include <atomic>

class Port_ThrThreadStart;

#if KYR_PORTABILITY_LIBRARY_CANCELLATION
// Around a wait that a cleanup routine must follow if the thread is unwound
// out of it: a scope object that runs the routine when it is destroyed by
// the unwinding, and nothing once popped. The native macros of the C library
// cannot do this on every platform: a C++ exception passing through them
// leaves their record linked in the thread's list.
#define KYR_CLEANUP_PUSH(routine, argument) \
    {                                       \
        Port_ThrCancel::Cleanup kyrCleanup((routine), (argument));
#define KYR_CLEANUP_POP() \
    kyrCleanup.pop();     \
    }
#else
#define KYR_CLEANUP_PUSH(routine, argument) pthread_cleanup_push((routine), (argument))
#define KYR_CLEANUP_POP() pthread_cleanup_pop(0)
#endif

namespace Port_ThrCancel {

// ---- the cancellation points ------------------------------------------------

// pthread_cond_wait and, until the monotonic `deadline`, the platform's timed
// wait, as cancellation points. The caller holds `mutex`; a cancelled caller
// unwinds holding it again, as from the native waits. Return the native
// result (0, ETIMEDOUT, or a failure).
int ConditionWait(pthread_cond_t* cond, pthread_mutex_t* mutex);
int ConditionTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline);

// Acts on a pending request of the calling thread.
void Test();

// Sleeps until the monotonic clock reads `deadline`, never returning
// before; a cancellation point.
void SleepUntil(const timespec& deadline);

// Gives the processor away; a cancellation point. (Not named Yield:
// <windows.h> makes that a macro.)
void YieldPoint();

// ---- the calling thread's state ---------------------------------------------

// Switches cancellation off for the calling thread and returns the state in
// force before, for Restore(). Requests made meanwhile wait.
int Disable() noexcept;
void Restore(int previous) noexcept;

// Deferred cancellation, switched on; a request made while it was off takes
// effect at the next cancellation point.
void Enable() noexcept;

// ---- the thread object's side ------------------------------------------------

// Requests cancellation of the thread `start` was handed to, whose native
// handle is `thread`. The caller keeps `start` alive for the call and knows
// that the thread has not been reaped (its handle is still its own).
void Request(Port_ThrThreadStart* start, pthread_t thread) noexcept;

// Ends the calling thread with `value`, unwinding its stack.
[[noreturn]] void Exit(void* value);

// Runs `function(argument)` as the body of the thread `start` was handed to,
// and returns the thread's exit value: null when the function returned, the
// value given to Exit(), or the platform's cancelled value. Called once, by
// the library's entry trampoline.
void* Run(Port_ThrThreadStart* start, void* (*function)(void*), void* argument);

#if KYR_PORTABILITY_LIBRARY_CANCELLATION

// Where a thread waits, for a request that must wake it: on the waiter's
// stack for as long as the wait lasts.
struct WaitSite {
    pthread_cond_t* mpCondition;
    pthread_mutex_t* mpMutex;
};

// The library's cancellation state of one thread it started, kept in the
// thread's start record.
//
// A request marks mRequested, then counts itself in mWakesInFlight, reads
// mpWaitingOn and wakes the wait named there; a waiter publishes its wait in
// mpWaitingOn, then tests mRequested. Both pairs are sequentially
// consistent, so either the waiter sees the mark before it waits, or the
// request sees the wait and wakes it. Leaving its wait, the waiter clears
// mpWaitingOn and then waits until no request is in flight, so no request
// still touches a condition or mutex that the waiter's return lets its
// owner destroy.
struct ThreadState {
    ThreadState() noexcept : mRequested(false), mpWaitingOn(nullptr), mWakesInFlight(0), mDisabled(false) {}

    std::atomic<bool> mRequested;
    std::atomic<const WaitSite*> mpWaitingOn;
    std::atomic<int> mWakesInFlight;
    // Cancellation switched off; read and written by the thread only.
    bool mDisabled;
};

class Cleanup {
public:
    Cleanup(void (*routine)(void*), void* argument) noexcept : mpRoutine(routine), mpArgument(argument) {}
    ~Cleanup()
    {
        if (mpRoutine != nullptr)
            mpRoutine(mpArgument);
    }
    void pop() noexcept { mpRoutine = nullptr; }

private:
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;

    void (*mpRoutine)(void*);
    void* mpArgument;
};

#endif

}  // namespace Port_ThrCancel

#endif  // PORT_THRCANCEL_H

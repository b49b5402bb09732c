// Cancellation in the native mode: the platform's deferred cancellation,
// whose C library unwinds a cancelled or exiting thread. Every function is
// the native call it stands for.

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "Port_ThrCancel.h"
#include "Port_ThrPlatform.h"
#include "Port_ThrThreadIDImp.h"

namespace Port_ThrCancel {

int ConditionWait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    return pthread_cond_wait(cond, mutex);
}

int ConditionTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline)
{
    return Port_ThrPlatform::ConditionTimedWait(cond, mutex, deadline);
}

void Test()
{
    pthread_testcancel();
}

void SleepUntil(const timespec& deadline)
{
    pthread_testcancel();
    Port_ThrPlatform::SleepUntil(deadline);
}

void YieldPoint()
{
    pthread_testcancel();
    Port_ThrPlatform::Relinquish();
}

// Setting a valid state or type cannot fail, so the results are not kept.
int Disable() noexcept
{
    int previous = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    return previous;
}

void Restore(int previous) noexcept
{
    int ignored;
    pthread_setcancelstate(previous, &ignored);
}

void Enable() noexcept
{
    int ignored;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &ignored);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &ignored);
}

// The request's result is not reported: the caller cannot act on it, and the
// thread may legitimately have ended already.
void Request(Port_ThrThreadStart*, pthread_t thread) noexcept
{
    pthread_cancel(thread);
}

void Exit(void* value)
{
    pthread_exit(value);
    // Not reached; winpthreads does not declare pthread_exit as not returning.
    std::abort();
}

// Nothing here catches: a cancellation or exit unwinds through to the C
// library untouched.
void* Run(Port_ThrThreadStart*, void* (*function)(void*), void* argument)
{
    function(argument);
    return nullptr;
}

}  // namespace Port_ThrCancel

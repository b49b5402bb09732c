// Timed condition waits on the monotonic clock, for every platform: through
// the condition's clock attribute where the platform has it, otherwise
// through real-time deadlines re-checked against the monotonic clock.

#include <cerrno>
#include <ctime>

#include "Port_ThrPlatform.h"

namespace {

timespec Now(clockid_t clock) noexcept
{
    timespec now;
    clock_gettime(clock, &now);
    return now;
}

timespec Plus(timespec t, unsigned long milliseconds) noexcept
{
    t.tv_sec += static_cast<time_t>(milliseconds / 1000UL);
    t.tv_nsec += static_cast<long>(milliseconds % 1000UL) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

#if !KYR_PORTABILITY_HAVE_CONDATTR_SETCLOCK
bool Before(const timespec& a, const timespec& b) noexcept
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Milliseconds from now to deadline on the monotonic clock, rounded up; 0 once
// it has passed.
unsigned long MillisecondsUntil(const timespec& deadline) noexcept
{
    const timespec now = Now(CLOCK_MONOTONIC);
    if (!Before(now, deadline))
        return 0;
    const long long ns =
        (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    return static_cast<unsigned long>((ns + 999999LL) / 1000000LL);
}

// The longest single real-time wait. A wall clock stepped forward ends a
// slice early and the wait simply goes on; one stepped back stretches only
// the slice in progress, by the size of the step.
const unsigned long kSliceMilliseconds = 50;
#endif

}  // namespace

namespace Port_ThrPlatform {

#if KYR_PORTABILITY_HAVE_CONDATTR_SETCLOCK

int ConditionInit(pthread_cond_t* cond) noexcept
{
    pthread_condattr_t attr;
    int native = pthread_condattr_init(&attr);
    if (native != 0)
        return native;
    native = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (native == 0)
        native = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return native;
}

int ConditionTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned int milliseconds)
{
    const timespec deadline = Plus(Now(CLOCK_MONOTONIC), milliseconds);
    return pthread_cond_timedwait(cond, mutex, &deadline);
}

#else

int ConditionInit(pthread_cond_t* cond) noexcept
{
    return pthread_cond_init(cond, nullptr);
}

// A real-time timeout ends the wait only once the monotonic deadline has
// passed too; any other result (a wake-up, a failure) is the caller's at once.
int ConditionTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned int milliseconds)
{
    const timespec deadline = Plus(Now(CLOCK_MONOTONIC), milliseconds);
    unsigned long left = milliseconds;
    for (;;) {
        const unsigned long slice = left < kSliceMilliseconds ? left : kSliceMilliseconds;
        const timespec sliceEnd = Plus(Now(CLOCK_REALTIME), slice);
        const int native = pthread_cond_timedwait(cond, mutex, &sliceEnd);
        if (native != ETIMEDOUT)
            return native;
        left = MillisecondsUntil(deadline);
        if (left == 0)
            return ETIMEDOUT;
    }
}

#endif

}  // namespace Port_ThrPlatform

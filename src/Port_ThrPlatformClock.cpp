// Timed condition waits on the monotonic clock, for every platform: through
// the condition's clock attribute where the platform has it, otherwise
// through real-time deadlines re-checked against the monotonic clock.

#include <cerrno>
#include <ctime>
#include <limits>

#include "Port_ThrPlatform.h"

namespace {

const long kNanosecondsPerSecond = 1000000000L;

timespec Now(clockid_t clock) noexcept
{
    timespec now;
    clock_gettime(clock, &now);
    return now;
}

#if !KYR_PORTABILITY_HAVE_CONDATTR_SETCLOCK
// Nanoseconds from now to deadline on the monotonic clock; 0 once it has
// passed.
unsigned long long NanosecondsUntil(const timespec& deadline) noexcept
{
    const timespec now = Now(CLOCK_MONOTONIC);
    if (!Port_ThrPlatform::Before(now, deadline))
        return 0;
    return static_cast<unsigned long long>(deadline.tv_sec - now.tv_sec) * kNanosecondsPerSecond
           + static_cast<unsigned long long>(deadline.tv_nsec) - static_cast<unsigned long long>(now.tv_nsec);
}

// The longest single real-time wait. A wall clock stepped forward ends a
// slice early and the wait simply goes on; one stepped back stretches only
// the slice in progress, by the size of the step.
const unsigned long long kSliceNanoseconds = 50ULL * 1000000ULL;
#endif

}  // namespace

namespace Port_ThrPlatform {

timespec MonotonicNow() noexcept
{
    return Now(CLOCK_MONOTONIC);
}

timespec Later(const timespec& from, unsigned long long nanoseconds) noexcept
{
    const unsigned long long kMaxSeconds = static_cast<unsigned long long>(std::numeric_limits<time_t>::max());
    const unsigned long long seconds = nanoseconds / kNanosecondsPerSecond;
    timespec t = from;
    t.tv_nsec += static_cast<long>(nanoseconds % kNanosecondsPerSecond);
    unsigned long long carry = 0;
    if (t.tv_nsec >= kNanosecondsPerSecond) {
        t.tv_nsec -= kNanosecondsPerSecond;
        carry = 1;
    }
    // from.tv_sec is never negative on the monotonic clock.
    const unsigned long long base = static_cast<unsigned long long>(from.tv_sec);
    if (seconds > kMaxSeconds - base - carry) {
        t.tv_sec = std::numeric_limits<time_t>::max();
        t.tv_nsec = kNanosecondsPerSecond - 1;
        return t;
    }
    t.tv_sec = static_cast<time_t>(base + seconds + carry);
    return t;
}

bool Before(const timespec& a, const timespec& b) noexcept
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

int ConditionTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned int milliseconds)
{
    return ConditionTimedWait(cond, mutex, Later(MonotonicNow(), milliseconds * 1000000ULL));
}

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

int ConditionTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline)
{
    return pthread_cond_timedwait(cond, mutex, &deadline);
}

#else

int ConditionInit(pthread_cond_t* cond) noexcept
{
    return pthread_cond_init(cond, nullptr);
}

// A real-time timeout ends the wait only once the monotonic deadline has
// passed too; any other result (a wake-up, a failure) is the caller's at once.
int ConditionTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline)
{
    unsigned long long left = NanosecondsUntil(deadline);
    for (;;) {
        const unsigned long long slice = left < kSliceNanoseconds ? left : kSliceNanoseconds;
        const timespec sliceEnd = Later(Now(CLOCK_REALTIME), slice);
        const int native = pthread_cond_timedwait(cond, mutex, &sliceEnd);
        if (native != ETIMEDOUT)
            return native;
        left = NanosecondsUntil(deadline);
        if (left == 0)
            return ETIMEDOUT;
    }
}

#endif

}  // namespace Port_ThrPlatform

// What the platform units of every POSIX system share (Linux's and the
// portable one): the page size, the sleep on the monotonic clock and the
// yield, all in POSIX terms.

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "Port_ThrPlatform.h"

namespace Port_ThrPlatform {

std::size_t PageSize() noexcept
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

// clock_nanosleep against an absolute deadline resumes where an interrupted
// sleep left off, without drift.
void SleepUntil(const timespec& deadline)
{
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void Relinquish() noexcept
{
    sched_yield();
}

}  // namespace Port_ThrPlatform

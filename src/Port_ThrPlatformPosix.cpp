// The platform unit for any POSIX system: thread numbers the library
// assigns, and sleeps that only yield. Nothing here goes beyond POSIX and the
// C++ standard library.

#include <sched.h>

#include "Port_ThrPlatform.h"

namespace {

// The last number handed out; numbers start at 1 so that 0 can mean "none
// yet". Wrapping would take 2^32 threads in one process.
std::atomic<unsigned int> gLastNumber(0);

// The calling thread's number, 0 until it is first needed or adopted. This
// is the one piece of per-thread state the portable path keeps.
thread_local unsigned int tNumber = 0;

unsigned int NextNumber() noexcept
{
    return gLastNumber.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

namespace Port_ThrPlatform {

unsigned int CurrentThreadNumber() noexcept
{
    if (tNumber == 0)
        tNumber = NextNumber();
    return tNumber;
}

unsigned int NumberForNewThread() noexcept
{
    return NextNumber();
}

unsigned int AdoptThreadNumber(unsigned int assigned) noexcept
{
    tNumber = assigned;
    return assigned;
}

// POSIX has no call that names a thread; a name is dropped.
std::size_t ThreadNameLimit() noexcept
{
    return 0;
}

void NameCurrentThread(const char*) noexcept {}

// The library sleeps here only for a value another thread stores within a few
// instructions of starting; a yield is enough and needs nothing the platform
// might lack.
void WaitWhile(std::atomic<int>* word, int expected) noexcept
{
    if (word->load(std::memory_order_acquire) == expected)
        sched_yield();
}

void WakeAll(std::atomic<int>*) noexcept {}

}  // namespace Port_ThrPlatform

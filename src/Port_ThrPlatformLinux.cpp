// The platform unit on Linux: the kernel's thread numbers and futex sleeps.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Port_ThrPlatform.h"

namespace Port_ThrPlatform {

// gettid() itself needs glibc 2.30; the system call is there on every kernel.
unsigned int CurrentThreadNumber() noexcept
{
    return static_cast<unsigned int>(syscall(SYS_gettid));
}

// Only the new thread can ask the kernel for its number.
unsigned int NumberForNewThread() noexcept
{
    return 0;
}

unsigned int AdoptThreadNumber(unsigned int) noexcept
{
    return CurrentThreadNumber();
}

void WaitWhile(std::atomic<int>* word, int expected) noexcept
{
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex word must be a plain int");
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void WakeAll(std::atomic<int>* word) noexcept
{
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

}  // namespace Port_ThrPlatform

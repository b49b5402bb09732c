// The platform unit on Linux: the kernel's thread numbers and futex sleeps.

#include <linux/futex.h>
#include <sys/prctl.h>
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

// The kernel keeps 16 bytes of a task's name, the terminator included.
std::size_t ThreadNameLimit() noexcept
{
    return 15;
}

// The thread names itself, so this is prctl rather than pthread_setname_np,
// which for another thread writes its /proc entry.
void NameCurrentThread(const char* name) noexcept
{
    prctl(PR_SET_NAME, name, 0, 0, 0);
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

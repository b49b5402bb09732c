#ifndef PORT_THRPLATFORM_H
#define PORT_THRPLATFORM_H

// Internal: what the library needs that POSIX leaves to each operating
// system. Every family calls these instead of anything system-specific; the
// build picks one implementation: Port_ThrPlatformLinux.cpp (the kernel's
// thread numbers, futex sleeps), Port_ThrPlatformWindows.cpp (the system's
// thread ids, address waits, thread descriptions) or
// Port_ThrPlatformPosix.cpp (numbers the library assigns, nothing beyond
// POSIX). Port_ThrPlatformClock.cpp holds the timed condition wait, shared
// by all. Not installed.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>

namespace Port_ThrPlatform {

// The number asString() prints for the calling thread. Linux: the kernel's
// thread id. Windows: the system's thread id. Portable path: a number the
// library assigns, unique within the process and never reused, taken on the
// thread's first request (or at its creation, for threads the library
// starts). Never fails; never allocates.
unsigned int CurrentThreadNumber() noexcept;

// The number a thread about to be created will have, when the platform can
// tell before the thread runs; 0 when only the thread itself can learn it
// (Linux, Windows). Called by the creating thread.
unsigned int NumberForNewThread() noexcept;

// Called first thing by a thread the library started, with what
// NumberForNewThread() gave its creator: makes CurrentThreadNumber() agree
// with it and returns the thread's number.
unsigned int AdoptThreadNumber(unsigned int assigned) noexcept;

// Sleeps while *word still holds `expected`; returns at once otherwise, and
// may return early: callers re-test. Not a cancellation point.
void WaitWhile(std::atomic<int>* word, int expected) noexcept;

// Wakes every thread sleeping in WaitWhile() on `word`.
void WakeAll(std::atomic<int>* word) noexcept;

// The bytes of a thread's name the platform keeps, without the terminator:
// 15 on Linux, 63 on Windows; 0 on the portable path, which has no
// interface for names and drops them.
std::size_t ThreadNameLimit() noexcept;

// The bytes a thread's start record keeps of its name, the terminator
// included: at least ThreadNameLimit() + 1. Fixed by the target rather than
// by the platform unit, since tests share the record's layout.
#if defined(_WIN32)
constexpr std::size_t kNameCapacity = 64;
#else
constexpr std::size_t kNameCapacity = 16;
#endif

// Gives the calling thread `name`, at most ThreadNameLimit() bytes. A name
// the platform refuses is left unset: a thread runs the same without one.
void NameCurrentThread(const char* name) noexcept;

// The size of a memory page, for rounding thread stacks; never 0.
std::size_t PageSize() noexcept;

// The largest stack, in bytes, that the native thread creation gives as
// asked: SIZE_MAX where it takes any size (a size it cannot provide then
// fails the creation); less where it would silently provide a smaller one.
std::size_t StackLimit() noexcept;

// Sleeps until the monotonic clock reads `deadline` or later; never returns
// before. Interrupted sleeps are resumed. On the native cancellation mode a
// cancellation point of the platform's (it may unwind the caller); the
// library's own mode reaches it only for threads nobody can cancel.
void SleepUntil(const timespec& deadline);

// Gives the processor to another thread, if one is ready. Not a
// cancellation point. The name is in parentheses because <windows.h> makes
// Yield() a macro.
void(Yield)() noexcept;

// Initialises a condition for ConditionTimedWait(): bound to the monotonic
// clock where the platform supports that. Returns the native result.
int ConditionInit(pthread_cond_t* cond) noexcept;

// Waits on `cond` for at most `milliseconds`, measured on the monotonic
// clock: never ETIMEDOUT before the interval has passed there, whatever the
// wall clock does. Returns the native result (0, ETIMEDOUT, or a failure).
// A cancellation point: may unwind the caller with `mutex` held again.
int ConditionTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned int milliseconds);

}  // namespace Port_ThrPlatform

#endif  // PORT_THRPLATFORM_H

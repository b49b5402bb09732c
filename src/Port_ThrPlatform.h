#ifndef PORT_THRPLATFORM_H
#define PORT_THRPLATFORM_H

// Internal: what the library needs that POSIX leaves to each operating
// system. Every family calls these instead of anything system-specific; the
// build picks one implementation: Port_ThrPlatformLinux.cpp (the kernel's
// thread numbers, futex sleeps), Port_ThrPlatformWindows.cpp (the system's
// thread ids, address waits, thread descriptions) or
// Port_ThrPlatformPosix.cpp (numbers the library assigns, nothing beyond
// POSIX). Port_ThrPlatformClock.cpp holds the timed condition wait, shared
// by all; Port_ThrPlatformPosixCommon.cpp what the Linux and portable units
// share (page size, sleep, yield). Not installed.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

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

// Fixed by the target rather than by the platform unit: the tests share the
// start record's layout, and the families' code for other targets stays as
// it was.
//
// kNameCapacity: the bytes a thread's start record keeps of its name, the
// terminator included; at least ThreadNameLimit() + 1.
// KYR_PORTABILITY_DETACH_WHILE_EXITING_CORRUPTS (a macro: it decides a
// member of the start record, whose layout elsewhere stays as it was): 1
// where detaching a thread whose start routine has returned, while it is
// still exiting, hands its native record to the next thread created while
// the exiting thread goes on using it; the thread object then never
// detaches a thread past that point, and joins it instead. 1 on Windows:
// winpthreads recycles the record at once, and the exiting thread's
// end-of-thread hook then takes the new thread's record for its own, runs
// its keys' destructors on the new thread's values, marks it ended and,
// when it is detached, recycles it again before it has run
// (tests/platform/detached_thread_runs.cpp).
// kStackLimit: the largest stack, in bytes, that the native thread creation
// gives as asked; SIZE_MAX where it takes any size (one it cannot provide
// then fails the creation). winpthreads hands the size to Windows as a
// 32-bit number and would silently keep only its low 32 bits of a larger
// one: there it is the largest multiple of the system's 64 KiB allocation
// granularity that fits, a whole number of pages.
#if defined(_WIN32)
constexpr std::size_t kNameCapacity = 64;
#define KYR_PORTABILITY_DETACH_WHILE_EXITING_CORRUPTS 1
constexpr std::size_t kStackLimit = 0xFFFF0000u;
#else
constexpr std::size_t kNameCapacity = 16;
#define KYR_PORTABILITY_DETACH_WHILE_EXITING_CORRUPTS 0
constexpr std::size_t kStackLimit = SIZE_MAX;
#endif

// Gives the calling thread `name`, at most ThreadNameLimit() bytes. A name
// the platform refuses is left unset: a thread runs the same without one.
void NameCurrentThread(const char* name) noexcept;

// The size of a memory page, for rounding thread stacks; never 0.
std::size_t PageSize() noexcept;

// Sleeps until the monotonic clock reads `deadline` or later; never returns
// before. Interrupted sleeps are resumed. On the native cancellation mode a
// cancellation point of the platform's (it may unwind the caller); the
// library's own mode reaches it only for threads nobody can cancel.
void SleepUntil(const timespec& deadline);

// Gives the processor to another thread, if one is ready. Not a
// cancellation point. (Not named Yield: <windows.h> makes that a macro.)
void Relinquish() noexcept;

// The monotonic clock's reading: the clock every deadline of the library is
// set on, so that stepping the wall clock neither stretches nor cuts a wait.
timespec MonotonicNow() noexcept;

// `from` plus `nanoseconds`, saturating at the latest time a timespec holds,
// so that a long interval never wraps to a short one.
timespec Later(const timespec& from, unsigned long long nanoseconds) noexcept;

// True when `a` is earlier than `b`.
bool Before(const timespec& a, const timespec& b) noexcept;

// Initialises a condition for ConditionTimedWait(): bound to the monotonic
// clock where the platform supports that. Returns the native result.
int ConditionInit(pthread_cond_t* cond) noexcept;

// Waits on `cond` until the monotonic clock reads `deadline`: never
// ETIMEDOUT before, whatever the wall clock does. Returns the native result
// (0, ETIMEDOUT, or a failure). A native cancellation point: may unwind the
// caller with `mutex` held again.
int ConditionTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline);

// The same for at most `milliseconds` from now. Earlier builds of the
// library exported this form, and it stays exported.
int ConditionTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned int milliseconds);

}  // namespace Port_ThrPlatform

#endif  // PORT_THRPLATFORM_H

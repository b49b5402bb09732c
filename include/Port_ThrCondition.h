#ifndef PORT_THRCONDITION_H
#define PORT_THRCONDITION_H

// A condition variable bound at construction to one Port_ThrMutex, which it
// borrows: the mutex must outlive the condition, and several conditions may
// share one mutex. lock, trylock and unlock act on that mutex. All operations
// may be called from any thread; waking may be done with or without the mutex
// held. Waiters can wake without a matching signal: re-test the predicate,
// or let the predicate waits do it. Every wait is a cancellation point in
// either cancellation mode. The predicate waits throw std::system_error,
// which Port_ThrError.h declares and this header does not.

#include <chrono>

#include "Port_ThrDuration.h"
#include "Port_ThrExport.h"
#include "Port_ThrStatus.h"

class Port_ThrMutex;
class Port_ThrConditionImp;

class KYR_PORTABILITY_API Port_ThrCondition {
public:
    // Throws Port_ThrException::eConditionCreate when the native condition
    // cannot be created, and std::bad_alloc when memory runs out; nothing
    // stays allocated either way.
    explicit Port_ThrCondition(Port_ThrMutex* mutex);

    // No thread may be waiting. The bound mutex is neither destroyed nor
    // unlocked.
    virtual ~Port_ThrCondition();

    // The bound mutex's operations and statuses: eOk, eMutexInvalid,
    // eMutexFailed, and eBusy from trylock.
    int lock();
    int trylock();
    int unlock();

    // Wakes at least one waiter. Returns eOk or eConditionFailed.
    int signal();

    // Wakes every waiter. Returns eOk or eConditionFailed.
    int broadcast();

    // Atomically releases the bound mutex, which the caller must hold, and
    // waits; the mutex is held again on return. Returns eOk or
    // eConditionFailed. A cancellation point: a thread cancelled here
    // unwinds holding the mutex.
    int wait();

    // As wait(), ending with eTimedOut no sooner than `milliseconds` after
    // the call. The deadline runs on a monotonic clock, so stepping the wall
    // clock neither stretches nor cuts it; timedWait(0) times out at once
    // unless already signalled. Returns eOk, eTimedOut or eConditionFailed.
    int timedWait(unsigned int milliseconds);

    // timedWait(milliseconds) for any duration, at the precision of the
    // platform's timed wait rather than in whole milliseconds: the duration
    // is rounded up to whole nanoseconds, so the wait is never shorter than
    // asked. Zero, a negative duration or NaN is one try that times out at
    // once unless already signalled; a duration too long to count (some 584
    // years) waits that long rather than wrapping to a short wait. Returns
    // eOk, eTimedOut or eConditionFailed.
    template <class Rep, class Period>
    int timedWait(const std::chrono::duration<Rep, Period>& timeout)
    {
        return timedWaitNanoseconds(Port_ThrDuration::nanoseconds(timeout));
    }

    // As wait(), ending with eTimedOut once Clock::now() has reached
    // `deadline`, never before, on whichever clock the time point is of.
    // On std::chrono::steady_clock the deadline runs on the monotonic clock
    // the timed waits measure against; on a clock that is not steady, such
    // as std::chrono::system_clock, the wait follows the clock as the
    // standard's wait_until does: stepping it past the deadline ends the
    // wait within about 50 ms, stepping it back lengthens it. A deadline
    // already past is one try that times out at once unless already
    // signalled. Returns eOk (woken, perhaps spuriously), eTimedOut or
    // eConditionFailed. A cancellation point, as wait().
    template <class Clock, class Duration>
    int waitUntil(const std::chrono::time_point<Clock, Duration>& deadline)
    {
        for (;;) {
            const typename Clock::time_point now = Clock::now();
            unsigned long long left = now < deadline ? Port_ThrDuration::nanoseconds(deadline - now) : 0;
            if (!Clock::is_steady && left > kWallSliceNanoseconds)
                left = kWallSliceNanoseconds;
            const int status = timedWaitNanoseconds(left);
            if (status != Port_ThrStatus::eTimedOut || !(Clock::now() < deadline))
                return status;
        }
    }

    // Waits until predicate() holds, re-testing it after every wake-up, as
    // std::condition_variable::wait(lock, pred) does; returns at once when it
    // holds already. The caller must hold the bound mutex, which is held
    // again whenever predicate() runs and on return. A failed wait throws
    // std::system_error carrying eConditionFailed, with the mutex held again;
    // an exception from predicate() passes through. A cancellation point: a
    // cancelled thread unwinds holding the mutex, as from wait().
    template <class Predicate>
    void wait(Predicate predicate)
    {
        while (!predicate())
            checkWait(wait(), "Port_ThrCondition::wait");
    }

    // As wait(predicate), until `deadline` (as for waitUntil(deadline)).
    // Returns whether predicate() held, tested once more when the deadline
    // has passed; false for a deadline already past only if it does not hold
    // already. Failures, exceptions and cancellation as for wait(predicate).
    template <class Clock, class Duration, class Predicate>
    bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline, Predicate predicate)
    {
        return waitUntil(deadline, predicate, "Port_ThrCondition::waitUntil");
    }

    // As wait(predicate), bounded by one deadline for the whole call, set on
    // entry on std::chrono::steady_clock, the monotonic clock the timed waits
    // measure against: a wake-up that finds predicate() false waits only for
    // what is left (the duration rounded up as for timedWait(timeout)), and
    // none waits again once the deadline has passed, however many wake-ups
    // still come (a native wait whose deadline has passed may still take
    // one). Returns whether predicate() held, tested once more when the
    // deadline has passed; false for a zero or negative timeout only if it
    // does not hold already. Failures, exceptions and cancellation as for
    // wait(predicate).
    template <class Rep, class Period, class Predicate>
    bool timedWait(const std::chrono::duration<Rep, Period>& timeout, Predicate predicate)
    {
        typedef std::chrono::steady_clock Clock;
        const Clock::time_point now = Clock::now();
        const Clock::duration room = Clock::time_point::max() - now;
        const unsigned long long ns = Port_ThrDuration::nanoseconds(timeout);
        Clock::time_point deadline = Clock::time_point::max();
        if (ns < Port_ThrDuration::nanoseconds(room)) {
            const std::chrono::nanoseconds exact(static_cast<std::chrono::nanoseconds::rep>(ns));
            Clock::duration step = std::chrono::duration_cast<Clock::duration>(exact);
            if (step < exact)
                ++step;
            if (step <= room)
                deadline = now + step;
        }
        return waitUntil(deadline, predicate, "Port_ThrCondition::timedWait");
    }

    // The bound mutex, as given to the constructor.
    Port_ThrMutex* getMutex() const;

private:
    Port_ThrCondition(const Port_ThrCondition&) = delete;
    Port_ThrCondition& operator=(const Port_ThrCondition&) = delete;

    // How far a wait on a clock that is not steady runs before it looks at
    // that clock again.
    static const unsigned long long kWallSliceNanoseconds = 50000000ULL;

    // The duration waits' work: timedWait() for `nanoseconds` from now.
    int timedWaitNanoseconds(unsigned long long nanoseconds);

    // Throws std::system_error carrying `status`, its what() starting with
    // `operation`: the predicate waits have no status to return. In the
    // library, so that this header needs no <system_error> and compiles
    // without exceptions.
    [[noreturn]] static void throwWaitStatus(int status, const char* operation);

    static void checkWait(int status, const char* operation)
    {
        if (status != Port_ThrStatus::eOk)
            throwWaitStatus(status, operation);
    }

    // The predicate waits with a deadline; `operation` names the caller in
    // what a failure throws.
    template <class Clock, class Duration, class Predicate>
    bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline, Predicate& predicate,
                   const char* operation)
    {
        while (!predicate()) {
            const int status = waitUntil(deadline);
            if (status == Port_ThrStatus::eTimedOut)
                return predicate();
            checkWait(status, operation);
            if (!(Clock::now() < deadline))
                return predicate();
        }
        return true;
    }

    Port_ThrConditionImp* mpImp;
};

#endif  // PORT_THRCONDITION_H

#ifndef PORT_THRCONDITION_H
#define PORT_THRCONDITION_H

// A condition variable bound at construction to one Port_ThrMutex, which it
// borrows: the mutex must outlive the condition, and several conditions may
// share one mutex. lock, trylock and unlock act on that mutex. All operations
// may be called from any thread; waking may be done with or without the mutex
// held. Waiters can wake without a matching signal: re-test the predicate,
// or let the predicate waits do it.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

#include "Port_ThrError.h"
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

    // timedWait(milliseconds) for any duration, converted to whole
    // milliseconds rounded up, so the wait is never shorter than asked. Zero,
    // a negative duration or NaN is one try that times out at once unless
    // already signalled; anything beyond the longest timeout, about 49.7
    // days, waits that long rather than wrapping to a short wait. Returns
    // eOk, eTimedOut or eConditionFailed.
    template <class Rep, class Period>
    int timedWait(const std::chrono::duration<Rep, Period>& timeout)
    {
        return timedWait(toMilliseconds(timeout));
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

    // As wait(predicate), bounded by one deadline for the whole call, set on
    // entry on std::chrono::steady_clock, the monotonic clock the timed waits
    // measure against (the duration converted as for timedWait(timeout)): a
    // wake-up that finds predicate() false waits only for what is left, and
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
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(toMilliseconds(timeout));
        while (!predicate()) {
            const Clock::time_point now = Clock::now();
            const int status = timedWait(now < deadline ? toMilliseconds(deadline - now) : 0U);
            if (status == Port_ThrStatus::eTimedOut)
                return predicate();
            checkWait(status, "Port_ThrCondition::timedWait");
            if (!(Clock::now() < deadline))
                return predicate();
        }
        return true;
    }

    // The bound mutex, as given to the constructor.
    Port_ThrMutex* getMutex() const;

private:
    Port_ThrCondition(const Port_ThrCondition&) = delete;
    Port_ThrCondition& operator=(const Port_ThrCondition&) = delete;

    // A wait's status in the predicate waits, which have no status to
    // return: anything but eOk is thrown.
    static void checkWait(int status, const char* operation)
    {
        if (status != Port_ThrStatus::eOk)
            Port_ThrThrowStatus(status, operation);
    }

    // A duration as a timedWait timeout: whole milliseconds rounded up; 0 for
    // zero, negative and NaN; the longest timeout for anything longer.
    template <class Rep, class Period>
    static unsigned int toMilliseconds(const std::chrono::duration<Rep, Period>& timeout)
    {
        return toMilliseconds(timeout,
                              std::integral_constant<bool, std::chrono::treat_as_floating_point<Rep>::value>());
    }

    // Exact for integral counts of any period: a count is split into whole
    // milliseconds and a remainder, so that no product can overflow before
    // the saturation test.
    template <class Rep, class Period>
    static unsigned int toMilliseconds(const std::chrono::duration<Rep, Period>& timeout, std::false_type)
    {
        typedef std::ratio_divide<Period, std::milli> InMilliseconds;  // one tick is num/den ms
        const std::uintmax_t kLongest = std::numeric_limits<unsigned int>::max();
        const std::uintmax_t num = static_cast<std::uintmax_t>(InMilliseconds::num);
        const std::uintmax_t den = static_cast<std::uintmax_t>(InMilliseconds::den);
        if (!(timeout.count() > Rep(0)))
            return 0U;
        const std::uintmax_t ticks = static_cast<std::uintmax_t>(timeout.count());
        const std::uintmax_t whole = ticks / den;
        if (whole > kLongest / num)
            return static_cast<unsigned int>(kLongest);
        const std::uintmax_t rest = ticks % den;
        std::uintmax_t part = 0;  // rest * num / den rounded up, below num + 1
        if (rest != 0 && num <= std::numeric_limits<std::uintmax_t>::max() / den)
            part = rest * num / den + (rest * num % den != 0 ? 1 : 0);
        else if (rest != 0)
            part = static_cast<std::uintmax_t>(std::ceil(static_cast<long double>(rest) * num / den));
        const std::uintmax_t total = whole * num + part;
        return static_cast<unsigned int>(total < kLongest ? total : kLongest);
    }

    template <class Rep, class Period>
    static unsigned int toMilliseconds(const std::chrono::duration<Rep, Period>& timeout, std::true_type)
    {
        const long double milliseconds = std::chrono::duration<long double, std::milli>(timeout).count();
        const long double longest = std::numeric_limits<unsigned int>::max();
        if (!(milliseconds > 0))
            return 0U;
        if (milliseconds >= longest)
            return std::numeric_limits<unsigned int>::max();
        return static_cast<unsigned int>(std::ceil(milliseconds));
    }

    Port_ThrConditionImp* mpImp;
};

#endif  // PORT_THRCONDITION_H

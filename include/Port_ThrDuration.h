#ifndef PORT_THRDURATION_H
#define PORT_THRDURATION_H

// std::chrono durations as the library's timed operations take them: whole
// nanoseconds, rounded up, so that no wait or sleep is shorter than asked.
// Header only; C++11.

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

class Port_ThrDuration {
public:
    // `duration` in nanoseconds, rounded up: 0 for zero, a negative duration
    // or NaN; the largest value for anything too long to count (some 584
    // years), rather than a wrapped short one. Exact for integral counts of
    // any period.
    template <class Rep, class Period>
    static unsigned long long nanoseconds(const std::chrono::duration<Rep, Period>& duration)
    {
        return nanoseconds(duration, std::integral_constant<bool, std::chrono::treat_as_floating_point<Rep>::value>());
    }

private:
    Port_ThrDuration();

    // The smallest whole number not below `value`, for 0 <= value < 2^64:
    // what std::ceil gives, without <cmath> in every user's build.
    static unsigned long long ceiling(long double value)
    {
        const unsigned long long whole = static_cast<unsigned long long>(value);
        return static_cast<long double>(whole) < value ? whole + 1 : whole;
    }

    // A count is split into whole nanoseconds and a remainder, so that no
    // product can overflow before the saturation test.
    template <class Rep, class Period>
    static unsigned long long nanoseconds(const std::chrono::duration<Rep, Period>& duration, std::false_type)
    {
        typedef std::ratio_divide<Period, std::nano> InNanoseconds;  // one tick is num/den ns
        const std::uintmax_t kLongest = std::numeric_limits<unsigned long long>::max();
        const std::uintmax_t num = static_cast<std::uintmax_t>(InNanoseconds::num);
        const std::uintmax_t den = static_cast<std::uintmax_t>(InNanoseconds::den);
        if (!(duration.count() > Rep(0)))
            return 0;
        const std::uintmax_t ticks = static_cast<std::uintmax_t>(duration.count());
        const std::uintmax_t whole = ticks / den;
        if (whole > kLongest / num)
            return kLongest;
        const std::uintmax_t rest = ticks % den;
        std::uintmax_t part = 0;  // rest * num / den rounded up, below num + 1
        if (rest != 0 && num <= std::numeric_limits<std::uintmax_t>::max() / den)
            part = rest * num / den + (rest * num % den != 0 ? 1 : 0);
        else if (rest != 0)
            part = ceiling(static_cast<long double>(rest) * num / den);
        const std::uintmax_t total = whole * num;
        return total < kLongest - part ? static_cast<unsigned long long>(total + part) : kLongest;
    }

    template <class Rep, class Period>
    static unsigned long long nanoseconds(const std::chrono::duration<Rep, Period>& duration, std::true_type)
    {
        const long double ns = std::chrono::duration<long double, std::nano>(duration).count();
        const long double longest = static_cast<long double>(std::numeric_limits<unsigned long long>::max());
        if (!(ns > 0))
            return 0;
        if (ns >= longest)
            return std::numeric_limits<unsigned long long>::max();
        return ceiling(ns);
    }
};

#endif  // PORT_THRDURATION_H

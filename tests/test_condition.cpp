// The condition variable: waking, timed waits against their bounds, the
// bound mutex's operations, every native failure for real, and cancellation
// inside a predicate wait (through the library's threads, and by a native
// request to a plain thread).

#include <gtest/gtest.h>

#include <Port_ThrCondition.h>
#include <Port_ThrError.h>
#include <Port_ThrGuard.h>
#include <Port_ThrMutex.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ratio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "FaultInjection.h"
#include "TestSupport.h"
#include "ThreadSupport.h"

using kyr_test::Calls;
using kyr_test::Fault;
using kyr_test::Injected;
using kyr_test::ScopedFault;
using kyr_test::Watchdog;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A flag and a count under the condition's mutex, and a waiter that counts
// itself before it waits, so a test can wait until the waiter really waits
// (the count moves under the mutex, which the wait releases).
struct Fixture {
    Port_ThrMutex mutex;
    Port_ThrCondition condition{&mutex};
    bool go = false;
    int waiting = 0;

    // Waits for `go`, counting itself as waiting; returns the last status.
    int WaitForGo()
    {
        condition.lock();
        ++waiting;
        int status = Port_ThrStatus::eOk;
        while (!go && status == Port_ThrStatus::eOk)
            status = condition.wait();
        --waiting;
        condition.unlock();
        return status;
    }

    // Polls, bounded, until `n` threads are counted as waiting.
    bool AwaitWaiting(int n)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            condition.lock();
            const int now = waiting;
            condition.unlock();
            if (now == n)
                return true;
            if (Clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
    }
};

// Runs a function on its own thread; its result is read after a bounded wait
// for it to finish. The handshake is a plain mutex, which every race detector
// follows (std::future's atomics are opaque to valgrind's).
class Async {
public:
    template <class F>
    explicit Async(F f)
        : mThread([this, f] {
              const int result = f();
              std::lock_guard<std::mutex> hold(mLock);
              mResult = result;
              mFinished = true;
          })
    {
    }
    ~Async()
    {
        if (mThread.joinable())
            mThread.join();
    }
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;

    // True once the function has returned, within `seconds`.
    bool finishes(int seconds = 10)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(mLock);
                if (mFinished)
                    break;
            }
            if (Clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        mThread.join();
        return true;
    }

    int result()
    {
        std::lock_guard<std::mutex> hold(mLock);
        return mResult;
    }

private:
    std::mutex mLock;
    int mResult = -1;
    bool mFinished = false;
    std::thread mThread;
};

// The result of `f` run on another thread, which must finish within 10 s.
template <class F>
int OnOtherThread(F f)
{
    Async run(f);
    EXPECT_TRUE(run.finishes());
    return run.result();
}

long ElapsedMs(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

}  // namespace

TEST(Condition, HooksFireForTheLibrarysWaits)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    Fixture f;
    const long before = Calls(Fault::eCondTimedWait);
    f.condition.lock();
    EXPECT_EQ(f.condition.timedWait(0), Port_ThrStatus::eTimedOut);
    f.condition.unlock();
    EXPECT_EQ(Calls(Fault::eCondTimedWait), before + 1);
}

TEST(Condition, SignalWakesAWaiterThatHoldsTheMutexAgainOnReturn)
{
    Fixture f;
    Async waiter([&] { return f.WaitForGo(); });
    ASSERT_TRUE(f.AwaitWaiting(1));
    f.condition.lock();
    f.go = true;
    EXPECT_EQ(f.condition.signal(), Port_ThrStatus::eOk);
    f.condition.unlock();
    ASSERT_TRUE(waiter.finishes());
    EXPECT_EQ(waiter.result(), Port_ThrStatus::eOk);
}

TEST(Condition, BroadcastWakesEveryWaiter)
{
    Fixture f;
    std::vector<std::unique_ptr<Async>> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back(new Async([&] { return f.WaitForGo(); }));
    ASSERT_TRUE(f.AwaitWaiting(4));
    f.condition.lock();
    f.go = true;
    EXPECT_EQ(f.condition.broadcast(), Port_ThrStatus::eOk);
    f.condition.unlock();
    for (auto& w : waiters) {
        ASSERT_TRUE(w->finishes());
        EXPECT_EQ(w->result(), Port_ThrStatus::eOk);
    }
}

// Waking needs no lock: signalling without the mutex held still wakes.
TEST(Condition, SignalWithoutTheMutexHeldWakes)
{
    Fixture f;
    Async waiter([&] { return f.WaitForGo(); });
    ASSERT_TRUE(f.AwaitWaiting(1));
    f.condition.lock();
    f.go = true;
    f.condition.unlock();
    EXPECT_EQ(f.condition.signal(), Port_ThrStatus::eOk);
    ASSERT_TRUE(waiter.finishes());
    EXPECT_EQ(waiter.result(), Port_ThrStatus::eOk);
}

TEST(ConditionTimedWait, ZeroTimesOutAtOnce)
{
    Fixture f;
    f.condition.lock();
    const auto start = Clock::now();
    EXPECT_EQ(f.condition.timedWait(0), Port_ThrStatus::eTimedOut);
    EXPECT_LT(ElapsedMs(start), 500);
    f.condition.unlock();
}

// Never sooner than asked, also below a second and across a second's
// boundary; no later than asked plus generous scheduling slack.
TEST(ConditionTimedWait, EndsNoSoonerThanItsTimeout)
{
    Fixture f;
    for (unsigned ms : {1u, 30u, 250u, 1200u}) {
        SCOPED_TRACE(ms);
        f.condition.lock();
        const auto start = Clock::now();
        int status;
        do {
            // A spurious wake-up returns eOk early; only a time-out counts.
            status = f.condition.timedWait(ms);
        } while (status == Port_ThrStatus::eOk && ElapsedMs(start) < static_cast<long>(ms));
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        f.condition.unlock();
        EXPECT_EQ(status, Port_ThrStatus::eTimedOut);
        EXPECT_GE(elapsed.count(), static_cast<long>(ms) * 1000);
        EXPECT_LT(elapsed.count(), (static_cast<long>(ms) + 2000) * 1000);
    }
}

TEST(ConditionTimedWait, ASignalBeforeTheDeadlineEndsItWithOk)
{
    Fixture f;
    Async waiter([&] {
        f.condition.lock();
        ++f.waiting;
        int status = Port_ThrStatus::eOk;
        while (!f.go && status == Port_ThrStatus::eOk)
            status = f.condition.timedWait(60000);
        --f.waiting;
        f.condition.unlock();
        return status;
    });
    ASSERT_TRUE(f.AwaitWaiting(1));
    f.condition.lock();
    f.go = true;
    f.condition.signal();
    f.condition.unlock();
    ASSERT_TRUE(waiter.finishes());
    EXPECT_EQ(waiter.result(), Port_ThrStatus::eOk);
}

TEST(Condition, ForwardsLockingToTheBoundMutex)
{
    Fixture f;
    EXPECT_EQ(f.condition.getMutex(), &f.mutex);
    ASSERT_EQ(f.condition.lock(), Port_ThrStatus::eOk);
    EXPECT_EQ(OnOtherThread([&] { return f.mutex.trylock(); }), Port_ThrStatus::eBusy);
    EXPECT_EQ(OnOtherThread([&] { return f.condition.trylock(); }), Port_ThrStatus::eBusy);
    EXPECT_EQ(f.condition.unlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(f.mutex.trylock(), Port_ThrStatus::eOk);
    EXPECT_EQ(f.condition.unlock(), Port_ThrStatus::eOk);
}

TEST(Condition, PassesOnTheStatusesOfAnInvalidMutex)
{
    Port_ThrMutex* mutex;
    {
        ScopedFault fault(Fault::eMutexInit, EAGAIN);
        mutex = new Port_ThrMutex;
    }
    {
        Port_ThrCondition condition(mutex);
        EXPECT_EQ(condition.lock(), Port_ThrStatus::eMutexInvalid);
        EXPECT_EQ(condition.trylock(), Port_ThrStatus::eMutexInvalid);
        EXPECT_EQ(condition.unlock(), Port_ThrStatus::eMutexInvalid);
    }
    delete mutex;
}

TEST(Condition, PassesOnTheMutexFailures)
{
    Fixture f;
    {
        ScopedFault fault(Fault::eMutexLock, EINVAL);
        EXPECT_EQ(f.condition.lock(), Port_ThrStatus::eMutexFailed);
    }
    {
        ScopedFault fault(Fault::eMutexTrylock, EINVAL);
        EXPECT_EQ(f.condition.trylock(), Port_ThrStatus::eBusy);
    }
    ASSERT_EQ(f.condition.lock(), Port_ThrStatus::eOk);
    {
        ScopedFault fault(Fault::eMutexUnlock, EPERM, kyr_test::FaultOptions{0, -1, true, false});
        EXPECT_EQ(f.condition.unlock(), Port_ThrStatus::eMutexFailed);
    }
}

// Destroying a condition leaves its mutex alone: still held, not destroyed.
TEST(Condition, DestructionLeavesTheMutexUntouched)
{
    Port_ThrMutex mutex;
    ASSERT_EQ(mutex.lock(), Port_ThrStatus::eOk);
    const long mutexDestroys = Calls(Fault::eMutexDestroy);
    const long unlocks = Calls(Fault::eMutexUnlock);
    const long condDestroys = Calls(Fault::eCondDestroy);
    delete new Port_ThrCondition(&mutex);
    EXPECT_EQ(Calls(Fault::eCondDestroy), condDestroys + 1);
    EXPECT_EQ(Calls(Fault::eMutexDestroy), mutexDestroys);
    EXPECT_EQ(Calls(Fault::eMutexUnlock), unlocks);
    EXPECT_EQ(OnOtherThread([&] { return mutex.trylock(); }), Port_ThrStatus::eBusy);
    EXPECT_EQ(mutex.unlock(), Port_ThrStatus::eOk);
}

TEST(Condition, ConstructionFailureThrowsConditionCreate)
{
    Port_ThrMutex mutex;
    ScopedFault fault(Fault::eCondInit, ENOMEM);
    try {
        Port_ThrCondition condition(&mutex);
        ADD_FAILURE() << "constructed without a native condition";
    } catch (Port_ThrException::Exception e) {
        EXPECT_EQ(e, Port_ThrException::eConditionCreate);
        EXPECT_EQ(static_cast<int>(e), 1);
    }
}

struct ConditionFailureCase {
    const char* name;
    Fault fault;
    int native;
    int (*operation)(Port_ThrCondition&);
    int expected;
};

// Each native failure becomes eConditionFailed, except a timed wait's own
// time-out, which is eTimedOut. A failed wait returns with the mutex held.
TEST(Condition, NativeFailuresAreTranslated)
{
    const ConditionFailureCase cases[] = {
        {"signal", Fault::eCondSignal, EINVAL, [](Port_ThrCondition& c) { return c.signal(); },
         Port_ThrStatus::eConditionFailed},
        {"broadcast", Fault::eCondBroadcast, EINVAL, [](Port_ThrCondition& c) { return c.broadcast(); },
         Port_ThrStatus::eConditionFailed},
        {"wait", Fault::eCondWait, EINVAL, [](Port_ThrCondition& c) { return c.wait(); },
         Port_ThrStatus::eConditionFailed},
        {"wait EPERM", Fault::eCondWait, EPERM, [](Port_ThrCondition& c) { return c.wait(); },
         Port_ThrStatus::eConditionFailed},
        {"timed wait", Fault::eCondTimedWait, EINVAL, [](Port_ThrCondition& c) { return c.timedWait(60000); },
         Port_ThrStatus::eConditionFailed},
        {"timed wait ETIMEDOUT", Fault::eCondTimedWait, ETIMEDOUT, [](Port_ThrCondition& c) { return c.timedWait(20); },
         Port_ThrStatus::eTimedOut},
    };
    for (const ConditionFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_EQ(f.condition.lock(), Port_ThrStatus::eOk);
        {
            ScopedFault fault(c.fault, c.native);
            EXPECT_EQ(c.operation(f.condition), c.expected);
        }
        EXPECT_EQ(OnOtherThread([&] { return f.mutex.trylock(); }), Port_ThrStatus::eBusy)
            << "the caller still holds the mutex";
        EXPECT_EQ(f.condition.unlock(), Port_ThrStatus::eOk);
    }
}

// ---- durations and predicates ----------------------------------------------

namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using DoubleSeconds = std::chrono::duration<double>;
using DoubleMilliseconds = std::chrono::duration<double, std::milli>;

// A timeout of one of the duration types, passed to both timed waits.
struct DurationCase {
    const char* name;
    std::function<int(Port_ThrCondition&)> wait;             // timedWait(duration)
    std::function<bool(Port_ThrCondition&, bool&)> waitFor;  // timedWait(duration, [&] { return flag; })
    long minimumUs;                                          // the whole milliseconds rounded up
};

template <class Duration>
DurationCase Row(const char* name, Duration timeout, long minimumUs)
{
    return {name, [timeout](Port_ThrCondition& c) { return c.timedWait(timeout); },
            [timeout](Port_ThrCondition& c, bool& flag) { return c.timedWait(timeout, [&] { return flag; }); },
            minimumUs};
}

// The time the last call of `wait` took that did not end with eOk: a
// spurious wake-up ends a plain timed wait early and does not count.
template <class Wait>
std::pair<int, microseconds> LastTimedOut(Fixture& f, Wait wait)
{
    int status;
    Clock::time_point start;
    f.condition.lock();
    do {
        start = Clock::now();
        status = wait();
    } while (status == Port_ThrStatus::eOk);
    const auto elapsed = std::chrono::duration_cast<microseconds>(Clock::now() - start);
    f.condition.unlock();
    return {status, elapsed};
}

}  // namespace

// A duration is rounded up to whole nanoseconds, not to milliseconds: each
// row would end early if its fraction were dropped or rounded to the
// nearest unit. Both the plain and the predicate wait.
TEST(ConditionDuration, WaitsNoShorterThanAskedRoundingUp)
{
    const DurationCase cases[] = {
        Row("1100 us", microseconds(1100), 1100),
        Row("1999 ns, not 1 us", nanoseconds(1999), 1),
        Row("2.2 ms as double, not 2", DoubleMilliseconds(2.2), 2200),
        Row("0.0011 s as double, not 1 ms", DoubleSeconds(0.0011), 1100),
        Row("2001 us with an unsigned count", std::chrono::duration<unsigned, std::micro>(2001), 2001),
        Row("25 ms", milliseconds(25), 25000),
    };
    for (const DurationCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto plain = LastTimedOut(f, [&] { return c.wait(f.condition); });
        EXPECT_EQ(plain.first, Port_ThrStatus::eTimedOut);
        EXPECT_GE(plain.second.count(), c.minimumUs);
        EXPECT_LT(plain.second.count(), c.minimumUs + 2000000) << "far beyond its timeout";

        f.condition.lock();
        bool never = false;
        const auto start = Clock::now();
        EXPECT_FALSE(c.waitFor(f.condition, never));
        const auto elapsed = std::chrono::duration_cast<microseconds>(Clock::now() - start);
        f.condition.unlock();
        EXPECT_GE(elapsed.count(), c.minimumUs) << "the predicate wait";
    }
}

// Zero, negative and NaN are one try that times out at once: exactly one
// native timed wait, and nothing waited; a predicate that holds already
// needs no wait at all.
TEST(ConditionDuration, ZeroNegativeAndNanAreOneTry)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    const DurationCase cases[] = {
        Row("zero", milliseconds(0), 0),
        Row("-1 ns", nanoseconds(-1), 0),
        Row("-5 hours", hours(-5), 0),
        Row("the most negative seconds", std::chrono::seconds::min(), 0),
        Row("-infinity", DoubleSeconds(-std::numeric_limits<double>::infinity()), 0),
        Row("NaN", DoubleSeconds(std::numeric_limits<double>::quiet_NaN()), 0),
    };
    for (const DurationCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.condition.lock();
        const auto start = Clock::now();
        long calls = Calls(Fault::eCondTimedWait);
        EXPECT_EQ(c.wait(f.condition), Port_ThrStatus::eTimedOut);
        EXPECT_EQ(Calls(Fault::eCondTimedWait), calls + 1);

        bool flag = false;
        calls = Calls(Fault::eCondTimedWait);
        EXPECT_FALSE(c.waitFor(f.condition, flag));
        EXPECT_EQ(Calls(Fault::eCondTimedWait), calls + 1);

        flag = true;
        calls = Calls(Fault::eCondTimedWait);
        EXPECT_TRUE(c.waitFor(f.condition, flag));
        EXPECT_EQ(Calls(Fault::eCondTimedWait), calls) << "waited although the predicate held";
        EXPECT_LT(ElapsedMs(start), 500);
        f.condition.unlock();
    }
}

// Timeouts beyond the longest one wait the longest one instead of wrapping:
// each row would wrap or overflow to a wait of a few milliseconds. Every
// waiter is shown still waiting well past that, then signalled.
TEST(ConditionDuration, TimeoutsBeyondTheLongestSaturate)
{
    const DurationCase cases[] = {
        Row("2^32 + 5 ms, which would wrap to 5 ms", milliseconds((1LL << 32) + 5), 0),
        Row("the longest + 1 us, which would round up to 2^32 ms and wrap to 0",
            microseconds(static_cast<long long>(std::numeric_limits<unsigned>::max()) * 1000 + 1), 0),
        Row("hours::max()", hours::max(), 0),
        Row("nanoseconds::max()", nanoseconds::max(), 0),
        Row("infinity", DoubleSeconds(std::numeric_limits<double>::infinity()), 0),
        Row("1e300 s", DoubleSeconds(1e300), 0),
    };
    Watchdog watchdog;
    struct Waiter {
        Fixture f;
        std::unique_ptr<Async> plain;
        std::unique_ptr<Async> predicate;
    };
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (const DurationCase& c : cases) {
        waiters.emplace_back(new Waiter);
        Waiter& w = *waiters.back();
        w.plain.reset(new Async([&w, &c] {
            w.f.condition.lock();
            ++w.f.waiting;
            int status = Port_ThrStatus::eOk;
            while (!w.f.go && status == Port_ThrStatus::eOk)
                status = c.wait(w.f.condition);
            --w.f.waiting;
            w.f.condition.unlock();
            return status;
        }));
        w.predicate.reset(new Async([&w, &c] {
            w.f.condition.lock();
            ++w.f.waiting;
            const bool held = c.waitFor(w.f.condition, w.f.go);
            --w.f.waiting;
            w.f.condition.unlock();
            return held ? Port_ThrStatus::eOk : Port_ThrStatus::eTimedOut;
        }));
    }
    // Failures are expected, not asserted: every waiter must be released
    // below, or the test would hang instead of failing.
    for (std::size_t i = 0; i < waiters.size(); ++i)
        EXPECT_TRUE(waiters[i]->f.AwaitWaiting(2)) << cases[i].name << ": a waiter timed out";
    // 200 ms is 40 times the longest wrapped wait above.
    std::vector<char> stillWaiting(waiters.size(), 1);
    const auto until = Clock::now() + milliseconds(200);
    while (Clock::now() < until) {
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            waiters[i]->f.condition.lock();
            if (waiters[i]->f.waiting != 2)
                stillWaiting[i] = 0;
            waiters[i]->f.condition.unlock();
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    for (std::size_t i = 0; i < waiters.size(); ++i)
        EXPECT_TRUE(stillWaiting[i]) << cases[i].name << ": a waiter timed out";
    for (std::size_t i = 0; i < waiters.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Waiter& w = *waiters[i];
        w.f.condition.lock();
        w.f.go = true;
        EXPECT_EQ(w.f.condition.broadcast(), Port_ThrStatus::eOk);
        w.f.condition.unlock();
        ASSERT_TRUE(w.plain->finishes());
        ASSERT_TRUE(w.predicate->finishes());
        EXPECT_EQ(w.plain->result(), Port_ThrStatus::eOk);
        EXPECT_EQ(w.predicate->result(), Port_ThrStatus::eOk) << "the predicate wait did not see it hold";
    }
}

// Existing calls keep choosing the described operation: an integer is
// milliseconds, whatever its type.
TEST(ConditionDuration, IntegerTimeoutsStayMilliseconds)
{
    Fixture f;
    f.condition.lock();
    EXPECT_EQ(f.condition.timedWait(0), Port_ThrStatus::eTimedOut);
    EXPECT_EQ(f.condition.timedWait(0u), Port_ThrStatus::eTimedOut);
    f.condition.unlock();
    const auto plain = LastTimedOut(f, [&] { return f.condition.timedWait(20); });
    EXPECT_EQ(plain.first, Port_ThrStatus::eTimedOut);
    EXPECT_GE(plain.second.count(), 20000);
}

// wait(predicate) returns at once when it holds, re-tests it after every
// wake-up, and returns only once it holds, with the mutex held.
// 1. The waiter waits for `go`; 2. three broadcasts wake it with `go` still
//    false, each after it has gone back into its wait; 3. `go` is set and
//    signalled: the waiter returns.
TEST(ConditionPredicate, WaitReturnsOnlyOnceThePredicateHolds)
{
    Watchdog watchdog;
    Fixture f;
    int tests = 0;
    f.condition.lock();
    f.go = true;
    long waits = Calls(Fault::eCondWait);
    f.condition.wait([&] { return f.go; });
    EXPECT_EQ(Calls(Fault::eCondWait), waits) << "waited although the predicate held";
    f.go = false;
    waits = Calls(Fault::eCondWait);
    f.condition.unlock();

    Async waiter([&] {
        f.condition.lock();
        f.condition.wait([&] {
            ++tests;
            return f.go;
        });
        // The mutex is held again: this trylock by its holder must fail.
        const int status = f.condition.trylock() == Port_ThrStatus::eBusy ? Port_ThrStatus::eOk : -1;
        f.condition.unlock();
        return status;
    });
    for (long i = 1; i <= 3; ++i) {
        ASSERT_TRUE(kyr_test::AwaitWaits(waits, i)) << "wait " << i;
        f.condition.lock();
        EXPECT_EQ(f.condition.broadcast(), Port_ThrStatus::eOk);
        f.condition.unlock();
    }
    ASSERT_TRUE(kyr_test::AwaitWaits(waits, 4));
    f.condition.lock();
    EXPECT_EQ(tests, 4) << "the predicate is tested once on entry and once after each wake-up";
    f.go = true;
    EXPECT_EQ(f.condition.signal(), Port_ThrStatus::eOk);
    f.condition.unlock();
    ASSERT_TRUE(waiter.finishes());
    EXPECT_EQ(waiter.result(), Port_ThrStatus::eOk) << "returned without the mutex held";
    EXPECT_EQ(tests, 5);
}

// The deadline is set once, on entry: wake-ups that find the predicate
// false wait only for what is left. The waiter is woken again each time it
// is back in its wait; were the deadline restarted by each wake-up, it
// would never end.
TEST(ConditionPredicate, SpuriousWakeUpsDoNotRestartTheDeadline)
{
    Watchdog watchdog;
    Fixture f;
    constexpr long kTimeoutMs = 300;
    std::atomic<long> elapsedUs{-1};
    std::atomic<int> tests{0};
    const long waits = Calls(Fault::eCondTimedWait);
    Async waiter([&] {
        f.condition.lock();
        const auto start = Clock::now();
        const bool held = f.condition.timedWait(milliseconds(kTimeoutMs), [&] {
            tests.fetch_add(1);
            return f.go;
        });
        elapsedUs.store(static_cast<long>(std::chrono::duration_cast<microseconds>(Clock::now() - start).count()));
        f.condition.unlock();
        return held ? 1 : 0;
    });
    long woken = 0;
    const auto bound = Clock::now() + std::chrono::seconds(10);
    while (elapsedUs.load() < 0 && Clock::now() < bound) {
        if (Calls(Fault::eCondTimedWait) > waits + woken) {
            f.condition.lock();
            f.condition.broadcast();
            f.condition.unlock();
            ++woken;
        } else {
            std::this_thread::yield();
        }
    }
    EXPECT_GE(elapsedUs.load(), 0) << "woken " << woken << " times, the wait went on for 10 s past its deadline";
    ASSERT_TRUE(waiter.finishes());
    EXPECT_EQ(waiter.result(), 0);
    EXPECT_GE(elapsedUs.load(), kTimeoutMs * 1000);
    EXPECT_GE(woken, 2) << "the waiter was not woken while it waited";
    EXPECT_GE(tests.load(), 2);
}

TEST(ConditionPredicate, TimedWaitReturnsTrueOnceThePredicateHolds)
{
    Watchdog watchdog;
    Fixture f;
    Async waiter([&] {
        f.condition.lock();
        ++f.waiting;
        const bool held = f.condition.timedWait(std::chrono::seconds(60), [&] { return f.go; });
        const bool mutexHeld = f.condition.trylock() == Port_ThrStatus::eBusy;
        --f.waiting;
        f.condition.unlock();
        return held && mutexHeld ? 1 : 0;
    });
    ASSERT_TRUE(f.AwaitWaiting(1));
    f.condition.lock();
    f.go = true;
    EXPECT_EQ(f.condition.signal(), Port_ThrStatus::eOk);
    f.condition.unlock();
    ASSERT_TRUE(waiter.finishes());
    EXPECT_EQ(waiter.result(), 1);
}

// A failed wait inside a predicate wait is thrown as std::system_error
// carrying eConditionFailed, and the mutex is held again, as after a failed
// wait(): the caller unlocks it.
TEST(ConditionPredicate, AFailedWaitThrowsWithTheMutexHeld)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    struct Case {
        const char* name;
        Fault fault;
        std::function<void(Port_ThrCondition&, bool&)> wait;
        const char* operation;
    };
    const Case cases[] = {
        {"wait(predicate)", Fault::eCondWait, [](Port_ThrCondition& c, bool& go) { c.wait([&] { return go; }); },
         "Port_ThrCondition::wait"},
        {"timedWait(duration, predicate)", Fault::eCondTimedWait,
         [](Port_ThrCondition& c, bool& go) { c.timedWait(std::chrono::seconds(60), [&] { return go; }); },
         "Port_ThrCondition::timedWait"},
        {"waitUntil(time point, predicate)", Fault::eCondTimedWait,
         [](Port_ThrCondition& c, bool& go) {
             c.waitUntil(std::chrono::system_clock::now() + std::chrono::seconds(60), [&] { return go; });
         },
         "Port_ThrCondition::waitUntil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watchdog watchdog;
        Fixture f;
        f.condition.lock();
        const long injected = Injected(c.fault);
        try {
            const ScopedFault fault(c.fault, EINVAL, kyr_test::FaultOptions{0, -1, false, true});
            c.wait(f.condition, f.go);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), Port_ThrStatus::eConditionFailed);
            EXPECT_EQ(&e.code().category(), &Port_ThrStatusCategory());
            EXPECT_NE(std::string(e.what()).find(c.operation), std::string::npos) << e.what();
        }
        EXPECT_EQ(Injected(c.fault), injected + 1);
        EXPECT_EQ(OnOtherThread([&] {
                      const int status = f.mutex.trylock();
                      if (status == Port_ThrStatus::eOk)
                          f.mutex.unlock();
                      return status;
                  }),
                  Port_ThrStatus::eBusy)
            << "the mutex was not held again";
        EXPECT_EQ(f.condition.unlock(), Port_ThrStatus::eOk);
    }
}

namespace {

// The predicate waits that only a wake-up with the predicate true, or a
// cancellation, ends.
struct PredicateWait {
    const char* name;
    void (*wait)(Port_ThrCondition&, bool&);
};

const PredicateWait kPredicateWaits[] = {
    {"wait(predicate)", [](Port_ThrCondition& c, bool& go) { c.wait([&] { return go; }); }},
    {"timedWait(duration, predicate)",
     [](Port_ThrCondition& c, bool& go) { c.timedWait(std::chrono::seconds(60), [&] { return go; }); }},
};

// A thread cancelled inside a predicate wait unwinds through it: the guard
// in its frame releases the mutex, and its code after the wait never runs.
// `Thread` starts and cancels it: kyr_test::Cancellable or PlainThread.
template <class Thread>
void CancelInsideAPredicateWait()
{
    for (const PredicateWait& c : kPredicateWaits) {
        SCOPED_TRACE(c.name);
        Watchdog watchdog;
        Fixture f;
        std::atomic<bool> returned{false};
        {
            Thread thread([&] {
                const Port_ThrGuard<Port_ThrMutex> guard(&f.mutex);
                ++f.waiting;
                c.wait(f.condition, f.go);
                returned.store(true);
            });
            ASSERT_TRUE(f.AwaitWaiting(1));
            thread.cancel();
            ASSERT_TRUE(thread.awaitEnd()) << "the cancelled thread did not end";
            EXPECT_TRUE(thread.cancelled());
            EXPECT_FALSE(returned.load());
            if (!thread.unwound())
                KYR_CANCELLED_WAIT_NOT_UNWOUND(std::string(c.name));
        }
        EXPECT_EQ(f.mutex.trylock(), Port_ThrStatus::eOk) << "the guard did not release the mutex";
        EXPECT_EQ(f.mutex.unlock(), Port_ThrStatus::eOk);
    }
}

}  // namespace

// A thread of the library's, cancelled through Port_ThrThread, in every
// cancellation mode and on every platform.
TEST(ConditionPredicate, CancellationInsideAPredicateWaitUnwinds)
{
    CancelInsideAPredicateWait<kyr_test::Cancellable>();
}

// What the library promises for a native request (pthread_cancel) to a
// thread it did not start, in either cancellation mode: on Linux it unwinds
// the thread out of a predicate wait (in the library's own mode the
// library's waits are plain native waits for such a thread, which the C
// library unwinds through the library's frames; no request of the library's
// shows that). Windows skips it: winpthreads' native cancellation runs no
// C++ destructor.
TEST(ConditionNativeCancel, APlainThreadCancelledInAPredicateWaitUnwinds)
{
    CancelInsideAPredicateWait<kyr_test::PlainThread>();
}

// ---- waits until a time point -------------------------------------------------

namespace {

// A clock that is not steady, stepped by the test: what system_clock is to a
// waiter when somebody sets the wall clock.
struct SteppedClock {
    typedef std::chrono::nanoseconds duration;
    typedef duration::rep rep;
    typedef duration::period period;
    typedef std::chrono::time_point<SteppedClock> time_point;
    static constexpr bool is_steady = false;
    static std::atomic<long long> sOffset;  // nanoseconds ahead of steady_clock

    static time_point now()
    {
        return time_point(std::chrono::duration_cast<duration>(Clock::now().time_since_epoch())
                          + duration(sOffset.load()));
    }
};
std::atomic<long long> SteppedClock::sOffset{0};

struct DeadlineCase {
    const char* name;
    // Waits once until the row's deadline; true when the time point's own
    // clock had reached it when the wait returned eTimedOut.
    std::function<bool(Port_ThrCondition&, int&)> wait;
    std::function<bool(Port_ThrCondition&, bool&)> waitFor;  // the predicate form
};

template <class TimePoint>
DeadlineCase DeadlineRow(const char* name, std::function<TimePoint()> deadline)
{
    typedef typename TimePoint::clock TheClock;
    return {name,
            [deadline](Port_ThrCondition& c, int& status) {
                const TimePoint until = deadline();
                do
                    status = c.waitUntil(until);
                while (status == Port_ThrStatus::eOk);
                return !(TheClock::now() < until);
            },
            [deadline](Port_ThrCondition& c, bool& flag) {
                const TimePoint until = deadline();
                const bool held = c.waitUntil(until, [&] { return flag; });
                return held || !(TheClock::now() < until);
            }};
}

}  // namespace

// A wait until a time point ends with eTimedOut only once that time point's
// own clock has reached it, on every clock and also for a deadline of a few
// hundred microseconds or one already past; the predicate form returns
// false only then, and true at once when the predicate holds.
TEST(ConditionDeadline, NeverTimesOutBeforeItsTimePoint)
{
    using std::chrono::microseconds;
    using std::chrono::system_clock;
    const DeadlineCase cases[] = {
        DeadlineRow<Clock::time_point>("steady_clock, 20 ms", [] { return Clock::now() + milliseconds(20); }),
        DeadlineRow<system_clock::time_point>("system_clock, 20 ms",
                                              [] { return system_clock::now() + milliseconds(20); }),
        DeadlineRow<Clock::time_point>("steady_clock, 300 us", [] { return Clock::now() + microseconds(300); }),
        DeadlineRow<std::chrono::time_point<Clock, std::chrono::duration<double>>>(
            "steady_clock in double seconds, 15 ms",
            [] {
                return std::chrono::time_point<Clock, std::chrono::duration<double>>(Clock::now()) + milliseconds(15);
            }),
        DeadlineRow<Clock::time_point>("steady_clock, past", [] { return Clock::now() - std::chrono::seconds(1); }),
        DeadlineRow<system_clock::time_point>("system_clock, time_point::min()",
                                              [] { return system_clock::time_point::min(); }),
    };
    for (const DeadlineCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.condition.lock();
        int status = Port_ThrStatus::eOk;
        EXPECT_TRUE(c.wait(f.condition, status)) << "timed out before its time point";
        EXPECT_EQ(status, Port_ThrStatus::eTimedOut);
        bool flag = false;
        EXPECT_TRUE(c.waitFor(f.condition, flag)) << "the predicate form gave up before its time point";
        flag = true;
        EXPECT_TRUE(c.waitFor(f.condition, flag));
        f.condition.unlock();
    }
}

// A wait until a time point of a clock that is not steady follows that
// clock: stepped forward past the deadline while the waiter waits, it ends
// the wait (within the 50 ms the waiter looks at the clock again), as
// system_clock's wait_until does when the wall clock is set.
TEST(ConditionDeadline, AClockThatIsNotSteadyIsFollowedWhenStepped)
{
    Watchdog watchdog;
    Fixture f;
    SteppedClock::sOffset = 0;
    const SteppedClock::time_point deadline = SteppedClock::now() + std::chrono::hours(1);
    Async waiter([&] {
        f.condition.lock();
        ++f.waiting;
        int status;
        do
            status = f.condition.waitUntil(deadline);
        while (status == Port_ThrStatus::eOk);
        f.condition.unlock();
        return status;
    });
    ASSERT_TRUE(f.AwaitWaiting(1));
    const auto stepped = Clock::now();
    SteppedClock::sOffset = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(2)).count();
    ASSERT_TRUE(waiter.finishes());
    EXPECT_EQ(waiter.result(), Port_ThrStatus::eTimedOut);
    EXPECT_LT(Clock::now() - stepped, std::chrono::seconds(10)) << "the step was not followed";
    SteppedClock::sOffset = 0;
}

// A duration wait is as precise as the platform's timed wait, not rounded
// to a millisecond: 100 us never ends earlier, and (on an idle machine; see
// the benchmark bench_condition for the figure) far sooner than 1 ms.
TEST(ConditionDuration, AShortWaitIsNotRoundedToAMillisecond)
{
    Fixture f;
    f.condition.lock();
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        const int status = f.condition.timedWait(std::chrono::microseconds(100));
        const auto waited = Clock::now() - start;
        if (status == Port_ThrStatus::eOk)
            continue;  // woken spuriously
        EXPECT_EQ(status, Port_ThrStatus::eTimedOut);
        EXPECT_GE(waited, std::chrono::microseconds(100));
        EXPECT_LT(waited, std::chrono::seconds(2));
    }
    f.condition.unlock();
}

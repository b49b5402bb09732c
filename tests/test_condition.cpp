// The condition variable: waking, timed waits against their bounds, the
// bound mutex's operations, and every native failure for real.

#include <gtest/gtest.h>

#include <Port_ThrCondition.h>
#include <Port_ThrMutex.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "FaultInjection.h"

using kyr_test::Calls;
using kyr_test::Fault;
using kyr_test::ScopedFault;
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
    explicit Async(F f) : mThread([this, f] {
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
        {"timed wait ETIMEDOUT", Fault::eCondTimedWait, ETIMEDOUT,
         [](Port_ThrCondition& c) { return c.timedWait(20); }, Port_ThrStatus::eTimedOut},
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

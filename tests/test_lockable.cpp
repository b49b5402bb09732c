// The mutex and the recursive lock under the standard's lock wrappers and
// algorithms, mixed with each other and with std::mutex: std::scoped_lock,
// std::lock, std::try_lock, std::unique_lock with std::try_to_lock, and
// std::condition_variable_any. Each wait is bounded by a watchdog.

#include <gtest/gtest.h>

#include <Port_ThrError.h>
#include <Port_ThrMutex.h>
#include <Port_ThrRecursiveLock.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "FaultInjection.h"
#include "TestSupport.h"

using kyr_test::Fault;
using kyr_test::ScopedFault;
using kyr_test::Watchdog;

namespace {

// Whether another thread can take `lock` at this moment; it releases what
// it took.
template <class Lock>
bool FreeElsewhere(Lock& lock)
{
    bool took = false;
    std::thread([&] {
        took = lock.try_lock();
        if (took)
            lock.unlock();
    }).join();
    return took;
}

// Holds `lock` on its own thread from construction until destruction.
template <class Lock>
class HeldElsewhere {
public:
    explicit HeldElsewhere(Lock& lock)
        : mThread([this, &lock] {
              lock.lock();
              mHeld.Set();
              mRelease.Wait();
              lock.unlock();
          })
    {
        EXPECT_TRUE(mHeld.Wait());
    }
    ~HeldElsewhere()
    {
        mRelease.Set();
        mThread.join();
    }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;

private:
    kyr_test::Signal mHeld;
    kyr_test::Signal mRelease;
    std::thread mThread;
};

}  // namespace

// Two threads take the same locks through std::scoped_lock in opposite
// orders, over and over: its deadlock avoidance works through try_lock, so a
// try_lock that blocked or lied would deadlock or overlap. Two library
// mutexes, then a recursive lock, a library mutex and a std::mutex.
TEST(Lockable, ScopedLockInOppositeOrdersNeitherDeadlocksNorOverlaps)
{
    Watchdog watchdog;
    constexpr int kRounds = 20000;
    Port_ThrMutex a;
    Port_ThrMutex b;
    Port_ThrRecursiveLock r;
    std::mutex s;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long counter = 0;
    auto critical = [&] {
        if (inside.fetch_add(1) != 0)
            overlaps.fetch_add(1);
        ++counter;
        inside.fetch_sub(1);
    };
    std::thread first([&] {
        for (int i = 0; i < kRounds; ++i) {
            {
                std::scoped_lock lock(a, b);
                critical();
            }
            std::scoped_lock lock(r, a, s);
            critical();
        }
    });
    std::thread second([&] {
        for (int i = 0; i < kRounds; ++i) {
            {
                std::scoped_lock lock(b, a);
                critical();
            }
            std::scoped_lock lock(s, a, r);
            critical();
        }
    });
    first.join();
    second.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, 4L * kRounds);
    EXPECT_TRUE(FreeElsewhere(a));
    EXPECT_TRUE(FreeElsewhere(b));
    EXPECT_TRUE(FreeElsewhere(r));
    EXPECT_TRUE(FreeElsewhere(s));
}

// std::lock takes all; std::try_lock names the first it could not take and
// leaves none of the others held.
TEST(Lockable, LockAndTryLockTakeAllOrNone)
{
    Watchdog watchdog;
    Port_ThrMutex m;
    Port_ThrRecursiveLock r;
    std::mutex s;

    std::lock(m, r, s);
    EXPECT_FALSE(FreeElsewhere(m));
    EXPECT_FALSE(FreeElsewhere(r));
    EXPECT_FALSE(FreeElsewhere(s));
    m.unlock();
    EXPECT_EQ(r.unlock(), Port_ThrStatus::eOk);
    s.unlock();

    struct Row {
        const char* name;
        int held;  // the position held by another thread
    };
    for (const Row& row :
         {Row{"the library mutex held", 0}, Row{"the recursive lock held", 1}, Row{"the standard mutex held", 2}}) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<HeldElsewhere<Port_ThrMutex>> holdM;
        std::unique_ptr<HeldElsewhere<Port_ThrRecursiveLock>> holdR;
        std::unique_ptr<HeldElsewhere<std::mutex>> holdS;
        if (row.held == 0)
            holdM.reset(new HeldElsewhere<Port_ThrMutex>(m));
        if (row.held == 1)
            holdR.reset(new HeldElsewhere<Port_ThrRecursiveLock>(r));
        if (row.held == 2)
            holdS.reset(new HeldElsewhere<std::mutex>(s));
        EXPECT_EQ(std::try_lock(m, r, s), row.held);
        holdM.reset();
        holdR.reset();
        holdS.reset();
        EXPECT_TRUE(FreeElsewhere(m)) << "left held";
        EXPECT_TRUE(FreeElsewhere(r)) << "left held";
        EXPECT_TRUE(FreeElsewhere(s)) << "left held";
    }
    EXPECT_EQ(std::try_lock(m, r, s), -1) << "all free";
    m.unlock();
    r.unlock();
    s.unlock();
}

// std::unique_lock with std::try_to_lock owns what try_lock took; the
// recursive lock's holder takes one level more.
TEST(Lockable, UniqueLockWithTryToLockOwnsOnlyWhatItTook)
{
    Watchdog watchdog;
    Port_ThrMutex m;
    Port_ThrRecursiveLock r;
    {
        const HeldElsewhere<Port_ThrMutex> holdM(m);
        const HeldElsewhere<Port_ThrRecursiveLock> holdR(r);
        const std::unique_lock<Port_ThrMutex> lockM(m, std::try_to_lock);
        const std::unique_lock<Port_ThrRecursiveLock> lockR(r, std::try_to_lock);
        EXPECT_FALSE(lockM.owns_lock());
        EXPECT_FALSE(lockR.owns_lock());
    }
    {
        const std::unique_lock<Port_ThrMutex> lockM(m, std::try_to_lock);
        EXPECT_TRUE(lockM.owns_lock());
        EXPECT_FALSE(FreeElsewhere(m));
        const std::unique_lock<Port_ThrRecursiveLock> outer(r, std::try_to_lock);
        ASSERT_TRUE(outer.owns_lock());
        {
            const std::unique_lock<Port_ThrRecursiveLock> inner(r, std::try_to_lock);
            EXPECT_TRUE(inner.owns_lock()) << "the holder takes one level more";
        }
        EXPECT_FALSE(FreeElsewhere(r)) << "the inner release freed the outer level";
    }
    EXPECT_TRUE(FreeElsewhere(m));
    EXPECT_TRUE(FreeElsewhere(r));
}

// std::condition_variable_any waits over a unique_lock of either library
// lock: it releases the lock while it waits and holds it again on return.
TEST(Lockable, ConditionVariableAnyWaitsOverTheLibrarysLocks)
{
    Watchdog watchdog;
    Port_ThrMutex m;
    Port_ThrRecursiveLock r;
    std::condition_variable_any changed;
    int step = 0;
    std::thread other([&] {
        {
            std::unique_lock<Port_ThrMutex> lock(m);
            changed.wait(lock, [&] { return step == 1; });
            EXPECT_FALSE(FreeElsewhere(m)) << "woke without the mutex";
            step = 2;
        }
        changed.notify_all();
        std::unique_lock<Port_ThrRecursiveLock> lock(r);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return step == 3; }));
        EXPECT_FALSE(FreeElsewhere(r)) << "woke without the lock";
        step = 4;
        changed.notify_all();
    });
    {
        std::unique_lock<Port_ThrMutex> lock(m);
        step = 1;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return step == 2; }));
    }
    {
        std::unique_lock<Port_ThrRecursiveLock> lock(r);
        step = 3;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return step == 4; }));
    }
    other.join();
    // Without a notification the wait times out, holding the lock again.
    std::unique_lock<Port_ThrMutex> lock(m);
    EXPECT_EQ(changed.wait_for(lock, std::chrono::milliseconds(1)), std::cv_status::timeout);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_FALSE(FreeElsewhere(m));
}

// A lock that cannot be taken for another reason than being held is thrown
// through the standard's algorithms, which then release what they took: a
// mutex that failed to initialise, a recursive lock whose internal mutex
// fails to lock.
TEST(Lockable, AFailedTryLockIsThrownAndTheOthersAreReleased)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    Watchdog watchdog;
    std::unique_ptr<Port_ThrMutex> invalid;
    {
        const ScopedFault fault(Fault::eMutexInit, EAGAIN);
        invalid.reset(new Port_ThrMutex);
    }
    Port_ThrMutex m;
    std::mutex s;
    try {
        std::try_lock(m, s, *invalid);
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), Port_ThrStatus::eMutexInvalid);
    }
    EXPECT_TRUE(FreeElsewhere(m));
    EXPECT_TRUE(FreeElsewhere(s));
    EXPECT_THROW(std::unique_lock<Port_ThrMutex>(*invalid, std::try_to_lock), std::system_error);

    Port_ThrRecursiveLock r;
    try {
        const ScopedFault fault(Fault::eMutexLock, EINVAL, kyr_test::FaultOptions{0, -1, false, true});
        std::try_lock(s, r);
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), Port_ThrStatus::eMutexFailed);
    }
    EXPECT_TRUE(FreeElsewhere(s));
    EXPECT_TRUE(FreeElsewhere(r));
    EXPECT_EQ(r.unlock(), Port_ThrStatus::eNotOwner) << "the failed try_lock took the lock";
}

// The recursive lock: depth, the owner check, failed waits passed on, and
// waiters cancelled for real in their wait, through the library's threads
// and by a native request to a plain thread.
//
// A waiter is known to be blocked once the library's call of the native
// condition wait has been counted: that call is made with the internal
// mutex held, so whatever another thread does under that mutex afterwards
// happens while the waiter waits. A waiter the test cancels through the
// library is counted among the waits in progress instead: in the library's
// own cancellation mode it waits in timed slices, each a call of its own.

#include <gtest/gtest.h>

#include <Port_ThrError.h>
#include <Port_ThrRecursiveLock.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FaultInjection.h"
#include "TestSupport.h"
#include "ThreadSupport.h"

using kyr_test::AwaitWaits;
using kyr_test::AwaitWaitsInProgress;
using kyr_test::Cancellable;
using kyr_test::Calls;
using kyr_test::Eventually;
using kyr_test::Fault;
using kyr_test::FaultOptions;
using kyr_test::Injected;
using kyr_test::ScopedFault;
using kyr_test::Watchdog;

namespace {

// Takes the lock on its own thread and records the outcome; release() makes
// it unlock again and end.
class Contender {
public:
    explicit Contender(Port_ThrRecursiveLock& lock)
        : mThread([this, &lock] {
              mStatus.store(lock.lock());
              mAcquired.store(true);
              while (!mRelease.load())
                  std::this_thread::yield();
              mUnlockStatus.store(lock.unlock());
          })
    {
    }
    ~Contender()
    {
        mRelease.store(true);
        if (mThread.joinable())
            mThread.join();
    }
    bool acquired() const { return mAcquired.load(); }
    int status() const { return mStatus.load(); }
    int release()
    {
        mRelease.store(true);
        mThread.join();
        return mUnlockStatus.load();
    }

private:
    std::atomic<bool> mAcquired{false};
    std::atomic<bool> mRelease{false};
    std::atomic<int> mStatus{-1};
    std::atomic<int> mUnlockStatus{-1};
    std::thread mThread;
};

// Run on another thread, returns the status of `lock.unlock()` there.
int UnlockElsewhere(Port_ThrRecursiveLock& lock)
{
    int status = -1;
    std::thread([&] { status = lock.unlock(); }).join();
    return status;
}

}  // namespace

TEST(RecursiveLock, WaiterAcquiresOnlyAfterTheThirdOfThreeUnlocks)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    Watchdog watchdog;
    Port_ThrRecursiveLock lock;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(lock.lock(), Port_ThrStatus::eOk);

    const long waits = Calls(Fault::eCondWait);
    const long signals = Calls(Fault::eCondSignal);
    Contender waiter(lock);
    ASSERT_TRUE(AwaitWaits(waits, 1)) << "the second thread never waited";

    // Each inner release leaves this thread the holder: were the lock free
    // or handed over, these unlocks would be refused.
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    EXPECT_FALSE(waiter.acquired());
    EXPECT_EQ(Calls(Fault::eCondSignal), signals) << "an inner release woke the waiter";

    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    ASSERT_TRUE(Eventually([&] { return waiter.acquired(); }));
    EXPECT_EQ(waiter.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(Calls(Fault::eCondSignal), signals + 1);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eNotOwner) << "the waiter holds it now";
    EXPECT_EQ(waiter.release(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eNotOwner);
}

TEST(RecursiveLock, UnlockIsRefusedUnlessTheCallerHoldsIt)
{
    Port_ThrRecursiveLock lock;
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eNotOwner) << "never taken";
    EXPECT_EQ(static_cast<int>(Port_ThrStatus::eNotOwner), 15);
    ASSERT_EQ(lock.lock(), Port_ThrStatus::eOk);
    ASSERT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eNotOwner) << "free again";

    // Held at depth 2: refusals by another thread change nothing, so the
    // holder still needs exactly two releases.
    ASSERT_EQ(lock.lock(), Port_ThrStatus::eOk);
    ASSERT_EQ(lock.lock(), Port_ThrStatus::eOk);
    EXPECT_EQ(UnlockElsewhere(lock), Port_ThrStatus::eNotOwner);
    EXPECT_EQ(UnlockElsewhere(lock), Port_ThrStatus::eNotOwner);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(UnlockElsewhere(lock), Port_ThrStatus::eNotOwner);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eNotOwner);

    // A lock taken again after the refusals works as new.
    Watchdog watchdog;
    std::thread([&] {
        EXPECT_EQ(lock.lock(), Port_ThrStatus::eOk);
        EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    }).join();
}

// Threads contending at depth 2 never overlap, and every increment made
// under the lock survives.
TEST(RecursiveLock, HoldersExcludeEachOther)
{
    Watchdog watchdog;
    Port_ThrRecursiveLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long counter = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                lock.lock();
                lock.lock();
                if (inside.fetch_add(1) != 0)
                    overlaps.fetch_add(1);
                ++counter;
                inside.fetch_sub(1);
                lock.unlock();
                lock.unlock();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eNotOwner);
}

struct WaitFailureCase {
    const char* name;
    FaultOptions options;  // armed by the waiter for its own waits
    long realWaitAt;       // how many waits it enters before the one that blocks
    int expected;
};

// Whatever the waits answered, lock() returns holding the lock, with the
// status of the last wait it made.
TEST(RecursiveLock, LockReturnsTheStatusOfItsLastWaitAndHoldsTheLock)
{
    const WaitFailureCase cases[] = {
        // The wait that ends with the lock free reports a failure.
        {"last wait failed", FaultOptions{0, 1, true, true}, 1, Port_ThrStatus::eConditionFailed},
        // A wait is refused at once; the waiter polls, finds the lock still
        // held and waits again, and that wait succeeds.
        {"earlier wait failed", FaultOptions{0, 1, false, true}, 2, Port_ThrStatus::eOk},
    };
    for (const WaitFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Watchdog watchdog;
        Port_ThrRecursiveLock lock;
        ASSERT_EQ(lock.lock(), Port_ThrStatus::eOk);
        const long waits = Calls(Fault::eCondWait);
        const long injected = Injected(Fault::eCondWait);
        std::atomic<int> status{-1};
        std::atomic<bool> release{false};
        std::atomic<int> unlockStatus{-1};
        std::thread waiter([&] {
            ScopedFault fault(Fault::eCondWait, EINVAL, c.options);
            status.store(lock.lock());
            while (!release.load())
                std::this_thread::yield();
            unlockStatus.store(lock.unlock());
        });
        ASSERT_TRUE(AwaitWaits(waits, c.realWaitAt));
        ASSERT_EQ(lock.unlock(), Port_ThrStatus::eOk);
        ASSERT_TRUE(Eventually([&] { return status.load() != -1; }));
        EXPECT_EQ(status.load(), c.expected);
        EXPECT_EQ(Injected(Fault::eCondWait), injected + 1);
        EXPECT_EQ(lock.unlock(), Port_ThrStatus::eNotOwner) << "the waiter holds the lock";
        release.store(true);
        waiter.join();
        EXPECT_EQ(unlockStatus.load(), Port_ThrStatus::eOk);
    }
}

// Waits that keep failing do not end the waiting, and the failing waiter
// must not keep the internal mutex meanwhile: a wait refused at entry has not
// released it, and the holder needs it to release the lock.
// 1. H holds the lock. 2. Every wait of W's is refused at entry; W keeps
// trying. 3. H releases: its unlock gets the mutex. 4. W's lock() returns 5
// holding the lock. 5. A later waiter C, whose waits succeed, is woken by W's
// release: the failed waits left no stale wake-up mark behind.
TEST(RecursiveLock, AWaiterWhoseWaitsKeepFailingPollsWithoutTheMutex)
{
    Watchdog watchdog;
    Port_ThrRecursiveLock lock;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::atomic<int> holderUnlock{-1};
    std::thread holder([&] {
        lock.lock();
        held.store(true);
        while (!release.load())
            std::this_thread::yield();
        holderUnlock.store(lock.unlock());
    });
    ASSERT_TRUE(Eventually([&] { return held.load(); }));

    const long injected = Injected(Fault::eCondWait);
    std::atomic<int> status{-1};
    std::atomic<bool> letGo{false};
    std::atomic<int> unlockStatus{-1};
    std::thread waiter([&] {
        {
            ScopedFault refused(Fault::eCondWait, EINVAL, FaultOptions{0, -1, false, true});
            status.store(lock.lock());
        }
        while (!letGo.load())
            std::this_thread::yield();
        unlockStatus.store(lock.unlock());
    });
    EXPECT_TRUE(Eventually([&] { return Injected(Fault::eCondWait) >= injected + 3; }))
        << "the waiter did not keep trying";

    release.store(true);
    const bool released = Eventually([&] { return holderUnlock.load() != -1; });
    // A waiter that kept the mutex waits for real from now on, so that the
    // holder gets through and the test ends.
    kyr_fault_disarm(kyr_test::Raw(Fault::eCondWait));
    EXPECT_TRUE(released) << "the holder's release never got the mutex: the failing waiter kept it";
    holder.join();
    EXPECT_EQ(holderUnlock.load(), Port_ThrStatus::eOk);
    ASSERT_TRUE(Eventually([&] { return status.load() != -1; }));
    EXPECT_EQ(status.load(), Port_ThrStatus::eConditionFailed);
    EXPECT_EQ(UnlockElsewhere(lock), Port_ThrStatus::eNotOwner) << "the waiter holds the lock";

    std::atomic<int> laterStatus{-1};
    Cancellable later([&] {
        laterStatus.store(lock.lock());
        lock.unlock();
    });
    ASSERT_TRUE(AwaitWaitsInProgress(1));
    letGo.store(true);
    waiter.join();
    EXPECT_EQ(unlockStatus.load(), Port_ThrStatus::eOk);
    const bool taken = Eventually([&] { return laterStatus.load() != -1; });
    EXPECT_TRUE(taken) << "the later waiter was stranded";
    if (!taken)
        later.cancel();  // nothing else would wake it; so that the test ends
    ASSERT_TRUE(later.awaitEnd());
    EXPECT_EQ(laterStatus.load(), taken ? Port_ThrStatus::eOk : -1);
}

// 1. This thread holds the lock at depth 2; W1 and W2 wait for it.
// 2. W1 is cancelled in its wait and ends cancelled.
// 3. The holder releases; W2 takes the lock and releases it.
// The cancelled waiter holds nothing, did not keep the internal mutex (the
// holder's release needs it), and the lock serves everyone afterwards.
TEST(RecursiveLockCancellation, CancelledWaiterHoldsNothingAndStrandsNobody)
{
    Watchdog watchdog;
    Port_ThrRecursiveLock lock;
    ASSERT_EQ(lock.lock(), Port_ThrStatus::eOk);
    ASSERT_EQ(lock.lock(), Port_ThrStatus::eOk);

    std::atomic<bool> w1Returned{false};
    Cancellable w1([&] {
        lock.lock();
        w1Returned.store(true);
        lock.unlock();
    });
    ASSERT_TRUE(AwaitWaitsInProgress(1));
    Contender w2(lock);
    ASSERT_TRUE(AwaitWaitsInProgress(2));

    w1.cancel();
    ASSERT_TRUE(w1.awaitEnd());
    EXPECT_TRUE(w1.cancelled()) << "the waiter was not cancelled";
    EXPECT_FALSE(w1Returned.load());
    EXPECT_EQ(UnlockElsewhere(lock), Port_ThrStatus::eNotOwner) << "the holder is unchanged";

    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    EXPECT_FALSE(w2.acquired());
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    ASSERT_TRUE(Eventually([&] { return w2.acquired(); })) << "the remaining waiter was stranded";
    EXPECT_EQ(w2.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(w2.release(), Port_ThrStatus::eOk);

    EXPECT_EQ(lock.lock(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eNotOwner);
}

// A waiter may take the final release's wake-up and be cancelled before it
// looks at the lock again; the wake-up must not die with it.
// 1. This thread holds the lock; W1 and W2 wait.
// 2. The final release's wake-up is lost (its native signal fails): the lock
//    is free and both waiters still wait, the state such a waiter leaves.
// 3. W1 is cancelled in its wait. The library's own cancellation mode wakes
//    a cancelled waiter with a broadcast on the condition it waits on, which
//    would wake W2 as well and hide a wake-up that died with W1: that
//    broadcast is lost too (W1 then acts on its request at its next poll).
// 4. W2 takes the lock without anybody else releasing it.
TEST(RecursiveLockCancellation, CancelledWaiterPassesTheWakeUpOnWhenTheLockIsFree)
{
    Watchdog watchdog;
    Port_ThrRecursiveLock lock;
    ASSERT_EQ(lock.lock(), Port_ThrStatus::eOk);
    Cancellable w1([&] {
        lock.lock();
        lock.unlock();
    });
    ASSERT_TRUE(AwaitWaitsInProgress(1));
    Contender w2(lock);
    ASSERT_TRUE(AwaitWaitsInProgress(2));

    const long injected = Injected(Fault::eCondSignal);
    {
        ScopedFault lost(Fault::eCondSignal, EINVAL, FaultOptions{0, 1, false, true});
        ASSERT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    }
    ASSERT_EQ(Injected(Fault::eCondSignal), injected + 1);

    {
        ScopedFault requestsWakeUpLost(Fault::eCondBroadcast, EINVAL, FaultOptions{0, -1, false, true});
        w1.cancel();
    }
    ASSERT_TRUE(w1.awaitEnd());
    EXPECT_TRUE(w1.cancelled());
    const bool taken = Eventually([&] { return w2.acquired(); });
    EXPECT_TRUE(taken) << "W2 stays blocked on a free lock";
    if (!taken) {
        // Release W2 so that the test ends.
        lock.lock();
        lock.unlock();
    }
    EXPECT_EQ(w2.release(), Port_ThrStatus::eOk);
}

// What the library promises for a native request (pthread_cancel) to a
// thread it did not start, in either cancellation mode: on Linux it unwinds
// the waiter out of lock() through the lock's cleanup (in the library's own
// mode a scope object, run here by the C library's unwinding, which no
// request of the library's shows): the waiter holds nothing, and the
// holder's release still gets the internal mutex. Windows skips it:
// winpthreads' native cancellation runs no C++ destructor.
TEST(RecursiveLockNativeCancel, APlainThreadCancelledInItsWaitHoldsNothing)
{
    Watchdog watchdog;
    Port_ThrRecursiveLock lock;
    ASSERT_EQ(lock.lock(), Port_ThrStatus::eOk);
    const long waits = Calls(Fault::eCondWait);
    std::atomic<bool> returned{false};
    {
        kyr_test::PlainThread waiter([&] {
            lock.lock();
            returned.store(true);
            lock.unlock();
        });
        ASSERT_TRUE(AwaitWaits(waits, 1));
        waiter.cancel();
        ASSERT_TRUE(waiter.awaitEnd());
        EXPECT_TRUE(waiter.cancelled());
        EXPECT_FALSE(returned.load());
    }
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    Contender next(lock);
    ASSERT_TRUE(Eventually([&] { return next.acquired(); })) << "the lock was not free for another thread";
    EXPECT_EQ(next.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(next.release(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eNotOwner);
}

struct IgnoredFailureCase {
    const char* name;
    bool lockFails;    // the native lock fails without locking, and so does the unlock
    bool unlockFails;  // the native unlock runs, then reports a failure
};

// Failures of the internal mutex are not reported: lock() and unlock() still
// answer 0, and the lock is taken and released as if nothing had failed.
TEST(RecursiveLock, InternalMutexFailuresAreNotReported)
{
    const IgnoredFailureCase cases[] = {
        {"native lock and unlock fail", true, false},
        {"native unlock reports a failure", false, true},
    };
    for (const IgnoredFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Watchdog watchdog;
        Port_ThrRecursiveLock lock;
        const long injected = Injected(Fault::eMutexUnlock);
        {
            std::unique_ptr<ScopedFault> lockFault;
            if (c.lockFails)
                lockFault.reset(new ScopedFault(Fault::eMutexLock, EINVAL, FaultOptions{0, -1, false, true}));
            ScopedFault unlockFault(Fault::eMutexUnlock, EPERM, FaultOptions{0, -1, c.unlockFails, true});
            EXPECT_EQ(lock.lock(), Port_ThrStatus::eOk);
            EXPECT_EQ(lock.lock(), Port_ThrStatus::eOk);
            EXPECT_EQ(UnlockElsewhere(lock), Port_ThrStatus::eNotOwner) << "held by this thread";
            EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
            EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
            EXPECT_EQ(lock.unlock(), Port_ThrStatus::eNotOwner) << "released";
        }
        EXPECT_EQ(Injected(Fault::eMutexUnlock), injected + 2) << "one unlock each for taking and releasing";
        std::thread([&] {
            EXPECT_EQ(lock.lock(), Port_ThrStatus::eOk);
            EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
        }).join();
    }
}

// trylock takes a free lock, counts one level more for the holder, and
// refuses, without blocking, while another thread holds it at any depth.
TEST(RecursiveLockTry, TakesAFreeLockCountsALevelForTheHolderAndRefusesOthers)
{
    Watchdog watchdog;
    Port_ThrRecursiveLock lock;
    auto tryElsewhere = [&] {
        int status = -1;
        bool took = true;
        std::thread([&] {
            status = lock.trylock();
            if (status == Port_ThrStatus::eOk)
                lock.unlock();
            took = lock.try_lock();
            if (took)
                lock.unlock();
        }).join();
        EXPECT_EQ(took, status == Port_ThrStatus::eOk) << "try_lock and trylock disagree";
        return status;
    };

    EXPECT_EQ(tryElsewhere(), Port_ThrStatus::eOk) << "free";
    ASSERT_EQ(lock.trylock(), Port_ThrStatus::eOk);
    EXPECT_EQ(tryElsewhere(), Port_ThrStatus::eBusy) << "held at depth 1";
    ASSERT_EQ(lock.trylock(), Port_ThrStatus::eOk) << "the holder takes one level more";
    ASSERT_TRUE(lock.try_lock());
    ASSERT_EQ(lock.lock(), Port_ThrStatus::eOk);
    for (int depth = 4; depth > 0; --depth) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(tryElsewhere(), Port_ThrStatus::eBusy);
        EXPECT_EQ(UnlockElsewhere(lock), Port_ThrStatus::eNotOwner);
        EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    }
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eNotOwner) << "four levels taken, four released";
    EXPECT_EQ(tryElsewhere(), Port_ThrStatus::eOk) << "free again";

    // A thread blocked in lock() gets the lock a trylock took once it is
    // released: taking by trylock and releasing wake waiters as lock() does.
    ASSERT_TRUE(lock.try_lock());
    const long waits = Calls(Fault::eCondWait);
    Contender waiter(lock);
    ASSERT_TRUE(AwaitWaits(waits, 1)) << "the second thread never waited";
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    ASSERT_TRUE(Eventually([&] { return waiter.acquired(); }));
    EXPECT_EQ(lock.trylock(), Port_ThrStatus::eBusy) << "the waiter holds it";
    EXPECT_FALSE(lock.try_lock());
    EXPECT_EQ(waiter.release(), Port_ThrStatus::eOk);
}

struct TryFailureCase {
    const char* name;
    Fault fault;    // armed for this thread's library calls
    bool atCreate;  // armed while the lock is constructed instead of at the trylock
    int expected;
};

// Unlike lock(), trylock passes on a failure to take its internal mutex and
// takes nothing then; try_lock throws that status as a std::system_error.
// The holder's further levels need no mutex and still succeed.
TEST(RecursiveLockTry, AFailureToTakeTheInternalMutexIsReportedAndTakesNothing)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    const TryFailureCase cases[] = {
        {"native lock fails", Fault::eMutexLock, false, Port_ThrStatus::eMutexFailed},
        {"native init failed", Fault::eMutexInit, true, Port_ThrStatus::eMutexInvalid},
    };
    for (const TryFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Watchdog watchdog;
        const FaultOptions thisThread{0, -1, false, true};
        std::unique_ptr<Port_ThrRecursiveLock> lock;
        {
            std::unique_ptr<ScopedFault> fault;
            if (c.atCreate)
                fault.reset(new ScopedFault(c.fault, EAGAIN, thisThread));
            lock.reset(new Port_ThrRecursiveLock);
        }
        const long injected = Injected(c.fault);
        {
            std::unique_ptr<ScopedFault> fault;
            if (!c.atCreate)
                fault.reset(new ScopedFault(c.fault, EINVAL, thisThread));
            EXPECT_EQ(lock->trylock(), c.expected);
            try {
                lock->try_lock();
                ADD_FAILURE() << "try_lock did not throw";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), static_cast<Port_ThrStatus::Status>(c.expected));
                EXPECT_EQ(&e.code().category(), &Port_ThrStatusCategory());
                EXPECT_NE(std::string(e.what()).find("Port_ThrRecursiveLock::try_lock"), std::string::npos) << e.what();
            }
            EXPECT_EQ(lock->unlock(), Port_ThrStatus::eNotOwner) << "a failed trylock took the lock";
        }
        if (!c.atCreate) {
            EXPECT_EQ(Injected(c.fault), injected + 2);
            // Held, the holder's levels are counted without the mutex.
            ASSERT_EQ(lock->trylock(), Port_ThrStatus::eOk);
            {
                const ScopedFault fault(c.fault, EINVAL, thisThread);
                EXPECT_TRUE(lock->try_lock());
                EXPECT_EQ(lock->trylock(), Port_ThrStatus::eOk);
            }
            EXPECT_EQ(lock->unlock(), Port_ThrStatus::eOk);
            EXPECT_EQ(lock->unlock(), Port_ThrStatus::eOk);
            EXPECT_EQ(lock->unlock(), Port_ThrStatus::eOk);
            EXPECT_EQ(lock->unlock(), Port_ThrStatus::eNotOwner);
        }
    }
}

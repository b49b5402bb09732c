// The barrier: the count check, cycles, the deferral of cancellation while
// a participant waits (a request of the library's, and a native one to a
// plain thread), and failures of the lock, the wait and the broadcast.
//
// A participant is known to be blocked once the library's call of the
// native condition wait has been counted: that call is made with the
// barrier's mutex held, so an arrival after it finds the participant
// waiting.

#include <gtest/gtest.h>

#include <Port_ThrBarrier.h>
#include <Port_ThrThread.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "FaultInjection.h"
#include "TestSupport.h"
#include "ThreadSupport.h"

using kyr_test::AwaitWaits;
using kyr_test::Calls;
using kyr_test::Eventually;
using kyr_test::Fault;
using kyr_test::FaultOptions;
using kyr_test::Injected;
using kyr_test::ScopedFault;
using kyr_test::Watchdog;

namespace {

// One call of wait() on its own thread, or of `call`, which makes it in its
// own way (with a fault armed for that thread alone, say).
class Arrival {
public:
    explicit Arrival(Port_ThrBarrier& barrier) : Arrival([&barrier] { return barrier.wait(); }) {}
    explicit Arrival(std::function<int()> call) : mThread([this, call] { mStatus.store(call()); }) {}
    ~Arrival() { mThread.join(); }
    bool returned() const { return mStatus.load() != kPending; }
    bool awaitReturn() const
    {
        return Eventually([this] { return returned(); });
    }
    int status() const { return mStatus.load(); }

private:
    static constexpr int kPending = -1;
    std::atomic<int> mStatus{kPending};
    std::thread mThread;
};

}  // namespace

TEST(Barrier, CountsBelowTwoThrowBadBarrierCount)
{
    for (int count : {INT_MIN, -1, 0, 1}) {
        SCOPED_TRACE(count);
        try {
            Port_ThrBarrier barrier(count);
            ADD_FAILURE() << "constructed";
        } catch (Port_ThrException::Exception e) {
            EXPECT_EQ(e, Port_ThrException::eBadBarrierCount);
            EXPECT_EQ(static_cast<int>(e), 0);
        }
    }
    for (int count : {2, 3, 1000}) {
        SCOPED_TRACE(count);
        EXPECT_NO_THROW(Port_ThrBarrier barrier(count));
    }
}

// With count 3: two participants block until the third arrives, then all
// three return 0; a fourth call is the first arrival of the next cycle and
// blocks again. Further cycles follow with the same count.
TEST(Barrier, ReleasesAParticipantsCycleOnlyWithItsLastArrival)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    Watchdog watchdog;
    Port_ThrBarrier barrier(3);
    const long waits = Calls(Fault::eCondWait);
    {
        Arrival a(barrier), b(barrier);
        ASSERT_TRUE(AwaitWaits(waits, 2)) << "the first two arrivals did not wait";
        EXPECT_FALSE(a.returned());
        EXPECT_FALSE(b.returned());
        EXPECT_EQ(barrier.wait(), Port_ThrStatus::eOk);
        ASSERT_TRUE(a.awaitReturn());
        ASSERT_TRUE(b.awaitReturn());
        EXPECT_EQ(a.status(), Port_ThrStatus::eOk);
        EXPECT_EQ(b.status(), Port_ThrStatus::eOk);
    }
    {
        Arrival fourth(barrier);
        ASSERT_TRUE(AwaitWaits(waits, 3)) << "the next cycle's first arrival did not wait";
        EXPECT_FALSE(fourth.returned());
        Arrival fifth(barrier);
        ASSERT_TRUE(AwaitWaits(waits, 4));
        EXPECT_FALSE(fourth.returned());
        EXPECT_EQ(barrier.wait(), Port_ThrStatus::eOk);
        ASSERT_TRUE(fourth.awaitReturn());
        ASSERT_TRUE(fifth.awaitReturn());
        EXPECT_EQ(fourth.status(), Port_ThrStatus::eOk);
        EXPECT_EQ(fifth.status(), Port_ThrStatus::eOk);
    }
    // Many cycles back to back: nobody gets through a cycle early.
    std::atomic<int> arrived[3] = {};
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int cycle = 1; cycle <= 200; ++cycle) {
                arrived[t].store(cycle);
                if (barrier.wait() != Port_ThrStatus::eOk)
                    early.fetch_add(1);
                for (const std::atomic<int>& other : arrived)
                    if (other.load() < cycle)
                        early.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(early.load(), 0);
}

// A participant sent a cancellation request while it waits is released with
// the others, returns 0 with its own cancellation state back, and is
// cancelled at its next cancellation point once that state allows it: at
// once when it waited with cancellation on, only after it switches it on
// again when it waited with it off. The participant is a thread of the
// library's, cancelled through Port_ThrThread.
TEST(BarrierCancellation, ARequestWhileWaitingTakesEffectAfterTheRelease)
{
    for (const bool disabledBefore : {false, true}) {
        SCOPED_TRACE(disabledBefore ? "cancellation disabled" : "cancellation enabled");
        Watchdog watchdog;
        Port_ThrBarrier barrier(2);
        std::atomic<int> status{-1};
        std::atomic<bool> pastFirstPoint{false};
        {
            kyr_test::Cancellable participant([&] {
                if (disabledBefore)
                    Port_ThrThread::disableCancelState();
                status.store(barrier.wait());
                Port_ThrThread::testCancel();
                pastFirstPoint.store(true);
                Port_ThrThread::enableCancelState();
                Port_ThrThread::testCancel();
            });
            ASSERT_TRUE(kyr_test::AwaitWaitsInProgress(1));
            participant.cancel();
            EXPECT_EQ(barrier.wait(), Port_ThrStatus::eOk);
            ASSERT_TRUE(participant.awaitEnd());
            EXPECT_TRUE(participant.cancelled());
        }
        EXPECT_EQ(status.load(), Port_ThrStatus::eOk) << "cancelled inside wait()";
        EXPECT_EQ(pastFirstPoint.load(), disabledBefore) << "wait() did not give the participant its state back";
    }
}

// What the library promises for a native request (pthread_cancel) to a
// thread it did not start, in either cancellation mode: the barrier waits
// it out as it does the library's own, switching the native state off too
// (in the library's own mode too, which no request of the library's shows),
// and the request takes effect at the next native cancellation point after
// the release. Windows skips it: winpthreads' native cancellation runs no
// C++ destructor.
TEST(BarrierNativeCancel, APlainThreadIsCancelledOnlyAfterTheRelease)
{
    Watchdog watchdog;
    Port_ThrBarrier barrier(2);
    std::atomic<int> status{-1};
    const long waits = Calls(Fault::eCondWait);
    kyr_test::PlainThread participant([&] {
        status.store(barrier.wait());
        pthread_testcancel();
        status.store(-2);  // never: the request ends it at the test
    });
    ASSERT_TRUE(AwaitWaits(waits, 1));
    participant.cancel();
    EXPECT_EQ(barrier.wait(), Port_ThrStatus::eOk);
    ASSERT_TRUE(participant.awaitEnd());
    EXPECT_TRUE(participant.cancelled());
    EXPECT_EQ(status.load(), Port_ThrStatus::eOk) << "cancelled inside wait()";
}

struct LockFailureCase {
    const char* name;
    Fault fault;
    int native;
    bool whileBuilt;  // armed while the barrier is built, not while it waits
    int expected;
};

// wait() passes on the status of taking its mutex, at once.
TEST(BarrierFailure, WaitReturnsTheLockStatusAtOnce)
{
    const LockFailureCase cases[] = {
        {"mutex never initialised", Fault::eMutexInit, EAGAIN, true, Port_ThrStatus::eMutexInvalid},
        {"native lock fails", Fault::eMutexLock, EINVAL, false, Port_ThrStatus::eMutexFailed},
    };
    for (const LockFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Watchdog watchdog;
        const long injected = Injected(c.fault);
        std::unique_ptr<Port_ThrBarrier> barrier;
        {
            std::unique_ptr<ScopedFault> fault;
            if (c.whileBuilt)
                fault.reset(new ScopedFault(c.fault, c.native));
            barrier.reset(new Port_ThrBarrier(2));
        }
        {
            std::unique_ptr<ScopedFault> fault;
            if (!c.whileBuilt)
                fault.reset(new ScopedFault(c.fault, c.native, FaultOptions{0, 1, false, true}));
            EXPECT_EQ(barrier->wait(), c.expected);
        }
        EXPECT_EQ(Injected(c.fault), injected + 1);
    }
}

// The arrival whose lock failed was not counted: of a pair, the next arrival
// still waits, and the one after releases it.
TEST(BarrierFailure, AFailedLockDoesNotCountTheArrival)
{
    Watchdog watchdog;
    Port_ThrBarrier barrier(2);
    {
        ScopedFault fault(Fault::eMutexLock, EINVAL, FaultOptions{0, 1, false, true});
        ASSERT_EQ(barrier.wait(), Port_ThrStatus::eMutexFailed);
    }
    const long waits = Calls(Fault::eCondWait);
    Arrival next(barrier);
    ASSERT_TRUE(AwaitWaits(waits, 1)) << "the failed arrival was counted";
    EXPECT_EQ(barrier.wait(), Port_ThrStatus::eOk);
    ASSERT_TRUE(next.awaitReturn());
    EXPECT_EQ(next.status(), Port_ThrStatus::eOk);
}

// 1. A arrives and its wait fails: A alone gets 5, at once.
// 2. B arrives and waits: A's arrival still counts, so B is not the last.
// 3. This thread arrives third and releases B; both get 0.
// 4. The next cycle needs all three again, and all three get 0.
TEST(BarrierFailure, AFailedWaitIsReturnedToThatWaiterAloneAndTheCycleCompletes)
{
    Watchdog watchdog;
    Port_ThrBarrier barrier(3);
    const long injected = Injected(Fault::eCondWait);
    {
        Arrival a([&barrier] {
            ScopedFault fault(Fault::eCondWait, EINVAL, FaultOptions{0, 1, false, true});
            return barrier.wait();
        });
        ASSERT_TRUE(a.awaitReturn());
        EXPECT_EQ(a.status(), Port_ThrStatus::eConditionFailed);
    }
    EXPECT_EQ(Injected(Fault::eCondWait), injected + 1);

    const long waits = Calls(Fault::eCondWait);
    Arrival b(barrier);
    ASSERT_TRUE(AwaitWaits(waits, 1)) << "B did not wait: A's arrival was not counted";
    EXPECT_EQ(barrier.wait(), Port_ThrStatus::eOk);
    ASSERT_TRUE(b.awaitReturn());
    EXPECT_EQ(b.status(), Port_ThrStatus::eOk);

    Arrival again1(barrier), again2(barrier);
    ASSERT_TRUE(AwaitWaits(waits, 3));
    EXPECT_EQ(barrier.wait(), Port_ThrStatus::eOk);
    ASSERT_TRUE(again1.awaitReturn());
    ASSERT_TRUE(again2.awaitReturn());
    EXPECT_EQ(again1.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(again2.status(), Port_ThrStatus::eOk);
}

// The last arriver's broadcast reports a failure (the wake-up itself still
// happens): the last arriver gets 5, the waiter is released with 0, and the
// cycle was reset, so the next one runs normally.
TEST(BarrierFailure, AFailedBroadcastIsReturnedToTheLastArriver)
{
    Watchdog watchdog;
    Port_ThrBarrier barrier(2);
    const long waits = Calls(Fault::eCondWait);
    {
        Arrival waiter(barrier);
        ASSERT_TRUE(AwaitWaits(waits, 1));
        const long injected = Injected(Fault::eCondBroadcast);
        {
            ScopedFault fault(Fault::eCondBroadcast, EINVAL, FaultOptions{0, 1, true, true});
            EXPECT_EQ(barrier.wait(), Port_ThrStatus::eConditionFailed);
        }
        EXPECT_EQ(Injected(Fault::eCondBroadcast), injected + 1);
        ASSERT_TRUE(waiter.awaitReturn());
        EXPECT_EQ(waiter.status(), Port_ThrStatus::eOk);
    }
    Arrival next(barrier);
    ASSERT_TRUE(AwaitWaits(waits, 2)) << "the next cycle's first arrival did not wait";
    EXPECT_EQ(barrier.wait(), Port_ThrStatus::eOk);
    ASSERT_TRUE(next.awaitReturn());
    EXPECT_EQ(next.status(), Port_ThrStatus::eOk);
}

// A broadcast that fails without waking anybody leaves the other
// participants blocked in a cycle that has been released; the next arrival,
// whoever makes it, sends the wake-up again.
// 1. A waits. 2. This thread arrives last; its broadcast fails and wakes
// nobody: 5. 3. B arrives, the first of the next cycle: A returns 0 and B
// waits. 4. This thread arrives again and releases B.
TEST(BarrierFailure, TheNextArrivalReleasesTheParticipantsALostBroadcastLeftWaiting)
{
    Watchdog watchdog;
    Port_ThrBarrier barrier(2);
    const long waits = Calls(Fault::eCondWait);
    Arrival a(barrier);
    ASSERT_TRUE(AwaitWaits(waits, 1));
    const long injected = Injected(Fault::eCondBroadcast);
    {
        ScopedFault lost(Fault::eCondBroadcast, EINVAL, FaultOptions{0, 1, false, true});
        EXPECT_EQ(barrier.wait(), Port_ThrStatus::eConditionFailed);
    }
    ASSERT_EQ(Injected(Fault::eCondBroadcast), injected + 1);

    Arrival b(barrier);
    const bool released = a.awaitReturn();
    EXPECT_TRUE(released) << "A stays blocked after the next arrival";
    ASSERT_TRUE(AwaitWaits(waits, 2)) << "B did not wait";
    EXPECT_EQ(barrier.wait(), Port_ThrStatus::eOk);
    ASSERT_TRUE(b.awaitReturn());
    EXPECT_EQ(b.status(), Port_ThrStatus::eOk);
    if (!released) {
        // A missed its release and the next one flipped its cycle back: a
        // third release frees it, so that the test ends.
        Arrival c(barrier);
        EXPECT_EQ(barrier.wait(), Port_ThrStatus::eOk);
        EXPECT_TRUE(a.awaitReturn());
    }
    EXPECT_EQ(a.status(), Port_ThrStatus::eOk);
}

// Two lost broadcasts in a row, the release's and the rescue's: the rescuer
// then waits with every other participant blocked, and must send the wake-up
// again itself, since nobody else is left to arrive.
// 1. A arrives and waits.
// 2. B arrives last; its broadcast fails and wakes nobody: B gets 5, and A
//    stays blocked in a cycle that has been released.
// 3. B arrives again, the first of the next cycle; sending A's wake-up again
//    fails too, and B waits. Every participant is inside wait() now.
// 4. B's wait comes back and sends the wake-up once more, now successfully:
//    A returns 0. (Before the fix nobody did: A and B waited for good, and
//    the watchdog ends the test.)
// 5. This thread arrives in A's place, the last of B's cycle, and releases B
//    with 0.
TEST(BarrierFailure, AParticipantWhoseRescueFailedSendsTheWakeUpAgainWhileItWaits)
{
    Watchdog watchdog;
    Port_ThrBarrier barrier(2);
    const long waits = Calls(Fault::eCondWait);
    const long injected = Injected(Fault::eCondBroadcast);
    Arrival a(barrier);
    ASSERT_TRUE(AwaitWaits(waits, 1)) << "A did not wait";

    std::atomic<int> firstStatus{-1};
    Arrival b([&barrier, &firstStatus] {
        // Only B's first two broadcasts fail: the release's and the rescue's.
        ScopedFault lost(Fault::eCondBroadcast, EINVAL, FaultOptions{0, 2, false, true});
        firstStatus.store(barrier.wait());
        return barrier.wait();
    });
    ASSERT_TRUE(Eventually([&] { return Injected(Fault::eCondBroadcast) == injected + 2; }))
        << "B's release and rescue were not both made to fail";
    EXPECT_EQ(firstStatus.load(), Port_ThrStatus::eConditionFailed);

    ASSERT_TRUE(a.awaitReturn()) << "A stays blocked after two lost broadcasts";
    EXPECT_EQ(a.status(), Port_ThrStatus::eOk);
    EXPECT_FALSE(b.returned()) << "B left its cycle before its last arrival";
    EXPECT_EQ(barrier.wait(), Port_ThrStatus::eOk);
    ASSERT_TRUE(b.awaitReturn());
    EXPECT_EQ(b.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(Injected(Fault::eCondBroadcast), injected + 2);
}

// Three of one participant's calls fail in a row: the release's broadcast,
// the rescue's, and then the timed wait of its poll, refused at entry. The
// rescuer must not leave wait() with the wake-up still owed: it lets the
// mutex go for a poll interval, takes it back and sends the wake-up again.
// 1. A and C arrive and wait.
// 2. B arrives last; its broadcast fails and wakes nobody: B gets 5, and A
//    and C stay blocked in a cycle that has been released.
// 3. B arrives again, the first of the next cycle; sending the wake-up again
//    fails too, and B goes on to wait with the mark set: its timed wait is
//    refused. (Before the fix B returned 5 there, its arrival counted in a
//    cycle that needs A and C, who waited for good: the watchdog ends the
//    test.)
// 4. B polls without the condition and sends the wake-up once more, now
//    successfully: A and C return 0 and arrive again, completing B's cycle.
// 5. Everybody has returned: A and C twice with 0, B with 5 and then 0.
TEST(BarrierFailure, AParticipantWhoseCallsFailThreeTimesInARowStillReleasesTheOthers)
{
    Watchdog watchdog;
    Port_ThrBarrier barrier(3);
    const long waits = Calls(Fault::eCondWait);
    const long lostBroadcasts = Injected(Fault::eCondBroadcast);
    const long refusedWaits = Injected(Fault::eCondTimedWait);
    std::atomic<int> firstA{-1};
    std::atomic<int> firstC{-1};
    auto twice = [&barrier](std::atomic<int>& first) {
        return [&barrier, &first] {
            first.store(barrier.wait());
            return barrier.wait();
        };
    };
    Arrival a(twice(firstA));
    Arrival c(twice(firstC));
    ASSERT_TRUE(AwaitWaits(waits, 2)) << "A and C did not wait";

    std::atomic<int> firstB{-1};
    Arrival b([&barrier, &firstB] {
        ScopedFault lost(Fault::eCondBroadcast, EINVAL, FaultOptions{0, 2, false, true});
        ScopedFault refused(Fault::eCondTimedWait, EINVAL, FaultOptions{0, 1, false, true});
        firstB.store(barrier.wait());
        return barrier.wait();
    });
    ASSERT_TRUE(Eventually([&] { return Injected(Fault::eCondTimedWait) == refusedWaits + 1; }))
        << "B's poll wait was not refused";
    EXPECT_EQ(firstB.load(), Port_ThrStatus::eConditionFailed);
    EXPECT_EQ(Injected(Fault::eCondBroadcast), lostBroadcasts + 2);

    ASSERT_TRUE(a.awaitReturn()) << "A stays blocked after three failed calls of B's";
    ASSERT_TRUE(c.awaitReturn()) << "C stays blocked after three failed calls of B's";
    ASSERT_TRUE(b.awaitReturn()) << "B's cycle did not complete";
    EXPECT_EQ(firstA.load(), Port_ThrStatus::eOk);
    EXPECT_EQ(firstC.load(), Port_ThrStatus::eOk);
    EXPECT_EQ(a.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(c.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(b.status(), Port_ThrStatus::eOk);
}

// The release of the mutex at the end of wait() is not reported, whether the
// last arriver or a waiter makes it: both still get 0.
TEST(BarrierFailure, AFailedUnlockIsIgnored)
{
    for (bool lastArriverFails : {true, false}) {
        SCOPED_TRACE(lastArriverFails ? "last arriver" : "waiter");
        Watchdog watchdog;
        Port_ThrBarrier barrier(2);
        const long waits = Calls(Fault::eCondWait);
        const long injected = Injected(Fault::eMutexUnlock);
        auto failingWait = [&barrier] {
            ScopedFault fault(Fault::eMutexUnlock, EPERM, FaultOptions{0, -1, true, true});
            return barrier.wait();
        };
        Arrival waiter = lastArriverFails ? Arrival(barrier) : Arrival(failingWait);
        ASSERT_TRUE(AwaitWaits(waits, 1));
        EXPECT_EQ(lastArriverFails ? failingWait() : barrier.wait(), Port_ThrStatus::eOk);
        ASSERT_TRUE(waiter.awaitReturn());
        EXPECT_EQ(waiter.status(), Port_ThrStatus::eOk);
        EXPECT_EQ(Injected(Fault::eMutexUnlock), injected + 1);
    }
}

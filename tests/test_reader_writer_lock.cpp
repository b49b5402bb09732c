// The reader-writer lock: both precedences with real contending threads,
// the try operations' refusals, unlock() dispatch, real cancellation at each
// wait through the library's threads (and the wake-ups that keep the others
// from being stranded), a native request to a plain thread, and the
// statuses passed on from failed native calls.

#include <gtest/gtest.h>

#include <Port_ThrReaderWriterLock.h>

#include <Port_ThrThread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "FaultInjection.h"
#include "TestSupport.h"
#include "ThreadSupport.h"

using kyr_test::Calls;
using kyr_test::Eventually;
using kyr_test::Fault;
using kyr_test::FaultOptions;
using kyr_test::ScopedFault;
using kyr_test::Watchdog;
using Lock = Port_ThrReaderWriterLock;

namespace {

constexpr auto kBound = std::chrono::seconds(10);
constexpr Lock::Precedence kOtherPrecedence = static_cast<Lock::Precedence>(2);

// Watches every test, so that a lock that hangs fails the test with a
// message instead of waiting for CTest's timeout.
class WatchdogListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { mWatchdog = std::make_unique<Watchdog>(); }
    void OnTestEnd(const ::testing::TestInfo&) override { mWatchdog.reset(); }

private:
    std::unique_ptr<Watchdog> mWatchdog;
};

const bool kWatchdogInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener);
    return true;
}();

struct Counts {
    int active;
    bool writer;
    int waitReaders;
    int waitWriters;
    bool operator==(const Counts& o) const
    {
        return active == o.active && writer == o.writer && waitReaders == o.waitReaders
               && waitWriters == o.waitWriters;
    }
};

std::ostream& operator<<(std::ostream& out, const Counts& c)
{
    return out << "{active " << c.active << ", writer " << c.writer << ", waiting readers " << c.waitReaders
               << ", waiting writers " << c.waitWriters << "}";
}

Counts CountsOf(const Lock& lock)
{
    return {lock.getActiveReaderCount(), lock.isWriterActive(), lock.getWaitReaderCount(),
            lock.getWaitWriterCount()};
}

constexpr Counts kFree{0, false, 0, 0};

// A thread that takes the lock (readLock or writeLock), reports what the call
// returned, and holds until told to release. A thread of the library's, so
// that the test cancels it for real while it waits, through Port_ThrThread,
// in every cancellation mode and on every platform.
class Actor {
public:
    enum Kind { eRead, eWrite };

    // With `waitFault`, the actor's own condition waits fail with EINVAL as
    // the options say (the fault is armed on its thread only). Such an actor
    // is never cancelled, and runs with cancellation off: its waits are then
    // the plain native wait the fault is armed on in every cancellation mode,
    // where a thread the library's own mode can cancel waits in timed slices.
    Actor(Lock& lock, Kind kind, std::optional<FaultOptions> waitFault = std::nullopt)
        : mLock(lock), mKind(kind), mWaitFault(OnItsThreadOnly(waitFault)), mThread([this] { Body(); })
    {
    }

    // The thread's object waits, bounded, for its end.
    ~Actor() { Release(); }

    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    // The lock call has returned (bounded wait).
    bool AwaitReturned()
    {
        std::unique_lock<std::mutex> held(mMutex);
        return mCondition.wait_for(held, kBound, [this] { return mReturned; });
    }

    bool returned()
    {
        std::lock_guard<std::mutex> held(mMutex);
        return mReturned;
    }

    int status()
    {
        std::lock_guard<std::mutex> held(mMutex);
        return mStatus;
    }

    // Lets the actor unlock (if its lock call succeeded) and end.
    void Release()
    {
        {
            std::lock_guard<std::mutex> held(mMutex);
            mRelease = true;
        }
        mCondition.notify_all();
    }

    void Cancel() { mThread.cancel(); }

    // Waits, bounded, for the thread's end; true once it has ended.
    bool Join() { return mThread.awaitEnd(kBound); }

    // After Join(): the thread was cancelled, and never got past its body.
    bool cancelled() const { return mThread.cancelled(); }

    int unlockStatus() const { return mUnlockStatus.load(); }

private:
    static std::optional<FaultOptions> OnItsThreadOnly(std::optional<FaultOptions> options)
    {
        if (options)
            options->thisThreadOnly = true;
        return options;
    }

    void Body()
    {
        int status;
        {
            std::optional<ScopedFault> fault;
            if (mWaitFault) {
                Port_ThrThread::disableCancelState();
                fault.emplace(Fault::eCondWait, EINVAL, *mWaitFault);
            }
            status = mKind == eRead ? mLock.readLock() : mLock.writeLock();
        }
        {
            std::lock_guard<std::mutex> held(mMutex);
            mStatus = status;
            mReturned = true;
        }
        mCondition.notify_all();
        {
            std::unique_lock<std::mutex> held(mMutex);
            mCondition.wait_for(held, std::chrono::seconds(60), [this] { return mRelease; });
        }
        if (status == Port_ThrStatus::eOk)
            mUnlockStatus = mKind == eRead ? mLock.readUnlock() : mLock.writeUnlock();
    }

    Lock& mLock;
    const Kind mKind;
    const std::optional<FaultOptions> mWaitFault;
    // On the heap: DRD forgets a native object when its memory is freed, not
    // when a stack frame is reused for another kind of object (a standard
    // mutex is never destroyed natively).
    struct Sync {
        std::mutex mutex;
        std::condition_variable condition;
    };
    std::unique_ptr<Sync> mpSync{new Sync};
    std::mutex& mMutex{mpSync->mutex};
    std::condition_variable& mCondition{mpSync->condition};
    bool mReturned = false;
    bool mRelease = false;
    int mStatus = -1;
    std::atomic<int> mUnlockStatus{-1};
    kyr_test::Cancellable mThread;  // last: its thread uses everything above
};

// A waiter is counted under the mutex before it waits and the count is read
// under the mutex, so once the count shows it the waiter is inside its wait.
bool AwaitWaiting(const Lock& lock, int readers, int writers)
{
    return Eventually([&] { return lock.getWaitReaderCount() == readers && lock.getWaitWriterCount() == writers; },
                      kBound);
}

std::string PrecedenceName(const ::testing::TestParamInfo<Lock::Precedence>& info)
{
    switch (info.param) {
    case Lock::eReaderPrecedence:
        return "ReaderPrecedence";
    case Lock::eWriterPrecedence:
        return "WriterPrecedence";
    default:
        return "Precedence" + std::to_string(static_cast<int>(info.param));
    }
}

}  // namespace

// ---- basics ------------------------------------------------------------------

TEST(ReaderWriterLock, HooksAreLiveAndSeeTheLocksCalls)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    Lock lock;
    const long locks = Calls(Fault::eMutexLock);
    const long unlocks = Calls(Fault::eMutexUnlock);
    ASSERT_EQ(lock.readLock(), Port_ThrStatus::eOk);
    EXPECT_EQ(Calls(Fault::eMutexLock), locks + 1);
    EXPECT_EQ(Calls(Fault::eMutexUnlock), unlocks + 1);
    EXPECT_EQ(lock.readUnlock(), Port_ThrStatus::eOk);
}

TEST(ReaderWriterLock, PrecedenceIsWriterByDefaultAndStoredUnchecked)
{
    EXPECT_EQ(Lock().getPrecedence(), Lock::eWriterPrecedence);
    EXPECT_EQ(Lock(Lock::eReaderPrecedence).getPrecedence(), Lock::eReaderPrecedence);
    EXPECT_EQ(Lock(kOtherPrecedence).getPrecedence(), kOtherPrecedence);
    EXPECT_EQ(CountsOf(Lock()), kFree);
}

// Readers share, a writer excludes everybody, lock() is readLock(), and
// unlock() releases whichever kind of hold there is.
TEST(ReaderWriterLock, ReadersShareAndUnlockDispatchesOnTheKindOfHold)
{
    Lock lock;
    ASSERT_EQ(lock.lock(), Port_ThrStatus::eOk);
    ASSERT_EQ(lock.readLock(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), (Counts{2, false, 0, 0}));
    EXPECT_EQ(lock.writeTrylock(), Port_ThrStatus::eBusy);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.getActiveReaderCount(), 1);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), kFree);

    ASSERT_EQ(lock.writeLock(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), (Counts{0, true, 0, 0}));
    EXPECT_EQ(lock.readTrylock(), Port_ThrStatus::eBusy);
    EXPECT_EQ(lock.writeTrylock(), Port_ThrStatus::eBusy);
    EXPECT_EQ(lock.unlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), kFree);
}

// The try operations per precedence and state, without waiters. Precedence
// values other than 0 and 1 refuse every try, even on a free lock.
TEST(ReaderWriterLock, TryOperationsPerPrecedenceAndHold)
{
    enum Hold { eNone, eRead, eWrite };
    struct Row {
        const char* name;
        Lock::Precedence precedence;
        Hold hold;
        int read;   // readTrylock's result
        int write;  // writeTrylock's result
    };
    const int ok = Port_ThrStatus::eOk;
    const int busy = Port_ThrStatus::eBusy;
    const Row rows[] = {
        {"reader precedence, free", Lock::eReaderPrecedence, eNone, ok, ok},
        {"reader precedence, read-held", Lock::eReaderPrecedence, eRead, ok, busy},
        {"reader precedence, write-held", Lock::eReaderPrecedence, eWrite, busy, busy},
        {"writer precedence, free", Lock::eWriterPrecedence, eNone, ok, ok},
        {"writer precedence, read-held", Lock::eWriterPrecedence, eRead, ok, busy},
        {"writer precedence, write-held", Lock::eWriterPrecedence, eWrite, busy, busy},
        {"precedence 2, free", kOtherPrecedence, eNone, busy, busy},
        {"precedence 2, read-held", kOtherPrecedence, eRead, busy, busy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Lock lock(row.precedence);
        if (row.hold == eRead) {
            ASSERT_EQ(lock.readLock(), ok);
        }
        if (row.hold == eWrite) {
            ASSERT_EQ(lock.writeLock(), ok);
        }
        const Counts held = CountsOf(lock);

        const int read = lock.readTrylock();
        EXPECT_EQ(read, row.read);
        if (read == ok) {
            EXPECT_EQ(lock.readUnlock(), ok);
        }
        const int write = lock.writeTrylock();
        EXPECT_EQ(write, row.write);
        if (write == ok) {
            EXPECT_EQ(lock.writeUnlock(), ok);
        }
        EXPECT_EQ(CountsOf(lock), held);  // a refusal changes nothing

        if (row.hold == eRead) {
            EXPECT_EQ(lock.readUnlock(), ok);
        }
        if (row.hold == eWrite) {
            EXPECT_EQ(lock.writeUnlock(), ok);
        }
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

// ---- precedence with contending threads ----------------------------------------

// Writer precedence, and values other than 0 and 1 in the blocking
// operations: a waiting writer holds new readers back.
class WriterPrecedence : public ::testing::TestWithParam<Lock::Precedence> {};

INSTANTIATE_TEST_SUITE_P(, WriterPrecedence, ::testing::Values(Lock::eWriterPrecedence, kOtherPrecedence),
                         PrecedenceName);

// 1. R1 (this thread) holds; W waits. 2. A second reader is refused by
// readTrylock and waits in readLock. 3. R1 leaves: the last readUnlock
// signals once, W gets in, R2 still waits. 4. W leaves: R2 gets in.
TEST_P(WriterPrecedence, AWaitingWriterHoldsNewReadersBack)
{
    Lock lock(GetParam());
    ASSERT_EQ(lock.readLock(), Port_ThrStatus::eOk);
    Actor writer(lock, Actor::eWrite);
    ASSERT_TRUE(AwaitWaiting(lock, 0, 1));

    EXPECT_EQ(lock.readTrylock(), Port_ThrStatus::eBusy);
    Actor reader(lock, Actor::eRead);
    ASSERT_TRUE(AwaitWaiting(lock, 1, 1));

    const long signals = Calls(Fault::eCondSignal);
    const long broadcasts = Calls(Fault::eCondBroadcast);
    EXPECT_EQ(lock.readUnlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(Calls(Fault::eCondSignal), signals + 1);
    EXPECT_EQ(Calls(Fault::eCondBroadcast), broadcasts);
    ASSERT_TRUE(writer.AwaitReturned());
    EXPECT_EQ(writer.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), (Counts{0, true, 1, 0}));
    EXPECT_FALSE(reader.returned());

    writer.Release();
    ASSERT_TRUE(reader.AwaitReturned());
    EXPECT_EQ(reader.status(), Port_ThrStatus::eOk);
    ASSERT_TRUE(writer.Join());
    EXPECT_EQ(writer.unlockStatus(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), (Counts{1, false, 0, 0}));
    reader.Release();
    ASSERT_TRUE(reader.Join());
    EXPECT_EQ(CountsOf(lock), kFree);
}

// Reader precedence: a second reader gets in at once beside a waiting writer,
// which waits until no reader holds.
TEST(ReaderPrecedence, ReadersPassAWaitingWriter)
{
    Lock lock(Lock::eReaderPrecedence);
    ASSERT_EQ(lock.readLock(), Port_ThrStatus::eOk);
    Actor writer(lock, Actor::eWrite);
    ASSERT_TRUE(AwaitWaiting(lock, 0, 1));

    Actor reader(lock, Actor::eRead);
    ASSERT_TRUE(reader.AwaitReturned());
    EXPECT_EQ(reader.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.readTrylock(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.getActiveReaderCount(), 3);

    // Readers leaving while others still hold wake nobody.
    const long signals = Calls(Fault::eCondSignal);
    EXPECT_EQ(lock.readUnlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.readUnlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(Calls(Fault::eCondSignal), signals);
    EXPECT_EQ(CountsOf(lock), (Counts{1, false, 0, 1}));
    EXPECT_FALSE(writer.returned());

    reader.Release();
    ASSERT_TRUE(writer.AwaitReturned());
    EXPECT_EQ(writer.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), (Counts{0, true, 0, 0}));
}

// writeUnlock with both sides waiting wakes the favoured side: all readers
// by one broadcast, or one writer by one signal; the other side follows when
// the favoured one is done.
TEST(ReaderWriterLock, WriteUnlockWakesTheFavouredSide)
{
    struct Row {
        Lock::Precedence precedence;
        bool readersFirst;
    };
    const Row rows[] = {{Lock::eReaderPrecedence, true}, {Lock::eWriterPrecedence, false}, {kOtherPrecedence, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.precedence));
        Lock lock(row.precedence);
        ASSERT_EQ(lock.writeLock(), Port_ThrStatus::eOk);
        Actor reader1(lock, Actor::eRead);
        Actor reader2(lock, Actor::eRead);
        ASSERT_TRUE(AwaitWaiting(lock, 2, 0));
        Actor writer(lock, Actor::eWrite);
        ASSERT_TRUE(AwaitWaiting(lock, 2, 1));

        const long signals = Calls(Fault::eCondSignal);
        const long broadcasts = Calls(Fault::eCondBroadcast);
        EXPECT_EQ(lock.writeUnlock(), Port_ThrStatus::eOk);
        EXPECT_EQ(Calls(Fault::eCondBroadcast), broadcasts + (row.readersFirst ? 1 : 0));
        EXPECT_EQ(Calls(Fault::eCondSignal), signals + (row.readersFirst ? 0 : 1));

        Actor& first1 = row.readersFirst ? reader1 : writer;
        Actor& second = row.readersFirst ? writer : reader1;
        ASSERT_TRUE(first1.AwaitReturned());
        if (row.readersFirst) {
            ASSERT_TRUE(reader2.AwaitReturned());
        }
        EXPECT_FALSE(second.returned());
        EXPECT_EQ(CountsOf(lock), row.readersFirst ? (Counts{2, false, 0, 1}) : (Counts{0, true, 2, 0}));

        first1.Release();
        if (row.readersFirst)
            reader2.Release();
        ASSERT_TRUE(second.AwaitReturned());
        EXPECT_EQ(second.status(), Port_ThrStatus::eOk);
        if (!row.readersFirst) {
            ASSERT_TRUE(reader2.AwaitReturned());
        }
        reader1.Release();
        reader2.Release();
        writer.Release();
        ASSERT_TRUE(reader1.Join() && reader2.Join() && writer.Join());
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

// A writeUnlock whose broadcast is lost (the native call fails and does not
// run) returns 5 and leaves a reader waiting on a free lock. That state shows
// that under reader precedence a waiting reader alone refuses writeTrylock,
// and under writer precedence it does not; the next release wakes the reader.
TEST(ReaderWriterLock, AWaitingReaderAloneRefusesWriteTrylockOnlyUnderReaderPrecedence)
{
    for (Lock::Precedence precedence : {Lock::eReaderPrecedence, Lock::eWriterPrecedence}) {
        SCOPED_TRACE(static_cast<int>(precedence));
        Lock lock(precedence);
        ASSERT_EQ(lock.writeLock(), Port_ThrStatus::eOk);
        Actor reader(lock, Actor::eRead);
        ASSERT_TRUE(AwaitWaiting(lock, 1, 0));
        {
            ScopedFault lost(Fault::eCondBroadcast, EINVAL, 0, 1);
            EXPECT_EQ(lock.writeUnlock(), Port_ThrStatus::eConditionFailed);
        }
        EXPECT_EQ(CountsOf(lock), (Counts{0, false, 1, 0}));
        EXPECT_FALSE(reader.returned());

        if (precedence == Lock::eReaderPrecedence) {
            EXPECT_EQ(lock.writeTrylock(), Port_ThrStatus::eBusy);
            // Only a writer that waits would wake this reader now: take it
            // off by cancelling.
            reader.Cancel();
            ASSERT_TRUE(reader.Join());
            EXPECT_TRUE(reader.cancelled());
        } else {
            ASSERT_EQ(lock.writeTrylock(), Port_ThrStatus::eOk);
            EXPECT_EQ(lock.writeUnlock(), Port_ThrStatus::eOk);
            ASSERT_TRUE(reader.AwaitReturned());
            EXPECT_EQ(reader.status(), Port_ThrStatus::eOk);
            reader.Release();
            ASSERT_TRUE(reader.Join());
        }
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

// Under reader precedence only writeUnlock wakes readers, and a writer waits
// for the waiting readers: a lost broadcast would strand them for good. The
// next writer's writeLock finds them held back by nothing and wakes them
// before it waits.
// 1. This thread holds the write lock; R1 and R2 wait. 2. writeUnlock's
// broadcast is lost (its native call fails without running): 5, the lock
// free, both readers still waiting. 3. Another reader comes and goes and
// wakes nobody. 4. W's writeLock lets R1 and R2 in and waits for them.
// 5. They leave: the last one lets W in.
TEST(ReaderPrecedence, TheNextWriterLetsInTheReadersALostBroadcastLeftWaiting)
{
    Lock lock(Lock::eReaderPrecedence);
    ASSERT_EQ(lock.writeLock(), Port_ThrStatus::eOk);
    Actor reader1(lock, Actor::eRead);
    Actor reader2(lock, Actor::eRead);
    ASSERT_TRUE(AwaitWaiting(lock, 2, 0));
    const long injected = kyr_test::Injected(Fault::eCondBroadcast);
    {
        ScopedFault lost(Fault::eCondBroadcast, EINVAL, FaultOptions{0, 1, false, true});
        EXPECT_EQ(lock.writeUnlock(), Port_ThrStatus::eConditionFailed);
    }
    ASSERT_EQ(kyr_test::Injected(Fault::eCondBroadcast), injected + 1);
    EXPECT_EQ(CountsOf(lock), (Counts{0, false, 2, 0}));
    ASSERT_EQ(lock.readLock(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.readUnlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), (Counts{0, false, 2, 0}));

    Actor writer(lock, Actor::eWrite);
    const bool readersIn = reader1.AwaitReturned() && reader2.AwaitReturned();
    EXPECT_TRUE(readersIn) << "the waiting writer left the readers stranded";
    if (!readersIn) {
        // Nothing else will wake them: cancelled, they let the writer in.
        reader1.Cancel();
        reader2.Cancel();
    } else {
        EXPECT_EQ(reader1.status(), Port_ThrStatus::eOk);
        EXPECT_EQ(reader2.status(), Port_ThrStatus::eOk);
        ASSERT_TRUE(AwaitWaiting(lock, 0, 1));
        EXPECT_EQ(CountsOf(lock), (Counts{2, false, 0, 1}));
        EXPECT_FALSE(writer.returned());
        reader1.Release();
        reader2.Release();
    }
    ASSERT_TRUE(reader1.Join() && reader2.Join());
    ASSERT_TRUE(writer.AwaitReturned());
    EXPECT_EQ(writer.status(), Port_ThrStatus::eOk);
    writer.Release();
    ASSERT_TRUE(writer.Join());
    EXPECT_EQ(CountsOf(lock), kFree);
}

// ---- cancellation ----------------------------------------------------------------

struct CancelCase {
    Lock::Precedence precedence;
    Actor::Kind waiter;
};

class CancelledWaiter : public ::testing::TestWithParam<CancelCase> {};

INSTANTIATE_TEST_SUITE_P(, CancelledWaiter,
                         ::testing::Values(CancelCase{Lock::eReaderPrecedence, Actor::eRead},
                                           CancelCase{Lock::eReaderPrecedence, Actor::eWrite},
                                           CancelCase{Lock::eWriterPrecedence, Actor::eRead},
                                           CancelCase{Lock::eWriterPrecedence, Actor::eWrite}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) {
                             return std::string(info.param.precedence == Lock::eReaderPrecedence ? "Reader" : "Writer")
                                    + "Precedence" + (info.param.waiter == Actor::eRead ? "Reader" : "Writer");
                         });

// A waiter cancelled in its wait unwinds through the cleanup routine: its
// count is restored, the mutex is released (the queries and the next lock
// calls do not block), and the lock serves others as before.
TEST_P(CancelledWaiter, IsTakenOffTheBooksAndReleasesTheMutex)
{
    const CancelCase c = GetParam();
    Lock lock(c.precedence);
    const bool reader = c.waiter == Actor::eRead;
    // A writer holds against a waiting reader, a reader against a writer.
    ASSERT_EQ(reader ? lock.writeLock() : lock.readLock(), Port_ThrStatus::eOk);
    const Counts held = CountsOf(lock);
    {
        Actor waiter(lock, c.waiter);
        ASSERT_TRUE(AwaitWaiting(lock, reader ? 1 : 0, reader ? 0 : 1));
        waiter.Cancel();
        ASSERT_TRUE(waiter.Join());
        EXPECT_TRUE(waiter.cancelled());
        EXPECT_FALSE(waiter.returned());
    }
    EXPECT_EQ(CountsOf(lock), held);
    ASSERT_EQ(reader ? lock.writeUnlock() : lock.readUnlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), kFree);

    // Still usable by both sides, also from other threads.
    Actor next(lock, c.waiter);
    ASSERT_TRUE(next.AwaitReturned());
    EXPECT_EQ(next.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(reader ? lock.writeTrylock() : lock.readTrylock(), Port_ThrStatus::eBusy);
    next.Release();
    ASSERT_TRUE(next.Join());
    EXPECT_EQ(lock.writeTrylock(), Port_ThrStatus::eOk);
    EXPECT_EQ(lock.writeUnlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), kFree);
}

// The mend for writer precedence, with the interleaving fixed:
// 1. R1 (this thread) holds. 2. W waits for R1. 3. R2 waits behind W.
// 4. W is cancelled: nothing keeps R2 out any more, and no release is coming
// that would wake readers; the cleanup routine must let R2 in.
TEST_P(WriterPrecedence, ACancelledWriterLetsTheReadersQueuedBehindItIn)
{
    Lock lock(GetParam());
    ASSERT_EQ(lock.readLock(), Port_ThrStatus::eOk);
    Actor writer(lock, Actor::eWrite);
    ASSERT_TRUE(AwaitWaiting(lock, 0, 1));
    Actor reader(lock, Actor::eRead);
    ASSERT_TRUE(AwaitWaiting(lock, 1, 1));

    writer.Cancel();
    ASSERT_TRUE(writer.Join());
    EXPECT_TRUE(writer.cancelled());
    ASSERT_TRUE(reader.AwaitReturned());
    EXPECT_EQ(reader.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), (Counts{2, false, 0, 0}));

    reader.Release();
    ASSERT_TRUE(reader.Join());
    EXPECT_EQ(lock.readUnlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), kFree);
}

// The mend for reader precedence: a writer passed over by the broadcast to
// readers, when the woken reader leaves without taking the lock, must be let
// in by that reader. The broadcast is lost here (its native call fails
// without running), which leaves the reader waiting on a free lock with the
// writer behind it; the reader is then cancelled.
// 1. This thread holds the write lock. 2. R waits, then W2 waits.
// 3. writeUnlock's broadcast is lost: 5, and the lock is free. 4. R is
// cancelled: W2 must get in.
TEST(ReaderPrecedence, ACancelledReaderLetsTheWriterItHeldBackIn)
{
    Lock lock(Lock::eReaderPrecedence);
    ASSERT_EQ(lock.writeLock(), Port_ThrStatus::eOk);
    Actor reader(lock, Actor::eRead);
    ASSERT_TRUE(AwaitWaiting(lock, 1, 0));
    Actor writer(lock, Actor::eWrite);
    ASSERT_TRUE(AwaitWaiting(lock, 1, 1));
    {
        ScopedFault lost(Fault::eCondBroadcast, EINVAL, 0, 1);
        EXPECT_EQ(lock.writeUnlock(), Port_ThrStatus::eConditionFailed);
    }
    EXPECT_EQ(CountsOf(lock), (Counts{0, false, 1, 1}));

    reader.Cancel();
    ASSERT_TRUE(reader.Join());
    EXPECT_TRUE(reader.cancelled());
    ASSERT_TRUE(writer.AwaitReturned());
    EXPECT_EQ(writer.status(), Port_ThrStatus::eOk);
    EXPECT_EQ(CountsOf(lock), (Counts{0, true, 0, 0}));
    writer.Release();
    ASSERT_TRUE(writer.Join());
    EXPECT_EQ(CountsOf(lock), kFree);
}

// ---- a native request ----------------------------------------------------------

// What the library promises for a native request (pthread_cancel) to a
// thread it did not start, in either cancellation mode: on Linux it unwinds
// the waiter out of readLock or writeLock through the lock's cleanup, which
// takes it off the books and releases the mutex. In the library's own mode
// that cleanup is a scope object, run here by the C library's unwinding,
// which no request of the library's shows. Windows skips it: winpthreads'
// native cancellation runs no C++ destructor.
TEST(ReaderWriterLockNativeCancel, APlainThreadCancelledInItsWaitIsTakenOffTheBooks)
{
    for (const Actor::Kind kind : {Actor::eRead, Actor::eWrite}) {
        const bool reader = kind == Actor::eRead;
        SCOPED_TRACE(reader ? "reader" : "writer");
        Lock lock;
        ASSERT_EQ(reader ? lock.writeLock() : lock.readLock(), Port_ThrStatus::eOk);
        const Counts held = CountsOf(lock);
        std::atomic<bool> returned{false};
        {
            kyr_test::PlainThread waiter([&] {
                reader ? lock.readLock() : lock.writeLock();
                returned.store(true);
            });
            ASSERT_TRUE(AwaitWaiting(lock, reader ? 1 : 0, reader ? 0 : 1));
            waiter.cancel();
            ASSERT_TRUE(waiter.awaitEnd());
            EXPECT_TRUE(waiter.cancelled());
            EXPECT_FALSE(returned.load());
        }
        EXPECT_EQ(CountsOf(lock), held);
        ASSERT_EQ(reader ? lock.writeUnlock() : lock.readUnlock(), Port_ThrStatus::eOk);
        ASSERT_EQ(lock.writeTrylock(), Port_ThrStatus::eOk) << "the cancelled waiter was left on the books";
        EXPECT_EQ(lock.writeUnlock(), Port_ThrStatus::eOk);
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

// ---- failed native calls ---------------------------------------------------------

// A failed wait ends the waiting. One refused at entry has not released the
// mutex, and the native wait fails for reasons that persist: a waiter that
// waited again would spin with the mutex held and shut every other thread
// out, the holder's release included.
// 1. This thread holds the lock against the waiter's side. 2. Every wait of
// the waiter's is refused at entry. 3. Its lock call returns 5 at once,
// without the lock and no longer counted as waiting, while this thread still
// holds. 4. This thread's release goes through and the lock is free.
TEST(ReaderWriterLockFaults, AWaitRefusedAtEntryEndsTheWaiting)
{
    struct Row {
        const char* name;
        Lock::Precedence precedence;
        Actor::Kind waiter;
    };
    const Row rows[] = {
        {"reader behind a writer", Lock::eWriterPrecedence, Actor::eRead},
        {"writer behind a reader", Lock::eReaderPrecedence, Actor::eWrite},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool reader = row.waiter == Actor::eRead;
        Lock lock(row.precedence);
        ASSERT_EQ(reader ? lock.writeLock() : lock.readLock(), Port_ThrStatus::eOk);
        const Counts held = CountsOf(lock);
        const long injected = kyr_test::Injected(Fault::eCondWait);
        FaultOptions always;  // every wait of the waiter's, refused without running
        Actor waiter(lock, row.waiter, always);
        const bool returned = waiter.AwaitReturned();
        // A waiter still inside its lock call must be able to wait for real
        // again, so that the rest of the test does not block on the mutex.
        kyr_fault_disarm(kyr_test::Raw(Fault::eCondWait));
        EXPECT_TRUE(returned) << "the waiter went on waiting after its wait was refused";
        EXPECT_EQ(waiter.status(), Port_ThrStatus::eConditionFailed);
        EXPECT_GT(kyr_test::Injected(Fault::eCondWait), injected);
        EXPECT_EQ(CountsOf(lock), held);

        EXPECT_EQ(reader ? lock.writeUnlock() : lock.readUnlock(), Port_ThrStatus::eOk);
        waiter.Release();
        ASSERT_TRUE(waiter.Join());
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

// A wait that fails after it was woken (the native wait ran) ends the
// operation with 5: the lock is not taken and the waiting count is restored;
// and the waiter queued behind it on the other side, which that waiter alone
// kept out, is let in, as after a cancellation.
TEST(ReaderWriterLockFaults, AWaitFailingWhenWokenLetsTheWaiterBehindItIn)
{
    struct Row {
        const char* name;
        Lock::Precedence precedence;
        Actor::Kind waiter;
    };
    const Row rows[] = {
        {"writer", Lock::eWriterPrecedence, Actor::eWrite},
        {"reader", Lock::eReaderPrecedence, Actor::eRead},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool reader = row.waiter == Actor::eRead;
        Lock lock(row.precedence);
        // Writer precedence: R1 holds, W waits, R2 waits behind W.
        // Reader precedence: W1 holds, R waits, W2 waits behind R.
        ASSERT_EQ(reader ? lock.writeLock() : lock.readLock(), Port_ThrStatus::eOk);
        FaultOptions once;
        once.count = 1;
        once.callThrough = true;
        const long injected = kyr_test::Injected(Fault::eCondWait);
        Actor waiter(lock, row.waiter, once);
        ASSERT_TRUE(AwaitWaiting(lock, reader ? 1 : 0, reader ? 0 : 1));
        Actor follower(lock, reader ? Actor::eWrite : Actor::eRead);
        ASSERT_TRUE(AwaitWaiting(lock, 1, 1));

        EXPECT_EQ(reader ? lock.writeUnlock() : lock.readUnlock(), Port_ThrStatus::eOk);
        ASSERT_TRUE(waiter.AwaitReturned());
        EXPECT_EQ(kyr_test::Injected(Fault::eCondWait), injected + 1);
        EXPECT_EQ(waiter.status(), Port_ThrStatus::eConditionFailed);
        ASSERT_TRUE(follower.AwaitReturned());
        EXPECT_EQ(follower.status(), Port_ThrStatus::eOk);
        EXPECT_EQ(CountsOf(lock), reader ? (Counts{0, true, 0, 0}) : (Counts{1, false, 0, 0}));
        waiter.Release();
        follower.Release();
        ASSERT_TRUE(waiter.Join() && follower.Join());
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

// A failed wake-up is returned (the native call ran here, so the waiter still
// gets in); the release itself has taken effect.
TEST(ReaderWriterLockFaults, AFailedWakeUpReturns5)
{
    struct Row {
        const char* name;
        Lock::Precedence precedence;
        Actor::Kind held;    // this thread's hold
        Actor::Kind waiter;  // who waits for it
        Fault wake;
    };
    const Row rows[] = {
        {"last readUnlock signals a writer", Lock::eWriterPrecedence, Actor::eRead, Actor::eWrite, Fault::eCondSignal},
        {"writeUnlock signals a writer", Lock::eWriterPrecedence, Actor::eWrite, Actor::eWrite, Fault::eCondSignal},
        {"writeUnlock broadcasts to readers", Lock::eReaderPrecedence, Actor::eWrite, Actor::eRead,
         Fault::eCondBroadcast},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Lock lock(row.precedence);
        ASSERT_EQ(row.held == Actor::eRead ? lock.readLock() : lock.writeLock(), Port_ThrStatus::eOk);
        Actor waiter(lock, row.waiter);
        ASSERT_TRUE(AwaitWaiting(lock, row.waiter == Actor::eRead ? 1 : 0, row.waiter == Actor::eWrite ? 1 : 0));
        int status;
        {
            FaultOptions once;
            once.count = 1;
            once.callThrough = true;
            ScopedFault failed(row.wake, EINVAL, once);
            status = row.held == Actor::eRead ? lock.readUnlock() : lock.writeUnlock();
        }
        EXPECT_EQ(status, Port_ThrStatus::eConditionFailed);
        ASSERT_TRUE(waiter.AwaitReturned());
        EXPECT_EQ(waiter.status(), Port_ThrStatus::eOk);
        waiter.Release();
        ASSERT_TRUE(waiter.Join());
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

// The operations, each with the setup that makes it do its work.
struct Operation {
    const char* name;
    void (*setup)(Lock&);
    int (*call)(Lock&);
};

void NoSetup(Lock&) {}
void ReadHeld(Lock& lock) { ASSERT_EQ(lock.readLock(), Port_ThrStatus::eOk); }
void WriteHeld(Lock& lock) { ASSERT_EQ(lock.writeLock(), Port_ThrStatus::eOk); }

// Releases what a row left held: a lock must not be destroyed while held.
void ReleaseAll(Lock& lock)
{
    while (lock.isWriterActive())
        lock.writeUnlock();
    while (lock.getActiveReaderCount() > 0)
        lock.readUnlock();
}

const Operation kOperations[] = {
    {"readLock", NoSetup, [](Lock& l) { return l.readLock(); }},
    {"readTrylock", NoSetup, [](Lock& l) { return l.readTrylock(); }},
    {"readUnlock", ReadHeld, [](Lock& l) { return l.readUnlock(); }},
    {"writeLock", NoSetup, [](Lock& l) { return l.writeLock(); }},
    {"writeTrylock", NoSetup, [](Lock& l) { return l.writeTrylock(); }},
    {"writeUnlock", WriteHeld, [](Lock& l) { return l.writeUnlock(); }},
    {"lock", NoSetup, [](Lock& l) { return l.lock(); }},
    {"unlock after readLock", ReadHeld, [](Lock& l) { return l.unlock(); }},
    {"unlock after writeLock", WriteHeld, [](Lock& l) { return l.unlock(); }},
};

// A lock whose mutex failed to initialise answers 3 from every operation and
// never reaches a native call.
TEST(ReaderWriterLockFaults, AnInvalidMutexAnswers3FromEveryOperation)
{
    std::optional<Lock> lock;
    {
        ScopedFault init(Fault::eMutexInit, EAGAIN, 0, 1);
        lock.emplace();
    }
    ASSERT_EQ(kyr_test::Injected(Fault::eMutexInit) > 0, true);
    const long locks = Calls(Fault::eMutexLock);
    const long waits = Calls(Fault::eCondWait);
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(*lock), Port_ThrStatus::eMutexInvalid);
    }
    EXPECT_EQ(Calls(Fault::eMutexLock), locks);
    EXPECT_EQ(Calls(Fault::eCondWait), waits);
    EXPECT_EQ(CountsOf(*lock), kFree);
}

// A failed lock is returned at once and nothing else happens.
TEST(ReaderWriterLockFaults, AFailedLockReturns16AndChangesNothing)
{
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        Lock lock;
        op.setup(lock);
        const Counts before = CountsOf(lock);
        int status;
        {
            ScopedFault failed(Fault::eMutexLock, EINVAL, 0, 1);
            status = op.call(lock);
        }
        EXPECT_EQ(status, Port_ThrStatus::eMutexFailed);
        EXPECT_EQ(CountsOf(lock), before);
        ReleaseAll(lock);
    }
}

// A failed final unlock (the native unlock ran, then reported a failure) is
// returned although the operation took effect; a refusal returns eBusy and
// ignores it. unlock() returns its examining unlock's failure and releases
// nothing.
TEST(ReaderWriterLockFaults, AFailedUnlockReturns16WithTheEffectTaken)
{
    struct Row {
        const char* name;
        void (*setup)(Lock&);
        int (*call)(Lock&);
        int expected;
        Counts after;
    };
    const int failed = Port_ThrStatus::eMutexFailed;
    const Row rows[] = {
        {"readLock", NoSetup, [](Lock& l) { return l.readLock(); }, failed, {1, false, 0, 0}},
        {"readTrylock", NoSetup, [](Lock& l) { return l.readTrylock(); }, failed, {1, false, 0, 0}},
        {"readTrylock refused", WriteHeld, [](Lock& l) { return l.readTrylock(); }, Port_ThrStatus::eBusy,
         {0, true, 0, 0}},
        {"readUnlock", ReadHeld, [](Lock& l) { return l.readUnlock(); }, failed, {0, false, 0, 0}},
        {"writeLock", NoSetup, [](Lock& l) { return l.writeLock(); }, failed, {0, true, 0, 0}},
        {"writeTrylock", NoSetup, [](Lock& l) { return l.writeTrylock(); }, failed, {0, true, 0, 0}},
        {"writeTrylock refused", ReadHeld, [](Lock& l) { return l.writeTrylock(); }, Port_ThrStatus::eBusy,
         {1, false, 0, 0}},
        {"writeUnlock", WriteHeld, [](Lock& l) { return l.writeUnlock(); }, failed, {0, false, 0, 0}},
        {"unlock after writeLock", WriteHeld, [](Lock& l) { return l.unlock(); }, failed, {0, true, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Lock lock;
        row.setup(lock);
        int status;
        {
            FaultOptions once;
            once.count = 1;
            once.callThrough = true;
            ScopedFault unlockFails(Fault::eMutexUnlock, EPERM, once);
            status = row.call(lock);
        }
        EXPECT_EQ(status, row.expected);
        EXPECT_EQ(CountsOf(lock), row.after);
        ReleaseAll(lock);
    }
}

// The reader-writer lock under the standard's wrappers and its own guards:
// std::shared_lock on the read side, std::unique_lock, std::lock_guard and
// std::scoped_lock on the write side through exclusive(), and
// Port_ThrReadGuard / Port_ThrWriteGuard. Exclusion with real threads, the
// refusals of the tries, what is thrown when a hold was not taken (and that
// nothing is thrown for one that was), real cancellation of a waiter and of
// a holder through the library's threads, and, in the checked build, that
// the records see these holds.

#include <gtest/gtest.h>

#include <Port_ThrError.h>
#include <Port_ThrGuard.h>
#include <Port_ThrReaderWriterLock.h>

#include <Port_ThrThread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "FaultInjection.h"
#include "Reexecute.h"
#include "TestSupport.h"
#include "ThreadSupport.h"

using kyr_test::Calls;
using kyr_test::Eventually;
using kyr_test::Fault;
using kyr_test::FaultOptions;
using kyr_test::ScopedFault;
using Lock = Port_ThrReaderWriterLock;

// The additions leave the public class as it was: a virtual table pointer
// and the record's.
static_assert(sizeof(Lock) == 2 * sizeof(void*), "Port_ThrReaderWriterLock grew");
static_assert(!std::is_copy_constructible<Lock::Exclusive>::value && !std::is_copy_assignable<Lock::Exclusive>::value,
              "the view must not be copied out of the lock");

namespace {

constexpr auto kBound = std::chrono::seconds(10);
constexpr Lock::Precedence kOtherPrecedence = static_cast<Lock::Precedence>(2);

// Watches every test, so that a lock that hangs fails the run with a message
// instead of waiting for CTest's timeout.
class WatchdogListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { mWatchdog = std::make_unique<kyr_test::Watchdog>(); }
    void OnTestEnd(const ::testing::TestInfo&) override { mWatchdog.reset(); }

private:
    std::unique_ptr<kyr_test::Watchdog> mWatchdog;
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
        return active == o.active && writer == o.writer && waitReaders == o.waitReaders && waitWriters == o.waitWriters;
    }
};

std::ostream& operator<<(std::ostream& out, const Counts& c)
{
    return out << "{active " << c.active << ", writer " << c.writer << ", waiting readers " << c.waitReaders
               << ", waiting writers " << c.waitWriters << "}";
}

Counts CountsOf(const Lock& lock)
{
    return {lock.getActiveReaderCount(), lock.isWriterActive(), lock.getWaitReaderCount(), lock.getWaitWriterCount()};
}

constexpr Counts kFree{0, false, 0, 0};
constexpr Counts kReadHeld{1, false, 0, 0};
constexpr Counts kWriteHeld{0, true, 0, 0};

// A waiter counts itself under the mutex before it waits, and the counts are
// read under the mutex: once they show it, it is inside its wait.
bool AwaitWaiting(const Lock& lock, int readers, int writers)
{
    return Eventually([&] { return lock.getWaitReaderCount() == readers && lock.getWaitWriterCount() == writers; },
                      kBound);
}

// A thread of the library's, so that the test cancels it for real through
// Port_ThrThread. Its body takes a hold through some wrapper and then calls
// `holding`, which announces the hold and parks, at a cancellation point,
// until Release(); the wrapper then goes out of scope. What the body throws
// (std::system_error, or a Port_ThrException::Exception) is kept; a
// cancellation's unwinding is not caught. The thread counts the library's
// mutex locks made from the moment `holding` is left until its outermost
// frame is: those of the wrapper's release.
class Holder {
public:
    using Body = std::function<void(const std::function<void()>& holding)>;

    explicit Holder(Body body) : mpState(new State(std::move(body))), mThread([state = mpState.get()] { Run(*state); })
    {
    }

    // The thread's object waits, bounded, for its end.
    ~Holder() { Release(); }

    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool AwaitHeld()
    {
        return Eventually([this] { return mpState->held.load(); }, kBound);
    }

    bool held() const { return mpState->held.load(); }

    void Release() { mpState->release.store(true); }

    void Cancel() { mThread.cancel(); }

    // Waits, bounded, until the thread has left its outermost frame and then
    // until it has ended; true once it has. Nothing here locks a mutex of the
    // library's while the thread leaves its frames, so the count of those it
    // makes meanwhile is its own.
    bool Join()
    {
        return Eventually([this] { return mpState->left.load(); }, kBound) && mThread.awaitEnd(kBound);
    }

    // After Join().
    bool cancelled() const { return mThread.cancelled(); }
    long locksWhileReleasing() const { return mpState->locksWhenLeft.load() - mpState->locksWhenReleasing.load(); }
    const std::optional<std::error_code>& error() const { return mpState->error; }
    const std::optional<Port_ThrException::Exception>& exception() const { return mpState->exception; }

private:
    // On the heap: DRD forgets a native object when its memory is freed, not
    // when a stack frame is reused.
    struct State {
        explicit State(Body b) : body(std::move(b)) {}
        Body body;
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        std::atomic<long> locksWhenReleasing{-1};  // `holding` left
        std::atomic<long> locksWhenLeft{-1};       // the outermost frame left
        std::atomic<bool> left{false};
        std::optional<std::error_code> error;
        std::optional<Port_ThrException::Exception> exception;
    };

    // Both scope objects count on leaving, by a return or by the unwinding.
    static void Run(State& state)
    {
        struct Outermost {
            State& state;
            ~Outermost()
            {
                state.locksWhenLeft.store(Calls(Fault::eMutexLock));
                state.left.store(true);
            }
        } outermost{state};
        const std::function<void()> holding = [&state] {
            struct Releasing {
                State& state;
                ~Releasing() { state.locksWhenReleasing.store(Calls(Fault::eMutexLock)); }
            } releasing{state};
            state.held.store(true);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!state.release.load() && std::chrono::steady_clock::now() < deadline) {
                // Cancelled at the test, not in the pause: a sanitizer's
                // interceptor of the pause would stay entered while the
                // thread unwinds, and miss the lock calls on the way out.
                Port_ThrThread::testCancel();
                Port_ThrThread::disableCancelState();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                Port_ThrThread::enableCancelState();
            }
        };
        try {
            state.body(holding);
        } catch (const std::system_error& e) {
            state.error = e.code();
        } catch (Port_ThrException::Exception e) {
            state.exception = e;
        }
    }

    std::unique_ptr<State> mpState;
    kyr_test::Cancellable mThread;  // after mpState, which its thread uses
};

}  // namespace

namespace {

using Inside = std::function<void()>;

// The ways to take each side, each running `inside` while it holds.
struct Taker {
    const char* name;
    bool shared;
    void (*hold)(Lock& lock, const Inside& inside);
};

const Taker kWriters[] = {
    {"std::lock_guard", false,
     [](Lock& l, const Inside& inside) {
         const std::lock_guard<Lock::Exclusive> hold(l.exclusive());
         inside();
     }},
    {"std::unique_lock", false,
     [](Lock& l, const Inside& inside) {
         const std::unique_lock<Lock::Exclusive> hold(l.exclusive());
         if (hold.owns_lock())
             inside();
     }},
    {"std::scoped_lock", false,
     [](Lock& l, const Inside& inside) {
         const std::scoped_lock hold(l.exclusive());
         inside();
     }},
    {"Port_ThrWriteGuard", false,
     [](Lock& l, const Inside& inside) {
         const Port_ThrWriteGuard hold(&l);
         inside();
     }},
};

const Taker kReaders[] = {
    {"std::shared_lock", true,
     [](Lock& l, const Inside& inside) {
         const std::shared_lock<Lock> hold(l);
         if (hold.owns_lock())
             inside();
     }},
    {"Port_ThrReadGuard", true,
     [](Lock& l, const Inside& inside) {
         const Port_ThrReadGuard hold(&l);
         inside();
     }},
};

// A holder thread that takes `taker`'s side and keeps it until released.
std::unique_ptr<Holder> HoldWith(Lock& lock, const Taker& taker)
{
    return std::make_unique<Holder>([&lock, &taker](const Inside& holding) { taker.hold(lock, holding); });
}

}  // namespace

// ---- exclusion ---------------------------------------------------------------------

TEST(ReaderWriterLockStd, HooksAreLiveAndTheViewIsOneObjectOfTheLock)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    Lock lock;
    Lock other;
    EXPECT_EQ(&lock.exclusive(), &lock.exclusive());
    EXPECT_NE(&lock.exclusive(), &other.exclusive());
    const long locks = Calls(Fault::eMutexLock);
    lock.lock_shared();
    lock.unlock_shared();
    EXPECT_EQ(Calls(Fault::eMutexLock), locks + 2);
    EXPECT_EQ(CountsOf(lock), kFree);
}

// lock() is the read lock: a wrapper over the lock itself, the
// standard's or the library's Port_ThrGuard, takes a read hold.
TEST(ReaderWriterLockStd, AWrapperOverTheLockItselfTakesAReadHold)
{
    Lock lock;
    {
        const std::lock_guard<Lock> hold(lock);
        EXPECT_EQ(CountsOf(lock), kReadHeld);
        EXPECT_TRUE(lock.try_lock_shared());
        lock.unlock_shared();
    }
    EXPECT_EQ(CountsOf(lock), kFree);
    {
        const Port_ThrGuard<Lock> hold(&lock);
        EXPECT_EQ(CountsOf(lock), kReadHeld);
    }
    EXPECT_EQ(CountsOf(lock), kFree);
}

// Every reading wrapper against every writing one, each on its own thread:
// 1. R holds. 2. W waits for R. 3. R leaves: W gets in. 4. A second reader
// waits for W. 5. W leaves: the reader gets in.
TEST(ReaderWriterLockStd, ASharedHoldAndAnExclusiveHoldExcludeEachOther)
{
    for (const Taker& reading : kReaders) {
        for (const Taker& writing : kWriters) {
            SCOPED_TRACE(std::string(reading.name) + " against " + writing.name);
            Lock lock;
            const std::unique_ptr<Holder> reader = HoldWith(lock, reading);
            ASSERT_TRUE(reader->AwaitHeld());
            EXPECT_EQ(CountsOf(lock), kReadHeld);

            const std::unique_ptr<Holder> writer = HoldWith(lock, writing);
            ASSERT_TRUE(AwaitWaiting(lock, 0, 1));
            EXPECT_FALSE(writer->held());

            reader->Release();
            ASSERT_TRUE(writer->AwaitHeld());
            ASSERT_TRUE(reader->Join());
            EXPECT_EQ(CountsOf(lock), kWriteHeld);

            const std::unique_ptr<Holder> second = HoldWith(lock, reading);
            ASSERT_TRUE(AwaitWaiting(lock, 1, 0));
            EXPECT_FALSE(second->held());

            writer->Release();
            ASSERT_TRUE(second->AwaitHeld());
            ASSERT_TRUE(writer->Join());
            EXPECT_EQ(CountsOf(lock), kReadHeld);
            second->Release();
            ASSERT_TRUE(second->Join());
            EXPECT_EQ(CountsOf(lock), kFree);
        }
    }
}

// A read hold taken in place of the write hold would let the second writer
// and the reader in at once.
// 1. This thread holds the write side through the wrapper. 2. A second writer
// through the same wrapper, and a reader, wait. 3. This thread leaves: the
// writer gets in (writers are favoured), the reader still waits. 4. The
// writer leaves: the reader gets in.
TEST(ReaderWriterLockStd, TheExclusiveViewTakesTheWriteHold)
{
    for (const Taker& writing : kWriters) {
        SCOPED_TRACE(writing.name);
        Lock lock;
        std::unique_ptr<Holder> writer;
        std::unique_ptr<Holder> reader;
        bool inside = false;
        writing.hold(lock, [&] {
            inside = true;
            EXPECT_EQ(CountsOf(lock), kWriteHeld);
            EXPECT_EQ(lock.readTrylock(), Port_ThrStatus::eBusy);
            writer = HoldWith(lock, writing);
            ASSERT_TRUE(AwaitWaiting(lock, 0, 1));
            reader = HoldWith(lock, kReaders[0]);
            ASSERT_TRUE(AwaitWaiting(lock, 1, 1));
            EXPECT_FALSE(writer->held());
            EXPECT_FALSE(reader->held());
        });
        ASSERT_TRUE(inside);
        ASSERT_TRUE(writer && reader);
        ASSERT_TRUE(writer->AwaitHeld());
        EXPECT_EQ(CountsOf(lock), (Counts{0, true, 1, 0}));
        EXPECT_FALSE(reader->held());

        writer->Release();
        ASSERT_TRUE(reader->AwaitHeld());
        ASSERT_TRUE(writer->Join());
        EXPECT_EQ(CountsOf(lock), kReadHeld);
        reader->Release();
        ASSERT_TRUE(reader->Join());
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

// std::scoped_lock over two views takes both write holds (through std::lock,
// which mixes lock and try_lock), and std::lock does the same with a view and
// a std::mutex.
TEST(ReaderWriterLockStd, TheStandardsDeadlockAvoidanceTakesSeveralViews)
{
    Lock first;
    Lock second;
    const std::unique_ptr<Holder> reader = HoldWith(second, kReaders[0]);
    ASSERT_TRUE(reader->AwaitHeld());
    // The second lock is read-held: the scoped_lock must wait for it.
    std::unique_ptr<Holder> both(new Holder([&](const Inside& holding) {
        const std::scoped_lock hold(first.exclusive(), second.exclusive());
        holding();
    }));
    ASSERT_TRUE(AwaitWaiting(second, 0, 1));
    EXPECT_FALSE(both->held());
    reader->Release();
    ASSERT_TRUE(both->AwaitHeld());
    EXPECT_EQ(CountsOf(first), kWriteHeld);
    EXPECT_EQ(CountsOf(second), kWriteHeld);
    both->Release();
    ASSERT_TRUE(both->Join());
    EXPECT_EQ(CountsOf(first), kFree);
    EXPECT_EQ(CountsOf(second), kFree);

    std::mutex mutex;
    std::lock(mutex, first.exclusive());
    EXPECT_EQ(CountsOf(first), kWriteHeld);
    first.exclusive().unlock();
    mutex.unlock();
    EXPECT_EQ(CountsOf(first), kFree);
}

// Writers through every wrapper and readers through both, together: no writer
// ever shares the lock with another writer or a reader.
TEST(ReaderWriterLockStd, WritersThroughEveryWrapperNeverOverlap)
{
    constexpr int kRounds = 300;
    Lock lock;
    std::atomic<int> writersInside{0};
    std::atomic<int> readersInside{0};
    std::atomic<int> overlaps{0};
    long written = 0;  // guarded by the write hold only
    std::vector<std::thread> threads;
    for (const Taker& writing : kWriters) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                writing.hold(lock, [&] {
                    if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0)
                        overlaps.fetch_add(1);
                    ++written;
                    writersInside.fetch_sub(1);
                });
            }
        });
    }
    for (const Taker& reading : kReaders) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                reading.hold(lock, [&] {
                    readersInside.fetch_add(1);
                    if (writersInside.load() != 0)
                        overlaps.fetch_add(1);
                    readersInside.fetch_sub(1);
                });
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(written, static_cast<long>(kRounds) * static_cast<long>(std::size(kWriters)));
    EXPECT_EQ(CountsOf(lock), kFree);
}

// ---- the tries -----------------------------------------------------------------------

// try_lock_shared and the view's try_lock, through std::shared_lock and
// std::unique_lock with std::try_to_lock: a refusal is false and changes
// nothing, a grant is a hold of its kind.
TEST(ReaderWriterLockStd, TheTriesAreRefusedUnderContention)
{
    enum Setup { eFree, eReadHeld, eWriteHeld, eReadHeldWriterWaiting };
    struct Row {
        const char* name;
        Lock::Precedence precedence;
        Setup setup;
        bool shared;     // try_lock_shared grants
        bool exclusive;  // the view's try_lock grants
    };
    const Row rows[] = {
        {"free", Lock::eWriterPrecedence, eFree, true, true},
        {"read-held", Lock::eWriterPrecedence, eReadHeld, true, false},
        {"write-held", Lock::eWriterPrecedence, eWriteHeld, false, false},
        {"writer precedence, a writer waiting", Lock::eWriterPrecedence, eReadHeldWriterWaiting, false, false},
        {"reader precedence, a writer waiting", Lock::eReaderPrecedence, eReadHeldWriterWaiting, true, false},
        {"precedence 2, free", kOtherPrecedence, eFree, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Lock lock(row.precedence);
        if (row.setup == eReadHeld || row.setup == eReadHeldWriterWaiting) {
            ASSERT_EQ(lock.readLock(), Port_ThrStatus::eOk);
        }
        if (row.setup == eWriteHeld) {
            ASSERT_EQ(lock.writeLock(), Port_ThrStatus::eOk);
        }
        std::unique_ptr<Holder> writer;
        if (row.setup == eReadHeldWriterWaiting) {
            writer = HoldWith(lock, kWriters[0]);
            ASSERT_TRUE(AwaitWaiting(lock, 0, 1));
        }
        const Counts before = CountsOf(lock);
        {
            const std::shared_lock<Lock> hold(lock, std::try_to_lock);
            EXPECT_EQ(hold.owns_lock(), row.shared);
            EXPECT_EQ(lock.getActiveReaderCount(), before.active + (row.shared ? 1 : 0));
        }
        EXPECT_EQ(CountsOf(lock), before);
        {
            const std::unique_lock<Lock::Exclusive> hold(lock.exclusive(), std::try_to_lock);
            EXPECT_EQ(hold.owns_lock(), row.exclusive);
            EXPECT_EQ(lock.isWriterActive(), before.writer || row.exclusive);
        }
        EXPECT_EQ(CountsOf(lock), before);

        if (row.setup == eReadHeld || row.setup == eReadHeldWriterWaiting) {
            EXPECT_EQ(lock.readUnlock(), Port_ThrStatus::eOk);
        }
        if (row.setup == eWriteHeld) {
            EXPECT_EQ(lock.writeUnlock(), Port_ThrStatus::eOk);
        }
        if (writer) {
            ASSERT_TRUE(writer->AwaitHeld());
            writer->Release();
            ASSERT_TRUE(writer->Join());
        }
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

// ---- failures ------------------------------------------------------------------------

namespace {

// The adapters that take a hold; `take` says whether it took one.
struct Entry {
    const char* name;  // what() starts with it
    bool shared;
    bool blocking;
    bool (*take)(Lock&);
};

const Entry kEntries[] = {
    {"Port_ThrReaderWriterLock::lock_shared", true, true,
     [](Lock& l) {
         l.lock_shared();
         return true;
     }},
    {"Port_ThrReaderWriterLock::try_lock_shared", true, false, [](Lock& l) { return l.try_lock_shared(); }},
    {"Port_ThrReaderWriterLock::Exclusive::lock", false, true,
     [](Lock& l) {
         l.exclusive().lock();
         return true;
     }},
    {"Port_ThrReaderWriterLock::Exclusive::try_lock", false, false, [](Lock& l) { return l.exclusive().try_lock(); }},
};

void Untake(Lock& lock, bool shared)
{
    if (shared)
        lock.unlock_shared();
    else
        lock.exclusive().unlock();
}

// The native failures that keep a hold from being taken, and the status each
// comes to.
enum class NotTaken { eInvalidMutex, eLockFails, eWaitFails };

struct FailureRow {
    const char* name;
    NotTaken failure;
    int status;
};

const FailureRow kFailures[] = {
    {"the mutex failed to initialise", NotTaken::eInvalidMutex, Port_ThrStatus::eMutexInvalid},
    {"the first lock fails", NotTaken::eLockFails, Port_ThrStatus::eMutexFailed},
    {"the wait fails", NotTaken::eWaitFails, Port_ThrStatus::eConditionFailed},
};

// Sets up `failure` for a caller on this thread that takes the `shared` side
// and runs `call` under it. The wait fails for a caller that must wait: a
// holder thread keeps the other side meanwhile. Returns the counts the
// failed call must leave, which are the counts before it.
Counts UnderFailure(NotTaken failure, bool shared, const std::function<void(Lock&)>& call)
{
    std::optional<Lock> lock;
    if (failure == NotTaken::eInvalidMutex) {
        const ScopedFault init(Fault::eMutexInit, EAGAIN, 0, 1);
        lock.emplace();
    } else {
        lock.emplace();
    }
    std::unique_ptr<Holder> other;
    if (failure == NotTaken::eWaitFails) {
        other = HoldWith(*lock, shared ? kWriters[3] : kReaders[1]);
        EXPECT_TRUE(other->AwaitHeld());
    }
    const Counts before = CountsOf(*lock);
    {
        std::optional<ScopedFault> fault;
        if (failure == NotTaken::eLockFails)
            fault.emplace(Fault::eMutexLock, EINVAL, 0, 1);
        if (failure == NotTaken::eWaitFails)
            fault.emplace(Fault::eCondWait, EINVAL, FaultOptions{0, -1, false, true});
        call(*lock);
    }
    EXPECT_EQ(CountsOf(*lock), before) << "the failed call changed the counts";
    return before;
}

}  // namespace

// A hold that was not taken is thrown as std::system_error carrying the
// status in the library's category, and leaves nothing held or waiting.
TEST(ReaderWriterLockStd, AHoldNotTakenIsThrownWithTheLibrarysCode)
{
    for (const Entry& entry : kEntries) {
        for (const FailureRow& row : kFailures) {
            if (row.failure == NotTaken::eWaitFails && !entry.blocking)
                continue;
            SCOPED_TRACE(std::string(entry.name) + ", " + row.name);
            const long injected = kyr_test::Injected(Fault::eMutexLock) + kyr_test::Injected(Fault::eCondWait)
                                  + kyr_test::Injected(Fault::eMutexInit);
            UnderFailure(row.failure, entry.shared, [&](Lock& lock) {
                try {
                    const bool taken = entry.take(lock);
                    ADD_FAILURE() << "returned " << taken << " instead of throwing";
                    if (taken)
                        Untake(lock, entry.shared);
                } catch (const std::system_error& error) {
                    EXPECT_EQ(error.code(), std::error_code(row.status, Port_ThrStatusCategory()));
                    EXPECT_EQ(error.code(), static_cast<Port_ThrStatus::Status>(row.status));
                    EXPECT_STREQ(error.code().category().name(), "KYR_Portability");
                    EXPECT_EQ(std::string(error.what()).rfind(entry.name, 0), 0u) << error.what();
                }
            });
            EXPECT_GT(kyr_test::Injected(Fault::eMutexLock) + kyr_test::Injected(Fault::eCondWait)
                          + kyr_test::Injected(Fault::eMutexInit),
                      injected);
        }
    }
}

// The guards throw eGuardLock, like Port_ThrGuard, when the hold was not
// taken, and then release nothing.
TEST(ReaderWriterLockStd, AGuardThatDidNotTakeTheHoldThrowsGuardLock)
{
    for (bool shared : {true, false}) {
        for (const FailureRow& row : kFailures) {
            SCOPED_TRACE(std::string(shared ? "Port_ThrReadGuard, " : "Port_ThrWriteGuard, ") + row.name);
            UnderFailure(row.failure, shared, [&](Lock& lock) {
                try {
                    if (shared)
                        Port_ThrReadGuard guard(&lock);
                    else
                        Port_ThrWriteGuard guard(&lock);
                    ADD_FAILURE() << "the guard was constructed";
                } catch (Port_ThrException::Exception e) {
                    EXPECT_EQ(e, Port_ThrException::eGuardLock);
                }
            });
        }
    }
}

// When the final internal unlock fails after the hold was taken, the
// status-returning operations return eMutexFailed; the adapters and the guards,
// which know the hold was taken, report a hold: nothing thrown, true from the
// tries, and the release later is the only one.
TEST(ReaderWriterLockStd, AHoldTakenDespiteAFailedFinalUnlockIsAHold)
{
    struct Row {
        const char* name;
        bool shared;
        std::function<void(Lock&, std::optional<Port_ThrReadGuard>&, std::optional<Port_ThrWriteGuard>&)> take;
    };
    std::vector<Row> rows;
    for (const Entry& entry : kEntries) {
        rows.push_back({entry.name, entry.shared, [&entry](Lock& l, auto&, auto&) { EXPECT_TRUE(entry.take(l)); }});
    }
    rows.push_back({"Port_ThrReadGuard", true, [](Lock& l, auto& read, auto&) { read.emplace(&l); }});
    rows.push_back({"Port_ThrWriteGuard", false, [](Lock& l, auto&, auto& write) { write.emplace(&l); }});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Lock lock;
        std::optional<Port_ThrReadGuard> read;
        std::optional<Port_ThrWriteGuard> write;
        const long injected = kyr_test::Injected(Fault::eMutexUnlock);
        {
            const ScopedFault unlockFails(Fault::eMutexUnlock, EPERM, FaultOptions{0, 1, true, false});
            try {
                row.take(lock, read, write);
            } catch (const std::system_error& error) {
                ADD_FAILURE() << "threw " << error.what();
            } catch (Port_ThrException::Exception e) {
                ADD_FAILURE() << "threw " << e;
            }
        }
        ASSERT_EQ(kyr_test::Injected(Fault::eMutexUnlock), injected + 1);
        EXPECT_EQ(CountsOf(lock), row.shared ? kReadHeld : kWriteHeld);
        if (read || write) {
            read.reset();
            write.reset();
        } else {
            Untake(lock, row.shared);
        }
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

// The adapters' releases return nothing and ignore every status: a release
// whose final unlock fails has released; one whose first lock fails has not,
// and says nothing.
TEST(ReaderWriterLockStd, TheReleasesIgnoreStatuses)
{
    struct Row {
        const char* name;
        Fault fault;
        bool released;
    };
    const Row rows[] = {
        {"the final unlock fails", Fault::eMutexUnlock, true},
        {"the first lock fails", Fault::eMutexLock, false},
    };
    for (bool shared : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(shared ? "unlock_shared, " : "Exclusive::unlock, ") + row.name);
            Lock lock;
            if (shared)
                lock.lock_shared();
            else
                lock.exclusive().lock();
            const Counts held = CountsOf(lock);
            const long injected = kyr_test::Injected(row.fault);
            {
                const ScopedFault failed(row.fault, EPERM, FaultOptions{0, 1, row.fault == Fault::eMutexUnlock, false});
                Untake(lock, shared);
            }
            EXPECT_EQ(kyr_test::Injected(row.fault), injected + 1);
            EXPECT_EQ(CountsOf(lock), row.released ? kFree : held);
            if (!row.released)
                Untake(lock, shared);
            EXPECT_EQ(CountsOf(lock), kFree);
        }
    }
}

// ---- cancellation and exceptions --------------------------------------------------

namespace {

std::vector<Taker> AllTakers()
{
    std::vector<Taker> takers(std::begin(kReaders), std::end(kReaders));
    takers.insert(takers.end(), std::begin(kWriters), std::end(kWriters));
    return takers;
}

}  // namespace

// A waiter cancelled inside a wrapper's construction unwinds through the
// lock's cleanup: it holds nothing, is off the books, and the wrapper, never
// constructed, releases nothing.
TEST(ReaderWriterLockStd, AWaiterCancelledInsideAWrapperIsTakenOffTheBooks)
{
    for (const Taker& taker : AllTakers()) {
        SCOPED_TRACE(taker.name);
        const bool reader = taker.shared;
        Lock lock;
        ASSERT_EQ(reader ? lock.writeLock() : lock.readLock(), Port_ThrStatus::eOk);
        const Counts held = CountsOf(lock);
        {
            const std::unique_ptr<Holder> waiter = HoldWith(lock, taker);
            ASSERT_TRUE(AwaitWaiting(lock, reader ? 1 : 0, reader ? 0 : 1));
            waiter->Cancel();
            ASSERT_TRUE(waiter->Join());
            EXPECT_TRUE(waiter->cancelled());
            EXPECT_FALSE(waiter->held());
        }
        EXPECT_EQ(CountsOf(lock), held);
        ASSERT_EQ(reader ? lock.writeUnlock() : lock.readUnlock(), Port_ThrStatus::eOk);
        EXPECT_EQ(CountsOf(lock), kFree);
        bool inside = false;
        taker.hold(lock, [&] { inside = true; });
        EXPECT_TRUE(inside);
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

// A holder cancelled while it holds unwinds through its wrapper, which
// releases exactly once: one take of the internal mutex while the holder
// leaves its frames (the holder counts them itself: cancelling and waiting
// for a thread of the library's lock mutexes of the library's too), and the
// lock free. None would leave it held; two would take the mutex twice.
TEST(ReaderWriterLockStd, AHolderCancelledWhileItHoldsReleasesOnce)
{
    for (const Taker& taker : AllTakers()) {
        SCOPED_TRACE(taker.name);
        Lock lock;
        const std::unique_ptr<Holder> holder = HoldWith(lock, taker);
        ASSERT_TRUE(holder->AwaitHeld());
        EXPECT_EQ(CountsOf(lock), taker.shared ? kReadHeld : kWriteHeld);
        holder->Cancel();
        ASSERT_TRUE(holder->Join());
        EXPECT_TRUE(holder->cancelled());
        EXPECT_EQ(holder->locksWhileReleasing(), 1);
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

// The same for an exception leaving the scope.
TEST(ReaderWriterLockStd, AnExceptionLeavingTheScopeReleasesOnce)
{
    for (const Taker& taker : AllTakers()) {
        SCOPED_TRACE(taker.name);
        Lock lock;
        long locks = 0;
        try {
            taker.hold(lock, [&] {
                EXPECT_EQ(CountsOf(lock), taker.shared ? kReadHeld : kWriteHeld);
                locks = Calls(Fault::eMutexLock);
                throw std::runtime_error("leaving");
            });
            ADD_FAILURE() << "nothing was thrown";
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(Calls(Fault::eMutexLock), locks + 1);
        EXPECT_EQ(CountsOf(lock), kFree);
    }
}

#if KYR_PORTABILITY_CHECKED
// ---- the checked build ------------------------------------------------------------

// The checked build's records see a hold taken through any entry as the
// status-returning operations' own: any entry may release it. A hold an entry did
// not record would make the release a caller error and abort.
TEST(ReaderWriterLockStdChecked, EveryEntryReleasesAHoldTakenThroughAnyOther)
{
    struct Way {
        const char* name;
        void (*call)(Lock&);
    };
    const Way readTakes[] = {
        {"readLock", [](Lock& l) { ASSERT_EQ(l.readLock(), Port_ThrStatus::eOk); }},
        {"lock", [](Lock& l) { ASSERT_EQ(l.lock(), Port_ThrStatus::eOk); }},
        {"lock_shared", [](Lock& l) { l.lock_shared(); }},
        {"try_lock_shared", [](Lock& l) { ASSERT_TRUE(l.try_lock_shared()); }},
    };
    const Way readReleases[] = {
        {"readUnlock", [](Lock& l) { EXPECT_EQ(l.readUnlock(), Port_ThrStatus::eOk); }},
        {"unlock", [](Lock& l) { EXPECT_EQ(l.unlock(), Port_ThrStatus::eOk); }},
        {"unlock_shared", [](Lock& l) { l.unlock_shared(); }},
    };
    const Way writeTakes[] = {
        {"writeLock", [](Lock& l) { ASSERT_EQ(l.writeLock(), Port_ThrStatus::eOk); }},
        {"Exclusive::lock", [](Lock& l) { l.exclusive().lock(); }},
        {"Exclusive::try_lock", [](Lock& l) { ASSERT_TRUE(l.exclusive().try_lock()); }},
    };
    const Way writeReleases[] = {
        {"writeUnlock", [](Lock& l) { EXPECT_EQ(l.writeUnlock(), Port_ThrStatus::eOk); }},
        {"unlock", [](Lock& l) { EXPECT_EQ(l.unlock(), Port_ThrStatus::eOk); }},
        {"Exclusive::unlock", [](Lock& l) { l.exclusive().unlock(); }},
    };
    Lock lock;
    for (const Way& take : readTakes) {
        for (const Way& release : readReleases) {
            SCOPED_TRACE(std::string(take.name) + " then " + release.name);
            take.call(lock);
            release.call(lock);
            EXPECT_EQ(CountsOf(lock), kFree);
        }
    }
    for (const Way& take : writeTakes) {
        for (const Way& release : writeReleases) {
            SCOPED_TRACE(std::string(take.name) + " then " + release.name);
            take.call(lock);
            release.call(lock);
            EXPECT_EQ(CountsOf(lock), kFree);
        }
    }
}

// A caller error committed through an entry is reported under its name.
TEST(ReaderWriterLockStdChecked, AnErrorThroughAnEntryIsNamedAfterIt)
{
    struct Row {
        const char* name;
        void (*error)();
        const char* report;  // POSIX extended regular expression
    };
    const Row rows[] = {
        {"unlock_shared without a read hold",
         [] {
             Lock lock;
             lock.unlock_shared();
         },
         "Port_ThrReaderWriterLock::unlock_shared: the calling thread [0-9]+ holds no read lock of this lock"},
        {"Exclusive::unlock by a thread that is not the writer",
         [] {
             Lock lock;
             lock.exclusive().unlock();
         },
         "Port_ThrReaderWriterLock::Exclusive::unlock: the calling thread [0-9]+ is not the writer of this lock"},
        {"Exclusive::lock by the writer",
         [] {
             Lock lock;
             lock.exclusive().lock();
             lock.exclusive().lock();
         },
         "Port_ThrReaderWriterLock::Exclusive::lock: the calling thread [0-9]+ holds the write lock of this lock "
         "and would wait for itself"},
        {"Port_ThrWriteGuard by a reader",
         [] {
             Lock lock;
             lock.lock_shared();
             const Port_ThrWriteGuard guard(&lock);
         },
         "Port_ThrWriteGuard: the calling thread [0-9]+ holds a read lock of this lock and would wait for itself"},
        {"lock_shared by the holder of a Port_ThrWriteGuard",
         [] {
             Lock lock;
             const Port_ThrWriteGuard guard(&lock);
             lock.lock_shared();
         },
         "Port_ThrReaderWriterLock::lock_shared: the calling thread [0-9]+ holds the write lock of this lock and "
         "would wait for itself"},
    };
    GTEST_FLAG_SET(death_test_style, kyr_test::CanReexecute() ? "threadsafe" : "fast");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DEATH(row.error(), row.report);
    }
}
#endif

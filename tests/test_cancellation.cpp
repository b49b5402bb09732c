// Cancellation and exit of the library's threads, through its own interface
// only, so that every cancellation mode and platform runs the same checks:
// a cancelled thread unwinds at each of the library's cancellation points,
// whether the request came before the point or while the thread waited
// there, and leaves every lock as the library promises; exit() unwinds and
// its value reaches join(); a request made with cancellation off waits; a
// barrier waits with cancellation off; the cancellable sleep never ends
// early.

#include <gtest/gtest.h>

#include <Port_ThrBarrier.h>
#include <Port_ThrCondition.h>
#include <Port_ThrGuard.h>
#include <Port_ThrMutex.h>
#include <Port_ThrReaderWriterLock.h>
#include <Port_ThrRecursiveLock.h>
#include <Port_ThrThread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "TestSupport.h"
#include "ThreadSupport.h"
#if !KYR_PORTABILITY_LIBRARY_CANCELLATION
#include "Reexecute.h"
#endif

namespace {

using kyr_test::Signal;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a cancelled thread may take to end. The library acts on a
// request at once, or within 100 ms when the request met the thread between
// its test and its block; the rest is slack for loaded and emulated
// machines.
constexpr seconds kEndBound(10);

int gExitValue;

// Everything a thread of the table below may block on, and what the row's
// check looks at afterwards. The main thread holds what the waiter waits
// for.
struct Scene {
    Port_ThrMutex mutex;
    Port_ThrCondition condition{&mutex};
    Port_ThrReaderWriterLock rw;
    Port_ThrRecursiveLock recursive;
    Signal parkedRelease;
    std::unique_ptr<Port_ThrThread> parked;  // a thread that ends only when told

    // Set by the thread under test.
    Signal ready;             // past its handshake, about to block
    Signal unwound;           // its outermost frame was left
    std::atomic<int> destroyed{0};
    std::atomic<bool> pastTheBlock{false};
    std::atomic<int> callableCopies{0};  // callables alive
    std::atomic<bool> gateOpen{false};   // the creator has sent its request

    void StartParked()
    {
        parked.reset(new Port_ThrThread([this] {
            Port_ThrThread::disableCancelState();
            parkedRelease.Wait();
        }));
    }
};

// Counts the live copies of the callable a thread runs: each must be
// destroyed exactly once, however the thread ends.
struct Tracked {
    explicit Tracked(Scene* scene) : mpScene(scene) { ++mpScene->callableCopies; }
    Tracked(const Tracked& other) : mpScene(other.mpScene) { ++mpScene->callableCopies; }
    ~Tracked() { --mpScene->callableCopies; }
    Scene* mpScene;
};

enum class When {
    eBefore,  // requested before the thread reaches the point (it runs with cancellation off until then)
    eWhile,   // requested while the thread waits there
};

struct Row {
    const char* name;
    void (*hold)(Scene&);     // main thread, before the start: what keeps the waiter waiting
    void (*block)(Scene&);    // the thread: the cancellation point, which only cancellation leaves
    bool (*waiting)(Scene&);  // main thread: true once the waiter waits (null: no such sign)
    void (*check)(Scene&);    // main thread, after the thread has ended
};

// A condition wait's waiter holds the mutex until it blocks, so the main
// thread gets it only once the waiter waits; and then sends the request
// holding the waiter's mutex.
bool MutexReleasedByWaiter(Scene& s)
{
    if (s.mutex.lock() != Port_ThrStatus::eOk)
        return false;
    return true;  // unlocked by the test once the request is sent
}

void MutexFree(Scene& s)
{
    ASSERT_EQ(s.mutex.trylock(), Port_ThrStatus::eOk) << "the unwinding left the mutex held";
    EXPECT_EQ(s.mutex.unlock(), Port_ThrStatus::eOk);
}

void Nothing(Scene&) {}

const Row kRows[] = {
    {"Port_ThrCondition::wait", Nothing,
     [](Scene& s) {
         Port_ThrGuard<Port_ThrMutex> guard(&s.mutex);
         s.ready.Set();
         for (;;)
             s.condition.wait();
     },
     MutexReleasedByWaiter, MutexFree},
    {"Port_ThrCondition::timedWait(ms)", Nothing,
     [](Scene& s) {
         Port_ThrGuard<Port_ThrMutex> guard(&s.mutex);
         s.ready.Set();
         for (;;)
             s.condition.timedWait(60000);
     },
     MutexReleasedByWaiter, MutexFree},
    {"Port_ThrCondition::wait(predicate)", Nothing,
     [](Scene& s) {
         Port_ThrGuard<Port_ThrMutex> guard(&s.mutex);
         s.ready.Set();
         s.condition.wait([] { return false; });
     },
     MutexReleasedByWaiter, MutexFree},
    {"Port_ThrCondition::timedWait(duration, predicate)", Nothing,
     [](Scene& s) {
         Port_ThrGuard<Port_ThrMutex> guard(&s.mutex);
         s.ready.Set();
         for (;;)
             s.condition.timedWait(seconds(60), [] { return false; });
     },
     MutexReleasedByWaiter, MutexFree},
    {"Port_ThrReaderWriterLock::readLock", [](Scene& s) { ASSERT_EQ(s.rw.writeLock(), Port_ThrStatus::eOk); },
     [](Scene& s) {
         s.ready.Set();
         s.rw.readLock();
     },
     [](Scene& s) { return s.rw.getWaitReaderCount() == 1; },
     [](Scene& s) {
         EXPECT_EQ(s.rw.getWaitReaderCount(), 0);
         EXPECT_EQ(s.rw.getActiveReaderCount(), 0);
         ASSERT_EQ(s.rw.writeUnlock(), Port_ThrStatus::eOk);
         ASSERT_EQ(s.rw.writeTrylock(), Port_ThrStatus::eOk) << "the cancelled reader was left on the books";
         EXPECT_EQ(s.rw.writeUnlock(), Port_ThrStatus::eOk);
     }},
    {"Port_ThrReaderWriterLock::writeLock", [](Scene& s) { ASSERT_EQ(s.rw.readLock(), Port_ThrStatus::eOk); },
     [](Scene& s) {
         s.ready.Set();
         s.rw.writeLock();
     },
     [](Scene& s) { return s.rw.getWaitWriterCount() == 1; },
     [](Scene& s) {
         EXPECT_EQ(s.rw.getWaitWriterCount(), 0);
         EXPECT_FALSE(s.rw.isWriterActive());
         ASSERT_EQ(s.rw.readUnlock(), Port_ThrStatus::eOk);
         ASSERT_EQ(s.rw.writeTrylock(), Port_ThrStatus::eOk) << "the cancelled writer was left on the books";
         EXPECT_EQ(s.rw.writeUnlock(), Port_ThrStatus::eOk);
     }},
    {"Port_ThrReadGuard", [](Scene& s) { ASSERT_EQ(s.rw.writeLock(), Port_ThrStatus::eOk); },
     [](Scene& s) {
         s.ready.Set();
         Port_ThrReadGuard guard(&s.rw);
     },
     [](Scene& s) { return s.rw.getWaitReaderCount() == 1; },
     [](Scene& s) {
         EXPECT_EQ(s.rw.getWaitReaderCount(), 0);
         ASSERT_EQ(s.rw.writeUnlock(), Port_ThrStatus::eOk);
         EXPECT_EQ(s.rw.getActiveReaderCount(), 0);
     }},
    {"Port_ThrRecursiveLock::lock", [](Scene& s) { ASSERT_EQ(s.recursive.lock(), Port_ThrStatus::eOk); },
     [](Scene& s) {
         s.ready.Set();
         s.recursive.lock();
     },
     nullptr,
     [](Scene& s) {
         ASSERT_EQ(s.recursive.unlock(), Port_ThrStatus::eOk);
         // Free again, and not left to the cancelled waiter.
         Port_ThrThread other([&s] {
             if (s.recursive.lock() == Port_ThrStatus::eOk)
                 s.recursive.unlock();
         });
         EXPECT_EQ(other.join(), nullptr);
         EXPECT_EQ(s.recursive.unlock(), Port_ThrStatus::eNotOwner);
     }},
    {"Port_ThrThread::join", [](Scene& s) { s.StartParked(); },
     [](Scene& s) {
         s.ready.Set();
         s.parked->join();
     },
     nullptr,
     [](Scene& s) {
         // A join cut short leaves the thread joinable.
         s.parkedRelease.Set();
         EXPECT_EQ(s.parked->join(), nullptr);
     }},
    {"Port_ThrThread::waitForEnd", [](Scene& s) { s.StartParked(); },
     [](Scene& s) {
         s.ready.Set();
         s.parked->waitForEnd();
     },
     nullptr,
     [](Scene& s) {
         s.parkedRelease.Set();
         EXPECT_EQ(s.parked->join(), nullptr);
     }},
    {"Port_ThrThread::sleep(ms)", Nothing,
     [](Scene& s) {
         s.ready.Set();
         Port_ThrThread::sleep(600000);
     },
     nullptr, Nothing},
    {"Port_ThrThread::sleep(duration)", Nothing,
     [](Scene& s) {
         s.ready.Set();
         Port_ThrThread::sleep(std::chrono::minutes(10));
     },
     nullptr, Nothing},
    {"Port_ThrThread::testCancel", Nothing,
     [](Scene& s) {
         s.ready.Set();
         for (;;)
             Port_ThrThread::testCancel();
     },
     nullptr, Nothing},
    {"Port_ThrThread::yield", Nothing,
     [](Scene& s) {
         s.ready.Set();
         for (;;)
             Port_ThrThread::yield();
     },
     nullptr, Nothing},
};

struct Case {
    const Row* row;
    When when;
};

class CancelledAt : public ::testing::TestWithParam<Case> {
};

}  // namespace

// The thread keeps two objects on its stack and runs a callable the library
// owns; cancelled at the row's point it leaves its frames by unwinding
// (neither object survives, nothing after the point runs), its callable is
// destroyed exactly once, and the row's lock is as the library promises.
TEST_P(CancelledAt, UnwindsAndLeavesTheLockUsable)
{
    const Row& row = *GetParam().row;
    const When when = GetParam().when;
    const kyr_test::Watchdog watchdog;
    Scene s;
    row.hold(s);
    if (::testing::Test::HasFatalFailure())
        return;
    Port_ThrThread thread([tracked = Tracked(&s), when, &row] {
        Scene& scene = *tracked.mpScene;
        struct Outermost {
            Scene* mpScene;
            ~Outermost() { mpScene->unwound.Set(); }
        } outermost{&scene};
        struct Counted {
            std::atomic<int>* mpCount;
            ~Counted() { ++*mpCount; }
        } counted{&scene.destroyed};
        if (when == When::eBefore) {
            // No cancellation point until the row's: the request waits.
            Port_ThrThread::disableCancelState();
            scene.ready.Set();
            while (!scene.gateOpen.load())
                std::this_thread::yield();
            Port_ThrThread::enableCancelState();
        }
        row.block(scene);
        scene.pastTheBlock = true;
    });
    if (when == When::eBefore) {
        ASSERT_TRUE(s.ready.Wait());
        thread.cancel();
        s.gateOpen = true;
    } else {
        ASSERT_TRUE(s.ready.Wait());
        bool holdsMutex = false;
        if (row.waiting == MutexReleasedByWaiter)
            holdsMutex = MutexReleasedByWaiter(s);
        else if (row.waiting != nullptr)
            ASSERT_TRUE(kyr_test::Eventually([&] { return row.waiting(s); }));
        else
            std::this_thread::sleep_for(milliseconds(20));  // most likely blocked by now; either way sound
        thread.cancel();
        if (holdsMutex) {
            ASSERT_EQ(s.mutex.unlock(), Port_ThrStatus::eOk);
        }
    }
    ASSERT_TRUE(thread.waitForEnd(kEndBound)) << "the cancelled thread did not end";
    EXPECT_TRUE(s.unwound.IsSet());
    EXPECT_EQ(s.destroyed.load(), 1);
    EXPECT_FALSE(s.pastTheBlock.load());
    EXPECT_EQ(s.callableCopies.load(), 0);
    EXPECT_EQ(thread.join(), nullptr);  // cancelled: at once, as described
    row.check(s);
    if (s.parked) {
        s.parkedRelease.Set();
        s.parked->waitForEnd();
    }
}

INSTANTIATE_TEST_SUITE_P(, CancelledAt, ::testing::ValuesIn([] {
                             std::vector<Case> cases;
                             for (const Row& row : kRows) {
                                 cases.push_back({&row, When::eBefore});
                                 cases.push_back({&row, When::eWhile});
                             }
                             return cases;
                         }()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.row->name;
                             std::string out;
                             for (char c : name)
                                 if (std::isalnum(static_cast<unsigned char>(c)))
                                     out += c;
                             return out + (info.param.when == When::eBefore ? "_RequestedBefore" : "_RequestedWhileWaiting");
                         });

// exit() unwinds the calling thread from any depth, as cancellation does,
// and join() returns its value; the callable is destroyed once.
TEST(CancellationExit, UnwindsAndJoinReturnsTheValue)
{
    const kyr_test::Watchdog watchdog;
    Scene s;
    kyr_test::Self self;
    Port_ThrThread thread([tracked = Tracked(&s), &self] {
        Scene& scene = *tracked.mpScene;
        struct Outermost {
            Scene* mpScene;
            ~Outermost() { mpScene->unwound.Set(); }
        } outermost{&scene};
        Port_ThrGuard<Port_ThrMutex> guard(&scene.mutex);
        [&] { self.Get()->exit(&gExitValue); }();
        scene.pastTheBlock = true;
    });
    self.Publish(&thread);
    EXPECT_EQ(thread.join(), &gExitValue);
    EXPECT_TRUE(s.unwound.IsSet());
    EXPECT_FALSE(s.pastTheBlock.load());
    EXPECT_EQ(s.callableCopies.load(), 0);
    MutexFree(s);
}

// A thread that catches the unwinding and carries on: in the library's own
// mode it meets the request again at its next cancellation point, and is
// unwound from there; the native unwinding of glibc cannot be swallowed,
// and the process is aborted instead.
TEST(CancellationSwallowed, IsActedOnAgainAtTheNextPoint)
{
    const kyr_test::Watchdog watchdog;
    auto scene = [] {
        Scene s;
        Port_ThrThread thread([&s] {
            struct Outermost {
                Scene* mpScene;
                ~Outermost() { mpScene->unwound.Set(); }
            } outermost{&s};
            Port_ThrThread::disableCancelState();
            s.ready.Set();
            while (!s.gateOpen.load())
                std::this_thread::yield();
            Port_ThrThread::enableCancelState();
            try {
                Port_ThrThread::testCancel();
            } catch (...) {
                ++s.destroyed;  // swallowed
            }
            Port_ThrThread::sleep(milliseconds(1));
            s.pastTheBlock = true;
        });
        EXPECT_TRUE(s.ready.Wait());
        thread.cancel();
        s.gateOpen = true;
        EXPECT_TRUE(thread.waitForEnd(kEndBound));
        EXPECT_EQ(s.destroyed.load(), 1);
        EXPECT_TRUE(s.unwound.IsSet());
        EXPECT_FALSE(s.pastTheBlock.load());
    };
#if KYR_PORTABILITY_LIBRARY_CANCELLATION
    scene();
#else
    GTEST_FLAG_SET(death_test_style, kyr_test::CanReexecute() ? "threadsafe" : "fast");
    EXPECT_DEATH(scene(), "");
#endif
}

// A participant cancelled while it waits at a barrier is released with the
// others, and is cancelled only at its next cancellation point.
TEST(CancellationBarrier, AParticipantIsCancelledOnlyAfterTheRelease)
{
    const kyr_test::Watchdog watchdog;
    Port_ThrBarrier barrier(2);
    std::atomic<int> waited{-1};
    Signal arrived;
    Signal unwound;
    Port_ThrThread participant([&] {
        struct Outermost {
            Signal* mpUnwound;
            ~Outermost() { mpUnwound->Set(); }
        } outermost{&unwound};
        arrived.Set();
        waited = barrier.wait();
        Port_ThrThread::testCancel();
        waited = 99;  // never: the request ends it at testCancel
    });
    ASSERT_TRUE(arrived.Wait());
    std::this_thread::sleep_for(milliseconds(20));  // most likely inside wait(); either way sound
    participant.cancel();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(unwound.IsSet()) << "cancelled while it waited at the barrier";
    EXPECT_EQ(barrier.wait(), Port_ThrStatus::eOk);
    ASSERT_TRUE(participant.waitForEnd(kEndBound));
    EXPECT_EQ(waited.load(), Port_ThrStatus::eOk);
    EXPECT_TRUE(unwound.IsSet());
}

// Requests sent at random moments against a thread that waits on a
// condition over and over: each takes effect, none is lost, whether it met
// the thread entering, inside or leaving its wait.
TEST(CancellationRace, NoRequestIsLost)
{
    const kyr_test::Watchdog watchdog;
    std::mt19937 random(kyr_test::StressSeed());
    for (int i = 0; i < 200; ++i) {
        Port_ThrMutex mutex;
        Port_ThrCondition condition(&mutex);
        std::atomic<bool> started{false};
        Port_ThrThread thread([&] {
            started = true;
            for (;;) {
                Port_ThrGuard<Port_ThrMutex> guard(&mutex);
                condition.wait();
            }
        });
        while (!started.load())
            std::this_thread::yield();
        const int spins = static_cast<int>(random() % 2000);
        for (int spin = 0; spin < spins; ++spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        if (random() % 2 == 0)
            condition.signal();  // a wake-up racing the request
        thread.cancel();
        ASSERT_TRUE(thread.waitForEnd(kEndBound)) << "request " << i << " was lost";
    }
}

// The sleep never ends before its time on the monotonic clock, in any form;
// zero or a negative duration returns at once.
TEST(ThreadSleep, NeverEndsEarly)
{
    using Clock = std::chrono::steady_clock;
    struct Row {
        const char* name;
        void (*sleep)();
        Clock::duration least;
    };
    const Row rows[] = {
        {"30 ms", [] { Port_ThrThread::sleep(30u); }, milliseconds(30)},
        {"30 ms as a duration", [] { Port_ThrThread::sleep(milliseconds(30)); }, milliseconds(30)},
        {"2500 us", [] { Port_ThrThread::sleep(std::chrono::microseconds(2500)); }, std::chrono::microseconds(2500)},
        {"0.02 s in double", [] { Port_ThrThread::sleep(std::chrono::duration<double>(0.02)); }, milliseconds(20)},
        {"0", [] { Port_ThrThread::sleep(0u); }, Clock::duration::zero()},
        {"-5 s", [] { Port_ThrThread::sleep(seconds(-5)); }, Clock::duration::zero()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Clock::time_point start = Clock::now();
        row.sleep();
        const Clock::duration slept = Clock::now() - start;
        EXPECT_GE(slept, row.least);
        EXPECT_LT(slept, row.least + seconds(5));
    }
    Port_ThrThread::yield();
}

// ---- waiting for a thread's end ---------------------------------------------

namespace {

// What a thread uses of its creator's, touched once more as the thread's
// last act, by a destructor that first takes its time: a wait that returned
// before the end would let the creator free the block while it is still to
// be written (AddressSanitizer reports that write; every build sees the
// mark missing).
struct Borrowed {
    std::atomic<bool> lastTouchDone{false};
    char bytes[64] = {};
};

struct LastTouch {
    Borrowed* mpBorrowed;
    ~LastTouch()
    {
        std::this_thread::sleep_for(milliseconds(50));
        mpBorrowed->bytes[0] = 1;
        mpBorrowed->lastTouchDone = true;
    }
};

}  // namespace

// Cancel, wait for the end, then free what the thread used: the wait
// returns only once the thread has unwound and its callable is gone, which
// join() after cancel() does not wait for. Also for a detached thread, and
// for one that ends by itself.
TEST(ThreadWaitForEnd, ReturnsOnlyOnceTheThreadHasEnded)
{
    const kyr_test::Watchdog watchdog;
    struct Row {
        const char* name;
        bool detach;
        bool cancel;
    };
    const Row rows[] = {
        {"cancelled", false, true},
        {"detached, then cancelled", true, true},
        {"detached, ending by itself", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Borrowed> borrowed(new Borrowed);
        Signal running;
        std::atomic<int> callables{0};
        struct Counted {
            std::atomic<int>* mpCount;
            explicit Counted(std::atomic<int>* count) : mpCount(count) { ++*mpCount; }
            Counted(const Counted& other) : mpCount(other.mpCount) { ++*mpCount; }
            ~Counted() { --*mpCount; }
        };
        const bool cancel = row.cancel;
        Port_ThrThread thread([used = borrowed.get(), &running, counted = Counted(&callables), cancel] {
            LastTouch last{used};
            running.Set();
            if (cancel) {
                for (;;)
                    Port_ThrThread::sleep(seconds(1));
            }
        });
        ASSERT_TRUE(running.Wait());
        if (row.detach) {
            ASSERT_EQ(thread.detach(), Port_ThrStatus::eOk);
        }
        if (row.cancel) {
            thread.cancel();
            EXPECT_EQ(thread.join(), nullptr);  // at once: it does not wait
        }
        thread.waitForEnd();
        EXPECT_TRUE(borrowed->lastTouchDone.load()) << "the wait returned before the thread's end";
        EXPECT_EQ(callables.load(), 0) << "the wait returned before the callable was destroyed";
        borrowed.reset();
        EXPECT_TRUE(thread.waitForEnd(seconds(0)));
    }
}

// A thread that does not end: the timed form gives up after its timeout,
// never before, and waits again; the wait reaps nothing, so join() returns
// the exit value afterwards, and waiting for its own end is refused.
TEST(ThreadWaitForEnd, TheTimedFormTimesOutAndTheThreadStaysJoinable)
{
    const kyr_test::Watchdog watchdog;
    Signal release;
    std::atomic<int> selfWait{-1};
    kyr_test::Self self;
    Port_ThrThread thread([&] {
        try {
            self.Get()->waitForEnd();
        } catch (Port_ThrException::Exception e) {
            selfWait = e;
        }
        Port_ThrThread::disableCancelState();
        release.Wait();
        self.Get()->exit(&gExitValue);
    });
    self.Publish(&thread);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(thread.waitForEnd(milliseconds(50)));
    EXPECT_GE(Clock::now() - start, milliseconds(50));
    EXPECT_FALSE(thread.waitForEnd(std::chrono::microseconds(100)));
    release.Set();
    EXPECT_TRUE(thread.waitForEnd(kEndBound));
    EXPECT_EQ(selfWait.load(), Port_ThrException::eJoinFailed);
    EXPECT_EQ(thread.join(), &gExitValue);
}

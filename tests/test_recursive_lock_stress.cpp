// Randomized stress of the recursive lock: threads take it at random depths
// while others are cancelled at random moments, some of them in their wait
// for the lock. Shadow counters check that the holder is exclusive and that
// every status is right; a cancelled thread is replaced by a fresh one. The
// workers are threads of the library's, cancelled through Port_ThrThread,
// in every cancellation mode.
//
// KYR_STRESS_SECONDS sets the duration (default 2), KYR_STRESS_SEED the
// seed. A run that stops making progress fails instead of hanging.
//
// Whether a random cancellation meets a waiter depends on the scheduling:
// with fewer free processors than workers (an emulator, a loaded machine) a
// worker seldom finds the lock taken. So one cancellation is sure to: with
// the lock held by the test, every worker comes to wait, and one of them is
// cancelled there.

#include <gtest/gtest.h>

#include <Port_ThrRecursiveLock.h>

#include <Port_ThrThread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "ThreadSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using kyr_test::StressSeconds;
using kyr_test::StressSeed;

constexpr int kWorkers = 4;
constexpr int kMaxDepth = 4;
// With no acquisition for this long the lock has stranded its waiters.
constexpr std::chrono::seconds kStall(30);

struct Shared {
    Port_ThrRecursiveLock lock;
    std::atomic<bool> stop{false};
    std::atomic<int> inside{0};   // threads that believe they hold the lock
    std::atomic<int> holder{-1};  // slot of the believed holder
    std::atomic<long> acquisitions{0};
    std::atomic<long> exclusionFaults{0};
    std::atomic<long> statusFaults{0};
    std::atomic<bool> waiting[kWorkers] = {};  // slot is inside its outermost lock()
};

struct Worker {
    Shared* shared;
    int slot;
    unsigned seed;
    std::unique_ptr<kyr_test::Cancellable> thread;  // a thread of the library's
    std::atomic<bool> retire{false};                // leave the loop: a request that meets no wait ends it
};

void Check(bool ok, std::atomic<long>& faults)
{
    if (!ok)
        faults.fetch_add(1);
}

// Cancellation is enabled only around the outermost lock(), so a request is
// acted on in its wait (or, if it never has to wait, at the end of the run):
// a worker is never cancelled while it holds the lock.
void WorkerMain(Worker& w)
{
    Shared& s = *w.shared;
    Port_ThrThread::disableCancelState();
    std::minstd_rand rng(w.seed);
    while (!s.stop.load() && !w.retire.load()) {
        const int depth = 1 + static_cast<int>(rng() % kMaxDepth);

        s.waiting[w.slot].store(true);
        Port_ThrThread::enableCancelState();
        const int status = s.lock.lock();
        Port_ThrThread::disableCancelState();
        s.waiting[w.slot].store(false);
        Check(status == Port_ThrStatus::eOk, s.statusFaults);

        Check(s.inside.fetch_add(1) == 0, s.exclusionFaults);
        s.holder.store(w.slot);
        for (int d = 1; d < depth; ++d)
            Check(s.lock.lock() == Port_ThrStatus::eOk, s.statusFaults);
        for (unsigned spin = rng() % 64; spin > 0; --spin)
            Check(s.holder.load() == w.slot && s.inside.load() == 1, s.exclusionFaults);
        for (int d = 1; d < depth; ++d)
            Check(s.lock.unlock() == Port_ThrStatus::eOk, s.statusFaults);
        s.inside.fetch_sub(1);
        Check(s.lock.unlock() == Port_ThrStatus::eOk, s.statusFaults);
        s.acquisitions.fetch_add(1);

        if (rng() % 16 == 0)
            Check(s.lock.unlock() == Port_ThrStatus::eNotOwner, s.statusFaults);
        if (rng() % 4 == 0)
            std::this_thread::yield();
    }
    // A request that never met a wait is acted on here.
    Port_ThrThread::enableCancelState();
    Port_ThrThread::testCancel();
}

void Start(Worker& w)
{
    w.retire.store(false);
    w.thread.reset(new kyr_test::Cancellable([&w] { WorkerMain(w); }));
}

// Reports and ends the process: threads stranded in the lock cannot be
// joined, so failing the run is the only alternative to hanging it.
[[noreturn]] void Stalled(const Shared& s, const char* where)
{
    std::fprintf(stderr, "stress stalled %s: acquisitions %ld, inside %d, holder %d\n", where, s.acquisitions.load(),
                 s.inside.load(), s.holder.load());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// How a worker ended.
struct Ending {
    bool cancelled;   // it never got past its function
    bool wasWaiting;  // it ended inside its outermost lock()
    bool unwound;     // its outermost frame was left, by return or unwinding
};

// Waits for the worker's end, polling so that a stall is noticed.
Ending Join(Shared& s, Worker& w)
{
    long seen = s.acquisitions.load();
    auto progress = Clock::now();
    const auto retireAt = Clock::now() + std::chrono::milliseconds(200);
    while (!w.thread->awaitEnd(std::chrono::milliseconds(1))) {
        if (Clock::now() > retireAt)
            w.retire.store(true);
        const long now = s.acquisitions.load();
        if (now != seen) {
            seen = now;
            progress = Clock::now();
        } else if (Clock::now() - progress > kStall) {
            Stalled(s, "joining a worker");
        }
    }
    const Ending ending{w.thread->cancelled(), s.waiting[w.slot].load(), w.thread->unwound()};
    s.waiting[w.slot].store(false);
    return ending;
}

// A worker cancelled in its wait whose own frame was not unwound ended
// without running the cleanup of any frame on its stack, the lock's among
// them: the platform's fault (kyr_test::kCancelledWaitNotUnwound), which
// the lock's cleanup cannot undo, since it never ran (in the library mode,
// where the library unwinds the thread, a failure). A worker that was not
// unwound otherwise is a failure like any other.
bool NotUnwoundInWait(const Ending& ending)
{
    return ending.cancelled && ending.wasWaiting && !ending.unwound;
}

}  // namespace

TEST(RecursiveLockStress, ExclusiveHolderUnderNestingAndRandomCancellation)
{
    const unsigned seed = StressSeed();
    RecordProperty("seed", static_cast<int>(seed));
    SCOPED_TRACE(testing::Message() << "KYR_STRESS_SEED=" << seed);
    std::mt19937 rng(seed);

    // On the heap, and freed only once every worker is joined: a test that
    // ends early (a failed assertion, the platform's fault) leaves workers
    // running or stuck in the lock, and what they use must outlive it.
    Shared* shared = new Shared;
    Worker* workers = new Worker[kWorkers];
    Shared& s = *shared;
    for (int i = 0; i < kWorkers; ++i) {
        workers[i].shared = &s;
        workers[i].slot = i;
        workers[i].seed = static_cast<unsigned>(rng());
        Start(workers[i]);
    }

    long cancelled = 0;
    long cancelledInWait = 0;
    // Counts one ended victim; false when the platform's fault ended it.
    auto count = [&](Worker& victim) {
        const Ending ending = Join(s, victim);
        if (NotUnwoundInWait(ending))
            return false;
        EXPECT_TRUE(ending.unwound) << "worker " << victim.slot << " ended without leaving its frame";
        if (ending.cancelled) {
            ++cancelled;
            cancelledInWait += ending.wasWaiting ? 1 : 0;
        }
        victim.seed = static_cast<unsigned>(rng());
        Start(victim);
        return true;
    };
    // What the lock did up to the fault still counts.
    auto platformFault = [&] {
        EXPECT_EQ(s.exclusionFaults.load(), 0);
        EXPECT_EQ(s.statusFaults.load(), 0);
        return "a worker cancelled in its wait for the lock, after " + std::to_string(cancelled) + " cancellations";
    };

    // The sure one: the lock held here, every worker in its outermost
    // lock(), where nothing but the native wait is a cancellation point. A
    // worker counts as inside lock() from just before the call, so the
    // victim may not have reached its wait yet when the request is sent and
    // the lock released; it then takes the lock without waiting, and the
    // scene is played again, a few times at most.
    {
        bool metAWait = false;
        for (int attempt = 0; attempt < 8 && !metAWait; ++attempt) {
            ASSERT_EQ(s.lock.lock(), Port_ThrStatus::eOk);
            const bool allWaiting = kyr_test::Eventually([&] {
                for (int i = 0; i < kWorkers; ++i) {
                    if (!s.waiting[i].load())
                        return false;
                }
                return true;
            });
            Worker& victim = workers[rng() % kWorkers];
            if (allWaiting)
                victim.thread->cancel();
            ASSERT_EQ(s.lock.unlock(), Port_ThrStatus::eOk);
            ASSERT_TRUE(allWaiting) << "the workers never all waited for the held lock";
            const long before = cancelledInWait;
            if (!count(victim))
                KYR_CANCELLED_WAIT_NOT_UNWOUND(platformFault());
            metAWait = cancelledInWait == before + 1;
        }
        ASSERT_TRUE(metAWait) << "no worker cancelled while waiting for the held lock was cancelled in its wait";
    }

    const auto end = Clock::now() + std::chrono::duration<double>(StressSeconds(2.0));
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        Worker& victim = workers[rng() % kWorkers];
        victim.thread->cancel();
        if (!count(victim))
            KYR_CANCELLED_WAIT_NOT_UNWOUND(platformFault());
    }
    s.stop.store(true);
    for (int i = 0; i < kWorkers; ++i) {
        const Ending ending = Join(s, workers[i]);
        EXPECT_TRUE(ending.unwound) << "worker " << i << " ended without leaving its frame";
    }

    EXPECT_EQ(s.exclusionFaults.load(), 0);
    EXPECT_EQ(s.statusFaults.load(), 0);
    EXPECT_EQ(s.inside.load(), 0);
    EXPECT_GT(s.acquisitions.load(), 0);
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(cancelledInWait, 0) << "no cancellation reached a waiter";
    // Free at the end: nobody holds it, and it is taken at once.
    EXPECT_EQ(s.lock.unlock(), Port_ThrStatus::eNotOwner);
    EXPECT_EQ(s.lock.lock(), Port_ThrStatus::eOk);
    EXPECT_EQ(s.lock.unlock(), Port_ThrStatus::eOk);
    std::printf("KYR-FIGURES recursive lock stress: seed %u, %ld acquisitions, %ld cancelled (%ld in their wait)\n",
                seed, s.acquisitions.load(), cancelled, cancelledInWait);
    delete[] workers;
    delete shared;
}

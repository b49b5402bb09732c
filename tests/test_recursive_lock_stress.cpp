// Randomized stress of the recursive lock: threads take it at random depths
// while others are cancelled at random moments, some of them in their wait
// for the lock. Shadow counters check that the holder is exclusive and that
// every status is right; a cancelled thread is replaced by a fresh one.
//
// KYR_STRESS_SECONDS sets the duration (default 2), KYR_STRESS_SEED the
// seed. A run that stops making progress fails instead of hanging.

#include <gtest/gtest.h>

#include <Port_ThrRecursiveLock.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "TestSupport.h"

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
    std::atomic<int> inside{0};        // threads that believe they hold the lock
    std::atomic<int> holder{-1};       // slot of the believed holder
    std::atomic<long> acquisitions{0};
    std::atomic<long> exclusionFaults{0};
    std::atomic<long> statusFaults{0};
    std::atomic<bool> waiting[kWorkers] = {};  // slot is inside its outermost lock()
};

struct Worker {
    Shared* shared;
    int slot;
    unsigned seed;
    pthread_t thread;
    std::atomic<bool> retire{false};  // leave the loop: a request that meets no wait ends it
};

void Check(bool ok, std::atomic<long>& faults)
{
    if (!ok)
        faults.fetch_add(1);
}

// Cancellation is enabled only around the outermost lock(), so a request is
// acted on in its wait (or, if it never has to wait, at the end of the run):
// a worker is never cancelled while it holds the lock.
void* WorkerMain(void* arg)
{
    Worker& w = *static_cast<Worker*>(arg);
    Shared& s = *w.shared;
    int ignored;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
    std::minstd_rand rng(w.seed);
    while (!s.stop.load() && !w.retire.load()) {
        const int depth = 1 + static_cast<int>(rng() % kMaxDepth);

        s.waiting[w.slot].store(true);
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &ignored);
        const int status = s.lock.lock();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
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
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &ignored);
    pthread_testcancel();
    return nullptr;
}

void Start(Worker& w)
{
    w.retire.store(false);
    if (pthread_create(&w.thread, nullptr, WorkerMain, &w) != 0)
        std::abort();
}

// Reports and ends the process: threads stranded in the lock cannot be
// joined, so failing the run is the only alternative to hanging it.
[[noreturn]] void Stalled(const Shared& s, const char* where)
{
    std::fprintf(stderr, "stress stalled %s: acquisitions %ld, inside %d, holder %d\n", where,
                 s.acquisitions.load(), s.inside.load(), s.holder.load());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// Joins, polling so that a stall is noticed; true when it was cancelled.
// `wasWaiting` tells whether the worker ended inside its outermost lock().
bool Join(Shared& s, Worker& w, bool* wasWaiting)
{
    long seen = s.acquisitions.load();
    auto progress = Clock::now();
    const auto retireAt = Clock::now() + std::chrono::milliseconds(200);
    void* result = nullptr;
    while (pthread_tryjoin_np(w.thread, &result) != 0) {
        if (Clock::now() > retireAt)
            w.retire.store(true);
        const long now = s.acquisitions.load();
        if (now != seen) {
            seen = now;
            progress = Clock::now();
        } else if (Clock::now() - progress > kStall) {
            Stalled(s, "joining a worker");
        }
        std::this_thread::yield();
    }
    *wasWaiting = s.waiting[w.slot].load();
    s.waiting[w.slot].store(false);
    return result == PTHREAD_CANCELED;
}

}  // namespace

TEST(RecursiveLockStress, ExclusiveHolderUnderNestingAndRandomCancellation)
{
    const unsigned seed = StressSeed();
    RecordProperty("seed", static_cast<int>(seed));
    SCOPED_TRACE(testing::Message() << "KYR_STRESS_SEED=" << seed);
    std::mt19937 rng(seed);

    Shared s;
    Worker workers[kWorkers];
    for (int i = 0; i < kWorkers; ++i) {
        workers[i].shared = &s;
        workers[i].slot = i;
        workers[i].seed = static_cast<unsigned>(rng());
        Start(workers[i]);
    }

    long cancelled = 0;
    long cancelledInWait = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(StressSeconds(2.0));
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        Worker& victim = workers[rng() % kWorkers];
        pthread_cancel(victim.thread);
        bool wasWaiting = false;
        if (Join(s, victim, &wasWaiting)) {
            ++cancelled;
            cancelledInWait += wasWaiting ? 1 : 0;
        }
        victim.seed = static_cast<unsigned>(rng());
        Start(victim);
    }
    s.stop.store(true);
    for (Worker& w : workers) {
        bool wasWaiting = false;
        Join(s, w, &wasWaiting);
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
}

// Randomized stress of the reader-writer lock: readers and writers taking it
// by blocking and try operations, a controller cancelling workers (threads
// of the library's, through Port_ThrThread) at random moments (acted on in
// the waits), shadow counters checking the exclusion
// and a watchdog that fails the run instead of letting it hang. Each run ends
// with every count back at 0.
//
// KYR_STRESS_SECONDS sets the duration of each run (default 2).
//
// A worker the platform ended in its wait without unwinding its stack
// (kyr_test::kCancelledWaitNotUnwound) never ran the lock's cleanup: the
// lock's mutex stays locked by a thread that is gone, and every other
// worker waits for it for good. The run then reports that known fault (a
// failure in the library mode, where no platform unwinds the thread),
// leaving the stuck workers and what they use to the end of the process.

#include <gtest/gtest.h>

#include <Port_ThrReaderWriterLock.h>

#include <Port_ThrThread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ThreadSupport.h"

using Lock = Port_ThrReaderWriterLock;
using Clock = std::chrono::steady_clock;

namespace {

using kyr_test::StressSeconds;

// Without KYR_STRESS_SECONDS, the length of each run.
constexpr double kDefaultSeconds = 2.0;

struct Shared {
    explicit Shared(Lock::Precedence precedence) : lock(precedence) {}

    Lock lock;
    std::atomic<int> readersIn{0};
    std::atomic<int> writersIn{0};
    std::atomic<long> violations{0};   // a reader beside a writer, or two writers
    std::atomic<long> badStatuses{0};  // anything but eOk, or eBusy from a try
    std::atomic<long> operations{0};   // holds taken and released
    std::atomic<bool> stop{false};
};

void Hold(std::mt19937& random)
{
    const int spins = static_cast<int>(random() % 64);
    for (volatile int i = 0; i < spins; i = i + 1) {
    }
    if (random() % 16 == 0)
        std::this_thread::yield();  // not a cancellation point
}

void Check(Shared& s, int status, bool tried)
{
    if (status != Port_ThrStatus::eOk && !(tried && status == Port_ThrStatus::eBusy))
        s.badStatuses.fetch_add(1);
}

// Cancellation is enabled only around the blocking lock calls, so a request
// is acted on in their waits and nowhere else: a worker is never cancelled
// while it holds the lock.
void Worker(Shared& s, unsigned seed)
{
    std::mt19937 random(seed);
    Port_ThrThread::disableCancelState();
    // Some workers mostly read, others mostly write.
    const unsigned writeShare = 1 + random() % 5;  // out of 10
    while (!s.stop.load(std::memory_order_relaxed)) {
        const bool write = random() % 10 < writeShare;
        const bool tried = random() % 4 == 0;
        int status;
        if (tried) {
            status = write ? s.lock.writeTrylock() : s.lock.readTrylock();
        } else {
            Port_ThrThread::enableCancelState();
            status = write ? s.lock.writeLock() : s.lock.readLock();
            Port_ThrThread::disableCancelState();
        }
        Check(s, status, tried);
        if (status != Port_ThrStatus::eOk)
            continue;
        if (write) {
            if (s.writersIn.fetch_add(1) != 0 || s.readersIn.load() != 0)
                s.violations.fetch_add(1);
            Hold(random);
            s.writersIn.fetch_sub(1);
        } else {
            s.readersIn.fetch_add(1);
            if (s.writersIn.load() != 0)
                s.violations.fetch_add(1);
            Hold(random);
            s.readersIn.fetch_sub(1);
        }
        // Half the releases go through the dispatching unlock().
        if (random() % 2 == 0)
            status = s.lock.unlock();
        else
            status = write ? s.lock.writeUnlock() : s.lock.readUnlock();
        Check(s, status, false);
        s.operations.fetch_add(1, std::memory_order_relaxed);
    }
}

struct Slot {
    std::unique_ptr<kyr_test::Cancellable> thread;  // a thread of the library's
    bool cancelRequested = false;
    bool joined = false;
};

void Start(Slot& slot, Shared& shared, unsigned seed)
{
    slot.cancelRequested = false;
    slot.joined = false;
    slot.thread.reset(new kyr_test::Cancellable([&shared, seed] { Worker(shared, seed); }));
}

// Whether the slot's worker has ended, without waiting.
bool Ended(Slot& slot)
{
    return slot.thread->awaitEnd(std::chrono::seconds(0));
}

[[noreturn]] void Hung(Shared& s, const char* what)
{
    // The lock's threads are stuck in it: nothing can be cleaned up. The
    // counts are read by another thread, for a bounded time: the getters
    // take the lock's mutex, which may be the one that never comes free.
    std::fprintf(stderr, "watchdog: %s\n", what);
    std::fflush(stderr);
    std::atomic<bool> printed{false};
    std::thread([&s, &printed] {
        std::fprintf(stderr, "watchdog: active %d, writer %d, waiting readers %d, waiting writers %d\n",
                     s.lock.getActiveReaderCount(), s.lock.isWriterActive() ? 1 : 0, s.lock.getWaitReaderCount(),
                     s.lock.getWaitWriterCount());
        std::fflush(stderr);
        printed.store(true);
    }).detach();
    if (!kyr_test::Eventually([&printed] { return printed.load(); }, std::chrono::seconds(2)))
        std::fprintf(stderr, "watchdog: the lock's counts cannot be read: its mutex is never released\n");
    std::abort();
}

class ReaderWriterLockStress : public ::testing::TestWithParam<Lock::Precedence> {};

INSTANTIATE_TEST_SUITE_P(, ReaderWriterLockStress, ::testing::Values(Lock::eReaderPrecedence, Lock::eWriterPrecedence),
                         [](const ::testing::TestParamInfo<Lock::Precedence>& info) {
                             return info.param == Lock::eReaderPrecedence ? "ReaderPrecedence" : "WriterPrecedence";
                         });

// Runs in rounds of random length. Each round ends by stopping every worker
// and joining it: a waiter left stranded (no release coming that would wake
// it) then never finishes, and the watchdog fails the run.
TEST_P(ReaderWriterLockStress, ExclusionHoldsAndCountsReturnToZeroUnderRandomCancellation)
{
    constexpr int kWorkers = 6;
    constexpr auto kStall = std::chrono::seconds(20);
    std::mt19937 random(std::random_device{}());
    const unsigned baseSeed = random();
    random.seed(baseSeed);
    std::printf("KYR-FIGURES rwlock stress: seed %u, %.1f s\n", baseSeed, StressSeconds(kDefaultSeconds));
    unsigned seeds = baseSeed;
    // On the heap, and freed only when every worker is joined: after the
    // platform's fault, stuck workers still use it.
    Shared* shared = new Shared(GetParam());
    Shared& s = *shared;

    long cancelled = 0;
    bool platformFault = false;
    // Counts a joined worker; false when the platform ended it in its wait
    // without unwinding it (cancellation is enabled nowhere else).
    auto ended = [&](Slot& slot) {
        slot.joined = true;
        if (!slot.thread->cancelled())
            return true;
        ++cancelled;
        if (!slot.thread->unwound())
            platformFault = true;
        return !platformFault;
    };
    long rounds = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(StressSeconds(kDefaultSeconds));
    while (Clock::now() < end) {
        ++rounds;
        s.stop = false;
        std::vector<Slot> slots(kWorkers);
        for (Slot& slot : slots)
            Start(slot, s, seeds++);

        long lastOperations = -1;
        auto lastProgress = Clock::now();
        const auto roundEnd = Clock::now() + std::chrono::milliseconds(10 + random() % 90);
        while (Clock::now() < roundEnd) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            Slot& victim = slots[random() % kWorkers];
            if (!victim.cancelRequested) {
                victim.thread->cancel();
                victim.cancelRequested = true;
            }
            // Replace the workers that have acted on their cancellation.
            for (Slot& slot : slots) {
                if (slot.cancelRequested && Ended(slot)) {
                    EXPECT_TRUE(slot.thread->cancelled());
                    if (!ended(slot))
                        break;
                    Start(slot, s, seeds++);
                }
            }
            if (platformFault)
                break;
            const long operations = s.operations.load();
            if (operations != lastOperations) {
                lastOperations = operations;
                lastProgress = Clock::now();
            } else if (Clock::now() - lastProgress > kStall) {
                Hung(s, "no hold taken for 20 s");
            }
        }

        // Every worker is polled, so that one the platform ended is seen
        // even while the others are stuck behind it.
        s.stop = true;
        const auto joinBy = Clock::now() + std::chrono::seconds(20);
        for (int left = kWorkers; left > 0 && !platformFault;) {
            for (Slot& slot : slots) {
                if (!slot.joined && Ended(slot)) {
                    --left;
                    if (!ended(slot))
                        break;
                }
            }
            if (left > 0 && Clock::now() > joinBy)
                Hung(s, "a worker did not finish within 20 s of the end of its round");
            std::this_thread::yield();
        }
        if (platformFault) {
            new std::vector<Slot>(std::move(slots));  // what the stuck workers use, kept
            EXPECT_EQ(s.violations.load(), 0);
            EXPECT_EQ(s.badStatuses.load(), 0);
            KYR_CANCELLED_WAIT_NOT_UNWOUND("a worker cancelled in its wait for the lock, round "
                                           + std::to_string(rounds) + ", after " + std::to_string(cancelled)
                                           + " cancellations");
        }
        const bool quiet = s.lock.getActiveReaderCount() == 0 && !s.lock.isWriterActive()
                           && s.lock.getWaitReaderCount() == 0 && s.lock.getWaitWriterCount() == 0;
        EXPECT_TRUE(quiet) << "round " << rounds;
        if (!quiet)
            break;
    }

    std::printf("KYR-FIGURES rwlock stress: %ld rounds, %ld holds, %ld workers cancelled in their waits\n", rounds,
                s.operations.load(), cancelled);
    EXPECT_EQ(s.violations.load(), 0);
    EXPECT_EQ(s.badStatuses.load(), 0);
    EXPECT_GT(s.operations.load(), 0);
    EXPECT_GT(cancelled, 0);
    EXPECT_EQ(s.lock.getActiveReaderCount(), 0);
    EXPECT_FALSE(s.lock.isWriterActive());
    EXPECT_EQ(s.lock.getWaitReaderCount(), 0);
    EXPECT_EQ(s.lock.getWaitWriterCount(), 0);
    delete shared;
}

}  // namespace

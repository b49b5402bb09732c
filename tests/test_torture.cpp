// Mixed-use torture: the condition and the composite locks used together by
// many threads while other threads cancel them at random moments, and thread
// churn (create, detach, cancel, join, destroy unjoined). Invariants are
// checked by shadow counters; a watchdog fails the run instead of letting it
// hang; every count must be back at 0 at the end. Each scenario prints one
// KYR-FIGURES line.
//
// KYR_STRESS_SECONDS sets each scenario's length (default 2 seconds); the
// soak script runs the same program for minutes.
//
// A scenario whose cancelled thread the platform ended without unwinding
// its stack (kyr_test::kCancelledWaitNotUnwound) reports that known fault
// (fails, in the library mode, where no platform unwinds the thread):
// that thread never released what its scope objects held, so the threads
// waiting for it are stuck for good, and they and what they use are left to
// the end of the process.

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
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

#if defined(_WIN32)
#include <tlhelp32.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using kyr_test::StressSeconds;

// Without KYR_STRESS_SECONDS, the length of each scenario.
constexpr double kDefaultSeconds = 2.0;

// The process's threads as the system counts them; -1 when it cannot tell.
#if defined(_WIN32)
long ProcessThreads()
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    long count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    CloseHandle(snapshot);
    return count;
}
#else
long ProcessThreads()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 8, "Threads:") == 0)
            return std::atol(line.c_str() + 8);
    return -1;
}
#endif

// ---- condition queue with cancelled consumers -----------------------------

// Producers push numbered items; consumers take them under a guard, waiting
// on the condition (plain or timed). Consumers are cancelled at random while
// they wait or work: the cancellation unwinds through the guard, which
// releases the mutex the cancelled wait re-acquired. Nothing may be lost or
// taken twice.
struct Queue {
    Port_ThrMutex mutex;
    Port_ThrCondition ready{&mutex};
    std::deque<long> items;
    bool closed = false;
    long taken = 0;     // under mutex
    long takenSum = 0;  // under mutex
    std::atomic<long> waits{0};
    std::atomic<int> alive{0};
    std::atomic<bool> stop{false};  // the producers' end
    std::atomic<long> produced{0};
    std::atomic<long> producedSum{0};
    kyr_test::UnwindWatch watch;
};

// What a consumer or worker is started with: its scenario and its record.
template <class Scenario>
struct Started {
    Scenario* scenario;
    kyr_test::UnwindWatch::Record* record;
};

// Counts a thread as alive for the scope of its function, also when the
// function is left by cancellation.
struct Alive {
    std::atomic<int>& count;
    explicit Alive(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
    ~Alive() { count.fetch_sub(1); }
};

// Waits, bounded, until no thread counted by `alive` runs any more: threads
// that were cancelled and then destroyed unjoined still unwind on their own.
bool AwaitNoneAlive(const std::atomic<int>& alive)
{
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (alive.load() != 0) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void* Consume(void* arg)
{
    const Started<Queue> started = *static_cast<Started<Queue>*>(arg);
    delete static_cast<Started<Queue>*>(arg);
    Queue& q = *started.scenario;
    q.watch.enter(started.record);
    const kyr_test::UnwindSentinel sentinel(started.record->unwound);
    Alive alive(q.alive);
    unsigned round = 0;
    for (;;) {
        Port_ThrGuard<Port_ThrMutex> guard(&q.mutex);
        while (q.items.empty() && !q.closed) {
            q.waits.fetch_add(1, std::memory_order_relaxed);
            if (++round % 3 == 0)
                q.ready.timedWait(5);
            else
                q.ready.wait();
        }
        if (q.items.empty())
            return nullptr;
        q.takenSum += q.items.front();
        q.items.pop_front();
        ++q.taken;
    }
}

// Starts a watched thread of a scenario.
template <class Scenario>
Port_ThrThread* StartWatched(void* (*function)(void*), Scenario& scenario, kyr_test::UnwindWatch::Record** record)
{
    *record = scenario.watch.add();
    return new Port_ThrThread(function, new Started<Scenario>{&scenario, *record});
}

TEST(Torture, ConditionQueueSurvivesCancelledConsumers)
{
    const double seconds = StressSeconds(kDefaultSeconds);
    kyr_test::Watchdog watchdog("condition queue", std::chrono::duration<double>(seconds + 60));
    // On the heap, and freed at the end only: after the platform's fault its
    // stuck threads still use it.
    Queue* queue = new Queue;
    Queue& q = *queue;
    ASSERT_TRUE(q.watch.ok());
    constexpr int kConsumers = 6;
    std::vector<std::unique_ptr<Port_ThrThread>> consumers;
    std::vector<kyr_test::UnwindWatch::Record*> records(kConsumers);
    for (int i = 0; i < kConsumers; ++i)
        consumers.emplace_back(StartWatched(Consume, q, &records[i]));

    std::atomic<bool>& stop = q.stop;
    std::atomic<long>& produced = q.produced;
    std::atomic<long>& producedSum = q.producedSum;
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&q, p] {
            long next = p;
            while (!q.stop.load()) {
                Port_ThrGuard<Port_ThrMutex> guard(&q.mutex);
                q.items.push_back(next);
                q.producedSum.fetch_add(next);
                q.produced.fetch_add(1);
                next += 2;
                if (next % 7 == 0)
                    q.ready.broadcast();
                else
                    q.ready.signal();
            }
        });
    }

    // The canceller: cancel a random consumer, join it, start a new one.
    std::mt19937 random(12345);
    long cancellations = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && !q.watch.SawAbandoned()) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        const int victim = static_cast<int>(random() % kConsumers);
        Port_ThrThread* old = consumers[victim].get();
        records[victim]->cancelled.store(true);
        old->cancel();
        EXPECT_EQ(old->join(), nullptr);  // cancelled: join does not wait
        consumers[victim].reset(StartWatched(Consume, q, &records[victim]));
        ++cancellations;
    }
    stop.store(true);
    if (q.watch.Abandoned()) {
        for (std::thread& t : producers)
            t.detach();  // stuck on the mutex the abandoned consumer held
        KYR_CANCELLED_WAIT_NOT_UNWOUND("a consumer cancelled in its wait on the condition, after "
                                       + std::to_string(cancellations) + " cancellations");
    }
    for (std::thread& t : producers)
        t.join();

    // Close: the live consumers drain the queue and return.
    {
        Port_ThrGuard<Port_ThrMutex> guard(&q.mutex);
        q.closed = true;
        q.ready.broadcast();
    }
    for (auto& c : consumers)
        EXPECT_EQ(c->join(), nullptr);
    ASSERT_TRUE(AwaitNoneAlive(q.alive)) << "a cancelled consumer never finished unwinding";

    // Cancelled consumers may die between taking an item and counting it
    // only if the cancellation hits inside that window, which has no
    // cancellation point: so the books balance exactly.
    EXPECT_TRUE(q.items.empty());
    EXPECT_EQ(q.taken, produced.load());
    EXPECT_EQ(q.takenSum, producedSum.load());
    std::printf("KYR-FIGURES condition-queue: operations=%ld waits=%ld cancellations=%ld\n", q.taken, q.waits.load(),
                cancellations);
    consumers.clear();
    ASSERT_TRUE(q.watch.AllEnded()) << "a consumer never ended";
    delete queue;
}

// ---- the composites together, with cancellations -------------------------

// Workers take the reader-writer lock (both ways), the recursive lock (nested)
// and meet nobody at a barrier (the barrier has its own scenario). Cancelled
// at random, a worker leaves no hold behind: the shadow counters must never
// show a reader beside a writer or two holders of the recursive lock, and all
// counts return to 0.
// A reader-writer lock with its shadow counts of holders.
struct Shadowed {
    explicit Shadowed(Port_ThrReaderWriterLock::Precedence p) : lock(p) {}
    Port_ThrReaderWriterLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
};

struct Composites {
    Shadowed rw{Port_ThrReaderWriterLock::eWriterPrecedence};
    Shadowed rwReaders{Port_ThrReaderWriterLock::eReaderPrecedence};
    Port_ThrRecursiveLock recursive;
    std::atomic<int> recursiveHolders{0};
    std::atomic<int> alive{0};
    std::atomic<long> operations{0};
    std::atomic<long> violations{0};
    std::atomic<bool> stop{false};
    kyr_test::UnwindWatch watch;
};

// Holds only what a cancellation can unwind: each hold is released by a
// scope object, so a cancelled worker leaves the locks free.
struct ReadHold {
    Shadowed& s;
    Composites& c;
    bool held;
    ReadHold(Shadowed& l, Composites& all) : s(l), c(all), held(l.lock.readLock() == 0)
    {
        if (held && s.writers.load() != 0)
            c.violations.fetch_add(1);
        if (held)
            s.readers.fetch_add(1);
    }
    ~ReadHold()
    {
        if (held) {
            s.readers.fetch_sub(1);
            s.lock.readUnlock();
        }
    }
};

struct WriteHold {
    Shadowed& s;
    Composites& c;
    bool held;
    WriteHold(Shadowed& l, Composites& all) : s(l), c(all), held(l.lock.writeLock() == 0)
    {
        if (held && (s.writers.fetch_add(1) != 0 || s.readers.load() != 0))
            c.violations.fetch_add(1);
    }
    ~WriteHold()
    {
        if (held) {
            s.writers.fetch_sub(1);
            s.lock.writeUnlock();
        }
    }
};

// One level of the recursive lock. The outermost level of a thread counts
// it as the holder; nobody else may be counted meanwhile.
thread_local int tRecursiveDepth = 0;

struct RecursiveHold {
    Composites& c;
    explicit RecursiveHold(Composites& s) : c(s)
    {
        c.recursive.lock();
        if (tRecursiveDepth++ == 0 && c.recursiveHolders.fetch_add(1) != 0)
            c.violations.fetch_add(1);
    }
    ~RecursiveHold()
    {
        if (--tRecursiveDepth == 0)
            c.recursiveHolders.fetch_sub(1);
        if (c.recursive.unlock() != Port_ThrStatus::eOk)
            c.violations.fetch_add(1);
    }
};

void* Work(void* arg)
{
    const Started<Composites> started = *static_cast<Started<Composites>*>(arg);
    delete static_cast<Started<Composites>*>(arg);
    Composites& c = *started.scenario;
    c.watch.enter(started.record);
    const kyr_test::UnwindSentinel sentinel(started.record->unwound);
    Alive alive(c.alive);
    std::minstd_rand random(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&random)));
    while (!c.stop.load()) {
        Shadowed& lock = random() % 2 ? c.rw : c.rwReaders;
        switch (random() % 4) {
        case 0: {
            ReadHold hold(lock, c);
            Port_ThrThread::testCancel();
            break;
        }
        case 1: {
            WriteHold hold(lock, c);
            Port_ThrThread::testCancel();
            break;
        }
        default: {
            RecursiveHold outer(c);
            RecursiveHold inner(c);
            Port_ThrThread::testCancel();
            break;
        }
        }
        c.operations.fetch_add(1, std::memory_order_relaxed);
    }
    return nullptr;
}

TEST(Torture, CompositesStayConsistentUnderCancellation)
{
    const double seconds = StressSeconds(kDefaultSeconds);
    kyr_test::Watchdog watchdog("composites", std::chrono::duration<double>(seconds + 60));
    // On the heap, and freed at the end only: after the platform's fault its
    // stuck threads still use it.
    Composites* composites = new Composites;
    Composites& c = *composites;
    ASSERT_TRUE(c.watch.ok());
    constexpr int kWorkers = 8;
    std::vector<std::unique_ptr<Port_ThrThread>> workers;
    std::vector<kyr_test::UnwindWatch::Record*> records(kWorkers);
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back(StartWatched(Work, c, &records[i]));

    std::mt19937 random(777);
    long cancellations = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && !c.watch.SawAbandoned()) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        const int slot = static_cast<int>(random() % kWorkers);
        auto& victim = workers[slot];
        records[slot]->cancelled.store(true);
        victim->cancel();
        victim->join();
        victim.reset(StartWatched(Work, c, &records[slot]));
        ++cancellations;
    }
    c.stop.store(true);
    if (c.watch.Abandoned()) {
        EXPECT_EQ(c.violations.load(), 0);
        KYR_CANCELLED_WAIT_NOT_UNWOUND("a worker cancelled in its wait for a lock, after "
                                       + std::to_string(cancellations) + " cancellations");
    }
    for (auto& w : workers)
        w->join();

    ASSERT_TRUE(AwaitNoneAlive(c.alive)) << "a cancelled worker never finished unwinding";

    EXPECT_EQ(c.violations.load(), 0);
    EXPECT_EQ(c.recursiveHolders.load(), 0);
    for (Shadowed* s : {&c.rw, &c.rwReaders}) {
        EXPECT_EQ(s->readers.load(), 0);
        EXPECT_EQ(s->writers.load(), 0);
        Port_ThrReaderWriterLock* lock = &s->lock;
        EXPECT_EQ(lock->getActiveReaderCount(), 0);
        EXPECT_EQ(lock->getWaitReaderCount(), 0);
        EXPECT_EQ(lock->getWaitWriterCount(), 0);
        EXPECT_FALSE(lock->isWriterActive());
        EXPECT_EQ(lock->writeTrylock(), Port_ThrStatus::eOk);
        EXPECT_EQ(lock->writeUnlock(), Port_ThrStatus::eOk);
    }
    EXPECT_EQ(c.recursive.lock(), Port_ThrStatus::eOk);
    EXPECT_EQ(c.recursive.unlock(), Port_ThrStatus::eOk);
    std::printf("KYR-FIGURES composites: operations=%ld cancellations=%ld violations=%ld\n", c.operations.load(),
                cancellations, c.violations.load());
    workers.clear();
    ASSERT_TRUE(c.watch.AllEnded()) << "a worker never ended";
    delete composites;
}

// ---- barrier cycles ---------------------------------------------------------

// Each participant counts the cycles it passed. Right after passing cycle m
// nobody can have passed m + 1 (that needs this participant to arrive) and
// everybody has passed m - 1. Participant 0 decides when to stop, two cycles
// ahead, so that everyone leaves after the same cycle.
TEST(Torture, BarrierCyclesKeepEveryoneInStep)
{
    const double seconds = StressSeconds(kDefaultSeconds);
    kyr_test::Watchdog watchdog("barrier", std::chrono::duration<double>(seconds + 60));
    constexpr int kParticipants = 5;
    Port_ThrBarrier barrier(kParticipants);
    std::atomic<long> passed[kParticipants] = {};
    std::atomic<long> violations{0};
    std::atomic<bool> stop{false};
    std::atomic<long> stopAfter{-1};

    std::vector<std::thread> threads;
    for (int t = 0; t < kParticipants; ++t) {
        threads.emplace_back([&, t] {
            for (;;) {
                if (barrier.wait() != Port_ThrStatus::eOk)
                    violations.fetch_add(1);
                const long mine = passed[t].fetch_add(1) + 1;
                for (int o = 0; o < kParticipants; ++o) {
                    const long other = passed[o].load();
                    if (other > mine || other < mine - 1)
                        violations.fetch_add(1);
                }
                if (t == 0 && stopAfter.load() < 0 && stop.load())
                    stopAfter.store(mine + 2);
                if (mine == stopAfter.load())
                    break;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(violations.load(), 0);
    for (int t = 0; t < kParticipants; ++t)
        EXPECT_EQ(passed[t].load(), stopAfter.load());
    std::printf("KYR-FIGURES barrier: cycles=%ld participants=%d\n", passed[0].load(), kParticipants);
}

// ---- thread churn -----------------------------------------------------------

// Cancelled only at testCancel: ThreadSanitizer loses track of a thread
// cancelled inside one of its intercepted calls (the sleep), and then takes
// the end-of-thread bookkeeping that follows for unsynchronised.
void* Idle(void*)
{
    for (;;) {
        Port_ThrThread::testCancel();
        Port_ThrThread::disableCancelState();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        Port_ThrThread::enableCancelState();
    }
}

void* Quick(void* arg)
{
    static_cast<std::atomic<long>*>(arg)->fetch_add(1);
    return nullptr;
}

// Creates threads and ends them every way there is: joined, detached,
// cancelled and joined, and destroyed unjoined. The process's thread count
// must come back to where it started.
TEST(Torture, ThreadChurnLeavesNoThreadBehind)
{
    const double seconds = StressSeconds(kDefaultSeconds);
    kyr_test::Watchdog watchdog("thread churn", std::chrono::duration<double>(seconds + 60));
    const long before = ProcessThreads();
    ASSERT_GT(before, 0) << "the system's thread count cannot be read";
    std::atomic<long> ran{0};
    long created = 0;
    long cancellations = 0;
    std::mt19937 random(4242);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        switch (random() % 4) {
        case 0: {
            Port_ThrThread t(Quick, &ran);
            EXPECT_EQ(t.join(), nullptr);
            break;
        }
        case 1: {
            Port_ThrThread t(Quick, &ran);
            EXPECT_EQ(t.detach(), Port_ThrStatus::eOk);
            break;
        }
        case 2: {
            Port_ThrThread t(Idle, nullptr);
            t.cancel();
            EXPECT_EQ(t.join(), nullptr);
            ++cancellations;
            break;
        }
        default: {
            Port_ThrThread t(Quick, &ran);  // destroyed unjoined
            break;
        }
        }
        ++created;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (ProcessThreads() > before && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(ProcessThreads(), before);
    EXPECT_GT(ran.load(), 0);
    std::printf("KYR-FIGURES thread-churn: threads=%ld cancellations=%ld\n", created, cancellations);
}

}  // namespace

// Randomized stress of the barrier: participants run cycle after cycle with
// random pauses, while cancellation requests reach them at random moments.
// Shadow counters check that nobody leaves a cycle before every participant
// has arrived in it, and that a cancelled participant was released from
// every wait it entered; its place is taken by a fresh thread that carries
// on from the next cycle. The participants are threads of the library's,
// cancelled through Port_ThrThread, in every cancellation mode.
//
// KYR_STRESS_SECONDS sets the duration of each case (default 1.5),
// KYR_STRESS_SEED the seed. A run that stops making progress fails instead
// of hanging.

#include <gtest/gtest.h>

#include <Port_ThrBarrier.h>

#include <Port_ThrThread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ThreadSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using kyr_test::StressSeconds;
using kyr_test::StressSeed;

constexpr std::chrono::seconds kStall(30);

struct Shared {
    explicit Shared(int participants)
        : barrier(participants), arrived(participants), passed(participants)
    {
    }
    Port_ThrBarrier barrier;
    // Per slot: the last cycle arrived at and the last cycle passed.
    std::vector<std::atomic<long>> arrived;
    std::vector<std::atomic<long>> passed;
    std::atomic<bool> stop{false};
    std::atomic<long> finalCycle{LONG_MAX};  // set by slot 0 before it arrives there
    std::atomic<long> passes{0};
    std::atomic<long> earlyPasses{0};
    std::atomic<long> statusFaults{0};
};

struct Participant {
    Shared* shared;
    int slot;
    unsigned seed;
    std::unique_ptr<kyr_test::Cancellable> thread;  // a thread of the library's
};

// Cancellation is enabled from just before wait() until just after the
// cancellation point that follows it, so a request that arrives while the
// participant waits is acted on there, after its pass is recorded.
void ParticipantMain(Participant& p)
{
    Shared& s = *p.shared;
    const int count = static_cast<int>(s.arrived.size());
    Port_ThrThread::disableCancelState();
    std::minstd_rand rng(p.seed);
    for (long cycle = s.passed[p.slot].load() + 1;; ++cycle) {
        for (unsigned pause = rng() % 200; pause > 0; --pause)
            if (pause % 50 == 0)
                std::this_thread::yield();
        if (p.slot == 0 && s.stop.load() && s.finalCycle.load() == LONG_MAX)
            s.finalCycle.store(cycle);
        s.arrived[p.slot].store(cycle);

        Port_ThrThread::enableCancelState();
        const int status = s.barrier.wait();
        if (status != 0)
            s.statusFaults.fetch_add(1);
        for (int other = 0; other < count; ++other) {
            const long arrived = s.arrived[other].load();
            // Everybody arrived in this cycle, and nobody can be two ahead.
            if (arrived < cycle || arrived > cycle + 1 || s.passed[other].load() < cycle - 1)
                s.earlyPasses.fetch_add(1);
        }
        s.passed[p.slot].store(cycle);
        s.passes.fetch_add(1);
        Port_ThrThread::testCancel();
        Port_ThrThread::disableCancelState();

        if (cycle >= s.finalCycle.load())
            break;
    }
}

void Start(Participant& p)
{
    p.thread.reset(new kyr_test::Cancellable([&p] { ParticipantMain(p); }));
}

[[noreturn]] void Stalled(Shared& s)
{
    std::fprintf(stderr, "barrier stress stalled: passes %ld; per slot arrived/passed:", s.passes.load());
    for (std::size_t i = 0; i < s.arrived.size(); ++i)
        std::fprintf(stderr, " %ld/%ld", s.arrived[i].load(), s.passed[i].load());
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// Waits for the participant's end, polling so that a stall is noticed;
// true when it was cancelled (it never got past its function).
bool Join(Shared& s, Participant& p)
{
    long seen = s.passes.load();
    auto progress = Clock::now();
    while (!p.thread->awaitEnd(std::chrono::milliseconds(1))) {
        const long now = s.passes.load();
        if (now != seen) {
            seen = now;
            progress = Clock::now();
        } else if (Clock::now() - progress > kStall) {
            Stalled(s);
        }
    }
    return p.thread->cancelled();
}

class BarrierStress : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(BarrierStress, NobodyPassesACycleEarlyAndCancellationWaitsForTheRelease)
{
    const int count = GetParam();
    const unsigned seed = StressSeed();
    SCOPED_TRACE(testing::Message() << "KYR_STRESS_SEED=" << seed);
    std::mt19937 rng(seed);

    Shared s(count);
    std::vector<Participant> participants(count);
    for (int i = 0; i < count; ++i) {
        participants[i].shared = &s;
        participants[i].slot = i;
        participants[i].seed = static_cast<unsigned>(rng());
        Start(participants[i]);
    }

    long cancelled = 0;
    long releasedBeforeCancel = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(StressSeconds(1.5));
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        Participant& victim = participants[rng() % count];
        victim.thread->cancel();
        if (Join(s, victim)) {
            ++cancelled;
            // It ended at the cancellation point after a release, never
            // inside a wait it had entered.
            if (s.arrived[victim.slot].load() == s.passed[victim.slot].load())
                ++releasedBeforeCancel;
        }
        victim.seed = static_cast<unsigned>(rng());
        Start(victim);
    }
    s.stop.store(true);
    for (Participant& p : participants)
        Join(s, p);

    EXPECT_EQ(s.earlyPasses.load(), 0);
    EXPECT_EQ(s.statusFaults.load(), 0);
    EXPECT_GT(cancelled, 0);
    EXPECT_EQ(releasedBeforeCancel, cancelled) << "a participant was cancelled inside wait()";
    const long last = s.finalCycle.load();
    ASSERT_NE(last, LONG_MAX);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(s.arrived[i].load(), last);
        EXPECT_EQ(s.passed[i].load(), last);
    }
    EXPECT_EQ(s.passes.load(), last * count) << "a pass was lost or repeated";
    std::printf("KYR-FIGURES barrier stress: seed %u, %d participants, %ld cycles, %ld cancelled\n", seed, count,
                last, cancelled);
}

INSTANTIATE_TEST_SUITE_P(Participants, BarrierStress, ::testing::Values(2, 5));

// Churn of short-lived threads whose objects are destroyed without a join:
// the process's thread count and address space come back near where they
// started. A joinable thread that nobody joins keeps its stack mapped after
// it ends, so a missing detach shows as address space that only grows.
// The address space is the sum of the mappings /proc/self/maps lists: the
// same figure as VmSize natively, and under an emulator such as qemu-user
// the guest's own mappings, where VmSize would also count what the emulator
// keeps for every guest thread that ever ran.
//
// KYR_STRESS_SECONDS, when set, runs the churn for that long instead of a
// fixed number of threads.

#include <gtest/gtest.h>

#include <Port_ThrThread.h>
#include <Port_ThrThreadID.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "TestSupport.h"

using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/self/status ("Threads"), or -1.
long Status(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// The process's address space in KiB: every mapping /proc/self/maps lists,
// or -1 when it cannot be read.
long MappedKb()
{
    std::ifstream maps("/proc/self/maps");
    if (!maps)
        return -1;
    std::string line;
    unsigned long long bytes = 0;
    while (std::getline(maps, line)) {
        char* end = nullptr;
        const unsigned long long from = std::strtoull(line.c_str(), &end, 16);
        if (end == nullptr || *end != '-')
            return -1;
        const unsigned long long to = std::strtoull(end + 1, nullptr, 16);
        bytes += to - from;
    }
    return static_cast<long>(bytes / 1024);
}

std::atomic<long> gFinished{0};

void* CountEnd(void*)
{
    gFinished.fetch_add(1);
    return nullptr;
}

// Polls, bounded, until pred() holds.
template <class Pred>
bool AwaitTrue(Pred pred)
{
    return kyr_test::Eventually(pred, std::chrono::seconds(30));
}

constexpr long kInFlight = 16;  // threads alive at once, at most

// Starts `count` threads (or runs for `seconds` when non-zero), each object
// destroyed right away; some take and print the identifier first, some are
// cancelled first. Returns the number started.
long Churn(long count, double seconds)
{
    const long base = gFinished.load();
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    long started = 0;
    while (seconds > 0 ? Clock::now() < until : started < count) {
        if (!AwaitTrue([&] { return started - (gFinished.load() - base) < kInFlight; }))
            return -1;
        Port_ThrThread thread(CountEnd, nullptr);
        switch (started % 3) {
        case 1: {
            char text[16];
            thread.getID()->asString(text, sizeof text);
            break;
        }
        case 2:
            thread.cancel();
            break;
        }
        ++started;
    }
    if (!AwaitTrue([&] { return gFinished.load() - base == started; }))
        return -1;
    return started;
}

// Stacks of detached threads that were still running when the native stack
// cache was last pruned stay mapped until the next prune, which a join
// triggers; settle before measuring so that only a leak remains.
void Settle()
{
    Port_ThrThread thread(CountEnd, nullptr);
    thread.join();
}

}  // namespace

TEST(ThreadStress, UnjoinedShortLivedThreadsLeaveNoThreadsOrMemoryBehind)
{
    // Zero, without KYR_STRESS_SECONDS: a fixed number of threads.
    const double seconds = kyr_test::StressSeconds(0.0);

    // Warm up to the steady state: the native stack cache filled and the
    // malloc arenas made for this many threads in flight.
    ASSERT_EQ(Churn(300, 0), 300);
    const long threads = Status("Threads");
    ASSERT_GT(threads, 0);
    ASSERT_TRUE(AwaitTrue([&] { return Status("Threads") <= threads; }));
    Settle();
    const long vmKb = MappedKb();
    ASSERT_GT(vmKb, 0);

    const long started = Churn(3000, seconds);
    ASSERT_GT(started, 0);

    // Thread exit completes a little after the function returns.
    EXPECT_TRUE(AwaitTrue([&] { return Status("Threads") <= threads; }))
        << Status("Threads") << " threads, " << threads << " before";
    Settle();
    // Slack for what the process caches by design: a malloc arena or two
    // (64 MiB each) for threads that freed memory, and stacks of threads
    // still ending when the cache was pruned. A thread that is never
    // joined or detached keeps its whole stack (8 MiB by default), so even
    // a small fraction of the churned threads leaking passes this bound.
    const long growthKb = MappedKb() - vmKb;
    EXPECT_LT(growthKb, 256 * 1024) << started << " threads started";
}

// The start record is shared by the thread, its object and the identifiers
// taken from it, and released by whichever lets go last. Identifiers
// printed after their object is gone and their thread has ended still
// print the number the thread recorded.
TEST(ThreadStress, IdentifiersOutliveObjectsAndThreadsInAnyOrder)
{
    constexpr int kThreads = 512;
    std::unique_ptr<Port_ThrThreadID> ids[kThreads];
    std::string early[kThreads];
    const long base = gFinished.load();
    for (int i = 0; i < kThreads; ++i) {
        Port_ThrThread thread(CountEnd, nullptr);
        ids[i] = thread.getID();
        if (i % 2 == 0) {
            char text[16] = {};
            ids[i]->asString(text, sizeof text);
            early[i] = text;
        }
        ASSERT_TRUE(AwaitTrue([&] { return i + 1 - (gFinished.load() - base) < kInFlight; }));
    }
    ASSERT_TRUE(AwaitTrue([&] { return gFinished.load() - base == kThreads; }));
    for (int i = 0; i < kThreads; ++i) {
        char text[16] = {};
        ASSERT_EQ(ids[i]->asString(text, sizeof text), 0);
        EXPECT_NE(std::atol(text), 0);
        if (!early[i].empty()) {
            EXPECT_EQ(early[i], text);
        }
    }
}

// A thread whose end has been signalled is still exiting when its object is
// destroyed (so its thread detached), and the next thread starts and is
// detached at once: that detach must leave the new thread alone. Where it
// did not (winpthreads hands the exiting thread's record to the next thread
// created, and the exiting thread then treats it as its own), the new
// thread never ran, or its end was signalled while it still ran.
TEST(ThreadStress, AThreadDetachedAsItExitsLeavesTheNextThreadAlone)
{
    struct Scene {
        kyr_test::Signal release;
        std::atomic<bool> ran{false};
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kyr_test::StressSeconds(2.0));
    int rounds = 0;
    for (; rounds < 2000 && std::chrono::steady_clock::now() < end; ++rounds) {
        std::unique_ptr<Port_ThrThread> exiting(new Port_ThrThread([] {}));
        ASSERT_TRUE(exiting->waitForEnd(kyr_test::kHandshake)) << "round " << rounds << ": a thread never ended";
        exiting.reset();
        // Shared with the detached thread, which may outlive a failed round.
        const std::shared_ptr<Scene> scene = std::make_shared<Scene>();
        Port_ThrThread next([scene] {
            scene->ran.store(true);
            scene->release.Wait();
        });
        ASSERT_EQ(next.detach(), Port_ThrStatus::eOk);
        const bool endedWhileHeld = next.waitForEnd(std::chrono::nanoseconds(0));
        scene->release.Set();
        ASSERT_TRUE(next.waitForEnd(kyr_test::kHandshake)) << "round " << rounds << ": the next thread never ended";
        ASSERT_TRUE(scene->ran.load()) << "round " << rounds << ": the next thread never ran";
        ASSERT_FALSE(endedWhileHeld) << "round " << rounds << ": the next thread's end was signalled while it ran";
    }
    EXPECT_GT(rounds, 0);
}

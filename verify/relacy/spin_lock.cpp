// The checked build's spin lock (Port_ThrChecked.cpp: SpinLock::lock;
// Port_ThrChecked.h: SpinLock::unlock), which guards a mutex record's list
// of the threads waiting on its conditions for a few instructions.
//
// lock() exchanges 1 in with an acquire until it finds 0; unlock() stores 0
// with a release. Both orders are needed: the release publishes what the
// holder wrote to the list, the acquire makes the next holder see it.
//
// Faulty variants: the exchange made relaxed (KYR_FAULTY), the store made
// relaxed (KYR_RELAXED_UNLOCK). The checker must report a data race on the
// list in either.
//
// Explored: every interleaving (full search) of two threads that each take
// the lock twice and change the list while they hold it.

#include "harness.h"

namespace {

const rl::memory_order kTake = KYR_PICK(rl::mo_acquire, rl::mo_relaxed);
#ifdef KYR_RELAXED_UNLOCK
const rl::memory_order kFree = rl::mo_relaxed;
#define KYR_SPIN_LOCK_EXPECT rl::test_result_data_race
#else
const rl::memory_order kFree = rl::mo_release;
#define KYR_SPIN_LOCK_EXPECT KYR_EXPECT(rl::test_result_data_race)
#endif

enum { eThreads = 2, eRounds = 2 };

struct SpinLock : rl::test_suite<SpinLock, eThreads, KYR_SPIN_LOCK_EXPECT> {
    rl::atomic<int> mHeld;
    rl::var<int> mpWaiters;  // what the lock guards

    void before()
    {
        mHeld.store(0, rl::mo_relaxed, $);
        mpWaiters($) = 0;
    }

    // mirrors Port_ThrChecked.cpp SpinLock::lock
    void lock()
    {
        while (mHeld.exchange(1, kTake, $) != 0)
            rl::yield(1, $);  // sched_yield
    }

    // mirrors Port_ThrChecked.h unlock
    void unlock() { mHeld.store(0, kFree, $); }

    void thread(unsigned)
    {
        for (int round = 0; round < eRounds; ++round) {
            lock();
            mpWaiters($) = mpWaiters($) + 1;
            unlock();
        }
    }

    void after() { RL_ASSERT(mpWaiters($) == eThreads * eRounds); }
};

}  // namespace

int main(int argc, char** argv)
{
    return RunHarness<SpinLock>(FullSearch(), argc, argv);
}

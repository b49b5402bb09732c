// The barrier's mark of a lost wake-up (Port_ThrBarrier.cpp: wait).
//
// The last arrival broadcasts after releasing the mutex; when the broadcast
// fails, it sets mWakePending without taking the mutex again. The next
// arrival tests the mark under the mutex, before it counts itself, clears it
// and broadcasts again. The test and the clearing are relaxed; the failing
// arrival's store is sequentially consistent, more than it needs, on a path
// only a failed broadcast takes. Relaxed is enough throughout (the case
// built with KYR_RELAXED): the mark carries no data, and the waiters a
// failed broadcast left blocked cannot arrive, so the next arrival is the
// failing thread itself, which reads its own store, or a waiter that woke
// anyway and whose wake-up the mark is no longer needed for. Nothing is
// weaker than relaxed.
//
// Faulty variant: the failing arrival leaves no mark, the shape of the code
// before the mark. The participants it did not wake stay blocked for good
// while the others wait for them in the next cycle: the checker must report
// a deadlock.
//
// Explored: every interleaving (full search) of two participants that meet
// twice, the first release's broadcast failing or not.

#include "harness.h"

namespace {

#ifdef KYR_RELAXED
const rl::memory_order kMarkLost = rl::mo_relaxed;
#else
const rl::memory_order kMarkLost = rl::mo_seq_cst;
#endif

enum { eThreads = 2, eMeetings = 2 };

struct Barrier : rl::test_suite<Barrier, eThreads, KYR_EXPECT(rl::test_result_deadlock)> {
    rl::mutex mMutex;
    rl::condition_variable mCondition;
    rl::var<int> mRemaining;
    rl::var<bool> mCycle;
    rl::atomic<bool> mWakePending;
    int mReleases;  // releases so far; only the first one's broadcast may fail

    void before()
    {
        mRemaining($) = eThreads;
        mCycle($) = false;
        mWakePending.store(false, rl::mo_relaxed, $);
        mReleases = 0;
    }

    // The broadcast of the first release may fail; any other succeeds.
    bool broadcast(bool release)
    {
        if (release && mReleases++ == 0 && rl::rand(2) == 0)
            return false;
        mCondition.notify_all($);
        return true;
    }

    // Port_ThrBarrier::wait
    void wait()
    {
        mMutex.lock($);
        if (mWakePending.load(rl::mo_relaxed, $)) {
            mWakePending.store(false, rl::mo_relaxed, $);
            if (!broadcast(false))
                mWakePending.store(true, rl::mo_relaxed, $);
        }
        const bool cycle = mCycle($);
        if (--mRemaining($) == 0) {
            mCycle($) = !cycle;
            mRemaining($) = eThreads;
            mMutex.unlock($);
#ifdef KYR_FAULTY
            (void)broadcast(true);
#else
            if (!broadcast(true))
                mWakePending.store(true, kMarkLost, $);
#endif
            return;
        }
        while (mCycle($) == cycle)
            mCondition.wait(mMutex, $);
        mMutex.unlock($);
    }

    void thread(unsigned)
    {
        for (int meeting = 0; meeting < eMeetings; ++meeting)
            wait();
    }
};

}  // namespace

int main()
{
    return RunHarness<Barrier>(FullSearch());
}

// The barrier's mark of a lost wake-up (Port_ThrBarrier.cpp: wait,
// SendLostWakeUp, PollWithoutWaiting).
//
// The last arrival broadcasts after releasing the mutex; when the broadcast
// fails, it sets mWakePending without taking the mutex again. The next
// arrival tests the mark under the mutex, before it counts itself, clears it
// and broadcasts again (SendLostWakeUp); when that fails too, it sets the
// mark again and, finding it set as it waits, waits with a timeout and sends
// the wake-up again whenever it comes back; when that timed wait fails, it
// lets the mutex go for a while instead, takes it back and sends again. The
// tests and the clearing are relaxed, and so are the stores under the mutex;
// the failing arrival's store is sequentially consistent, more than it
// needs, on a path only a failed broadcast takes. Relaxed is enough
// throughout (the case built with KYR_RELAXED): the mark carries no data,
// and the waiters a failed broadcast left blocked cannot arrive, so the next
// arrival is the failing thread itself, which reads its own store, or a
// waiter that woke anyway and whose wake-up the mark is no longer needed
// for. Nothing is weaker than relaxed.
//
// Faulty variant: the failing arrival leaves no mark, the shape of the code
// before the mark. The participants it did not wake stay blocked for good
// while the others wait for them in the next cycle: the checker must report
// a deadlock.
//
// Explored: every interleaving (full search) of two participants that meet
// twice, the first release's broadcast failing or not, the first attempt to
// send it again failing or not, and the first timed wait refused or not;
// every timed wait may time out.

#include "harness.h"

namespace {

#ifdef KYR_RELAXED
const rl::memory_order kMarkLost = rl::mo_relaxed;
#else
const rl::memory_order kMarkLost = rl::mo_seq_cst;
#endif

enum { eThreads = 2, eMeetings = 2 };
const int kPoll = 100;  // any duration: the checker lets a timed wait time out at any moment

struct Barrier : rl::test_suite<Barrier, eThreads, KYR_EXPECT(rl::test_result_deadlock)> {
    rl::mutex mMutex;
    rl::condition_variable mCondition;
    rl::var<int> mRemaining;
    rl::var<bool> mCycle;
    rl::atomic<bool> mWakePending;
    int mReleases;  // releases so far; only the first one's broadcast may fail
    int mRescues;   // attempts to send a lost wake-up again; only the first may fail
    int mPolls;     // timed waits; only the first may be refused

    void before()
    {
        mRemaining($) = eThreads;
        mCycle($) = false;
        mWakePending.store(false, rl::mo_relaxed, $);
        mReleases = 0;
        mRescues = 0;
        mPolls = 0;
    }

    // The broadcast of the first release, and the first rescue's, may fail;
    // any other succeeds.
    bool broadcast(bool release)
    {
        int& made = release ? mReleases : mRescues;
        if (made++ == 0 && rl::rand(2) == 0)
            return false;
        mCondition.notify_all($);
        return true;
    }

    // The timed wait: the first one may be refused at entry, without
    // releasing the mutex; any other waits, and may time out.
    bool timedWait()
    {
        if (mPolls++ == 0 && rl::rand(2) == 0)
            return false;
        (void)mCondition.wait_for(mMutex, kPoll, $);
        return true;
    }

    // mirrors Port_ThrBarrier.cpp SendLostWakeUp
    void sendLostWakeUp()
    {
        if (mWakePending.load(rl::mo_relaxed, $)) {
            mWakePending.store(false, rl::mo_relaxed, $);
            if (!broadcast(false))
                mWakePending.store(true, rl::mo_relaxed, $);
        }
    }

    // PollWithoutWaiting: the mutex let go for a poll interval (any moves of
    // the other participant), then taken back.
    void pollWithoutWaiting()
    {
        mMutex.unlock($);
        mMutex.lock($);
    }

    // mirrors Port_ThrBarrier.cpp Port_ThrBarrier::wait
    void wait()
    {
        mMutex.lock($);
        sendLostWakeUp();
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
        while (mCycle($) == cycle) {
            const bool polling = mWakePending.load(rl::mo_relaxed, $);
            if (!polling) {
                mCondition.wait(mMutex, $);
                continue;
            }
            if (!timedWait())
                pollWithoutWaiting();
            sendLostWakeUp();
        }
        mMutex.unlock($);
    }

    void thread(unsigned)
    {
        for (int meeting = 0; meeting < eMeetings; ++meeting)
            wait();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    return RunHarness<Barrier>(FullSearch(), argc, argv);
}

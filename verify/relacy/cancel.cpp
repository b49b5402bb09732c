// The library's own cancellation: a request against a waiter in its wait
// (Port_ThrCancelLibrary.cpp: Request, Wait, Published, ~Published, ActOn).
//
// Two store/load pairs on two words each, all sequentially consistent. The
// request stores mRequested, then loads mpWaitingOn; the waiter stores its
// wait in mpWaitingOn, then loads mRequested: either the waiter sees the mark
// before it waits, or the request sees the wait and wakes it. The request
// counts itself in mWakesInFlight, then loads mpWaitingOn; the waiter,
// leaving, stores null there, then loads mWakesInFlight until it is 0: either
// the request finds no wait, or the waiter waits for it. The request's
// decrement (a release) and the waiter's load (an acquire) then order the
// request's last touch of the waiter's condition and mutex before whatever
// the waiter's return allows: its owner destroys them.
//
// The wake-up is a broadcast made while holding the waiter's mutex if a try
// takes it, and without it otherwise; made without it, it is lost when the
// waiter is between its test of the mark and its block, which is why the
// code's waiter never blocks longer than a poll interval. The waiter here
// waits with a deadline of its own that comes at its second timed wait at
// the latest, every timed wait may time out, and the waiter leaves by the
// mark, by the request's wake-up or by its deadline; then it unlocks and
// the owner destroys its condition and mutex (mWaitRecord, which stands for
// them and for the published record).
//
// Faulty variant: the in-flight count relaxed (the request's decrement and
// the waiter's load). The checker must report a data race between the
// request's touch of the condition and the destruction. Second faulty
// variant (KYR_COUNT_PAIR): the count's pair made release/acquire (the
// increment acq_rel and the request's load of the wait an acquire, the
// withdrawal a release and the waiter's load of the count an acquire): the
// request may read the withdrawn wait while the waiter reads no request in
// flight, and the checker must report a data race with the destruction.
// Third (KYR_WAIT_PAIR): the publication's pair made release/acquire (the
// waiter's publication a release and its tests acquires, the mark a release
// and the request's load of the wait an acquire): a waiter that found no
// mark after publishing its wait, while the request found no wait to wake,
// has lost the request until its next poll (in the code: 100 ms late). The
// harness asserts that it never happens, and the checker must report the
// assertion failed.
//
// Explored: every interleaving (full search) of the waiter and the request.

#include "harness.h"

namespace {

#if defined(KYR_COUNT_PAIR)
const rl::memory_order kCountIn = rl::mo_acq_rel;
const rl::memory_order kWaitLoad = rl::mo_acquire;
const rl::memory_order kWithdraw = rl::mo_release;
const rl::memory_order kCountLoad = rl::mo_acquire;
#else
const rl::memory_order kCountIn = rl::mo_seq_cst;
const rl::memory_order kWaitLoad = rl::mo_seq_cst;
const rl::memory_order kWithdraw = rl::mo_seq_cst;
const rl::memory_order kCountLoad = KYR_PICK(rl::mo_seq_cst, rl::mo_relaxed);
#endif
#if defined(KYR_WAIT_PAIR)
const rl::memory_order kPublish = rl::mo_release;
const rl::memory_order kTest = rl::mo_acquire;
const rl::memory_order kMark = rl::mo_release;
#else
const rl::memory_order kPublish = rl::mo_seq_cst;
const rl::memory_order kTest = rl::mo_seq_cst;
const rl::memory_order kMark = rl::mo_seq_cst;
#endif
const rl::memory_order kCountOut = KYR_PICK(rl::mo_seq_cst, rl::mo_relaxed);

#if defined(KYR_WAIT_PAIR)
#define KYR_CANCEL_EXPECT rl::test_result_user_assert_failed
#elif defined(KYR_COUNT_PAIR)
#define KYR_CANCEL_EXPECT rl::test_result_data_race
#else
#define KYR_CANCEL_EXPECT KYR_EXPECT(rl::test_result_data_race)
#endif

enum { eWaiter, eRequester, eThreads };
const int kPoll = 100;  // any duration: the checker lets a timed wait time out at any moment

struct WaitSite {
    rl::condition_variable* mpCondition;
    rl::mutex* mpMutex;
};

struct Cancel : rl::test_suite<Cancel, eThreads, KYR_CANCEL_EXPECT> {
    rl::atomic<bool> mRequested;
    rl::atomic<WaitSite*> mpWaitingOn;
    rl::atomic<int> mWakesInFlight;
    rl::mutex mMutex;
    rl::condition_variable mCondition;
    // The waiter's condition and mutex as natives, and its published record:
    // read by the request's wake-up, destroyed (-1) by their owner.
    rl::var<int> mWaitRecord;
    // What each side saw, in the order the checker ran them: the waiter
    // found no mark after the request had stored it, while published; the
    // request found no wait while the waiter was published.
    bool mMarked;
    bool mPublished;
    bool mMissedMark;
    bool mMissedWait;

    void before()
    {
        mRequested.store(false, rl::mo_relaxed, $);
        mpWaitingOn.store(nullptr, rl::mo_relaxed, $);
        mWakesInFlight.store(0, rl::mo_relaxed, $);
        mWaitRecord($) = 0;
        mMarked = false;
        mPublished = false;
        mMissedMark = false;
        mMissedWait = false;
    }

    // Either the waiter sees the mark before it waits, or the request sees
    // the wait and wakes it.
    void noRequestLost() { RL_ASSERT(!(mMissedMark && mMissedWait)); }

    // The request reads the waiter's published record and the native
    // objects it names.
    void touch() { (void)static_cast<int>(mWaitRecord($)); }

    // mirrors Port_ThrCancelLibrary.cpp ActOn
    bool actOn() { return mRequested.load(rl::mo_seq_cst, $); }

    // mirrors Port_ThrCancelLibrary.cpp Published
    void published(WaitSite* site)
    {
        mpWaitingOn.store(site, kPublish, $);
        mPublished = true;
    }

    // mirrors Port_ThrCancelLibrary.cpp ~Published
    void withdrawn()
    {
        mPublished = false;
        mpWaitingOn.store(nullptr, kWithdraw, $);
        while (mWakesInFlight.load(kCountLoad, $) != 0)
            rl::yield(1, $);
    }

    // mirrors Port_ThrCancelLibrary.cpp Wait
    // (with a deadline that comes at the second timed wait at the latest);
    // true: the waiter unwinds
    bool wait()
    {
        if (mRequested.load(rl::mo_seq_cst, $))
            return true;
        WaitSite site{&mCondition, &mMutex};
        published(&site);
        int polls = 0;
        while (!mRequested.load(kTest, $)) {
            if (mMarked) {
                mMissedMark = true;
                noRequestLost();
            }
            const bool last = ++polls == 2;
            if (mCondition.wait_for(mMutex, kPoll, $) || last)
                break;  // woken, or timed out at the deadline
        }
        withdrawn();
        return actOn();
    }

    // mirrors Port_ThrCancelLibrary.cpp Request
    void request()
    {
        mRequested.store(true, kMark, $);
        mMarked = true;
        mWakesInFlight.fetch_add(1, kCountIn, $);
        WaitSite* site = mpWaitingOn.load(kWaitLoad, $);
        if (site == nullptr && mPublished) {
            mMissedWait = true;
            noRequestLost();
        }
        if (site != nullptr) {
            touch();
            const bool locked = site->mpMutex->try_lock($);
            touch();
            site->mpCondition->notify_all($);
            if (locked)
                site->mpMutex->unlock($);
        }
        mWakesInFlight.fetch_sub(1, kCountOut, $);
    }

    void thread(unsigned index)
    {
        if (index == eWaiter) {
            mMutex.lock($);
            (void)wait();  // unwinding or not, the guard unlocks
            mMutex.unlock($);
            mWaitRecord($) = -1;  // the owner destroys the condition and mutex
        } else {
            request();
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    return RunHarness<Cancel>(FullSearch(), argc, argv);
}

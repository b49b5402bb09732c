// Experimental draft
#include "harness.h"

namespace {

const rl::memory_order kPublish = KYR_PICK(rl::mo_seq_cst, rl::mo_release);
const rl::memory_order kTest = KYR_PICK(rl::mo_seq_cst, rl::mo_acquire);
const rl::memory_order kMark = KYR_PICK(rl::mo_seq_cst, rl::mo_release);
const rl::memory_order kSiteLoad = KYR_PICK(rl::mo_seq_cst, rl::mo_acquire);

enum { eWaiter, eRequester, eThreads };
const int kPoll = 100;

struct WaitSite {
    rl::mutex* mpMutex;
    rl::condition_variable* mpCondition;
};

struct Cancel : rl::test_suite<Cancel, eThreads, KYR_EXPECT(rl::test_result_deadlock)> {
    rl::atomic<bool> mRequested;
    rl::atomic<WaitSite*> mpWaitingOn;
    rl::atomic<int> mWakesInFlight;
    rl::mutex mMutex;
    rl::condition_variable mCondition;
    rl::var<int> mRecord;

    void before()
    {
        mRequested.store(false, rl::mo_relaxed, $);
        mpWaitingOn.store(nullptr, rl::mo_relaxed, $);
        mWakesInFlight.store(0, rl::mo_relaxed, $);
        mRecord($) = 0;
    }

    // mirrors Port_ThrCancelLibrary.cpp ActOn
    bool actOn() { return mRequested.load(rl::mo_seq_cst, $); }

    // mirrors Port_ThrCancelLibrary.cpp Published
    void published(WaitSite* site) { mpWaitingOn.store(site, kPublish, $); }

    // mirrors Port_ThrCancelLibrary.cpp ~Published
    void withdrawn()
    {
        mpWaitingOn.store(nullptr, rl::mo_seq_cst, $);
        while (mWakesInFlight.load(rl::mo_seq_cst, $) != 0)
            rl::yield(1, $);
    }

    // mirrors Port_ThrCancelLibrary.cpp Wait
    bool wait()
    {
        if (mRequested.load(rl::mo_seq_cst, $))
            return true;
        WaitSite site{&mMutex, &mCondition};
        published(&site);
        while (!mRequested.load(kTest, $)) {
#ifdef KYR_NO_POLL
            mCondition.wait(mMutex, $);
            break;
#else
            if (mCondition.wait_for(mMutex, kPoll, $))
                break;
#endif
        }
        withdrawn();
        return actOn();
    }

    // mirrors Port_ThrCancelLibrary.cpp Request
    void request()
    {
        mRequested.store(true, kMark, $);
        mWakesInFlight.fetch_add(1, rl::mo_seq_cst, $);
        WaitSite* site = mpWaitingOn.load(kSiteLoad, $);
        if (site != nullptr) {
            (void)mRecord($);
            const bool locked = site->mpMutex->try_lock($);
            site->mpCondition->notify_all($);
            if (locked)
                site->mpMutex->unlock($);
        }
        mWakesInFlight.fetch_sub(1, rl::mo_seq_cst, $);
    }

    void thread(unsigned index)
    {
        if (index == eWaiter) {
            mMutex.lock($);
            while (!wait()) {
            }
            mMutex.unlock($);
            mRecord($) = -1;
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

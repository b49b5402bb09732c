// The thread number handed to a waiting asString() (Port_ThrThreadID.cpp:
// recordCallingThread, number; the futex sleep of Port_ThrPlatformLinux.cpp).
//
// mNumber is 0 while unknown, -1 while unknown and somebody sleeps on it,
// then the number. The new thread publishes its number with an exchange,
// and wakes the sleepers when the value it replaced was -1; a reader that
// finds 0 announces itself with a compare-exchange to -1 and sleeps while
// the word holds -1. The futex is modelled by what the kernel guarantees: the
// comparison and the sleep are one step against a wake-up, here a mutex and
// a condition.
//
// The word carries nothing but its own value, so every order on it could be
// relaxed: the read-modify-writes, not their orders, are what keeps a
// wake-up from being lost. The code's release and acquire stay (thread start
// is no hot path); the case built with KYR_RELAXED shows that relaxed holds.
//
// Faulty variant: the exchange split into a load and a store, the shape of
// an edit that "only needs to know whether someone waits". A reader that
// announces itself between the two sleeps for good: the checker must report
// a deadlock.
//
// Explored: every interleaving with at most six preemptions (context bound)
// of the new thread and two readers; the full search takes minutes.

#include "harness.h"

namespace {

#ifdef KYR_RELAXED
const rl::memory_order kPublish = rl::mo_relaxed;
const rl::memory_order kRead = rl::mo_relaxed;
#else
const rl::memory_order kPublish = rl::mo_release;
const rl::memory_order kRead = rl::mo_acquire;
#endif

enum { eUnknown = 0, eWaited = -1, eOwnNumber = 4242 };
enum { eNewThread, eFirstReader, eSecondReader, eThreads };

struct ThreadNumber : rl::test_suite<ThreadNumber, eThreads, KYR_EXPECT(rl::test_result_deadlock)> {
    rl::atomic<int> mNumber;
    rl::mutex mFutexLock;  // the kernel's futex queue
    rl::condition_variable mFutexQueue;

    void before() { mNumber.store(eUnknown, rl::mo_relaxed, $); }

    // Port_ThrPlatform::WaitWhile
    void waitWhile(int expected)
    {
        mFutexLock.lock($);
        if (mNumber.load(rl::mo_relaxed, $) == expected)
            mFutexQueue.wait(mFutexLock, $);
        mFutexLock.unlock($);
    }

    // Port_ThrPlatform::WakeAll
    void wakeAll()
    {
        mFutexLock.lock($);
        mFutexQueue.notify_all($);
        mFutexLock.unlock($);
    }

    // mirrors Port_ThrThreadID.cpp Port_ThrThreadStart::recordCallingThread
    // (on Linux, where the creator assigns no number)
    void recordCallingThread()
    {
        const int assigned = mNumber.load(rl::mo_relaxed, $);
        if (assigned > 0)
            return;
#ifdef KYR_FAULTY
        const int previous = mNumber.load(rl::mo_relaxed, $);
        mNumber.store(eOwnNumber, kPublish, $);
#else
        const int previous = mNumber.exchange(eOwnNumber, kPublish, $);
#endif
        if (previous == eWaited)
            wakeAll();
    }

    // mirrors Port_ThrThreadID.cpp Port_ThrThreadStart::number
    int number()
    {
        int current = mNumber.load(kRead, $);
        while (current == eUnknown || current == eWaited) {
            if (current == eUnknown && !mNumber.compare_exchange_strong(current, eWaited, kRead, $))
                continue;
            waitWhile(eWaited);
            current = mNumber.load(kRead, $);
        }
        return current;
    }

    void thread(unsigned index)
    {
        if (index == eNewThread)
            recordCallingThread();
        else
            RL_ASSERT(number() == eOwnNumber);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    return RunHarness<ThreadNumber>(ContextBound(6), argc, argv);
}

// The recursive lock's holder words (Port_ThrRecursiveLock.cpp: heldBy,
// TakeAndUnlock, Release, Acquire, trylock, TryAcquire, WaitUntilFree,
// WakeOne).
//
// Taking the free lock and the final release happen under the mutex; the
// holder's re-entry and inner releases read mLocked and mOwner without it
// and touch only mCount. A thread may conclude from those two words that it
// holds the lock only when it does. mLocked is stored true with a release
// after mOwner, and heldBy loads it with an acquire: a thread that sees it
// true sees the owner stored with it, or a later one, never its own handle
// left from an earlier hold. The owner's store needs no order of its own,
// and the release's store of false none either: a thread that reads false
// takes the mutex before it trusts anything else.
//
// Faulty variant: the store of mLocked true made relaxed. A former holder
// that locks again can then read the new holder's mLocked with its own old
// mOwner and re-enter a lock it does not hold: the checker must report a
// data race (on the depth or on the data the lock guards).
//
// Explored: every interleaving with at most five preemptions (context bound)
// of two threads that each lock twice, release twice, and take the lock once
// more, by trylock or, when that answers busy, by lock.

#include "harness.h"

namespace {

const rl::memory_order kOwnerStore = rl::mo_relaxed;
const rl::memory_order kTakeStore = KYR_PICK(rl::mo_release, rl::mo_relaxed);
const rl::memory_order kFreeStore = rl::mo_relaxed;

enum { eThreads = 2 };

struct RecursiveLock : rl::test_suite<RecursiveLock, eThreads, KYR_EXPECT(rl::test_result_data_race)> {
    rl::mutex mMutex;
    rl::condition_variable mCondition;
    rl::var<int> mCount;
    rl::atomic<bool> mLocked;
    rl::atomic<int> mOwner;  // the thread's index + 1; 0 is nobody's
    rl::var<int> mWaiting;
    rl::var<bool> mWakePending;
    rl::var<int> mGuarded;  // what callers protect with the lock

    void before()
    {
        mCount($) = 0;
        mLocked.store(false, rl::mo_relaxed, $);
        mOwner.store(0, rl::mo_relaxed, $);
        mWaiting($) = 0;
        mWakePending($) = false;
        mGuarded($) = 0;
    }

    // mirrors Port_ThrRecursiveLock.cpp heldBy
    bool heldBy(int self) { return mLocked.load(rl::mo_acquire, $) && mOwner.load(rl::mo_relaxed, $) == self; }

    // WakeOne
    void wakeOne()
    {
        if (mWaiting($) > 0 && !mWakePending($)) {
            mCondition.notify_one($);
            mWakePending($) = true;
        }
    }

    // mirrors Port_ThrRecursiveLock.cpp WaitUntilFree
    // (waits that do not fail)
    void waitUntilFree()
    {
        ++mWaiting($);
        do {
            mCondition.wait(mMutex, $);
            mWakePending($) = false;
        } while (mLocked.load(rl::mo_relaxed, $));
        --mWaiting($);
    }

    // mirrors Port_ThrRecursiveLock.cpp TakeAndUnlock
    void takeAndUnlock(int self)
    {
        mOwner.store(self, kOwnerStore, $);
        mCount($) = 1;
        mLocked.store(true, kTakeStore, $);
        mMutex.unlock($);
    }

    // mirrors Port_ThrRecursiveLock.cpp Acquire
    void acquire(int self)
    {
        mMutex.lock($);
        if (mLocked.load(rl::mo_relaxed, $))
            waitUntilFree();
        takeAndUnlock(self);
    }

    // mirrors Port_ThrRecursiveLock.cpp Release
    void release()
    {
        mMutex.lock($);
        mCount($) = 0;
        mLocked.store(false, kFreeStore, $);
        wakeOne();
        mMutex.unlock($);
    }

    // Port_ThrRecursiveLock::lock
    void lock(int self)
    {
        if (heldBy(self)) {
            ++mCount($);
            return;
        }
        acquire(self);
    }

    // mirrors Port_ThrRecursiveLock.cpp TryAcquire
    // (a mutex that does not fail)
    bool tryAcquire(int self)
    {
        mMutex.lock($);
        if (mLocked.load(rl::mo_relaxed, $)) {
            mMutex.unlock($);
            return false;
        }
        takeAndUnlock(self);
        return true;
    }

    // mirrors Port_ThrRecursiveLock.cpp Port_ThrRecursiveLock::trylock
    bool trylock(int self)
    {
        if (heldBy(self)) {
            ++mCount($);
            return true;
        }
        if (mLocked.load(rl::mo_acquire, $))
            return false;
        return tryAcquire(self);
    }

    // Port_ThrRecursiveLock::unlock; the holder's calls only
    void unlock(int self)
    {
        RL_ASSERT(heldBy(self));
        if (mCount($) > 1) {
            --mCount($);
            return;
        }
        release();
    }

    void thread(unsigned index)
    {
        const int self = static_cast<int>(index) + 1;
        lock(self);
        lock(self);
        ++mGuarded($);
        unlock(self);
        unlock(self);
        if (!trylock(self))
            lock(self);
        ++mGuarded($);
        unlock(self);
    }

    void after() { RL_ASSERT(mGuarded($) == 2 * eThreads); }
};

}  // namespace

int main(int argc, char** argv)
{
    return RunHarness<RecursiveLock>(ContextBound(5), argc, argv);
}

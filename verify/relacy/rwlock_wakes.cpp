// Wake-ups in flight against the destructor of the reader-writer lock
// (Port_ThrReaderWriterLock.cpp: UnlockThenWake, ~Port_ThrReaderWriterLock).
//
// A release that must wake decides so under the mutex, counts itself in
// mWakesInFlight before it unlocks (relaxed: the unlock publishes the
// count), wakes after the unlock, and then leaves the count with a release
// decrement. Whoever that wake-up let in may destroy the lock: the
// destructor waits with acquire loads until the count is 0, so the waker's
// last touch of the condition is ordered before the record is freed.
//
// Faulty variant: the decrement made relaxed. The checker must report a
// data race between the wake-up's use of the condition and the destructor.
//
// Explored: every interleaving (full search) of a writer that releases and
// a writer that waits, takes the lock, releases it and destroys the lock.

#include "harness.h"

namespace {

const rl::memory_order kLeave = KYR_PICK(rl::mo_release, rl::mo_relaxed);

enum { eReleasing, eDestroying, eThreads };

struct RwlockWakes : rl::test_suite<RwlockWakes, eThreads, KYR_EXPECT(rl::test_result_data_race)> {
    rl::mutex mMutex;
    rl::condition_variable mWriteCondition;
    rl::var<int> mWriteConditionRecord;  // the native condition
    rl::var<bool> mWriterActive;
    rl::var<int> mWaitWriterCount;
    rl::atomic<int> mWakesInFlight;

    void before()
    {
        mWriterActive($) = true;  // the releasing writer holds the lock
        mWaitWriterCount($) = 0;
        mWriteConditionRecord($) = 0;
        mWakesInFlight.store(0, rl::mo_relaxed, $);
    }

    // UnlockThenWake, with the writer's signal
    void unlockThenWake()
    {
        mWakesInFlight.fetch_add(1, rl::mo_relaxed, $);
        mMutex.unlock($);
        mWriteConditionRecord($) = 1;  // the native signal changes the condition
        mWriteCondition.notify_one($);
        mWakesInFlight.fetch_sub(1, kLeave, $);
    }

    // WriteUnlock
    void writeUnlock()
    {
        mMutex.lock($);
        mWriterActive($) = false;
        if (mWaitWriterCount($) > 0)
            unlockThenWake();
        else
            mMutex.unlock($);
    }

    // writeLock, with WaitToWrite
    void writeLock()
    {
        mMutex.lock($);
        if (mWriterActive($)) {
            ++mWaitWriterCount($);
            do
                mWriteCondition.wait(mMutex, $);
            while (mWriterActive($));
            --mWaitWriterCount($);
        }
        mWriterActive($) = true;
        mMutex.unlock($);
    }

    // ~Port_ThrReaderWriterLock
    void destroy()
    {
        while (mWakesInFlight.load(rl::mo_acquire, $) != 0)
            rl::yield(1, $);
        mWriteConditionRecord($) = -1;  // delete mpImp
    }

    void thread(unsigned index)
    {
        if (index == eReleasing) {
            writeUnlock();
        } else {
            writeLock();
            writeUnlock();
            destroy();
        }
    }
};

}  // namespace

int main()
{
    return RunHarness<RwlockWakes>(FullSearch());
}

// Wake-ups in flight against the destructor of the reader-writer lock
// (Port_ThrReaderWriterLock.cpp: WriteUnlock, UnlockThenWake,
// ~Port_ThrReaderWriterLock).
//
// A release decides whom to wake from the counts under the mutex, counts
// itself in mWakesInFlight before it unlocks (relaxed: the unlock publishes
// the count), wakes after the unlock, and then leaves the count with a
// release decrement. Whoever that wake-up let in may destroy the lock: the
// destructor waits with acquire loads until the count is 0, so the waker's
// last touch of the condition is ordered before the record is freed.
//
// Faulty variant: the decrement made relaxed. The checker must report a
// data race between the wake-up's use of the condition and the destructor.
// Second faulty variant (KYR_DECIDED_AFTER_UNLOCK): writeUnlock decides whom
// to wake after it has released the mutex, the shape of "unlock first, then
// see who waits". The checker must report a data race on the counts, which
// the waiting writer changes under the mutex.
//
// Explored: every interleaving (full search) of a writer that releases and
// a writer that waits, takes the lock, releases it and destroys the lock.

#include "harness.h"

namespace {

#ifdef KYR_DECIDED_AFTER_UNLOCK
#define KYR_RWLOCK_WAKES_EXPECT rl::test_result_data_race
#else
#define KYR_RWLOCK_WAKES_EXPECT KYR_EXPECT(rl::test_result_data_race)
#endif

const rl::memory_order kLeave = KYR_PICK(rl::mo_release, rl::mo_relaxed);

enum { eReleasing, eDestroying, eThreads };

struct RwlockWakes : rl::test_suite<RwlockWakes, eThreads, KYR_RWLOCK_WAKES_EXPECT> {
    rl::mutex mMutex;
    rl::condition_variable mReadCondition;
    rl::condition_variable mWriteCondition;
    rl::var<int> mWriteConditionRecord;  // the native condition
    rl::var<bool> mWriterActive;
    rl::var<int> mWaitReaderCount;
    rl::var<int> mWaitWriterCount;
    rl::atomic<int> mWakesInFlight;

    void before()
    {
        mWriterActive($) = true;  // the releasing writer holds the lock
        mWaitReaderCount($) = 0;
        mWaitWriterCount($) = 0;
        mWriteConditionRecord($) = 0;
        mWakesInFlight.store(0, rl::mo_relaxed, $);
    }

    // mirrors Port_ThrReaderWriterLock.cpp UnlockThenWake
    void unlockThenWake(bool readers)
    {
        mWakesInFlight.fetch_add(1, rl::mo_relaxed, $);
        mMutex.unlock($);
        if (readers) {
            mReadCondition.notify_all($);
        } else {
            mWriteConditionRecord($) = 1;  // the native signal changes the condition
            mWriteCondition.notify_one($);
        }
        mWakesInFlight.fetch_sub(1, kLeave, $);
    }

    // WriteUnlock, under writer precedence: readers are woken all together,
    // writers one at a time, the decision made under the mutex.
    void writeUnlock()
    {
        mMutex.lock($);
        mWriterActive($) = false;
#ifdef KYR_DECIDED_AFTER_UNLOCK
        mMutex.unlock($);
        if (mWaitWriterCount($) > 0) {
            mWakesInFlight.fetch_add(1, rl::mo_relaxed, $);
            mWriteConditionRecord($) = 1;
            mWriteCondition.notify_one($);
            mWakesInFlight.fetch_sub(1, kLeave, $);
        }
#else
        const bool readers = mWaitWriterCount($) <= 0 && mWaitReaderCount($) > 0;
        if (readers)
            unlockThenWake(true);
        else if (mWaitWriterCount($) > 0)
            unlockThenWake(false);
        else
            mMutex.unlock($);
#endif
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

    // mirrors Port_ThrReaderWriterLock.cpp Port_ThrReaderWriterLock::~Port_ThrReaderWriterLock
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

int main(int argc, char** argv)
{
    return RunHarness<RwlockWakes>(FullSearch(), argc, argv);
}

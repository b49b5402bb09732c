// A thread's departure from its entry frame against its object's detach,
// where a detach must not meet the thread's exit (Port_ThrThread.cpp:
// ~Departure and DetachStarted, built where
// KYR_PORTABILITY_DETACH_WHILE_EXITING_CORRUPTS: Windows).
//
// The platform's part, as winpthreads does it: its start wrapper marks the
// thread ended under the platform's lock, the detach marks it detached
// under the same lock, and whichever comes second of a detach and the end
// puts the thread's record up for reuse: the ending thread itself when it
// finds itself detached, the detach when it finds the thread ended. After
// its wrapper, an undetached thread still uses its record (its
// end-of-thread hook), so a detach that finds the thread ended hands out a
// record that is still in use: the write of the record's next user races
// with the hook's. A join waits until the thread has exited, hook and all,
// and only then recycles the record.
//
// The library's part: the thread stores mDeparting, then waits until no
// detach is in flight; the detacher counts itself in mDetachesInFlight,
// then loads mDeparting, and detaches only a thread that has not departed,
// joining one that has. A store/load pair on two words, as with the
// cancellation requests in flight (thread_end): only sequential consistency
// forbids both from reading the other's word as it was before.
//
// Faulty variant: the pair made release/acquire. The checker must report a
// data race on the record. Second (KYR_NO_DEPARTURE): the detach made
// without the handshake, as before it was there. The checker must report
// the same race.
//
// Explored: every interleaving (full search) of the two threads.

#include "harness.h"

namespace {

const rl::memory_order kDepartStore = KYR_PICK(rl::mo_seq_cst, rl::mo_release);
const rl::memory_order kInFlightLoad = KYR_PICK(rl::mo_seq_cst, rl::mo_acquire);
const rl::memory_order kCountIn = KYR_PICK(rl::mo_seq_cst, rl::mo_acq_rel);
const rl::memory_order kDepartLoad = KYR_PICK(rl::mo_seq_cst, rl::mo_acquire);
const rl::memory_order kCountOut = KYR_PICK(rl::mo_seq_cst, rl::mo_release);

enum { eThread, eDetacher, eThreads };

#if defined(KYR_NO_DEPARTURE)
#define KYR_DEPARTURE_EXPECT rl::test_result_data_race
#else
#define KYR_DEPARTURE_EXPECT KYR_EXPECT(rl::test_result_data_race)
#endif

struct Departure : rl::test_suite<Departure, eThreads, KYR_DEPARTURE_EXPECT> {
    rl::atomic<bool> mDeparting;
    rl::atomic<int> mDetachesInFlight;
    // The platform's lock and what it guards.
    rl::mutex mPlatform;
    rl::var<bool> mDetached;
    rl::var<bool> mEnded;
    // Set by the thread once it has exited, hook and all: what a join waits for.
    rl::atomic<bool> mExited;
    // The thread's native record: written by its end-of-thread hook, and by
    // the next thread that is given it.
    rl::var<int> mRecord;

    void before()
    {
        mDeparting.store(false, rl::mo_relaxed, $);
        mDetachesInFlight.store(0, rl::mo_relaxed, $);
        mExited.store(false, rl::mo_relaxed, $);
        mDetached($) = false;
        mEnded($) = false;
        mRecord($) = 0;
    }

    // The record put up for reuse, and taken by the next thread created.
    void recycle() { mRecord($) = 2; }

    // mirrors Port_ThrThread.cpp ~Departure
    void depart()
    {
#ifndef KYR_NO_DEPARTURE
        mDeparting.store(true, kDepartStore, $);
        while (mDetachesInFlight.load(kInFlightLoad, $) != 0)
            rl::yield(1, $);
#endif
    }

    // The start wrapper after the thread's function, and the exit.
    void exitNatively()
    {
        mPlatform.lock($);
        const bool detached = mDetached($);
        mEnded($) = true;
        if (detached)
            recycle();
        mPlatform.unlock($);
        if (!detached) {
            mRecord($) = 1;  // the end-of-thread hook
            mExited.store(true, rl::mo_release, $);
        }
    }

    void nativeDetach()
    {
        mPlatform.lock($);
        mDetached($) = true;
        if (mEnded($))
            recycle();
        mPlatform.unlock($);
    }

    void nativeJoin()
    {
        while (!mExited.load(rl::mo_acquire, $))
            rl::yield(1, $);
        recycle();
    }

    // mirrors Port_ThrThread.cpp DetachStarted
    void detachStarted()
    {
#if defined(KYR_NO_DEPARTURE)
        nativeDetach();
#else
        mDetachesInFlight.fetch_add(1, kCountIn, $);
        const bool departed = mDeparting.load(kDepartLoad, $);
        if (!departed)
            nativeDetach();
        mDetachesInFlight.fetch_sub(1, kCountOut, $);
        if (departed)
            nativeJoin();
#endif
    }

    void thread(unsigned index)
    {
        if (index == eThread) {
            depart();
            exitNatively();
        } else {
            detachStarted();
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    return RunHarness<Departure>(FullSearch(), argc, argv);
}

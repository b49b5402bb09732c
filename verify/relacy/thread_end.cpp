// The end of a thread against cancel() requests in flight, and the joiner's
// wait for the end (Port_ThrThread.cpp: ThreadEnded, cancel, WaitForEnd,
// and waitForEnd()'s AwaitEnd).
//
// The ending thread stores mEnded, then waits until no request is in flight;
// cancel() counts itself in flight, then loads mEnded. That is a store/load
// pair on two words: only sequential consistency forbids both threads from
// reading the other's word as it was before, which would let the request use
// a handle the platform has already given to another thread. The joiner
// tests mEnded under the end mutex and waits on the end condition, which the
// ending thread broadcasts under that mutex after storing mEnded: no
// wake-up is lost, so the model's joiner waits without the code's poll.
// Built with KYR_AWAIT, the joiner waits for the end as waitForEnd() does
// instead (waitForEndNanoseconds, AwaitEnd, with their poll), and nobody
// cancels: its acquire loads of mEnded order everything the thread did
// before its end was marked, the destruction of its callable included,
// before what the caller does next: it frees what the callable used
// (mCallable), as the cancellation page's example does.
//
// The ending thread is one without the end signal for joiners whose end lock
// failed too (ThreadFunction): it stores mEndSignal false at its start
// without the end mutex, which the joiner holds when it reads the word. The
// word is atomic and relaxed: it carries nothing but itself, and a joiner
// that reads it stale waits for the end, which is still broadcast. Built
// with KYR_END_SIGNAL_KEPT it is the common thread, which keeps its end
// signal: the joiner then waits on the end condition until it finds mEnded,
// and only the end mark made before the broadcast keeps that wake-up from
// being lost.
//
// Faulty variant: the pair made release/acquire (the store a release, the
// request's increment acq_rel and its load an acquire). The checker must
// report a data race on the handle. Second faulty variant
// (KYR_PLAIN_END_SIGNAL): mEndSignal a plain bool. The checker must report
// a data race on it. Third (KYR_END_SIGNAL_KEPT with KYR_MARK_AFTER_BROADCAST):
// the end marked after the broadcast, the shape of "wake them, then say
// why". A joiner that tested the mark before it was set and then waits has
// missed the only wake-up: the checker must report a deadlock (the code's
// joiner polls, so there it costs a poll interval). Fourth (KYR_AWAIT
// with KYR_AWAIT_RELAXED): AwaitEnd's loads relaxed. A waiter that reads the
// end marked before the thread has taken the end mutex frees what the
// callable used with nothing ordering the callable's destruction before:
// the checker must report a data race.
//
// Explored: every interleaving (full search) of the three threads, and of
// the ending thread and the waiter with KYR_AWAIT (AwaitEnd's poll beside
// the other two would multiply the search some thirty times).

#include "harness.h"

namespace {

const rl::memory_order kEndStore = KYR_PICK(rl::mo_seq_cst, rl::mo_release);
const rl::memory_order kInFlightLoad = KYR_PICK(rl::mo_seq_cst, rl::mo_acquire);
const rl::memory_order kCountIn = KYR_PICK(rl::mo_seq_cst, rl::mo_acq_rel);
const rl::memory_order kEndLoad = KYR_PICK(rl::mo_seq_cst, rl::mo_acquire);
const rl::memory_order kCountOut = KYR_PICK(rl::mo_seq_cst, rl::mo_release);
#ifdef KYR_AWAIT_RELAXED
const rl::memory_order kAwaitLoad = rl::mo_relaxed;
#else
const rl::memory_order kAwaitLoad = rl::mo_acquire;
#endif
const int kPoll = 100;  // any duration: the checker lets a timed wait time out at any moment

enum { eEnding, eCanceller, eJoiner, eThreads };

#if defined(KYR_MARK_AFTER_BROADCAST)
#define KYR_THREAD_END_EXPECT rl::test_result_deadlock
#elif defined(KYR_PLAIN_END_SIGNAL) || defined(KYR_AWAIT_RELAXED)
#define KYR_THREAD_END_EXPECT rl::test_result_data_race
#else
#define KYR_THREAD_END_EXPECT KYR_EXPECT(rl::test_result_data_race)
#endif

struct ThreadEnd : rl::test_suite<ThreadEnd, eThreads, KYR_THREAD_END_EXPECT> {
    rl::atomic<bool> mEnded;
#if defined(KYR_PLAIN_END_SIGNAL)
    rl::var<bool> mEndSignal;
#else
    rl::atomic<bool> mEndSignal;
#endif
    rl::atomic<int> mRequestsInFlight;
    rl::mutex mEndMutex;
    rl::condition_variable mEndCondition;
    // The native handle: 1 while it names the thread; the platform reuses it
    // (a plain write) once the thread has finished ending.
    rl::var<int> mHandle;
    // The thread's callable, destroyed by the thread before its end is
    // marked (OwnedCallable, then EndOfFrame or the key's destructor), and
    // what it used, which the caller frees once waitForEnd() has returned.
    rl::var<int> mCallable;

    void before()
    {
        mEnded.store(false, rl::mo_relaxed, $);
        mRequestsInFlight.store(0, rl::mo_relaxed, $);
#if defined(KYR_PLAIN_END_SIGNAL)
        mEndSignal($) = true;
#else
        mEndSignal.store(true, rl::mo_relaxed, $);
#endif
        mHandle($) = 1;
        mCallable($) = 1;
    }

    // mirrors Port_ThrThread.cpp ThreadFunction
    // (its store in the key and then its end lock failed)
    void noEndSignal()
    {
#if defined(KYR_PLAIN_END_SIGNAL)
        mEndSignal($) = false;
#else
        mEndSignal.store(false, rl::mo_relaxed, $);
#endif
    }

    // mirrors Port_ThrThread.cpp ThreadEnded
    void threadEnded()
    {
        mCallable($) = 0;  // OwnedCallable, destroyed before the end is marked
#ifdef KYR_MARK_AFTER_BROADCAST
        mEndMutex.lock($);
        mEndCondition.notify_all($);
        mEndMutex.unlock($);
#endif
        mEnded.store(true, kEndStore, $);
        while (mRequestsInFlight.load(kInFlightLoad, $) != 0)
            rl::yield(1, $);
#ifndef KYR_MARK_AFTER_BROADCAST
        mEndMutex.lock($);
        mEndCondition.notify_all($);
        mEndMutex.unlock($);
#endif
        mHandle($) = 0;  // the thread is gone; its handle may name another
    }

    // mirrors Port_ThrThread.cpp Port_ThrThread::cancel
    // (past the object's state)
    void cancel()
    {
        mRequestsInFlight.fetch_add(1, kCountIn, $);
        if (!mEnded.load(kEndLoad, $))
            RL_ASSERT(mHandle($) == 1);  // NativeCancel(imp->mThread)
        mRequestsInFlight.fetch_sub(1, kCountOut, $);
    }

    // mirrors Port_ThrThread.cpp WaitForEnd
    void waitForEnd()
    {
        if (!mEnded.load(rl::mo_acquire, $))
            rl::yield(1, $);  // lets an ending thread run first
        mEndMutex.lock($);
#if defined(KYR_PLAIN_END_SIGNAL)
        while (mEndSignal($) && !mEnded.load(rl::mo_acquire, $))
#else
        while (mEndSignal.load(rl::mo_relaxed, $) && !mEnded.load(rl::mo_acquire, $))
#endif
            mEndCondition.wait(mEndMutex, $);
        mEndMutex.unlock($);
    }

    // mirrors Port_ThrThread.cpp AwaitEnd
    // (without a deadline and past its cancellation test; the end lock and
    // the timed wait do not fail here, so it never sleeps instead)
    void awaitEnd()
    {
        while (!mEnded.load(kAwaitLoad, $)) {
            mEndMutex.lock($);
            if (!mEnded.load(kAwaitLoad, $))
                (void)mEndCondition.wait_for(mEndMutex, kPoll, $);
            mEndMutex.unlock($);
        }
    }

    // mirrors Port_ThrThread.cpp Port_ThrThread::waitForEndNanoseconds
    // (by another thread than the object's)
    void waitForEndNanoseconds()
    {
        // Whether the thread still runs, before the handle is compared with
        // the caller's (NativeEqual): never equal here.
        (void)mEnded.load(rl::mo_acquire, $);
        awaitEnd();
    }

    void thread(unsigned index)
    {
        if (index == eEnding) {
#ifndef KYR_END_SIGNAL_KEPT
            noEndSignal();
#endif
            threadEnded();
        } else if (index == eCanceller) {
#ifndef KYR_AWAIT
            cancel();
#endif
        } else {
#ifdef KYR_AWAIT
            waitForEndNanoseconds();
            mCallable($) = -1;  // the caller frees what the callable used
#else
            waitForEnd();
#endif
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    return RunHarness<ThreadEnd>(FullSearch(), argc, argv);
}

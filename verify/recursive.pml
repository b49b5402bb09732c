/*
 * The recursive lock (src/Port_ThrRecursiveLock.cpp), step by step.
 *
 * The internal mutex's statuses are not examined by the code, so its lock
 * and unlock are taken as succeeding; waits and wake-ups may fail (FAILING).
 * Each critical section under mMutex is one atomic step; the waits' release
 * and reacquisition of the mutex are separate steps. The holder's own
 * re-entry and inner release read mLocked and mOwner without the mutex, one
 * step each (sequentially consistent: the memory orderings of those reads
 * are not modelled).
 *
 * Threads (3): each first releases a lock it does not hold (eNotOwner),
 * then takes the lock twice, nested, and releases it twice, then takes it
 * once and releases it once.
 *
 * Properties:
 *   - one holder at any depth, and mCount is the holder's depth, mLocked
 *     says whether anyone holds, mOwner is the holder;
 *   - whenever the mutex is free, mWaiting is the number of threads in the
 *     waiting loop; all counts are 0 at the end;
 *   - lock() always returns holding the lock, with eOk unless a wait
 *     failed, and then with the last wait's status; a failed wait is
 *     followed by a poll without the mutex, never by a wait with the mutex
 *     held throughout (the failed-call check below); unlock() by the holder
 *     returns eOk (a failed wake-up is not reported), by anyone else
 *     eNotOwner with nothing changed;
 *   - no stranded waiter (end states) and, under weak fairness, every waiter
 *     eventually leaves the loop (ltl progress); a cancelled waiter's
 *     cleanup passes the wake-up on;
 *   - a failed native call is not repeated on a state that cannot have
 *     changed (platform.pml).
 */

#ifdef RESCUE
#define NT 4
#define NEWCOMER 3
#else
#define NT 3
#endif
#define NMUTEX 1
#define NCOND 1

#include "platform.pml"

/* ---- Port_ThrRecursiveLockImp ------------------------------------------- */

#define mMutex 0
#define mCondition 0
#define NOBODY 255

byte mCount;
bool mLocked;
byte mOwner = NOBODY;
byte mWaiting;
bool mWakePending;

/* ghost */
byte gDepth[NT];        /* how often each thread holds the lock */
bool gWaiting[NT];      /* in the waiting loop of lock() */
bool gDone[NT];
byte gLostWakes;
bool gLastWaitFailed[NT];

#ifdef RESCUE
#define N_WAITING (gWaiting[0] + gWaiting[1] + gWaiting[2] + gWaiting[3])
#define N_HOLDERS ((gDepth[0] > 0) + (gDepth[1] > 0) + (gDepth[2] > 0) + (gDepth[3] > 0))
#define HOLDER_DEPTH (gDepth[0] + gDepth[1] + gDepth[2] + gDepth[3])
#else
#define N_WAITING (gWaiting[0] + gWaiting[1] + gWaiting[2])
#define N_HOLDERS ((gDepth[0] > 0) + (gDepth[1] > 0) + (gDepth[2] > 0))
#define HOLDER_DEPTH (gDepth[0] + gDepth[1] + gDepth[2])
#endif
#define ALL_DONE (gDone[0] && gDone[1] && gDone[2])

#define heldBy(self) (mLocked && mOwner == self)

inline Condition_wait(me, st)
{
    NativeCondWait(mCondition, mMutex, me, st);
    gLastWaitFailed[me] = (st == eConditionFailed)
}

inline Condition_signal(me, st)
{
    NativeCondSignal(mCondition, me, st);
    if
    :: st != eOk -> gLostWakes++
    :: else -> skip
    fi
}

/* WakeOne: one wake-up in flight at a time; a failed one leaves no mark. */
inline WakeOne(me)
{
    if
#ifdef FAULT_WAKE_ALWAYS_MARKED
    :: mWaiting > 0 && !mWakePending -> Condition_signal(me, wst); mWakePending = true
#else
    :: mWaiting > 0 && !mWakePending -> Condition_signal(me, wst); mWakePending = (wst == eOk)
#endif
    :: else -> skip
    fi
}

/* RecursiveWaitCleanup: run with the mutex held again by the cancelled
 * wait; drops the mark and passes the wake-up on when the lock is free. */
inline RecursiveWaitCleanup(me)
{
    mWaiting--;
    gWaiting[me] = false;
#ifndef FAULT_CLEANUP_KEEPS_MARK
    mWakePending = false;
#endif
    if
    :: !mLocked -> WakeOne(me)
    :: else -> skip
    fi;
    NativeMutexUnlockOk(mMutex, me)
}

/* sched_yield: the caller steps aside, and the others may run before it
 * goes on (the waiter blocks until the scheduler lets it go: only a blocked
 * step lets the other threads into an atomic sequence). Not a cancellation
 * point. */
byte gYielding;     /* one bit per thread inside sched_yield */

#if (FAILING & (F_WAIT | F_WAITRET)) != 0
active proctype Scheduler()
{
end_scheduler:
    do
    :: atomic { gYielding != 0 -> gYielding = 0 }
    od
}
#endif

inline sched_yield(me)
{
    gYielding = gYielding | BIT(me);
    (gYielding & BIT(me)) == 0
}

/* WaitUntilFree: with the mutex held; returns the last wait's status. After
 * a failed wait the waiter polls: it releases the mutex, yields and takes
 * the mutex again before it tests the lock. Back from a wait or a poll, it
 * clears the wake-up mark. */
inline WaitUntilFree(me, status)
{
    status = eOk;
    mWaiting++;
    gWaiting[me] = true;
    /* pthread_cleanup_push(RecursiveWaitCleanup, imp) */
    do
    :: Condition_wait(me, status);
        if
        :: status == eWaitCancelled -> RecursiveWaitCleanup(me); goto unwound
        :: status == eConditionFailed ->
#ifdef FAULT_MARK_CLEARED_BEFORE_POLL
            mWakePending = false;
#endif
#ifndef FAULT_FAILED_WAIT_REPEATED
            NativeMutexUnlockOk(mMutex, me);
            sched_yield(me);
            NativeMutexLockOk(mMutex, me)
#else
            skip
#endif
        :: else -> skip
        fi;
#ifdef FAULT_MARK_CLEARED_BEFORE_POLL
        if
        :: status != eConditionFailed -> mWakePending = false
        :: else -> skip
        fi;
#else
        mWakePending = false;
#endif
#ifdef FAULT_NO_RETEST
        break
#else
        if
        :: mLocked -> skip
        :: else -> break
        fi
#endif
    od;
    /* pthread_cleanup_pop(0) */
    mWaiting--;
    gWaiting[me] = false
}

/* TakeAndUnlock */
inline TakeAndUnlock(me)
{
    CHECK(N_HOLDERS == 0, "VIOLATED two holders of the recursive lock\n");
    mOwner = me;
    mCount = 1;
    mLocked = true;
    gDepth[me] = 1;
    NativeMutexUnlockOk(mMutex, me)
}

/* lock: re-entry without the mutex, otherwise Acquire (and, when the lock
 * is held, AcquireAfterWaiting). */
inline lock(me, status)
{
    atomic {
        if
        :: heldBy(me) -> mCount++; gDepth[me]++; status = eOk
        :: else ->
            /* Acquire */
            NativeMutexLockOk(mMutex, me);
            if
            :: mLocked -> WaitUntilFree(me, status); TakeAndUnlock(me)
            :: else -> status = eOk; TakeAndUnlock(me)
            fi
        fi
    }
}

/* unlock: inner releases without the mutex, the final one by Release. */
inline unlock(me, status)
{
    atomic {
        if
        :: !heldBy(me) -> status = eNotOwner
        :: else ->
            if
            :: mCount > 1 -> mCount--; gDepth[me]--; status = eOk
            :: else ->
                /* Release */
                NativeMutexLockOk(mMutex, me);
                mCount = 0;
                mLocked = false;
                gDepth[me] = 0;
                WakeOne(me);
                NativeMutexUnlockOk(mMutex, me);
                status = eOk
            fi
        fi
    }
}

/* ---- the threads ---------------------------------------------------------- */

inline CallLock(me)
{
    OpBegin(me);
    gLastWaitFailed[me] = false;
    lock(me, st);
    d_step {
        CHECK(gDepth[me] > 0 && heldBy(me), "VIOLATED lock returned without the lock\n");
        CHECK(st == eOk && !gLastWaitFailed[me] || st == eConditionFailed && gLastWaitFailed[me],
              "VIOLATED lock: its status is not the last wait's\n")
    }
}

inline CallUnlock(me)
{
    OpBegin(me);
    depth = gDepth[me];
    unlock(me, st);
    d_step {
        CHECK(depth == 0 && st == eNotOwner || depth > 0 && st == eOk && gDepth[me] == depth - 1,
              "VIOLATED unlock: wrong status or depth\n")
    }
}

proctype Thread(byte me)
{
    byte st, wst, depth;

    CallUnlock(me);     /* not the holder: eNotOwner */
    CallLock(me);
    CallLock(me);
    CallUnlock(me);
    CallUnlock(me);
    CallLock(me);
    CallUnlock(me);
    goto finish;
unwound:
    skip;
finish:
    atomic { ThreadEnds(me); gDone[me] = true }
}

init
{
    atomic {
        run Thread(0);
        run Thread(1);
        run Thread(2)
    }
}

#define CONSISTENT (N_HOLDERS <= 1 && mCount == HOLDER_DEPTH && mLocked == (N_HOLDERS > 0) && (!mLocked || gDepth[mOwner] > 0))
active proctype Monitor()
{
end_monitor:
    if
    :: atomic { N_HOLDERS > 1 -> VIOLATED("VIOLATED two holders of the recursive lock\n") }
    :: atomic { !CONSISTENT -> VIOLATED("VIOLATED mCount, mLocked or mOwner differ from the holder\n") }
    :: atomic { gMutexOwner[mMutex] == 0 && mWaiting != N_WAITING -> VIOLATED("VIOLATED mWaiting differs from the waiters\n") }
    :: atomic { ALL_DONE && (mCount != 0 || mLocked || mWaiting != 0) -> VIOLATED("VIOLATED counts not zero at the end\n") }
    fi
}

#ifdef RESCUE
/* The lock's next user, who comes only when every thread is blocked or done
 * after a wake-up failed: it takes the lock and releases it. */
active proctype Rescue()
{
    byte st, wst, depth;
    byte rescues;
    gFailures[NEWCOMER] = FAIL_BUDGET;
end_rescue:
    do
    :: atomic {
           timeout && !ALL_DONE ->
           CHECK(gLostWakes > 0, "VIOLATED a waiter is stranded without a lost wake-up\n");
           CHECK(gLostWakes > rescues, "VIOLATED a stranded waiter stays blocked after the next release\n");
           rescues++
       };
       CallLock(NEWCOMER);
       CallUnlock(NEWCOMER)
    od;
unwound:
    skip
}
#endif

ltl progress {
    [] (gWaiting[0] -> <> !gWaiting[0]) && [] (gWaiting[1] -> <> !gWaiting[1]) && [] (gWaiting[2] -> <> !gWaiting[2])
}

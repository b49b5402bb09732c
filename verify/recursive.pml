/*
 * The recursive lock (src/Port_ThrRecursiveLock.cpp), step by step.
 *
 * The internal mutex's statuses are not examined by lock() and unlock(), so
 * their lock and unlock are taken as succeeding; trylock() passes on a failed
 * lock of the mutex (F_LOCK). Waits and wake-ups may fail (FAILING).
 *
 * Steps: an atomic step holds at most one action that a thread outside the
 * mutex can see, and ends at it: a store to mLocked or mOwner (read without
 * the mutex by heldBy() and trylock()), a release or acquisition of the
 * mutex, a wait's release and reacquisition. Every release of the mutex is
 * an interleaving point (STEP_AFTER_UNLOCK in platform.pml), wherever the
 * text puts it: whatever the code does after it (the poll's yield, the
 * return from the call) is a step of its own. Fields touched only under the
 * mutex (mWaiting, mWakePending) are grouped with the step that follows
 * them, and so are stores that nobody can see yet (mOwner while mLocked is
 * false; mLocked = false in the release, which only sends the others to the
 * mutex it still holds). heldBy()'s two unlocked reads are one step: between
 * them only a new holder can store mOwner, never as the reader's own. The
 * accesses are sequentially consistent: their memory orderings are checked
 * by the memory-model harnesses, not here.
 *
 * Threads (3): each first releases a lock it does not hold (eNotOwner),
 * then takes the lock twice, nested, and releases it twice, then takes it
 * once and releases it once. With TRYLOCK, thread 0 takes its nested level
 * with trylock() and thread 2 its last lock with trylock(), releasing it
 * only when it took it.
 *
 * Ghost state changes only at the protocol's events, never on a line that
 * changes a field it is compared with: a thread enters a call, returns from
 * it (gDepth grows when lock() or a successful trylock() returns, and
 * shrinks when the holder enters unlock()), begins a wait in the waiting
 * loop, leaves that loop, or enters its cleanup (gInLoop).
 *
 * Properties:
 *   - at most one thread between a lock() that returned and its final
 *     unlock() (mutual exclusion, from the ghost depths alone);
 *   - whenever no thread is inside a call, mLocked says whether anyone
 *     holds, mOwner is the holder and mCount its depth, and mWaiting is 0;
 *     at every return the caller's own view agrees (lock() returns with
 *     heldBy(self) and mCount at its depth, the final unlock() without);
 *   - whenever the mutex is free, mWaiting is the number of threads in the
 *     waiting loop, and the wake-up mark (mWakePending) stands only while a
 *     thread of that loop is awake and on its way to the mutex (woken,
 *     cancelled, or polling);
 *   - lock() always returns holding the lock, with eOk unless a wait
 *     failed, and then with the last wait's status; a failed wait is
 *     followed by a poll without the mutex, never by a wait with the mutex
 *     held throughout (the failed-call check below); unlock() by the holder
 *     returns eOk (a failed wake-up is not reported), by anyone else
 *     eNotOwner with nothing changed; trylock() returns eOk holding one
 *     level more, eBusy only when another thread held or was taking or
 *     freeing the lock during the call, or the mutex's failed status, taking
 *     nothing;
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
#define STEP_AFTER_UNLOCK    /* whatever follows an unlock is a step of its own */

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
byte gDepth[NT];        /* lock() returns less the holder's unlock() calls */
bool gInLoop[NT];       /* from its first wait until it leaves the waiting
                           loop or enters its cleanup */
bool gInside[NT];       /* inside lock(), trylock() or unlock() */
bool gInTrylock[NT];
bool gBusyOk[NT];       /* another thread held, took or freed the lock
                           during this trylock() */
bool gDone[NT];
byte gLostWakes;
bool gLastWaitFailed[NT];

#ifdef RESCUE
#define N_IN_LOOP (gInLoop[0] + gInLoop[1] + gInLoop[2] + gInLoop[3])
#define N_HOLDERS ((gDepth[0] > 0) + (gDepth[1] > 0) + (gDepth[2] > 0) + (gDepth[3] > 0))
#define HOLDER_DEPTH (gDepth[0] + gDepth[1] + gDepth[2] + gDepth[3])
#define NOBODY_INSIDE (!gInside[0] && !gInside[1] && !gInside[2] && !gInside[3])
#define AWAKE_IN_LOOP(t) (gInLoop[t] && (gCondWaiters[mCondition] & BIT(t)) == 0)
#define ANY_AWAKE_IN_LOOP (AWAKE_IN_LOOP(0) || AWAKE_IN_LOOP(1) || AWAKE_IN_LOOP(2) || AWAKE_IN_LOOP(3))
#else
#define N_IN_LOOP (gInLoop[0] + gInLoop[1] + gInLoop[2])
#define N_HOLDERS ((gDepth[0] > 0) + (gDepth[1] > 0) + (gDepth[2] > 0))
#define HOLDER_DEPTH (gDepth[0] + gDepth[1] + gDepth[2])
#define NOBODY_INSIDE (!gInside[0] && !gInside[1] && !gInside[2])
#define AWAKE_IN_LOOP(t) (gInLoop[t] && (gCondWaiters[mCondition] & BIT(t)) == 0)
#define ANY_AWAKE_IN_LOOP (AWAKE_IN_LOOP(0) || AWAKE_IN_LOOP(1) || AWAKE_IN_LOOP(2))
#endif
#define ALL_DONE (gDone[0] && gDone[1] && gDone[2])

inline Condition_wait(me, st)
{
    atomic {
        gInLoop[me] = true;     /* begins to wait */
        NativeCondWait(mCondition, mMutex, me, st);
        gLastWaitFailed[me] = (st == eConditionFailed)
    }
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
    gInLoop[me] = false;    /* enters its cleanup */
#ifdef FAULT_CLEANUP_UNLOCKS_FIRST
    atomic {
        mWakePending = false;
        if
        :: !mLocked -> WakeOne(me)
        :: else -> skip
        fi;
        NativeMutexUnlockOk(mMutex, me)
    };
    mWaiting--
#else
    atomic {
        mWaiting--;
#ifndef FAULT_CLEANUP_KEEPS_MARK
        mWakePending = false;
#endif
        if
        :: !mLocked -> WakeOne(me)
        :: else -> skip
        fi;
        NativeMutexUnlockOk(mMutex, me)
    }
#endif
}

/* sched_yield: the caller steps aside, and the others may run before it
 * goes on. It follows an unlock, which is already such a point
 * (STEP_AFTER_UNLOCK): nothing more to model. Not a cancellation point. */
inline sched_yield(me)
{
    skip
}

/* WaitUntilFree: with the mutex held; returns the last wait's status. After
 * a failed wait the waiter polls: it releases the mutex, yields and takes
 * the mutex again before it tests the lock. Back from a wait or a poll, it
 * clears the wake-up mark. */
inline WaitUntilFree(me, status)
{
    status = eOk;
    mWaiting++;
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
        atomic {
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
        }
    od;
    /* pthread_cleanup_pop(0) */
#ifdef FAULT_WAITING_RESTORED_LATE
    gInLoop[me] = false    /* leaves the waiting loop; mWaiting restored by the caller */
#else
    atomic {
        gInLoop[me] = false;    /* leaves the waiting loop */
        mWaiting--
    }
#endif
}

/* TakeAndUnlock: mOwner is published before mLocked. */
inline TakeAndUnlock(me)
{
#ifdef FAULT_LOCKED_BEFORE_OWNER
    mLocked = true;
    mOwner = me;
    mCount = 1;
    NativeMutexUnlockOk(mMutex, me)
#else
    atomic { mOwner = me; mCount = 1 };    /* unseen while mLocked is false */
    atomic { mLocked = true; NativeMutexUnlockOk(mMutex, me) }
#endif
}

/* heldBy(self): mLocked, then mOwner, each read without the mutex; the
 * holder's re-entry then touches only mCount. */
inline ReenterIfHeld(me, status, held)
{
    atomic {
        CallBegins(me);
        if
        :: mLocked && mOwner == me -> held = true; mCount++; status = eOk
        :: else -> held = false
        fi
    }
}

/* lock: re-entry without the mutex, otherwise Acquire (and, when the lock
 * is held, AcquireAfterWaiting). */
inline lock(me, status)
{
    ReenterIfHeld(me, status, held);
    if
    :: held -> skip
    :: else ->
        /* Acquire */
        atomic { NativeMutexLockOk(mMutex, me); mustWait = mLocked };
        if
        :: mustWait -> WaitUntilFree(me, status)    /* AcquireAfterWaiting */
        :: else -> status = eOk
        fi;
        TakeAndUnlock(me)
#ifdef FAULT_WAITING_RESTORED_LATE
        ;
        if
        :: mustWait -> mWaiting--
        :: else -> skip
        fi
#endif
    fi
}

/* trylock: re-entry without the mutex; a lock seen held answers eBusy;
 * otherwise TryAcquire, which passes on a failed lock of the mutex. */
inline trylock(me, status)
{
    ReenterIfHeld(me, status, held);
    if
    :: held -> skip
    :: else ->
        if
        :: mLocked -> status = eBusy
        :: else ->
            /* TryAcquire */
            NativeMutexLock(mMutex, me, status);
            if
            :: status != eOk -> skip
            :: else ->
                if
                :: mLocked -> status = eBusy; NativeMutexUnlockOk(mMutex, me)
                :: else -> status = eOk; TakeAndUnlock(me)
                fi
            fi
        fi
    fi
}

/* unlock: inner releases without the mutex, the final one by Release. */
inline unlock(me, status)
{
    atomic { CallBegins(me); held = (mLocked && mOwner == me) };
    if
    :: !held -> status = eNotOwner
    :: else ->
        if
        :: mCount > 1 -> mCount--; status = eOk
        :: else ->
            /* Release */
            NativeMutexLockOk(mMutex, me);
#ifdef FAULT_RELEASE_CLEARS_AFTER_UNLOCK
            mCount = 0;
            atomic { WakeOne(me); NativeMutexUnlockOk(mMutex, me) };
            mLocked = false;
#else
            atomic { mCount = 0; mLocked = false; WakeOne(me); NativeMutexUnlockOk(mMutex, me) };
#endif
            status = eOk
        fi
    fi
}

/* ---- the threads ---------------------------------------------------------- */

/* A thread enters a call: any trylock() in progress may now meet a lock that
 * is taken or being freed. */
inline EnterCall(me)
{
    OpBegin(me);
    gInside[me] = true;
    if
    :: gInTrylock[0] -> gBusyOk[0] = true
    :: else -> skip
    fi;
    if
    :: gInTrylock[1] -> gBusyOk[1] = true
    :: else -> skip
    fi;
    if
    :: gInTrylock[2] -> gBusyOk[2] = true
    :: else -> skip
    fi
}

/* The ghost event of entering a call, made in the call's first step (kind
 * says which call). */
#define K_LOCK 0
#define K_TRYLOCK 1
#define K_UNLOCK 2

inline CallBegins(me)
{
    EnterCall(me);
    depth = gDepth[me];
    if
    :: kind == K_LOCK -> gLastWaitFailed[me] = false
    :: kind == K_TRYLOCK ->
        gInTrylock[me] = true;
        gBusyOk[me] = (N_HOLDERS > (gDepth[me] > 0)) || gInside[0] && me != 0 || gInside[1] && me != 1 || gInside[2] && me != 2
    :: kind == K_UNLOCK && gDepth[me] > 0 -> gDepth[me]--    /* the holder begins a release */
    :: else -> skip
    fi
}

/* The call's locals are dead once it has returned (fewer states). */
inline Forget(me)
{
    st = 0; wst = 0; depth = 0; kind = 0; held = false; mustWait = false;
    gLastWaitFailed[me] = false; gBusyOk[me] = false
}

inline CallLock(me)
{
    kind = K_LOCK;
    lock(me, st);
    d_step {
        gInside[me] = false;
        gDepth[me]++;
        CHECK(mLocked && mOwner == me && mCount == gDepth[me], "VIOLATED lock returned without the lock\n");
        CHECK(st == eOk && !gLastWaitFailed[me] || st == eConditionFailed && gLastWaitFailed[me],
              "VIOLATED lock: its status is not the last wait's\n");
        Forget(me)
    }
}

inline CallTrylock(me)
{
    kind = K_TRYLOCK;
    trylock(me, st);
    d_step {
        gInside[me] = false;
        gInTrylock[me] = false;
        if
        :: st == eOk -> gDepth[me]++
        :: else -> skip
        fi;
        CHECK(st == eOk && mLocked && mOwner == me && mCount == gDepth[me] ||
              st == eBusy && depth == 0 && gBusyOk[me] && !(mLocked && mOwner == me) ||
              st == eMutexFailed && depth == 0 && !(mLocked && mOwner == me),
              "VIOLATED trylock: wrong status or hold\n");
        taken = (st == eOk);
        Forget(me)
    }
}

inline CallUnlock(me)
{
    kind = K_UNLOCK;
    unlock(me, st);
    d_step {
        gInside[me] = false;
        CHECK(depth == 0 && st == eNotOwner || depth > 0 && st == eOk, "VIOLATED unlock: wrong status\n");
        CHECK(depth > 1 && mLocked && mOwner == me && mCount == gDepth[me] || depth <= 1 && !(mLocked && mOwner == me),
              "VIOLATED unlock: the caller's hold is not one level less\n");
        Forget(me)
    }
}

proctype Thread(byte me)
{
    byte st, wst, depth, kind;
    bool held, mustWait, taken;

    CallUnlock(me);     /* not the holder: eNotOwner */
    CallLock(me);
#ifdef TRYLOCK
    if
    :: me == 0 -> CallTrylock(me)
    :: else -> CallLock(me)
    fi;
#else
    CallLock(me);
#endif
    CallUnlock(me);
    CallUnlock(me);
#ifdef TRYLOCK
    if
    :: me == 2 ->
        CallTrylock(me);
        if
        :: taken -> taken = false; CallUnlock(me)
        :: else -> skip
        fi
    :: else -> CallLock(me); CallUnlock(me)
    fi;
#else
    CallLock(me);
    CallUnlock(me);
#endif
    goto finish;
unwound:
    gInside[me] = false;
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

#define CONSISTENT (mLocked == (N_HOLDERS > 0) && (!mLocked || gDepth[mOwner] > 0) && mCount == HOLDER_DEPTH && mWaiting == 0)
active proctype Monitor()
{
end_monitor:
    if
    :: atomic { N_HOLDERS > 1 -> VIOLATED("VIOLATED two holders of the recursive lock\n") }
    :: atomic { NOBODY_INSIDE && !CONSISTENT -> VIOLATED("VIOLATED mCount, mLocked or mOwner differ from the holder\n") }
    :: atomic { gMutexOwner[mMutex] == 0 && mWaiting != N_IN_LOOP -> VIOLATED("VIOLATED mWaiting differs from the waiters\n") }
    :: atomic { gMutexOwner[mMutex] == 0 && mWakePending && !ANY_AWAKE_IN_LOOP ->
                VIOLATED("VIOLATED the wake-up mark stands with no woken waiter on its way\n") }
    fi
}

#ifdef RESCUE
/* The lock's next user, who comes only when every thread is blocked or done
 * after a wake-up failed: it takes the lock and releases it. */
active proctype Rescue()
{
    byte st, wst, depth, kind;
    bool held, mustWait, taken;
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
    [] (gInLoop[0] -> <> !gInLoop[0]) && [] (gInLoop[1] -> <> !gInLoop[1]) && [] (gInLoop[2] -> <> !gInLoop[2])
}

/*
 * The library's own cancellation mode (src/Port_ThrCancelLibrary.cpp, with
 * Port_ThrCancel.h and its callers: Port_ThrCondition::wait and
 * timedWaitNanoseconds, Port_ThrThread::cancel, which calls Request, the
 * sleep, testCancel, and the entry's Run), step by step: a request against a
 * waiter entering, inside and leaving its waits.
 *
 * Threads: the waiter W, a thread the library started (its ThreadState in
 * its start record), with cancellation on; the requester R, which calls
 * cancel() on W's object once, at any moment (with HOLDING while it holds
 * W's mutex itself); the signaller S, which sets W's predicate under the
 * mutex and signals (not with NO_SIGNALLER). W locks its mutex and waits
 * on its condition until the predicate holds, re-testing it after every
 * return, as the library's callers do (Port_ThrCondition::wait); with TIMED
 * it then waits again, with a deadline of its own (timedWaitNanoseconds),
 * for a predicate nobody sets, giving up at eTimedOut; then it unlocks. With
 * SLEEP it then sleeps (Port_ThrThread::sleep, SleepUntil), in the process's
 * sleep room (ROOM_UNUSABLE: a room whose condition could not be made).
 * With DISABLED the first wait is made with cancellation off (Disable before
 * it, Restore after it), followed by testCancel (Test). W may leave a wait
 * while the request's wake-up is in flight (woken by S's signal,
 * spuriously, by its poll or at its deadline, seeing the mark or not). Once
 * W is done with its mutex and condition (it unlocked, by a return or by
 * the unwinding), their owner destroys them (gDestroyed) as soon as nobody
 * else calls them: S has finished, and with HOLDING R too; a request is not
 * such a call, it must be over by then. Not modelled: Exit and Yield (no
 * wait of their own), Enable (Restore stands for it), ConditionWait and
 * ConditionTimedWait (the calls of Wait that the condition's operations
 * make), NativeWait (the native waits of platform.pml).
 *
 * The native layer is platform.pml's: the waits are the native timed waits,
 * which may time out at any moment (that stands for the 100 ms poll and for
 * a deadline of the caller's own, whichever comes first), spurious wake-ups
 * (SPURIOUS per thread), failures (FAILING, FAILING_THREADS), and a release
 * of a mutex is an interleaving point (STEP_AFTER_UNLOCK). No native request
 * is ever sent in this mode, so no native wait is acted on (CANCEL_VICTIMS
 * stays undefined). The atomics (mRequested, mpWaitingOn, mWakesInFlight) are
 * read and written one access a step, as the sequentially consistent atomics
 * of the code; their memory orders are the Relacy harness's
 * (verify/relacy/cancel.cpp). A cancellation point acts on a request only
 * while no other exception is in flight (MayAct): the model's threads never
 * wait while unwinding, so it is always true here, and the waits of a thread
 * that cannot act are the plain native waits of the DISABLED configuration.
 *
 * Ghost state changes at the protocol's events: the request is made (R
 * enters Request) and returns; W tests its mark and finds it clear (its
 * window opens: it holds its mutex and will block without looking again),
 * begins a native wait or sleep, wakes, leaves a wait (returns or unwinds),
 * is done with its mutex; never on a line that changes one of the atomics.
 *
 * Properties:
 *   - no request is lost: a waiter that was blocked in a wait, or had not
 *     looked at its mark yet, when the request was made never blocks again
 *     before it unwinds; one that had looked and was on its way to block (the
 *     only place where the wake-up, made without the mutex, can be lost)
 *     blocks once more at most: it sees the mark at its next poll;
 *   - once the request has returned, the waiter returns normally from no
 *     cancellation point while its cancellation is on (it unwinds there: at
 *     the wait, at testCancel, at the sleep), and it ends by unwinding,
 *     with the platform's cancelled value, unless it had passed its last
 *     cancellation point before the request was made;
 *   - no request touches a wait the waiter has left: neither the record it
 *     published (on its stack for as long as the wait lasts) nor, once the
 *     waiter has unlocked, its condition and mutex, which the owner may then
 *     destroy;
 *   - no deadlock and no stranded thread in any interleaving, also when the
 *     requester holds the waiter's mutex (end states): the request never
 *     blocks on the waiter's mutex; under weak fairness the waiter ends once
 *     the request is made (ltl progress);
 *   - no thread ends holding a mutex; a failed call is not repeated on a
 *     state that cannot have changed (platform.pml).
 */

#ifdef SLEEP
#define NMUTEX 2
#define NCOND 2
#else
#define NMUTEX 1
#define NCOND 1
#endif
#define NT 3
#define TIMED_WAITS
#define STEP_AFTER_UNLOCK    /* whatever follows an unlock is a step of its own */

#include "platform.pml"

#define W 0
#define R 1
#define S 2

/* the waiter's mutex and condition; the process's sleep room */
#define mMutex 0
#define mCondition 0
#define ROOM_MUTEX 1
#define ROOM_CONDITION 1

/* ---- Port_ThrCancel::ThreadState of W ----------------------------------- */

/* WaitSite: which wait is published (mpWaitingOn), null when none. */
#define NONE 0
#define SITE_CONDITION 1    /* W's condition with its mutex */
#define SITE_ROOM 2         /* the sleep room's condition with its mutex */
#define SITE_COND(k) ((k) == SITE_ROOM -> ROOM_CONDITION : mCondition)
#define SITE_MUTEX(k) ((k) == SITE_ROOM -> ROOM_MUTEX : mMutex)

bool mRequested;
byte mpWaitingOn = NONE;
byte mWakesInFlight;
bool mDisabled;             /* read and written by W only */

/* ---- ghost ---------------------------------------------------------------- */

#define P_OUT 0             /* not between a test of the mark and a block */
#define P_TESTED 1          /* found the mark clear and will block without looking again */
#define P_BLOCKED 2         /* in a native wait or sleep */

byte gPhase = P_OUT;
bool gRequestMade;          /* R has entered Request */
bool gRequestDone;          /* R's Request has returned */
bool gWindow;               /* W was in P_TESTED when the request was made */
byte gLateBlocks;           /* W's blocks begun after the request was made */
bool gSiteHeld;             /* R holds a published wait it loaded */
bool gSiteGone;             /* ... and W has left that wait */
bool gDoneWithObjects;      /* W has unlocked its mutex for the last time */
bool gDestroyed;            /* the owner has destroyed W's condition and mutex */
bool gPred;                 /* W's predicate, set by S under the mutex */
bool gPast;                 /* W's own deadline has passed */
bool gUnwound;              /* W is unwinding (CancelUnwind thrown) */
bool gWaitLate;             /* W's wait or test was entered after the request had returned */
bool gSleepLate;            /* ... W's sleep */
bool gWokenByRequest;       /* the request's broadcast took W out of its wait */
bool gDone[NT];

/* The request's use of the wait it loaded, in the step of the native call
 * it makes: the record must still be the waiter's, and the objects not
 * destroyed. */
inline Touch(k)
{
    CHECK(!gSiteGone, "VIOLATED a request touched a wait the waiter had left (its record gone)\n");
    CHECK(SITE_MUTEX(k) != mMutex || !gDestroyed, "VIOLATED a request touched a wait the waiter had left (its condition and mutex destroyed)\n")
}

/* W begins a native wait or sleep, while it may act on a request. */
inline BlockBegins()
{
    if
    :: gRequestMade ->
        CHECK(gWindow && gLateBlocks == 0, "VIOLATED a request was lost: the waiter blocks again after it\n");
        gLateBlocks++
    :: else -> skip
    fi;
    gPhase = P_BLOCKED
}

/* W leaves a wait, by a return or by the unwinding: its published record
 * goes with the frame. */
inline WaitLeft()
{
    gPhase = P_OUT;
    if
    :: gSiteHeld -> gSiteGone = true
    :: else -> skip
    fi
}

/* A cancellation point, with cancellation on, is entered (late: after the
 * request had returned) and returns normally. */
inline PointEnters(late)
{
    late = gRequestDone
}

inline PointReturns(late)
{
    CHECK(!late, "VIOLATED a cancellation point entered after the request had returned returned normally\n")
}

/* CancelUnwind thrown: W unwinds, holding what it held, to its entry. */
inline Unwinds()
{
    gPhase = P_OUT;
    gUnwound = true;
    goto unwound
}

/* ---- ActOn ----------------------------------------------------------------
 * A request is acted on while no other exception is in flight (MayAct):
 * always in this model. */
inline ActOn()
{
    if
    :: mRequested -> Unwinds()
    :: else -> skip
    fi
}

/* ---- Published: the wait published for the requests -------------------- */
inline Published(site)
{
    mpWaitingOn = site
}

/* ---- ~Published: withdrawn, then the requests that may have read it are
 * let through (the yield loop, a step that waits) ------------------------- */
inline PublishedEnd()
{
    mpWaitingOn = NONE;
#ifndef FAULT_NO_WAKES_IN_FLIGHT
    (mWakesInFlight == 0)
#endif
}

/* ---- Wait -----------------------------------------------------------------
 * Every condition wait of the library (c, m: the condition and its mutex,
 * held by the caller; timed: a deadline of the caller's own). A thread with
 * cancellation off waits natively. Otherwise: the mark is tested at entry,
 * the wait published, and while the mark is clear a native timed wait is
 * made, of one poll interval or to the deadline if that comes first
 * (`last`); leaving, the wait is withdrawn, and the mark tested again. */
inline Wait(c, m, timed, native)
{
    if
    :: mDisabled ->
        /* NativeWait */
        if
        :: timed -> NativeCondTimedWait(c, m, W, native);
            if
            :: native == eTimedOut -> gPast = true
            :: else -> skip
            fi
        :: else -> NativeCondWait(c, m, W, native)
        fi
    :: else ->
        atomic {
            PointEnters(gWaitLate);
            gWokenByRequest = false;
            if
            :: mRequested -> Unwinds()
            :: else -> gPhase = P_TESTED
            fi
        };
        Published((m == mMutex -> SITE_CONDITION : SITE_ROOM));
        do
#ifdef FAULT_TESTED_BEFORE_PUBLISH
        :: true ->
#else
        :: mRequested -> break
        :: atomic { !mRequested -> gPhase = P_TESTED };
#endif
            if
            :: timed -> last = true            /* the deadline comes before the next poll */
            :: !timed || !gPast -> last = false
            fi;
            atomic {
                BlockBegins();
                NativeCondTimedWait(c, m, W, native);
                gPhase = P_OUT
            };
            if
            :: native == eTimedOut && last -> gPast = true; break
            :: native == eTimedOut && !last -> native = eOk    /* the poll: test again */
            :: else -> break
            fi
        od;
        PublishedEnd();
        atomic {
            WaitLeft();    /* by the unwinding, or by the return */
#ifndef FAULT_NO_FINAL_TEST
            ActOn();
#endif
            PointReturns(gWaitLate);
            CHECK(!gWokenByRequest, "VIOLATED a wait woken by the request returned normally\n")
        }
    fi
}

/* ---- Port_ThrCondition::wait and timedWaitNanoseconds ------------------- */
inline Condition_wait(st)
{
    Wait(mCondition, mMutex, false, st)
}

inline Condition_timedWait(st)
{
    gPast = false;    /* a deadline of its own */
    Wait(mCondition, mMutex, true, st)
}

/* ---- Test (testCancel) ---------------------------------------------------- */
inline Test()
{
    if
    :: !mDisabled ->
        PointEnters(gWaitLate);
        ActOn();
        PointReturns(gWaitLate)
    :: else -> skip
    fi
}

/* ---- Disable and Restore ---------------------------------------------------
 * The native state, switched along, is not modelled: no native request is
 * sent to W. */
inline Disable(previous)
{
    previous = mDisabled;
    mDisabled = true
}

inline Restore(previous)
{
    mDisabled = previous
}

/* ---- SleepUntil -----------------------------------------------------------
 * In the room, woken by a request; without it (its condition could not be
 * made, its lock or its wait failed), polling: the mark tested at every
 * poll interval, sleeping without a mutex in between. Whether the deadline
 * has passed is free until it is known to have (gPast). */
#ifdef ROOM_UNUSABLE
#define ROOM_USABLE false
#else
#define ROOM_USABLE true
#endif

inline Before(before)
{
    if
    :: !gPast -> before = true
    :: true -> gPast = true; before = false
    fi
}

inline SleepUntil(st)
{
    if
    :: mDisabled -> Sleeps(W)    /* the native sleep, the request left for later */
    :: else ->
        PointEnters(gSleepLate);
        gPast = false;    /* a deadline of its own */
        ActOn();
        wakeable = false;
        if
        :: ROOM_USABLE ->
            NativeMutexLock(ROOM_MUTEX, W, st);
            wakeable = (st == eOk)
        :: else -> skip
        fi;
        if
        :: wakeable ->
            do
            :: Before(before);
                if
                :: before ->
                    Wait(ROOM_CONDITION, ROOM_MUTEX, true, st);
                    if
                    :: st != eOk && st != eTimedOut -> wakeable = false; break
                    :: else -> skip
                    fi
                :: else -> break
                fi
            od;
            NativeMutexUnlock(ROOM_MUTEX, W, st)    /* Held's destructor; its result ignored */
        :: else -> skip
        fi;
        if
        :: wakeable -> PointReturns(gSleepLate)
        :: else ->
            do
            :: atomic { ActOn(); gPhase = P_TESTED };
                Before(before);
                if
                :: !before -> atomic { gPhase = P_OUT; PointReturns(gSleepLate) }; break
                :: else -> atomic { BlockBegins(); Sleeps(W); gPhase = P_OUT }
                fi
            od
        fi
    fi
}

/* ---- Request (Port_ThrThread::cancel's call, past its test of mEnded) -----
 * The mark first, then the request counts itself in flight, reads the
 * published wait and, if there is one, tries the waiter's mutex, broadcasts
 * and unlocks if the try took it; its results are ignored. */
inline Request()
{
#ifdef FAULT_MARK_AFTER_WAKE
    atomic { gRequestMade = true; gWindow = (gPhase == P_TESTED); mWakesInFlight++ };
#elif defined(FAULT_COUNTED_AFTER_LOAD)
    atomic { gRequestMade = true; gWindow = (gPhase == P_TESTED); mRequested = true };
#else
    atomic { gRequestMade = true; gWindow = (gPhase == P_TESTED); mRequested = true };
    mWakesInFlight++;
#endif
    atomic {
        site = mpWaitingOn;
        gSiteHeld = (site != NONE)
    };
#ifdef FAULT_COUNTED_AFTER_LOAD
    mWakesInFlight++;
#endif
    if
    :: site != NONE ->
        atomic {
            Touch(site);
#ifdef FAULT_REQUEST_LOCKS
            NativeMutexLock(SITE_MUTEX(site), R, tst)
#else
            NativeMutexTrylock(SITE_MUTEX(site), R, tst)
#endif
        };
        atomic {
            Touch(site);
            woken = (gCondWaiters[SITE_COND(site)] & BIT(W)) != 0;
            NativeCondBroadcast(SITE_COND(site), R, bst);
            gWokenByRequest = gWokenByRequest || woken && bst == eOk
        };
        if
        :: tst == eOk -> atomic { Touch(site); NativeMutexUnlock(SITE_MUTEX(site), R, ust) }
        :: else -> skip
        fi
    :: else -> skip
    fi;
    atomic { gSiteHeld = false; mWakesInFlight-- };
#ifdef FAULT_MARK_AFTER_WAKE
    mRequested = true;
#endif
    gRequestDone = true    /* returns */
}

/* ---- the threads ---------------------------------------------------------- */

/* ThreadFunction's Run and the function it runs, in W. */
active proctype Waiter()
{
    byte st, native, previous;
    bool last, wakeable, before;

    OpBegin(W);
#ifdef DISABLED
    Disable(previous);
#endif
    /* Port_ThrGuard: the caller's own lock, outside the protocol: taken as
     * succeeding */
    NativeMutexLockOk(mMutex, W);
    do
    :: gPred -> break
    :: else ->
        OpBegin(W);
        Condition_wait(st);
        if
        :: st != eOk -> break    /* eConditionFailed: the caller gives up */
        :: else -> skip
        fi
    od;
#ifdef TIMED
    do
    :: OpBegin(W);
        Condition_timedWait(st);
        if
        :: st != eOk -> break    /* eTimedOut at its deadline, or failed */
        :: else -> skip
        fi
    od;
#endif
    atomic { NativeMutexUnlockOk(mMutex, W); gDoneWithObjects = true };
#ifdef DISABLED
    Restore(previous);
    OpBegin(W);
    Test();
#endif
#ifdef SLEEP
    OpBegin(W);
    SleepUntil(st);
#endif
    /* the function returned: Run returns null */
    CHECK(!gUnwound, "VIOLATED the waiter returned while unwinding\n");
    goto ends;
unwound:
    /* the guards release what W holds as the unwinding passes them; Run
     * catches CancelUnwind and returns the platform's cancelled value */
    if
    :: gMutexOwner[mMutex] == W + 1 -> atomic { NativeMutexUnlockOk(mMutex, W); gDoneWithObjects = true }
    :: else -> gDoneWithObjects = true
    fi;
#ifdef SLEEP
    if
    :: gMutexOwner[ROOM_MUTEX] == W + 1 -> NativeMutexUnlockOk(ROOM_MUTEX, W)
    :: else -> skip
    fi;
#endif
    CHECK(gRequestMade && mRequested, "VIOLATED the waiter unwound without a request\n");
ends:
    atomic { ThreadEnds(W); gDone[W] = true }
}

/* The thread that calls cancel() on W's object. */
active proctype Requester()
{
    byte site, tst, bst, ust;
    bool woken;

    OpBegin(R);
#ifdef HOLDING
    NativeMutexLockOk(mMutex, R);
#endif
    Request();
#ifdef HOLDING
    NativeMutexUnlockOk(mMutex, R);
#endif
    atomic { ThreadEnds(R); gDone[R] = true }
}

/* The thread that sets W's predicate and signals it. */
active proctype Signaller()
{
    byte st;
#ifndef NO_SIGNALLER
    OpBegin(S);
    NativeMutexLockOk(mMutex, S);
    gPred = true;
    NativeCondSignal(mCondition, S, st);
    NativeMutexUnlockOk(mMutex, S);
#endif
    atomic { ThreadEnds(S); gDone[S] = true }
}

/* The owner of W's condition and mutex destroys them once W is done with
 * them and nobody else calls them. */
#ifdef HOLDING
#define OTHERS_DONE (gDone[S] && gDone[R])
#else
#define OTHERS_DONE gDone[S]
#endif
active proctype Owner()
{
    atomic { gDoneWithObjects && OTHERS_DONE && gMutexOwner[mMutex] == 0 -> gDestroyed = true }
}

ltl progress {
    [] (gRequestMade -> <> gDone[W])
}

/*
 * The thread object (src/Port_ThrThread.cpp with Port_ThrThreadImp.h and the
 * start record of Port_ThrThreadIDImp.h), step by step: the object's thread
 * T, the thread C that constructs the object, and another thread O.
 *
 * Each critical section under the object's mMutex or the start record's
 * mEndMutex runs statement by statement (with ATOMIC_CS, used only by the
 * progress checks, which have no failures, as one atomic step); waits, the
 * native join and the end of T are separate steps, and so is everything the
 * code does after an unlock. cancel() counts itself in mRequestsInFlight
 * before it tests mEnded, and the ending thread sets mEnded before it waits
 * for mRequestsInFlight to be 0: each access one step, as the sequentially
 * consistent atomics of the code. The joiner's timed wait on mEndCondition
 * may time out at any moment (TIMED_WAITS in platform.pml).
 *
 * The constructor runs in C as the code does: it makes both records, creates
 * T, and only then stores the start record in the object and the state; T
 * may run from its creation on, end, and drop its reference before the
 * constructor has stored anything. Nobody uses the object before the
 * constructor has returned (gPublished): T's function calls exit or join on
 * its own object only after that, and O begins only then.
 *
 * Scenarios (SCENARIO):
 *   1 join     T returns or calls exit(P) on its own object (with SELF_JOIN,
 *              or joins itself first, at any moment once the constructor
 *              has returned, C's join waiting or not); C joins twice, then
 *              destroys the object; O cancels through the object at any
 *              moment.
 *   2 detach   T returns or calls exit(P) (with SELF_JOIN, or joins
 *              itself first, before or after C's detach); C detaches, joins
 *              (null), and destroys the object; O cancels at any moment.
 *   3 cancel   T returns; O joins and is cancelled (CANCEL_VICTIMS=4) at
 *              any moment; C joins once O is done, or at once, then destroys
 *              the object.
 * FAILING lets native calls fail; F_SETSPECIFIC makes T run without its end
 * signal for joiners (mEndSignal false), its end marked as its entry frame
 * is left; F_CREATE makes the creation fail.
 *
 * Cancellation modes and platforms: by default the native mode on a
 * platform whose cancellation unwinds (Linux): cancel() sends the native
 * request, and a thread ending by exit or cancellation runs its frames'
 * destructors. NO_UNWIND (platform.pml): the native layer of a platform
 * whose cancellation and thread exit do not unwind (winpthreads): such an
 * ending runs the C cleanup handlers and the thread-specific destructors
 * (the end signal's key) but no C++ destructor, so T's OwnedCallable and
 * EndOfFrame, and a cancelled joiner's Held and JoinClaim, are skipped.
 * LIBRARY_CANCEL: the library's own mode (Port_ThrCancelLibrary.cpp):
 * cancel() marks T (Request, which touches the start record and never the
 * handle) and sends no native request; the mark is acted on at the same
 * cancellation points (verify/cancel.pml checks that none is lost there)
 * by an exception of the library's, and exit() throws one too: both unwind
 * on every platform, and Run catches them at the entry. APP_EXIT: T's
 * function may also end its thread natively itself (pthread_exit called
 * directly, or a native request the application sent itself): the
 * platform's ending, in either mode.
 *
 * The native thread layer (POSIX): a join blocks until T has ended and
 * reaps it; a detached thread is reaped when it ends. A thread joining
 * itself may get EDEADLK at once or may deadlock: it is undefined, and the
 * model reports reaching one. A failed join or detach does nothing.
 *
 * Properties:
 *   - at most one native join or detach of T, never two joins at once, and
 *     never a native join from T itself;
 *   - no native call of any kind (cancel included) on T's handle once T has
 *     been joined, or has ended while detached;
 *   - whenever mMutex is free and mHandle is claimed (eHandleJoining), some
 *     thread is inside join() (entering and leaving join() are the events);
 *   - mState is read and written, and mHandle written, only by a thread
 *     holding mMutex, except the claim's settling after its lock failed
 *     (mHandle is atomic for it) and the constructor and destructor, which
 *     nobody else may overlap; mEndSignal is accessed only under mEndMutex
 *     unless that lock failed (mEndSignal is atomic for it);
 *   - the start record is alive at every access of its fields, its end
 *     mutex and its end condition, released once by each holder, and freed
 *     once all are done; T's callable is destroyed before anyone learns of
 *     T's end (after a native ending that does not unwind, never: the
 *     platform's leak, and so is T's reference on the start record when
 *     nothing marked its end);
 *   - join returns T's exit value (null after a return, P after exit(P)),
 *     returns null without waiting after detach() or cancel() through the
 *     object, throws eJoinNoThread after a join that succeeded or while
 *     another join waits; a join from T itself returns null at once when
 *     it finds the object detached or cancelled, and throws eJoinFailed
 *     otherwise, without a claim or a wait, whether another join waits or
 *     not; a join that is
 *     cancelled leaves T joinable and a later join
 *     succeeds; every other thrown value or status comes from a failed
 *     native call, as documented;
 *   - no join waits for ever (end states; ltl progress under weak
 *     fairness); T's native resources are reclaimed by the end unless a
 *     native join or detach failed.
 */

#define NT 3
#define NMUTEX 2
#define NCOND 1
#define TIMED_WAITS

/* Critical sections run step by step: a failed lock lets the code go on
 * without the mutex, so nothing may be hidden inside an atomic step. The
 * progress checks, which have no failures, make them atomic (ATOMIC_CS):
 * under weak fairness a thread blocked on a mutex that another thread takes
 * and releases in a loop of steps is otherwise never forced to run, which
 * no real scheduler does to a joiner polling every 100 ms. */
#ifdef ATOMIC_CS
#define CS atomic
#else
#define CS
#endif

#ifndef SCENARIO
#define SCENARIO 1
#endif

#define F_CREATE 512

#include "platform.pml"

#define T 0
#define C 1
#define O 2

/* ---- Port_ThrThreadImp and Port_ThrThreadStart -------------------------- */

#define mMutex 0
#define mEndMutex 1
#define mEndCondition 0

#define eCreated 0
#define eRunning 1
#define eExited 2
#define eDetached 3
#define eCancelled 4
byte mState = eCreated;

#define eHandleJoinable 0
#define eHandleJoining 1
#define eHandleJoined 2
#define eHandleDetached 3
byte mHandle = eHandleJoinable;

bool mEnded;
byte mRequestsInFlight;
bool mEndSignal = true;
#ifdef FAULT_REFERENCE_TAKEN_LATE
byte mRefs = 1;         /* the thread's; the object takes its own once it has created the thread */
#else
byte mRefs = 2;
#endif
bool mpStartStored;

/* values and thrown exceptions */
#define NULLV 0
#define P 1
#define CANCELED 2
#define X_NONE 0
#define X_JOINNOTHREAD 104
#define X_JOINNOTJOINABLE 105
#define X_GUARDLOCK 108
#define X_JOINFAILED 110

/* native error numbers */
#define NE_EINVAL 22
#define NE_ESRCH 3
#define NE_EDEADLK 35
#define NE_OTHER 99

/* ---- the native thread layer --------------------------------------------- */

bool gEnded;            /* T has ended (after its end signal) */
byte gNativeJoins;      /* native joins that reaped T */
bool gJoinInProgress;
byte gNativeDetaches;   /* native detaches that took effect */
byte gExitValue;
bool gStartFreed;
bool gObjectFreed;
bool gNativeFailed;     /* a native join or detach failed */
bool gCreated;          /* T exists */
bool gCreateFailed;     /* the constructor threw eThreadCreate */
bool gPublished;        /* the constructor has returned */
bool gCallableAlive = true;    /* T's callable: the creator's, then T's once it was created */
bool gCallableLeaked;   /* T ended natively without unwinding: OwnedCallable skipped */
bool gReferenceLeaked;  /* ... and without its key: nothing marked its end or dropped its reference */
bool gKeyed = true;     /* T's start record is in the end signal's key */
#ifdef FAULT_REFERENCE_TAKEN_LATE
byte gRefHolders = 1;
#else
byte gRefHolders = 3;   /* one bit per holder of a reference: 1 T, 2 the object */
#endif
#define REAPED (gNativeJoins > 0 || gNativeDetaches > 0 && gEnded)

inline NativeJoin(me, native, value)
{
    CHECK(gNativeJoins == 0 && !gJoinInProgress, "VIOLATED second native join\n");
    CHECK(gNativeDetaches == 0, "VIOLATED native join of a detached thread\n");
    if
    :: me == T -> VIOLATED("VIOLATED native join of the calling thread (undefined)\n")
    :: else ->
        if
        :: CAN_FAIL(F_JOIN, me) -> gFailures[me]++; gNativeFailed = true;
            if
            :: native = NE_EINVAL
            :: native = NE_ESRCH
            :: native = NE_OTHER
            fi
        :: true ->
            gJoinInProgress = true;
            gEnded -> gNativeJoins++; value = gExitValue; native = 0; gJoinInProgress = false
        fi
    fi
}

inline NativeDetach(me, native)
{
    CHECK(!REAPED, "VIOLATED native call after the thread was reaped\n");
    CHECK(gNativeDetaches == 0, "VIOLATED second native detach\n");
    if
    :: CAN_FAIL(F_DETACH, me) -> gFailures[me]++; gNativeFailed = true;
        if
        :: native = NE_EINVAL
        :: native = NE_OTHER
        fi
    :: true -> gNativeDetaches++; native = 0
    fi
}

/* The new thread may run from here on, before the creator goes on. */
inline NativeCreate(me, native)
{
    if
    :: CAN_FAIL(F_CREATE, me) -> gFailures[me]++; native = NE_OTHER
    :: true -> gCreated = true; native = 0
    fi
}

inline NativeCancel(me)
{
    CHECK(!REAPED, "VIOLATED native call after the thread was reaped\n");
    gCancelPending[T] = true
}

/* Port_ThrCancel::Request: the native request, or, in the library's mode,
 * the mark in the start record (acted on where the native one would be),
 * which touches no handle. */
#ifdef LIBRARY_CANCEL
#define CancelRequest(me) UseStart(); gCancelPending[T] = true
/* the library's exception unwinds on every platform */
#define UNWINDS true
#else
#define CancelRequest(me) NativeCancel(me)
#define UNWINDS NATIVE_UNWINDS
#endif

/* The object's members, as the code calls them; the record must be alive. */
inline UseObject()
{
    CHECK(!gObjectFreed, "VIOLATED object used after destruction\n")
}

inline UseStart()
{
    CHECK(!gStartFreed, "VIOLATED start record used after it was freed\n")
}

/* The object's mpStart, stored by the constructor after the creation. */
inline UseObjectStart()
{
    CHECK(mpStartStored, "VIOLATED the object's start record used before the constructor stored it\n");
    UseStart()
}

/* Every access of the start record goes through these: the record must be
 * alive at each. */
inline EndLock(me, st)
{
    UseStart();    /* by T, or by a joiner through the object (UseObjectStart) */
    NativeMutexLock(mEndMutex, me, st)
}

inline EndUnlock(me, st)
{
    UseStart();
    NativeMutexUnlock(mEndMutex, me, st)
}

inline EndBroadcast(me, st)
{
    UseStart();
    NativeCondBroadcast(mEndCondition, me, st)
}

inline EndTimedWait(me, st)
{
    UseStart();
    NativeCondTimedWait(mEndCondition, mEndMutex, me, st)
}

/* mEndSignal is guarded by mEndMutex, unless the writer's lock failed: an
 * atomic store, so that it is still no data race. */
inline EndSignalAccess(me, locked)
{
    UseStart();
    CHECK(gMutexOwner[mEndMutex] == me + 1 || locked != eOk,
          "VIOLATED mEndSignal accessed without the end mutex\n")
}

/* Port_ThrThreadStart::release, by the holder `who` (1 T, 2 the object) */
inline Release(who)
{
    UseStart();
    CHECK((gRefHolders & who) != 0, "VIOLATED start record released twice by one holder\n");
    gRefHolders = gRefHolders & ~who;
    mRefs--;
    if
    :: mRefs == 0 -> gStartFreed = true
    :: else -> skip
    fi
}

/* mState and mHandle are guarded by mMutex. */
inline Guarded(me)
{
    CHECK(gMutexOwner[mMutex] == me + 1, "VIOLATED mState or mHandle accessed without the object's mutex\n")
}

/* ---- the end signal: ThreadEnded, the key's destructor, or the entry
 * frame's EndOfFrame when the key could not be set ----------------------- */

inline ThreadEnded(me)
{
    OpBegin(me);
    d_step { UseStart(); mEnded = true };
#ifndef FAULT_END_IGNORES_REQUESTS
    atomic { (mRequestsInFlight == 0) -> UseStart() };    /* the yield loop: every request sent */
#endif
    CS {
        EndLock(me, locked);
        EndBroadcast(me, wst);
#ifdef FAULT_RELEASED_BEFORE_UNLOCK
        Release(1);
#endif
        if
        :: locked == eOk -> EndUnlock(me, wst)
        :: else -> skip
        fi;
#ifndef FAULT_RELEASED_BEFORE_UNLOCK
        Release(1)
#endif
    }
}

/* ---- JoinClaim's destructor ---------------------------------------------- */

inline SettleClaim(me)
{
    CS {
        UseObject();
        NativeMutexLock(mMutex, me, locked);
#ifdef FAULT_CLAIM_SETTLED_AFTER_UNLOCK
        if
        :: locked == eOk -> NativeMutexUnlock(mMutex, me, wst)
        :: else -> skip
        fi;
#endif
        /* an atomic store: without the lock it is still no data race */
        if
        :: locked == eOk -> Guarded(me)
        :: else -> skip
        fi;
#ifdef FAULT_CLAIM_KEPT
        mHandle = (claimJoined -> eHandleJoined : mHandle);
#else
        mHandle = (claimJoined -> eHandleJoined : eHandleJoinable);
#endif
#ifndef FAULT_CLAIM_SETTLED_AFTER_UNLOCK
        if
        :: locked == eOk -> NativeMutexUnlock(mMutex, me, wst)
        :: else -> skip
        fi
#endif
    }
}

/* ---- Port_ThrThread::join --------------------------------------------------
 * Ends with `thrown` (X_NONE when it returned) and `value`; a cancelled
 * joiner unwinds (goto unwound) after the guards and the claim. The calling
 * thread is compared with the object's (NativeEqual with NativeSelf) under
 * the guard, after the state and before any claim; FAULT_SELF_JOIN_NOT_REFUSED
 * leaves it out, as the code did: the claim is made, the wait for the end
 * skipped, and the native join reached. FAULT_SELF_JOIN_BEFORE_STATE
 * compares before the state is tested, so that a detached or cancelled
 * object's own thread gets eJoinFailed. */
#ifdef FAULT_SELF_JOIN_NOT_REFUSED
#define JOINS_ITSELF(me) false
/* the old code's answer to a join of itself while another join waits */
#define SELF_JOIN_WHILE_BUSY (sawBusy && thrown == X_JOINNOTHREAD)
#else
#define JOINS_ITSELF(me) (me == T)
#define SELF_JOIN_WHILE_BUSY false
#endif
#ifdef FAULT_SELF_JOIN_BEFORE_STATE
#define SELF_FIRST(me) JOINS_ITSELF(me)
#else
#define SELF_FIRST(me) false
#endif
#define STOPPED(state) ((state) == eDetached || (state) == eCancelled)

/* A joiner's cancellation that does not unwind leaves join() at once,
 * without its frames' destructors (Held, JoinClaim). */
#define SKIPS_DESTRUCTORS(me) \
        if \
        :: !UNWINDS -> gJoining[me] = false; gInJoin[me] = false; goto unwound \
        :: else -> skip \
        fi

inline join(me)
{
    gInJoin[me] = true;     /* enters join() */
    thrown = X_NONE;
    value = NULLV;
    claimed = false;
    claimJoined = false;
    sawStopped = false;
    sawBusy = false;
    unwinding = false;
    CS {
        UseObject();
        NativeMutexLock(mMutex, me, locked);
        if
        :: locked != eOk -> thrown = X_GUARDLOCK
        :: else ->
            Guarded(me);
            sawState = mState;      /* the state the join sees */
            if
            :: SELF_FIRST(me) -> sawStopped = false; thrown = X_JOINFAILED
            :: !SELF_FIRST(me) && (mState == eDetached || mState == eCancelled) -> sawStopped = true
            :: !SELF_FIRST(me) && mState != eDetached && mState != eCancelled && JOINS_ITSELF(me) -> sawStopped = false; thrown = X_JOINFAILED
#ifdef FAULT_SECOND_JOIN
            :: mState != eDetached && mState != eCancelled && !JOINS_ITSELF(me) && mHandle == eHandleJoined -> sawStopped = false; claimed = true
#endif
            :: mState != eDetached && mState != eCancelled && !JOINS_ITSELF(me) && mHandle != eHandleJoinable ->
                sawStopped = false; sawBusy = true; thrown = X_JOINNOTHREAD
            :: else -> sawStopped = false; mHandle = eHandleJoining; claimed = true
            fi;
            NativeMutexUnlock(mMutex, me, wst)
        fi
    }
    if
    :: claimed ->
        gJoining[me] = true;
        /* Port_ThrCancel::Test */
        if
        :: CANCEL_ACTS(me) -> unwinding = true; SKIPS_DESTRUCTORS(me)
        :: else -> skip
        fi;
        /* WaitForEnd (its first step, a yield while the thread has not
         * ended, only lets others run: not modelled); the old code skipped
         * it when the thread joined itself */
        if
#ifdef FAULT_SELF_JOIN_NOT_REFUSED
        :: !unwinding && me != T ->
#else
        :: !unwinding ->
#endif
            CS {
                UseObjectStart();
                EndLock(me, locked);
                if
                :: locked != eOk -> thrown = X_JOINFAILED
                :: else ->
                    do
                    :: d_step {
                           EndSignalAccess(me, locked);
                           seenEnded = !(mEndSignal && !mEnded);
                           CHECK(!mEnded || !gCallableAlive || gCallableLeaked,
                                 "VIOLATED the end is seen before the callable was destroyed\n")
                       };
                        if
                        :: !seenEnded ->
                            EndTimedWait(me, st);
                            if
                            :: st == eWaitCancelled -> unwinding = true; SKIPS_DESTRUCTORS(me); break
                            :: st != eOk && st != eTimedOut && st != eWaitCancelled -> thrown = X_JOINFAILED; break
                            :: else -> skip
                            fi
                        :: else -> break
                        fi
                    od;
                    EndUnlock(me, wst)    /* Held's destructor */
                fi
            }
        :: else -> skip
        fi;
        if
        :: !unwinding && thrown == X_NONE ->
            /* cancellation off around the native join */
            previous = gCancelOff[me];
            gCancelOff[me] = true;
            NativeJoin(me, native, value);
            gCancelOff[me] = previous;
            if
            :: native == 0 -> claimJoined = true
            :: native == NE_EINVAL -> thrown = X_JOINNOTJOINABLE
            :: native == NE_ESRCH -> thrown = X_JOINNOTHREAD
            :: else -> thrown = X_JOINFAILED
            fi
        :: else -> skip
        fi;
        SettleClaim(me);
        gJoining[me] = false;
        if
        :: unwinding -> gInJoin[me] = false; goto unwound    /* unwinds out of join() */
        :: else -> skip
        fi
    :: else -> skip
    fi;
    gInJoin[me] = false     /* returns or throws */
}

/* ---- Port_ThrThread::detach ---------------------------------------------- */
inline detach(me, status)
{
    CS {
        UseObject();
        NativeMutexLock(mMutex, me, locked);
        if
        :: locked != eOk -> thrown = X_GUARDLOCK
        :: else ->
            thrown = X_NONE;
            Guarded(me);
            mState = eDetached;
            if
            :: mHandle != eHandleJoinable -> status = eNotDetachable
            :: else ->
                mHandle = eHandleDetached;
                NativeDetach(me, native);
                status = (native == 0 -> eOk : (native == NE_EINVAL -> eNotDetachable : eDetachFailed))
            fi;
            NativeMutexUnlock(mMutex, me, wst)
        fi
    }
}

/* ---- Port_ThrThread::cancel ---------------------------------------------- */
inline cancel(me)
{
    CS {
        UseObject();
        NativeMutexLock(mMutex, me, locked);
        if
        :: locked != eOk -> thrown = X_GUARDLOCK
        :: else ->
            thrown = X_NONE;
            Guarded(me);
            mState = eCancelled;
            if
            :: mHandle == eHandleJoined -> skip
            :: else ->
#ifdef FAULT_CANCEL_AFTER_END
                CancelRequest(me)
#else
                /* in flight before the test of the end: the ending thread
                 * sets mEnded first, then waits for the requests */
                d_step { UseObjectStart(); mRequestsInFlight++ };
                d_step { UseStart(); seenEnded = mEnded };
                if
                :: !seenEnded -> CancelRequest(me)
                :: else -> skip
                fi;
                d_step { UseStart(); mRequestsInFlight-- }
#endif
            fi;
            NativeMutexUnlock(mMutex, me, wst)
        fi
    }
}

/* ---- Port_ThrThread::exit, called by T on its own object ----------------- */
inline exit(me)
{
    CS {
        UseObject();
        NativeMutexLock(mMutex, me, locked);
        if
        :: locked != eOk -> thrown = X_GUARDLOCK
        :: else ->
            Guarded(me);
            mState = eExited;
            NativeMutexUnlock(mMutex, me, wst);
            gTUsesObject = false;
            gExitValue = P;
            unwinds = UNWINDS;
            goto ending    /* Port_ThrCancel::Exit: T ends, unwinding or not */
        fi
    }
}

/* ---- ~Port_ThrThread ----------------------------------------------------- */
inline Destroy(me)
{
    CS {
        UseObject();
        if
        :: mHandle == eHandleJoinable -> NativeDetach(me, native)
        :: else -> skip
        fi;
        Release(2);
        gObjectFreed = true
    }
}

/* ---- the threads ---------------------------------------------------------- */

bool gJoining[NT];
bool gInJoin[NT];           /* between entering join() and leaving it */
bool gDone[NT];
bool gTUsesObject = true;   /* T may still call its object */
bool gOCancelled;           /* O's join was cancelled */

/* ThreadFunction and the function it runs, in T. */
active proctype ObjectThread()
{
    byte me = T;
    byte st, wst, locked, native, value, thrown;
    bool claimed, claimJoined, sawStopped, sawBusy, unwinding, previous, seenEnded, unwinds;
    byte sawState;

    if
    :: gCreated -> skip
    :: gCreateFailed -> goto never_created
    fi;
    /* the start function, its argument, recordCallingThread */
    d_step { UseStart() };
    /* store the start record in the key; without it, no end signal for
     * joiners, and the end is marked from the entry frame (EndOfFrame) */
    CS {
        if
        :: CAN_FAIL(F_SETSPECIFIC, me) -> gFailures[me]++;
            gKeyed = false;
#ifndef FAULT_END_SIGNAL_KEPT
            EndLock(me, locked);
            d_step { EndSignalAccess(me, locked); mEndSignal = false };
            if
            :: locked == eOk -> EndUnlock(me, wst)
            :: else -> skip
            fi
#else
            skip    /* the end left to EndOfFrame alone */
#endif
        :: true -> skip
        fi
    }
    /* function(argument): a cancellation point, then one of its endings;
     * it calls its own object only once the constructor has returned */
    if
    :: CANCEL_ACTS(me) -> gTUsesObject = false; gExitValue = CANCELED; unwinds = UNWINDS; goto ending
    :: else -> skip
    fi;
    if
    :: gTUsesObject = false    /* returns */
#ifdef APP_EXIT
    :: gTUsesObject = false; gExitValue = P; unwinds = NATIVE_UNWINDS; goto ending    /* pthread_exit */
#endif
    :: gPublished -> OpBegin(me); exit(me); CHECK(thrown == X_GUARDLOCK, "VIOLATED exit returned\n"); gTUsesObject = false
#if SCENARIO != 3 && defined(SELF_JOIN)
    :: gPublished -> OpBegin(me);
        join(me);
        d_step {
            /* null at once after detach() or cancel(), eJoinFailed otherwise,
               never a claim */
            CHECK(thrown == X_GUARDLOCK || !claimed && (STOPPED(sawState) && thrown == X_NONE && value == NULLV ||
                                                        !STOPPED(sawState) && (thrown == X_JOINFAILED || SELF_JOIN_WHILE_BUSY)),
                  "VIOLATED a join from the thread itself: not null at once after detach() or cancel(), or not eJoinFailed otherwise\n");
            gTUsesObject = false
        }
#endif
    fi;
    /* returns null */
    gExitValue = NULLV;
    unwinds = true;
    goto ending;
unwound:
    gTUsesObject = false;
    gExitValue = CANCELED;
    unwinds = UNWINDS;
ending:
    if
#ifdef FAULT_END_BEFORE_CALLABLE
    /* EndOfFrame declared after OwnedCallable, so destroyed before it */
    :: unwinds && !gKeyed -> ThreadEnded(me); gCallableAlive = false
    :: unwinds && gKeyed ->
#else
    :: unwinds ->
#endif
        gCallableAlive = false;    /* OwnedCallable, destroyed as the frame is left */
        ThreadEnded(me)            /* EndOfFrame's, or the key's destructor after the stack */
    :: else ->
        /* no C++ destructor: OwnedCallable and EndOfFrame skipped */
        gCallableLeaked = true;
        if
        :: gKeyed -> ThreadEnded(me)    /* the key's destructor still runs */
        :: else -> gReferenceLeaked = true
        fi
    fi;
    CS { ThreadEnds(me); gEnded = true; gDone[me] = true };
    goto finish;
never_created:
    gDone[me] = true;
finish:
    skip
}

/* The creator, C. */
active proctype Creator()
{
    byte me = C;
    byte st, wst, locked, native, value, thrown, status, first;
    bool claimed, claimJoined, sawStopped, sawBusy, unwinding, previous, seenEnded;
    byte sawState;

    /* Port_ThrThread::Port_ThrThread (Start): both records made, with
     * mState eCreated and two references on the start record */
    OpBegin(me);
    NativeCreate(me, native);
    if
    :: native != 0 ->
        /* eThreadCreate: the callable and both records destroyed, the
         * start record never shared */
        d_step {
            gCallableAlive = false;
            gStartFreed = true;
            gRefHolders = 0;
            gObjectFreed = true;
            gNativeFailed = true;
            gCreateFailed = true
        };
        goto created
    :: else -> skip
    fi;
    /* callable.release(): the thread owns it now */
#ifdef FAULT_REFERENCE_TAKEN_LATE
    d_step { UseStart(); mRefs++; gRefHolders = gRefHolders | 2 };    /* the object's reference */
#endif
    mpStartStored = true;
    mState = eRunning;      /* nobody else may use the object yet */
    gPublished = true;      /* the constructor returns */

#if SCENARIO == 1
    OpBegin(me);
    join(me);
    d_step {
        CHECK(thrown == X_NONE && (sawStopped && value == NULLV || claimJoined && value == gExitValue) || thrown == X_JOINNOTHREAD && sawBusy || thrown == X_GUARDLOCK || gFailures[me] > 0 && (thrown == X_JOINNOTJOINABLE || thrown == X_JOINNOTHREAD || thrown == X_JOINFAILED),
              "VIOLATED join: wrong value or thrown value\n");
        first = (claimJoined -> 1 : 0)
    };
    OpBegin(me);
    join(me);
    d_step {
        CHECK(first == 0 || thrown == X_JOINNOTHREAD || sawStopped && thrown == X_NONE && value == NULLV || thrown == X_GUARDLOCK,
              "VIOLATED a second join did not throw eJoinNoThread\n")
    };
#endif
#if SCENARIO == 2
    OpBegin(me);
    detach(me, status);
    d_step {
        CHECK(thrown == X_GUARDLOCK || status == eOk || gNativeFailed && (status == eNotDetachable || status == eDetachFailed),
              "VIOLATED detach: wrong status\n")
    };
    OpBegin(me);
    join(me);
    d_step {
        /* an exit(P) made through the object afterwards overwrites the state */
        CHECK(thrown == X_GUARDLOCK || thrown == X_NONE && sawStopped && value == NULLV || thrown == X_JOINNOTHREAD && sawBusy && sawState == eExited || gFailures[me] > 0,
              "VIOLATED join after detach did not return null at once\n")
    };
#endif
#if SCENARIO == 3
    if
    :: true -> gDone[O]    /* after O's join */
    :: true -> skip        /* or at once */
    fi;
    CS { first = gDone[O] && gOCancelled };   /* O's join was cancelled before this join */
    OpBegin(me);
    join(me);
    d_step {
        CHECK(first == 0 || thrown == X_NONE && claimJoined && value == gExitValue || gFailures[me] > 0 || gFailures[O] > 0,
              "VIOLATED a join after a cancelled join did not succeed\n");
        CHECK(thrown != X_JOINNOTHREAD || sawBusy, "VIOLATED join: eJoinNoThread without another join\n")
    };
#endif
    /* the object is destroyed once nobody else calls it */
    gDone[O] && !gTUsesObject;
    Destroy(me);
created:
    CS { ThreadEnds(me); gDone[me] = true }
unwound:
    skip
}

/* Another thread, O. */
active proctype Other()
{
    byte me = O;
    byte st, wst, locked, native, value, thrown;
    bool claimed, claimJoined, sawStopped, sawBusy, unwinding, previous, seenEnded;
    byte sawState;

    /* the object is used only once the constructor has returned */
    if
    :: gPublished -> skip
    :: gCreateFailed -> goto finish
    fi;

#if SCENARIO == 3
    OpBegin(me);
    join(me);
    d_step {
        CHECK(thrown == X_NONE && claimJoined && value == gExitValue || thrown == X_JOINNOTHREAD && sawBusy || gFailures[me] > 0 || gFailures[C] > 0,
              "VIOLATED join: wrong value or thrown value\n")
    };
#else
    OpBegin(me);
    cancel(me);
#endif
    goto finish;
unwound:
    gOCancelled = true;
finish:
    CS { ThreadEnds(me); gDone[me] = true }
}

active proctype Monitor()
{
end_monitor:
    if
    :: CS { gNativeJoins + gNativeDetaches > 1 -> VIOLATED("VIOLATED more than one native join or detach\n") }
    :: CS { gDone[T] && gDone[C] && gDone[O] && !(REAPED || gNativeFailed) -> VIOLATED("VIOLATED the thread's resources were not reclaimed\n") }
    :: CS { gDone[T] && gDone[C] && gDone[O] && !gStartFreed && !gReferenceLeaked -> VIOLATED("VIOLATED start record not freed\n") }
    :: CS { gMutexOwner[mMutex] == 0 && mHandle == eHandleJoining && !gInJoin[T] && !gInJoin[C] && !gInJoin[O] ->
            VIOLATED("VIOLATED mHandle claimed with no join in progress\n") }
    fi
}

ltl progress {
    [] (gJoining[C] -> <> !gJoining[C]) && [] (gJoining[O] -> <> !gJoining[O]) && [] (gJoining[T] -> <> !gJoining[T])
}

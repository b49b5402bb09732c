/*
 * The native threading layer as the models see it: a mutex, a condition
 * with POSIX semantics, deferred cancellation, and native calls that fail
 * in the configurations that ask for it. Included by every model after it
 * has defined NT (threads), NMUTEX and NCOND.
 *
 * Mutex: relocking it, or unlocking it without holding it, is an assertion
 * failure. A failed lock returns eMutexFailed and takes nothing. A failed
 * unlock returns eMutexFailed and leaves the mutex held, as POSIX does (an
 * unlock that fails changes nothing): the mutex is then kept (gKept) until
 * its holder releases it, by a later unlock or a wait. Every other thread
 * blocks on a kept mutex, and so does its holder's next lock of it (a
 * relock, undefined for a default mutex, taken as the deadlock it is in
 * practice). A thread may end holding a kept mutex: its caller was told.
 *
 * Strands: where unlocks may fail (FAILING has F_UNLOCK), a state in which
 * nothing can move while a thread has not ended is a strand. It must have
 * a kept mutex behind it (otherwise a violation), and the search then goes
 * on past it: scripts/model_check.sh runs such configurations, marked
 * `expected: strand`, without SPIN's end-state check and requires that a
 * strand was reached (Stranded below).
 *
 * Condition: a wait releases the mutex and blocks until a signal or a
 * broadcast removes the waiter from the condition's set, until the
 * platform wakes it spuriously (SpuriousWakeups below, at most SPURIOUS
 * times per thread), or until a cancellation request is acted on; in every
 * case it holds the mutex again before it returns. A signal wakes one
 * waiter if any wait (an extra waiter woken by the same signal is a
 * spurious wake-up of that waiter), a broadcast wakes them all. A failed
 * wait returns eConditionFailed either at once, without waiting and with
 * the mutex never released (F_WAIT), or after a real wait (F_WAITRET); a
 * failed signal or broadcast wakes nobody (F_SIGNAL, F_BROADCAST).
 *
 * Cancellation is deferred: a pending request is acted on at a cancellation
 * point while cancellation is enabled: at a wait's entry before it blocks,
 * while it is blocked, or when it wakes, always with the mutex held again.
 * The wait then returns eWaitCancelled, a value of the models only: the caller
 * runs its cleanup handler, with the mutex held, and unwinds (goto unwound).
 * A thread woken by a signal may act on a request when it wakes, and so
 * consume the signal: the models do not rely on the signal being passed on.
 * With NO_UNWIND the platform's cancellation, and its thread exit, do not
 * unwind (winpthreads): the ending thread runs its C cleanup handlers and
 * its thread-specific destructors, but no C++ destructor of its frames; a
 * model that follows such an ending skips those (NATIVE_UNWINDS false).
 *
 * Failures: every kind of call listed in FAILING may fail, at most
 * FAIL_BUDGET times per thread, so that neither failures nor spurious
 * wake-ups can loop for ever; only in the threads of FAILING_THREADS (a bit
 * mask, all by default) where a configuration follows one thread's path.
 *
 * Checks made here for every model: a thread ends holding no mutex; a call
 * that failed without any effect is not made again by the same thread in the
 * same library operation before it has released a mutex or slept holding
 * none (a failed call is not repeated on a state that cannot have changed).
 */

#define eOk              0
#define eDetachFailed    1
#define eConditionFailed 5
#define eNotDetachable   9
#define eBusy           11
#define eTimedOut       12
#define eNotOwner       15
#define eMutexFailed    16
#define eWaitCancelled     200   /* models only: the wait was left by cancellation */

/* Kinds of native calls that a configuration lets fail. */
#define F_LOCK          1
#define F_UNLOCK        2
#define F_WAIT          4    /* a wait refused at entry: nothing happened */
#define F_WAITRET       8    /* a wait that waited, then reported failure */
#define F_SIGNAL       16
#define F_BROADCAST    32
#define F_JOIN         64
#define F_DETACH      128
#define F_SETSPECIFIC 256

#ifndef FAILING
#define FAILING 0
#endif
#ifndef FAIL_BUDGET
#define FAIL_BUDGET 1
#endif
#ifndef SPURIOUS
#define SPURIOUS 1
#endif

#define BIT(t) (1 << (t))

/* Reports a violated property by name (shown when the trail is replayed),
 * then fails the assertion. The platform's own checks are plain assertions,
 * named by their text. */
#define VIOLATED(msg) printf(msg); assert(false)
#define CHECK(cond, msg) if :: !(cond) -> VIOLATED(msg) :: else -> skip fi

byte gMutexOwner[NMUTEX];   /* 0 when free, otherwise the holder + 1 */
byte gKept[NMUTEX];         /* the holder + 1 while its failed unlock keeps it */
byte gEndedThreads;         /* one bit per thread that has ended */
byte gCondWaiters[NCOND];   /* one bit per thread blocked in a wait */
bool gCancelPending[NT];
bool gCancelOff[NT];        /* cancellation state disabled */
byte gSpurious[NT];         /* spurious wake-ups used */
byte gFailures[NT];         /* injected failures used */
int gNoEffect[NT];          /* kinds (per object) that failed without effect since the
                               thread last released a mutex or began an
                               operation */

#define CANCEL_ACTS(t) (gCancelPending[t] && !gCancelOff[t])
#ifdef NO_UNWIND
#define NATIVE_UNWINDS false
#else
#define NATIVE_UNWINDS true
#endif
/* The threads whose calls may fail (a bit mask): all unless a configuration
 * narrows it to the path it is about. */
#ifndef FAILING_THREADS
#define FAILING_THREADS 15
#endif
#define CAN_FAIL(k, t) ((FAILING & (k)) != 0 && gFailures[t] < FAIL_BUDGET && (FAILING_THREADS & BIT(t)) != 0)

/* The same kind of call on another object is another call. */
#define ON(k, obj) ((k) << (10 * (obj)))

inline NotRepeated(k, me)
{
    assert((gNoEffect[me] & (k)) == 0)    /* a failed call is not repeated */
}

inline FailedWithoutEffect(k, me)
{
    gFailures[me]++;
    gNoEffect[me] = gNoEffect[me] | (k)
}

/* A library operation begins: what failed before may be tried again. */
inline OpBegin(me)
{
    gNoEffect[me] = 0
}

/* The thread sleeps holding no mutex: the others may run and change what a
 * failed call found, so it may be tried again afterwards. A sleep with a
 * mutex held changes nothing of the kind. */
#if NMUTEX > 1
#define HOLDS_NO_MUTEX(me) (gMutexOwner[0] != me + 1 && gMutexOwner[1] != me + 1)
#else
#define HOLDS_NO_MUTEX(me) (gMutexOwner[0] != me + 1)
#endif

inline Sleeps(me)
{
    if
    :: HOLDS_NO_MUTEX(me) -> gNoEffect[me] = 0
    :: else -> skip
    fi
}

/* ---- mutex ---------------------------------------------------------------- */

/* A holder relocking a mutex that its failed unlock kept blocks for good. */
inline NativeMutexLock(m, me, st)
{
    assert(gMutexOwner[m] != me + 1 || gKept[m] == me + 1);    /* relocked by its holder */
    NotRepeated(ON(F_LOCK, m), me);
    if
    :: CAN_FAIL(F_LOCK, me) -> FailedWithoutEffect(ON(F_LOCK, m), me); st = eMutexFailed
    :: atomic { gMutexOwner[m] == 0 -> gMutexOwner[m] = me + 1; st = eOk }
    fi
}

/* A try that never blocks: the mutex taken if it is free, eBusy if anyone
 * holds it, the caller included (a default mutex answers EBUSY to its own
 * holder; only a recursive one would count a level more). A failed try
 * takes nothing. */
inline NativeMutexTrylock(m, me, st)
{
    NotRepeated(ON(F_LOCK, m), me);
    if
    :: CAN_FAIL(F_LOCK, me) -> FailedWithoutEffect(ON(F_LOCK, m), me); st = eMutexFailed
    :: atomic { gMutexOwner[m] == 0 -> gMutexOwner[m] = me + 1; st = eOk }
    :: atomic { gMutexOwner[m] != 0 -> st = eBusy }
    fi
}

/* For the locks whose code leaves the status unexamined: taken as
 * succeeding. */
inline NativeMutexLockOk(m, me)
{
    assert(gMutexOwner[m] != me + 1);    /* relocked by its holder */
    atomic { gMutexOwner[m] == 0 -> gMutexOwner[m] = me + 1 }
}

/* After a release, every other thread may move before the releasing one goes
 * on, even inside an atomic step of the caller's: a model that defines
 * STEP_AFTER_UNLOCK before including this file gets that interleaving point
 * at every unlock (the releasing thread blocks until the Preempter lets it
 * go, which it may do at once or after any moves of the others). So whatever
 * the code does after an unlock is never part of the critical section before
 * it, wherever the model's text puts it. */
#ifdef STEP_AFTER_UNLOCK
byte gPreempted;            /* one bit per thread stopped after a release */

inline AfterUnlock(me)
{
    gPreempted = gPreempted | BIT(me);
    (gPreempted & BIT(me)) == 0
}

active proctype Preempter()
{
end_preempter:
    do
    :: atomic { gPreempted != 0 -> gPreempted = 0 }
    od
}
#else
inline AfterUnlock(me)
{
    skip
}
#endif

/* A failed unlock changes nothing: the mutex stays held, kept. */
inline NativeMutexUnlock(m, me, st)
{
    assert(gMutexOwner[m] == me + 1);    /* unlocked by a thread not holding it */
    NotRepeated(ON(F_UNLOCK, m), me);
    if
    :: atomic { CAN_FAIL(F_UNLOCK, me) -> FailedWithoutEffect(ON(F_UNLOCK, m), me); gKept[m] = me + 1; st = eMutexFailed }
    :: atomic { true -> gMutexOwner[m] = 0; gKept[m] = 0; gNoEffect[me] = 0; st = eOk };
        AfterUnlock(me)
    fi
}

inline NativeMutexUnlockOk(m, me)
{
    assert(gMutexOwner[m] == me + 1);    /* unlocked by a thread not holding it */
    atomic { gMutexOwner[m] = 0; gKept[m] = 0; gNoEffect[me] = 0 };
    AfterUnlock(me)
}

/* ---- condition ------------------------------------------------------------ */

/* The blocked part of a wait: woken (and the mutex free: one step, since a
 * woken thread does nothing else until it holds the mutex), or cancelled
 * while blocked (leaves the set without consuming a signal), then holds the
 * mutex again. */
inline NativeCondBlock(c, m, me)
{
    if
    :: atomic { (gCondWaiters[c] & BIT(me)) == 0 && gMutexOwner[m] == 0 -> gMutexOwner[m] = me + 1 }
    :: atomic { (gCondWaiters[c] & BIT(me)) != 0 && CANCEL_ACTS(me) -> gCondWaiters[c] = gCondWaiters[c] & ~BIT(me) };
        atomic { gMutexOwner[m] == 0 -> gMutexOwner[m] = me + 1 }
    fi
}

inline NativeCondWait(c, m, me, st)
{
    assert(gMutexOwner[m] == me + 1);    /* a wait without the mutex */
    NotRepeated(ON(F_WAIT, c), me);
    if
    :: CANCEL_ACTS(me) -> st = eWaitCancelled
    :: else ->
        if
        :: CAN_FAIL(F_WAIT, me) -> FailedWithoutEffect(ON(F_WAIT, c), me); st = eConditionFailed
        :: true ->
            atomic {
                gCondWaiters[c] = gCondWaiters[c] | BIT(me);
                gMutexOwner[m] = 0;
                gKept[m] = 0;
                gNoEffect[me] = 0
            };
            NativeCondBlock(c, m, me);
            if
            :: CANCEL_ACTS(me) -> st = eWaitCancelled
            :: else ->
                if
                :: CAN_FAIL(F_WAITRET, me) -> gFailures[me]++; st = eConditionFailed
                :: true -> st = eOk
                fi
            fi
        fi
    fi
}

/* Removes one thread, chosen freely, from a waiter set. */
inline WakeOneOf(w)
{
    if
    :: (w & 1) != 0 -> w = w & ~1
    :: (w & 2) != 0 -> w = w & ~2
    :: (w & 4) != 0 -> w = w & ~4
    :: (w & 8) != 0 -> w = w & ~8
    :: w == 0 -> skip
    fi
}

inline NativeCondSignal(c, me, st)
{
    NotRepeated(ON(F_SIGNAL, c), me);
    if
    :: CAN_FAIL(F_SIGNAL, me) -> FailedWithoutEffect(ON(F_SIGNAL, c), me); st = eConditionFailed
    :: atomic { true -> WakeOneOf(gCondWaiters[c]); st = eOk }
    fi
}

inline NativeCondBroadcast(c, me, st)
{
    NotRepeated(ON(F_BROADCAST, c), me);
    if
    :: CAN_FAIL(F_BROADCAST, me) -> FailedWithoutEffect(ON(F_BROADCAST, c), me); st = eConditionFailed
    :: true -> gCondWaiters[c] = 0; st = eOk
    fi
}

#ifdef TIMED_WAITS
/* A wait with a deadline: as NativeCondWait, and the deadline may pass at
 * any moment (TimedWaitClock), returning eTimedOut. */
byte gTimedWaiters;         /* one bit per thread in a timed wait */
bool gTimedOut[NT];

inline NativeCondTimedWait(c, m, me, st)
{
    assert(gMutexOwner[m] == me + 1);    /* a wait without the mutex */
    NotRepeated(ON(F_WAIT, c), me);
    if
    :: CANCEL_ACTS(me) -> st = eWaitCancelled
    :: else ->
        if
        :: CAN_FAIL(F_WAIT, me) -> FailedWithoutEffect(ON(F_WAIT, c), me); st = eConditionFailed
        :: true ->
            atomic {
                gCondWaiters[c] = gCondWaiters[c] | BIT(me);
                gTimedWaiters = gTimedWaiters | BIT(me);
                gMutexOwner[m] = 0;
                gKept[m] = 0;
                gNoEffect[me] = 0
            };
            NativeCondBlock(c, m, me);
            gTimedWaiters = gTimedWaiters & ~BIT(me);
            if
            :: CANCEL_ACTS(me) -> st = eWaitCancelled
            :: else ->
                if
                :: gTimedOut[me] -> st = eTimedOut
                :: else ->
                    if
                    :: CAN_FAIL(F_WAITRET, me) -> gFailures[me]++; st = eConditionFailed
                    :: true -> st = eOk
                    fi
                fi
            fi;
            gTimedOut[me] = false
        fi
    fi
}

#define DEADLINE_OPTION(c, t) \
    :: atomic { (gTimedWaiters & BIT(t)) != 0 && (gCondWaiters[c] & BIT(t)) != 0 -> \
                gCondWaiters[c] = gCondWaiters[c] & ~BIT(t); gTimedOut[t] = true }

active proctype TimedWaitClock()
{
end_clock:
    do
    DEADLINE_OPTION(0, 0)
    DEADLINE_OPTION(0, 1)
    DEADLINE_OPTION(0, 2)
#if NCOND > 1
    DEADLINE_OPTION(1, 0)
    DEADLINE_OPTION(1, 1)
    DEADLINE_OPTION(1, 2)
#endif
    od
}
#endif

/* ---- the platform's own moves --------------------------------------------- */

/* Spurious wake-ups: any blocked waiter may be woken by the platform, at most
 * SPURIOUS times per thread. */
#define SPURIOUS_OPTION(c, t) \
    :: atomic { (gCondWaiters[c] & BIT(t)) != 0 && gSpurious[t] < SPURIOUS -> \
                gCondWaiters[c] = gCondWaiters[c] & ~BIT(t); gSpurious[t]++ }

#if NT > 4
#error "at most four threads"
#endif

active proctype SpuriousWakeups()
{
end_spurious:
    do
    SPURIOUS_OPTION(0, 0)
    SPURIOUS_OPTION(0, 1)
#if NT > 2
    SPURIOUS_OPTION(0, 2)
#endif
#if NT > 3
    SPURIOUS_OPTION(0, 3)
#endif
#if NCOND > 1
    SPURIOUS_OPTION(1, 0)
    SPURIOUS_OPTION(1, 1)
#if NT > 2
    SPURIOUS_OPTION(1, 2)
#endif
#if NT > 3
    SPURIOUS_OPTION(1, 3)
#endif
#endif
    od
}

/* One cancellation request, sent at any moment to one of the threads in
 * CANCEL_VICTIMS (a bit mask), or never. */
#ifdef CANCEL_VICTIMS
active proctype Canceller()
{
end_canceller:
    if
    :: (CANCEL_VICTIMS & 1) != 0 -> gCancelPending[0] = true
    :: (CANCEL_VICTIMS & 2) != 0 -> gCancelPending[1] = true
    :: (CANCEL_VICTIMS & 4) != 0 -> gCancelPending[2] = true
    :: (CANCEL_VICTIMS & 8) != 0 -> gCancelPending[3] = true
    fi
}
#endif

/* The end of a thread, however it ends: it holds no mutex but one that its
 * failed unlock kept. */
inline ThreadEnds(me)
{
    CHECK(gMutexOwner[0] != me + 1 || gKept[0] == me + 1, "VIOLATED thread ended holding a mutex\n");
#if NMUTEX > 1
    CHECK(gMutexOwner[1] != me + 1 || gKept[1] == me + 1, "VIOLATED thread ended holding a mutex\n");
#endif
    gEndedThreads = gEndedThreads | BIT(me)
}

/* The threads that end through ThreadEnds (a bit mask), 0 to 2 unless the
 * model says otherwise. */
#ifndef ENDING_THREADS
#define ENDING_THREADS 7
#endif

#if NMUTEX > 1
#define ANY_KEPT (gKept[0] != 0 || gKept[1] != 0)
#else
#define ANY_KEPT (gKept[0] != 0)
#endif

#if (FAILING & F_UNLOCK) != 0
/* Where unlocks fail, a strand is expected, but only behind a mutex that a
 * failed unlock kept. That this process ends, once, is what the script
 * requires of an `expected: strand` configuration (its end is not in the
 * verifier's list of unreached states). */
active proctype Stranded()
{
end_stranded:
    atomic {
        timeout && (gEndedThreads & (ENDING_THREADS)) != (ENDING_THREADS) ->
        CHECK(ANY_KEPT, "VIOLATED a thread is stranded without a mutex kept by a failed unlock\n")
    }
}
#endif

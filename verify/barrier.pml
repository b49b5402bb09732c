/*
 * The barrier (src/Port_ThrBarrier.cpp), step by step: three participants,
 * two cycles each (the barrier is reused), with spurious wake-ups, a
 * cancellation request to any participant at any moment (CANCEL_VICTIMS),
 * and failing native calls (FAILING).
 *
 * wait() is one atomic sequence from its mutex lock on, but every release
 * of the mutex is an interleaving point (STEP_AFTER_UNLOCK, platform.pml):
 * whatever follows an unlock is a step of its own, and so are the wait's
 * release and reacquisition of the mutex. After its unlock the last arrival
 * broadcasts, then, if that failed, marks the lost wake-up: two more steps.
 * A participant that waits while the mark is set waits with a deadline,
 * which may pass at any moment (TIMED_WAITS, platform.pml), and sends the
 * wake-up again whenever it comes back with the mark still set; when that
 * wait fails it polls without the condition (PollWithoutWaiting: the
 * unlock, a sleep, the lock again, tried again after a sleep while it
 * fails) and sends it again all the same.
 *
 * A participant calls wait() again after a mutex status (it has not
 * arrived). After eConditionFailed it has arrived: it calls wait() again
 * only once its cycle has been released, since a second arrival in the same
 * cycle is the caller's error. A cancellation request is acted on at the
 * participant's next cancellation point, testCancel() after its last wait()
 * (one acted on between cycles would leave the others waiting for an
 * arrival that never comes: the caller's error).
 *
 * Ghost state changes at the protocol's events only: a participant arrives
 * once it holds the mutex in wait() (gArrivals), waits from the start of its
 * wait loop to its end, and returns. The cycles released and the arrivals
 * missing follow from the arrivals alone, never from the lines that change
 * mRemaining and mCycle.
 *
 * Properties:
 *   - no participant returns eOk before its cycle's last arrival; a failed
 *     wait returns eConditionFailed with its arrival counted, so the cycle
 *     still completes;
 *   - cancellation is disabled while a participant waits, and restored
 *     before it returns: a request made meanwhile is acted on after the
 *     return; nobody ends holding the mutex;
 *   - whenever the mutex is free, mRemaining is the number of arrivals still
 *     missing in the current cycle and mCycle has flipped once per cycle
 *     completed (so a count restored or a flag flipped after the unlock is
 *     seen); once all are done every cycle has completed;
 *   - no stranded participant (end states) and, under weak fairness, every
 *     waiter eventually returns (ltl progress); after a failed broadcast the
 *     next arrival, whoever makes it, sends the wake-up again, and after a
 *     failed rescue the rescuer itself, from its wait or its poll, or the
 *     arrival after it, however many of the rescuer's calls fail (RESCUE: a
 *     newcomer that arrives, once everybody is blocked or done, for a
 *     participant that is done for now and so may call wait() again; with
 *     spurious wake-ups and up to FAIL_BUDGET failed calls per participant);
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
#define STEP_AFTER_UNLOCK
#define TIMED_WAITS

#include "platform.pml"

#define mMutex 0
#define mCondition 0
#define CYCLES 2

byte mRemaining = 3;
#define mThreshold 3
bool mCycle;
bool mWakePending;        /* a release's broadcast failed */

/* ghost */
byte gArrivals;           /* arrivals counted, in all cycles */
#define RELEASED_CYCLES (gArrivals / mThreshold)
bool gExtra[NT];          /* called back for the newcomer's cycle (RESCUE) */
#define ROUNDS(t) (CYCLES + gExtra[t])
bool gWaiting[NT];
byte gCycleOf[NT];        /* the cycle of the participant's last arrival */
bool gDone[NT];
byte gLostWakes;
#define ALL_DONE (gDone[0] && gDone[1] && gDone[2])
/* done for now, and free to call wait() again (RESCUE) */
#define SOME_IDLE (gDone[0] || gDone[1] || gDone[2])

inline DisableCancellation(me, previous)
{
    previous = gCancelOff[me];
#ifndef FAULT_CANCELLATION_ON
    gCancelOff[me] = true
#endif
}

inline RestoreCancellation(me, previous)
{
    gCancelOff[me] = previous
}

/* ---- the members, as the code calls them --------------------------------- */

inline Condition_lock(me, st)
{
    NativeMutexLock(mMutex, me, st)
}

inline Condition_unlock(me, st)
{
    NativeMutexUnlock(mMutex, me, st)
}

inline Condition_wait(me, st)
{
    NativeCondWait(mCondition, mMutex, me, st)
}

inline Condition_timedWait(me, st)
{
    NativeCondTimedWait(mCondition, mMutex, me, st)
}

inline Condition_broadcast(me, st)
{
    NativeCondBroadcast(mCondition, me, st);
    if
    :: st != eOk -> gLostWakes++
    :: else -> skip
    fi
}

/* SendLostWakeUp: with the mutex held, a marked lost wake-up is sent again,
 * status ignored; a failed one leaves the mark. */
inline SendLostWakeUp(me)
{
    if
    :: mWakePending ->
        mWakePending = false;
        Condition_broadcast(me, wst);
#ifndef FAULT_RESCUE_NOT_MARKED
        if
        :: wst != eOk -> mWakePending = true
        :: else -> skip
        fi
#endif
    :: else -> skip
    fi
}

#ifdef FAULT_POLL_RESCUE_NOT_MARKED
/* The poll's careless copy of SendLostWakeUp: the mark cleared and the
 * wake-up sent, its failure not marked again. */
inline SendLostWakeUpUnmarked(me)
{
    if
    :: mWakePending -> mWakePending = false; Condition_broadcast(me, wst)
    :: else -> skip
    fi
}
#endif

/* The event of an arrival: the participant holds the mutex in wait(). */
inline Arrives(me)
{
    myCycle = RELEASED_CYCLES;
    gCycleOf[me] = myCycle;
    gArrivals++
}

/* PollWithoutWaiting: the rescuer's timed wait failed; it lets the mutex
 * go for one poll interval and takes it back, trying again after the next
 * interval while the lock fails. */
inline PollWithoutWaiting(me)
{
    Condition_unlock(me, wst);
    do
    :: Sleeps(me);    /* SleepOnePoll */
        Condition_lock(me, locked);
        if
        :: locked == eOk -> break
        :: else -> skip
        fi
    od
}

/* wait */
inline wait(me, status)
{
    atomic {
        Condition_lock(me, locked);
        if
        :: locked != eOk -> status = locked
        :: else ->
            Arrives(me);
            /* the next arrival sends a lost wake-up again */
#ifndef FAULT_NO_RESCUE
            SendLostWakeUp(me);
#endif
            cycle = mCycle;
            mRemaining--;
            remaining = mRemaining;
            if
            :: mRemaining == 0 ->
#ifndef FAULT_FLIP_AFTER_UNLOCK
                mCycle = !cycle;
#endif
#ifndef FAULT_RESET_AFTER_UNLOCK
                mRemaining = mThreshold;
#endif
                /* the wake-up comes after the release */
                Condition_unlock(me, wst);
#ifdef FAULT_FLIP_AFTER_UNLOCK
                mCycle = !cycle;
#endif
#ifdef FAULT_RESET_AFTER_UNLOCK
                mRemaining = mThreshold;
#endif
#ifdef FAULT_WAKE_DECIDED_AFTER_UNLOCK
                broadcast = (mRemaining == mThreshold)
#else
                broadcast = true
#endif
            :: else ->
                DisableCancellation(me, previous);
                status = eOk;
                gWaiting[me] = true;
                do
#ifdef FAULT_TESTS_COUNTER
                :: mRemaining == remaining ->
#else
                :: mCycle == cycle ->
#endif
                    /* with the mark set, a bounded wait, then the wake-up
                       sent again */
#ifdef FAULT_RESCUER_WAITS
                    polling = false;
#else
                    polling = mWakePending;
#endif
                    if
                    :: !polling ->
                        Condition_wait(me, status);
                        if
                        :: status == eWaitCancelled -> goto unwound    /* no cleanup handler */
                        :: status != eOk -> break
                        :: else -> skip
                        fi
                    :: else ->
#ifdef FAULT_POLL_STATUS_DROPPED
                        Condition_timedWait(me, wst);
                        status = eOk;
#else
                        Condition_timedWait(me, status);
#endif
                        if
                        :: status == eWaitCancelled -> goto unwound
                        :: status == eTimedOut -> status = eOk
#ifdef FAULT_RESCUER_LEAVES
                        :: status != eOk && status != eTimedOut -> break
#else
                        :: status != eOk && status != eTimedOut -> PollWithoutWaiting(me)
#endif
                        :: else -> skip
                        fi;
#ifdef FAULT_POLL_RESCUE_NOT_MARKED
                        SendLostWakeUpUnmarked(me)
#else
                        SendLostWakeUp(me)
#endif
                    fi
                :: else -> break
                od;
                polling = false;
                gWaiting[me] = false;
                RestoreCancellation(me, previous);
                Condition_unlock(me, wst)
            fi
        fi
    }
    if
    :: broadcast ->
        atomic { Condition_broadcast(me, status) };
        /* a failed wake-up is marked for the next arrival, without the mutex */
        if
        :: status != eOk -> mWakePending = true
        :: else -> skip
        fi;
        broadcast = false
    :: else -> skip
    fi
}

proctype Participant(byte me)
{
    byte st, wst, locked, myCycle, round, remaining;
    bool cycle, previous, broadcast, polling;

    do
    :: round == ROUNDS(me) ->
#ifdef RESCUE
        /* done for now; the newcomer may call it back for its cycle */
        gDone[me] = true;
end_idle:
        round < ROUNDS(me);
        gDone[me] = false
#else
        break
#endif
    :: round < ROUNDS(me) ->
        OpBegin(me);
        wait(me, st);
        d_step {
            CHECK(st == eOk || st == eMutexFailed || st == eConditionFailed, "VIOLATED wait: undocumented status\n");
            CHECK(st != eOk || RELEASED_CYCLES > myCycle, "VIOLATED wait returned eOk before its cycle's last arrival\n");
            CHECK(!gCancelOff[me], "VIOLATED cancellation not restored\n")
        };
        if
        :: st == eMutexFailed -> skip   /* not arrived: wait again */
        :: st == eConditionFailed ->
            /* arrived: the next wait() belongs to the next cycle */
            RELEASED_CYCLES > myCycle;
            round++
        :: st == eOk -> round++
        fi
    od;
    /* testCancel: a cancellation point */
    if
    :: CANCEL_ACTS(me) -> goto unwound
    :: else -> skip
    fi;
    goto finish;
unwound:
    skip;
finish:
    atomic { ThreadEnds(me); gDone[me] = true }
}

init
{
    atomic {
        run Participant(0);
        run Participant(1);
        run Participant(2)
    }
}

/* Evaluated in every state. */
active proctype Monitor()
{
end_monitor:
    if
    :: atomic { gMutexOwner[mMutex] == 0 && mRemaining != mThreshold - gArrivals % mThreshold ->
                VIOLATED("VIOLATED mRemaining differs from the missing arrivals\n") }
    :: atomic { gMutexOwner[mMutex] == 0 && mCycle != (RELEASED_CYCLES % 2 == 1) ->
                VIOLATED("VIOLATED mCycle differs from the cycles completed\n") }
    :: atomic { ALL_DONE && gArrivals % mThreshold != 0 ->
                VIOLATED("VIOLATED the cycles did not all complete\n") }
    fi
}

#ifdef RESCUE
/* Every participant blocked or done for now after a broadcast failed: the
 * strand must follow a lost wake-up, and the next arrival must end it. The
 * newcomer arrives once, in the current cycle, and two of the participants
 * are called back for one more wait() each, so that every cycle can
 * complete. Every participant stranded in a released cycle is among the
 * two: a cycle that the newcomer helped to complete without it would flip
 * the cycle flag back before it has seen the flip (with the newcomer the
 * barrier has more users than participants, the caller's error). No call
 * fails after the newcomer has come. A strand it does not end is an invalid
 * end state (someone waits in its wait() for good). The newcomer stands for
 * the next wait() of a participant that is done for now and so free to call
 * it again, and it comes only while one is: a strand in which every
 * participant is inside wait() or has returned from a failed wait whose
 * cycle is not released yet (and so may not call it again) has nobody left
 * to call, and stays an invalid end state. */
#define LEFT_OUT(t) (gDone[t] || gCycleOf[t] == RELEASED_CYCLES)
active proctype Rescue()
{
    byte st, wst, locked, myCycle, remaining;
    bool cycle, previous, broadcast, polling;
end_rescue:
    atomic {
        timeout && !ALL_DONE && SOME_IDLE ->
        CHECK(gLostWakes > 0, "VIOLATED a participant is stranded without a lost wake-up\n");
        gFailures[0] = FAIL_BUDGET;
        gFailures[1] = FAIL_BUDGET;
        gFailures[2] = FAIL_BUDGET;
        gFailures[NEWCOMER] = FAIL_BUDGET;
        if
        :: LEFT_OUT(2) -> gExtra[0] = true; gExtra[1] = true
        :: LEFT_OUT(1) -> gExtra[0] = true; gExtra[2] = true
        :: LEFT_OUT(0) -> gExtra[1] = true; gExtra[2] = true
        fi
    };
    OpBegin(NEWCOMER);
    wait(NEWCOMER, st);
    CHECK(st == eOk && RELEASED_CYCLES > myCycle, "VIOLATED the newcomer's wait did not complete its cycle\n");
unwound:
    skip
}
#endif

ltl progress {
    [] (gWaiting[0] -> <> !gWaiting[0]) && [] (gWaiting[1] -> <> !gWaiting[1]) && [] (gWaiting[2] -> <> !gWaiting[2])
}

/*
 * The barrier (src/Port_ThrBarrier.cpp), step by step: three participants,
 * two cycles each (the barrier is reused), with spurious wake-ups, a
 * cancellation request to any participant at any moment (CANCEL_VICTIMS),
 * and failing native calls (FAILING).
 *
 * Each critical section under mMutex is one atomic step; the wait's release
 * and reacquisition of the mutex, and the broadcast that the last arrival
 * makes after releasing it, are separate steps.
 *
 * A participant calls wait() again after a mutex status (it has not
 * arrived). After eConditionFailed it has arrived: it calls wait() again
 * only once its cycle has been released, since a second arrival in the same
 * cycle is the caller's error. A cancellation request is acted on at the
 * participant's next cancellation point, testCancel() after its last wait()
 * (one acted on between cycles would leave the others waiting for an
 * arrival that never comes: the caller's error).
 *
 * Properties:
 *   - no participant returns eOk before its cycle's last arrival; a failed
 *     wait returns eConditionFailed with its arrival counted, so the cycle
 *     still completes;
 *   - cancellation is disabled while a participant waits, and restored
 *     before it returns: a request made meanwhile is acted on after the
 *     return; nobody ends holding the mutex;
 *   - mRemaining is the number of arrivals still missing in the current
 *     cycle whenever the mutex is free, and mThreshold once all are done;
 *   - no stranded participant (end states) and, under weak fairness, every
 *     waiter eventually returns (ltl progress); after a failed broadcast the
 *     next arrival, whoever makes it, sends the wake-up again (RESCUE: a
 *     newcomer that arrives once every participant is blocked or done);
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

#define mMutex 0
#define mCondition 0
#define CYCLES 2

byte mRemaining = 3;
#define mThreshold 3
bool mCycle;
bool mWakePending;        /* a release's broadcast failed */

/* ghost */
byte gReleases;           /* cycles released so far */
byte gArrived[CYCLES + 2];/* arrivals counted in each cycle */
byte gExtraCycles;        /* cycles the newcomer's arrival added (RESCUE) */
#ifdef RESCUE
#define ROUNDS (CYCLES + gExtraCycles)
#else
#define ROUNDS CYCLES             /* a test of locals only */
#endif
bool gWaiting[NT];
bool gDone[NT];
byte gLostWakes;
#define ALL_DONE (gDone[0] && gDone[1] && gDone[2])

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

/* wait */
inline wait(me, status)
{
    atomic {
        NativeMutexLock(mMutex, me, locked);
        if
        :: locked != eOk -> status = locked
        :: else ->
            /* the next arrival sends a lost wake-up again, status ignored;
               a failed one leaves the mark */
#ifndef FAULT_NO_RESCUE
            if
            :: mWakePending ->
                mWakePending = false;
                NativeCondBroadcast(mCondition, me, wst);
                if
                :: wst != eOk -> gLostWakes++; mWakePending = true
                :: else -> skip
                fi
            :: else -> skip
            fi;
#endif
            cycle = mCycle;
            myCycle = gReleases;
            gArrived[myCycle]++;
            mRemaining--;
            remaining = mRemaining;
            if
            :: mRemaining == 0 ->
                CHECK(gArrived[myCycle] == mThreshold, "VIOLATED a cycle released before all arrived\n");
                mCycle = !cycle;
                mRemaining = mThreshold;
                gReleases++;
                /* the wake-up comes after the release */
                NativeMutexUnlock(mMutex, me, wst);
                broadcast = true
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
                    NativeCondWait(mCondition, mMutex, me, status);
                    if
                    :: status == eWaitCancelled -> goto unwound    /* no cleanup handler */
                    :: status != eOk -> break
                    :: else -> skip
                    fi
                :: else -> break
                od;
                gWaiting[me] = false;
                RestoreCancellation(me, previous);
                NativeMutexUnlock(mMutex, me, wst)
            fi
        fi
    }
    if
    :: broadcast ->
        atomic {
            NativeCondBroadcast(mCondition, me, status);
            if
            :: status != eOk -> gLostWakes++
            :: else -> skip
            fi;
            broadcast = false
        };
        /* a failed wake-up is marked for the next arrival, without the mutex */
        if
        :: status != eOk -> mWakePending = true
        :: else -> skip
        fi
    :: else -> skip
    fi
}

proctype Participant(byte me)
{
    byte st, wst, locked, myCycle, round, remaining;
    bool cycle, previous, broadcast;

    do
    :: round == ROUNDS -> break
    :: round < ROUNDS ->
        OpBegin(me);
        wait(me, st);
        d_step {
            CHECK(st == eOk || st == eMutexFailed || st == eConditionFailed, "VIOLATED wait: undocumented status\n");
            CHECK(st != eOk || gReleases > myCycle, "VIOLATED wait returned eOk before its cycle's last arrival\n");
            CHECK(!gCancelOff[me], "VIOLATED cancellation not restored\n")
        };
        if
        :: st == eMutexFailed -> skip   /* not arrived: wait again */
        :: st == eConditionFailed ->
            /* arrived: the next wait() belongs to the next cycle */
            gReleases > myCycle;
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

active proctype Monitor()
{
end_monitor:
    if
    :: atomic { gMutexOwner[mMutex] == 0 && mRemaining != mThreshold - gArrived[gReleases] ->
                VIOLATED("VIOLATED mRemaining differs from the missing arrivals\n") }
    :: atomic { ALL_DONE && (mRemaining != mThreshold || gReleases != CYCLES + gExtraCycles) ->
                VIOLATED("VIOLATED the cycles did not all complete\n") }
    fi
}

#ifdef RESCUE
/* Every participant blocked or done after a broadcast failed: the strand
 * must follow a lost wake-up, and the next arrival must end it. The newcomer
 * arrives as the first of a new cycle (for the failing participant, which
 * has made its last call), once; the participants it releases come back for
 * that cycle, so that it completes. No call fails after the newcomer has
 * come. A strand it does not end is an invalid end state (it waits in its
 * wait() for good). */
active proctype Rescue()
{
    byte st, wst, locked, myCycle, remaining;
    bool cycle, previous, broadcast;
end_rescue:
    atomic {
        timeout && !ALL_DONE ->
        CHECK(gLostWakes > 0, "VIOLATED a participant is stranded without a lost wake-up\n");
        gFailures[0] = FAIL_BUDGET;
        gFailures[1] = FAIL_BUDGET;
        gFailures[2] = FAIL_BUDGET;
        gFailures[NEWCOMER] = FAIL_BUDGET;
        gExtraCycles = 1
    };
    OpBegin(NEWCOMER);
    wait(NEWCOMER, st);
    CHECK(st == eOk && gReleases > myCycle, "VIOLATED the newcomer's wait did not complete its cycle\n");
unwound:
    skip
}
#endif

ltl progress {
    [] (gWaiting[0] -> <> !gWaiting[0]) && [] (gWaiting[1] -> <> !gWaiting[1]) && [] (gWaiting[2] -> <> !gWaiting[2])
}

/*
 * The reader-writer lock (src/Port_ThrReaderWriterLock.cpp), step by step.
 *
 * Each operation is one atomic sequence from its mutex lock on, but every
 * release of the mutex is an interleaving point (STEP_AFTER_UNLOCK,
 * platform.pml): whatever follows an unlock is a step of its own, and so are
 * the waits' release and reacquisition of the mutex. What UnlockThenWake does
 * after its unlock (the wake-up, then the count of wake-ups in flight going
 * down) are two more steps, each touching the lock's record.
 *
 * Configuration (-D):
 *   PRECEDENCE   0 reader precedence, 1 writer precedence, any other value
 *                as the code takes it (writer precedence for the blocking
 *                operations, every try refused)
 *   READERS      1 or 2 reader threads; the others (3 in all) are writers
 *   CANCEL_VICTIMS, FAILING, SPURIOUS  see platform.pml
 *   RESCUE       a newcomer that takes and releases the lock once every
 *                thread is blocked or done, after a wake-up failed: a
 *                reader under reader precedence, a writer under writer
 *                precedence, or a writer under either with RESCUE_WRITER
 *   FAULT_xxx    a known fault, which the check must reject
 *
 * Threads: each reader does readLock then readUnlock, then readLock or
 * readTrylock (either) then unlock(); each writer the same with the
 * write operations. Each lock is also the standard side's (lock_shared,
 * try_lock_shared, Exclusive::lock and try_lock, the guards), which share
 * its operation and decide from whether it took the hold; their answer
 * decides the release. A release that had no effect (its lock failed) is
 * made again, by a caller that knows it still holds the lock.
 *
 * Ghost state: each thread's phase (holding, waiting, neither) changes at
 * the protocol's events only, never on a line that changes a count: a
 * thread waits from its first wait on a condition; it leaves the waiting
 * when a wait fails, when it enters its cleanup handler, or when its wait
 * loop lets it in; it holds from the moment the operation decides to let it
 * in; it stops holding once its release holds the mutex.
 *
 * Properties:
 *   - mutual exclusion: no writer holds the lock beside another writer or
 *     a reader;
 *   - mActiveReaderCount, mWriterActive, mWaitReaderCount and
 *     mWaitWriterCount are read and written only by a thread holding the
 *     mutex (checked after each acquisition, so an access moved past an
 *     unlock, a data race in the code, is seen);
 *   - whenever the mutex is free, mActiveReaderCount, mWriterActive,
 *     mWaitReaderCount and mWaitWriterCount equal the number of readers
 *     holding, writers holding, readers waiting and writers waiting (so a
 *     count changed after the unlock, or not at all, is seen); when every
 *     thread is done they are all 0;
 *   - precedence: under writer precedence no reader enters while a writer
 *     waits; under reader precedence no writer enters while a reader waits;
 *   - every status is the documented one: a blocking lock without failures
 *     returns eOk holding the lock; a failed mutex lock returns its status
 *     having done nothing; a failed wait ends the waiting and returns
 *     eConditionFailed without the lock, counts restored; a failed final unlock returns
 *     eMutexFailed with the operation done; a failed wake-up is returned by
 *     the release, which has taken effect; unlock() whose first release
 *     fails releases nothing; under a precedence other than 0 and 1 every
 *     try is refused;
 *   - the standard side answers held (returns, or true from a try) exactly
 *     when the operation took the hold: a failed wait is thrown, a hold
 *     whose final unlock failed is held, a try's refusal is false;
 *   - a waiter that leaves its wait without the lock (cancelled, or its
 *     wait failed) wakes whoever the restored counts let through: no
 *     stranded waiter (end states: every thread done), and under weak
 *     fairness every waiter eventually leaves its wait (ltl progress);
 *   - the destructor waits for the wake-ups in flight: no call touches the
 *     lock after it has been destroyed by a thread that the release let in;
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
#define NCOND 2
#define STEP_AFTER_UNLOCK

#ifndef PRECEDENCE
#define PRECEDENCE 1
#endif
#ifndef READERS
#define READERS 2
#endif

#include "platform.pml"

/* ---- Port_ThrReaderWriterLockImp --------------------------------------- */

#define mMutex 0
#define mReadCondition 0
#define mWriteCondition 1
#define mPrecedence PRECEDENCE
#define eReaderPrecedence 0

byte mActiveReaderCount;
bool mWriterActive;
byte mWaitReaderCount;
byte mWaitWriterCount;
byte mWakesInFlight;

/* ---- ghost state: what each thread is doing ----------------------------- */

#define IDLE 0
#define HOLD_R 1
#define HOLD_W 2
#define WAIT_R 3
#define WAIT_W 4

byte gPhase[NT];
bool gDone[NT];
bool gLastCall[NT];     /* the thread is in its last call on the lock */
bool gInWake[NT];       /* from UnlockThenWake's decision to the call's return */
bool gDestroyed;
bool gLastWaitFailed[NT];
short gOpFailed[NT];    /* kinds of native calls failed in this operation */
byte gLostWakes;        /* wake-ups that failed */
bool gRescuing;         /* the newcomer is at work */

#ifdef RESCUE
#define N_IN(p) ((gPhase[0] == (p)) + (gPhase[1] == (p)) + (gPhase[2] == (p)) + (gPhase[3] == (p)))
#else
#define N_IN(p) ((gPhase[0] == (p)) + (gPhase[1] == (p)) + (gPhase[2] == (p)))
#endif
#define HOLDS(t) (gPhase[t] == HOLD_R || gPhase[t] == HOLD_W)
#define WAITING(t) (gPhase[t] == WAIT_R || gPhase[t] == WAIT_W)

#define EXCLUSION (N_IN(HOLD_W) <= 1 && (N_IN(HOLD_W) == 0 || N_IN(HOLD_R) == 0))
#define COUNTS (gMutexOwner[mMutex] != 0 || \
    (mActiveReaderCount == N_IN(HOLD_R) && mWriterActive == (N_IN(HOLD_W) > 0) && \
     mWaitReaderCount == N_IN(WAIT_R) && mWaitWriterCount == N_IN(WAIT_W)))
#define ALL_DONE (gDone[0] && gDone[1] && gDone[2])
#define ZERO (mActiveReaderCount == 0 && !mWriterActive && mWaitReaderCount == 0 && \
    mWaitWriterCount == 0 && mWakesInFlight == 0)

/* ---- the record's members, as the code calls them ----------------------- */

/* A failure of this thread's in this operation is noted for the status
 * checks. */
inline Noted(k, me, st)
{
    if
    :: st != eOk && st != eWaitCancelled -> gOpFailed[me] = gOpFailed[me] | (k)
    :: else -> skip
    fi
}

inline Mutex_lock(me, st)
{
    assert(!gDestroyed);    /* used after destruction */
    NativeMutexLock(mMutex, me, st);
    Noted(F_LOCK, me, st)
}

inline Mutex_unlock(me, st)
{
    assert(!gDestroyed);    /* used after destruction */
    NativeMutexUnlock(mMutex, me, st);
    Noted(F_UNLOCK, me, st)
}

/* The events of a wait: the thread waits from its first wait on a
 * condition, and a failed wait ends its waiting. */
inline Condition_wait(c, me, st)
{
    assert(!gDestroyed);    /* used after destruction */
    if
    :: c == mReadCondition -> gPhase[me] = WAIT_R
    :: else -> gPhase[me] = WAIT_W
    fi;
    NativeCondWait(c, mMutex, me, st);
    if
    :: st == eConditionFailed -> gPhase[me] = IDLE
    :: else -> skip
    fi;
    gLastWaitFailed[me] = (st == eConditionFailed);
    Noted(F_WAIT, me, st)
}

inline Condition_signal(c, me, st)
{
    assert(!gDestroyed);    /* used after destruction */
    NativeCondSignal(c, me, st);
    if
    :: st != eOk -> gLostWakes++
    :: else -> skip
    fi;
    Noted(F_SIGNAL, me, st)
}

inline Condition_broadcast(c, me, st)
{
    assert(!gDestroyed);    /* used after destruction */
    NativeCondBroadcast(c, me, st);
    if
    :: st != eOk -> gLostWakes++
    :: else -> skip
    fi;
    Noted(F_BROADCAST, me, st)
}

/* ---- the unit's helpers -------------------------------------------------- */

#define FavoursReaders (mPrecedence == eReaderPrecedence)

/* ReaderMustWait, WriterMustWait */
#ifdef FAULT_READER_IGNORES_WAITING_WRITERS
#define ReaderMustWait (mWriterActive)
#else
#define ReaderMustWait (mWriterActive || (!FavoursReaders && mWaitWriterCount > 0))
#endif
#ifdef FAULT_WRITER_IGNORES_READERS
#define WriterMustWait (mWriterActive || (FavoursReaders && mWaitReaderCount > 0))
#else
#define WriterMustWait (mWriterActive || mActiveReaderCount > 0 || (FavoursReaders && mWaitReaderCount > 0))
#endif

/* Events: the operation lets the reader (writer) in, which the precedence
 * forbids while a writer (reader) waits; a release holds the mutex and stops
 * holding; a cancelled waiter enters its cleanup. */
inline LetIn(me, p)
{
    if
    :: p == HOLD_R -> CHECK(FavoursReaders || N_IN(WAIT_W) == 0, "VIOLATED precedence: a reader entered while a writer waits\n")
    :: else -> CHECK(!FavoursReaders || N_IN(WAIT_R) == 0, "VIOLATED precedence: a writer entered while a reader waits\n")
    fi;
    gPhase[me] = p
}

inline Releases(me)
{
    gPhase[me] = IDLE
}

inline EntersCleanup(me)
{
    gPhase[me] = IDLE
}

/* The counts and the flag are read and written only by a thread holding
 * the mutex: checked where each access follows an acquisition of it (a
 * lock, a wait), so an access moved past an unlock is seen, which the
 * sequentially consistent model would otherwise take for a step like any
 * other while the code has a data race. */
inline Guarded(me)
{
    CHECK(gMutexOwner[mMutex] == me + 1, "VIOLATED the counts accessed without the mutex\n")
}

/* WakeAfterReaderLeft */
inline WakeAfterReaderLeft(me, st)
{
#ifdef FAULT_CLEANUP_WAKES_NOBODY
    st = eOk
#else
    Guarded(me);
    if
    :: FavoursReaders && !mWriterActive && mActiveReaderCount == 0 && mWaitReaderCount == 0 && mWaitWriterCount > 0 -> Condition_signal(mWriteCondition, me, st)
    :: else -> st = eOk
    fi
#endif
}

/* WakeAfterWriterLeft */
inline WakeAfterWriterLeft(me, st)
{
#ifdef FAULT_CLEANUP_WAKES_NOBODY
    st = eOk
#else
    Guarded(me);
    if
    :: mWriterActive -> st = eOk    /* the holder's release wakes */
    :: else ->
        if
        :: FavoursReaders ->
            if
            :: mWaitWriterCount > 0 && mActiveReaderCount == 0 && mWaitReaderCount == 0 ->
                Condition_signal(mWriteCondition, me, st)
            :: else -> st = eOk
            fi
        :: else ->
            if
            :: mWaitWriterCount > 0 ->
                if
                :: mActiveReaderCount == 0 -> Condition_signal(mWriteCondition, me, st)
                :: else -> st = eOk
                fi
            :: mWaitWriterCount == 0 && mWaitReaderCount > 0 -> Condition_broadcast(mReadCondition, me, st)
            :: else -> st = eOk
            fi
        fi
    fi
#endif
}

/* ReadCleanupHandler: run with the mutex held again by the cancelled wait. */
inline ReadCleanupHandler(me)
{
    EntersCleanup(me);
    Guarded(me);
    mWaitReaderCount--;
    WakeAfterReaderLeft(me, wst);
    Mutex_unlock(me, wst)
}

/* WriteCleanupHandler */
inline WriteCleanupHandler(me)
{
    EntersCleanup(me);
    Guarded(me);
#if !defined(FAULT_CLEANUP_KEEPS_COUNT) && !defined(FAULT_CLEANUP_COUNTS_AFTER_UNLOCK)
    mWaitWriterCount--;
#endif
    WakeAfterWriterLeft(me, wst);
    Mutex_unlock(me, wst)
#ifdef FAULT_CLEANUP_COUNTS_AFTER_UNLOCK
    ; Guarded(me); mWaitWriterCount--
#endif
}

/* WaitToRead: with the mutex held; waits until the reader may enter or a
 * wait fails, and returns the last wait's status. */
inline WaitToRead(me, status)
{
    Guarded(me);
    mWaitReaderCount++;
    /* pthread_cleanup_push(ReadCleanupHandler, imp) */
    do
    :: Condition_wait(mReadCondition, me, status);
        Guarded(me);
        if
        :: status == eWaitCancelled -> ReadCleanupHandler(me); goto unwound
#ifndef FAULT_FAILED_WAIT_REPEATED
        :: status == eConditionFailed -> break    /* a failed wait ends the waiting */
#endif
        :: else -> skip
        fi;
        if
        :: ReaderMustWait -> skip
        :: else -> break
        fi
    od;
    /* pthread_cleanup_pop(0) */
    if
    :: status == eOk -> LetIn(me, HOLD_R)
    :: else -> skip
    fi;
    mWaitReaderCount--;
    if
    :: status != eOk -> WakeAfterReaderLeft(me, wst)
    :: else -> skip
    fi
}

/* WaitToWrite: under reader precedence, readers that wait while no writer
 * is active are held back by nothing (their wake-up failed or is on its
 * way); a writer that would wait for them wakes them first, status ignored. */
inline WaitToWrite(me, status)
{
    Guarded(me);
#ifndef FAULT_NO_READER_RESCUE
    if
    :: FavoursReaders && !mWriterActive && mWaitReaderCount > 0 -> Condition_broadcast(mReadCondition, me, wst)
    :: else -> skip
    fi;
#endif
    mWaitWriterCount++;
    /* pthread_cleanup_push(WriteCleanupHandler, imp) */
    do
    :: Condition_wait(mWriteCondition, me, status);
        Guarded(me);
        if
        :: status == eWaitCancelled -> WriteCleanupHandler(me); goto unwound
#ifndef FAULT_FAILED_WAIT_REPEATED
        :: status == eConditionFailed -> break    /* a failed wait ends the waiting */
#endif
        :: else -> skip
        fi;
        if
        :: WriterMustWait -> skip
        :: else -> break
        fi
    od;
    /* pthread_cleanup_pop(0) */
    if
    :: status == eOk -> LetIn(me, HOLD_W)
    :: else -> skip
    fi;
    mWaitWriterCount--;
    if
    :: status != eOk -> WakeAfterWriterLeft(me, wst)
    :: else -> skip
    fi
}

/* UnlockThenWake, first half, under the mutex: counted in flight, then the
 * mutex released. The wake-up and the count going down are the next two
 * steps (UnlockThenWakeEnd). */
#define WAKE_NONE 0
#define WAKE_READERS 1
#define WAKE_WRITER 2

inline UnlockThenWake(me, what, status)
{
    gInWake[me] = true;
#ifndef FAULT_COUNTED_AFTER_UNLOCK
    mWakesInFlight++;
#endif
    Mutex_unlock(me, status);
    wake = what
}

/* A record's field touched outside the mutex: the lock must still exist. */
inline Touch()
{
    assert(!gDestroyed)    /* used after destruction */
}

inline UnlockThenWakeEnd(me, status)
{
    if
    :: wake != WAKE_NONE ->
#ifdef FAULT_COUNTED_AFTER_UNLOCK
        atomic { Touch(); mWakesInFlight++ };
#endif
        atomic {
            if
            :: wake == WAKE_READERS -> Condition_broadcast(mReadCondition, me, wst)
            :: else -> Condition_signal(mWriteCondition, me, wst)
            fi
        };
        atomic {
            Touch();
            mWakesInFlight--;
            if
            :: wst != eOk -> status = wst
            :: else -> skip
            fi;
            wake = WAKE_NONE
        }
    :: else -> skip
    fi
}

/* What a locking operation did (Outcome): `status`, and `taken`, whether it
 * took the hold; the status alone cannot tell (eMutexFailed comes from the
 * first lock, which took nothing, and from the final unlock, after the hold
 * was taken). FAULT_FAILED_WAIT_TAKEN reports a failed wait as taken. */
#ifdef FAULT_FAILED_WAIT_TAKEN
#define FAILED_WAIT_TAKEN true
#else
#define FAILED_WAIT_TAKEN false
#endif

/* WaitThenRead */
inline WaitThenRead(me, status, taken)
{
    WaitToRead(me, status);
    if
    :: status != eOk -> Mutex_unlock(me, wst); taken = FAILED_WAIT_TAKEN
    :: else -> mActiveReaderCount++; Mutex_unlock(me, status); taken = true
    fi
}

/* WaitThenWrite */
inline WaitThenWrite(me, status, taken)
{
    WaitToWrite(me, status);
    if
    :: status != eOk -> Mutex_unlock(me, wst); taken = FAILED_WAIT_TAKEN
    :: else -> mWriterActive = true; Mutex_unlock(me, status); taken = true
    fi
}

/* ---- the operations, shared by the status-returning calls, the adapters
 * for the standard's wrappers and the guards --------------------------------- */

/* ReadLock */
inline ReadLock(me, status, taken)
{
    atomic {
        taken = false;
        Mutex_lock(me, status);
        if
        :: status != eOk -> skip
        :: else ->
            Guarded(me);
            if
            :: ReaderMustWait -> WaitThenRead(me, status, taken)
            :: else -> LetIn(me, HOLD_R); mActiveReaderCount++; Mutex_unlock(me, status); taken = true
            fi
        fi
    }
}

/* The try operations grant by the reader rule for exactly 0, by the writer
 * rule for exactly 1, and refuse every other value;
 * FAULT_OTHER_PRECEDENCE_AS_WRITER grants by the writer rule for any value
 * but 0 (the blocking operations' reading). */
#ifdef FAULT_OTHER_PRECEDENCE_AS_WRITER
#define WRITER_RULE (mPrecedence != 0)
#else
#define WRITER_RULE (mPrecedence == 1)
#endif

/* ReadTrylock */
inline ReadTrylock(me, status, taken)
{
    atomic {
        taken = false;
        Mutex_lock(me, status);
        if
        :: status != eOk -> skip
        :: else ->
            Guarded(me);
            if
            :: (mPrecedence == 0 && !mWriterActive) || (WRITER_RULE && !mWriterActive && mWaitWriterCount == 0) ->
                LetIn(me, HOLD_R); mActiveReaderCount++; Mutex_unlock(me, status); taken = true
            :: else -> Mutex_unlock(me, wst); status = eBusy
            fi
        fi
    }
}

/* ReadUnlock */
inline ReadUnlock(me, status)
{
    atomic {
        Mutex_lock(me, status);
        if
        :: status != eOk -> skip
        :: else ->
            Guarded(me);
            Releases(me);
            mActiveReaderCount--;
            if
            :: mActiveReaderCount != 0 || mWaitWriterCount <= 0 -> Mutex_unlock(me, status)
            :: else ->   /* UnlockThenSignalWriter */
#ifdef FAULT_READER_WAKES_READERS
                UnlockThenWake(me, WAKE_READERS, status)
#else
                UnlockThenWake(me, WAKE_WRITER, status)
#endif
            fi
        fi
    }
    UnlockThenWakeEnd(me, status)
}

/* WriteLock */
inline WriteLock(me, status, taken)
{
    atomic {
        taken = false;
        Mutex_lock(me, status);
        if
        :: status != eOk -> skip
        :: else ->
            Guarded(me);
            if
            :: WriterMustWait -> WaitThenWrite(me, status, taken)
            :: else -> LetIn(me, HOLD_W); mWriterActive = true; Mutex_unlock(me, status); taken = true
            fi
        fi
    }
}

/* WriteTrylock */
inline WriteTrylock(me, status, taken)
{
    atomic {
        taken = false;
        Mutex_lock(me, status);
        if
        :: status != eOk -> skip
        :: else ->
            Guarded(me);
            if
            :: (mPrecedence == 0 && !mWriterActive && mActiveReaderCount == 0 && mWaitReaderCount == 0) || (WRITER_RULE && !mWriterActive && mActiveReaderCount == 0) ->
                LetIn(me, HOLD_W); mWriterActive = true; Mutex_unlock(me, status); taken = true
            :: else -> Mutex_unlock(me, wst); status = eBusy
            fi
        fi
    }
}

/* WriteUnlock: readers are woken all together, writers one at a time.
 * FAULT_WAKE_DECIDED_AFTER_UNLOCK decides whom to wake after releasing the
 * mutex (and so makes its wake-up unlocked too). */
inline WriteUnlock(me, status)
{
    atomic {
        Mutex_lock(me, status);
        if
        :: status != eOk -> skip
        :: else ->
            Guarded(me);
            Releases(me);
            mWriterActive = false;
#ifdef FAULT_WAKE_DECIDED_AFTER_UNLOCK
            Mutex_unlock(me, status);
            Guarded(me);
            if
            :: (FavoursReaders && mWaitReaderCount > 0) || (!FavoursReaders && mWaitWriterCount <= 0 && mWaitReaderCount > 0) ->
                wake = WAKE_READERS
            :: else ->
                if
                :: mWaitWriterCount > 0 -> wake = WAKE_WRITER
                :: else -> skip
                fi
            fi
#else
            if
            :: (FavoursReaders && mWaitReaderCount > 0) || (!FavoursReaders && mWaitWriterCount <= 0 && mWaitReaderCount > 0) ->
                UnlockThenWake(me, WAKE_READERS, status)
            :: else ->
                if
                :: mWaitWriterCount > 0 -> UnlockThenWake(me, WAKE_WRITER, status)
                :: else -> Mutex_unlock(me, status)
                fi
            fi
#endif
        fi
    }
    UnlockThenWakeEnd(me, status)
}

/* unlock, first half: the kind of hold is read under the mutex, which is
 * released; the caller then makes the matching unlock (UnlockMatching), which
 * takes the mutex again. If the first release fails, nothing is released. */
inline unlock(me, status)
{
    atomic {
        Mutex_lock(me, status);
        if
        :: status != eOk -> skip
        :: else ->
            Guarded(me);
            writer = mWriterActive;
            Mutex_unlock(me, status)
        fi
    }
}

/* unlock, second half, shared with the direct calls of readUnlock and
 * writeUnlock, unlock_shared and Exclusive::unlock (ReadUnlock, WriteUnlock:
 * one copy of each in the model). */
inline UnlockMatching(me, status)
{
    if
    :: status != eOk -> skip
    :: else ->
        if
        :: writer -> WriteUnlock(me, status)
        :: else -> ReadUnlock(me, status)
        fi
    fi
}

/* ---- the documented results, checked after each call ------------------- */

inline BeginCall(me)
{
    OpBegin(me);
    gOpFailed[me] = 0;
    gLastWaitFailed[me] = false
}

/* readLock / writeLock */
inline CheckLock(me, status, held)
{
    CHECK(status == eOk || status == eMutexFailed || status == eConditionFailed,
          "VIOLATED lock returned an undocumented status\n");
    CHECK(status != eOk || (held) && (gOpFailed[me] & (F_LOCK | F_UNLOCK)) == 0,
          "VIOLATED lock returned eOk without the lock or after a failure\n");
    CHECK(status != eMutexFailed || (gOpFailed[me] & F_LOCK) != 0 && !(held) || (gOpFailed[me] & F_UNLOCK) != 0 && (held),
          "VIOLATED lock: eMutexFailed does not match what failed\n");
    CHECK((status == eConditionFailed) == gLastWaitFailed[me], "VIOLATED lock: a failed last wait is not its result\n");
    CHECK(status != eConditionFailed || !(held), "VIOLATED lock: failed wait returned holding the lock\n");
    CHECK(gOpFailed[me] != 0 || status == eOk, "VIOLATED lock failed without a native failure\n")
}

/* readTrylock / writeTrylock */
inline CheckTrylock(me, status, held)
{
    /* a refusal ignores the status of its unlock */
    CHECK(status == eOk && (held) || status == eBusy && !(held) && (gOpFailed[me] & ~F_UNLOCK) == 0 || status == eMutexFailed && ((gOpFailed[me] & F_LOCK) != 0 && !(held) || (gOpFailed[me] & F_UNLOCK) != 0 && (held)),
          "VIOLATED trylock: status and hold disagree\n");
    CHECK(mPrecedence == 0 || mPrecedence == 1 || !(held), "VIOLATED trylock granted under a precedence other than 0 and 1\n")
}

/* readUnlock / writeUnlock / unlock */
inline CheckRelease(me, status, held)
{
    CHECK(status == eOk && !(held) && gOpFailed[me] == 0 || status == eConditionFailed && !(held) && (gOpFailed[me] & (F_SIGNAL | F_BROADCAST)) != 0 || status == eMutexFailed && (gOpFailed[me] & (F_LOCK | F_UNLOCK)) != 0,
          "VIOLATED release: status and effect disagree\n");
    /* a failed first lock of the operation releases nothing; a failed
       wake-up or final unlock is reported after the release took effect */
    CHECK((gOpFailed[me] & F_LOCK) == 0 || (held), "VIOLATED release took effect although its lock failed\n");
    CHECK((gOpFailed[me] & (F_SIGNAL | F_BROADCAST)) == 0 || !(held) && status == eConditionFailed,
          "VIOLATED release: a failed wake-up is not its result\n")
}

/* ---- the adapters for the standard's wrappers, and the guards -------------
 * Each decides from the outcome's `taken` alone, as the code does: a hold
 * that was taken is success whatever the status, one that was not is
 * thrown (a status, or eGuardLock from a guard), a try's refusal is false.
 * Their answers: */
#define ANSWER_HELD 1       /* returned, or true from a try: the caller holds */
#define ANSWER_REFUSED 2    /* false from a try */
#define ANSWER_THROWN 3     /* std::system_error, or eGuardLock from a guard */

/* Taken; FAULT_TAKEN_FROM_STATUS takes a hold from the status instead. */
#ifdef FAULT_TAKEN_FROM_STATUS
#define Taken(status, taken) ((status) == eOk)
#else
#define Taken(status, taken) (taken)
#endif

/* Demand: lock_shared, Exclusive::lock, and the constructors of
 * Port_ThrReadGuard and Port_ThrWriteGuard */
inline Demand(status, taken, answer)
{
    if
    :: Taken(status, taken) -> answer = ANSWER_HELD
    :: else -> answer = ANSWER_THROWN
    fi
}

/* Attempt: try_lock_shared, Exclusive::try_lock */
inline Attempt(status, taken, answer)
{
    if
    :: Taken(status, taken) -> answer = ANSWER_HELD
    :: !Taken(status, taken) && status == eBusy -> answer = ANSWER_REFUSED
    :: else -> answer = ANSWER_THROWN
    fi
}

/* At every return: the standard side answers held exactly when the
 * operation took the hold (the ghost phase, changed where it let the
 * caller in). */
inline CheckAnswer(answer, held)
{
    CHECK(answer != ANSWER_HELD || (held), "VIOLATED the standard side: answered held without the hold\n");
    CHECK(answer == ANSWER_HELD || !(held), "VIOLATED the standard side: the hold was taken, answered as not taken\n")
}

/* The caller releases once the answer was held (tries 0), as a wrapper or a
 * guard does, and not at all otherwise (tries 2); the outcome is forgotten. */
inline Decided(answer, taken, tries)
{
    tries = (answer == ANSWER_HELD -> 0 : 2);
    answer = 0;
    taken = false
}

/* ---- the threads ---------------------------------------------------------- */

/* A reader (writer) does two calls: ReadLock (WriteLock), released by
 * ReadUnlock (WriteUnlock); then ReadLock or ReadTrylock (WriteLock or
 * WriteTrylock), released by unlock(). Each lock's status is checked as
 * readLock's (writeLock's, the trylocks') result, and its outcome as the
 * standard side's (Demand, Attempt), whose answer decides the release, as
 * in a wrapper or a guard. A release that had no effect (its lock failed)
 * is made again by a caller that knows it still holds the lock. */
proctype Thread(byte me; bool writing)
{
    byte st, wst, wake, answer;
    bool writer, taken;
    byte call, tries;

    do
    :: call == 2 -> break
    :: call < 2 ->
        gLastCall[me] = (call == 1);
        BeginCall(me);
        if
        :: !writing -> ReadLock(me, st, taken);
            d_step { CheckLock(me, st, gPhase[me] == HOLD_R); Demand(st, taken, answer); CheckAnswer(answer, gPhase[me] == HOLD_R); Decided(answer, taken, tries) }
        :: !writing && call == 1 -> ReadTrylock(me, st, taken);
            d_step { CheckTrylock(me, st, gPhase[me] == HOLD_R); Attempt(st, taken, answer); CheckAnswer(answer, gPhase[me] == HOLD_R); Decided(answer, taken, tries) }
        :: writing -> WriteLock(me, st, taken);
            d_step { CheckLock(me, st, gPhase[me] == HOLD_W); Demand(st, taken, answer); CheckAnswer(answer, gPhase[me] == HOLD_W); Decided(answer, taken, tries) }
        :: writing && call == 1 -> WriteTrylock(me, st, taken);
            d_step { CheckTrylock(me, st, gPhase[me] == HOLD_W); Attempt(st, taken, answer); CheckAnswer(answer, gPhase[me] == HOLD_W); Decided(answer, taken, tries) }
        fi;
        do
        :: tries == 0 || tries == 1 && HOLDS(me) ->
            BeginCall(me);
            if
            :: call == 0 -> writer = writing; st = eOk    /* readUnlock or writeUnlock */
            :: call == 1 -> unlock(me, st)
            fi;
            UnlockMatching(me, st);
            d_step { CheckRelease(me, st, HOLDS(me)); gInWake[me] = false };
            tries++
        :: else -> break
        od;
        CHECK(!HOLDS(me), "VIOLATED the lock is still held after two releases\n");
        call++
    od;
    goto finish;
unwound:
    skip;
finish:
    atomic { ThreadEnds(me); gDone[me] = true }
}

init
{
    atomic {
        run Thread(0, false);
        run Thread(1, READERS < 2);
        run Thread(2, true)
    }
}

#ifdef RESCUE
#define NEWCOMER_AWAY (!gRescuing)
#else
#define NEWCOMER_AWAY true
#endif

/* Safety monitor: evaluated in every state. */
active proctype Monitor()
{
end_monitor:
    if
    :: atomic { !EXCLUSION -> VIOLATED("VIOLATED mutual exclusion\n") }
    :: atomic { !COUNTS -> VIOLATED("VIOLATED counts differ from the threads\n") }
    :: atomic { ALL_DONE && NEWCOMER_AWAY && !ZERO -> VIOLATED("VIOLATED counts not zero at the end\n") }
    fi
}

/* ~Port_ThrReaderWriterLock, run by a thread that the last release let in:
 * once every thread has made its last change to the lock (it is done, or in
 * the wake-up of its last release), it waits for the wake-ups in flight and
 * destroys the lock. */
#define RELEASED(t) (gDone[t] || gLastCall[t] && gInWake[t])
#ifdef FAULT_NO_WAKES_IN_FLIGHT
#define NO_WAKES_IN_FLIGHT true
#else
#define NO_WAKES_IN_FLIGHT (mWakesInFlight == 0)
#endif
active proctype Destructor()
{
    atomic {
        RELEASED(0) && RELEASED(1) && RELEASED(2) && NEWCOMER_AWAY && gMutexOwner[mMutex] == 0 && NO_WAKES_IN_FLIGHT ->
        gDestroyed = true
    }
}

#ifdef RESCUE
/* The lock's next user, who comes only when every thread is blocked or done
 * and a wake-up failed: under reader precedence a reader, under writer
 * precedence or with RESCUE_WRITER a writer, takes the lock and releases it,
 * once for every lost wake-up. A strand without a lost wake-up is a violation; one that the
 * newcomer does not end is an invalid end state. */
#ifdef RESCUE_WRITER
#define NEWCOMER_READS false
#else
#define NEWCOMER_READS FavoursReaders
#endif
active proctype Rescue()
{
    byte st, wst, wake;
    bool writer, taken;
    byte rescues;
    gFailures[NEWCOMER] = FAIL_BUDGET;   /* the newcomer's calls do not fail */
end_rescue:
    do
    :: atomic {
           timeout && !ALL_DONE ->
           CHECK(gLostWakes > 0, "VIOLATED a waiter is stranded without a lost wake-up\n");
           CHECK(gLostWakes > rescues, "VIOLATED a stranded waiter stays blocked after the next release\n");
           rescues++;
           gRescuing = true
       };
       if
       :: NEWCOMER_READS ->
           BeginCall(NEWCOMER); ReadLock(NEWCOMER, st, taken);
           BeginCall(NEWCOMER); ReadUnlock(NEWCOMER, st)
       :: else ->
           BeginCall(NEWCOMER); WriteLock(NEWCOMER, st, taken);
           BeginCall(NEWCOMER); WriteUnlock(NEWCOMER, st)
       fi;
       gRescuing = false
    od;
unwound:
    skip
}
#endif

ltl progress {
    [] ((gPhase[0] == WAIT_R || gPhase[0] == WAIT_W) -> <> !(gPhase[0] == WAIT_R || gPhase[0] == WAIT_W)) &&
    [] ((gPhase[1] == WAIT_R || gPhase[1] == WAIT_W) -> <> !(gPhase[1] == WAIT_R || gPhase[1] == WAIT_W)) &&
    [] ((gPhase[2] == WAIT_R || gPhase[2] == WAIT_W) -> <> !(gPhase[2] == WAIT_R || gPhase[2] == WAIT_W))
}

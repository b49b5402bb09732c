#ifndef PORT_THRREADERWRITERLOCK_H
#define PORT_THRREADERWRITERLOCK_H

// Any number of readers together, or one writer alone. Each lock favours
// readers or writers as chosen at construction (writers by default). Built
// from one mutex, two conditions and counts kept under that mutex; a waiter
// cancelled in readLock or writeLock is taken off the books and releases the
// mutex, and whoever the restored state lets through is woken.
//
// The lock keeps no record of its holders: every readUnlock must match a
// readLock (or a granted readTrylock) and every writeUnlock a writeLock (or
// a granted writeTrylock) by the same caller. An unmatched unlock is not
// detected and corrupts the counts.

#include "Port_ThrStatus.h"

class Port_ThrReaderWriterLockImp;

class Port_ThrReaderWriterLock {
public:
    // Fixed to int so that any value, not only an enumerator, can be stored
    // and passed without undefined behaviour (see the constructor).
    enum Precedence : int {
        eReaderPrecedence = 0,  // a reader waits only for an active writer
        eWriterPrecedence = 1   // a reader also waits for waiting writers
    };

    // Writer precedence. Lets Port_ThrException::eConditionCreate and
    // std::bad_alloc pass; nothing stays allocated.
    Port_ThrReaderWriterLock();

    // Stores `precedence` unchecked. A value other than the two enumerators
    // behaves as writer precedence for the blocking operations and refuses
    // every try operation with eBusy.
    explicit Port_ThrReaderWriterLock(Precedence precedence);

    // Takes no lock: nobody may hold or wait.
    virtual ~Port_ThrReaderWriterLock();

    // Shared hold, blocking while a writer is active (and, under writer
    // precedence, while writers wait). Returns eOk; a mutex status; or
    // eConditionFailed from a wait that failed, which ends the waiting: the
    // lock is not taken. A non-zero unlock status is returned although the
    // hold was taken.
    // A cancellation point while it waits: a cancelled waiter holds nothing.
    int readLock();

    // Shared hold without waiting. Returns eOk, eBusy, or a mutex status.
    int readTrylock();

    // Releases a shared hold; the last reader out wakes one waiting writer.
    // Returns eOk, a mutex status, or the wake-up's eConditionFailed.
    int readUnlock();

    // Exclusive hold, blocking while anybody holds the lock (and, under
    // reader precedence, while readers wait; readers that wait while no
    // writer is active are woken before the writer waits for them, since a
    // wake-up of theirs was lost or is on its way). Statuses and
    // cancellation as for readLock.
    int writeLock();

    // Exclusive hold without waiting. Returns eOk, eBusy, or a mutex status.
    int writeTrylock();

    // Releases the exclusive hold and wakes the favoured side: all waiting
    // readers, or one waiting writer. Returns eOk, a mutex status, or the
    // wake-up's eConditionFailed.
    int writeUnlock();

    // The same as readLock().
    int lock();

    // writeUnlock() while a writer is active, otherwise readUnlock().
    int unlock();

    // Read without locking.
    Precedence getPrecedence() const;

    // Snapshots taken under the lock's mutex; stale as soon as they return.
    bool isWriterActive() const;
    int getActiveReaderCount() const;
    int getWaitReaderCount() const;
    int getWaitWriterCount() const;

private:
    Port_ThrReaderWriterLock(const Port_ThrReaderWriterLock&) = delete;
    Port_ThrReaderWriterLock& operator=(const Port_ThrReaderWriterLock&) = delete;

    Port_ThrReaderWriterLockImp* mpImp;
};

#endif  // PORT_THRREADERWRITERLOCK_H

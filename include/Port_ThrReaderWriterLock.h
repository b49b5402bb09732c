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
//
// For the standard's wrappers the read side is SharedLockable directly
// (std::shared_lock<Port_ThrReaderWriterLock>, C++14) and the write side is
// Lockable through exclusive() (std::unique_lock, std::lock_guard,
// std::scoped_lock, the last C++17). What the standard-side members throw is
// a std::system_error, which Port_ThrError.h declares and this header does
// not. lock() stays readLock() and unlock() releases whichever
// hold there is, so a wrapper over the lock itself takes a read hold. Port_ThrReadGuard and
// Port_ThrWriteGuard below are the library's own guards for each side.

#include "Port_ThrExport.h"
#include "Port_ThrStatus.h"

class Port_ThrReaderWriterLockImp;

class KYR_PORTABILITY_API Port_ThrReaderWriterLock {
public:
    // Fixed to int so that any value, not only an enumerator, can be stored
    // and passed without undefined behaviour (see the constructor).
    enum Precedence : int {
        eReaderPrecedence = 0,  // a reader waits only for an active writer
        eWriterPrecedence = 1   // a reader also waits for waiting writers
    };

    // The write side under the names of the standard's Lockable requirement,
    // for std::unique_lock, std::lock_guard and std::scoped_lock; obtained
    // from exclusive(), it lives in the lock and as long as it. The standard's
    // wrappers cannot see a status: what the lock could not take is thrown,
    // and a hold that was taken is never reported as a failure.
    class KYR_PORTABILITY_API Exclusive {
    public:
        // writeLock(). Throws std::system_error with the status in the
        // library's category (Port_ThrError.h) when the hold was not taken: a
        // mutex status, or eConditionFailed from a failed wait. Returns
        // normally whenever the hold was taken, also when the final internal
        // unlock failed (writeLock's eMutexFailed). A cancellation point while
        // it waits: a cancelled caller holds nothing.
        void lock();

        // writeTrylock(): true when the hold was taken (whatever the final
        // internal unlock returned), false on eBusy; any other failure is
        // thrown as by lock().
        bool try_lock();

        // writeUnlock(), status ignored: the wrappers call it from their
        // destructors and have nobody to report to. A release whose internal
        // lock fails leaves the hold in place.
        void unlock() noexcept;

    private:
        friend class Port_ThrReaderWriterLockImp;
        explicit Exclusive(Port_ThrReaderWriterLockImp* record) noexcept : mpRecord(record) {}
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

        Port_ThrReaderWriterLockImp* mpRecord;  // the record it lives in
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

    // ---- the standard's requirements

    // The write side for the standard's Lockable wrappers:
    //     std::lock_guard<Port_ThrReaderWriterLock::Exclusive> hold(lock.exclusive());
    // The same object on every call; never fails.
    Exclusive& exclusive() noexcept;

    // readLock(), for std::shared_lock. Throws std::system_error with the
    // status in the library's category when the hold was not taken (a mutex
    // status, or eConditionFailed from a failed wait); returns normally
    // whenever it was taken, also when the final internal unlock failed. A
    // cancellation point while it waits: a cancelled caller holds nothing.
    void lock_shared();

    // readTrylock(): true when the hold was taken, false on eBusy; any other
    // failure is thrown as by lock_shared().
    bool try_lock_shared();

    // readUnlock(), status ignored, as Exclusive::unlock().
    void unlock_shared() noexcept;

    // Read without locking.
    Precedence getPrecedence() const;

    // Snapshots taken under the lock's mutex; stale as soon as they return.
    bool isWriterActive() const;
    int getActiveReaderCount() const;
    int getWaitReaderCount() const;
    int getWaitWriterCount() const;

private:
    friend class Port_ThrReadGuard;
    friend class Port_ThrWriteGuard;

    Port_ThrReaderWriterLock(const Port_ThrReaderWriterLock&) = delete;
    Port_ThrReaderWriterLock& operator=(const Port_ThrReaderWriterLock&) = delete;

    Port_ThrReaderWriterLockImp* mpImp;
};

// Holds a read hold of a reader-writer lock for the lifetime of a scope, as
// Port_ThrGuard does for a mutex. Borrows the lock, which must outlive the
// guard; used by one thread. Unlike Port_ThrGuard<Port_ThrReaderWriterLock>,
// it knows whether readLock took the hold: it throws only when it did not,
// and never leaves a hold behind that it took.
class KYR_PORTABILITY_API Port_ThrReadGuard {
public:
    // readLock(). Throws Port_ThrException::eGuardLock when the hold was not
    // taken (the status is not passed on); a hold taken although the final
    // internal unlock failed is kept and released by the destructor. A
    // cancellation point while it waits: a cancelled caller holds nothing.
    explicit Port_ThrReadGuard(Port_ThrReaderWriterLock* lock);

    // readUnlock(), status ignored. Runs once, also when an exception or a
    // cancellation unwinds the scope.
    virtual ~Port_ThrReadGuard();

private:
    Port_ThrReadGuard(const Port_ThrReadGuard&) = delete;
    Port_ThrReadGuard& operator=(const Port_ThrReadGuard&) = delete;

    Port_ThrReaderWriterLock* mpLock;
};

// The same for the write hold: writeLock() in the constructor, writeUnlock()
// in the destructor.
class KYR_PORTABILITY_API Port_ThrWriteGuard {
public:
    // writeLock(); throws Port_ThrException::eGuardLock when the hold was not
    // taken, as Port_ThrReadGuard.
    explicit Port_ThrWriteGuard(Port_ThrReaderWriterLock* lock);

    // writeUnlock(), status ignored; runs once.
    virtual ~Port_ThrWriteGuard();

private:
    Port_ThrWriteGuard(const Port_ThrWriteGuard&) = delete;
    Port_ThrWriteGuard& operator=(const Port_ThrWriteGuard&) = delete;

    Port_ThrReaderWriterLock* mpLock;
};

#endif  // PORT_THRREADERWRITERLOCK_H

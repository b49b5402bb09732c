#ifndef PORT_THRREADERWRITERLOCKIMP_H
#define PORT_THRREADERWRITERLOCKIMP_H

// Internal: the reader-writer lock's record and its cancellation cleanup
// routines. Not installed. Tests include it to reach the record the way the
// library does.

#include <atomic>

#if KYR_PORTABILITY_CHECKED
#include "Port_ThrChecked.h"
#endif
#include "Port_ThrCondition.h"
#include "Port_ThrExport.h"
#include "Port_ThrMutex.h"
#include "Port_ThrReaderWriterLock.h"

class KYR_PORTABILITY_API Port_ThrReaderWriterLockImp {
public:
    // Builds mMutex, then the two conditions bound to it. A condition that
    // cannot be created throws eConditionCreate (or std::bad_alloc); the
    // members already built are destroyed in reverse order.
    explicit Port_ThrReaderWriterLockImp(Port_ThrReaderWriterLock::Precedence precedence);

    // Every field below except mPrecedence is read and written only while
    // mMutex is held.
    Port_ThrMutex mMutex;
    Port_ThrCondition mReadCondition;   // readers wait here
    Port_ThrCondition mWriteCondition;  // writers wait here
    int mActiveReaderCount;             // readers holding the lock
    bool mWriterActive;                 // a writer holds the lock
    int mWaitReaderCount;               // readers blocked in readLock
    int mWaitWriterCount;               // writers blocked in writeLock
    // Written once by the constructor, unchecked: 0 is reader precedence,
    // any other value writer precedence for the blocking operations.
    const Port_ThrReaderWriterLock::Precedence mPrecedence;
    // Releases that decided, under the mutex, to wake waiters and have not
    // finished the wake-up yet. They wake after releasing the mutex, so that
    // the woken thread does not block on it again; the destructor waits for
    // this to reach 0, because whoever the release let in may destroy the
    // lock while the releasing call still touches the conditions.
    std::atomic<int> mWakesInFlight;

#if KYR_PORTABILITY_CHECKED
    // Who holds the lock, kept with the counts under mMutex: how often each
    // reader holds it, and the writer (identity 0 while there is none).
    Port_ThrChecked::HoldTable mReaders;
    unsigned int mWriter = 0;
    unsigned int mWriterNumber = 0;
    // Threads in the waiting loops of readLock and writeLock.
    Port_ThrChecked::ThreadSet mWaitingReaders;
    Port_ThrChecked::ThreadSet mWaitingWriters;
#endif

    // The write side for the standard's wrappers, handed out by reference
    // by exclusive(): a view of this record with no state of its own.
    Port_ThrReaderWriterLock::Exclusive mExclusive;

private:
    Port_ThrReaderWriterLockImp(const Port_ThrReaderWriterLockImp&) = delete;
    Port_ThrReaderWriterLockImp& operator=(const Port_ThrReaderWriterLockImp&) = delete;
};

// Run when a reader (writer) is cancelled out of its wait in readLock
// (writeLock), with the record's mutex held again by that wait: takes the
// waiter off the books, wakes whoever the restored state lets through, and
// releases the mutex. `record` is the lock's Port_ThrReaderWriterLockImp.
// Statuses are ignored: an unwinding thread has nobody to report to.
KYR_PORTABILITY_API void ReadCleanupHandler(void* record);
KYR_PORTABILITY_API void WriteCleanupHandler(void* record);

#endif  // PORT_THRREADERWRITERLOCKIMP_H

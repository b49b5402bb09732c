// The reader-writer lock.
//
// All bookkeeping lives in the record under its one mutex; the two
// conditions separate the sides, so that waking readers never wakes a
// writer. Waiters count themselves before they wait, so a release knows whom
// to wake. Any waiter that leaves its wait without taking the lock (it was
// cancelled, or its wait failed) may have been the reason others still
// wait, or may have taken a wake-up meant for its side: on its way out it
// wakes whoever the restored counts let through, as a release would, so
// nobody stays blocked on a lock it may take.
//
// The operations take and release the record's mutex itself: the
// conditions' lock and unlock forward to that same mutex with the same
// statuses, one call deeper on the uncontended path.

#include "Port_ThrReaderWriterLock.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>

#include "Port_ThrCancel.h"
#include "Port_ThrChecked.h"
#include "Port_ThrError.h"
#include "Port_ThrReaderWriterLockImp.h"

namespace {

using Imp = Port_ThrReaderWriterLockImp;

constexpr int kOk = Port_ThrStatus::eOk;

inline bool Likely(bool value)
{
    return __builtin_expect(value, 1);
}

inline bool Unlikely(bool value)
{
    return __builtin_expect(value, 0);
}

// The blocking operations know only reader precedence (exactly 0) and
// writer precedence (every other value).
inline bool FavoursReaders(const Imp* imp)
{
    return imp->mPrecedence == Port_ThrReaderWriterLock::eReaderPrecedence;
}

inline bool ReaderMustWait(const Imp* imp)
{
    return imp->mWriterActive || (!FavoursReaders(imp) && imp->mWaitWriterCount > 0);
}

inline bool WriterMustWait(const Imp* imp)
{
    return imp->mWriterActive || imp->mActiveReaderCount > 0 || (FavoursReaders(imp) && imp->mWaitReaderCount > 0);
}

// A reader left its wait without taking the lock. Only a writer under reader
// precedence waits for waiting readers, so only it can have been let through;
// readers are woken all together, so no wake-up of theirs went astray.
int WakeAfterReaderLeft(Imp* imp)
{
    if (FavoursReaders(imp) && !imp->mWriterActive && imp->mActiveReaderCount == 0 && imp->mWaitReaderCount == 0
        && imp->mWaitWriterCount > 0)
        return imp->mWriteCondition.signal();
    return kOk;
}

// A writer left its wait without taking the lock. Under writer precedence the
// readers queued behind it may now enter once no writer waits; and under
// either precedence it may have taken the one signal meant for the writers,
// which goes on to the next writer when the lock is free for it.
int WakeAfterWriterLeft(Imp* imp)
{
    if (imp->mWriterActive)
        return kOk;  // the holder's release wakes
    if (FavoursReaders(imp)) {
        if (imp->mWaitWriterCount > 0 && imp->mActiveReaderCount == 0 && imp->mWaitReaderCount == 0)
            return imp->mWriteCondition.signal();
        return kOk;
    }
    if (imp->mWaitWriterCount > 0)
        return imp->mActiveReaderCount == 0 ? imp->mWriteCondition.signal() : kOk;
    if (imp->mWaitReaderCount > 0)
        return imp->mReadCondition.broadcast();
    return kOk;
}

#if KYR_PORTABILITY_CHECKED
// The checked build's records of the holders. Every function here runs with
// mMutex held, before the operation changes the counts, and names what the
// records show for certain: a release without a matching hold, and a lock
// the caller would wait for itself to release.

using Port_ThrChecked::Fail;
using Port_ThrChecked::Self;
using Port_ThrChecked::SelfNumber;

// "readers: thread 4712; writer: no thread", for a report.
struct Holders {
    explicit Holders(const Imp* imp) noexcept
    {
        Port_ThrChecked::Names readers;
        imp->mReaders.list(readers);
        if (imp->mWriterActive)
            std::snprintf(mText, sizeof mText, "readers: %s; writer: thread %u", readers.text(), imp->mWriterNumber);
        else
            std::snprintf(mText, sizeof mText, "readers: %s; writer: no thread", readers.text());
    }
    char mText[256];
};

void CheckWriterRelock(const Imp* imp, const char* operation) noexcept
{
    if (imp->mWriterActive && imp->mWriter == Self())
        Fail(operation, "the calling thread %u holds the write lock of this lock and would wait for itself",
             SelfNumber());
}

// Under writer precedence a reader waits for waiting writers, which wait for
// the readers to leave: a reader asking again would wait for itself.
void CheckReadLock(const Imp* imp, const char* operation) noexcept
{
    CheckWriterRelock(imp, operation);
    if (!FavoursReaders(imp) && imp->mWaitWriterCount > 0 && imp->mReaders.holds(Self()) > 0) {
        Port_ThrChecked::Names writers;
        imp->mWaitingWriters.list(writers);
        Fail(operation,
             "the calling thread %u holds a read lock of this lock and, under writer precedence, would wait for "
             "itself behind the waiting writers (%s)",
             SelfNumber(), writers.text());
    }
}

void CheckWriteLock(const Imp* imp, const char* operation) noexcept
{
    CheckWriterRelock(imp, operation);
    if (imp->mActiveReaderCount > 0 && imp->mReaders.holds(Self()) > 0)
        Fail(operation, "the calling thread %u holds a read lock of this lock and would wait for itself", SelfNumber());
}

void RecordReader(Imp* imp) noexcept
{
    imp->mReaders.add(Port_ThrChecked::Current());
}

void RecordWriter(Imp* imp) noexcept
{
    const Port_ThrChecked::Identity me = Port_ThrChecked::Current();
    imp->mWriter = me.mSelf;
    imp->mWriterNumber = me.mNumber;
}

void CheckReadUnlock(Imp* imp, const char* operation) noexcept
{
    if (!imp->mReaders.remove(Self())) {
        const Holders holders(imp);
        Fail(operation, "the calling thread %u holds no read lock of this lock (%s)", SelfNumber(), holders.mText);
    }
}

void CheckWriteUnlock(Imp* imp, const char* operation) noexcept
{
    if (!imp->mWriterActive || imp->mWriter != Self()) {
        const Holders holders(imp);
        Fail(operation, "the calling thread %u is not the writer of this lock (%s)", SelfNumber(), holders.mText);
    }
    imp->mWriter = 0;
}

// unlock() releases the write hold while there is a writer, a read hold
// otherwise: a thread holding neither would release somebody else's.
void CheckUnlock(const Imp* imp) noexcept
{
    const unsigned int self = Self();
    if (imp->mWriterActive ? imp->mWriter == self : imp->mReaders.holds(self) > 0 || !imp->mReaders.complete())
        return;
    const Holders holders(imp);
    Fail("Port_ThrReaderWriterLock::unlock",
         "the calling thread %u holds neither a read lock nor the write lock of this lock (%s)", SelfNumber(),
         holders.mText);
}

// Destroyed while held or waited on; a waiter already woken that has not
// returned is still counted as waiting. The counts are read under mMutex,
// taken without blocking: an operation holds it only briefly, and a mutex
// that cannot be taken leaves the check silent.
void CheckDestroy(Imp* imp) noexcept
{
    int status = Port_ThrStatus::eBusy;
    for (int attempt = 0; attempt < 10000 && status == Port_ThrStatus::eBusy; ++attempt) {
        status = imp->mMutex.trylock();
        if (status == Port_ThrStatus::eBusy)
            sched_yield();
    }
    if (status != kOk)
        return;
    const bool inUse =
        imp->mActiveReaderCount != 0 || imp->mWriterActive || imp->mWaitReaderCount > 0 || imp->mWaitWriterCount > 0;
    char text[640] = "";
    if (inUse) {
        const Holders holders(imp);
        Port_ThrChecked::Names readers;
        Port_ThrChecked::Names writers;
        imp->mWaitingReaders.list(readers);
        imp->mWaitingWriters.list(writers);
        char waitingReaders[200];
        std::snprintf(waitingReaders, sizeof waitingReaders, "%s", readers.text());
        std::snprintf(text, sizeof text, "%s; waiting readers: %s; waiting writers: %s", holders.mText, waitingReaders,
                      writers.text());
    }
    imp->mMutex.unlock();
    if (inUse)
        Fail("~Port_ThrReaderWriterLock", "destroyed while in use: %s (the calling thread is %u)", text, SelfNumber());
}
#endif

// The waits, out of line so that the uncontended paths carry no cleanup
// frame. Each runs with the mutex held, counts the caller as waiting, waits
// until the must-wait test is false or a wait fails, and returns the last
// wait's status, with the count restored. A failed wait ends the waiting:
// the native wait fails for reasons that persist (an invalid condition or
// mutex), and one refused at entry has not released the mutex, so waiting
// again would spin with the mutex held and shut every other thread out.
__attribute__((noinline)) int WaitToRead(Imp* imp)
{
    KYR_CHECKED(const Port_ThrChecked::Inside waiting(&imp->mWaitingReaders);)
    ++imp->mWaitReaderCount;
    int status;
    KYR_CLEANUP_PUSH(ReadCleanupHandler, imp);
    do
        status = imp->mReadCondition.wait();
    while (status == kOk && ReaderMustWait(imp));
    KYR_CLEANUP_POP();
    --imp->mWaitReaderCount;
    if (status != kOk)
        WakeAfterReaderLeft(imp);
    return status;
}

// Under reader precedence a writer also waits for the waiting readers, and
// only writeUnlock wakes readers. Readers that wait while no writer is active
// are held back by nothing: their wake-up failed, or is on its way. A writer
// that would wait for them wakes them first; for one on its way that is
// harmless, and without it a lost wake-up would strand the readers, and every
// writer behind them, for good. Its status is ignored: it is a rescue, made
// for others, and the writer's own wait follows.
__attribute__((noinline)) int WaitToWrite(Imp* imp)
{
    KYR_CHECKED(const Port_ThrChecked::Inside waiting(&imp->mWaitingWriters);)
    if (FavoursReaders(imp) && !imp->mWriterActive && imp->mWaitReaderCount > 0)
        imp->mReadCondition.broadcast();
    ++imp->mWaitWriterCount;
    int status;
    KYR_CLEANUP_PUSH(WriteCleanupHandler, imp);
    do
        status = imp->mWriteCondition.wait();
    while (status == kOk && WriterMustWait(imp));
    KYR_CLEANUP_POP();
    --imp->mWaitWriterCount;
    if (status != kOk)
        WakeAfterWriterLeft(imp);
    return status;
}

// Ends a release that must wake waiters: the decision was made under the
// mutex, the wake-up comes after releasing it, so that the woken thread finds
// the mutex free instead of blocking on it again. What the release returns is
// the same either way: the wake-up's failure if it failed, otherwise the
// unlock's status.
template <class Wake>
int UnlockThenWake(Imp* imp, Wake wake)
{
    imp->mWakesInFlight.fetch_add(1, std::memory_order_relaxed);
    const int unlocked = imp->mMutex.unlock();
    const int woke = wake();
    imp->mWakesInFlight.fetch_sub(1, std::memory_order_release);
    return woke != kOk ? woke : unlocked;
}

// What a locking operation did. Its status alone cannot tell whether it
// took the hold: eMutexFailed comes from the first lock, which took nothing,
// and from the final unlock, which comes after the hold was taken. The
// adapters for the standard's wrappers and the guards must know which.
struct Outcome {
    int status;
    bool taken;
};

// The rest of readLock and writeLock once they must wait: out of line, so
// that the uncontended paths keep a minimal frame.
__attribute__((noinline)) Outcome WaitThenRead(Imp* imp)
{
    const int status = WaitToRead(imp);
    if (status != kOk) {
        imp->mMutex.unlock();
        return {status, false};
    }
    ++imp->mActiveReaderCount;
    KYR_CHECKED(RecordReader(imp);)
    return {imp->mMutex.unlock(), true};
}

__attribute__((noinline)) Outcome WaitThenWrite(Imp* imp)
{
    const int status = WaitToWrite(imp);
    if (status != kOk) {
        imp->mMutex.unlock();
        return {status, false};
    }
    imp->mWriterActive = true;
    KYR_CHECKED(RecordWriter(imp);)
    return {imp->mMutex.unlock(), true};
}

__attribute__((noinline)) int UnlockThenSignalWriter(Imp* imp)
{
    return UnlockThenWake(imp, [imp] { return imp->mWriteCondition.signal(); });
}

// ---- the operations ----------------------------------------------------------
//
// Shared by the status-returning operations, the adapters for the standard's
// wrappers and the guards, which differ only in what they make of the
// outcome and in the name a checked build's report gives them. Inlined into
// each caller, so that the status-returning operations compile as they
// would alone.
// `operation` is read by the checked build only.

__attribute__((always_inline)) inline Outcome ReadLock(Imp* imp, const char* operation)
{
    static_cast<void>(operation);
    const int status = imp->mMutex.lock();
    if (Unlikely(status != kOk))
        return {status, false};
    KYR_CHECKED(CheckReadLock(imp, operation);)
    if (Unlikely(ReaderMustWait(imp)))
        return WaitThenRead(imp);
    ++imp->mActiveReaderCount;
    KYR_CHECKED(RecordReader(imp);)
    return {imp->mMutex.unlock(), true};
}

__attribute__((always_inline)) inline Outcome ReadTrylock(Imp* imp)
{
    const int status = imp->mMutex.lock();
    if (Unlikely(status != kOk))
        return {status, false};
    bool granted;
    switch (imp->mPrecedence) {
    case Port_ThrReaderWriterLock::eReaderPrecedence:
        granted = !imp->mWriterActive;
        break;
    case Port_ThrReaderWriterLock::eWriterPrecedence:
        granted = !imp->mWriterActive && imp->mWaitWriterCount == 0;
        break;
    default:
        granted = false;
        break;
    }
    if (Unlikely(!granted)) {
        imp->mMutex.unlock();
        return {Port_ThrStatus::eBusy, false};
    }
    ++imp->mActiveReaderCount;
    KYR_CHECKED(RecordReader(imp);)
    return {imp->mMutex.unlock(), true};
}

__attribute__((always_inline)) inline int ReadUnlock(Imp* imp, const char* operation)
{
    static_cast<void>(operation);
    const int status = imp->mMutex.lock();
    if (Unlikely(status != kOk))
        return status;
    KYR_CHECKED(CheckReadUnlock(imp, operation);)
    if (Likely(--imp->mActiveReaderCount != 0 || imp->mWaitWriterCount <= 0))
        return imp->mMutex.unlock();
    return UnlockThenSignalWriter(imp);
}

__attribute__((always_inline)) inline Outcome WriteLock(Imp* imp, const char* operation)
{
    static_cast<void>(operation);
    const int status = imp->mMutex.lock();
    if (Unlikely(status != kOk))
        return {status, false};
    KYR_CHECKED(CheckWriteLock(imp, operation);)
    if (Unlikely(WriterMustWait(imp)))
        return WaitThenWrite(imp);
    imp->mWriterActive = true;
    KYR_CHECKED(RecordWriter(imp);)
    return {imp->mMutex.unlock(), true};
}

__attribute__((always_inline)) inline Outcome WriteTrylock(Imp* imp)
{
    const int status = imp->mMutex.lock();
    if (Unlikely(status != kOk))
        return {status, false};
    bool granted;
    switch (imp->mPrecedence) {
    case Port_ThrReaderWriterLock::eReaderPrecedence:
        granted = !imp->mWriterActive && imp->mActiveReaderCount == 0 && imp->mWaitReaderCount == 0;
        break;
    case Port_ThrReaderWriterLock::eWriterPrecedence:
        granted = !imp->mWriterActive && imp->mActiveReaderCount == 0;
        break;
    default:
        granted = false;
        break;
    }
    if (Unlikely(!granted)) {
        imp->mMutex.unlock();
        return {Port_ThrStatus::eBusy, false};
    }
    imp->mWriterActive = true;
    KYR_CHECKED(RecordWriter(imp);)
    return {imp->mMutex.unlock(), true};
}

__attribute__((always_inline)) inline int WriteUnlock(Imp* imp, const char* operation)
{
    static_cast<void>(operation);
    const int status = imp->mMutex.lock();
    if (Unlikely(status != kOk))
        return status;
    KYR_CHECKED(CheckWriteUnlock(imp, operation);)
    imp->mWriterActive = false;
    // Readers are woken all together, writers one at a time.
    const bool readers =
        FavoursReaders(imp) ? imp->mWaitReaderCount > 0 : imp->mWaitWriterCount <= 0 && imp->mWaitReaderCount > 0;
    if (readers)
        return UnlockThenWake(imp, [imp] { return imp->mReadCondition.broadcast(); });
    if (imp->mWaitWriterCount > 0)
        return UnlockThenWake(imp, [imp] { return imp->mWriteCondition.signal(); });
    return imp->mMutex.unlock();
}

// The adapters and the guards drop the status of a final native unlock. A
// call whose result is dropped at the end of a function may become a jump
// into the native function, which then seems called from the caller's code:
// in a backtrace, and to whatever tells the library's native calls by their
// return address, as interposed functions do. An empty barrier after the
// call keeps it a call; it emits no instruction.
inline void KeepCall()
{
    __asm__ volatile("" ::: "memory");
}

inline bool Taken(Outcome outcome)
{
    KeepCall();
    return outcome.taken;
}

// The standard's wrappers see no status. A hold that was taken is success,
// whatever the status says: reporting it as a failure would leave it held
// for good. One that was not taken is thrown rather than passed off as taken.
inline void Demand(Outcome outcome, const char* operation)
{
    if (Unlikely(!Taken(outcome)))
        Port_ThrThrowStatus(outcome.status, operation);
}

// The same for a try: a refusal is the false the standard expects.
inline bool Attempt(Outcome outcome, const char* operation)
{
    if (Likely(Taken(outcome)))
        return true;
    if (outcome.status == Port_ThrStatus::eBusy)
        return false;
    Port_ThrThrowStatus(outcome.status, operation);
}

}  // namespace

// ---- cancellation cleanup --------------------------------------------------

void ReadCleanupHandler(void* record)
{
    Imp* imp = static_cast<Imp*>(record);
    --imp->mWaitReaderCount;
    WakeAfterReaderLeft(imp);
    imp->mMutex.unlock();
}

void WriteCleanupHandler(void* record)
{
    Imp* imp = static_cast<Imp*>(record);
    --imp->mWaitWriterCount;
    WakeAfterWriterLeft(imp);
    imp->mMutex.unlock();
}

// ---- Port_ThrReaderWriterLockImp -------------------------------------------

Port_ThrReaderWriterLockImp::Port_ThrReaderWriterLockImp(Port_ThrReaderWriterLock::Precedence precedence)
    : mMutex(), mReadCondition(&mMutex), mWriteCondition(&mMutex), mActiveReaderCount(0), mWriterActive(false),
      mWaitReaderCount(0), mWaitWriterCount(0), mPrecedence(precedence), mWakesInFlight(0), mExclusive(this)
{
}

// ---- Port_ThrReaderWriterLock ----------------------------------------------

Port_ThrReaderWriterLock::Port_ThrReaderWriterLock() : Port_ThrReaderWriterLock(eWriterPrecedence) {}

Port_ThrReaderWriterLock::Port_ThrReaderWriterLock(Precedence precedence) : mpImp(nullptr)
{
    mpImp = KYR_CHECKED_INTERNAL(new Port_ThrReaderWriterLockImp(precedence));
}

Port_ThrReaderWriterLock::~Port_ThrReaderWriterLock()
{
    // A release that let the destroying thread in may still be inside its
    // wake-up call; it is only a few instructions from done.
    while (mpImp->mWakesInFlight.load(std::memory_order_acquire) != 0)
        sched_yield();
    KYR_CHECKED(CheckDestroy(mpImp);)
    delete mpImp;
    mpImp = nullptr;
}

int Port_ThrReaderWriterLock::readLock()
{
    return ReadLock(mpImp, "Port_ThrReaderWriterLock::readLock").status;
}

int Port_ThrReaderWriterLock::readTrylock()
{
    return ReadTrylock(mpImp).status;
}

int Port_ThrReaderWriterLock::readUnlock()
{
    return ReadUnlock(mpImp, "Port_ThrReaderWriterLock::readUnlock");
}

int Port_ThrReaderWriterLock::writeLock()
{
    return WriteLock(mpImp, "Port_ThrReaderWriterLock::writeLock").status;
}

int Port_ThrReaderWriterLock::writeTrylock()
{
    return WriteTrylock(mpImp).status;
}

int Port_ThrReaderWriterLock::writeUnlock()
{
    return WriteUnlock(mpImp, "Port_ThrReaderWriterLock::writeUnlock");
}

int Port_ThrReaderWriterLock::lock()
{
    return readLock();
}

// The kind of hold is read under the mutex, which is then released before
// the matching unlock takes it again. If that first release fails, nothing
// is released and its status is returned: taking the mutex again could
// deadlock on a mutex that was never let go.
int Port_ThrReaderWriterLock::unlock()
{
    Imp* imp = mpImp;
    int status = imp->mMutex.lock();
    if (Unlikely(status != kOk))
        return status;
    KYR_CHECKED(CheckUnlock(imp);)
    const bool writer = imp->mWriterActive;
    status = imp->mMutex.unlock();
    if (Unlikely(status != kOk))
        return status;
    return writer ? writeUnlock() : readUnlock();
}

Port_ThrReaderWriterLock::Precedence Port_ThrReaderWriterLock::getPrecedence() const
{
    return mpImp->mPrecedence;
}

// The queries report a snapshot; the lock and unlock statuses are not
// examined, as a query has no status to return them through.
bool Port_ThrReaderWriterLock::isWriterActive() const
{
    mpImp->mMutex.lock();
    const bool value = mpImp->mWriterActive;
    mpImp->mMutex.unlock();
    return value;
}

int Port_ThrReaderWriterLock::getActiveReaderCount() const
{
    mpImp->mMutex.lock();
    const int value = mpImp->mActiveReaderCount;
    mpImp->mMutex.unlock();
    return value;
}

int Port_ThrReaderWriterLock::getWaitReaderCount() const
{
    mpImp->mMutex.lock();
    const int value = mpImp->mWaitReaderCount;
    mpImp->mMutex.unlock();
    return value;
}

int Port_ThrReaderWriterLock::getWaitWriterCount() const
{
    mpImp->mMutex.lock();
    const int value = mpImp->mWaitWriterCount;
    mpImp->mMutex.unlock();
    return value;
}

// ---- the standard's requirements -----------------------------------------------

Port_ThrReaderWriterLock::Exclusive& Port_ThrReaderWriterLock::exclusive() noexcept
{
    return mpImp->mExclusive;
}

void Port_ThrReaderWriterLock::lock_shared()
{
    static const char* const kOperation = "Port_ThrReaderWriterLock::lock_shared";
    Demand(ReadLock(mpImp, kOperation), kOperation);
}

bool Port_ThrReaderWriterLock::try_lock_shared()
{
    return Attempt(ReadTrylock(mpImp), "Port_ThrReaderWriterLock::try_lock_shared");
}

void Port_ThrReaderWriterLock::unlock_shared() noexcept
{
    ReadUnlock(mpImp, "Port_ThrReaderWriterLock::unlock_shared");
    KeepCall();
}

void Port_ThrReaderWriterLock::Exclusive::lock()
{
    static const char* const kOperation = "Port_ThrReaderWriterLock::Exclusive::lock";
    Demand(WriteLock(mpRecord, kOperation), kOperation);
}

bool Port_ThrReaderWriterLock::Exclusive::try_lock()
{
    return Attempt(WriteTrylock(mpRecord), "Port_ThrReaderWriterLock::Exclusive::try_lock");
}

void Port_ThrReaderWriterLock::Exclusive::unlock() noexcept
{
    WriteUnlock(mpRecord, "Port_ThrReaderWriterLock::Exclusive::unlock");
    KeepCall();
}

// ---- the guards ------------------------------------------------------------------

Port_ThrReadGuard::Port_ThrReadGuard(Port_ThrReaderWriterLock* lock) : mpLock(lock)
{
    if (!Taken(ReadLock(mpLock->mpImp, "Port_ThrReadGuard")))
        throw Port_ThrException::eGuardLock;
}

// A failed release is silent: there is nobody left to report it to.
Port_ThrReadGuard::~Port_ThrReadGuard()
{
    ReadUnlock(mpLock->mpImp, "~Port_ThrReadGuard");
    KeepCall();
}

Port_ThrWriteGuard::Port_ThrWriteGuard(Port_ThrReaderWriterLock* lock) : mpLock(lock)
{
    if (!Taken(WriteLock(mpLock->mpImp, "Port_ThrWriteGuard")))
        throw Port_ThrException::eGuardLock;
}

Port_ThrWriteGuard::~Port_ThrWriteGuard()
{
    WriteUnlock(mpLock->mpImp, "~Port_ThrWriteGuard");
    KeepCall();
}

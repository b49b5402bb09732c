// The recursive lock.

#include "Port_ThrRecursiveLock.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>

#include "Port_ThrCancel.h"
#include "Port_ThrChecked.h"
#include "Port_ThrCondition.h"
#include "Port_ThrError.h"
#include "Port_ThrMutex.h"

// Taking the free lock and the final release, the transitions other threads
// wait for, happen only while mMutex is held, and so do mWaiting and
// mWakePending. The holder alone changes its depth otherwise: re-entry and
// inner releases read mLocked and mOwner without the mutex and touch only
// mCount. That is sound because mLocked is published after mOwner: a thread
// that reads mLocked true sees the owner stored with it, and only the holder
// itself can read its own handle there.
class Port_ThrRecursiveLockImp {
public:
    Port_ThrRecursiveLockImp()
        : mMutex(), mCondition(&mMutex), mCount(0), mLocked(false), mOwner(), mWaiting(0), mWakePending(false)
    {
    }

    bool heldBy(pthread_t self) const
    {
        return mLocked.load(std::memory_order_acquire) && pthread_equal(mOwner.load(std::memory_order_relaxed), self);
    }

    Port_ThrMutex mMutex;
    Port_ThrCondition mCondition;   // bound to mMutex; threads wanting the lock wait here
    int mCount;                     // the holder's depth; 0 when free
    std::atomic<bool> mLocked;      // some thread holds the lock
    std::atomic<pthread_t> mOwner;  // the holder; meaningful only while mLocked
    int mWaiting;                   // threads in the waiting loop of lock()
    bool mWakePending;              // signalled, and no waiter has woken since

#if KYR_PORTABILITY_CHECKED
    Port_ThrChecked::ThreadSet mInside;          // threads taking or freeing the lock
    std::atomic<unsigned int> mHolderNumber{0};  // for reports, stored with mOwner
#endif
};

#if KYR_PORTABILITY_CHECKED
namespace {

// Destroyed while held, or while a thread is inside lock() or unlock(): one
// whose release has just freed the lock may still be touching the record.
// Only the paths that take and free the lock count as inside: the holder's
// nested calls keep it held throughout, and that is named already.
void CheckDestroy(const Port_ThrRecursiveLockImp* imp) noexcept
{
    char held[48] = "";
    if (imp->mLocked.load(std::memory_order_acquire))
        std::snprintf(held, sizeof held, "held by thread %u", imp->mHolderNumber.load(std::memory_order_relaxed));
    Port_ThrChecked::Names inside;
    imp->mInside.list(inside);
    if (held[0] == '\0' && inside.empty())
        return;
    char parts[256];
    if (held[0] == '\0')
        std::snprintf(parts, sizeof parts, "inside lock() or unlock(): %s", inside.text());
    else if (inside.empty())
        std::snprintf(parts, sizeof parts, "%s", held);
    else
        std::snprintf(parts, sizeof parts, "%s; inside lock() or unlock(): %s", held, inside.text());
    Port_ThrChecked::Fail("~Port_ThrRecursiveLock", "destroyed while in use: %s (the calling thread is %u)", parts,
                          Port_ThrChecked::SelfNumber());
}

}  // namespace
#endif

Port_ThrRecursiveLock::Port_ThrRecursiveLock() : mpImp(KYR_CHECKED_INTERNAL(new Port_ThrRecursiveLockImp)) {}

Port_ThrRecursiveLock::~Port_ThrRecursiveLock()
{
    KYR_CHECKED(CheckDestroy(mpImp);)
    delete mpImp;
    mpImp = nullptr;
}

namespace {

// One wake-up is in flight at a time: a release wakes a waiter only when
// nobody has been woken since the last wake-up, and every waiter that comes
// back from its wait clears the mark. So a holder that releases and retakes
// the lock again and again does not wake a waiter each time only for it to
// find the lock taken and wait anew. The status of the wake-up is not
// reported; a wake-up that failed leaves no mark.
void WakeOne(Port_ThrRecursiveLockImp* imp)
{
    if (imp->mWaiting > 0 && !imp->mWakePending)
        imp->mWakePending = imp->mCondition.signal() == Port_ThrStatus::eOk;
}

// Runs when a waiter is cancelled in its wait, with the mutex held again.
// The waiter was never the holder, so beyond its own place among the waiters
// only the mutex is left to release. But it may have been the one the last
// wake-up was meant for: the mark is dropped, and when the lock is free the
// wake-up is passed on, so nobody stays blocked on a free lock.
void RecursiveWaitCleanup(void* arg)
{
    Port_ThrRecursiveLockImp* imp = static_cast<Port_ThrRecursiveLockImp*>(arg);
    --imp->mWaiting;
    imp->mWakePending = false;
    if (!imp->mLocked.load(std::memory_order_relaxed))
        WakeOne(imp);
    imp->mMutex.unlock();
}

// Waits, with the mutex held, until the lock is free; returns the status of
// the last wait. A failed wait does not end the loop: the caller is owed the
// lock. Such failures persist, and a wait refused at entry has not released
// the mutex, so after one the waiter lets the mutex go and yields before it
// tests again: a failing waiter polls without the mutex instead of spinning
// with it and shutting the holder out. Neither the yield nor the mutex is a
// cancellation point: the cleanup handler still runs only from the wait,
// with the mutex held. Back from a wait or a poll, the waiter clears the
// wake-up mark, which a release made while it polled may have set with
// nobody blocked to clear it. A cancellation point.
__attribute__((noinline)) int WaitUntilFree(Port_ThrRecursiveLockImp* imp)
{
    int status = Port_ThrStatus::eOk;
    ++imp->mWaiting;
    KYR_CLEANUP_PUSH(RecursiveWaitCleanup, imp);
    do {
        status = imp->mCondition.wait();
        if (status != Port_ThrStatus::eOk) {
            imp->mMutex.unlock();
            sched_yield();
            imp->mMutex.lock();
        }
        imp->mWakePending = false;
    } while (imp->mLocked.load(std::memory_order_relaxed));
    KYR_CLEANUP_POP();
    --imp->mWaiting;
    return status;
}

// Makes `self` the holder at depth 1 and releases the mutex. Only the
// release store of mLocked is ordered: it publishes mOwner, stored before it,
// to the unlocked reads of heldBy(), whose acquire load pairs with it. No
// fence is paid for race detectors that cannot follow atomics (valgrind's
// DRD): the suppressions under tests/valgrind/ tell DRD instead.
inline int TakeAndUnlock(Port_ThrRecursiveLockImp* imp, pthread_t self, int status)
{
    imp->mOwner.store(self, std::memory_order_relaxed);
    imp->mCount = 1;
    KYR_CHECKED(imp->mHolderNumber.store(Port_ThrChecked::SelfNumber(), std::memory_order_relaxed);)
    imp->mLocked.store(true, std::memory_order_release);
    imp->mMutex.unlock();
    return status;
}

__attribute__((noinline)) int AcquireAfterWaiting(Port_ThrRecursiveLockImp* imp, pthread_t self)
{
    return TakeAndUnlock(imp, self, WaitUntilFree(imp));
}

// Takes the lock for a thread that does not hold it, waiting while another
// does. Inlined into lock(), as Release() is into unlock(): taking a free lock
// and the final release are the paths every uncontended use takes, and a call
// more on each cost a tenth of their instructions. The holder's own re-entry
// and inner releases are not made longer by it; the waiting stays out of line.
inline __attribute__((always_inline)) int Acquire(Port_ThrRecursiveLockImp* imp, pthread_t self)
{
    KYR_CHECKED(const Port_ThrChecked::Inside inside(&imp->mInside);)
    imp->mMutex.lock();
    if (imp->mLocked.load(std::memory_order_relaxed))
        return AcquireAfterWaiting(imp, self);
    return TakeAndUnlock(imp, self, Port_ThrStatus::eOk);
}

// Takes the lock for a thread that does not hold it, only if it is free. A
// failure to take the internal mutex is passed on, unlike in Acquire(): the
// caller is not owed the lock here, and without the mutex the state cannot be
// read, so nothing is taken.
__attribute__((noinline)) int TryAcquire(Port_ThrRecursiveLockImp* imp, pthread_t self)
{
    KYR_CHECKED(const Port_ThrChecked::Inside inside(&imp->mInside);)
    const int status = imp->mMutex.lock();
    if (status != Port_ThrStatus::eOk)
        return status;
    if (imp->mLocked.load(std::memory_order_relaxed)) {
        imp->mMutex.unlock();
        return Port_ThrStatus::eBusy;
    }
    return TakeAndUnlock(imp, self, Port_ThrStatus::eOk);
}

// The holder's final release.
inline __attribute__((always_inline)) int Release(Port_ThrRecursiveLockImp* imp)
{
    KYR_CHECKED(const Port_ThrChecked::Inside inside(&imp->mInside);)
    imp->mMutex.lock();
    imp->mCount = 0;
    // Relaxed: a thread that reads false trusts nothing more before it has
    // taken the mutex, which orders whatever it reads next.
    imp->mLocked.store(false, std::memory_order_relaxed);
    WakeOne(imp);
    imp->mMutex.unlock();
    return Port_ThrStatus::eOk;
}

}  // namespace

// The statuses of the internal mutex are not examined, here and in unlock():
// the caller is owed the lock and has nobody to hand a failure to.
int Port_ThrRecursiveLock::lock()
{
    Port_ThrRecursiveLockImp* imp = mpImp;
    const pthread_t self = pthread_self();
    if (imp->heldBy(self)) {
        ++imp->mCount;
        return Port_ThrStatus::eOk;
    }
    return Acquire(imp, self);
}

// Another thread's hold seen without the mutex is an answer already: the
// lock was held by someone else during the call. Only a lock that looks free
// is tested again under the mutex.
int Port_ThrRecursiveLock::trylock()
{
    Port_ThrRecursiveLockImp* imp = mpImp;
    const pthread_t self = pthread_self();
    if (imp->heldBy(self)) {
        ++imp->mCount;
        return Port_ThrStatus::eOk;
    }
    if (imp->mLocked.load(std::memory_order_acquire))
        return Port_ThrStatus::eBusy;
    return TryAcquire(imp, self);
}

bool Port_ThrRecursiveLock::try_lock()
{
    return Port_ThrTookLock(trylock(), "Port_ThrRecursiveLock::try_lock");
}

int Port_ThrRecursiveLock::unlock()
{
    Port_ThrRecursiveLockImp* imp = mpImp;
    if (!imp->heldBy(pthread_self()))
        return Port_ThrStatus::eNotOwner;
    if (imp->mCount > 1) {
        --imp->mCount;
        return Port_ThrStatus::eOk;
    }
    return Release(imp);
}

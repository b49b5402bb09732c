// The cyclic barrier.

#include "Port_ThrBarrier.h"

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "Port_ThrCancel.h"
#include "Port_ThrChecked.h"
#include "Port_ThrCondition.h"
#include "Port_ThrMutex.h"
#include "Port_ThrPlatform.h"

// Every field but mWakePending and mInside is read and written only while
// mMutex is held.
class Port_ThrBarrierImp {
public:
    explicit Port_ThrBarrierImp(int count)
        : mRemaining(count), mThreshold(count), mCycle(false), mMutex(), mCondition(&mMutex), mWakePending(false)
    {
    }

    int mRemaining;  // arrivals still missing in the current cycle
    int mThreshold;  // the participant count
    bool mCycle;     // flipped at every release; a waiter sees its release by the change
    Port_ThrMutex mMutex;
    Port_ThrCondition mCondition;  // bound to mMutex
    // A release's broadcast failed: its waiters may still be blocked. Set by
    // the failing arrival after it has released the mutex, so an atomic: it
    // is set without taking the mutex again, which could fail in turn and
    // would queue the arrival behind the next cycle's. Tested and cleared
    // under the mutex by the next wait(), and by a waiter that polls because
    // its own attempt to send the wake-up again failed; a failed attempt sets
    // it again under the mutex.
    std::atomic<bool> mWakePending;

#if KYR_PORTABILITY_CHECKED
    Port_ThrChecked::ThreadSet mInside;  // participants inside wait()
    // This cycle's arrivals, as far as the table reaches; the others are not
    // recorded and so not checked.
    enum { eArrivalsRecorded = 32 };
    struct Arrival {
        unsigned int mSelf;
        unsigned int mNumber;
    };
    Arrival mArrivals[eArrivalsRecorded];
    int mArrivalCount = 0;
#endif
};

namespace {

// Switching cancellation cannot fail in any way a waiter could report: it
// has no status to put one in.
int DisableCancellation()
{
    return Port_ThrCancel::Disable();
}

void RestoreCancellation(int previous)
{
    Port_ThrCancel::Restore(previous);
}

// A participant that waits while a lost wake-up is marked (its own attempt
// to send it again failed, and every other participant may be blocked)
// comes back this often to send it once more, so that a second failure
// delays a release by about this long instead of stranding the barrier.
const unsigned int kRescuePollMilliseconds = 100;

// Sleeps for one rescue poll interval on the monotonic clock. Cancellation
// is off in the participant that sleeps here, so the sleep cannot unwind it.
void SleepOnePoll()
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += static_cast<long>(kRescuePollMilliseconds) * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    Port_ThrPlatform::SleepUntil(deadline);
}

// Sends a marked lost wake-up again; the caller holds the mutex. Its status
// is ignored (a failure leaves the mark for whoever comes next): it is a
// rescue, made for others. The mark carries no data, so a relaxed test will
// do: a caller that misses one being set at that moment leaves it to the
// next. A load and a store rather than an exchange, which is a library call
// for one byte on some targets: a mark that another failing arrival sets
// between the two is covered by the broadcast that follows, since that
// arrival's waiters all blocked before it released the mutex that this
// thread now holds.
void SendLostWakeUp(Port_ThrBarrierImp* imp)
{
    if (!imp->mWakePending.load(std::memory_order_relaxed))
        return;
    imp->mWakePending.store(false, std::memory_order_relaxed);
    if (imp->mCondition.broadcast() != Port_ThrStatus::eOk)
        imp->mWakePending.store(true, std::memory_order_relaxed);
}

// The rescuer's poll when its timed wait failed: it may be the only one left
// to send the marked wake-up, so it does not leave wait(). It lets the mutex
// go for one poll interval, as the wait would have, and takes it back; the
// caller then sends the wake-up again. No failed call is repeated on a state
// that cannot have changed: the mutex was free in between. The participant
// is owed the mutex back (it has arrived, and a wait returns holding it), so
// a lock that fails is tried again after the next interval. The unlock's
// status is ignored, as at the end of wait().
void PollWithoutWaiting(Port_ThrBarrierImp* imp)
{
    imp->mCondition.unlock();
    do
        SleepOnePoll();
    while (imp->mCondition.lock() != Port_ThrStatus::eOk);
}

}  // namespace

#if KYR_PORTABILITY_CHECKED
namespace {

// A participant counted in this cycle (its wait failed, say) that calls wait
// again would be counted twice. Records the arrival otherwise.
void Arrive(Port_ThrBarrierImp* imp) noexcept
{
    const Port_ThrChecked::Identity me = Port_ThrChecked::Current();
    const int recorded = imp->mArrivalCount;
    for (int i = 0; i < recorded; ++i)
        if (imp->mArrivals[i].mSelf == me.mSelf)
            Port_ThrChecked::Fail("Port_ThrBarrier::wait",
                                  "the calling thread %u has already arrived in this cycle (%d of %d arrived)",
                                  me.mNumber, imp->mThreshold - imp->mRemaining, imp->mThreshold);
    if (recorded < Port_ThrBarrierImp::eArrivalsRecorded) {
        imp->mArrivals[recorded] = Port_ThrBarrierImp::Arrival{me.mSelf, me.mNumber};
        imp->mArrivalCount = recorded + 1;
    }
}

// Destroyed while a participant is inside wait(): even one already released
// may still be on its way out through the barrier's mutex and condition.
void CheckDestroy(const Port_ThrBarrierImp* imp) noexcept
{
    Port_ThrChecked::Names inside;
    imp->mInside.list(inside);
    if (inside.empty())
        return;
    Port_ThrChecked::Fail("~Port_ThrBarrier", "destroyed while in use: inside wait(): %s (the calling thread is %u)",
                          inside.text(), Port_ThrChecked::SelfNumber());
}

}  // namespace
#endif

Port_ThrBarrier::Port_ThrBarrier(int count) : mpImp(nullptr)
{
    if (count < 2)
        throw Port_ThrException::eBadBarrierCount;
    // A throwing condition constructor unwinds the mutex and frees the record.
    mpImp = KYR_CHECKED_INTERNAL(new Port_ThrBarrierImp(count));
}

Port_ThrBarrier::~Port_ThrBarrier()
{
    KYR_CHECKED(CheckDestroy(mpImp);)
    delete mpImp;
    mpImp = nullptr;
}

int Port_ThrBarrier::wait()
{
    Port_ThrBarrierImp* imp = mpImp;
    KYR_CHECKED(const Port_ThrChecked::Inside inside(&imp->mInside);)
    const int locked = imp->mCondition.lock();
    if (locked != Port_ThrStatus::eOk)
        return locked;
    // Whoever arrives next sends a lost wake-up again, before its own arrival
    // can start a wait or a release.
    SendLostWakeUp(imp);
    KYR_CHECKED(Arrive(imp);)

    const bool cycle = imp->mCycle;
    if (--imp->mRemaining == 0) {
        KYR_CHECKED(imp->mArrivalCount = 0;)
        imp->mCycle = !cycle;
        imp->mRemaining = imp->mThreshold;
        // The wake-up comes after the release: woken waiters then find the
        // mutex free rather than blocking on it once more. This is safe
        // because the barrier outlives every participant's wait(), this one's
        // included, and the flipped cycle is what the waiters test. A failed
        // wake-up is marked for the next arrival to send again, and returned.
        imp->mCondition.unlock();
        const int woke = imp->mCondition.broadcast();
        if (woke != Port_ThrStatus::eOk)
            imp->mWakePending.store(true);
        return woke;
    }

    // Cancellation stays off while this participant waits, so a cancelled
    // participant can neither leave its arrival counted without having been
    // released nor leave the mutex held; a request made meanwhile is acted on
    // at the next cancellation point after the return.
    // A participant that finds a lost wake-up still marked (its attempt
    // above failed, or another's did) may be the only one left to send it:
    // it waits at most kRescuePollMilliseconds at a time and sends it again
    // whenever it comes back, woken or timed out, with the mark set. Each
    // attempt follows a wait that released the mutex, so a failed broadcast
    // is never repeated on a state that cannot have changed. A timed-out
    // wait is not a failure of the barrier's. A failed wait ends the loop,
    // but not the rescuer's: it polls without the condition and goes on, so
    // that however many of its calls fail, the wake-up is sent again for as
    // long as it is owed. The status returned is that of the last wait.
    const int previous = DisableCancellation();
    int status = Port_ThrStatus::eOk;
    while (imp->mCycle == cycle) {
        const bool polling = imp->mWakePending.load(std::memory_order_relaxed);
        if (!polling) {
            status = imp->mCondition.wait();
            if (status != Port_ThrStatus::eOk)
                break;
            continue;
        }
        status = imp->mCondition.timedWait(kRescuePollMilliseconds);
        if (status == Port_ThrStatus::eTimedOut)
            status = Port_ThrStatus::eOk;
        else if (status != Port_ThrStatus::eOk)
            PollWithoutWaiting(imp);
        SendLostWakeUp(imp);
    }
    RestoreCancellation(previous);
    imp->mCondition.unlock();
    return status;
}

// The cyclic barrier.

#include "Port_ThrBarrier.h"

#include <pthread.h>

#include "Port_ThrCondition.h"
#include "Port_ThrMutex.h"

// Every field is read and written only while mMutex is held.
class Port_ThrBarrierImp {
public:
    explicit Port_ThrBarrierImp(int count)
        : mRemaining(count), mThreshold(count), mCycle(false), mMutex(), mCondition(&mMutex)
    {
    }

    int mRemaining;  // arrivals still missing in the current cycle
    int mThreshold;  // the participant count
    bool mCycle;     // flipped at every release; a waiter sees its release by the change
    Port_ThrMutex mMutex;
    Port_ThrCondition mCondition;  // bound to mMutex
};

namespace {

// The cancellation state's native results are not examined: both states
// passed are valid, so there is no failure left to report, and a waiter has
// no status to put one in.
int DisableCancellation()
{
    int previous = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    return previous;
}

void RestoreCancellation(int previous)
{
    int ignored;
    pthread_setcancelstate(previous, &ignored);
}

}  // namespace

Port_ThrBarrier::Port_ThrBarrier(int count) : mpImp(nullptr)
{
    if (count < 2)
        throw Port_ThrException::eBadBarrierCount;
    // A throwing condition constructor unwinds the mutex and frees the record.
    mpImp = new Port_ThrBarrierImp(count);
}

Port_ThrBarrier::~Port_ThrBarrier()
{
    delete mpImp;
    mpImp = nullptr;
}

int Port_ThrBarrier::wait()
{
    Port_ThrBarrierImp* imp = mpImp;
    const int locked = imp->mCondition.lock();
    if (locked != Port_ThrStatus::eOk)
        return locked;

    const bool cycle = imp->mCycle;
    if (--imp->mRemaining == 0) {
        imp->mCycle = !cycle;
        imp->mRemaining = imp->mThreshold;
        // The wake-up comes after the release: woken waiters then find the
        // mutex free rather than blocking on it once more. This is safe
        // because the barrier outlives every participant's wait(), this one's
        // included, and the flipped cycle is what the waiters test.
        imp->mCondition.unlock();
        return imp->mCondition.broadcast();
    }

    // Cancellation stays off while this participant waits, so a cancelled
    // participant can neither leave its arrival counted without having been
    // released nor leave the mutex held; a request made meanwhile is acted on
    // at the next cancellation point after the return.
    const int previous = DisableCancellation();
    int status = Port_ThrStatus::eOk;
    while (imp->mCycle == cycle) {
        status = imp->mCondition.wait();
        if (status != Port_ThrStatus::eOk)
            break;
    }
    RestoreCancellation(previous);
    imp->mCondition.unlock();
    return status;
}

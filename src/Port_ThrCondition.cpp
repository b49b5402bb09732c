// The condition variable.

#include "Port_ThrCondition.h"

#include <cerrno>

#include "Port_ThrCancel.h"
#include "Port_ThrChecked.h"
#include "Port_ThrError.h"
#include "Port_ThrMutex.h"
#include "Port_ThrMutexImp.h"
#include "Port_ThrPlatform.h"

class Port_ThrConditionImp {
public:
    pthread_cond_t mCond;
    Port_ThrMutex* mpMutex;
#if KYR_PORTABILITY_CHECKED
    bool mChecked = !Port_ThrChecked::ConstructingInternal();  // false for the library's own
#endif
};

namespace {

// Every native failure of signal, broadcast and wait is one status: callers
// cannot act on the reason, and the error number is not preserved.
int Translate(int native)
{
    return native == 0 ? Port_ThrStatus::eOk : Port_ThrStatus::eConditionFailed;
}

}  // namespace

#if KYR_PORTABILITY_CHECKED
namespace {

using Port_ThrChecked::Fail;
using Port_ThrChecked::SelfNumber;
using WaitNode = Port_ThrMutexImp::WaitNode;

// The waiters of every condition bound to a mutex are listed in the mutex's
// record, not in the condition's: a waiter leaves its wait holding the mutex,
// which therefore still exists, whereas POSIX lets the condition be
// destroyed as soon as a broadcast has woken its waiters. So nothing here
// touches the condition's record once the native wait has returned.
//
// For as long as a thread is inside wait() or timedWait() of a checked
// condition: it is listed in the mutex's record, and the record says that
// nobody holds the mutex (the native wait released it). On the way out, by a
// return or by unwinding from a cancellation, it holds the mutex again, as
// the native wait leaves it, and leaves the list.
class Waiting {
public:
    Waiting(Port_ThrConditionImp* condition, Port_ThrMutexImp* mutex, const char* operation) noexcept
        : mpMutex(nullptr), mNode()
    {
        if (!condition->mChecked)
            return;
        mpMutex = mutex;
        const unsigned int holder = mpMutex->mHolder.load(std::memory_order_relaxed);
        if (holder != Port_ThrChecked::Self()) {
            if (holder != 0)
                Fail(operation, "the calling thread %u does not hold the condition's mutex (held by %u)", SelfNumber(),
                     mpMutex->mHolderNumber.load(std::memory_order_relaxed));
            Fail(operation, "the calling thread %u does not hold the condition's mutex (held by no thread)",
                 SelfNumber());
        }
        mNode.mpCondition = condition;
        mNode.mNumber = SelfNumber();
        mNode.mWokenBy = 0;
        mpMutex->mWaitLock.lock();
        mNode.mSequence = ++mpMutex->mWaitSequence;
        mNode.mpPrevious = nullptr;
        mNode.mpNext = mpMutex->mpWaiters;
        if (mNode.mpNext != nullptr)
            mNode.mpNext->mpPrevious = &mNode;
        mpMutex->mpWaiters = &mNode;
        mpMutex->mWaitLock.unlock();
        mpMutex->mHolder.store(0, std::memory_order_relaxed);
    }

    ~Waiting()
    {
        if (mpMutex == nullptr)
            return;
        const Port_ThrChecked::Identity me = Port_ThrChecked::Current();
        mpMutex->mHolderNumber.store(me.mNumber, std::memory_order_relaxed);
        mpMutex->mHolder.store(me.mSelf, std::memory_order_relaxed);
        mpMutex->mWaitLock.lock();
        if (mNode.mpPrevious != nullptr)
            mNode.mpPrevious->mpNext = mNode.mpNext;
        else
            mpMutex->mpWaiters = mNode.mpNext;
        if (mNode.mpNext != nullptr)
            mNode.mpNext->mpPrevious = mNode.mpPrevious;
        mpMutex->mWaitLock.unlock();
    }

    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    Port_ThrMutexImp* mpMutex;  // null when the condition is not checked
    WaitNode mNode;
};

// A wake-up counts for the waiters that had arrived before it was sent. They
// are marked before the native call, so that a waiter it wakes finds the
// others marked too and may destroy the condition at once, as POSIX allows;
// after the call nothing of the condition is touched. A failed wake-up woke
// nobody: its marks are taken back (only the mutex's record is touched then).
class Wake {
public:
    Wake(const Port_ThrConditionImp* condition, Port_ThrMutexImp* mutex, bool all) noexcept
        : mpMutex(nullptr), mStamp(0)
    {
        if (!condition->mChecked)
            return;
        mpMutex = mutex;
        mpMutex->mWaitLock.lock();
        mStamp = ++mpMutex->mWakeSequence;
        if (mStamp == 0)
            mStamp = ++mpMutex->mWakeSequence;  // 0 means not woken
        WaitNode* oldest = nullptr;
        for (WaitNode* node = mpMutex->mpWaiters; node != nullptr; node = node->mpNext) {
            if (node->mpCondition != condition || node->mWokenBy != 0)
                continue;
            if (all)
                node->mWokenBy = mStamp;
            else if (oldest == nullptr || node->mSequence < oldest->mSequence)
                oldest = node;
        }
        if (oldest != nullptr)
            oldest->mWokenBy = mStamp;
        mpMutex->mWaitLock.unlock();
    }

    void failed() const noexcept
    {
        if (mpMutex == nullptr)
            return;
        mpMutex->mWaitLock.lock();
        for (WaitNode* node = mpMutex->mpWaiters; node != nullptr; node = node->mpNext)
            if (node->mWokenBy == mStamp)
                node->mWokenBy = 0;
        mpMutex->mWaitLock.unlock();
    }

private:
    Port_ThrMutexImp* mpMutex;  // null when the condition is not checked
    unsigned int mStamp;
};

void Bind(const Port_ThrConditionImp* condition, Port_ThrMutexImp* mutex) noexcept
{
    if (condition->mChecked)
        mutex->mConditionCount.fetch_add(1, std::memory_order_relaxed);
}

// Destroyed while a thread is blocked on it that no wake-up has woken.
void Unbind(const Port_ThrConditionImp* condition, Port_ThrMutexImp* mutex) noexcept
{
    if (!condition->mChecked)
        return;
    Port_ThrChecked::Names blocked;
    mutex->mWaitLock.lock();
    for (const WaitNode* node = mutex->mpWaiters; node != nullptr; node = node->mpNext)
        if (node->mpCondition == condition && node->mWokenBy == 0)
            blocked.add(node->mNumber);
    mutex->mWaitLock.unlock();
    if (blocked.count() > 0)
        Fail("~Port_ThrCondition",
             "destroyed while in use: blocked on it, woken by no signal or broadcast: %s (the calling thread is %u)",
             blocked.text(), SelfNumber());
    mutex->mConditionCount.fetch_sub(1, std::memory_order_release);
}

}  // namespace
#endif

Port_ThrCondition::Port_ThrCondition(Port_ThrMutex* mutex) : mpImp(nullptr)
{
    Port_ThrConditionImp* imp = new Port_ThrConditionImp;
    imp->mpMutex = mutex;
    // Timed waits measure against the monotonic clock, so that stepping the
    // wall clock neither stretches nor cuts a wait.
    if (Port_ThrPlatform::ConditionInit(&imp->mCond) != 0) {
        delete imp;
        throw Port_ThrException::eConditionCreate;
    }
    KYR_CHECKED(Bind(imp, mutex->mpImp);)
    mpImp = imp;
}

// The destroy result is ignored: a destructor has nobody to report to.
Port_ThrCondition::~Port_ThrCondition()
{
    if (mpImp != nullptr) {
        KYR_CHECKED(Unbind(mpImp, mpImp->mpMutex->mpImp);)
        pthread_cond_destroy(&mpImp->mCond);
        delete mpImp;
        mpImp = nullptr;
    }
}

// A caller error committed through these is named as the condition's.
int Port_ThrCondition::lock()
{
    KYR_CHECKED(const Port_ThrChecked::NamedAs named("Port_ThrCondition::lock", "the condition's mutex");)
    return mpImp->mpMutex->lock();
}

int Port_ThrCondition::trylock()
{
    KYR_CHECKED(const Port_ThrChecked::NamedAs named("Port_ThrCondition::trylock", "the condition's mutex");)
    return mpImp->mpMutex->trylock();
}

int Port_ThrCondition::unlock()
{
    KYR_CHECKED(const Port_ThrChecked::NamedAs named("Port_ThrCondition::unlock", "the condition's mutex");)
    return mpImp->mpMutex->unlock();
}

int Port_ThrCondition::signal()
{
    KYR_CHECKED(const Wake wake(mpImp, mpImp->mpMutex->mpImp, false);)
    const int native = pthread_cond_signal(&mpImp->mCond);
    KYR_CHECKED(if (native != 0) wake.failed();)
    return Translate(native);
}

int Port_ThrCondition::broadcast()
{
    KYR_CHECKED(const Wake wake(mpImp, mpImp->mpMutex->mpImp, true);)
    const int native = pthread_cond_broadcast(&mpImp->mCond);
    KYR_CHECKED(if (native != 0) wake.failed();)
    return Translate(native);
}

int Port_ThrCondition::wait()
{
    KYR_CHECKED(const Waiting waiting(mpImp, mpImp->mpMutex->mpImp, "Port_ThrCondition::wait");)
    return Translate(Port_ThrCancel::ConditionWait(&mpImp->mCond, &mpImp->mpMutex->mpImp->mMutex));
}

int Port_ThrCondition::timedWait(unsigned int milliseconds)
{
    return timedWaitNanoseconds(milliseconds * 1000000ULL);
}

int Port_ThrCondition::timedWaitNanoseconds(unsigned long long nanoseconds)
{
    KYR_CHECKED(const Waiting waiting(mpImp, mpImp->mpMutex->mpImp, "Port_ThrCondition::timedWait");)
    const timespec deadline = Port_ThrPlatform::Later(Port_ThrPlatform::MonotonicNow(), nanoseconds);
    const int native = Port_ThrCancel::ConditionTimedWait(&mpImp->mCond, &mpImp->mpMutex->mpImp->mMutex, deadline);
    return native == ETIMEDOUT ? static_cast<int>(Port_ThrStatus::eTimedOut) : Translate(native);
}

void Port_ThrCondition::throwWaitStatus(int status, const char* operation)
{
    Port_ThrThrowStatus(status, operation);
}

Port_ThrMutex* Port_ThrCondition::getMutex() const
{
    return mpImp->mpMutex;
}

// The condition variable.

#include "Port_ThrCondition.h"

#include <cerrno>
#include <ctime>

#include "Port_ThrMutex.h"
#include "Port_ThrMutexImp.h"

class Port_ThrConditionImp {
public:
    pthread_cond_t mCond;
    Port_ThrMutex* mpMutex;
};

namespace {

// Every native failure of signal, broadcast and wait is one status: callers
// cannot act on the reason, and the error number is not preserved.
int Translate(int native)
{
    return native == 0 ? Port_ThrStatus::eOk : Port_ThrStatus::eConditionFailed;
}

// Timed waits measure against the monotonic clock, so that stepping the wall
// clock neither stretches nor cuts a wait.
bool InitMonotonic(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return false;
    const bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

// now + milliseconds, with the sub-second part of now, normalised.
timespec DeadlineAfter(unsigned int milliseconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000U);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000U) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    return deadline;
}

}  // namespace

Port_ThrCondition::Port_ThrCondition(Port_ThrMutex* mutex) : mpImp(nullptr)
{
    Port_ThrConditionImp* imp = new Port_ThrConditionImp;
    imp->mpMutex = mutex;
    if (!InitMonotonic(&imp->mCond)) {
        delete imp;
        throw Port_ThrException::eConditionCreate;
    }
    mpImp = imp;
}

// The destroy result is ignored: a destructor has nobody to report to.
Port_ThrCondition::~Port_ThrCondition()
{
    if (mpImp != nullptr) {
        pthread_cond_destroy(&mpImp->mCond);
        delete mpImp;
        mpImp = nullptr;
    }
}

int Port_ThrCondition::lock()
{
    return mpImp->mpMutex->lock();
}

int Port_ThrCondition::trylock()
{
    return mpImp->mpMutex->trylock();
}

int Port_ThrCondition::unlock()
{
    return mpImp->mpMutex->unlock();
}

int Port_ThrCondition::signal()
{
    return Translate(pthread_cond_signal(&mpImp->mCond));
}

int Port_ThrCondition::broadcast()
{
    return Translate(pthread_cond_broadcast(&mpImp->mCond));
}

int Port_ThrCondition::wait()
{
    return Translate(pthread_cond_wait(&mpImp->mCond, &mpImp->mpMutex->mpImp->mMutex));
}

int Port_ThrCondition::timedWait(unsigned int milliseconds)
{
    const timespec deadline = DeadlineAfter(milliseconds);
    const int native = pthread_cond_timedwait(&mpImp->mCond, &mpImp->mpMutex->mpImp->mMutex, &deadline);
    return native == ETIMEDOUT ? static_cast<int>(Port_ThrStatus::eTimedOut) : Translate(native);
}

Port_ThrMutex* Port_ThrCondition::getMutex() const
{
    return mpImp->mpMutex;
}

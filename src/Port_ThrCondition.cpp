// The condition variable.

#include "Port_ThrCondition.h"

#include <cerrno>

#include "Port_ThrMutex.h"
#include "Port_ThrMutexImp.h"
#include "Port_ThrPlatform.h"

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

}  // namespace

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
    const int native =
        Port_ThrPlatform::ConditionTimedWait(&mpImp->mCond, &mpImp->mpMutex->mpImp->mMutex, milliseconds);
    return native == ETIMEDOUT ? static_cast<int>(Port_ThrStatus::eTimedOut) : Translate(native);
}

Port_ThrMutex* Port_ThrCondition::getMutex() const
{
    return mpImp->mpMutex;
}

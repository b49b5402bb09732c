#ifndef PORT_THRGUARD_H
#define PORT_THRGUARD_H

// Holds a lock for the lifetime of a scope: the constructor locks, the
// destructor unlocks. Borrows the lock, which must outlive the guard. T must
// offer int lock() returning 0 on success, and unlock(). A guard is used by
// one thread; it never catches anything, so a cancellation or exception
// unwinding through its scope releases the lock exactly once.

#include "Port_ThrExport.h"
#include "Port_ThrMutex.h"
#include "Port_ThrStatus.h"

template <class T>
class Port_ThrGuard {
public:
    // Throws Port_ThrException::eGuardLock when lock() answers non-zero; the
    // status itself is not passed on, and no unlock follows.
    explicit Port_ThrGuard(T* lock);

    // A failed unlock is silent: there is nobody left to report it to.
    virtual ~Port_ThrGuard();

private:
    Port_ThrGuard(const Port_ThrGuard&) = delete;
    Port_ThrGuard& operator=(const Port_ThrGuard&) = delete;

    T* mpLock;
    bool mLocked;
};

// Outside the class, so that a Windows DLL can export them (see
// Port_ThrExport.h).
template <class T>
KYR_PORTABILITY_EXPORTED_INLINE Port_ThrGuard<T>::Port_ThrGuard(T* lock) : mpLock(lock), mLocked(false)
{
    if (mpLock->lock() != 0)
        throw Port_ThrException::eGuardLock;
    mLocked = true;
}

template <class T>
KYR_PORTABILITY_EXPORTED_INLINE Port_ThrGuard<T>::~Port_ThrGuard()
{
    if (mLocked)
        mpLock->unlock();
}

// The library exports the instantiation for its own mutex.
extern template class KYR_PORTABILITY_API Port_ThrGuard<Port_ThrMutex>;

#endif  // PORT_THRGUARD_H

// The thread-specific data slot.

#include "Port_ThrThreadDataHelper.h"

#include <pthread.h>

// Wraps one POSIX thread-specific key in a heap record that the constructors create and the
// destructor frees. Threads share the key, but setData and getData touch only the calling thread's
// value.
class Port_ThrThreadDataHelperImp {
public:
    pthread_key_t mKey;
};

namespace {

int NativeKeyCreate(pthread_key_t* key, void (*destructor)(void*)) noexcept
{
    return pthread_key_create(key, destructor);
}

// The delete result is ignored: a destructor has nobody to report to.
void NativeKeyDelete(pthread_key_t key) noexcept
{
    pthread_key_delete(key);
}

void* NativeGet(pthread_key_t key) noexcept
{
    return pthread_getspecific(key);
}

int NativeSet(pthread_key_t key, const void* value) noexcept
{
    return pthread_setspecific(key, value);
}

Port_ThrThreadDataHelperImp* CreateRecord(void (*destructor)(void*))
{
    Port_ThrThreadDataHelperImp* imp = new Port_ThrThreadDataHelperImp;
    if (NativeKeyCreate(&imp->mKey, destructor) != 0) {
        // The constructor has not finished, so the object's destructor will not run and the record
        // must be freed here.
        delete imp;
        throw Port_ThrException::eKeyCreate;
    }
    return imp;
}

}  // namespace

Port_ThrThreadDataHelper::Port_ThrThreadDataHelper() : mpImp(CreateRecord(nullptr)) {}

Port_ThrThreadDataHelper::Port_ThrThreadDataHelper(void (*destructor)(void*)) : mpImp(CreateRecord(destructor)) {}

Port_ThrThreadDataHelper::~Port_ThrThreadDataHelper()
{
    if (mpImp != nullptr) {
        // Deleting the key calls no destructor function; values that threads still hold stay
        // allocated.
        NativeKeyDelete(mpImp->mKey);
        delete mpImp;
        mpImp = nullptr;
    }
}

void* Port_ThrThreadDataHelper::getData()
{
    // Null until the calling thread has stored a value.
    return NativeGet(mpImp->mKey);
}

void Port_ThrThreadDataHelper::setData(const void* value)
{
    if (NativeSet(mpImp->mKey, value) != 0)
        throw Port_ThrException::eKeySet;
}

// The mutex, its record and the record reserve.

#include "Port_ThrMutex.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Port_ThrGuard.h"
#include "Port_ThrMutexImp.h"

template class Port_ThrGuard<Port_ThrMutex>;

namespace {

// The reserve lock's results are not examined: it is a default mutex that is
// never destroyed and never relocked by its holder, so the native calls have
// no failure left to report.
struct ReserveLock {
    ReserveLock() noexcept { pthread_mutex_lock(&MutexCache::mLock); }
    ~ReserveLock() { pthread_mutex_unlock(&MutexCache::mLock); }
    ReserveLock(const ReserveLock&) = delete;
    ReserveLock& operator=(const ReserveLock&) = delete;
};

// A slot's link lives in its first pointer-sized word; memcpy keeps the
// access free of aliasing assumptions about what the slot held before.
void* LoadLink(const void* slot) noexcept
{
    void* link;
    std::memcpy(&link, slot, sizeof link);
    return link;
}

void StoreLink(void* slot, void* link) noexcept
{
    std::memcpy(slot, &link, sizeof link);
}

// The failure statuses come from out-of-line cold functions so that the hot
// path of lock and unlock returns the native 0 itself behind one test and
// branch, instead of translating every result. ReturnAsIs keeps the compiler
// from rematerialising that known 0 in another instruction.
__attribute__((cold, noinline)) int MutexInvalid() noexcept
{
    return Port_ThrStatus::eMutexInvalid;
}

__attribute__((cold, noinline)) int MutexFailed() noexcept
{
    return Port_ThrStatus::eMutexFailed;
}

inline int ReturnAsIs(int value) noexcept
{
    __asm__("" : "+r"(value));
    return value;
}

bool InReserve(const void* p) noexcept
{
    // Compared as integers: relational comparison of pointers into different
    // objects is unspecified.
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    const auto first = reinterpret_cast<std::uintptr_t>(&MutexCache::mArray[0]);
    const auto end = reinterpret_cast<std::uintptr_t>(&MutexCache::mArray[MutexCache::eSlotCount]);
    return address >= first && address < end;
}

}  // namespace

// ---- MutexCache ------------------------------------------------------------

MutexCache::Slot MutexCache::mArray[MutexCache::eSlotCount];
void* MutexCache::mpHead = nullptr;
pthread_mutex_t MutexCache::mLock = PTHREAD_MUTEX_INITIALIZER;

MutexCache Port_ThrMutexImp::mCache;

MutexCache::MutexCache() noexcept
{
    ReserveLock held;
    for (int i = 0; i + 1 < eSlotCount; ++i)
        StoreLink(&mArray[i], &mArray[i + 1]);
    StoreLink(&mArray[eSlotCount - 1], nullptr);
    mpHead = &mArray[0];
}

void* MutexCache::create(unsigned) noexcept
{
    ReserveLock held;
    void* slot = mpHead;
    if (slot == nullptr)
        std::abort();
    mpHead = LoadLink(slot);
    return slot;
}

void MutexCache::destroy(void* p) noexcept
{
    ReserveLock held;
    StoreLink(p, mpHead);
    mpHead = p;
}

void MutexCache::dump() noexcept
{
    ReserveLock held;
    std::printf("sizeof void* = '%u', sizeof Port_ThrMutexImp = '%u', sizeof mArray[0] = '%u'\n",
                static_cast<unsigned>(sizeof(void*)), static_cast<unsigned>(sizeof(Port_ThrMutexImp)),
                static_cast<unsigned>(sizeof mArray[0]));
    for (unsigned i = 0; i < eSlotCount; ++i)
        std::printf("mArray[ %u ] = '%p'\n", i, LoadLink(&mArray[i]));
    std::printf("mpHead = %p\n", mpHead);
    std::fflush(stdout);
}

// ---- Port_ThrMutexImp ------------------------------------------------------

Port_ThrMutexImp::Port_ThrMutexImp() noexcept : mValid(pthread_mutex_init(&mMutex, nullptr) == 0) {}

// The destroy result is ignored: a destructor has nobody to report to.
Port_ThrMutexImp::~Port_ThrMutexImp() noexcept
{
    if (mValid)
        pthread_mutex_destroy(&mMutex);
}

void* Port_ThrMutexImp::operator new(std::size_t size) noexcept
{
    void* p = std::malloc(size);
    if (p == nullptr)
        p = mCache.create(static_cast<unsigned>(size));
    return p;
}

void Port_ThrMutexImp::operator delete(void* p) noexcept
{
    if (InReserve(p))
        mCache.destroy(p);
    else
        std::free(p);
}

// ---- Port_ThrMutex ---------------------------------------------------------

Port_ThrMutex::Port_ThrMutex() noexcept : mpImp(new Port_ThrMutexImp) {}

Port_ThrMutex::~Port_ThrMutex() noexcept
{
    delete mpImp;
    mpImp = nullptr;
}

int Port_ThrMutex::lock() noexcept
{
    Port_ThrMutexImp* imp = mpImp;
    if (__builtin_expect(!imp->mValid, 0))
        return MutexInvalid();
    const int native = pthread_mutex_lock(&imp->mMutex);
    if (__builtin_expect(native != 0, 0))
        return MutexFailed();
    return ReturnAsIs(native);
}

int Port_ThrMutex::trylock() noexcept
{
    Port_ThrMutexImp* imp = mpImp;
    if (__builtin_expect(!imp->mValid, 0))
        return MutexInvalid();
    const int native = pthread_mutex_trylock(&imp->mMutex);
    if (native != 0)
        return Port_ThrStatus::eBusy;
    return native;
}

int Port_ThrMutex::unlock() noexcept
{
    Port_ThrMutexImp* imp = mpImp;
    if (__builtin_expect(!imp->mValid, 0))
        return MutexInvalid();
    const int native = pthread_mutex_unlock(&imp->mMutex);
    if (__builtin_expect(native != 0, 0))
        return MutexFailed();
    return ReturnAsIs(native);
}

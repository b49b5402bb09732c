// The mutex, its record and the record reserve.

#include "Port_ThrMutex.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Port_ThrChecked.h"
#include "Port_ThrError.h"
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

#if KYR_PORTABILITY_CHECKED
namespace {

using Port_ThrChecked::Fail;
using Port_ThrChecked::Object;
using Port_ThrChecked::Operation;
using Port_ThrChecked::Self;
using Port_ThrChecked::SelfNumber;

using Port_ThrChecked::Identity;

// The calling thread, for a checked mutex; nobody for the library's own.
Identity Caller(const Port_ThrMutexImp* imp) noexcept
{
    return imp->mChecked ? Port_ThrChecked::Current() : Identity{0, 0};
}

// The calling thread has just taken the mutex.
void Took(Port_ThrMutexImp* imp, const Identity& me) noexcept
{
    if (!imp->mChecked)
        return;
    imp->mHolderNumber.store(me.mNumber, std::memory_order_relaxed);
    imp->mHolder.store(me.mSelf, std::memory_order_relaxed);
}

// Whether the native mutex is held, by anybody. The records follow POSIX, in
// which a failed unlock did not unlock; an interposed native that reports a
// failure after releasing would leave the record claiming a hold the mutex
// no longer has. So a hold is confirmed before it is named: trylock answers
// EBUSY for a held mutex, the holder's own included. A mutex found free is
// released again; any other answer cannot tell.
bool HeldNatively(Port_ThrMutexImp* imp, bool* taken) noexcept
{
    const int native = pthread_mutex_trylock(&imp->mMutex);
    *taken = native == 0;
    return native == EBUSY;
}

// A lock by the holder would deadlock: it is named before the native lock.
// Returns true when the confirming trylock took the mutex instead (the hold
// was not real), which is then the lock's success.
bool TakenInsteadOfRelock(Port_ThrMutexImp* imp, const Identity& me) noexcept
{
    if (!imp->mChecked || imp->mHolder.load(std::memory_order_relaxed) != me.mSelf)
        return false;
    bool taken;
    if (HeldNatively(imp, &taken))
        Fail(Operation("Port_ThrMutex::lock"), "the calling thread %u already holds %s", me.mNumber,
             Object("this mutex"));
    return taken;
}

// What an unlock found before the native call.
struct Release {
    Identity mCaller;      // nobody for the library's own mutexes
    bool mHeld;            // by the calling thread
    unsigned int mHolder;  // the holder's number otherwise, 0 for none
};

Release Releasing(Port_ThrMutexImp* imp) noexcept
{
    const Identity me = Caller(imp);
    if (!imp->mChecked)
        return Release{me, false, 0};
    if (imp->mHolder.load(std::memory_order_relaxed) == me.mSelf) {
        // Cleared first: once the native unlock returns, another thread may
        // already have stored itself here.
        imp->mHolder.store(0, std::memory_order_relaxed);
        return Release{me, true, 0};
    }
    const unsigned int holder =
        imp->mHolder.load(std::memory_order_relaxed) != 0 ? imp->mHolderNumber.load(std::memory_order_relaxed) : 0;
    return Release{me, false, holder};
}

// A failed unlock did not unlock: the hold stays, unless another thread has
// recorded itself meanwhile (only a native that released anyway lets it).
void NotReleased(Port_ThrMutexImp* imp, const Release& release) noexcept
{
    if (!release.mHeld)
        return;
    unsigned int expected = 0;
    imp->mHolder.compare_exchange_strong(expected, release.mCaller.mSelf, std::memory_order_relaxed);
}

// An unlock by a thread that does not hold the mutex is named once the
// native unlock has let it through; one the native mutex refused changed
// nothing and is reported as its failure.
void Released(const Release& release) noexcept
{
    if (release.mCaller.mSelf == 0 || release.mHeld)
        return;
    if (release.mHolder != 0)
        Fail(Operation("Port_ThrMutex::unlock"), "the calling thread %u does not hold %s (held by %u)",
             release.mCaller.mNumber, Object("this mutex"), release.mHolder);
    Fail(Operation("Port_ThrMutex::unlock"), "the calling thread %u does not hold %s (held by no thread)",
         release.mCaller.mNumber, Object("this mutex"));
}

// Destroyed while held (a guard outliving its mutex is one such case), while
// a thread waits on one of its conditions, or while a condition bound to it
// still exists.
void CheckDestroy(Port_ThrMutexImp* imp) noexcept
{
    if (!imp->mChecked)
        return;
    char parts[400];
    size_t length = 0;
    auto append = [&](const char* format, auto... values) {
        if (length < sizeof parts) {
            const int written =
                std::snprintf(parts + length, sizeof parts - length, format, length == 0 ? "" : "; ", values...);
            if (written > 0)
                length += static_cast<size_t>(written);
        }
    };
    bool taken = false;
    if (imp->mHolder.load(std::memory_order_acquire) != 0 && imp->mValid && HeldNatively(imp, &taken))
        append("%sheld by thread %u", imp->mHolderNumber.load(std::memory_order_relaxed));
    if (taken)
        pthread_mutex_unlock(&imp->mMutex);
    Port_ThrChecked::Names waiting;
    imp->mWaitLock.lock();
    for (const Port_ThrMutexImp::WaitNode* node = imp->mpWaiters; node != nullptr; node = node->mpNext)
        waiting.add(node->mNumber);
    imp->mWaitLock.unlock();
    if (waiting.count() > 0)
        append("%swaiting on a condition bound to it: %s", waiting.text());
    const int conditions = imp->mConditionCount.load(std::memory_order_acquire);
    if (conditions > 0)
        append("%s%d condition%s bound to it still exist%s", conditions, conditions == 1 ? "" : "s",
               conditions == 1 ? "s" : "");
    if (length > 0)
        Fail("~Port_ThrMutex", "destroyed while in use: %s (the calling thread is %u)", parts, SelfNumber());
}

}  // namespace
#endif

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

// A failed initialisation leaves the native object undefined, and the
// conditions bound to the mutex still hand it to their native waits: it is
// reset to all zeros, which glibc and winpthreads both take for a default
// mutex (winpthreads would otherwise follow the garbage as a pointer).
Port_ThrMutexImp::Port_ThrMutexImp() noexcept : mValid(pthread_mutex_init(&mMutex, nullptr) == 0)
{
    if (!mValid)
        mMutex = pthread_mutex_t();
}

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
    KYR_CHECKED(CheckDestroy(mpImp);)
    delete mpImp;
    mpImp = nullptr;
}

int Port_ThrMutex::lock() noexcept
{
    Port_ThrMutexImp* imp = mpImp;
    if (__builtin_expect(!imp->mValid, 0))
        return MutexInvalid();
    KYR_CHECKED(const Identity me = Caller(imp);)
    KYR_CHECKED(if (TakenInsteadOfRelock(imp, me)) {
        Took(imp, me);
        return Port_ThrStatus::eOk;
    })
    const int native = pthread_mutex_lock(&imp->mMutex);
    if (__builtin_expect(native != 0, 0))
        return MutexFailed();
    KYR_CHECKED(Took(imp, me);)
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
    KYR_CHECKED(Took(imp, Caller(imp));)
    return native;
}

bool Port_ThrMutex::try_lock()
{
    return Port_ThrTookLock(trylock(), "Port_ThrMutex::try_lock");
}

int Port_ThrMutex::unlock() noexcept
{
    Port_ThrMutexImp* imp = mpImp;
    if (__builtin_expect(!imp->mValid, 0))
        return MutexInvalid();
    KYR_CHECKED(const Release release = Releasing(imp);)
    const int native = pthread_mutex_unlock(&imp->mMutex);
    if (__builtin_expect(native != 0, 0)) {
        KYR_CHECKED(NotReleased(imp, release);)
        return MutexFailed();
    }
    KYR_CHECKED(Released(release);)
    return ReturnAsIs(native);
}

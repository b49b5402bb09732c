// The thread object and the entry trampoline of the threads it starts.

#include "Port_ThrThread.h"

#include <limits.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>

#include "Port_ThrCancel.h"
#include "Port_ThrChecked.h"
#include "Port_ThrGuard.h"
#include "Port_ThrPlatform.h"
#include "Port_ThrThreadIDImp.h"
#include "Port_ThrThreadImp.h"

using Guard = Port_ThrGuard<Port_ThrMutex>;

namespace {

// `attributes` null: the defaults.
int NativeCreate(pthread_t* thread, const pthread_attr_t* attributes, Port_ThrThreadStart* start) noexcept
{
    return pthread_create(thread, attributes, ThreadFunction, start);
}

int NativeAttrInit(pthread_attr_t* attributes) noexcept
{
    return pthread_attr_init(attributes);
}

// Destroying attributes that were initialised cannot fail in any way the
// caller could act on: the result is ignored.
void NativeAttrDestroy(pthread_attr_t* attributes) noexcept
{
    pthread_attr_destroy(attributes);
}

int NativeAttrSetStackSize(pthread_attr_t* attributes, std::size_t bytes) noexcept
{
    return pthread_attr_setstacksize(attributes, bytes);
}

// A cancellation point: may unwind the caller, so it must not be noexcept.
int NativeJoin(pthread_t thread, void** value)
{
    return pthread_join(thread, value);
}

int NativeDetach(pthread_t thread) noexcept
{
    return pthread_detach(thread);
}

bool NativeEqual(pthread_t a, pthread_t b) noexcept
{
    return pthread_equal(a, b) != 0;
}

pthread_t NativeSelf() noexcept
{
    return pthread_self();
}

int NativeKeyCreate(pthread_key_t* key, void (*destructor)(void*)) noexcept
{
    return pthread_key_create(key, destructor);
}

int NativeSetSpecific(pthread_key_t key, const void* value) noexcept
{
    return pthread_setspecific(key, value);
}

Port_ThrException::Exception JoinFailure(int native) noexcept
{
    switch (native) {
    case EINVAL:
        return Port_ThrException::eJoinNotJoinable;
    case ESRCH:
        return Port_ThrException::eJoinNoThread;
    default:
        return Port_ThrException::eJoinFailed;
    }
}

int DetachStatus(int native) noexcept
{
    switch (native) {
    case 0:
        return Port_ThrStatus::eOk;
    case EINVAL:
        return Port_ThrStatus::eNotDetachable;
    default:
        return Port_ThrStatus::eDetachFailed;
    }
}

// ---- what a thread is started with -------------------------------------------

// The smallest stack the platform accepts; a function call on systems where
// it depends on the processor.
std::size_t StackMinimum() noexcept
{
#ifdef PTHREAD_STACK_MIN
    return static_cast<std::size_t>(PTHREAD_STACK_MIN);
#else
    return 16384;
#endif
}

// The stack size a caller asked for, raised to the platform's minimum and
// rounded up to whole pages, as the native interface wants it; 0 when no
// size can satisfy it (rounding would overflow, or the native creation
// would not honour the size).
std::size_t StackBytes(std::size_t asked) noexcept
{
    const std::size_t pageBytes = Port_ThrPlatform::PageSize();
    const std::size_t minimum = StackMinimum();
    const std::size_t bytes = asked < minimum ? minimum : asked;
    if (bytes > SIZE_MAX - (pageBytes - 1))
        return 0;
    const std::size_t rounded = (bytes + pageBytes - 1) / pageBytes * pageBytes;
    return rounded <= Port_ThrPlatform::kStackLimit ? rounded : 0;
}

// Copies `name` into `out` (capacity bytes), cut to `limit` bytes and to
// the capacity; a cut that would fall inside a UTF-8 sequence moves back to
// its lead byte, so no partial character is kept. Names that are not UTF-8
// lose at most three more bytes to the rule.
void CopyName(char* out, std::size_t capacity, const char* name, std::size_t limit) noexcept
{
    if (limit > capacity - 1)
        limit = capacity - 1;
    std::size_t length = 0;
    while (length < limit && name[length] != '\0')
        ++length;
    if (length == limit && name[length] != '\0') {
        // name[length] is the first byte dropped: while it continues a
        // sequence, the sequence's start is dropped with it.
        for (int back = 0; back < 3 && length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80; ++back)
            --length;
    }
    for (std::size_t i = 0; i < length; ++i)
        out[i] = name[i];
    out[length] = '\0';
}

// Native attributes for a thread started with options, destroyed with the
// object; null where the defaults do (no stack size asked for).
class Attributes {
public:
    Attributes() noexcept : mAttributes(), mInitialised(false) {}
    ~Attributes()
    {
        if (mInitialised)
            NativeAttrDestroy(&mAttributes);
    }

    // Throws eThreadCreate when the platform cannot provide the stack.
    const pthread_attr_t* prepare(std::size_t stackSize)
    {
        if (stackSize == 0)
            return nullptr;
        const std::size_t bytes = StackBytes(stackSize);
        if (bytes == 0 || NativeAttrInit(&mAttributes) != 0)
            throw Port_ThrException::eThreadCreate;
        mInitialised = true;
        if (NativeAttrSetStackSize(&mAttributes, bytes) != 0)
            throw Port_ThrException::eThreadCreate;
        return &mAttributes;
    }

private:
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    pthread_attr_t mAttributes;
    bool mInitialised;
};

// Holds a callable the thread is to run until someone else owns it: the
// creator until the thread was created, then the thread's entry frame, so
// that it is destroyed exactly once however construction fails or the
// thread ends. Empty for a start function, which owns nothing.
class OwnedCallable {
public:
    OwnedCallable(void (*destroy)(void*), void* callable) noexcept : mpDestroy(destroy), mpCallable(callable) {}
    ~OwnedCallable()
    {
        if (mpDestroy != nullptr)
            mpDestroy(mpCallable);
    }
    void release() noexcept { mpDestroy = nullptr; }

private:
    OwnedCallable(const OwnedCallable&) = delete;
    OwnedCallable& operator=(const OwnedCallable&) = delete;

    void (*mpDestroy)(void*);
    void* mpCallable;
};

// ---- the end signal ---------------------------------------------------------
//
// A thread the library starts stores its start record in one key of the
// library's own; the key's destructor tells the record that the thread has
// ended. The native library runs that destructor however the thread ends (its
// function returned, it called exit, it was cancelled), after the thread's
// own stack has been unwound. join waits for it on a condition, which is a
// cancellation point that unwinds on every platform, and only then calls the
// native join, which is then short and runs with cancellation off: on some
// platforms a thread cancelled inside the native join is not unwound.

// A joiner re-tests mEnded at least this often, so that an end signal lost
// to a failed lock or broadcast delays a join by no more than this.
const unsigned int kEndPollMilliseconds = 100;

// Marks the end, lets every request in flight reach the thread first (the
// handle is still this thread's until it returns), then wakes the joiners
// and drops the thread's reference. The requests are short: the wait is a
// few yields at most. A failed lock still wakes the joiners; those that miss
// it find mEnded at their next poll.
void ThreadEnded(void* record) noexcept
{
    Port_ThrThreadStart* start = static_cast<Port_ThrThreadStart*>(record);
    start->mEnded.store(true, std::memory_order_seq_cst);
    while (start->mRequestsInFlight.load(std::memory_order_seq_cst) != 0)
        sched_yield();
    const bool locked = start->mEndMutex.lock() == Port_ThrStatus::eOk;
    start->mEndCondition.broadcast();
    if (locked)
        start->mEndMutex.unlock();
    start->release();
}

#if KYR_PORTABILITY_DETACH_WHILE_EXITING_CORRUPTS
// The thread's departure from its entry frame, the last thing it does there,
// where a detach must not meet the thread's exit: from here on the object
// joins instead of detaching (DetachStarted). Skipped, like every
// destructor, by a thread ended natively where that does not unwind.
class Departure {
public:
    explicit Departure(Port_ThrThreadStart* start) noexcept : mpStart(start) {}
    ~Departure()
    {
        mpStart->mDeparting.store(true, std::memory_order_seq_cst);
        while (mpStart->mDetachesInFlight.load(std::memory_order_seq_cst) != 0)
            sched_yield();
    }

private:
    Departure(const Departure&) = delete;
    Departure& operator=(const Departure&) = delete;

    Port_ThrThreadStart* mpStart;
};
#endif

// The end of a thread that could not register its end signal, marked as its
// entry frame is left, by a return or by the unwinding of exit or
// cancellation.
class EndOfFrame {
public:
    EndOfFrame() noexcept : mpStart(nullptr) {}
    ~EndOfFrame()
    {
        if (mpStart != nullptr)
            ThreadEnded(mpStart);
    }
    void mark(Port_ThrThreadStart* start) noexcept { mpStart = start; }

private:
    EndOfFrame(const EndOfFrame&) = delete;
    EndOfFrame& operator=(const EndOfFrame&) = delete;

    Port_ThrThreadStart* mpStart;
};

// Created on first use and never deleted: threads may still be ending when
// the last object goes, and the library is not meant to be unloaded while
// threads it started run.
struct EndKey {
    EndKey()
    {
        if (NativeKeyCreate(&mKey, ThreadEnded) != 0)
            throw Port_ThrException::eThreadCreate;
        gKey = mKey;
        gKeyReady.store(true, std::memory_order_release);
    }
    pthread_key_t mKey;

    // For ThreadFunction, which runs only after a constructor made the key.
    static pthread_key_t gKey;
    static std::atomic<bool> gKeyReady;
};
pthread_key_t EndKey::gKey;
std::atomic<bool> EndKey::gKeyReady(false);

// Throws eThreadCreate while the key cannot be created; a later call tries
// again.
void MakeEndKey()
{
    static const EndKey key;
    (void)key;
}

// Waits until the object's thread has ended, or until it is known that no
// end signal will come. A cancellation point: a cancelled joiner unwinds
// with the end lock released. Throws eJoinFailed when the lock or a wait
// fails.
void WaitForEnd(Port_ThrThreadStart* start)
{
    // A thread joined soon after its start has often not run to its end yet.
    // Letting it run first spares the joiner, where processors are scarce, a
    // block on the end condition followed by another in the native join;
    // where one is free the yield returns at once.
    if (!start->mEnded.load(std::memory_order_acquire))
        sched_yield();
    if (start->mEndMutex.lock() != Port_ThrStatus::eOk)
        throw Port_ThrException::eJoinFailed;
    struct Held {
        Port_ThrMutex* mpMutex;
        ~Held() { mpMutex->unlock(); }
    } held{&start->mEndMutex};
    while (start->mEndSignal.load(std::memory_order_relaxed) && !start->mEnded.load(std::memory_order_acquire)) {
        const int status = start->mEndCondition.timedWait(kEndPollMilliseconds);
        if (status != Port_ThrStatus::eOk && status != Port_ThrStatus::eTimedOut)
            throw Port_ThrException::eJoinFailed;
    }
}

// Milliseconds from `now` until `deadline`, rounded up, at most `cap`.
unsigned int MillisecondsUntil(const timespec& now, const timespec& deadline, unsigned int cap) noexcept
{
    if (!Port_ThrPlatform::Before(now, deadline))
        return 0;
    const long long ns =
        (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    const long long ms = (ns + 999999LL) / 1000000LL;
    return ms < static_cast<long long>(cap) ? static_cast<unsigned int>(ms) : cap;
}

// Waits until the thread of `start` has ended, until the monotonic
// `deadline` if one is given; false when the deadline came first. Each wait
// lasts at most kEndPollMilliseconds, so a lost end signal costs no more.
// An end lock that cannot be taken, or whose wait fails, leaves polls of
// the end mark with sleeps between them. A cancellation point.
bool AwaitEnd(Port_ThrThreadStart* start, const timespec* deadline)
{
    Port_ThrCancel::Test();
    while (!start->mEnded.load(std::memory_order_acquire)) {
        const timespec now = Port_ThrPlatform::MonotonicNow();
        const unsigned int wait =
            deadline != nullptr ? MillisecondsUntil(now, *deadline, kEndPollMilliseconds) : kEndPollMilliseconds;
        if (deadline != nullptr && wait == 0)
            return false;
        bool waited = false;
        if (start->mEndMutex.lock() == Port_ThrStatus::eOk) {
            struct Held {
                Port_ThrMutex* mpMutex;
                ~Held() { mpMutex->unlock(); }
            } held{&start->mEndMutex};
            waited = start->mEnded.load(std::memory_order_acquire)
                     || start->mEndCondition.timedWait(wait) != Port_ThrStatus::eConditionFailed;
        }
        if (!waited)
            Port_ThrCancel::SleepUntil(Port_ThrPlatform::Later(now, 1000000ULL));
    }
    return true;
}

// Holds the object's claim on the native handle while a join waits without
// the object's lock. However the wait ends, by success, by a failure or by
// the joining thread being cancelled, the claim is settled under the lock:
// joined on success, joinable again otherwise (a cancelled or failed native
// join leaves the thread joinable).
class JoinClaim {
public:
    explicit JoinClaim(Port_ThrThreadImp* imp) noexcept : mpImp(imp), mJoined(false) {}

    void joined() noexcept { mJoined = true; }

    // Runs during unwinding too, where throwing is not an option: a failed
    // lock still settles the claim, there being no better choice.
    // Without the lock the store still publishes the claim's end, which is
    // why mHandle is atomic.
    ~JoinClaim()
    {
        const bool locked = mpImp->mMutex.lock() == Port_ThrStatus::eOk;
        mpImp->mHandle.store(mJoined ? Port_ThrThreadImp::eHandleJoined : Port_ThrThreadImp::eHandleJoinable,
                             std::memory_order_release);
        if (locked)
            mpImp->mMutex.unlock();
    }

private:
    JoinClaim(const JoinClaim&) = delete;
    JoinClaim& operator=(const JoinClaim&) = delete;

    Port_ThrThreadImp* mpImp;
    bool mJoined;
};

}  // namespace

// The start record is read before the caller's function runs. A thread that
// ends by exit or cancellation unwinds from inside that function; nothing in
// this frame catches, so the unwind passes through to the native library
// untouched, running only the callable's destruction and the end mark below
// when they are armed, in that order: whoever learns of the end finds the
// callable destroyed.
extern "C" void* ThreadFunction(void* record)
{
    Port_ThrThreadStart* start = static_cast<Port_ThrThreadStart*>(record);
    void* (*function)(void*) = start->mpFunction;
    void* argument = start->mpArg;
    void (*destroy)(void*) = start->mpDestroy;
    start->recordCallingThread();
    if (start->mName[0] != '\0')
        Port_ThrPlatform::NameCurrentThread(start->mName);
    // The key's destructor now owns the thread's reference. Without it no
    // joiner may wait for the end (on a platform that fails to unwind a
    // cancelled thread nothing would mark it): say so, and mark the end from
    // this frame for cancel().
    EndOfFrame end;
    if (!EndKey::gKeyReady.load(std::memory_order_acquire) || NativeSetSpecific(EndKey::gKey, start) != 0) {
        const bool locked = start->mEndMutex.lock() == Port_ThrStatus::eOk;
        start->mEndSignal.store(false, std::memory_order_relaxed);
        if (locked)
            start->mEndMutex.unlock();
        end.mark(start);
    }
#if KYR_PORTABILITY_DETACH_WHILE_EXITING_CORRUPTS
    // Left after the callable is destroyed and before the end mark, which
    // may drop the thread's reference to the record.
    const Departure departure(start);
#endif
    OwnedCallable callable(destroy, argument);
    return Port_ThrCancel::Run(start, function, argument);
}

namespace {

// Every constructor's work. `destroy` non-null: `argument` is a callable
// this owns from the call on, destroyed here when no thread takes it over.
Port_ThrThreadImp* Start(const Port_ThrThread::Options* options, void* (*function)(void*), void* argument,
                         void (*destroy)(void*))
{
    OwnedCallable callable(destroy, argument);
    MakeEndKey();
    std::unique_ptr<Port_ThrThreadImp> imp(KYR_CHECKED_INTERNAL(new Port_ThrThreadImp(function, argument)));
    std::unique_ptr<Port_ThrThreadStart> start;
    try {
        start.reset(KYR_CHECKED_INTERNAL(new Port_ThrThreadStart(function, argument)));
    } catch (Port_ThrException::Exception) {
        throw Port_ThrException::eThreadCreate;
    }
    start->mpDestroy = destroy;
    Attributes attributes;
    const pthread_attr_t* native = nullptr;
    if (options != nullptr) {
        native = attributes.prepare(options->mStackSize);
        if (options->mpName != nullptr)
            CopyName(start->mName, sizeof start->mName, options->mpName, Port_ThrPlatform::ThreadNameLimit());
    }
    if (!start->endLockUsable() || NativeCreate(&imp->mThread, native, start.get()) != 0)
        throw Port_ThrException::eThreadCreate;  // never started: nobody else holds a reference
    // The thread owns the callable now.
    callable.release();
    imp->mpStart = start.release();
    imp->mState = Port_ThrThreadImp::eRunning;
    return imp.release();
}

// Detaches the object's thread. Where a detach must not meet the thread's
// exit (KYR_PORTABILITY_DETACH_WHILE_EXITING_CORRUPTS), a thread that has
// left its entry frame is joined instead: the native join waits out the
// exit, which is short by then, and leaves the handle as reaped as a detach
// would. The join runs with native cancellation off, like join()'s.
int DetachStarted(Port_ThrThreadImp* imp) noexcept
{
#if !KYR_PORTABILITY_DETACH_WHILE_EXITING_CORRUPTS
    return NativeDetach(imp->mThread);
#else
    Port_ThrThreadStart* start = imp->mpStart;
    // The thread itself, past its entry frame (a thread-specific value's
    // destructor that destroys the thread's own object), cannot join
    // itself; it still runs inside its start wrapper, before the point the
    // fault needs, so its own detach is safe.
    if (NativeEqual(imp->mThread, NativeSelf()))
        return NativeDetach(imp->mThread);
    start->mDetachesInFlight.fetch_add(1, std::memory_order_seq_cst);
    const bool departed = start->mDeparting.load(std::memory_order_seq_cst);
    const int detached = departed ? 0 : NativeDetach(imp->mThread);
    start->mDetachesInFlight.fetch_sub(1, std::memory_order_seq_cst);
    if (!departed)
        return detached;
    const int previous = Port_ThrCancel::Disable();
    const int joined = NativeJoin(imp->mThread, nullptr);
    Port_ThrCancel::Restore(previous);
    return joined;
#endif
}

// Detaching a handle that is still ours is what keeps a thread that was never
// joined (after cancel(), say) from holding its native resources for the
// life of the process; nobody can join it once the object is gone. The
// result is ignored: a destructor has nobody to report to.
void Discard(Port_ThrThreadImp* imp) noexcept
{
    if (imp == nullptr)
        return;
    if (imp->mHandle.load(std::memory_order_acquire) == Port_ThrThreadImp::eHandleJoinable)
        DetachStarted(imp);
    imp->mpStart->release();
    delete imp;
}

}  // namespace

Port_ThrThread::Port_ThrThread(void* (*function)(void*), void* argument)
    : mpImp(Start(nullptr, function, argument, nullptr))
{
}

Port_ThrThread::Port_ThrThread(const Options& options, void* (*function)(void*), void* argument)
    : mpImp(Start(&options, function, argument, nullptr))
{
}

Port_ThrThread::Port_ThrThread(const Options* options, void* (*entry)(void*), void* callable, void (*destroy)(void*))
    : mpImp(Start(options, entry, callable, destroy))
{
}

Port_ThrThread::Port_ThrThread(Port_ThrThread&& other) noexcept : mpImp(other.mpImp)
{
    other.mpImp = nullptr;
}

Port_ThrThread& Port_ThrThread::operator=(Port_ThrThread&& other) noexcept
{
    if (this != &other) {
        Discard(mpImp);
        mpImp = other.mpImp;
        other.mpImp = nullptr;
    }
    return *this;
}

Port_ThrThread::~Port_ThrThread()
{
    Discard(mpImp);
    mpImp = nullptr;
}

void* Port_ThrThread::join()
{
    Port_ThrThreadImp* imp = mpImp;
    if (imp == nullptr)
        throw Port_ThrException::eJoinNoThread;
    {
        Guard guard(&imp->mMutex);
        // Tested first: a detached or cancelled thread is never waited for,
        // so its own join of itself has nothing to refuse and is null too.
        if (imp->mState == Port_ThrThreadImp::eDetached || imp->mState == Port_ThrThreadImp::eCancelled)
            return nullptr;
        // A thread joining itself would wait for its own end, and POSIX
        // leaves the native join of the calling thread undefined (it may
        // deadlock): refuse it before any claim, leaving the handle to others.
        if (NativeEqual(imp->mThread, NativeSelf()))
            throw Port_ThrException::eJoinFailed;
        // A joined handle may already name another thread, and a second
        // concurrent native join is undefined: refuse both.
        if (imp->mHandle.load(std::memory_order_acquire) != Port_ThrThreadImp::eHandleJoinable)
            throw Port_ThrException::eJoinNoThread;
        imp->mHandle.store(Port_ThrThreadImp::eHandleJoining, std::memory_order_release);
        KYR_CHECKED(imp->mJoinerNumber = Port_ThrChecked::SelfNumber();)
    }
    JoinClaim claim(imp);
    // A join stays a cancellation point even when the thread has ended.
    Port_ThrCancel::Test();
    WaitForEnd(imp->mpStart);
    void* value = nullptr;
    const int previous = Port_ThrCancel::Disable();
    const int native = NativeJoin(imp->mThread, &value);
    Port_ThrCancel::Restore(previous);
    if (native != 0)
        throw JoinFailure(native);
    claim.joined();
    return value;
}

int Port_ThrThread::detach()
{
    Port_ThrThreadImp* imp = mpImp;
    if (imp == nullptr)
        return Port_ThrStatus::eNotDetachable;
    Guard guard(&imp->mMutex);
    KYR_CHECKED(if (imp->mHandle.load(std::memory_order_acquire) == Port_ThrThreadImp::eHandleJoining)
                    Port_ThrChecked::Fail("Port_ThrThread::detach",
                                          "thread %u waits in join on this object (the calling thread is %u)",
                                          imp->mJoinerNumber, Port_ThrChecked::SelfNumber());)
    imp->mState = Port_ThrThreadImp::eDetached;
    // Detaching again, or after a join, would hand the native library a
    // handle it may already have reused; not joinable is the true answer.
    if (imp->mHandle.load(std::memory_order_acquire) != Port_ThrThreadImp::eHandleJoinable)
        return Port_ThrStatus::eNotDetachable;
    imp->mHandle.store(Port_ThrThreadImp::eHandleDetached, std::memory_order_release);
    return DetachStatus(DetachStarted(imp));
}

void Port_ThrThread::exit(void* value)
{
    if (mpImp != nullptr) {
        Guard guard(&mpImp->mMutex);
        mpImp->mState = Port_ThrThreadImp::eExited;
    }
    Port_ThrCancel::Exit(value);
}

// The handle names the object's thread only until that thread has been
// joined, or has ended while detached; after that the platform may give it to
// a new thread. The request counts itself in flight before it tests for the
// end, so the thread cannot finish ending while it is sent (see
// mRequestsInFlight).
void Port_ThrThread::cancel()
{
    Port_ThrThreadImp* imp = mpImp;
    if (imp == nullptr)
        return;
    Port_ThrThreadStart* start = imp->mpStart;
    Guard guard(&imp->mMutex);
    imp->mState = Port_ThrThreadImp::eCancelled;
    if (imp->mHandle.load(std::memory_order_acquire) == Port_ThrThreadImp::eHandleJoined)
        return;
    start->mRequestsInFlight.fetch_add(1, std::memory_order_seq_cst);
    if (!start->mEnded.load(std::memory_order_seq_cst))
        Port_ThrCancel::Request(start, imp->mThread);
    start->mRequestsInFlight.fetch_sub(1, std::memory_order_seq_cst);
}

std::unique_ptr<Port_ThrThreadID> Port_ThrThread::getID()
{
    if (mpImp == nullptr)
        return std::unique_ptr<Port_ThrThreadID>();
    return std::unique_ptr<Port_ThrThreadID>(new Port_ThrThreadIDImp(mpImp->mThread, mpImp->mpStart));
}

bool Port_ThrThread::equal(const Port_ThrThread& other) const
{
    if (mpImp == nullptr || other.mpImp == nullptr)
        return false;
    return NativeEqual(mpImp->mThread, other.mpImp->mThread);
}

bool Port_ThrThread::operator==(const Port_ThrThread& other) const
{
    return equal(other);
}

void Port_ThrThread::testCancel()
{
    Port_ThrCancel::Test();
}

void Port_ThrThread::enableCancelState()
{
    Port_ThrCancel::Enable();
}

void Port_ThrThread::disableCancelState()
{
    Port_ThrCancel::Disable();
}

void Port_ThrThread::sleep(unsigned int milliseconds)
{
    sleepNanoseconds(milliseconds * 1000000ULL);
}

void Port_ThrThread::sleepNanoseconds(unsigned long long nanoseconds)
{
    Port_ThrCancel::SleepUntil(Port_ThrPlatform::Later(Port_ThrPlatform::MonotonicNow(), nanoseconds));
}

void Port_ThrThread::yield()
{
    Port_ThrCancel::YieldPoint();
}

void Port_ThrThread::waitForEnd()
{
    waitForEndNanoseconds(~0ULL);
}

// The longest timeout is no deadline at all: some 584 years.
bool Port_ThrThread::waitForEndNanoseconds(unsigned long long nanoseconds)
{
    Port_ThrThreadImp* imp = mpImp;
    if (imp == nullptr)
        return true;
    // An ended thread's handle may name the calling thread by now.
    if (!imp->mpStart->mEnded.load(std::memory_order_acquire) && NativeEqual(imp->mThread, NativeSelf()))
        throw Port_ThrException::eJoinFailed;
    if (nanoseconds == ~0ULL)
        return AwaitEnd(imp->mpStart, nullptr);
    const timespec deadline = Port_ThrPlatform::Later(Port_ThrPlatform::MonotonicNow(), nanoseconds);
    return AwaitEnd(imp->mpStart, &deadline);
}

Port_ThrThread::Identity Port_ThrThread::getIdentity() const noexcept
{
    return mpImp != nullptr ? Identity(mpImp->mpStart->number()) : Identity();
}

Port_ThrThread::Identity Port_ThrThread::getCurrentIdentity() noexcept
{
    return Identity(Port_ThrPlatform::CurrentThreadNumber());
}

bool Port_ThrThread::copyNativeHandle(void* out, std::size_t size) const noexcept
{
    if (mpImp == nullptr || size != sizeof mpImp->mThread)
        return false;
    std::memcpy(out, &mpImp->mThread, sizeof mpImp->mThread);
    return true;
}

std::ostream& operator<<(std::ostream& out, Port_ThrThread::Identity identity)
{
    return out << identity.number();
}

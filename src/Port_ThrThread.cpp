// The thread object and the entry trampoline of the threads it starts.

#include "Port_ThrThread.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "Port_ThrChecked.h"
#include "Port_ThrGuard.h"
#include "Port_ThrThreadIDImp.h"
#include "Port_ThrThreadImp.h"

using Guard = Port_ThrGuard<Port_ThrMutex>;

namespace {

int NativeCreate(pthread_t* thread, Port_ThrThreadStart* start) noexcept
{
    return pthread_create(thread, nullptr, ThreadFunction, start);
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

// The request's result is not reported: the caller cannot act on it, and the
// thread may legitimately have ended already.
void NativeCancel(pthread_t thread) noexcept
{
    pthread_cancel(thread);
}

// Unwinds the calling thread's stack; never returns.
[[noreturn]] void NativeExit(void* value)
{
    pthread_exit(value);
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

// A cancellation point: may unwind the caller.
void NativeTestCancel()
{
    pthread_testcancel();
}

// Setting a valid state or type cannot fail, so the results are not kept.
// Returns the state that was in force.
int NativeSetCancelState(int state) noexcept
{
    int previous = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(state, &previous);
    return previous;
}

void NativeSetCancelType(int type) noexcept
{
    int previous;
    pthread_setcanceltype(type, &previous);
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
    while (start->mEndSignal && !start->mEnded.load(std::memory_order_acquire)) {
        const int status = start->mEndCondition.timedWait(kEndPollMilliseconds);
        if (status != Port_ThrStatus::eOk && status != Port_ThrStatus::eTimedOut)
            throw Port_ThrException::eJoinFailed;
    }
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
    ~JoinClaim()
    {
        const bool locked = mpImp->mMutex.lock() == Port_ThrStatus::eOk;
        mpImp->mHandle = mJoined ? Port_ThrThreadImp::eHandleJoined : Port_ThrThreadImp::eHandleJoinable;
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
// untouched, running only the end mark below when it is armed.
extern "C" void* ThreadFunction(void* record)
{
    Port_ThrThreadStart* start = static_cast<Port_ThrThreadStart*>(record);
    void* (*function)(void*) = start->mpFunction;
    void* argument = start->mpArg;
    start->recordCallingThread();
    // The key's destructor now owns the thread's reference. Without it no
    // joiner may wait for the end (on a platform that fails to unwind a
    // cancelled thread nothing would mark it): say so, and mark the end from
    // this frame for cancel().
    EndOfFrame end;
    if (!EndKey::gKeyReady.load(std::memory_order_acquire) || NativeSetSpecific(EndKey::gKey, start) != 0) {
        const bool locked = start->mEndMutex.lock() == Port_ThrStatus::eOk;
        start->mEndSignal = false;
        if (locked)
            start->mEndMutex.unlock();
        end.mark(start);
    }
    function(argument);
    return nullptr;
}

Port_ThrThread::Port_ThrThread(void* (*function)(void*), void* argument) : mpImp(nullptr)
{
    MakeEndKey();
    std::unique_ptr<Port_ThrThreadImp> imp(KYR_CHECKED_INTERNAL(new Port_ThrThreadImp(function, argument)));
    std::unique_ptr<Port_ThrThreadStart> start;
    try {
        start.reset(KYR_CHECKED_INTERNAL(new Port_ThrThreadStart(function, argument)));
    } catch (Port_ThrException::Exception) {
        throw Port_ThrException::eThreadCreate;
    }
    if (!start->endLockUsable() || NativeCreate(&imp->mThread, start.get()) != 0)
        throw Port_ThrException::eThreadCreate;  // never started: nobody else holds a reference
    imp->mpStart = start.release();
    imp->mState = Port_ThrThreadImp::eRunning;
    mpImp = imp.release();
}

// Detaching a handle that is still ours is what keeps a thread that was never
// joined (after cancel(), say) from holding its native resources for the
// life of the process; nobody can join it once the object is gone. The
// result is ignored: a destructor has nobody to report to.
Port_ThrThread::~Port_ThrThread()
{
    if (mpImp != nullptr) {
        if (mpImp->mHandle == Port_ThrThreadImp::eHandleJoinable)
            NativeDetach(mpImp->mThread);
        mpImp->mpStart->release();
        delete mpImp;
        mpImp = nullptr;
    }
}

void* Port_ThrThread::join()
{
    Port_ThrThreadImp* imp = mpImp;
    {
        Guard guard(&imp->mMutex);
        if (imp->mState == Port_ThrThreadImp::eDetached || imp->mState == Port_ThrThreadImp::eCancelled)
            return nullptr;
        // A joined handle may already name another thread, and a second
        // concurrent native join is undefined: refuse both.
        if (imp->mHandle != Port_ThrThreadImp::eHandleJoinable)
            throw Port_ThrException::eJoinNoThread;
        imp->mHandle = Port_ThrThreadImp::eHandleJoining;
        KYR_CHECKED(imp->mJoinerNumber = Port_ThrChecked::SelfNumber();)
    }
    JoinClaim claim(imp);
    // A join stays a cancellation point even when the thread has ended.
    NativeTestCancel();
    // A thread joining itself would wait for its own end: the native join
    // answers it at once instead.
    if (!NativeEqual(imp->mThread, NativeSelf()))
        WaitForEnd(imp->mpStart);
    void* value = nullptr;
    const int previous = NativeSetCancelState(PTHREAD_CANCEL_DISABLE);
    const int native = NativeJoin(imp->mThread, &value);
    NativeSetCancelState(previous);
    if (native != 0)
        throw JoinFailure(native);
    claim.joined();
    return value;
}

int Port_ThrThread::detach()
{
    Port_ThrThreadImp* imp = mpImp;
    Guard guard(&imp->mMutex);
    KYR_CHECKED(if (imp->mHandle == Port_ThrThreadImp::eHandleJoining) Port_ThrChecked::Fail(
                    "Port_ThrThread::detach", "thread %u waits in join on this object (the calling thread is %u)",
                    imp->mJoinerNumber, Port_ThrChecked::SelfNumber());)
    imp->mState = Port_ThrThreadImp::eDetached;
    // Detaching again, or after a join, would hand the native library a
    // handle it may already have reused; not joinable is the true answer.
    if (imp->mHandle != Port_ThrThreadImp::eHandleJoinable)
        return Port_ThrStatus::eNotDetachable;
    imp->mHandle = Port_ThrThreadImp::eHandleDetached;
    return DetachStatus(NativeDetach(imp->mThread));
}

void Port_ThrThread::exit(void* value)
{
    {
        Guard guard(&mpImp->mMutex);
        mpImp->mState = Port_ThrThreadImp::eExited;
    }
    NativeExit(value);
}

// The handle names the object's thread only until that thread has been
// joined, or has ended while detached; after that the platform may give it to
// a new thread. The request counts itself in flight before it tests for the
// end, so the thread cannot finish ending while it is sent (see
// mRequestsInFlight).
void Port_ThrThread::cancel()
{
    Port_ThrThreadImp* imp = mpImp;
    Port_ThrThreadStart* start = imp->mpStart;
    Guard guard(&imp->mMutex);
    imp->mState = Port_ThrThreadImp::eCancelled;
    if (imp->mHandle == Port_ThrThreadImp::eHandleJoined)
        return;
    start->mRequestsInFlight.fetch_add(1, std::memory_order_seq_cst);
    if (!start->mEnded.load(std::memory_order_seq_cst))
        NativeCancel(imp->mThread);
    start->mRequestsInFlight.fetch_sub(1, std::memory_order_seq_cst);
}

std::unique_ptr<Port_ThrThreadID> Port_ThrThread::getID()
{
    return std::unique_ptr<Port_ThrThreadID>(new Port_ThrThreadIDImp(mpImp->mThread, mpImp->mpStart));
}

bool Port_ThrThread::equal(const Port_ThrThread& other) const
{
    return NativeEqual(mpImp->mThread, other.mpImp->mThread);
}

bool Port_ThrThread::operator==(const Port_ThrThread& other) const
{
    return equal(other);
}

void Port_ThrThread::testCancel()
{
    NativeTestCancel();
}

void Port_ThrThread::enableCancelState()
{
    NativeSetCancelType(PTHREAD_CANCEL_DEFERRED);
    NativeSetCancelState(PTHREAD_CANCEL_ENABLE);
}

void Port_ThrThread::disableCancelState()
{
    NativeSetCancelState(PTHREAD_CANCEL_DISABLE);
}

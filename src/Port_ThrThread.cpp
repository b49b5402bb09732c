// The thread object and the entry trampoline of the threads it starts.

#include "Port_ThrThread.h"

#include <cerrno>
#include <memory>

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

// A cancellation point: may unwind the caller.
void NativeTestCancel()
{
    pthread_testcancel();
}

// Setting a valid state or type cannot fail, so the results are not kept.
void NativeSetCancelState(int state) noexcept
{
    int previous;
    pthread_setcancelstate(state, &previous);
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

// The start record is read and released before the caller's function runs:
// a thread that ends by exit or cancellation unwinds from inside that
// function and leaves nothing behind here. Nothing in this frame catches, so
// the unwind passes through to the native library untouched.
extern "C" void* ThreadFunction(void* record)
{
    Port_ThrThreadStart* start = static_cast<Port_ThrThreadStart*>(record);
    void* (*function)(void*) = start->mpFunction;
    void* argument = start->mpArg;
    start->recordCallingThread();
    start->release();
    function(argument);
    return nullptr;
}

Port_ThrThread::Port_ThrThread(void* (*function)(void*), void* argument) : mpImp(nullptr)
{
    std::unique_ptr<Port_ThrThreadImp> imp(new Port_ThrThreadImp(function, argument));
    imp->mpStart = new Port_ThrThreadStart(function, argument);
    if (NativeCreate(&imp->mThread, imp->mpStart) != 0) {
        // Never started, so nobody else holds a reference.
        delete imp->mpStart;
        throw Port_ThrException::eThreadCreate;
    }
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
    }
    JoinClaim claim(imp);
    void* value = nullptr;
    const int native = NativeJoin(imp->mThread, &value);
    if (native != 0)
        throw JoinFailure(native);
    claim.joined();
    return value;
}

int Port_ThrThread::detach()
{
    Port_ThrThreadImp* imp = mpImp;
    Guard guard(&imp->mMutex);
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

void Port_ThrThread::cancel()
{
    Port_ThrThreadImp* imp = mpImp;
    Guard guard(&imp->mMutex);
    imp->mState = Port_ThrThreadImp::eCancelled;
    // A joined thread is gone and its handle may name another one by now.
    if (imp->mHandle != Port_ThrThreadImp::eHandleJoined)
        NativeCancel(imp->mThread);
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

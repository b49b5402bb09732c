// Thread identifiers and the start record that carries a new thread's number.

#include "Port_ThrThreadID.h"

#include <cstdio>

#include "Port_ThrPlatform.h"
#include "Port_ThrThreadIDImp.h"

namespace {

pthread_t NativeSelf() noexcept
{
    return pthread_self();
}

bool NativeEqual(pthread_t a, pthread_t b) noexcept
{
    return pthread_equal(a, b) != 0;
}

}  // namespace

// ---- Port_ThrThreadStart ---------------------------------------------------

Port_ThrThreadStart::Port_ThrThreadStart(void* (*function)(void*), void* argument)
    : mpFunction(function), mpArg(argument), mEndMutex(), mEndCondition(&mEndMutex), mEnded(false),
      mRequestsInFlight(0), mEndSignal(true),
#if KYR_PORTABILITY_DETACH_WHILE_EXITING_CORRUPTS
      mDeparting(false), mDetachesInFlight(0),
#endif
      mpDestroy(nullptr), mName(), mNumber(static_cast<int>(Port_ThrPlatform::NumberForNewThread())), mRefs(2)
{
}

// Nobody else knows the record yet, so a trylock that is refused can only be
// the answer of a mutex that failed to initialise.
bool Port_ThrThreadStart::endLockUsable() noexcept
{
    const int status = mEndMutex.trylock();
    if (status == Port_ThrStatus::eOk)
        mEndMutex.unlock();
    return status != Port_ThrStatus::eMutexInvalid;
}

// Thread creation never waits for this: the common case, nobody asking yet,
// costs one atomic exchange and no system call.
void Port_ThrThreadStart::recordCallingThread() noexcept
{
    // A number the creator could assign is there already; only the thread's
    // own view of it is left to set.
    const int assigned = mNumber.load(std::memory_order_relaxed);
    const unsigned int own =
        Port_ThrPlatform::AdoptThreadNumber(assigned > 0 ? static_cast<unsigned int>(assigned) : 0U);
    if (assigned > 0)
        return;
    const int previous = mNumber.exchange(static_cast<int>(own), std::memory_order_release);
    if (previous == eWaited)
        Port_ThrPlatform::WakeAll(&mNumber);
}

unsigned int Port_ThrThreadStart::number() noexcept
{
    int current = mNumber.load(std::memory_order_acquire);
    while (current == eUnknown || current == eWaited) {
        // Announce the sleeper so that the recording thread wakes it.
        if (current == eUnknown && !mNumber.compare_exchange_strong(current, eWaited, std::memory_order_acquire)) {
            continue;
        }
        Port_ThrPlatform::WaitWhile(&mNumber, eWaited);
        current = mNumber.load(std::memory_order_acquire);
    }
    return static_cast<unsigned int>(current);
}

void Port_ThrThreadStart::retain() noexcept
{
    mRefs.fetch_add(1, std::memory_order_relaxed);
}

void Port_ThrThreadStart::release() noexcept
{
    if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// ---- Port_ThrThreadID ------------------------------------------------------

Port_ThrThreadID::~Port_ThrThreadID() {}

std::unique_ptr<Port_ThrThreadID> Port_ThrThreadID::getID()
{
    return std::unique_ptr<Port_ThrThreadID>(
        new Port_ThrThreadIDImp(NativeSelf(), Port_ThrPlatform::CurrentThreadNumber()));
}

// ---- Port_ThrThreadIDImp ---------------------------------------------------

Port_ThrThreadIDImp::Port_ThrThreadIDImp(pthread_t thread, unsigned int number) noexcept
    : mThread(thread), mNumber(number), mpStart(nullptr)
{
}

Port_ThrThreadIDImp::Port_ThrThreadIDImp(pthread_t thread, Port_ThrThreadStart* start) noexcept
    : mThread(thread), mNumber(0), mpStart(start)
{
    mpStart->retain();
}

Port_ThrThreadIDImp::Port_ThrThreadIDImp(const Port_ThrThreadIDImp& other) noexcept
    : Port_ThrThreadID(other), mThread(other.mThread), mNumber(other.mNumber), mpStart(other.mpStart)
{
    if (mpStart != nullptr)
        mpStart->retain();
}

Port_ThrThreadIDImp::~Port_ThrThreadIDImp()
{
    if (mpStart != nullptr)
        mpStart->release();
}

int Port_ThrThreadIDImp::asString(char* buffer, unsigned int size)
{
    // 10 digits of a 32-bit number and the terminator fit in 11 bytes; the
    // contract asks for 12 so that callers size buffers the same everywhere.
    if (buffer == nullptr || size <= 11)
        return Port_ThrStatus::eBadBuffer;
    const unsigned int number = mpStart != nullptr ? mpStart->number() : mNumber;
    const int written = std::snprintf(buffer, size, "%u", number);
    return written >= 0 && static_cast<unsigned int>(written) < size ? static_cast<int>(Port_ThrStatus::eOk)
                                                                     : static_cast<int>(Port_ThrStatus::eBadBuffer);
}

bool Port_ThrThreadIDImp::equal(const Port_ThrThreadID& other) const
{
    const Port_ThrThreadIDImp* imp = dynamic_cast<const Port_ThrThreadIDImp*>(&other);
    return imp != nullptr && NativeEqual(mThread, imp->mThread);
}

bool Port_ThrThreadIDImp::operator==(const Port_ThrThreadID& other) const
{
    return equal(other);
}

// Thread identifiers and the start record that carries a new thread's number.

#include "Port_ThrThreadID.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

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

// The operating-system number of the calling thread; never fails.
unsigned int NativeThreadNumber() noexcept
{
    return static_cast<unsigned int>(gettid());
}

// Sleeps while *word still holds `expected`; returns at once otherwise, and
// may return early: callers re-test. Not a cancellation point.
void NativeWaitWhile(std::atomic<int>* word, int expected) noexcept
{
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex word must be a plain int");
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void NativeWakeAll(std::atomic<int>* word) noexcept
{
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

}  // namespace

// ---- Port_ThrThreadStart ---------------------------------------------------

Port_ThrThreadStart::Port_ThrThreadStart(void* (*function)(void*), void* argument) noexcept
    : mpFunction(function), mpArg(argument), mNumber(eUnknown), mRefs(2)
{
}

// Thread creation never waits for this: the common case, nobody asking yet,
// costs one atomic exchange and no system call.
void Port_ThrThreadStart::recordCallingThread() noexcept
{
    const int previous = mNumber.exchange(static_cast<int>(NativeThreadNumber()), std::memory_order_release);
    if (previous == eWaited)
        NativeWakeAll(&mNumber);
}

unsigned int Port_ThrThreadStart::number() noexcept
{
    int current = mNumber.load(std::memory_order_acquire);
    while (current == eUnknown || current == eWaited) {
        // Announce the sleeper so that the recording thread wakes it.
        if (current == eUnknown && !mNumber.compare_exchange_strong(current, eWaited, std::memory_order_acquire)) {
            continue;
        }
        NativeWaitWhile(&mNumber, eWaited);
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
    return std::unique_ptr<Port_ThrThreadID>(new Port_ThrThreadIDImp(NativeSelf(), NativeThreadNumber()));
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

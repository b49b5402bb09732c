// Cancellation in the library's own mode: the threads the library starts
// are cancelled, and exit, by an exception of the library's that unwinds
// them to their entry, on every platform, whether or not its native
// cancellation unwinds. No native request is sent; the native waits are
// never acted on by the platform here, since nobody asks it to.
//
// A request marks the thread and wakes the library wait it is in (see
// ThreadState). The wake-up is a broadcast on the waiter's condition, made
// while holding the waiter's mutex when the mutex can be had without
// waiting: a broadcast made then cannot fall between the waiter's test of
// the mark and its block in the native wait, since the waiter holds that
// mutex throughout. The requester may hold the mutex itself (a thread
// cancelling a worker under the lock they share) or another thread may, so
// it never blocks on it; a broadcast made without the mutex can be lost in
// that window, and so a waiter never blocks longer than kPollNanoseconds
// before it tests the mark again. A request therefore takes effect at once
// in the common case, and within that bound always.

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <exception>

#include "Port_ThrCancel.h"
#include "Port_ThrPlatform.h"
#include "Port_ThrThreadIDImp.h"

namespace {

using Port_ThrCancel::ThreadState;
using Port_ThrCancel::WaitSite;

// Thrown to unwind a cancelled thread, and an exiting one, to its entry.
// Deliberately no std::exception: a handler for those must not swallow
// them. A handler that catches everything sees them, and must rethrow.
struct CancelUnwind {};
struct ExitUnwind {
    void* mValue;
};

// The longest a cancellable thread blocks in one native wait before it
// tests its mark again: the bound on how late a request whose wake-up was
// lost takes effect.
const unsigned long long kPollNanoseconds = 100ULL * 1000000ULL;

// What Disable() returns: which of the two states was off.
const int kNativeOff = 1;
const int kLibraryOff = 2;

// The calling thread's start record, for threads the library started, from
// their entry until their function has returned or been unwound; null
// otherwise. Only such threads can be cancelled.
thread_local Port_ThrThreadStart* tCurrent = nullptr;

ThreadState* Current() noexcept
{
    Port_ThrThreadStart* start = tCurrent;
    return start != nullptr ? &start->mCancel : nullptr;
}

// A request is acted on only while no exception is in flight: a thread
// already unwinding (a destructor waiting during the unwinding of a
// cancellation, say) would end the process by throwing again. Its waits are
// then plain native waits, as when cancellation is off; a thread that caught
// the unwinding and carried on meets the request again at its next
// cancellation point.
bool MayAct() noexcept
{
    return std::uncaught_exceptions() == 0;
}

// Acts on the calling thread's request: unwinds it, or returns when it
// cannot (another exception is in flight).
void ActOn(const ThreadState* state)
{
    if (state->mRequested.load(std::memory_order_seq_cst) && MayAct())
        throw CancelUnwind();
}

// The wait of `state`'s thread, published for the requests for as long as
// this lives. Withdrawing it waits for the requests that may have read it:
// they are a trylock, a broadcast and an unlock from done.
class Published {
public:
    Published(ThreadState* state, const WaitSite* site) noexcept : mpState(state)
    {
        mpState->mpWaitingOn.store(site, std::memory_order_seq_cst);
    }
    ~Published()
    {
        mpState->mpWaitingOn.store(nullptr, std::memory_order_seq_cst);
        while (mpState->mWakesInFlight.load(std::memory_order_seq_cst) != 0)
            Port_ThrPlatform::Relinquish();
    }

private:
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    ThreadState* mpState;
};

int NativeWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline)
{
    return deadline != nullptr ? Port_ThrPlatform::ConditionTimedWait(cond, mutex, *deadline)
                               : pthread_cond_wait(cond, mutex);
}

// Every condition wait of the library. `deadline` null: none. A wait of a
// thread that can be cancelled and has cancellation on is made of native
// waits of at most kPollNanoseconds, between which the mark is tested; it
// ends with ETIMEDOUT only at its own deadline.
int Wait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline)
{
    ThreadState* state = Current();
    if (state == nullptr || state->mDisabled)
        return NativeWait(cond, mutex, deadline);
    if (state->mRequested.load(std::memory_order_seq_cst)) {
        if (MayAct())
            throw CancelUnwind();
        return NativeWait(cond, mutex, deadline);
    }
    const WaitSite site{cond, mutex};
    int native = 0;
    {
        const Published published(state, &site);
        while (!state->mRequested.load(std::memory_order_seq_cst)) {
            timespec until = Port_ThrPlatform::Later(Port_ThrPlatform::MonotonicNow(), kPollNanoseconds);
            const bool last = deadline != nullptr && !Port_ThrPlatform::Before(until, *deadline);
            if (last)
                until = *deadline;
            native = Port_ThrPlatform::ConditionTimedWait(cond, mutex, until);
            if (native != ETIMEDOUT || last)
                break;
            native = 0;
        }
    }
    ActOn(state);
    return native;
}

// A place to sleep in that a request can wake: one for the process, since
// requests to sleepers are rare and wake every sleeper only to make it test
// its deadline again. Usable once its condition could be made.
struct SleepRoom {
    SleepRoom() noexcept
        : mMutex(), mCondition(),
          mUsable(pthread_mutex_init(&mMutex, nullptr) == 0 && Port_ThrPlatform::ConditionInit(&mCondition) == 0)
    {
    }
    pthread_mutex_t mMutex;
    pthread_cond_t mCondition;
    bool mUsable;
};

SleepRoom& Room() noexcept
{
    static SleepRoom room;
    return room;
}

}  // namespace

namespace Port_ThrCancel {

int ConditionWait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    return Wait(cond, mutex, nullptr);
}

int ConditionTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline)
{
    return Wait(cond, mutex, &deadline);
}

// The native test stays: a request the application sent natively is the
// platform's to act on.
void Test()
{
    const ThreadState* state = Current();
    if (state != nullptr && !state->mDisabled)
        ActOn(state);
    pthread_testcancel();
}

// A sleep that cannot be woken (the room's condition could not be made, or
// its wait fails) still acts on a request at least every kPollNanoseconds.
void SleepUntil(const timespec& deadline)
{
    ThreadState* state = Current();
    if (state == nullptr || state->mDisabled) {
        pthread_testcancel();
        Port_ThrPlatform::SleepUntil(deadline);
        return;
    }
    ActOn(state);
    SleepRoom& room = Room();
    bool wakeable = room.mUsable && pthread_mutex_lock(&room.mMutex) == 0;
    if (wakeable) {
        struct Held {
            pthread_mutex_t* mpMutex;
            ~Held() { pthread_mutex_unlock(mpMutex); }
        } held{&room.mMutex};
        while (Port_ThrPlatform::Before(Port_ThrPlatform::MonotonicNow(), deadline)) {
            const int native = Wait(&room.mCondition, &room.mMutex, &deadline);
            if (native != 0 && native != ETIMEDOUT) {
                wakeable = false;
                break;
            }
        }
    }
    if (wakeable)
        return;
    for (;;) {
        ActOn(state);
        const timespec now = Port_ThrPlatform::MonotonicNow();
        if (!Port_ThrPlatform::Before(now, deadline))
            return;
        const timespec poll = Port_ThrPlatform::Later(now, kPollNanoseconds);
        Port_ThrPlatform::SleepUntil(Port_ThrPlatform::Before(poll, deadline) ? poll : deadline);
    }
}

void YieldPoint()
{
    Test();
    Port_ThrPlatform::Relinquish();
}

// The native state is switched along with the library's, so that what the
// library promises with cancellation off (a barrier waits it out) holds for
// a request sent natively by the application too, and for threads the
// library did not start. Setting a valid state or type cannot fail.
int Disable() noexcept
{
    int native = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &native);
    int previous = native == PTHREAD_CANCEL_DISABLE ? kNativeOff : 0;
    ThreadState* state = Current();
    if (state != nullptr) {
        if (state->mDisabled)
            previous |= kLibraryOff;
        state->mDisabled = true;
    }
    return previous;
}

void Restore(int previous) noexcept
{
    int ignored;
    pthread_setcancelstate((previous & kNativeOff) != 0 ? PTHREAD_CANCEL_DISABLE : PTHREAD_CANCEL_ENABLE, &ignored);
    ThreadState* state = Current();
    if (state != nullptr)
        state->mDisabled = (previous & kLibraryOff) != 0;
}

void Enable() noexcept
{
    int ignored;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &ignored);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &ignored);
    ThreadState* state = Current();
    if (state != nullptr)
        state->mDisabled = false;
}

// The mark comes first: a waiter woken before it would test, find nothing
// and wait again. The mutex is taken only if it is free (see the top of
// this file); its unlock's and the broadcast's results are ignored: a lost
// wake-up is covered by the waiter's poll.
void Request(Port_ThrThreadStart* start, pthread_t) noexcept
{
    ThreadState& state = start->mCancel;
    state.mRequested.store(true, std::memory_order_seq_cst);
    state.mWakesInFlight.fetch_add(1, std::memory_order_seq_cst);
    const WaitSite* site = state.mpWaitingOn.load(std::memory_order_seq_cst);
    if (site != nullptr) {
        const bool locked = pthread_mutex_trylock(site->mpMutex) == 0;
        pthread_cond_broadcast(site->mpCondition);
        if (locked)
            pthread_mutex_unlock(site->mpMutex);
    }
    state.mWakesInFlight.fetch_sub(1, std::memory_order_seq_cst);
}

// A thread the library did not start has no entry of the library's to
// unwind to, nor one that is unwinding already: those end natively.
void Exit(void* value)
{
    if (tCurrent != nullptr && MayAct())
        throw ExitUnwind{value};
    pthread_exit(value);
    // Not reached; winpthreads does not declare pthread_exit as not returning.
    std::abort();
}

void* Run(Port_ThrThreadStart* start, void* (*function)(void*), void* argument)
{
    struct Entered {
        explicit Entered(Port_ThrThreadStart* record) noexcept { tCurrent = record; }
        ~Entered() { tCurrent = nullptr; }
    } entered(start);
    try {
        function(argument);
        return nullptr;
    } catch (const CancelUnwind&) {
        return PTHREAD_CANCELED;
    } catch (const ExitUnwind& exit) {
        return exit.mValue;
    }
}

}  // namespace Port_ThrCancel

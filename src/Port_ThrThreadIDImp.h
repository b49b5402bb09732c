#ifndef PORT_THRTHREADIDIMP_H
#define PORT_THRTHREADIDIMP_H

// Internal: the concrete thread identifier and the start record that a new
// thread shares with its thread object and the identifiers taken from it.
// Not installed; public headers include no native threading header.

#include <pthread.h>

#include <atomic>

#include "Port_ThrCancel.h"
#include "Port_ThrCondition.h"
#include "Port_ThrExport.h"
#include "Port_ThrMutex.h"
#include "Port_ThrPlatform.h"
#include "Port_ThrThreadID.h"

// Handed to a new thread by Port_ThrThread. The first two fields are what
// ThreadFunction reads; the rest carries the thread's number to whoever asks
// for it, and the news that the thread has ended to its object.
//
// Reference counted: the new thread, the thread object and every identifier
// taken from the object hold one reference each, and the last release frees
// the record. The thread drops its reference when it has ended: from the end
// signal, which runs however it ends, or, when it could not register that
// signal, as its entry frame is left or unwound.
class KYR_PORTABILITY_API Port_ThrThreadStart {
public:
    // References: one for the new thread, one for the thread object. Throws
    // eConditionCreate or std::bad_alloc; the caller checks endLockUsable().
    Port_ThrThreadStart(void* (*function)(void*), void* argument);

    void* (*mpFunction)(void*);
    void* mpArg;

    // Called by the new thread itself, first thing: stores its number and
    // wakes whoever waits in number().
    void recordCallingThread() noexcept;

    // The thread's number; waits until the thread has recorded it. That wait
    // is short: the thread records its number before it does anything else.
    unsigned int number() noexcept;

    void retain() noexcept;
    void release() noexcept;

    // False when the end lock's native initialisation failed: the record is
    // then unusable and the thread must not be started.
    bool endLockUsable() noexcept;

    // mEndMutex guards mEndSignal and the joiners' wait for mEnded; the
    // thread broadcasts mEndCondition under it once mEnded is set.
    Port_ThrMutex mEndMutex;
    Port_ThrCondition mEndCondition;
    // Set once, by the ending thread, before it waits for the requests in
    // flight; read by a joiner between bounded waits and by cancel().
    std::atomic<bool> mEnded;
    // Cancellation requests being sent to the thread. A sender counts itself
    // here, then tests mEnded; the ending thread sets mEnded, then waits
    // until no request is in flight. Either the sender sees the end and sends
    // nothing, or the thread cannot finish ending, and its handle cannot pass
    // to another thread, until the request has been sent. No lock is taken,
    // so no failing lock can open that window.
    std::atomic<int> mRequestsInFlight;
    // False when the thread could not register its end signal: its end is
    // then marked from its entry frame, which a platform that fails to unwind
    // a cancelled thread skips, so joiners do not wait for it. Written under
    // mEndMutex, unless that lock failed too: atomic so that such a write is
    // no data race with a joiner's read. Relaxed: it publishes nothing but
    // itself, and a joiner that reads it stale waits for the end mark or
    // reads it again at its next poll.
    std::atomic<bool> mEndSignal;
#if KYR_PORTABILITY_DETACH_WHILE_EXITING_CORRUPTS
    // Where a detach must not meet the thread's exit: the thread sets
    // mDeparting as it leaves its entry frame, then waits until no detach is
    // in flight; a detacher counts itself in mDetachesInFlight, then tests
    // mDeparting, and detaches only a thread that has not departed. As with
    // the requests in flight, either the detacher sees the departure and
    // joins instead, or the thread cannot exit until the detach is done.
    std::atomic<bool> mDeparting;
    std::atomic<int> mDetachesInFlight;
#endif
    // Set by the creator before the thread starts, read by the thread once.
    // Non-null for a thread started from a callable: mpArg is then the
    // callable, which the thread destroys with this however it ends.
    void (*mpDestroy)(void*);
    // The name the thread gives itself before its function runs, already cut
    // to what the platform keeps; empty: none. A copy, so that the caller's
    // string need not outlive the constructor.
    enum { eNameCapacity = Port_ThrPlatform::kNameCapacity };
    char mName[eNameCapacity];
#if KYR_PORTABILITY_LIBRARY_CANCELLATION
    // The library's own cancellation of the thread: its request, and where
    // it waits for a request to wake it.
    Port_ThrCancel::ThreadState mCancel;
#endif

private:
    Port_ThrThreadStart(const Port_ThrThreadStart&) = delete;
    Port_ThrThreadStart& operator=(const Port_ThrThreadStart&) = delete;

    // 0 while unknown, eWaited while unknown and somebody sleeps on it,
    // otherwise the number. Thread numbers are positive.
    enum { eUnknown = 0, eWaited = -1 };
    std::atomic<int> mNumber;
    std::atomic<int> mRefs;
};

// Identifies one native thread. Made by Port_ThrThreadID::getID() for the
// calling thread, which knows its own number, and by Port_ThrThread::getID()
// for an object's thread, whose number comes from the shared start record.
class KYR_PORTABILITY_API Port_ThrThreadIDImp : public Port_ThrThreadID {
public:
    // The calling thread's identifier, or that of another thread whose number
    // is already known.
    Port_ThrThreadIDImp(pthread_t thread, unsigned int number) noexcept;

    // Another thread's identifier; holds a reference to its start record.
    Port_ThrThreadIDImp(pthread_t thread, Port_ThrThreadStart* start) noexcept;

    Port_ThrThreadIDImp(const Port_ThrThreadIDImp& other) noexcept;

    ~Port_ThrThreadIDImp() override;

    // May wait briefly for a just-created thread to record its number.
    int asString(char* buffer, unsigned int size) override;

    // False for an identifier of any other class.
    bool equal(const Port_ThrThreadID& other) const override;

    // Calls equal() through the virtual table.
    bool operator==(const Port_ThrThreadID& other) const override;

    pthread_t mThread;

private:
    Port_ThrThreadIDImp& operator=(const Port_ThrThreadIDImp&) = delete;

    unsigned int mNumber;          // valid when mpStart is null
    Port_ThrThreadStart* mpStart;  // shared with the thread and its object
};

#endif  // PORT_THRTHREADIDIMP_H

#ifndef PORT_THRMUTEXIMP_H
#define PORT_THRMUTEXIMP_H

// Internal: the mutex record and its reserve. Not installed. The condition
// reads a mutex's record to hand the native mutex to its native wait; no
// other family looks inside.

#include <pthread.h>

#include <cstddef>

#include "Port_ThrExport.h"

#if KYR_PORTABILITY_CHECKED
#include "Port_ThrChecked.h"
#endif

class MutexCache;

class KYR_PORTABILITY_API Port_ThrMutexImp {
public:
    Port_ThrMutexImp() noexcept;
    ~Port_ThrMutexImp() noexcept;

    // Heap first; when the heap answers null, a slot of the reserve. Never
    // returns null: with both exhausted the process is aborted.
    static void* operator new(std::size_t size) noexcept;

    // Reserve slots go back to the reserve, everything else to the heap.
    static void operator delete(void* p) noexcept;

    pthread_mutex_t mMutex;
    bool mValid;  // the native initialisation returned 0

#if KYR_PORTABILITY_CHECKED
    // A thread inside a condition wait on this mutex. It lives on the waiting
    // thread's stack and is linked here for as long as the wait lasts: the
    // waiter holds the mutex again when it leaves, so the mutex, unlike the
    // condition, is sure to exist then.
    struct WaitNode {
        const void* mpCondition;  // identity only: never read through
        unsigned int mNumber;     // the waiter, for reports
        unsigned int mSequence;   // order of arrival, for a signal
        unsigned int mWokenBy;    // the wake-up that woke it; 0 while none has
        WaitNode* mpPrevious;
        WaitNode* mpNext;
    };

    // The holder's identity (Port_ThrChecked::Self), 0 while nobody holds the
    // mutex or the holder waits on a condition. Written by the holder only;
    // a thread that reads its own identity here holds the mutex.
    std::atomic<unsigned int> mHolder{0};
    std::atomic<unsigned int> mHolderNumber{0};  // for reports; may lag mHolder
    std::atomic<int> mConditionCount{0};         // conditions bound to the mutex
    Port_ThrChecked::SpinLock mWaitLock;         // guards the three fields below
    WaitNode* mpWaiters = nullptr;
    unsigned int mWaitSequence = 0;
    unsigned int mWakeSequence = 0;
    bool mChecked = !Port_ThrChecked::ConstructingInternal();  // false for the library's own
#endif

    static MutexCache mCache;
};

// A fixed reserve of 256 record-sized slots in static storage. All state is
// static and guarded by mLock, which is statically initialised and so usable
// before any constructor of the module has run. While mLock is held nothing
// else of the library is locked, so the reserve cannot join a lock-order
// cycle. Free slots are reused last-in, first-out.
class KYR_PORTABILITY_API MutexCache {
public:
    enum { eSlotCount = 256 };

    // One slot: exactly the size and alignment of one record. While free its
    // first pointer-sized word links to the next free slot.
    struct Slot {
        alignas(Port_ThrMutexImp) unsigned char mBytes[sizeof(Port_ThrMutexImp)];
    };

    // Builds the free list, slot 0 first. Run once at module start-up.
    MutexCache() noexcept;

    // Takes the head slot; `size` is not consulted. Aborts the process when
    // the reserve is exhausted (or not built yet).
    void* create(unsigned size) noexcept;

    // Returns a slot taken by create(); it becomes the next one handed out.
    void destroy(void* p) noexcept;

    // Lists the sizes, every slot's first word and the head on standard
    // output.
    void dump() noexcept;

    static Slot mArray[eSlotCount];
    static void* mpHead;
    static pthread_mutex_t mLock;
};

#endif  // PORT_THRMUTEXIMP_H

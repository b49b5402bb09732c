#ifndef PORT_THRMUTEXIMP_H
#define PORT_THRMUTEXIMP_H

// Internal: the mutex record and its reserve. Not installed. The condition
// reads a mutex's record to hand the native mutex to its native wait; no
// other family looks inside.

#include <pthread.h>

#include <cstddef>

class MutexCache;

class Port_ThrMutexImp {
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

    static MutexCache mCache;
};

// A fixed reserve of 256 record-sized slots in static storage. All state is
// static and guarded by mLock, which is statically initialised and so usable
// before any constructor of the module has run. While mLock is held nothing
// else of the library is locked, so the reserve cannot join a lock-order
// cycle. Free slots are reused last-in, first-out.
class MutexCache {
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

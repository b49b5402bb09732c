#ifndef PORT_THRMUTEX_H
#define PORT_THRMUTEX_H

// Non-recursive mutual exclusion. Construction never fails: the record comes
// from the heap, or from a fixed reserve of 256 records when the heap is
// exhausted. A mutex whose native initialisation failed still exists and
// answers eMutexInvalid from every operation. All operations may be called
// from any thread; locking and unlocking never allocate. Lockable: the
// standard's lock wrappers, std::lock and std::condition_variable_any take it
// through lock(), try_lock() and unlock() (std::scoped_lock needs C++17);
// they ignore what lock() and unlock() return. Port_ThrGuard sees lock()'s
// status (it throws eGuardLock); no guard reports a failed unlock().

#include "Port_ThrExport.h"
#include "Port_ThrStatus.h"

class Port_ThrMutexImp;
class Port_ThrCondition;

// With GCC on x86-64, calls to lock, trylock and unlock go straight through
// the global offset table instead of a PLT stub: one jump fewer on the
// hottest path of the library.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KYR_PORTABILITY_NOPLT __attribute__((noplt))
#else
#define KYR_PORTABILITY_NOPLT
#endif

class KYR_PORTABILITY_API Port_ThrMutex {
public:
    // Never throws; aborts the process only when neither the heap nor the
    // reserve can supply a record.
    Port_ThrMutex() noexcept;

    // The mutex must not be held or waited on. A mutex that failed to
    // initialise is released without a native destroy.
    virtual ~Port_ThrMutex() noexcept;

    // Blocks until the calling thread holds the mutex. Relocking a mutex the
    // caller already holds is undefined, as for the native mutex.
    // Returns eOk, eMutexInvalid or eMutexFailed.
    KYR_PORTABILITY_NOPLT int lock() noexcept;

    // Takes the mutex only if nobody holds it; never blocks.
    // Returns eOk, eMutexInvalid, or eBusy for any refusal.
    KYR_PORTABILITY_NOPLT int trylock() noexcept;

    // trylock() in the standard's terms: true when the caller now holds the
    // mutex, false when another thread holds it (or, as for the native
    // trylock, the caller itself). Throws std::system_error carrying
    // eMutexInvalid for a mutex that failed to initialise; this header does
    // not declare std::system_error, Port_ThrError.h does.
    bool try_lock();

    // The caller must hold the mutex.
    // Returns eOk, eMutexInvalid or eMutexFailed.
    KYR_PORTABILITY_NOPLT int unlock() noexcept;

private:
    Port_ThrMutex(const Port_ThrMutex&) = delete;
    Port_ThrMutex& operator=(const Port_ThrMutex&) = delete;

    // The condition hands this mutex's native object to its native wait.
    friend class Port_ThrCondition;

    Port_ThrMutexImp* mpImp;
};

#endif  // PORT_THRMUTEX_H

/* Fault injection for the test executables.
 *
 * Linked into a test executable (which exports its symbols), these
 * definitions interpose the POSIX threads functions that the library calls.
 * Each forwards to the next definition (the sanitizer's interceptor or the
 * C library's) unless a fault is armed for it. Only calls made from the
 * library's own code are counted and failed, so the test framework's locking
 * and the test's own native calls are never disturbed.
 *
 * An injected failure follows POSIX where the workloads allow it: a failed
 * lock or trylock holds nothing (in the through mode, a hold the real
 * function granted is released again), a failed wait returns with the mutex
 * held. Failed unlocks and wake-ups are the exceptions: POSIX leaves the
 * mutex held and the waiters asleep, but a lost unlock or wake-up would hang
 * the workload instead of surfacing a status, so in the through mode and in
 * the sweep the real call still runs. The checked build allows for that: it
 * confirms with the native mutex that a hold is real before it names one,
 * and a woken waiter takes itself off its records when it returns.
 *
 * Written in C so that the definitions match the C library's declarations
 * exactly, without C++ exception specifications.
 *
 * Windows has no interposition by name: a DLL calls what it imports through
 * its import address table. There the hooks keep names of their own, and
 * at start-up the library DLL's table entries for winpthreads' functions are
 * pointed at them; the entries they replace are the next definitions. Only
 * the library's calls go through its table, so every call a hook sees is
 * the library's. */

#define _GNU_SOURCE
#include "fault_hooks.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#define KYR_HOOK(name) kyr_hook_##name
#else
#include <dlfcn.h>
#include <link.h>
#define KYR_HOOK(name) name
#endif

/* The hooks' own state is shared through C11 atomics, which valgrind's DRD
 * cannot follow: tell it so, or it reports the hooks instead of the library. */
#if defined(__has_include)
#if __has_include(<valgrind/drd.h>)
#include <valgrind/drd.h>
#define KYR_IGNORE_RACES(x) DRD_IGNORE_VAR(x)
#endif
#endif
#ifndef KYR_IGNORE_RACES
#define KYR_IGNORE_RACES(x) ((void)0)
#endif

struct FaultState {
    atomic_int error;      /* 0: disarmed */
    atomic_long skip;      /* library calls to let through first */
    atomic_long remaining; /* failures still to inject; < 0: unlimited */
    atomic_int through;    /* call the real function, then report the error */
    atomic_uintptr_t thread; /* 0: any thread; otherwise only this one */
    atomic_long calls;     /* library calls seen */
    atomic_long injected;  /* failures injected */
};

static struct FaultState gFaults[KYR_FAULT_COUNT];

/* Sweep: fail the n-th library call of any hooked function (1-based). */
static atomic_long gSweepTarget;
static atomic_long gSweepCalls;
static atomic_int gSweepFired;
static atomic_int gSweepFault = -1;

static void* gLastMutexInit;

/* Library condition waits in progress: let through to the real call and not
 * yet returned from it, or unwound out of it. */
static atomic_long gWaitsInProgress;
static void* gNext[KYR_FAULT_COUNT]; /* the next definitions, by fault */

static uintptr_t gLibraryStart;
static uintptr_t gLibraryEnd;

#if defined(_WIN32)

static void InstallHooks(void);

/* The library's imports are the hooks' from the start of main() on; its own
 * start-up calls, made while it was loaded, are not seen. */
__attribute__((constructor)) static void LocateLibrary(void)
{
    InstallHooks();
}

/* Every call that reaches a hook came through the library's imports. */
#define FROM_LIBRARY() 1

#else

static int FindLibrary(struct dl_phdr_info* info, size_t size, void* data)
{
    (void)size;
    (void)data;
    if (info->dlpi_name == NULL || strstr(info->dlpi_name, "libKYR_Portability") == NULL)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_LOAD && (ph->p_flags & PF_X)) {
            uintptr_t start = info->dlpi_addr + ph->p_vaddr;
            uintptr_t end = start + ph->p_memsz;
            if (gLibraryStart == 0 || start < gLibraryStart)
                gLibraryStart = start;
            if (end > gLibraryEnd)
                gLibraryEnd = end;
        }
    }
    return 1;
}

__attribute__((constructor)) static void LocateLibrary(void)
{
    KYR_IGNORE_RACES(gFaults);
    KYR_IGNORE_RACES(gNext);
    KYR_IGNORE_RACES(gSweepTarget);
    KYR_IGNORE_RACES(gSweepCalls);
    KYR_IGNORE_RACES(gSweepFired);
    KYR_IGNORE_RACES(gSweepFault);
    KYR_IGNORE_RACES(gLastMutexInit);
    KYR_IGNORE_RACES(gWaitsInProgress);
    dl_iterate_phdr(FindLibrary, NULL);
}

static int FromLibrary(const void* caller)
{
    uintptr_t address = (uintptr_t)caller;
    return address >= gLibraryStart && address < gLibraryEnd;
}

#define FROM_LIBRARY() FromLibrary(__builtin_return_address(0))

#endif

int kyr_fault_library_located(void)
{
    return gLibraryStart != 0;
}

/* Decides the fate of one call: 0 to forward it, otherwise the error to
 * report; *through tells whether the real function still runs. Only the
 * library's calls (fromLibrary) are counted and failed. */
static int Decide(enum KyrFault fault, int fromLibrary, int sweepError, int* through)
{
    *through = 0;
    if (!fromLibrary)
        return 0;
    struct FaultState* state = &gFaults[fault];
    atomic_fetch_add(&state->calls, 1);

    long target = atomic_load(&gSweepTarget);
    if (target > 0 && sweepError != 0) {
        if (atomic_fetch_add(&gSweepCalls, 1) + 1 == target) {
            atomic_store(&gSweepFired, 1);
            atomic_store(&gSweepFault, (int)fault);
            /* A lost unlock or wake-up would hang the workload rather than
             * surface a status: those still run, and report the failure. */
            *through = fault == KYR_FAULT_MUTEX_UNLOCK || fault == KYR_FAULT_COND_SIGNAL
                       || fault == KYR_FAULT_COND_BROADCAST || fault == KYR_FAULT_MUTEX_DESTROY
                       || fault == KYR_FAULT_COND_DESTROY || fault == KYR_FAULT_KEY_DELETE;
            return sweepError;
        }
    }

    int error = atomic_load(&state->error);
    if (error == 0)
        return 0;
    uintptr_t thread = atomic_load(&state->thread);
    if (thread != 0 && thread != (uintptr_t)pthread_self())
        return 0;
    if (atomic_load(&state->skip) > 0 && atomic_fetch_sub(&state->skip, 1) > 0)
        return 0;
    long remaining = atomic_load(&state->remaining);
    if (remaining == 0)
        return 0;
    if (remaining > 0 && atomic_fetch_sub(&state->remaining, 1) <= 0)
        return 0;
    atomic_fetch_add(&state->injected, 1);
    *through = atomic_load(&state->through);
    return error;
}

void kyr_fault_arm(enum KyrFault fault, int error, long skip, long count, int through, int thisThreadOnly)
{
    struct FaultState* state = &gFaults[fault];
    atomic_store(&state->error, 0);
    atomic_store(&state->skip, skip);
    atomic_store(&state->remaining, count);
    atomic_store(&state->through, through);
    atomic_store(&state->thread, thisThreadOnly ? (uintptr_t)pthread_self() : 0);
    atomic_store(&state->error, error);
}

void kyr_fault_disarm(enum KyrFault fault)
{
    atomic_store(&gFaults[fault].error, 0);
}

long kyr_fault_calls(enum KyrFault fault)
{
    return atomic_load(&gFaults[fault].calls);
}

long kyr_fault_injected(enum KyrFault fault)
{
    return atomic_load(&gFaults[fault].injected);
}

void kyr_fault_sweep_arm(long n)
{
    atomic_store(&gSweepCalls, 0);
    atomic_store(&gSweepFired, 0);
    atomic_store(&gSweepFault, -1);
    atomic_store(&gSweepTarget, n);
}

void kyr_fault_sweep_disarm(void)
{
    atomic_store(&gSweepTarget, 0);
}

long kyr_fault_sweep_calls(void)
{
    return atomic_load(&gSweepCalls);
}

int kyr_fault_sweep_fired(void)
{
    return atomic_load(&gSweepFired) ? atomic_load(&gSweepFault) : -1;
}

/* ---- the next definitions ---------------------------------------------- */

#if defined(_WIN32)
/* The entries the hooks replaced were stored when they were installed; a
 * hook whose entry was never replaced is never called. */
static void* Next(const char* name)
{
    void* next = NULL;
    HMODULE winpthreads = GetModuleHandleA("libwinpthread-1.dll");
    if (winpthreads != NULL)
        next = (void*)GetProcAddress(winpthreads, name);
    if (next == NULL) {
#else
/* dlsym answers the default version of a symbol, the one the library links
 * against (for the condition functions, the current one, not the old
 * compatibility version), and under a sanitizer its interceptor. */
static void* Next(const char* name)
{
    void* next = dlsym(RTLD_NEXT, name);
    if (next == NULL) {
#endif
        fprintf(stderr, "fault_hooks: no next definition of %s\n", name);
        abort();
    }
    return next;
}

/* Resolved on first use: the library's own start-up locks before this
 * file's constructor runs. Racing first callers store the same value. */

#define NEXT(type, name, slot)                                                  \
    type next_##name = (type)__atomic_load_n(&gNext[slot], __ATOMIC_ACQUIRE);    \
    if (next_##name == NULL) {                                                  \
        next_##name = (type)Next(#name);                                        \
        __atomic_store_n(&gNext[slot], (void*)next_##name, __ATOMIC_RELEASE);    \
    }

#define HOOK_BODY(fault, sweepError, call)                                           \
    int through;                                                                     \
    int error = Decide(fault, FROM_LIBRARY(), sweepError, &through);    \
    if (error == 0)                                                                  \
        return call;                                                                 \
    if (through)                                                                     \
        (void)call;                                                                  \
    return error

typedef int (*MutexInitFn)(pthread_mutex_t*, const pthread_mutexattr_t*);
typedef int (*MutexFn)(pthread_mutex_t*);
typedef int (*CondInitFn)(pthread_cond_t*, const pthread_condattr_t*);
typedef int (*CondFn)(pthread_cond_t*);
typedef int (*CondWaitFn)(pthread_cond_t*, pthread_mutex_t*);
typedef int (*CondTimedWaitFn)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
typedef int (*JoinFn)(pthread_t, void**);
typedef int (*ThreadFn)(pthread_t);
typedef int (*KeyCreateFn)(pthread_key_t*, void (*)(void*));
typedef int (*KeyDeleteFn)(pthread_key_t);
typedef int (*SetSpecificFn)(pthread_key_t, const void*);

void* kyr_fault_last_mutex_init(void)
{
    return __atomic_load_n(&gLastMutexInit, __ATOMIC_SEQ_CST);
}

long kyr_fault_waits_in_progress(void)
{
    return atomic_load(&gWaitsInProgress);
}

/* A wait in progress is counted from just before the real call, which the
 * caller makes holding the mutex, until the call returns or the thread is
 * unwound out of it by a cancellation (the cleanup runs then too: this file
 * is compiled with exceptions). */
static void LeaveWait(const int* counted)
{
    if (*counted)
        atomic_fetch_sub(&gWaitsInProgress, 1);
}

#define WAIT_HOOK_BODY(fault, sweepError, call)                                      \
    const int fromLibrary = FROM_LIBRARY();                                          \
    int through;                                                                     \
    const int error = Decide(fault, fromLibrary, sweepError, &through);              \
    if (error != 0 && !through)                                                      \
        return error;                                                                \
    __attribute__((cleanup(LeaveWait))) const int counted = fromLibrary;             \
    if (counted)                                                                     \
        atomic_fetch_add(&gWaitsInProgress, 1);                                      \
    const int result = call;                                                         \
    return error != 0 ? error : result

int KYR_HOOK(pthread_mutex_init)(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr)
{
    NEXT(MutexInitFn, pthread_mutex_init, KYR_FAULT_MUTEX_INIT);
    if (FROM_LIBRARY())
        __atomic_store_n(&gLastMutexInit, (void*)mutex, __ATOMIC_SEQ_CST);
    HOOK_BODY(KYR_FAULT_MUTEX_INIT, EAGAIN, next_pthread_mutex_init(mutex, attr));
}

/* A lock reported as failed must not hold the mutex: in the through mode a
 * hold the real call granted is let go again, behind the hooks' back. */
#define LOCK_HOOK_BODY(fault, sweepError, call, mutex)                               \
    int through;                                                                     \
    int error = Decide(fault, FROM_LIBRARY(), sweepError, &through);    \
    if (error == 0)                                                                  \
        return call;                                                                 \
    if (through && call == 0) {                                                      \
        NEXT(MutexFn, pthread_mutex_unlock, KYR_FAULT_MUTEX_UNLOCK);                 \
        (void)next_pthread_mutex_unlock(mutex);                                      \
    }                                                                                \
    return error

int KYR_HOOK(pthread_mutex_lock)(pthread_mutex_t* mutex)
{
    NEXT(MutexFn, pthread_mutex_lock, KYR_FAULT_MUTEX_LOCK);
    LOCK_HOOK_BODY(KYR_FAULT_MUTEX_LOCK, EINVAL, next_pthread_mutex_lock(mutex), mutex);
}

int KYR_HOOK(pthread_mutex_trylock)(pthread_mutex_t* mutex)
{
    NEXT(MutexFn, pthread_mutex_trylock, KYR_FAULT_MUTEX_TRYLOCK);
    LOCK_HOOK_BODY(KYR_FAULT_MUTEX_TRYLOCK, EINVAL, next_pthread_mutex_trylock(mutex), mutex);
}

int KYR_HOOK(pthread_mutex_unlock)(pthread_mutex_t* mutex)
{
    NEXT(MutexFn, pthread_mutex_unlock, KYR_FAULT_MUTEX_UNLOCK);
    HOOK_BODY(KYR_FAULT_MUTEX_UNLOCK, EPERM, next_pthread_mutex_unlock(mutex));
}

int KYR_HOOK(pthread_mutex_destroy)(pthread_mutex_t* mutex)
{
    NEXT(MutexFn, pthread_mutex_destroy, KYR_FAULT_MUTEX_DESTROY);
    HOOK_BODY(KYR_FAULT_MUTEX_DESTROY, EBUSY, next_pthread_mutex_destroy(mutex));
}

int KYR_HOOK(pthread_cond_init)(pthread_cond_t* cond, const pthread_condattr_t* attr)
{
    NEXT(CondInitFn, pthread_cond_init, KYR_FAULT_COND_INIT);
    HOOK_BODY(KYR_FAULT_COND_INIT, ENOMEM, next_pthread_cond_init(cond, attr));
}

int KYR_HOOK(pthread_cond_signal)(pthread_cond_t* cond)
{
    NEXT(CondFn, pthread_cond_signal, KYR_FAULT_COND_SIGNAL);
    HOOK_BODY(KYR_FAULT_COND_SIGNAL, EINVAL, next_pthread_cond_signal(cond));
}

int KYR_HOOK(pthread_cond_broadcast)(pthread_cond_t* cond)
{
    NEXT(CondFn, pthread_cond_broadcast, KYR_FAULT_COND_BROADCAST);
    HOOK_BODY(KYR_FAULT_COND_BROADCAST, EINVAL, next_pthread_cond_broadcast(cond));
}

int KYR_HOOK(pthread_cond_wait)(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    NEXT(CondWaitFn, pthread_cond_wait, KYR_FAULT_COND_WAIT);
    WAIT_HOOK_BODY(KYR_FAULT_COND_WAIT, EINVAL, next_pthread_cond_wait(cond, mutex));
}

int KYR_HOOK(pthread_cond_timedwait)(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline)
{
    NEXT(CondTimedWaitFn, pthread_cond_timedwait, KYR_FAULT_COND_TIMEDWAIT);
    WAIT_HOOK_BODY(KYR_FAULT_COND_TIMEDWAIT, EINVAL, next_pthread_cond_timedwait(cond, mutex, deadline));
}

int KYR_HOOK(pthread_cond_destroy)(pthread_cond_t* cond)
{
    NEXT(CondFn, pthread_cond_destroy, KYR_FAULT_COND_DESTROY);
    HOOK_BODY(KYR_FAULT_COND_DESTROY, EBUSY, next_pthread_cond_destroy(cond));
}

int KYR_HOOK(pthread_create)(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    NEXT(CreateFn, pthread_create, KYR_FAULT_THREAD_CREATE);
    HOOK_BODY(KYR_FAULT_THREAD_CREATE, EAGAIN, next_pthread_create(thread, attr, start, arg));
}

int KYR_HOOK(pthread_join)(pthread_t thread, void** value)
{
    NEXT(JoinFn, pthread_join, KYR_FAULT_THREAD_JOIN);
    HOOK_BODY(KYR_FAULT_THREAD_JOIN, ESRCH, next_pthread_join(thread, value));
}

int KYR_HOOK(pthread_detach)(pthread_t thread)
{
    NEXT(ThreadFn, pthread_detach, KYR_FAULT_THREAD_DETACH);
    HOOK_BODY(KYR_FAULT_THREAD_DETACH, EINVAL, next_pthread_detach(thread));
}

static void (*_Atomic gCancelObserver)(void*);
static void* _Atomic gCancelObserverContext;

void kyr_fault_observe_cancel(void (*observer)(void* context), void* context)
{
    atomic_store(&gCancelObserverContext, context);
    atomic_store(&gCancelObserver, observer);
}

int KYR_HOOK(pthread_cancel)(pthread_t thread)
{
    NEXT(ThreadFn, pthread_cancel, KYR_FAULT_THREAD_CANCEL);
    void (*observer)(void*) = atomic_load(&gCancelObserver);
    if (observer != NULL && FROM_LIBRARY())
        observer(atomic_load(&gCancelObserverContext));
    HOOK_BODY(KYR_FAULT_THREAD_CANCEL, ESRCH, next_pthread_cancel(thread));
}

int KYR_HOOK(pthread_key_create)(pthread_key_t* key, void (*destructor)(void*))
{
    NEXT(KeyCreateFn, pthread_key_create, KYR_FAULT_KEY_CREATE);
    HOOK_BODY(KYR_FAULT_KEY_CREATE, EAGAIN, next_pthread_key_create(key, destructor));
}

int KYR_HOOK(pthread_key_delete)(pthread_key_t key)
{
    NEXT(KeyDeleteFn, pthread_key_delete, KYR_FAULT_KEY_DELETE);
    HOOK_BODY(KYR_FAULT_KEY_DELETE, EINVAL, next_pthread_key_delete(key));
}

int KYR_HOOK(pthread_setspecific)(pthread_key_t key, const void* value)
{
    NEXT(SetSpecificFn, pthread_setspecific, KYR_FAULT_SET_SPECIFIC);
    HOOK_BODY(KYR_FAULT_SET_SPECIFIC, ENOMEM, next_pthread_setspecific(key, value));
}

#if defined(_WIN32)

/* ---- installing the hooks into the library's imports ------------------- */

struct Hook {
    const char* name;
    void* hook;
    enum KyrFault slot;
};

static const struct Hook gHooks[] = {
    {"pthread_mutex_init", (void*)KYR_HOOK(pthread_mutex_init), KYR_FAULT_MUTEX_INIT},
    {"pthread_mutex_lock", (void*)KYR_HOOK(pthread_mutex_lock), KYR_FAULT_MUTEX_LOCK},
    {"pthread_mutex_trylock", (void*)KYR_HOOK(pthread_mutex_trylock), KYR_FAULT_MUTEX_TRYLOCK},
    {"pthread_mutex_unlock", (void*)KYR_HOOK(pthread_mutex_unlock), KYR_FAULT_MUTEX_UNLOCK},
    {"pthread_mutex_destroy", (void*)KYR_HOOK(pthread_mutex_destroy), KYR_FAULT_MUTEX_DESTROY},
    {"pthread_cond_init", (void*)KYR_HOOK(pthread_cond_init), KYR_FAULT_COND_INIT},
    {"pthread_cond_signal", (void*)KYR_HOOK(pthread_cond_signal), KYR_FAULT_COND_SIGNAL},
    {"pthread_cond_broadcast", (void*)KYR_HOOK(pthread_cond_broadcast), KYR_FAULT_COND_BROADCAST},
    {"pthread_cond_wait", (void*)KYR_HOOK(pthread_cond_wait), KYR_FAULT_COND_WAIT},
    {"pthread_cond_timedwait", (void*)KYR_HOOK(pthread_cond_timedwait), KYR_FAULT_COND_TIMEDWAIT},
    {"pthread_cond_destroy", (void*)KYR_HOOK(pthread_cond_destroy), KYR_FAULT_COND_DESTROY},
    {"pthread_create", (void*)KYR_HOOK(pthread_create), KYR_FAULT_THREAD_CREATE},
    {"pthread_join", (void*)KYR_HOOK(pthread_join), KYR_FAULT_THREAD_JOIN},
    {"pthread_detach", (void*)KYR_HOOK(pthread_detach), KYR_FAULT_THREAD_DETACH},
    {"pthread_cancel", (void*)KYR_HOOK(pthread_cancel), KYR_FAULT_THREAD_CANCEL},
    {"pthread_key_create", (void*)KYR_HOOK(pthread_key_create), KYR_FAULT_KEY_CREATE},
    {"pthread_key_delete", (void*)KYR_HOOK(pthread_key_delete), KYR_FAULT_KEY_DELETE},
    {"pthread_setspecific", (void*)KYR_HOOK(pthread_setspecific), KYR_FAULT_SET_SPECIFIC},
};

/* Found by the address of one of its exports, whatever the DLL is named. */
__declspec(dllimport) extern const char lib_KYR_Portability_SoftwareVersion[];

static void Replace(ULONG_PTR* entry, const struct Hook* hook)
{
    DWORD protection;
    if (!VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &protection))
        return;
    __atomic_store_n(&gNext[hook->slot], (void*)*entry, __ATOMIC_RELEASE);
    *entry = (ULONG_PTR)hook->hook;
    VirtualProtect(entry, sizeof *entry, protection, &protection);
}

static void InstallHooks(void)
{
    HMODULE library = NULL;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            lib_KYR_Portability_SoftwareVersion, &library))
        return;
    unsigned char* base = (unsigned char*)library;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY* imports = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports->VirtualAddress == 0)
        return;
    int replaced = 0;
    for (const IMAGE_IMPORT_DESCRIPTOR* d = (const IMAGE_IMPORT_DESCRIPTOR*)(base + imports->VirtualAddress);
         d->Name != 0; ++d) {
        if (lstrcmpiA((const char*)(base + d->Name), "libwinpthread-1.dll") != 0 || d->OriginalFirstThunk == 0)
            continue;
        const IMAGE_THUNK_DATA* names = (const IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA* entries = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++entries) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const IMAGE_IMPORT_BY_NAME* imported = (const IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData);
            for (size_t i = 0; i < sizeof gHooks / sizeof gHooks[0]; ++i) {
                if (strcmp((const char*)imported->Name, gHooks[i].name) == 0) {
                    Replace(&entries->u1.Function, &gHooks[i]);
                    ++replaced;
                }
            }
        }
    }
    if (replaced > 0) {
        gLibraryStart = (uintptr_t)base;
        gLibraryEnd = (uintptr_t)base + nt->OptionalHeader.SizeOfImage;
    }
}

#endif

/* Control of the fault-injection hooks (fault_hooks.c). C and C++. */
#ifndef KYR_FAULT_HOOKS_H
#define KYR_FAULT_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

enum KyrFault {
    KYR_FAULT_MUTEX_INIT,
    KYR_FAULT_MUTEX_LOCK,
    KYR_FAULT_MUTEX_TRYLOCK,
    KYR_FAULT_MUTEX_UNLOCK,
    KYR_FAULT_MUTEX_DESTROY,
    KYR_FAULT_COND_INIT,
    KYR_FAULT_COND_SIGNAL,
    KYR_FAULT_COND_BROADCAST,
    KYR_FAULT_COND_WAIT,
    KYR_FAULT_COND_TIMEDWAIT,
    KYR_FAULT_COND_DESTROY,
    KYR_FAULT_THREAD_CREATE,
    KYR_FAULT_THREAD_JOIN,
    KYR_FAULT_THREAD_DETACH,
    KYR_FAULT_THREAD_CANCEL,
    KYR_FAULT_KEY_CREATE,
    KYR_FAULT_KEY_DELETE,
    KYR_FAULT_SET_SPECIFIC,
    KYR_FAULT_COUNT
};

/* Arms `fault`: after `skip` library calls have gone through, the next
 * `count` (< 0: all) fail with `error`. With `through`, the real function
 * still runs and its result is replaced. With `thisThreadOnly`, only calls
 * from the arming thread are failed. */
void kyr_fault_arm(enum KyrFault fault, int error, long skip, long count, int through, int thisThreadOnly);
void kyr_fault_disarm(enum KyrFault fault);

/* While set (non-null), `observer(context)` runs inside every library call
 * of pthread_cancel before the call goes on: a test can act while a request
 * is on its way. */
void kyr_fault_observe_cancel(void (*observer)(void* context), void* context);

/* Library calls seen, and failures injected, since the process started. */
long kyr_fault_calls(enum KyrFault fault);
long kyr_fault_injected(enum KyrFault fault);

/* Non-zero once the library's code range has been found; without it no call
 * counts as the library's and nothing is injected. */
int kyr_fault_library_located(void);

/* Library calls of pthread_cond_wait and pthread_cond_timedwait in
 * progress: the number of threads blocked in a wait of the library's, give
 * or take one between two slices of a wait made of several (a timed wait's
 * fallback, a cancellable wait of the library's own cancellation mode). A
 * call that a fault refused without running is not counted. */
long kyr_fault_waits_in_progress(void);

/* The address the library last passed to pthread_mutex_init. */
void* kyr_fault_last_mutex_init(void);

/* Sweep: fail the n-th (1-based) library call of any hooked function with a
 * typical error of that function. Lost unlocks, wake-ups and destroys would
 * hang or leak rather than fail, so those still run and report the error. */
void kyr_fault_sweep_arm(long n);
void kyr_fault_sweep_disarm(void);
long kyr_fault_sweep_calls(void);
/* The KyrFault that the sweep failed, or -1 if the n-th call never came. */
int kyr_fault_sweep_fired(void);

#ifdef __cplusplus
}
#endif

#endif /* KYR_FAULT_HOOKS_H */

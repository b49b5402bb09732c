/* Control of the heap-exhaustion hooks (heap_hooks.c). C and C++. */
#ifndef KYR_HEAP_HOOKS_H
#define KYR_HEAP_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* While on, every allocation in the process answers null. */
void kyr_heap_exhaust(int on);

/* Blocks allocated (malloc, calloc, realloc from null, the aligned
 * allocations) and not yet freed. */
long kyr_heap_live(void);

/* Mallocs refused so far, and the last pointer passed to free. */
long kyr_heap_refused(void);
void* kyr_heap_last_freed(void);

#ifdef __cplusplus
}

/* Exhausts the heap for a scope. Keep such scopes free of anything that
 * allocates, assertion messages included: record, leave, then assert. */
class ScopedHeapExhaustion {
public:
    ScopedHeapExhaustion() { kyr_heap_exhaust(1); }
    ~ScopedHeapExhaustion() { kyr_heap_exhaust(0); }
    ScopedHeapExhaustion(const ScopedHeapExhaustion&) = delete;
    ScopedHeapExhaustion& operator=(const ScopedHeapExhaustion&) = delete;
};
#endif

#endif /* KYR_HEAP_HOOKS_H */

/* Heap exhaustion for the test executables that need it.
 *
 * Interposes malloc and free in the executable. While the heap is exhausted
 * every malloc answers null; otherwise both forward to the C library's own
 * allocator. Live allocations are counted so that a test can show that a
 * failed constructor left nothing allocated. Not for sanitizer builds: their
 * allocators replace these functions. */

#define _GNU_SOURCE
#include "heap_hooks.h"

#include <stdatomic.h>
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void __libc_free(void* p);

static atomic_int gExhausted;
static atomic_long gLive;
static atomic_long gRefused;
static void* _Atomic gLastFreed;

void* malloc(size_t size)
{
    if (atomic_load_explicit(&gExhausted, memory_order_relaxed)) {
        atomic_fetch_add(&gRefused, 1);
        return NULL;
    }
    void* p = __libc_malloc(size);
    if (p != NULL)
        atomic_fetch_add_explicit(&gLive, 1, memory_order_relaxed);
    return p;
}

void free(void* p)
{
    if (p == NULL)
        return;
    atomic_store(&gLastFreed, p);
    atomic_fetch_sub_explicit(&gLive, 1, memory_order_relaxed);
    __libc_free(p);
}

void kyr_heap_exhaust(int on)
{
    atomic_store(&gExhausted, on);
}

long kyr_heap_live(void)
{
    return atomic_load(&gLive);
}

long kyr_heap_refused(void)
{
    return atomic_load(&gRefused);
}

void* kyr_heap_last_freed(void)
{
    return atomic_load(&gLastFreed);
}

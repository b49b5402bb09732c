/* Heap exhaustion for the test executables that need it.
 *
 * Interposes the C library's allocation functions in the executable. While
 * the heap is exhausted every allocation answers null; otherwise each
 * forwards to the C library's own allocator. Live blocks are counted, over
 * every way of allocating (the C++ runtimes differ: libc++abi allocates its
 * exceptions with posix_memalign), so that a test can show that a failed
 * constructor left nothing allocated. Not for sanitizer builds: their
 * allocators replace these functions. */

#define _GNU_SOURCE
#include "heap_hooks.h"

#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* p);

static atomic_int gExhausted;
static atomic_long gLive;
static atomic_long gRefused;
static void* _Atomic gLastFreed;

static int Refuse(void)
{
    if (!atomic_load_explicit(&gExhausted, memory_order_relaxed))
        return 0;
    atomic_fetch_add(&gRefused, 1);
    return 1;
}

static void* Counted(void* p)
{
    if (p != NULL)
        atomic_fetch_add_explicit(&gLive, 1, memory_order_relaxed);
    return p;
}

void* malloc(size_t size)
{
    return Refuse() ? NULL : Counted(__libc_malloc(size));
}

void* calloc(size_t count, size_t size)
{
    return Refuse() ? NULL : Counted(__libc_calloc(count, size));
}

/* A resized block stays one live block; a new one (from null) is counted,
 * a block resized to nothing is freed. */
void* realloc(void* p, size_t size)
{
    if (p == NULL)
        return malloc(size);
    if (size == 0) {
        free(p);
        return NULL;
    }
    return Refuse() ? NULL : __libc_realloc(p, size);
}

int posix_memalign(void** result, size_t alignment, size_t size)
{
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void*) != 0)
        return EINVAL;
    void* p = Refuse() ? NULL : Counted(__libc_memalign(alignment, size));
    if (p == NULL)
        return ENOMEM;
    *result = p;
    return 0;
}

void* aligned_alloc(size_t alignment, size_t size)
{
    return Refuse() ? NULL : Counted(__libc_memalign(alignment, size));
}

void* memalign(size_t alignment, size_t size)
{
    return Refuse() ? NULL : Counted(__libc_memalign(alignment, size));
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

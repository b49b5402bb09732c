/* The heap-exhaustion hooks (heap_hooks.h) where the allocator cannot be
 * interposed: on Windows the C run time's allocation functions are called
 * inside its own DLL, which an executable's definitions do not replace.
 *
 * The tests that need these hooks are skipped by name there
 * (tests/platform_skips.cmake). One that runs anyway ends here with a
 * message at its first use of a hook: it must never pass without the fault
 * it is about. */

#include "heap_hooks.h"

#include <stdio.h>
#include <stdlib.h>

static void Unavailable(const char* hook)
{
    fprintf(stderr, "heap_hooks: %s: the heap cannot be exhausted on this platform; this test belongs on its skip list\n",
            hook);
    abort();
}

void kyr_heap_exhaust(int on)
{
    (void)on;
    Unavailable("kyr_heap_exhaust");
}

long kyr_heap_live(void)
{
    Unavailable("kyr_heap_live");
    return 0;
}

long kyr_heap_refused(void)
{
    Unavailable("kyr_heap_refused");
    return 0;
}

void* kyr_heap_last_freed(void)
{
    Unavailable("kyr_heap_last_freed");
    return NULL;
}

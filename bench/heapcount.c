// SPDX-License-Identifier: MIT
/* Counting front for the malloc family (glibc's documented way of replacing
 * the allocator: the executable defines these names, and every shared library
 * the process loads calls them). Sizes are malloc_usable_size of each block,
 * so a figure is the request rounded up to the allocator's granularity; the
 * allocator's own bookkeeping and the stack are not counted. The benchmark is
 * single-threaded, so plain counters suffice. */
#define _GNU_SOURCE
#include "heapcount.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *pointer, size_t size);
extern void __libc_free(void *pointer);
extern void *__libc_memalign(size_t alignment, size_t size);

static size_t liveBytes;
static size_t peakBytes;
static size_t markBytes;

static void note_alloc(void *p)
{
    if (p == NULL) return;
    liveBytes += malloc_usable_size(p);
    if (liveBytes > peakBytes) peakBytes = liveBytes;
}

static void note_free(void *p)
{
    if (p != NULL) liveBytes -= malloc_usable_size(p);
}

void heap_mark(void)
{
    markBytes = liveBytes;
    peakBytes = liveBytes;
}

size_t heap_peak_since_mark(void) { return peakBytes - markBytes; }
size_t heap_live(void) { return liveBytes; }

void *malloc(size_t size)
{
    void *p = __libc_malloc(size);
    note_alloc(p);
    return p;
}

void *calloc(size_t count, size_t size)
{
    void *p = __libc_calloc(count, size);
    note_alloc(p);
    return p;
}

void *realloc(void *pointer, size_t size)
{
    size_t old = pointer != NULL ? malloc_usable_size(pointer) : 0;
    void *p = __libc_realloc(pointer, size);
    if (p != NULL || size == 0) {
        liveBytes -= old;
        note_alloc(p);
    }
    return p;
}

void free(void *pointer)
{
    note_free(pointer);
    __libc_free(pointer);
}

void *memalign(size_t alignment, size_t size)
{
    void *p = __libc_memalign(alignment, size);
    note_alloc(p);
    return p;
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *p = memalign(alignment, size);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t size) { return memalign(4096, size); }

void *pvalloc(size_t size) { return memalign(4096, (size + 4095) & ~(size_t)4095); }

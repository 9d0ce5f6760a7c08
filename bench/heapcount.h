// SPDX-License-Identifier: MIT
/* Live and peak heap bytes of this process, counted by the malloc family that
 * heapcount.c puts in front of the C library's allocator. Every codec under
 * test allocates through it (the compression library's buffer calls use the
 * standard heap, and so do zlib, liblzma and libzstd without custom
 * allocators), so the peak over one call is that call's working memory. */
#ifndef HEAPCOUNT_H
#define HEAPCOUNT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a measurement: the peak is brought down to the bytes live now. */
void heap_mark(void);
/* Largest rise of live heap bytes since the last heap_mark. */
size_t heap_peak_since_mark(void);
size_t heap_live(void);

#ifdef __cplusplus
}
#endif

#endif

// SPDX-License-Identifier: MIT
/* Public interface of the compression library libqk2.
 *
 * Four layers, each built on the one before:
 *   - the resumable stream interface (QK2_qkCompress*, QK2_qkDecompress*): the
 *     caller hands in input and output windows through a QkStream in any slices;
 *   - the file-handle interface over buffered standard I/O streams
 *     (QK2_qkWrite*, QK2_qkRead*);
 *   - one-shot buffer-to-buffer calls (QK2_qkBuffToBuff*);
 *   - a small convenience layer in the style of the stdio calls (QK2_qkopen ...).
 *
 * Usable from C and C++: every exported operation has C linkage. */
#ifndef QKLIB_H
#define QKLIB_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Actions for QK2_qkCompress. */
#define QK_RUN 0
#define QK_FLUSH 1
#define QK_FINISH 2

/* Result codes of every entry point: negative for errors, positive for progress. */
#define QK_OK 0
#define QK_RUN_OK 1
#define QK_FLUSH_OK 2
#define QK_FINISH_OK 3
#define QK_STREAM_END 4
#define QK_SEQUENCE_ERROR (-1)
#define QK_PARAM_ERROR (-2)
#define QK_MEM_ERROR (-3)
#define QK_DATA_ERROR (-4)
#define QK_DATA_ERROR_MAGIC (-5)
#define QK_IO_ERROR (-6)
#define QK_UNEXPECTED_EOF (-7)
#define QK_OUTBUFF_FULL (-8)
#define QK_CONFIG_ERROR (-9)

/* Size of a file handle's I/O buffer, and so the most read-ahead bytes one
 * reading handle can pass on to the next (concatenated streams). */
#define QK_MAX_UNUSED 5000

/* The caller-owned stream record. The library only reads and writes its fields;
 * `state` points back at the record it was created for, so a copy of an open
 * record is refused. */
typedef struct QkStream {
    const char *nextIn;       /* next input byte */
    unsigned int availIn;     /* input bytes available at nextIn */
    unsigned int totalInLo32; /* 64-bit count of bytes consumed, low half */
    unsigned int totalInHi32; /* ... high half */

    char *nextOut;             /* next free output byte */
    unsigned int availOut;     /* free output bytes at nextOut */
    unsigned int totalOutLo32; /* 64-bit count of bytes produced, low half */
    unsigned int totalOutHi32; /* ... high half */

    void *state; /* library-private; null when no stream is open */

    void *(*allocFn)(void *opaque, int count, int size); /* null: standard heap */
    void (*freeFn)(void *opaque, void *pointer);         /* null: standard heap */
    void *opaque;                                        /* first argument of allocFn and freeFn */
} QkStream;

/* ---- Stream interface: compression ---- */
int QK2_qkCompressInit(QkStream *stream, int blockSize100k, int verbosity, int workFactor);
int QK2_qkCompress(QkStream *stream, int action);
int QK2_qkCompressEnd(QkStream *stream);

/* Threaded compression: as QK2_qkCompressInit, with `threads` worker threads
 * sorting and coding whole blocks while the caller's thread cuts the next ones.
 * The stream is used exactly as any other, and the bytes handed out are those
 * the one-threaded stream gives for the same input and the same calls: blocks
 * are cut at the same places and their bits joined in order. Every completed
 * QK_FLUSH and QK_FINISH has handed out the same bytes; during QK_RUN the
 * output may lag behind by up to `threads` blocks.
 * threads 0 or 1, or verbosity 2 and up (whose diagnostics are printed while a
 * block is coded), give the one-threaded stream. Memory: threads + 1 sets of
 * block arrays (about 8 x 100000 x blockSize100k bytes each) and one output
 * buffer of about 4 x 100000 x blockSize100k bytes, all through allocFn; the
 * threads' own stacks come from the system. Worker threads block
 * every signal. QK_MEM_ERROR when the memory or the threads cannot be had. */
int QK2_qkCompressInitThreads(QkStream *stream, int blockSize100k, int verbosity, int workFactor,
                              int threads);

/* ---- Stream interface: decompression ---- */
int QK2_qkDecompressInit(QkStream *stream, int verbosity, int small);
int QK2_qkDecompress(QkStream *stream);
int QK2_qkDecompressEnd(QkStream *stream);

/* ---- File-handle interface ----
 * `error` may be null; the result is also kept in the handle (see QK2_qkerror).
 * The FILE is never closed by these calls. */
typedef struct QkFileHandle QkFileHandle;

QkFileHandle *QK2_qkReadOpen(int *error, FILE *file, int verbosity, int small, const void *readAhead,
                             int readAheadCount);
void QK2_qkReadClose(int *error, QkFileHandle *handle);
void QK2_qkReadGetUnused(int *error, QkFileHandle *handle, void **readAheadOut, unsigned int *countOut);
int QK2_qkRead(int *error, QkFileHandle *handle, void *buffer, int length);

QkFileHandle *QK2_qkWriteOpen(int *error, FILE *file, int blockSize100k, int verbosity, int workFactor);
/* As QK2_qkWriteOpen, with the stream of QK2_qkCompressInitThreads: the same
 * bytes in the file, `threads` blocks coded at once (0 or 1: one thread), and
 * that call's memory cost. A negative `threads` is QK_PARAM_ERROR. */
QkFileHandle *QK2_qkWriteOpenThreads(int *error, FILE *file, int blockSize100k, int verbosity, int workFactor,
                                     int threads);
void QK2_qkWrite(int *error, QkFileHandle *handle, const void *data, int length);
void QK2_qkWriteClose(int *error, QkFileHandle *handle, int abandon, unsigned int *bytesIn,
                      unsigned int *bytesOut);
void QK2_qkWriteClose64(int *error, QkFileHandle *handle, int abandon, unsigned int *bytesInLo32,
                        unsigned int *bytesInHi32, unsigned int *bytesOutLo32, unsigned int *bytesOutHi32);

/* ---- Buffer-to-buffer ----
 * *destLength: on entry the capacity of dest, on success the bytes produced. */
int QK2_qkBuffToBuffCompress(char *dest, unsigned int *destLength, const char *source,
                             unsigned int sourceLength, int blockSize100k, int verbosity, int workFactor);
int QK2_qkBuffToBuffDecompress(char *dest, unsigned int *destLength, const char *source,
                               unsigned int sourceLength, int small, int verbosity);

/* ---- Convenience layer ----
 * mode: 'r' or 'w', optional 's' (small-memory reading) and a block-size digit. */
QkFileHandle *QK2_qkopen(const char *path, const char *mode);
QkFileHandle *QK2_qkdopen(int descriptor, const char *mode);
int QK2_qkread(QkFileHandle *handle, void *buffer, int length);
int QK2_qkwrite(QkFileHandle *handle, const void *buffer, int length);
int QK2_qkflush(QkFileHandle *handle);
void QK2_qkclose(QkFileHandle *handle);
const char *QK2_qkerror(QkFileHandle *handle, int *errorNumber);

/* ---- Version ----
 * The release of this library, the one source of every version number the
 * build gives (the package, the shared library's name, the manual pages).
 * QK2_qklibVersion() returns QK2_VERSION_STRING followed by the release date. */
#define QK2_VERSION_MAJOR 1
#define QK2_VERSION_MINOR 0
#define QK2_VERSION_RELEASE 3
#define QK2_VERSION_STRING "1.0.3"
const char *QK2_qklibVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* QKLIB_H */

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
 * Usable from C and C++: every exported operation has C linkage.
 *
 * Threads. The library keeps no mutable global data: everything a stream needs
 * lives in its own QkStream, state and (for the file-handle layer) handle, and
 * the shared tables are constant. Independent streams and handles may therefore
 * be driven from different threads at the same time, with no locks. One stream
 * or handle must be driven by one caller at a time: two threads calling into
 * the same stream need a lock of their own around every call. The FILE behind
 * a handle is read or written only inside the handle's calls. The threaded
 * streams (QK2_qk...InitThreads) follow the same rule. Their worker threads
 * are the library's own and work only on the stream's private buffers, also
 * between two calls: they never touch the caller's input or output windows,
 * which the caller may reuse as soon as a call returns.
 *
 * Results. Every call returns (or stores through its `error` pointer) one of
 * the codes below: negative for errors, positive for progress. What each call
 * can give is listed beside it. */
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

/* ---- Stream interface: compression ----
 * Init: QK_OK; QK_PARAM_ERROR (null stream, blockSize100k outside 1..9,
 *   workFactor outside 0..250); QK_MEM_ERROR (nothing is left allocated, and
 *   the stream may be initialised again); QK_CONFIG_ERROR (a platform whose
 *   integer types do not have the sizes the library needs).
 * Compress, by action: QK_RUN gives QK_RUN_OK when it took or gave a byte.
 *   QK_FLUSH and QK_FINISH take the input available at the call (no more may
 *   be added until they are done) and must be repeated with the same availIn:
 *   QK_FLUSH_OK / QK_FINISH_OK while output is still to come, then QK_RUN_OK
 *   (flush complete; the stream runs on) or QK_STREAM_END (stream complete; it
 *   accepts nothing more). QK_SEQUENCE_ERROR: an action out of order, or a
 *   QK_FINISH that can neither take nor give a byte; the data is untouched and
 *   the stream stays usable. QK_PARAM_ERROR: a null, unopened or copied
 *   stream, an unknown action, or a QK_RUN that can neither take nor give.
 * End: QK_OK (everything released, stream->state null); QK_PARAM_ERROR for a
 *   null, unopened or copied stream. Allowed at any point. */
int QK2_qkCompressInit(QkStream *stream, int blockSize100k, int verbosity, int workFactor);
int QK2_qkCompress(QkStream *stream, int action);
int QK2_qkCompressEnd(QkStream *stream);

/* Threaded compression: as QK2_qkCompressInit, with `threads` worker threads
 * sorting and coding whole blocks while the caller's thread cuts the next ones.
 * The stream is used exactly as any other, and the bytes handed out are those
 * the one-threaded stream gives for the same input and the same calls: blocks
 * are cut at the same places and their bits joined in order. Every completed
 * QK_FLUSH and QK_FINISH has handed out the same bytes; during QK_RUN the
 * output may lag behind by up to `threads` + 2 blocks.
 * threads 0 or 1, or verbosity 2 and up (whose diagnostics are printed while a
 * block is coded), give the one-threaded stream. Memory: one set of sorting
 * arrays per thread, threads + 3 block buffers and one output buffer, each of
 * about 4 x 100000 x blockSize100k bytes (so about threads x 7.5 MB + 14.5 MB at
 * level 9), all through allocFn; the threads' own stacks come from the
 * system. Worker threads block
 * every signal. QK_MEM_ERROR when the memory or the threads cannot be had. */
int QK2_qkCompressInitThreads(QkStream *stream, int blockSize100k, int verbosity, int workFactor,
                              int threads);

/* ---- Stream interface: decompression ----
 * Init: QK_OK; QK_PARAM_ERROR (null stream, small not 0 or 1, verbosity
 *   outside 0..4); QK_MEM_ERROR; QK_CONFIG_ERROR.
 * Decompress: QK_OK when more input or more output space is needed (running
 *   out of either is not an error; input that ends for good before the stream
 *   trailer is for the caller to notice); QK_STREAM_END once every byte is
 *   out and the stream CRC matched, with nextIn just past the stream, so a
 *   next stream or trailing bytes can be read from there; QK_DATA_ERROR_MAGIC
 *   when the data does not begin with a stream header; QK_DATA_ERROR for
 *   damaged data (a block's CRC differs: its bytes have all been written; the
 *   stream CRC differs: all blocks have been written; a bad value in a block:
 *   the bytes of earlier blocks have been written); QK_MEM_ERROR; QK_PARAM_ERROR
 *   for a null, unopened or copied stream; QK_SEQUENCE_ERROR for a call after
 *   QK_STREAM_END. After any error the only useful call is End.
 * End: QK_OK; QK_PARAM_ERROR for a null, unopened or copied stream. */
int QK2_qkDecompressInit(QkStream *stream, int verbosity, int small);
int QK2_qkDecompress(QkStream *stream);
int QK2_qkDecompressEnd(QkStream *stream);

/* Threaded decompression: as QK2_qkDecompressInit, with `threads` worker
 * threads decoding blocks ahead of the caller's thread, then the ordinary
 * QK2_qkDecompress and QK2_qkDecompressEnd. Blocks carry no length, so the
 * workers decode speculatively from every bit offset where the block signature
 * occurs; the caller's thread keeps the chain of blocks and uses a worker's
 * block only where the block before it ends exactly there. Anything unusual (a
 * candidate that fails, damage, the end of the stream) is decoded on the
 * caller's thread by the one-threaded decoder from that very bit, and blocks
 * are written and their CRCs checked in stream order.
 * What is the same as the one-threaded stream: the bytes written, in order, up
 * to a failure and at the end; the result that ends the stream
 * (QK_STREAM_END or the same error); and at QK_STREAM_END the input consumed,
 * so concatenated streams and QK2_qkReadGetUnused work as before. What is not:
 * mid-stream a call may consume input ahead (up to the ring below)
 * and write less of the output than the one-threaded call would, and after an
 * error the input consumed may be more. A call that brings new input may
 * return QK_OK once it has taken that input, its blocks still being decoded;
 * a call with availIn 0 does all that the input taken so far allows, exactly
 * as the one-threaded call would. So a caller whose input has ended calls
 * once more with availIn 0 before it concludes that the stream is cut short
 * (QK2_qkRead does). The stream never consumes past the end of any possible
 * trailer (end signature and stream CRC at any bit offset) that it has not
 * yet passed, and hands back what a call took past one. A call returns QK_OK
 * only when its input is used up or its output window is full, as before.
 * threads 0 or 1, or verbosity 2 and up (whose per-block diagnostics are
 * printed while a block is decoded), give the one-threaded stream. Memory:
 * D + 1 decoders, each with the block vectors of the one-threaded stream
 * (4, small mode 2.5 bytes x 100000 x blockSize100k) and an output buffer of
 * 100000 x blockSize100k bytes, and an input ring of (D + 1) / 2 (at least
 * 2) x 100000 x blockSize100k bytes, all through allocFn once the stream header
 * is read; the threads' own stacks come from the system. D, the number of
 * blocks decoded at once and of worker threads, is `threads` up to 8 and then
 * as many as keep the whole within threads x the one-threaded stream's memory
 * + 16 MB at the largest block size (13 of 15, 25 of 32; small mode 12 of
 * 15). Worker threads block every signal.
 * QK_MEM_ERROR when the memory (then from QK2_qkDecompress) or the threads
 * (from this call) cannot be had. */
int QK2_qkDecompressInitThreads(QkStream *stream, int verbosity, int small, int threads);

/* ---- File-handle interface ----
 * `error` may be null; the result is also kept in the handle (see QK2_qkerror).
 * The FILE is never closed by these calls. Every call may report
 * QK_PARAM_ERROR (a null handle or buffer, a negative length, an argument out
 * of range) and QK_SEQUENCE_ERROR (a reading call on a writing handle or the
 * other way round).
 * ReadOpen / WriteOpen: QK_OK and a handle, or null with QK_PARAM_ERROR,
 *   QK_IO_ERROR (the FILE's error flag is already set), QK_MEM_ERROR or the
 *   stream Init's code; readAhead (at most QK_MAX_UNUSED bytes) is compressed
 *   data taken from the FILE by an earlier handle.
 * Read: the bytes delivered, with QK_OK (buffer filled) or QK_STREAM_END (the
 *   stream ended: this was its last read); 0 with QK_IO_ERROR (the FILE
 *   failed), QK_UNEXPECTED_EOF (the FILE ended inside the stream) or the
 *   decoder's error (QK_DATA_ERROR, QK_DATA_ERROR_MAGIC, QK_MEM_ERROR); bytes
 *   decoded by a failing call may be in the buffer but are not counted.
 * GetUnused: QK_OK with the bytes read past the stream's end (valid until the
 *   handle is closed), only right after the read that gave QK_STREAM_END;
 *   QK_SEQUENCE_ERROR otherwise.
 * Write: QK_OK, or QK_IO_ERROR when the FILE fails.
 * WriteClose: QK_OK when the stream was finished (or abandoned, `abandon`
 *   not 0) and the handle released. On a failure (QK_IO_ERROR: the FILE has
 *   its error flag set, or writing or flushing it failed; or the compressor's
 *   code) the handle stays open: call again with `abandon` set to release it,
 *   after clearerr() on the FILE if its error flag is set. A null handle: QK_OK.
 * ReadClose: QK_OK (a null handle too), the handle released. */
typedef struct QkFileHandle QkFileHandle;

QkFileHandle *QK2_qkReadOpen(int *error, FILE *file, int verbosity, int small, const void *readAhead,
                             int readAheadCount);
void QK2_qkReadClose(int *error, QkFileHandle *handle);
void QK2_qkReadGetUnused(int *error, QkFileHandle *handle, void **readAheadOut, unsigned int *countOut);
int QK2_qkRead(int *error, QkFileHandle *handle, void *buffer, int length);
/* As QK2_qkReadOpen, with the stream of QK2_qkDecompressInitThreads: the same
 * bytes read, `threads` blocks decoded at once (0 or 1: one thread), and that
 * call's memory cost. A negative `threads` is QK_PARAM_ERROR. */
QkFileHandle *QK2_qkReadOpenThreads(int *error, FILE *file, int verbosity, int small, const void *readAhead,
                                    int readAheadCount, int threads);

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
 * *destLength: on entry the capacity of dest, on success the bytes produced.
 * Compress: QK_OK, QK_OUTBUFF_FULL (dest too small; *destLength untouched),
 *   QK_PARAM_ERROR, QK_MEM_ERROR, QK_CONFIG_ERROR. A dest of
 *   QK2_COMPRESS_BOUND(sourceLength) bytes is always large enough.
 * Decompress: QK_OK, QK_OUTBUFF_FULL, QK_UNEXPECTED_EOF (source ends inside
 *   the stream), QK_DATA_ERROR, QK_DATA_ERROR_MAGIC, QK_PARAM_ERROR,
 *   QK_MEM_ERROR, QK_CONFIG_ERROR. */

/* The most bytes that n bytes of input can compress to, at any block size and
 * work factor: n, plus 2% for the coding tables and selectors of blocks whose
 * data does not compress, plus 8 KiB for the stream header and trailer and the
 * tables of a short last block. Computed in unsigned long long, so it does not
 * wrap for any unsigned int n. */
#define QK2_COMPRESS_BOUND(n) ((unsigned long long)(n) + (unsigned long long)(n) / 50u + 8192u)

int QK2_qkBuffToBuffCompress(char *dest, unsigned int *destLength, const char *source,
                             unsigned int sourceLength, int blockSize100k, int verbosity, int workFactor);
int QK2_qkBuffToBuffDecompress(char *dest, unsigned int *destLength, const char *source,
                               unsigned int sourceLength, int small, int verbosity);

/* ---- Convenience layer ----
 * mode: 'r' or 'w', optional 's' (small-memory reading) and a block-size digit.
 * qkopen / qkdopen: a handle, or null when the file cannot be opened or the
 * handle made. qkread: the bytes read, 0 once the stream has ended, -1 on an
 * error. qkwrite: `length`, or -1. qkflush: 0. qkerror: the text of the
 * handle's last code ("OK" for QK_OK and every positive code) and the code
 * through errorNumber. */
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

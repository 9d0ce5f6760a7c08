// SPDX-License-Identifier: MIT
// The file-handle, buffer-to-buffer and convenience interfaces: the layers
// over the stream interface of qklib.cpp that the command-line program and
// other callers use. A file handle binds one compressed stream to an open
// stdio stream and moves at most QK_MAX_UNUSED bytes per file call through
// its own buffer; the buffer calls compress or decompress one area into
// another in a single step; the convenience layer opens, reads, writes and
// closes handles in the manner of the stdio calls.
#include <cstdlib>
#include <cstring>

#include "qklib_private.h"

using namespace qk2;

// ===================================================================
// File-handle interface
// ===================================================================

namespace {

// Stores a result through the caller's pointer and in the handle, where present.
void setHandleError(int *error, QkFileHandle *handle, int code)
{
    if (error != nullptr) *error = code;
    // The stored code also steers later calls: QK2_qkWriteClose64 finishes the stream only while
    // it is QK_OK, and QK2_qkReadGetUnused and QK2_qkread look in it for QK_STREAM_END.
    if (handle != nullptr) handle->lastError = code;
}

// End of file as seen by reading one character and pushing it back.
bool myfeof(FILE *file)
{
    // The end-of-file flag of stdio is set only once a read has hit the end, so a character is
    // actually fetched. A failed read also gives EOF and so true; callers that must tell the two
    // apart test ferror.
    const int c = std::fgetc(file);
    if (c == EOF) return true;
    // One pushed-back character is the amount stdio guarantees, and the next fread delivers it
    // first, so no input is lost.
    std::ungetc(c, file);
    return false;
}

// Writes the bytes a compress step left in the handle's buffer.
bool writeHandleOutput(QkFileHandle *handle)
{
    // The callers set availOut to QK_MAX_UNUSED before each compress step, so an unchanged value
    // means the step gave no bytes and there is nothing to write.
    if (handle->stream.availOut >= QK_MAX_UNUSED) return true;
    // The bytes used are the window size less what is still free: with 1200 of 5000 bytes free,
    // 3800 are written from the start of ioBuffer.
    const size_t produced = QK_MAX_UNUSED - handle->stream.availOut;
    const size_t done = std::fwrite(handle->ioBuffer, 1, produced, handle->file);
    return done == produced && !std::ferror(handle->file);
}

// What both open calls do after checking their arguments: refuse a file with
// its error flag set, allocate the handle and give it its file, with no
// stream yet and the default allocator for the stream to come.
QkFileHandle *newHandle(int *error, FILE *file, bool isWriter)
{
    if (std::ferror(file)) {
        setHandleError(error, nullptr, QK_IO_ERROR);
        return nullptr;
    }
    // malloc leaves the record unset, so each field that is read before the stream is initialised
    // has to be filled in below.
    auto *handle = static_cast<QkFileHandle *>(std::malloc(sizeof(QkFileHandle)));
    if (handle == nullptr) {
        setHandleError(error, nullptr, QK_MEM_ERROR);
        return nullptr;
    }
    setHandleError(error, handle, QK_OK);
    handle->streamReady = false;
    handle->ioCount = 0;
    handle->file = file;
    handle->isWriter = isWriter;
    // The allocator fields must be set before the stream's Init call, which the open functions
    // make next; null selects the standard heap.
    handle->stream.allocFn = nullptr;
    handle->stream.freeFn = nullptr;
    handle->stream.opaque = nullptr;
    return handle;
}

// True for a writing handle whose file has no error flag; otherwise the
// failure is set (a sequence error before an I/O error).
bool usableWriter(int *error, QkFileHandle *handle)
{
    // The direction is tested first, so a reading handle gets QK_SEQUENCE_ERROR even when its file
    // has failed too.
    if (!handle->isWriter) {
        setHandleError(error, handle, QK_SEQUENCE_ERROR);
        return false;
    }
    if (std::ferror(handle->file)) {
        setHandleError(error, handle, QK_IO_ERROR);
        return false;
    }
    return true;
}

}  // namespace

QkFileHandle *QK2_qkWriteOpen(int *error, FILE *file, int blockSize100k, int verbosity, int workFactor)
{
    // One thread selects the ordinary single-threaded stream, so both open calls share a single
    // path.
    return QK2_qkWriteOpenThreads(error, file, blockSize100k, verbosity, workFactor, 1);
}

QkFileHandle *QK2_qkWriteOpenThreads(int *error, FILE *file, int blockSize100k, int verbosity, int workFactor,
                                     int threads)
{
    setHandleError(error, nullptr, QK_OK);
    // All arguments are checked before anything is allocated, so this return has nothing to
    // release.
    if (file == nullptr || blockSize100k < 1 || blockSize100k > 9 || workFactor < 0 || workFactor > 250 ||
        verbosity < 0 || verbosity > 4 || threads < 0) {
        setHandleError(error, nullptr, QK_PARAM_ERROR);
        return nullptr;
    }
    QkFileHandle *handle = newHandle(error, file, true);
    if (handle == nullptr) return nullptr;
    // Zero asks for the default work factor, which is 30 here.
    if (workFactor == 0) workFactor = 30;

    const int ret = QK2_qkCompressInitThreads(&handle->stream, blockSize100k, verbosity, workFactor, threads);
    if (ret != QK_OK) {
        // The code reaches the caller through `error`; the copy in the handle goes away with the
        // free that follows. The FILE stays open, as it belongs to the caller.
        setHandleError(error, handle, ret);
        std::free(handle);
        return nullptr;
    }
    // A handle may be closed without a single write. The first compress call is then the QK_FINISH
    // of the close, which must see no input, so the count is zeroed here.
    handle->stream.availIn = 0;
    handle->streamReady = true;
    return handle;
}

void QK2_qkWrite(int *error, QkFileHandle *handle, const void *data, int length)
{
    // This clears the code of the previous call before the arguments are checked, so after the
    // call lastError describes this write alone. A null handle is tolerated here and refused just
    // below.
    setHandleError(error, handle, QK_OK);
    if (handle == nullptr || data == nullptr || length < 0) {
        setHandleError(error, handle, QK_PARAM_ERROR);
        return;
    }
    if (!usableWriter(error, handle)) return;
    // An empty write ends here because a QK_RUN that can neither take nor give a byte is reported
    // as QK_PARAM_ERROR.
    if (length == 0) {
        setHandleError(error, handle, QK_OK);
        return;
    }

    // The stream reads straight from the caller's data without a copy into the handle. The loop
    // leaves with success only at availIn 0, so the caller may reuse the data after that.
    handle->stream.availIn = static_cast<unsigned int>(length);
    handle->stream.nextIn = static_cast<const char *>(data);
    for (;;) {
        // Each pass offers the whole buffer again, which is possible because writeHandleOutput
        // emptied it at the end of the pass before.
        handle->stream.availOut = QK_MAX_UNUSED;
        handle->stream.nextOut = handle->ioBuffer;
        const int ret = QK2_qkCompress(&handle->stream, QK_RUN);
        if (ret != QK_RUN_OK) {
            setHandleError(error, handle, ret);
            return;
        }
        if (!writeHandleOutput(handle)) {
            setHandleError(error, handle, QK_IO_ERROR);
            return;
        }
        // Having no input left ends the write, not having all output: compressed bytes may still
        // be held in the stream and come out in later writes or in the closing QK_FINISH.
        if (handle->stream.availIn == 0) {
            setHandleError(error, handle, QK_OK);
            return;
        }
    }
}

void QK2_qkWriteClose64(int *error, QkFileHandle *handle, int abandon, unsigned int *bytesInLo32,
                        unsigned int *bytesInHi32, unsigned int *bytesOutLo32, unsigned int *bytesOutHi32)
{
    if (handle == nullptr) {
        setHandleError(error, nullptr, QK_OK);
        return;
    }
    // This check comes before the counters are cleared, so when it refuses the handle the caller's
    // counters keep their old values. When a later step fails they read zero.
    if (!usableWriter(error, handle)) return;
    if (bytesInLo32 != nullptr) *bytesInLo32 = 0;
    if (bytesInHi32 != nullptr) *bytesInHi32 = 0;
    if (bytesOutLo32 != nullptr) *bytesOutLo32 = 0;
    if (bytesOutHi32 != nullptr) *bytesOutHi32 = 0;

    if (abandon == 0 && handle->lastError == QK_OK) {
        for (;;) {
            handle->stream.availOut = QK_MAX_UNUSED;
            handle->stream.nextOut = handle->ioBuffer;
            // QK_FINISH is repeated with the same availIn, as the stream requires; after a
            // completed write, or with no write at all, that is 0. QK_FINISH_OK means that more
            // output is to come and the buffer has to be emptied first.
            const int ret = QK2_qkCompress(&handle->stream, QK_FINISH);
            if (ret != QK_FINISH_OK && ret != QK_STREAM_END) {
                setHandleError(error, handle, ret);
                return;
            }
            // The write comes before the test for QK_STREAM_END because the final step can leave
            // bytes in the buffer too, among them the end of the stream.
            if (!writeHandleOutput(handle)) {
                setHandleError(error, handle, QK_IO_ERROR);
                return;
            }
            if (ret == QK_STREAM_END) break;
        }
    }
    if (abandon == 0 && !std::ferror(handle->file)) {
        // fwrite may only have filled the stdio buffer. Flushing here brings out a late failure,
        // such as a full disk, while the handle still exists and the error can be reported.
        std::fflush(handle->file);
        if (std::ferror(handle->file)) {
            setHandleError(error, handle, QK_IO_ERROR);
            return;
        }
    }
    // The totals are copied before QK2_qkCompressEnd and free, after which the record can no
    // longer be read.
    if (bytesInLo32 != nullptr) *bytesInLo32 = handle->stream.totalInLo32;
    if (bytesInHi32 != nullptr) *bytesInHi32 = handle->stream.totalInHi32;
    if (bytesOutLo32 != nullptr) *bytesOutLo32 = handle->stream.totalOutLo32;
    if (bytesOutHi32 != nullptr) *bytesOutHi32 = handle->stream.totalOutHi32;

    // This stores into the handle, so it has to precede the free.
    setHandleError(error, handle, QK_OK);
    QK2_qkCompressEnd(&handle->stream);
    std::free(handle);
}

void QK2_qkWriteClose(int *error, QkFileHandle *handle, int abandon, unsigned int *bytesIn,
                      unsigned int *bytesOut)
{
    // The null pointers drop the high halves, so the counts given here are modulo 2^32: 5 GiB of
    // input is reported as 1 GiB. Callers with larger streams need the 64-bit form.
    QK2_qkWriteClose64(error, handle, abandon, bytesIn, nullptr, bytesOut, nullptr);
}

QkFileHandle *QK2_qkReadOpen(int *error, FILE *file, int verbosity, int small, const void *readAhead,
                             int readAheadCount)
{
    // A thread count of 0 gives the one-threaded stream, just as 1 does.
    return QK2_qkReadOpenThreads(error, file, verbosity, small, readAhead, readAheadCount, 0);
}

QkFileHandle *QK2_qkReadOpenThreads(int *error, FILE *file, int verbosity, int small, const void *readAhead,
                                    int readAheadCount, int threads)
{
    setHandleError(error, nullptr, QK_OK);
    // A null readAhead is accepted only with a count of 0. With a pointer the count may run from 0
    // to QK_MAX_UNUSED, the upper limit being what keeps the copy below inside ioBuffer.
    if (file == nullptr || (small != 0 && small != 1) || verbosity < 0 || verbosity > 4 ||
        (readAhead == nullptr && readAheadCount != 0) ||
        (readAhead != nullptr && (readAheadCount < 0 || readAheadCount > QK_MAX_UNUSED))) {
        setHandleError(error, nullptr, QK_PARAM_ERROR);
        return nullptr;
    }
    QkFileHandle *handle = newHandle(error, file, false);
    if (handle == nullptr) return nullptr;
    // The bytes are copied, so the caller's area may be released after this call. That matters
    // when they come from QK2_qkReadGetUnused, whose pointer leads into the buffer of an earlier
    // handle that is about to be closed.
    if (readAheadCount > 0) std::memcpy(handle->ioBuffer, readAhead, static_cast<size_t>(readAheadCount));
    handle->ioCount = readAheadCount;

    const int ret = QK2_qkDecompressInitThreads(&handle->stream, verbosity, small, threads);
    if (ret != QK_OK) {
        setHandleError(error, handle, ret);
        std::free(handle);
        return nullptr;
    }
    // The bytes read ahead become the first input. QK2_qkRead goes to the file only once availIn
    // is 0, so they are decoded before anything read from the file.
    handle->stream.availIn = static_cast<unsigned int>(handle->ioCount);
    handle->stream.nextIn = handle->ioBuffer;
    handle->streamReady = true;
    return handle;
}

int QK2_qkRead(int *error, QkFileHandle *handle, void *buffer, int length)
{
    setHandleError(error, handle, QK_OK);
    if (handle == nullptr || buffer == nullptr || length < 0) {
        setHandleError(error, handle, QK_PARAM_ERROR);
        return 0;
    }
    if (handle->isWriter) {
        setHandleError(error, handle, QK_SEQUENCE_ERROR);
        return 0;
    }
    if (length == 0) {
        setHandleError(error, handle, QK_OK);
        return 0;
    }

    // The output window is set once for the whole call and advances through the passes of the
    // loop; only the input window is refilled.
    handle->stream.availOut = static_cast<unsigned int>(length);
    handle->stream.nextOut = static_cast<char *>(buffer);
    for (;;) {
        if (std::ferror(handle->file)) {
            setHandleError(error, handle, QK_IO_ERROR);
            return 0;
        }
        // The buffer is refilled only when it has been used up, so unread bytes are never
        // overwritten. At the end of the file availIn stays 0 and the decoder is still called,
        // since it may hold output that did not fit earlier.
        if (handle->stream.availIn == 0 && !myfeof(handle->file)) {
            const size_t got = std::fread(handle->ioBuffer, 1, QK_MAX_UNUSED, handle->file);
            if (std::ferror(handle->file)) {
                setHandleError(error, handle, QK_IO_ERROR);
                return 0;
            }
            handle->ioCount = static_cast<int32_t>(got);
            handle->stream.availIn = static_cast<unsigned int>(got);
            handle->stream.nextIn = handle->ioBuffer;
        }
        // The decoder lowers availIn, so the amount offered has to be noted before the call for
        // the end-of-file test below.
        const unsigned int inputGiven = handle->stream.availIn;
        const int ret = QK2_qkDecompress(&handle->stream);
        if (ret != QK_OK && ret != QK_STREAM_END) {
            setHandleError(error, handle, ret);
            return 0;
        }
        // Cut short only when a call without new input could not go on: a
        // threaded stream may leave the last input's work to that call.
        if (ret == QK_OK && myfeof(handle->file) && handle->stream.availIn == 0 &&
            handle->stream.availOut > 0 && inputGiven == 0) {
            setHandleError(error, handle, QK_UNEXPECTED_EOF);
            return 0;
        }
        // This is tested before the full-buffer case, so a read whose last byte exactly fills the
        // buffer still reports QK_STREAM_END.
        if (ret == QK_STREAM_END) {
            setHandleError(error, handle, QK_STREAM_END);
            // The part of the window left free is taken off: with length 4096 and 1000 bytes still
            // free, 3096 were delivered.
            return length - static_cast<int>(handle->stream.availOut);
        }
        if (handle->stream.availOut == 0) {
            setHandleError(error, handle, QK_OK);
            return length;
        }
    }
}

void QK2_qkReadGetUnused(int *error, QkFileHandle *handle, void **readAheadOut, unsigned int *countOut)
{
    if (handle == nullptr) {
        setHandleError(error, nullptr, QK_PARAM_ERROR);
        return;
    }
    // The last code must be that of the read which ended the stream. Success replaces it with
    // QK_OK below, so a second call in a row gets QK_SEQUENCE_ERROR; take both values in one call.
    if (handle->lastError != QK_STREAM_END) {
        setHandleError(error, handle, QK_SEQUENCE_ERROR);
        return;
    }
    if (readAheadOut == nullptr || countOut == nullptr) {
        setHandleError(error, handle, QK_PARAM_ERROR);
        return;
    }
    setHandleError(error, handle, QK_OK);
    *countOut = handle->stream.availIn;
    // The bytes stay in the handle's buffer, which the caller may only read.
    *readAheadOut = const_cast<char *>(handle->stream.nextIn);
}

void QK2_qkReadClose(int *error, QkFileHandle *handle)
{
    setHandleError(error, handle, QK_OK);
    if (handle == nullptr) return;
    if (handle->isWriter) {
        setHandleError(error, handle, QK_SEQUENCE_ERROR);
        return;
    }
    // The stream's own memory is released before the record that holds it. The FILE is left open
    // for its owner.
    if (handle->streamReady) QK2_qkDecompressEnd(&handle->stream);
    std::free(handle);
}

// ===================================================================
// Buffer-to-buffer calls
// ===================================================================

int QK2_qkBuffToBuffCompress(char *dest, unsigned int *destLength, const char *source,
                             unsigned int sourceLength, int blockSize100k, int verbosity, int workFactor)
{
    if (dest == nullptr || destLength == nullptr || source == nullptr || blockSize100k < 1 ||
        blockSize100k > 9 || verbosity < 0 || verbosity > 4 || workFactor < 0 || workFactor > 250)
        return QK_PARAM_ERROR;
    if (workFactor == 0) workFactor = 30;

    // Zeroing the record leaves the allocator fields null, so the standard heap is used.
    QkStream stream{};
    int ret = QK2_qkCompressInit(&stream, blockSize100k, verbosity, workFactor);
    if (ret != QK_OK) return ret;
    stream.nextIn = source;
    stream.availIn = sourceLength;
    stream.nextOut = dest;
    stream.availOut = *destLength;
    // A single QK_FINISH sees the whole input and the whole output area. QK_FINISH_OK therefore
    // means that output is still waiting and dest has no room for it.
    ret = QK2_qkCompress(&stream, QK_FINISH);
    if (ret == QK_FINISH_OK) {
        QK2_qkCompressEnd(&stream);
        return QK_OUTBUFF_FULL;
    }
    if (ret == QK_STREAM_END) {
        *destLength -= stream.availOut;
        QK2_qkCompressEnd(&stream);
        return QK_OK;
    }
    QK2_qkCompressEnd(&stream);
    // An empty input and no output room: the finish could neither take nor
    // give a byte, which the stream reports as a sequence error; for this
    // call it means the output area is too small.
    if (ret == QK_SEQUENCE_ERROR && stream.availOut == 0) return QK_OUTBUFF_FULL;
    return ret;
}

int QK2_qkBuffToBuffDecompress(char *dest, unsigned int *destLength, const char *source,
                               unsigned int sourceLength, int small, int verbosity)
{
    if (dest == nullptr || destLength == nullptr || source == nullptr || (small != 0 && small != 1) ||
        verbosity < 0 || verbosity > 4)
        return QK_PARAM_ERROR;

    QkStream stream{};
    int ret = QK2_qkDecompressInit(&stream, verbosity, small);
    if (ret != QK_OK) return ret;
    stream.nextIn = source;
    stream.availIn = sourceLength;
    stream.nextOut = dest;
    stream.availOut = *destLength;
    // One call is enough because all input and all output space are offered at once; QK_OK then
    // means that one of the two was used up before the stream ended.
    ret = QK2_qkDecompress(&stream);
    if (ret == QK_STREAM_END) {
        *destLength -= stream.availOut;
        QK2_qkDecompressEnd(&stream);
        return QK_OK;
    }
    if (ret == QK_OK) {
        // The stream did not complete: either the input ran out or the output did.
        const bool roomLeft = stream.availOut > 0;
        QK2_qkDecompressEnd(&stream);
        // Free space left means the source was cut short. If input and output ran out together,
        // the answer is QK_OUTBUFF_FULL.
        return roomLeft ? QK_UNEXPECTED_EOF : QK_OUTBUFF_FULL;
    }
    QK2_qkDecompressEnd(&stream);
    return ret;
}

// ===================================================================
// Convenience layer
// ===================================================================

namespace {

// Indexed by the negated result code, so the order must follow the QK_ error codes:
// QK_DATA_ERROR_MAGIC is -5 and its text stands at index 5. A new code needs its text at the
// matching place.
const char *const qkerrorstrings[16] = {
    "OK",           "SEQUENCE_ERROR",
    "PARAM_ERROR",  "MEM_ERROR",
    "DATA_ERROR",   "DATA_ERROR_MAGIC",
    "IO_ERROR",     "UNEXPECTED_EOF",
    "OUTBUFF_FULL", "CONFIG_ERROR",
    "???",          "???",
    "???",          "???",
    "???",          "???",
};

// Shared by both open calls: byDescriptor 0 uses path and ignores descriptor, any other value does
// the reverse.
QkFileHandle *qkopen_or_qkdopen(const char *path, int descriptor, const char *mode, int byDescriptor)
{
    int blockSize100k = 9;
    bool writing = false;
    const int verbosity = 0;
    const int workFactor = 30;
    int small = 0;

    if (mode == nullptr) return nullptr;
    // Letters may come in any order, the last of 'r' and 'w' wins, and unknown characters such as
    // 'b' are skipped. "wb6" writes with block size 6, "rs" reads in small-memory mode, and a mode
    // with neither 'r' nor 'w' reads.
    for (const char *c = mode; *c != '\0'; c++) {
        if (*c == 'r')
            writing = false;
        else if (*c == 'w')
            writing = true;
        else if (*c == 's')
            small = 1;
        else if (*c >= '0' && *c <= '9')
            blockSize100k = *c - '0';
    }
    const char *fileMode = writing ? "wb" : "rb";

    FILE *file = nullptr;
    if (byDescriptor == 0) {
        // Without a path the standard streams are used, so these handles can serve as filters in a
        // pipe.
        if (path == nullptr || path[0] == '\0')
            file = writing ? stdout : stdin;
        else
            file = std::fopen(path, fileMode);
    } else {
        // On success the FILE takes over the descriptor, and closing the FILE closes the
        // descriptor as well.
        file = fdopen(descriptor, fileMode);
    }
    if (file == nullptr) return nullptr;

    int error = QK_OK;
    QkFileHandle *handle = nullptr;
    if (writing) {
        // The digit 0 passes the mode loop but is outside the 1 to 9 that the compressor accepts,
        // so it is raised to 1.
        if (blockSize100k < 1) blockSize100k = 1;
        if (blockSize100k > 9) blockSize100k = 9;
        handle = QK2_qkWriteOpen(&error, file, blockSize100k, verbosity, workFactor);
    } else {
        handle = QK2_qkReadOpen(&error, file, verbosity, small, nullptr, 0);
    }
    if (handle == nullptr) {
        // The file was opened here and the caller has no handle to close it through, so it is
        // closed before returning. The standard streams belong to the process and stay open.
        if (file != stdin && file != stdout) std::fclose(file);
        return nullptr;
    }
    return handle;
}

}  // namespace

QkFileHandle *QK2_qkopen(const char *path, const char *mode) { return qkopen_or_qkdopen(path, -1, mode, 0); }

QkFileHandle *QK2_qkdopen(int descriptor, const char *mode)
{
    return qkopen_or_qkdopen(nullptr, descriptor, mode, 1);
}

int QK2_qkread(QkFileHandle *handle, void *buffer, int length)
{
    // A finished stream must not be decoded again, since the decoder answers a call after its end
    // with QK_SEQUENCE_ERROR. Returning early lets a caller loop until it gets 0.
    if (handle->lastError == QK_STREAM_END) return 0;
    int error = QK_OK;
    const int count = QK2_qkRead(&error, handle, buffer, length);
    return (error == QK_OK || error == QK_STREAM_END) ? count : -1;
}

int QK2_qkwrite(QkFileHandle *handle, const void *buffer, int length)
{
    int error = QK_OK;
    QK2_qkWrite(&error, handle, buffer, length);
    // QK2_qkWrite succeeds only when all the input was taken, so there are no partial counts to
    // report.
    return error == QK_OK ? length : -1;
}

// Nothing is forced out: data still held in the stream is written by later writes or by the close.
int QK2_qkflush(QkFileHandle * /*handle*/) { return 0; }

void QK2_qkclose(QkFileHandle *handle)
{
    if (handle == nullptr) return;
    // The pointer is saved first because closing the handle frees the record it is kept in.
    FILE *file = handle->file;
    if (handle->isWriter) {
        int error = QK_OK;
        QK2_qkWriteClose(&error, handle, 0, nullptr, nullptr);
        if (error != QK_OK) QK2_qkWriteClose(nullptr, handle, 1, nullptr, nullptr);
    } else {
        int error = QK_OK;
        QK2_qkReadClose(&error, handle);
    }
    // Unlike the QK2_qkWriteClose and QK2_qkReadClose calls, this layer closes the FILE too,
    // except for the standard streams.
    if (file != stdin && file != stdout) std::fclose(file);
}

const char *QK2_qkerror(QkFileHandle *handle, int *errorNumber)
{
    int code = handle->lastError;
    // Positive codes report progress, not failure, so they are shown as QK_OK. This also keeps the
    // index below from turning negative: QK_STREAM_END (4) gives index 0, QK_UNEXPECTED_EOF (-7)
    // gives index 7.
    if (code > 0) code = 0;
    if (errorNumber != nullptr) *errorNumber = code;
    return qkerrorstrings[-code];
}

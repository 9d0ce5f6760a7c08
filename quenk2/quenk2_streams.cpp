// SPDX-License-Identifier: MIT
// Stream drivers of the compressor program: they move data between two open
// buffered files and the library's file-handle interface, 5000 bytes at a
// time, close the files on success and hand every failure to the failure
// paths. Decompression and testing share one reading loop over concatenated
// compressed streams; testing gives it no output. The verbose statistics
// line comes from count64.h.
//
// errno is cleared before each library call, so that a failure the system
// did not explain (damaged or truncated data) is reported without a stale
// reason.
#include "quenk2.h"

#include "count64.h"
#include "qklib.h"

#include <cerrno>
#include <cstring>

namespace {

// Ends a reading handle at the end of its stream, keeping the bytes it read
// past that end for the handle of the next stream.
void handOverReadAhead(QkFileHandle *handle, unsigned char *unused, int &nUnused, const char *where)
{
    int err = QK_OK;
    void *unusedTmp = nullptr;
    unsigned int nUnusedTmp = 0;
    QK2_qkReadGetUnused(&err, handle, &unusedTmp, &nUnusedTmp);
    if (err != QK_OK || nUnusedTmp > QK_MAX_UNUSED) panic(where);
    memcpy(unused, unusedTmp, nUnusedTmp);
    nUnused = static_cast<int>(nUnusedTmp);
    QK2_qkReadClose(&err, handle);
    if (err != QK_OK) panic(where);
}

// Where the reading of one input stands: the bytes carried from one
// compressed stream to the next and the number of streams opened so far.
struct ReadState {
    unsigned char unused[QK_MAX_UNUSED];
    int nUnused = 0;
    int streamNo = 0;
    uint64_t produced = 0;  // bytes decoded from all streams, for the progress line
};

// Decodes the compressed streams of `in` one after the other, writing the
// data to `out`, or dropping it when `out` is null. True once the input ends
// after a complete stream; otherwise `err` holds the code that stopped the
// reading. The reading handle is released either way.
bool readStreams(FILE *in, FILE *out, ReadState &state, const char *handOverPanic, int &err)
{
    unsigned char obuf[IO_CHUNK];
    QkFileHandle *handle = nullptr;
    err = QK_OK;
    while (true) {
        errno = 0;
        handle = QK2_qkReadOpenThreads(&err, in, verbosity, smallMode ? 1 : 0, state.unused, state.nUnused,
                                       numThreads);
        if (handle == nullptr || err != QK_OK) break;
        ++state.streamNo;

        while (err == QK_OK) {
            errno = 0;
            const int nRead = QK2_qkRead(&err, handle, obuf, IO_CHUNK);
            signalSafePoint();
            if (nRead > 0) state.produced += static_cast<uint64_t>(nRead);
            progressUpdate(in, state.produced);
            if (err == QK_DATA_ERROR_MAGIC || out == nullptr) continue;
            if ((err == QK_OK || err == QK_STREAM_END) && nRead > 0)
                fwrite(obuf, 1, static_cast<size_t>(nRead), out);
            if (ferror(out)) ioError();
        }
        if (err != QK_STREAM_END) break;

        handOverReadAhead(handle, state.unused, state.nUnused, handOverPanic);
        handle = nullptr;
        if (state.nUnused == 0 && myfeof(in)) {
            progressEnd();
            return true;
        }
    }
    progressEnd();
    const int saved = errno;
    int errDummy = QK_OK;
    QK2_qkReadClose(&errDummy, handle);
    errno = saved;
    return false;
}

// Flushes a complete output and closes it unless it is standard output; an
// output file gets the input's metadata in between. Any failure is fatal,
// since the caller removes the input once the driver returns.
void closeOutput(FILE *out)
{
    if (ferror(out)) ioError();
    if (fflush(out) == EOF) ioError();
    if (out != stdout) {
        applySavedMetaInfoToOutputFile(fileno(out));
        const int ret = fclose(out);
        setOutputHandle(nullptr);
        if (ret == EOF) ioError();
    }
    setOutputHandle(nullptr);
}

// Closes both files after a complete decompression.
void finishDecompressedOutput(FILE *in, FILE *out)
{
    if (ferror(in)) ioError();
    if (fclose(in) == EOF) ioError();
    closeOutput(out);
}

// Copies a non-compressed input to the output unchanged, from its first
// byte: the bytes already taken from an input that cannot be rewound are in
// `state.unused`.
void passThrough(FILE *in, FILE *out, const ReadState &state, bool primed)
{
    unsigned char obuf[IO_CHUNK];
    uint64_t copied = 0;
    progressStart(in);
    if (primed) {
        if (state.nUnused > 0) fwrite(state.unused, 1, static_cast<size_t>(state.nUnused), out);
        if (ferror(out)) ioError();
    } else {
        rewind(in);
    }
    while (true) {
        if (myfeof(in)) break;
        const size_t nIn = fread(obuf, 1, IO_CHUNK, in);
        if (ferror(in)) ioError();
        if (nIn > 0) fwrite(obuf, 1, nIn, out);
        if (ferror(out)) ioError();
        signalSafePoint();
        copied += nIn;
        progressUpdate(in, copied);
    }
    progressEnd();
    finishDecompressedOutput(in, out);
}

// The library codes that end the run whichever driver meets them; other
// codes return to the driver.
void failOnFatalCode(int err)
{
    switch (err) {
    case QK_CONFIG_ERROR:
        configError();
    case QK_MEM_ERROR:
        outOfMemory();
    case QK_IO_ERROR:
        ioError();
    default:
        return;
    }
}

}  // namespace

bool myfeof(FILE *stream)
{
    const int c = fgetc(stream);
    if (c == EOF) return true;
    ungetc(c, stream);
    return false;
}

void compressStream(FILE *in, FILE *out)
{
    unsigned char ibuf[IO_CHUNK];
    int err = QK_OK;
    unsigned int inLo = 0, inHi = 0, outLo = 0, outHi = 0;
    QkFileHandle *handle = nullptr;
    uint64_t fed = 0;

    if (ferror(in) || ferror(out)) ioError();
    progressStart(in);

    errno = 0;
    handle = QK2_qkWriteOpenThreads(&err, out, blockSize100k, verbosity, workFactor, numThreads);
    if (err == QK_OK && verbosity >= 2) fprintf(stderr, "\n");

    while (err == QK_OK) {
        if (myfeof(in)) break;
        const size_t nIn = fread(ibuf, 1, IO_CHUNK, in);
        if (ferror(in)) ioError();
        errno = 0;
        if (nIn > 0) QK2_qkWrite(&err, handle, ibuf, static_cast<int>(nIn));
        signalSafePoint();
        fed += nIn;
        progressUpdate(in, 0, static_cast<int64_t>(fed));
    }
    if (err == QK_OK) {
        errno = 0;
        QK2_qkWriteClose64(&err, handle, 0, &inLo, &inHi, &outLo, &outHi);
        signalSafePoint();
    }
    progressEnd();

    if (err != QK_OK) {
        const int saved = errno;
        int errAbandon = QK_OK;
        QK2_qkWriteClose64(&errAbandon, handle, 1, nullptr, nullptr, nullptr, nullptr);
        errno = saved;
        failOnFatalCode(err);
        panic("compress:unexpected error");
    }

    closeOutput(out);
    if (ferror(in)) ioError();
    if (fclose(in) == EOF) ioError();

    if (verbosity >= 1) {
        if (inLo == 0 && inHi == 0)
            fprintf(stderr, " no data compressed.\n");
        else
            fputs(compressionStatsLine(inLo, inHi, outLo, outHi).c_str(), stderr);
    }
}

bool uncompressStream(FILE *in, FILE *out)
{
    ReadState state;
    // With force, a non-compressed input is passed through from its first byte.
    // An input that cannot be rewound gets its first bytes read here and handed
    // to the first handle as read-ahead, so that they are still at hand.
    bool primed = false;

    if (ferror(out) || ferror(in)) ioError();

    if (forceOverwrite && fseeko(in, 0, SEEK_CUR) != 0) {
        state.nUnused = static_cast<int>(fread(state.unused, 1, sizeof state.unused, in));
        if (ferror(in)) ioError();
        primed = true;
    }

    int err = QK_OK;
    progressStart(in);
    if (readStreams(in, out, state, "decompress:qkReadGetUnused", err)) {
        finishDecompressedOutput(in, out);
        if (verbosity >= 2) fprintf(stderr, "\n    ");
        return true;
    }
    if (err == QK_DATA_ERROR_MAGIC && forceOverwrite && state.streamNo == 1) {
        passThrough(in, out, state, primed);
        if (verbosity >= 2) fprintf(stderr, "\n    ");
        return true;
    }

    failOnFatalCode(err);
    switch (err) {
    case QK_DATA_ERROR:
        crcError();
    case QK_UNEXPECTED_EOF:
        compressedStreamEOF();
    case QK_DATA_ERROR_MAGIC:
        if (state.streamNo == 1) {
            // Not compressed data: the caller removes the output, so close results do not matter.
            if (in != stdin) fclose(in);
            if (out != stdout) {
                fclose(out);
                setOutputHandle(nullptr);
            }
            return false;
        }
        // The streams before were complete; the output must be too before the
        // caller may remove the input, so it is closed with every check.
        if (noisy) fprintf(stderr, "\n%s: %s: trailing garbage after EOF ignored\n", progName, inName);
        finishDecompressedOutput(in, out);
        return true;
    default:
        panic("decompress:unexpected error");
    }
}

bool testStream(FILE *in)
{
    ReadState state;
    if (ferror(in)) ioError();

    int err = QK_OK;
    progressStart(in);
    if (readStreams(in, nullptr, state, "test:qkReadGetUnused", err)) {
        if (ferror(in)) ioError();
        if (fclose(in) == EOF) ioError();
        if (verbosity >= 2) fprintf(stderr, "\n    ");
        return true;
    }

    if (verbosity == 0) fprintf(stderr, "%s: %s: ", progName, inName);
    failOnFatalCode(err);
    switch (err) {
    case QK_DATA_ERROR:
        fprintf(stderr, "data integrity (CRC) error in data\n");
        break;
    case QK_UNEXPECTED_EOF:
        fprintf(stderr, "file ends unexpectedly\n");
        break;
    case QK_DATA_ERROR_MAGIC:
        if (in != stdin) fclose(in);
        if (state.streamNo == 1) {
            fprintf(stderr, "bad magic number (file not created by quenk2)\n");
            return false;
        }
        if (noisy) fprintf(stderr, "trailing garbage after EOF ignored\n");
        return true;
    default:
        panic("test:unexpected error");
    }
    // A failed test goes on to the next file; its input is released here so
    // that many failing files cannot use up the descriptors.
    if (in != stdin) fclose(in);
    return false;
}

// Stream drivers and the interfaces built on them.
//
// This file holds the compression driver (Init/Compress/End, the first
// run-length stage, block cutting and the copy of coded bytes back to the
// caller), the allocator defaults, the platform check, the version text and the
// internal-error report; the decompression driver with its output stage and the
// file-handle, buffer-to-buffer and convenience interfaces follow in their own
// sections. The block coder (compress.cpp) and the block decoder
// (decompress.cpp) do the per-block work.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qklib_private.h"

// ===================================================================
// Version, platform check, allocator defaults, internal-error report
// ===================================================================

const char *QK2_qklibVersion(void)
{
    return "1.0.3, 15-Feb-2005";
}

// The stream format and the work-array views rely on exact integer widths.
static_assert(sizeof(uint32_t) == 4 && sizeof(int32_t) == 4);
static_assert(sizeof(uint16_t) == 2 && sizeof(uint8_t) == 1 && CHAR_BIT == 8);
static_assert(sizeof(int) == 4 && sizeof(unsigned int) == 4);

bool qk_config_ok()
{
    // Checked at compile time above; a build on a platform that fails the
    // check does not compile, so at run time the answer is always yes.
    return true;
}

void *default_qkalloc(void * /*opaque*/, int count, int size)
{
    // The product is taken in 32 bits, as the interface defines it.
    uint32_t bytes = static_cast<uint32_t>(count) * static_cast<uint32_t>(size);
    return std::malloc(bytes);
}

void default_qkfree(void * /*opaque*/, void *pointer)
{
    if (pointer != nullptr) std::free(pointer);
}

void QK2_qk__AssertH__fail(int number)
{
    std::fprintf(stderr,
                 "\n\nquenk2/libquenk2: internal error number %d.\n"
                 "This is a bug in quenk2/libquenk2, %s.\n"
                 "Please report it to the quenk2 maintainers through the project's\n"
                 "issue tracker, with the command and the input that caused it.  If this happened\n"
                 "when you were using some program which uses libquenk2 as a\n"
                 "component, you should also report this bug to the author(s)\n"
                 "of that program.  Please make an effort to report this bug;\n"
                 "timely and accurate bug reports eventually lead to higher\n"
                 "quality software.  Thanks.\n"
                 "   The quenk2 maintainers, 15 February 2005\n\n",
                 number, QK2_qklibVersion());

    if (number == 1007) {
        std::fprintf(stderr,
                     "\n*** A special note about internal error number 1007 ***\n\n"
                     "Experience suggests that a common cause of i.e. 1007\n"
                     "is unreliable memory or other hardware.  The 1007 assertion\n"
                     "cross-checks the results of a very large number of memory reads\n"
                     "and writes, and so acts (unintentionally) as a stress test of\n"
                     "your memory system.\n\n"
                     "You can try to work around it as follows:\n\n"
                     "* Compress the file again.  If it fails again at the same\n"
                     "  point, this is probably a real bug; you may watch the\n"
                     "  progress of the compressor with the -vv flag.\n\n"
                     "* If the error cannot be reproduced, or happens at different\n"
                     "  points in the compression, you may have a flaky memory\n"
                     "  system.  Try a memory-test program on this machine.\n\n"
                     "* If the error can be reproduced, it is more likely to be a\n"
                     "  bug in quenk2/libquenk2.  Please report it, and keep a copy\n"
                     "  of the file that causes it: the maintainers will need it.\n\n");
    }

    std::exit(3);
}

// ===================================================================
// Compression driver
// ===================================================================

namespace {

// The stream's own state, or null when `stream` has none or it belongs to a
// different record (a byte copy of an open QkStream).
CompressState *ownCompressState(QkStream *stream)
{
    if (stream == nullptr) return nullptr;
    auto *s = static_cast<CompressState *>(stream->state);
    if (s == nullptr || s->stream != stream) return nullptr;
    return s;
}

void prepare_new_block(CompressState *s)
{
    s->blockLength = 0;
    s->outputCount = 0;
    s->outputCopied = 0;
    s->blockChecksum = 0xFFFFFFFFu;
    for (bool &used : s->byteUsed) used = false;
    s->blockNumber++;
}

void init_RL(CompressState *s)
{
    s->runByte = 256;
    s->runLength = 0;
}

bool isempty_RL(const CompressState *s)
{
    return s->runByte >= 256 || s->runLength < 1;
}

// A run is stored as its bytes when 1 to 3 long, otherwise as four copies and a
// count byte holding length - 4 (0..251).
void add_pair_to_block(CompressState *s)
{
    const uint8_t c = static_cast<uint8_t>(s->runByte);
    const int32_t length = s->runLength;
    uint32_t crc = s->blockChecksum;
    for (int32_t i = 0; i < length; i++) crc = crcUpdate(crc, c);
    s->blockChecksum = crc;

    s->byteUsed[c] = true;
    uint8_t *out = s->blockBytes + s->blockLength;
    if (length <= 3) {
        for (int32_t i = 0; i < length; i++) out[i] = c;
        s->blockLength += length;
    } else {
        s->byteUsed[length - 4] = true;
        out[0] = out[1] = out[2] = out[3] = c;
        out[4] = static_cast<uint8_t>(length - 4);
        s->blockLength += 5;
    }
}

void flush_RL(CompressState *s)
{
    if (s->runByte < 256) add_pair_to_block(s);
    init_RL(s);
}

inline void add_char_to_block(CompressState *s, uint32_t b)
{
    if (b != s->runByte && s->runLength == 1) {
        // The common case: a pending single byte goes straight to the block.
        const uint8_t c = static_cast<uint8_t>(s->runByte);
        s->blockChecksum = crcUpdate(s->blockChecksum, c);
        s->byteUsed[c] = true;
        s->blockBytes[s->blockLength++] = c;
        s->runByte = b;
    } else if (b != s->runByte || s->runLength == 255) {
        if (s->runByte < 256) add_pair_to_block(s);
        s->runByte = b;
        s->runLength = 1;
    } else {
        s->runLength++;
    }
}

inline void countIn(QkStream *stream)
{
    stream->totalInLo32++;
    if (stream->totalInLo32 == 0) stream->totalInHi32++;
}

inline void countOut(QkStream *stream)
{
    stream->totalOutLo32++;
    if (stream->totalOutLo32 == 0) stream->totalOutHi32++;
}

bool copy_input_until_stop(CompressState *s)
{
    QkStream *stream = s->stream;
    bool progress = false;
    if (s->driverMode == MODE_RUNNING) {
        while (s->blockLength < s->blockCapacity && stream->availIn > 0) {
            add_char_to_block(s, static_cast<uint8_t>(*stream->nextIn));
            stream->nextIn++;
            stream->availIn--;
            countIn(stream);
            progress = true;
        }
    } else {
        while (s->blockLength < s->blockCapacity && stream->availIn > 0 && s->inputToAbsorb > 0) {
            add_char_to_block(s, static_cast<uint8_t>(*stream->nextIn));
            stream->nextIn++;
            stream->availIn--;
            countIn(stream);
            s->inputToAbsorb--;
            progress = true;
        }
    }
    return progress;
}

bool copy_output_until_stop(CompressState *s)
{
    QkStream *stream = s->stream;
    bool progress = false;
    while (stream->availOut > 0 && s->outputCopied < s->outputCount) {
        *stream->nextOut = static_cast<char>(s->outputBytes[s->outputCopied]);
        s->outputCopied++;
        stream->availOut--;
        stream->nextOut++;
        countOut(stream);
        progress = true;
    }
    return progress;
}

// Runs until the caller's windows are used up or the requested flush/finish is
// out; true if any byte was taken or given.
bool handle_compress(CompressState *s)
{
    bool progressIn = false;
    bool progressOut = false;
    for (;;) {
        if (s->driverPhase == PHASE_OUTPUT) {
            progressOut |= copy_output_until_stop(s);
            if (s->outputCopied < s->outputCount) break;
            if (s->driverMode == MODE_FINISHING && s->inputToAbsorb == 0 && isempty_RL(s)) break;
            prepare_new_block(s);
            s->driverPhase = PHASE_INPUT;
            if (s->driverMode == MODE_FLUSHING && s->inputToAbsorb == 0 && isempty_RL(s)) break;
        }
        if (s->driverPhase == PHASE_INPUT) {
            progressIn |= copy_input_until_stop(s);
            // Promised input used up comes first: a block that fills exactly
            // then is the flush or final block.
            if (s->driverMode != MODE_RUNNING && s->inputToAbsorb == 0) {
                flush_RL(s);
                QK2_compressBlock(s, s->driverMode == MODE_FINISHING);
                s->driverPhase = PHASE_OUTPUT;
            } else if (s->blockLength >= s->blockCapacity) {
                // The pending run stays pending: it belongs to the next block.
                QK2_compressBlock(s, false);
                s->driverPhase = PHASE_OUTPUT;
            } else if (s->stream->availIn == 0) {
                break;
            }
        }
    }
    return progressIn || progressOut;
}

bool requestDone(const CompressState *s)
{
    return s->inputToAbsorb == 0 && isempty_RL(s) && s->outputCopied >= s->outputCount;
}

}  // namespace

int QK2_qkCompressInit(QkStream *stream, int blockSize100k, int verbosity, int workFactor)
{
    if (!qk_config_ok()) return QK_CONFIG_ERROR;
    if (stream == nullptr || blockSize100k < 1 || blockSize100k > 9 || workFactor < 0 ||
        workFactor > 250)
        return QK_PARAM_ERROR;
    if (workFactor == 0) workFactor = 30;
    if (stream->allocFn == nullptr) stream->allocFn = default_qkalloc;
    if (stream->freeFn == nullptr) stream->freeFn = default_qkfree;

    auto *s = static_cast<CompressState *>(
        stream->allocFn(stream->opaque, static_cast<int>(sizeof(CompressState)), 1));
    if (s == nullptr) return QK_MEM_ERROR;
    std::memset(s, 0, sizeof(CompressState));
    s->stream = stream;

    const int n = 100000 * blockSize100k;
    s->workArray1 = static_cast<uint32_t *>(stream->allocFn(stream->opaque, n * 4, 1));
    s->workArray2 = static_cast<uint32_t *>(
        stream->allocFn(stream->opaque, (n + SORT_OVERSHOOT) * 4, 1));
    s->bucketTable = static_cast<uint32_t *>(stream->allocFn(stream->opaque, 65537 * 4, 1));
    if (s->workArray1 == nullptr || s->workArray2 == nullptr || s->bucketTable == nullptr) {
        if (s->workArray1 != nullptr) stream->freeFn(stream->opaque, s->workArray1);
        if (s->workArray2 != nullptr) stream->freeFn(stream->opaque, s->workArray2);
        if (s->bucketTable != nullptr) stream->freeFn(stream->opaque, s->bucketTable);
        stream->freeFn(stream->opaque, s);
        return QK_MEM_ERROR;
    }

    s->blockNumber = 0;
    s->driverPhase = PHASE_INPUT;
    s->driverMode = MODE_RUNNING;
    s->streamChecksum = 0;
    s->blockSize100k = blockSize100k;
    s->blockCapacity = n - 19;
    s->verbosity = verbosity;
    s->workFactor = workFactor;
    s->blockBytes = reinterpret_cast<uint8_t *>(s->workArray2);
    s->mtfOutput = reinterpret_cast<uint16_t *>(s->workArray1);
    s->outputBytes = nullptr;
    s->sortedIndex = s->workArray1;

    stream->state = s;
    stream->totalInLo32 = 0;
    stream->totalInHi32 = 0;
    stream->totalOutLo32 = 0;
    stream->totalOutHi32 = 0;
    init_RL(s);
    prepare_new_block(s);
    return QK_OK;
}

int QK2_qkCompress(QkStream *stream, int action)
{
    CompressState *s = ownCompressState(stream);
    if (s == nullptr) return QK_PARAM_ERROR;

    for (;;) {
        switch (s->driverMode) {
        case MODE_IDLE:
            return QK_SEQUENCE_ERROR;

        case MODE_RUNNING:
            if (action == QK_RUN) return handle_compress(s) ? QK_RUN_OK : QK_PARAM_ERROR;
            if (action == QK_FLUSH) {
                s->inputToAbsorb = stream->availIn;
                s->driverMode = MODE_FLUSHING;
                continue;
            }
            if (action == QK_FINISH) {
                s->inputToAbsorb = stream->availIn;
                s->driverMode = MODE_FINISHING;
                continue;
            }
            return QK_PARAM_ERROR;

        case MODE_FLUSHING:
            if (action != QK_FLUSH || s->inputToAbsorb != stream->availIn) return QK_SEQUENCE_ERROR;
            handle_compress(s);
            if (!requestDone(s)) return QK_FLUSH_OK;
            s->driverMode = MODE_RUNNING;
            return QK_RUN_OK;

        case MODE_FINISHING:
            if (action != QK_FINISH || s->inputToAbsorb != stream->availIn) return QK_SEQUENCE_ERROR;
            if (!handle_compress(s)) return QK_SEQUENCE_ERROR;
            if (!requestDone(s)) return QK_FINISH_OK;
            s->driverMode = MODE_IDLE;
            return QK_STREAM_END;

        default:
            // Only the four modes above are ever stored.
            return QK_PARAM_ERROR;
        }
    }
}

int QK2_qkCompressEnd(QkStream *stream)
{
    CompressState *s = ownCompressState(stream);
    if (s == nullptr) return QK_PARAM_ERROR;
    if (s->workArray1 != nullptr) stream->freeFn(stream->opaque, s->workArray1);
    if (s->workArray2 != nullptr) stream->freeFn(stream->opaque, s->workArray2);
    if (s->bucketTable != nullptr) stream->freeFn(stream->opaque, s->bucketTable);
    stream->freeFn(stream->opaque, s);
    stream->state = nullptr;
    return QK_OK;
}

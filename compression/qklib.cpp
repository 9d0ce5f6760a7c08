// SPDX-License-Identifier: MIT
// The two stream drivers of the library and what both rely on.
//
// This file holds the version text, the platform check, the allocator
// defaults and the internal-error report; the compression driver
// (Init/Compress/End, the first run-length stage, block cutting and the copy
// of coded bytes back to the caller); and the decompression driver
// (Init/Decompress/End), which alternates between the block decoder
// (decompress.cpp) and the output stage (qklib_output.cpp) and checks the
// block and stream CRCs. The block coder (compress.cpp) does the compressing
// side's per-block work; the file-handle, buffer and convenience interfaces
// over both drivers are in qklib_handles.cpp.
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "qklib_private.h"

#if defined(QK_HAVE_SSE2)
#include <emmintrin.h>
#endif

using namespace qk2;

// ===================================================================
// Version, platform check, allocator defaults, internal-error report
// ===================================================================

const char *QK2_qklibVersion(void) { return QK2_VERSION_STRING ", 15-Feb-2005"; }

// The stream format and the work-array views rely on exact integer widths.
static_assert(sizeof(uint32_t) == 4 && sizeof(int32_t) == 4);
static_assert(sizeof(uint16_t) == 2 && sizeof(uint8_t) == 1 && CHAR_BIT == 8);
static_assert(sizeof(int) == 4 && sizeof(unsigned int) == 4);

namespace {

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

// The stream's own state, or null when `stream` has none or it belongs to a
// different record (a byte copy of an open QkStream).
template <class State>
State *ownState(QkStream *stream)
{
    if (stream == nullptr) return nullptr;
    auto *s = static_cast<State *>(stream->state);
    if (s == nullptr || s->stream != stream) return nullptr;
    return s;
}

// Gives back those of a record's arrays it has, then the record itself, and
// leaves the stream without state.
void release(QkStream *stream, std::initializer_list<void *> blocks)
{
    for (void *p : blocks)
        if (p != nullptr) stream->freeFn(stream->opaque, p);
    stream->state = nullptr;
}

}  // namespace

void qk2::QK2_qk__AssertH__fail(int number)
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
        std::fprintf(stderr, "\n*** A special note about internal error number 1007 ***\n\n"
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

bool isempty_RL(const CompressState *s) { return s->runByte >= 256 || s->runLength < 1; }

// A run is stored as its bytes when 1 to 3 long, otherwise as four copies and a
// count byte holding length - 4 (0..251); returns the number of bytes stored.
inline int32_t storeRun(uint8_t *out, bool *byteUsed, uint8_t c, int32_t length)
{
    byteUsed[c] = true;
    if (length <= 3) {
        for (int32_t i = 0; i < length; i++) out[i] = c;
        return length;
    }
    byteUsed[length - 4] = true;
    out[0] = out[1] = out[2] = out[3] = c;
    out[4] = static_cast<uint8_t>(length - 4);
    return 5;
}

void add_pair_to_block(CompressState *s)
{
    const uint8_t c = static_cast<uint8_t>(s->runByte);
    const int32_t length = s->runLength;
    uint32_t crc = s->blockChecksum;
    for (int32_t i = 0; i < length; i++) crc = crcUpdate(crc, c);
    s->blockChecksum = crc;
    s->blockLength += storeRun(s->blockBytes + s->blockLength, s->byteUsed, c, length);
}

void flush_RL(CompressState *s)
{
    if (s->runByte < 256) add_pair_to_block(s);
    init_RL(s);
}

// A 64-bit total held as two 32-bit halves; the high half gains one when the
// low half wraps, exactly as if the count were added one at a time.
inline void addToTotal(unsigned int &low, unsigned int &high, uint32_t count)
{
    const uint32_t sum = low + count;
    if (sum < low) high++;
    low = sum;
}

bool copy_input_until_stop(CompressState *s)
{
    QkStream *stream = s->stream;
    // While flushing or finishing only the promised bytes may be taken.
    const bool promised = s->driverMode != MODE_RUNNING;
    uint32_t limit = stream->availIn;
    if (promised && s->inputToAbsorb < limit) limit = s->inputToAbsorb;

    // The per-byte fields live in locals for the loop and are written back
    // once. The checksum is left out of the loop: the runs written during
    // this call are the run pending at its start (if any is written) followed
    // by the input bytes taken, less the run still pending at its end, so it
    // is brought up to date afterwards, eight bytes a step.
    const auto *in = reinterpret_cast<const uint8_t *>(stream->nextIn);
    uint8_t *block = s->blockBytes;
    bool *used = s->byteUsed;
    const int32_t capacity = s->blockCapacity;
    const uint32_t startRunByte = s->runByte;
    const int32_t startRunLength = s->runLength;
    uint32_t runByte = startRunByte;
    int32_t runLength = startRunLength;
    int32_t length = s->blockLength;
    bool wrote = false;
    uint32_t taken = 0;
    while (length < capacity && taken < limit) {
#if defined(QK_HAVE_SSE2)
        // Runs of one to three bytes are stored as they are, so where the
        // pending run and the next 16 bytes hold no four equal bytes in a row
        // the stage copies them: all but their last run, which becomes the
        // pending one. The step writes at most 19 bytes and takes it only
        // with 20 to spare, so the block is cut where the byte-wise loop
        // would cut it.
        if (runLength >= 1 && runLength <= 3 && limit - taken >= 16 && capacity - length >= 20) {
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + taken));
            // The three bytes before `next`: the pending run, and before it
            // a byte that differs from it.
            const uint32_t pending = runByte;
            const uint32_t other = runByte ^ 1u;
            const uint32_t behind =
                (runLength >= 3 ? pending : other) | (runLength >= 2 ? pending : other) << 8 | pending << 16;
            const __m128i before = _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(behind)), 13);
            const __m128i back1 = _mm_or_si128(_mm_slli_si128(next, 1), _mm_srli_si128(before, 15));
            const __m128i back2 = _mm_or_si128(_mm_slli_si128(next, 2), _mm_srli_si128(before, 14));
            const __m128i back3 = _mm_or_si128(_mm_slli_si128(next, 3), _mm_srli_si128(before, 13));
            const __m128i same1 = _mm_cmpeq_epi8(next, back1);
            const __m128i four = _mm_and_si128(
                same1, _mm_and_si128(_mm_cmpeq_epi8(back1, back2), _mm_cmpeq_epi8(back2, back3)));
            if (_mm_movemask_epi8(four) == 0) {
                // The last run of the 16 bytes: 1 to 3 long.
                const uint32_t sameMask = static_cast<uint32_t>(_mm_movemask_epi8(same1));
                const int32_t last = 1 + std::countl_one(sameMask << 16);
                const uint32_t fill = pending * 0x01010101u;
                std::memcpy(block + length, &fill, 4);
                length += runLength;
                _mm_storeu_si128(reinterpret_cast<__m128i *>(block + length), next);
                length += 16 - last;
                // The stored bytes: the pending run and the first 13 to 15
                // of the 16 (the extra marks fall on byte 0, already marked).
                const uint8_t *taking = in + taken;
                used[pending] = true;
                for (int32_t k = 0; k < 13; k++) used[taking[k]] = true;
                used[taking[last <= 2 ? 13 : 0]] = true;
                used[taking[last <= 1 ? 14 : 0]] = true;
                taken += 16;
                runByte = in[taken - 1];
                runLength = last;
                wrote = true;
                continue;
            }
        }
#endif
        const uint32_t b = in[taken++];
        if (b != runByte && runLength == 1) {
            // The common case: a pending single byte goes straight to the block.
            const uint8_t c = static_cast<uint8_t>(runByte);
            used[c] = true;
            block[length++] = c;
            runByte = b;
            wrote = true;
        } else if (b != runByte || runLength == 255) {
            if (runByte < 256) {
                length += storeRun(block + length, used, static_cast<uint8_t>(runByte), runLength);
                wrote = true;
            }
            runByte = b;
            runLength = 1;
        } else {
            runLength++;
#if defined(QK_HAVE_SSE2)
            // The rest of the run 16 bytes at a time, never past 255.
            const __m128i key = _mm_set1_epi8(static_cast<char>(runByte));
            while (limit - taken >= 16 && runLength <= 255 - 16) {
                const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + taken));
                const uint32_t same = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(next, key)));
                const int32_t more = std::countr_one(same);
                taken += static_cast<uint32_t>(more);
                runLength += more;
                if (more < 16) break;
            }
#endif
        }
    }
    if (wrote) {
        uint32_t crc = s->blockChecksum;
        if (startRunByte < 256)
            for (int32_t i = 0; i < startRunLength; i++)
                crc = crcUpdate(crc, static_cast<uint8_t>(startRunByte));
        s->blockChecksum = crcStretch(crc, in, taken - static_cast<uint32_t>(runLength));
    }
    s->runByte = runByte;
    s->runLength = runLength;
    s->blockLength = length;

    stream->nextIn += taken;
    stream->availIn -= taken;
    addToTotal(stream->totalInLo32, stream->totalInHi32, taken);
    if (promised) s->inputToAbsorb -= taken;
    return taken > 0;
}

bool copy_output_until_stop(CompressState *s)
{
    QkStream *stream = s->stream;
    uint32_t count = static_cast<uint32_t>(s->outputCount - s->outputCopied);
    if (s->outputCopied >= s->outputCount) count = 0;
    if (stream->availOut < count) count = stream->availOut;
    if (count == 0) return false;
    std::memcpy(stream->nextOut, s->outputBytes + s->outputCopied, count);
    s->outputCopied += static_cast<int32_t>(count);
    stream->availOut -= count;
    stream->nextOut += count;
    addToTotal(stream->totalOutLo32, stream->totalOutHi32, count);
    return true;
}

// Where the block being collected ends, after an input copy. One rule for
// both drivers, so that the threaded stream is cut exactly where the
// one-threaded one is.
enum class Cut { None, Last, Full, Starved };

Cut blockCut(CompressState *s)
{
    // Promised input used up comes first: a block that fills exactly then is
    // the flush or final block.
    if (s->driverMode != MODE_RUNNING && s->inputToAbsorb == 0) {
        flush_RL(s);
        return Cut::Last;
    }
    // The pending run stays pending: it belongs to the next block.
    if (s->blockLength >= s->blockCapacity) return Cut::Full;
    return s->stream->availIn == 0 ? Cut::Starved : Cut::None;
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
            const Cut cut = blockCut(s);
            if (cut == Cut::Starved) break;
            if (cut != Cut::None) {
                QK2_compressBlock(s, cut == Cut::Last && s->driverMode == MODE_FINISHING);
                s->driverPhase = PHASE_OUTPUT;
            }
        }
    }
    return progressIn || progressOut;
}

// The threaded form of handle_compress: the same cuts, each block handed to
// the pool instead of coded here, and the joined bytes copied out in order.
// A flush or the finish waits until every block before it is joined.
bool handle_compress_threaded(CompressState *s)
{
    bool progressIn = false;
    bool progressOut = false;
    for (;;) {
        progressOut |= QK2_poolCopyOutput(s);
        if (QK2_poolOutputPending(s)) break;
        if (QK2_poolJoin(s, false)) continue;
        if (s->driverPhase == PHASE_OUTPUT) {
            const bool drain = s->driverMode != MODE_RUNNING && s->inputToAbsorb == 0 && isempty_RL(s);
            if (drain) {
                if (QK2_poolJoin(s, true)) continue;
                if (s->driverMode == MODE_FINISHING) break;
                prepare_new_block(s);
                QK_ASSERT(QK2_poolTakeSlot(s), 1010);
                s->driverPhase = PHASE_INPUT;
                break;
            }
            if (!QK2_poolTakeSlot(s)) {
                QK2_poolJoin(s, true);
                continue;
            }
            prepare_new_block(s);
            s->driverPhase = PHASE_INPUT;
        }
        progressIn |= copy_input_until_stop(s);
        const Cut cut = blockCut(s);
        if (cut == Cut::Starved) break;
        if (cut != Cut::None) {
            QK2_poolSubmit(s, cut == Cut::Last && s->driverMode == MODE_FINISHING);
            s->driverPhase = PHASE_OUTPUT;
        }
    }
    return progressIn || progressOut;
}

bool handle(CompressState *s)
{
    return s->pool != nullptr ? handle_compress_threaded(s) : handle_compress(s);
}

bool requestDone(const CompressState *s)
{
    return s->inputToAbsorb == 0 && isempty_RL(s) && s->outputCopied >= s->outputCount &&
           (s->pool == nullptr || QK2_poolIdle(s));
}

}  // namespace

int QK2_qkCompressInit(QkStream *stream, int blockSize100k, int verbosity, int workFactor)
{
    if (!qk_config_ok()) return QK_CONFIG_ERROR;
    if (stream == nullptr || blockSize100k < 1 || blockSize100k > 9 || workFactor < 0 || workFactor > 250)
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
    s->workArray2 = static_cast<uint32_t *>(stream->allocFn(stream->opaque, (n + SORT_OVERSHOOT) * 4, 1));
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
    CompressState *s = ownState<CompressState>(stream);
    if (s == nullptr) return QK_PARAM_ERROR;

    for (;;) {
        switch (s->driverMode) {
        case MODE_IDLE:
            return QK_SEQUENCE_ERROR;

        case MODE_RUNNING:
            if (action == QK_RUN) return handle(s) ? QK_RUN_OK : QK_PARAM_ERROR;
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
            handle(s);
            if (!requestDone(s)) return QK_FLUSH_OK;
            s->driverMode = MODE_RUNNING;
            return QK_RUN_OK;

        case MODE_FINISHING:
            if (action != QK_FINISH || s->inputToAbsorb != stream->availIn) return QK_SEQUENCE_ERROR;
            if (!handle(s)) return QK_SEQUENCE_ERROR;
            if (!requestDone(s)) return QK_FINISH_OK;
            s->driverMode = MODE_IDLE;
            return QK_STREAM_END;

        default:
            // Only the four modes above are ever stored.
            return QK_PARAM_ERROR;
        }
    }
}

int QK2_qkCompressInitThreads(QkStream *stream, int blockSize100k, int verbosity, int workFactor, int threads)
{
    if (threads < 0) return QK_PARAM_ERROR;
    const int rc = QK2_qkCompressInit(stream, blockSize100k, verbosity, workFactor);
    // The sorter's and coder's diagnostics (verbosity 2 and up) are printed
    // while a block is coded, so such a stream codes its blocks in order here.
    if (rc != QK_OK || threads <= 1 || verbosity >= 2) return rc;
    auto *s = static_cast<CompressState *>(stream->state);
    // The slots bring their own arrays; the stream's are given back first, so
    // that the peak is the pool's and not the pool's plus one stream's.
    for (void *p : {s->workArray1, s->workArray2, s->bucketTable}) stream->freeFn(stream->opaque, p);
    s->workArray1 = s->workArray2 = s->bucketTable = nullptr;
    if (!QK2_poolStart(s, threads)) {
        QK2_qkCompressEnd(stream);
        return QK_MEM_ERROR;
    }
    return QK_OK;
}

int QK2_qkCompressEnd(QkStream *stream)
{
    CompressState *s = ownState<CompressState>(stream);
    if (s == nullptr) return QK_PARAM_ERROR;
    QK2_poolStop(s);
    release(stream, {s->workArray1, s->workArray2, s->bucketTable, s});
    return QK_OK;
}

// ===================================================================
// Decompression driver
// ===================================================================

int QK2_qkDecompressInit(QkStream *stream, int verbosity, int small)
{
    if (!qk_config_ok()) return QK_CONFIG_ERROR;
    if (stream == nullptr) return QK_PARAM_ERROR;
    if (small != 0 && small != 1) return QK_PARAM_ERROR;
    if (verbosity < 0 || verbosity > 4) return QK_PARAM_ERROR;

    if (stream->allocFn == nullptr) stream->allocFn = default_qkalloc;
    if (stream->freeFn == nullptr) stream->freeFn = default_qkfree;

    auto *s = static_cast<DecompressState *>(
        stream->allocFn(stream->opaque, static_cast<int>(sizeof(DecompressState)), 1));
    if (s == nullptr) return QK_MEM_ERROR;

    s->stream = stream;
    s->pool = nullptr;
    stream->state = s;
    s->state = ST_MAGIC_1;
    s->bitCount = 0;
    s->bitBuffer = 0;
    s->streamChecksum = 0;
    stream->totalInLo32 = 0;
    stream->totalInHi32 = 0;
    stream->totalOutLo32 = 0;
    stream->totalOutHi32 = 0;
    s->smallMode = (small == 1);
    s->smallHigh4 = nullptr;
    s->smallLow16 = nullptr;
    s->fastVector = nullptr;
    s->blockNumber = 0;
    s->verbosity = verbosity;
    return QK_OK;
}

int qk2::QK2_writeBlock(DecompressState *s)
{
    const bool corrupt = s->smallMode ? unRLE_obuf_to_output_SMALL(s) : unRLE_obuf_to_output_FAST(s);
    if (corrupt) return QK_DATA_ERROR;
    if (s->takenCount != s->blockLength + 1 || s->outRunLeft != 0) return QK_OK;
    s->blockChecksum = ~s->blockChecksum;
    if (s->verbosity >= 3)
        std::fprintf(stderr, " {0x%08x, 0x%08x}", s->expectedBlockChecksum, s->blockChecksum);
    if (s->verbosity >= 2) std::fprintf(stderr, "]");
    if (s->blockChecksum != s->expectedBlockChecksum) return QK_DATA_ERROR;
    s->streamChecksum = ((s->streamChecksum << 1) | (s->streamChecksum >> 31)) ^ s->blockChecksum;
    s->state = ST_BLOCK_SIG_1;
    return QK_OK;
}

int QK2_qkDecompress(QkStream *stream)
{
    DecompressState *s = ownState<DecompressState>(stream);
    if (s == nullptr) return QK_PARAM_ERROR;
    if (s->pool != nullptr) return QK2_decodePoolRun(s);

    for (;;) {
        if (s->state == ST_IDLE) return QK_SEQUENCE_ERROR;
        if (s->state == ST_OUTPUT) {
            const int written = QK2_writeBlock(s);
            if (written != QK_OK) return written;
            if (s->state == ST_OUTPUT) return QK_OK;
        }
        if (s->state >= ST_MAGIC_1) {
            const int r = QK2_decompress(s);
            if (r == QK_STREAM_END) {
                if (s->verbosity >= 3)
                    std::fprintf(stderr, "\n    combined CRCs: stored = 0x%08x, computed = 0x%08x",
                                 s->expectedStreamChecksum, s->streamChecksum);
                return s->expectedStreamChecksum == s->streamChecksum ? QK_STREAM_END : QK_DATA_ERROR;
            }
            if (s->state != ST_OUTPUT) return r;
        }
    }
}

int QK2_qkDecompressEnd(QkStream *stream)
{
    DecompressState *s = ownState<DecompressState>(stream);
    if (s == nullptr) return QK_PARAM_ERROR;
    QK2_decodePoolStop(s);
    release(stream, {s->fastVector, s->smallLow16, s->smallHigh4, s});
    return QK_OK;
}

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
#include <initializer_list>

#include "qklib_private.h"

// ===================================================================
// Version, platform check, allocator defaults, internal-error report
// ===================================================================

const char *QK2_qklibVersion(void) { return "1.0.3, 15-Feb-2005"; }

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

namespace {

// Gives back those of a record's arrays it has, then the record itself, and
// leaves the stream without state.
void release(QkStream *stream, std::initializer_list<void *> blocks)
{
    for (void *p : blocks)
        if (p != nullptr) stream->freeFn(stream->opaque, p);
    stream->state = nullptr;
}

}  // namespace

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

// The block checksum register after the n bytes at p, exactly as byte by
// byte but eight bytes a step; shared with the output stage, which defines it
// below with its slicing tables.
uint32_t crcBytes(uint32_t crc, const uint8_t *p, size_t n);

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
        }
    }
    if (wrote) {
        uint32_t crc = s->blockChecksum;
        if (startRunByte < 256)
            for (int32_t i = 0; i < startRunLength; i++)
                crc = crcUpdate(crc, static_cast<uint8_t>(startRunByte));
        s->blockChecksum = crcBytes(crc, in, taken - static_cast<uint32_t>(runLength));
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
    release(stream, {s->workArray1, s->workArray2, s->bucketTable, s});
    return QK_OK;
}

// ===================================================================
// Decompression driver and output stage
// ===================================================================

namespace {

// The stream's own decompression state, or null when it has none or the state
// belongs to another record.
DecompressState *ownDecompressState(QkStream *stream)
{
    if (stream == nullptr) return nullptr;
    auto *s = static_cast<DecompressState *>(stream->state);
    if (s == nullptr || s->stream != stream) return nullptr;
    return s;
}

// Slicing tables of the block CRC for the fast output stage, which takes the
// CRC of the bytes it wrote eight at a time once it returns. Row 0 is the
// byte table of QK2_crc32Table; row k gives the same byte followed by k zero
// bytes, so eight rows fold eight bytes into the register in one step.
struct CrcSlices {
    uint32_t row[8][256];
};

constexpr CrcSlices makeCrcSlices()
{
    CrcSlices t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; bit++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t.row[0][i] = c;
    }
    for (int k = 1; k < 8; k++)
        for (int i = 0; i < 256; i++) t.row[k][i] = (t.row[k - 1][i] << 8) ^ t.row[0][t.row[k - 1][i] >> 24];
    return t;
}

constexpr CrcSlices kCrcSlices = makeCrcSlices();
static_assert(kCrcSlices.row[0][1] == 0x04C11DB7u && kCrcSlices.row[0][128] == 0x690CE0EEu);

// The register after the n bytes at p, exactly as byte by byte.
uint32_t crcBytes(uint32_t crc, const uint8_t *p, size_t n)
{
    const auto &t = kCrcSlices.row;
    for (; n >= 8; p += 8, n -= 8) {
        const uint32_t w = crc ^ (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
        crc = t[7][w >> 24] ^ t[6][(w >> 16) & 0xFFu] ^ t[5][(w >> 8) & 0xFFu] ^ t[4][w & 0xFFu] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; p++, n--) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
    return crc;
}

inline void writeOutByte(DecompressState *s, QkStream *strm)
{
    *strm->nextOut = static_cast<char>(s->outByte);
    s->blockChecksum = crcUpdate(s->blockChecksum, s->outByte);
    strm->nextOut++;
    strm->availOut--;
    if (++strm->totalOutLo32 == 0) strm->totalOutHi32++;
}

// Taking one byte from the vector, with de-randomisation where the block has it.
struct TakeFast {
    int32_t operator()(DecompressState *s) const
    {
        const uint32_t e = s->fastVector[s->cursor];
        s->cursor = e >> 8;
        int32_t k = static_cast<int32_t>(e & 0xFFu);
        if (s->randomised) k ^= randomisationMask(s);
        s->takenCount++;
        return k;
    }
};

struct TakeSmall {
    int32_t operator()(DecompressState *s) const
    {
        int32_t k = QK2_indexIntoF(static_cast<int32_t>(s->cursor), s->byteStarts);
        s->cursor = smallLink(s, s->cursor);
        if (s->randomised) k ^= randomisationMask(s);
        s->takenCount++;
        return k;
    }
};

// The output stage written out step by step on the record's own fields; the
// small forms and the randomised fast form use it. One byte is always kept in
// hand (nextByte) to decide whether a run goes on; after four equal bytes the
// next one is the run's count byte. True means corrupt: the block ended right
// after four equal bytes, where its count byte is missing.
template <class Take>
bool unRLE_careful(DecompressState *s, Take take)
{
    QkStream *strm = s->stream;
    const int32_t end = s->blockLength + 1;  // the walk yields one byte past the block
    for (;;) {
        for (;;) {
            if (strm->availOut == 0) return false;
            if (s->outRunLeft == 0) break;
            writeOutByte(s, strm);
            s->outRunLeft--;
        }
        if (s->takenCount == end) return false;
        if (s->takenCount > end) return true;

        s->outRunLeft = 1;
        s->outByte = static_cast<uint8_t>(s->nextByte);
        int32_t k = take(s);
        if (s->takenCount == end) continue;
        if (k != s->nextByte) {
            s->nextByte = k;
            continue;
        }
        s->outRunLeft = 2;
        k = take(s);
        if (s->takenCount == end) continue;
        if (k != s->nextByte) {
            s->nextByte = k;
            continue;
        }
        s->outRunLeft = 3;
        k = take(s);
        if (s->takenCount == end) continue;
        if (k != s->nextByte) {
            s->nextByte = k;
            continue;
        }
        k = take(s);
        s->outRunLeft = k + 4;
        s->nextByte = take(s);
    }
}

// Where the fast output stage takes the walk's bytes from: the vector itself,
// one dependent read after another, or the buffer that a segmented block's
// walk is gathered into. Both yield the same bytes in the same order,
// including the walk's steps past the end of the block, which only a corrupt
// block reaches.
struct ChainSource {
    const uint32_t *tt;
    uint32_t cursor;
    int32_t take(int32_t /*index*/)
    {
        const uint32_t e = tt[cursor];
        cursor = e >> 8;
        return static_cast<int32_t>(e & 0xFFu);
    }
    void save(DecompressState *s) const { s->cursor = cursor; }
};

struct BufferSource {
    DecompressState *s;
    const uint8_t *buffer;
    int32_t base;
    int32_t bufferEnd;
    int32_t blockLength;
    int32_t take(int32_t index)
    {
        if (index >= bufferEnd) {
            if (index >= blockLength) return s->walkFirst[index - blockLength];
            QK2_refillWalk(s);
            base = s->walkBase;
            bufferEnd = base + s->walkFill;
        }
        return buffer[index - base];
    }
    void save(DecompressState *) const {}
};

// The common case, fast mode without randomisation, with the hot fields in
// locals; they and the output total are written back once per call. The
// block CRC is taken over the bytes written in the call after the walk, so
// that the walk is all the loop waits on.
//
// The byte in hand is written before the next one is taken, and
// s->groupCount remembers how many equal bytes of its group are already out,
// so the test for a run is a select rather than a branch. Only a fourth equal
// byte, after which the count byte follows, takes a branch. The bytes written
// and the point where a corrupt block is reported are those of the careful
// form above.
template <class Source>
bool fastOutput(DecompressState *s, Source source)
{
    QkStream *strm = s->stream;
    const int32_t end = s->blockLength + 1;
    const int32_t last = s->blockLength;  // taken == last: the block's final byte is in hand
    uint8_t outByte = s->outByte;
    int32_t runLeft = s->outRunLeft;
    int32_t taken = s->takenCount;
    int32_t next = s->nextByte;
    int32_t group = s->groupCount;
    char *out = strm->nextOut;
    char *const outAtStart = out;
    uint32_t avail = strm->availOut;
    const uint32_t availAtStart = avail;
    bool corrupt = false;

    for (;;) {
        if (runLeft > 0) {
            const uint32_t n =
                static_cast<uint32_t>(runLeft) < avail ? static_cast<uint32_t>(runLeft) : avail;
            std::memset(out, outByte, n);
            out += n;
            avail -= n;
            runLeft -= static_cast<int32_t>(n);
        }
        if (avail == 0) break;
        if (taken == end) break;
        if (taken > end) {
            corrupt = true;
            break;
        }
        for (;;) {
            *out++ = static_cast<char>(next);
            avail--;
            if (++group == 4) {
                // The count byte and the byte after the run are taken unchecked,
                // as the careful form does; the checks above follow the run.
                outByte = static_cast<uint8_t>(next);
                runLeft = source.take(taken);
                next = source.take(taken + 1);
                taken += 2;
                group = 0;
                break;
            }
            if (taken == last) {
                taken = end;  // the walk's extra step past the block is not needed
                break;
            }
            const int32_t k = source.take(taken);
            taken++;
            group = k == next ? group : 0;
            next = k;
            if (avail == 0) break;
        }
    }

    const uint32_t written = availAtStart - avail;
    strm->totalOutLo32 += written;
    if (strm->totalOutLo32 < written) strm->totalOutHi32++;
    strm->nextOut = out;
    strm->availOut = avail;
    s->blockChecksum = crcBytes(s->blockChecksum, reinterpret_cast<const uint8_t *>(outAtStart),
                                static_cast<size_t>(out - outAtStart));
    s->outByte = outByte;
    s->outRunLeft = runLeft;
    s->takenCount = taken;
    s->nextByte = next;
    s->groupCount = group;
    source.save(s);
    return corrupt;
}

}  // namespace

bool unRLE_obuf_to_output_FAST(DecompressState *s)
{
    if (s->randomised) return unRLE_careful(s, TakeFast{});
    if (s->segmented)
        return fastOutput(
            s, BufferSource{s, s->walkBuffer, s->walkBase, s->walkBase + s->walkFill, s->blockLength});
    return fastOutput(s, ChainSource{s->fastVector, s->cursor});
}

bool unRLE_obuf_to_output_SMALL(DecompressState *s) { return unRLE_careful(s, TakeSmall{}); }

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
    stream->state = s;
    s->state = 10;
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

int QK2_qkDecompress(QkStream *stream)
{
    DecompressState *s = ownDecompressState(stream);
    if (s == nullptr) return QK_PARAM_ERROR;

    for (;;) {
        if (s->state == 1) return QK_SEQUENCE_ERROR;
        if (s->state == 2) {
            const bool corrupt = s->smallMode ? unRLE_obuf_to_output_SMALL(s) : unRLE_obuf_to_output_FAST(s);
            if (corrupt) return QK_DATA_ERROR;
            if (s->takenCount != s->blockLength + 1 || s->outRunLeft != 0) return QK_OK;
            s->blockChecksum = ~s->blockChecksum;
            if (s->verbosity >= 3)
                std::fprintf(stderr, " {0x%08x, 0x%08x}", s->expectedBlockChecksum, s->blockChecksum);
            if (s->verbosity >= 2) std::fprintf(stderr, "]");
            if (s->blockChecksum != s->expectedBlockChecksum) return QK_DATA_ERROR;
            s->streamChecksum = ((s->streamChecksum << 1) | (s->streamChecksum >> 31)) ^ s->blockChecksum;
            s->state = 14;
        }
        if (s->state >= 10) {
            const int r = QK2_decompress(s);
            if (r == QK_STREAM_END) {
                if (s->verbosity >= 3)
                    std::fprintf(stderr, "\n    combined CRCs: stored = 0x%08x, computed = 0x%08x",
                                 s->expectedStreamChecksum, s->streamChecksum);
                return s->expectedStreamChecksum == s->streamChecksum ? QK_STREAM_END : QK_DATA_ERROR;
            }
            if (s->state != 2) return r;
        }
    }
}

int QK2_qkDecompressEnd(QkStream *stream)
{
    DecompressState *s = ownDecompressState(stream);
    if (s == nullptr) return QK_PARAM_ERROR;
    release(stream, {s->fastVector, s->smallLow16, s->smallHigh4, s});
    return QK_OK;
}

// ===================================================================
// File-handle interface
// ===================================================================

namespace {

// Stores a result through the caller's pointer and in the handle, where present.
void setHandleError(int *error, QkFileHandle *handle, int code)
{
    if (error != nullptr) *error = code;
    if (handle != nullptr) handle->lastError = code;
}

// End of file as seen by reading one character and pushing it back.
bool myfeof(FILE *file)
{
    const int c = std::fgetc(file);
    if (c == EOF) return true;
    std::ungetc(c, file);
    return false;
}

// Writes the bytes a compress step left in the handle's buffer.
bool writeHandleOutput(QkFileHandle *handle)
{
    if (handle->stream.availOut >= QK_MAX_UNUSED) return true;
    const size_t produced = QK_MAX_UNUSED - handle->stream.availOut;
    const size_t done = std::fwrite(handle->ioBuffer, 1, produced, handle->file);
    return done == produced && !std::ferror(handle->file);
}

}  // namespace

QkFileHandle *QK2_qkWriteOpen(int *error, FILE *file, int blockSize100k, int verbosity, int workFactor)
{
    setHandleError(error, nullptr, QK_OK);
    if (file == nullptr || blockSize100k < 1 || blockSize100k > 9 || workFactor < 0 || workFactor > 250 ||
        verbosity < 0 || verbosity > 4) {
        setHandleError(error, nullptr, QK_PARAM_ERROR);
        return nullptr;
    }
    if (std::ferror(file)) {
        setHandleError(error, nullptr, QK_IO_ERROR);
        return nullptr;
    }
    auto *handle = static_cast<QkFileHandle *>(std::malloc(sizeof(QkFileHandle)));
    if (handle == nullptr) {
        setHandleError(error, nullptr, QK_MEM_ERROR);
        return nullptr;
    }
    setHandleError(error, handle, QK_OK);
    handle->streamReady = false;
    handle->ioCount = 0;
    handle->file = file;
    handle->isWriter = true;
    handle->stream.allocFn = nullptr;
    handle->stream.freeFn = nullptr;
    handle->stream.opaque = nullptr;
    if (workFactor == 0) workFactor = 30;

    const int ret = QK2_qkCompressInit(&handle->stream, blockSize100k, verbosity, workFactor);
    if (ret != QK_OK) {
        setHandleError(error, handle, ret);
        std::free(handle);
        return nullptr;
    }
    handle->stream.availIn = 0;
    handle->streamReady = true;
    return handle;
}

void QK2_qkWrite(int *error, QkFileHandle *handle, const void *data, int length)
{
    setHandleError(error, handle, QK_OK);
    if (handle == nullptr || data == nullptr || length < 0) {
        setHandleError(error, handle, QK_PARAM_ERROR);
        return;
    }
    if (!handle->isWriter) {
        setHandleError(error, handle, QK_SEQUENCE_ERROR);
        return;
    }
    if (std::ferror(handle->file)) {
        setHandleError(error, handle, QK_IO_ERROR);
        return;
    }
    if (length == 0) {
        setHandleError(error, handle, QK_OK);
        return;
    }

    handle->stream.availIn = static_cast<unsigned int>(length);
    handle->stream.nextIn = static_cast<const char *>(data);
    for (;;) {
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
    if (!handle->isWriter) {
        setHandleError(error, handle, QK_SEQUENCE_ERROR);
        return;
    }
    if (std::ferror(handle->file)) {
        setHandleError(error, handle, QK_IO_ERROR);
        return;
    }
    if (bytesInLo32 != nullptr) *bytesInLo32 = 0;
    if (bytesInHi32 != nullptr) *bytesInHi32 = 0;
    if (bytesOutLo32 != nullptr) *bytesOutLo32 = 0;
    if (bytesOutHi32 != nullptr) *bytesOutHi32 = 0;

    if (abandon == 0 && handle->lastError == QK_OK) {
        for (;;) {
            handle->stream.availOut = QK_MAX_UNUSED;
            handle->stream.nextOut = handle->ioBuffer;
            const int ret = QK2_qkCompress(&handle->stream, QK_FINISH);
            if (ret != QK_FINISH_OK && ret != QK_STREAM_END) {
                setHandleError(error, handle, ret);
                return;
            }
            if (!writeHandleOutput(handle)) {
                setHandleError(error, handle, QK_IO_ERROR);
                return;
            }
            if (ret == QK_STREAM_END) break;
        }
    }
    if (abandon == 0 && !std::ferror(handle->file)) {
        std::fflush(handle->file);
        if (std::ferror(handle->file)) {
            setHandleError(error, handle, QK_IO_ERROR);
            return;
        }
    }
    if (bytesInLo32 != nullptr) *bytesInLo32 = handle->stream.totalInLo32;
    if (bytesInHi32 != nullptr) *bytesInHi32 = handle->stream.totalInHi32;
    if (bytesOutLo32 != nullptr) *bytesOutLo32 = handle->stream.totalOutLo32;
    if (bytesOutHi32 != nullptr) *bytesOutHi32 = handle->stream.totalOutHi32;

    setHandleError(error, handle, QK_OK);
    QK2_qkCompressEnd(&handle->stream);
    std::free(handle);
}

void QK2_qkWriteClose(int *error, QkFileHandle *handle, int abandon, unsigned int *bytesIn,
                      unsigned int *bytesOut)
{
    QK2_qkWriteClose64(error, handle, abandon, bytesIn, nullptr, bytesOut, nullptr);
}

QkFileHandle *QK2_qkReadOpen(int *error, FILE *file, int verbosity, int small, const void *readAhead,
                             int readAheadCount)
{
    setHandleError(error, nullptr, QK_OK);
    if (file == nullptr || (small != 0 && small != 1) || verbosity < 0 || verbosity > 4 ||
        (readAhead == nullptr && readAheadCount != 0) ||
        (readAhead != nullptr && (readAheadCount < 0 || readAheadCount > QK_MAX_UNUSED))) {
        setHandleError(error, nullptr, QK_PARAM_ERROR);
        return nullptr;
    }
    if (std::ferror(file)) {
        setHandleError(error, nullptr, QK_IO_ERROR);
        return nullptr;
    }
    auto *handle = static_cast<QkFileHandle *>(std::malloc(sizeof(QkFileHandle)));
    if (handle == nullptr) {
        setHandleError(error, nullptr, QK_MEM_ERROR);
        return nullptr;
    }
    setHandleError(error, handle, QK_OK);
    handle->streamReady = false;
    handle->file = file;
    handle->ioCount = 0;
    handle->isWriter = false;
    handle->stream.allocFn = nullptr;
    handle->stream.freeFn = nullptr;
    handle->stream.opaque = nullptr;
    if (readAheadCount > 0) std::memcpy(handle->ioBuffer, readAhead, static_cast<size_t>(readAheadCount));
    handle->ioCount = readAheadCount;

    const int ret = QK2_qkDecompressInit(&handle->stream, verbosity, small);
    if (ret != QK_OK) {
        setHandleError(error, handle, ret);
        std::free(handle);
        return nullptr;
    }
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

    handle->stream.availOut = static_cast<unsigned int>(length);
    handle->stream.nextOut = static_cast<char *>(buffer);
    for (;;) {
        if (std::ferror(handle->file)) {
            setHandleError(error, handle, QK_IO_ERROR);
            return 0;
        }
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
        const int ret = QK2_qkDecompress(&handle->stream);
        if (ret != QK_OK && ret != QK_STREAM_END) {
            setHandleError(error, handle, ret);
            return 0;
        }
        if (ret == QK_OK && myfeof(handle->file) && handle->stream.availIn == 0 &&
            handle->stream.availOut > 0) {
            setHandleError(error, handle, QK_UNEXPECTED_EOF);
            return 0;
        }
        if (ret == QK_STREAM_END) {
            setHandleError(error, handle, QK_STREAM_END);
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

    QkStream stream{};
    int ret = QK2_qkCompressInit(&stream, blockSize100k, verbosity, workFactor);
    if (ret != QK_OK) return ret;
    stream.nextIn = source;
    stream.availIn = sourceLength;
    stream.nextOut = dest;
    stream.availOut = *destLength;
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
        return roomLeft ? QK_UNEXPECTED_EOF : QK_OUTBUFF_FULL;
    }
    QK2_qkDecompressEnd(&stream);
    return ret;
}

// ===================================================================
// Convenience layer
// ===================================================================

namespace {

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

QkFileHandle *qkopen_or_qkdopen(const char *path, int descriptor, const char *mode, int byDescriptor)
{
    int blockSize100k = 9;
    bool writing = false;
    const int verbosity = 0;
    const int workFactor = 30;
    int small = 0;

    if (mode == nullptr) return nullptr;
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
        if (path == nullptr || path[0] == '\0')
            file = writing ? stdout : stdin;
        else
            file = std::fopen(path, fileMode);
    } else {
        file = fdopen(descriptor, fileMode);
    }
    if (file == nullptr) return nullptr;

    int error = QK_OK;
    QkFileHandle *handle = nullptr;
    if (writing) {
        if (blockSize100k < 1) blockSize100k = 1;
        if (blockSize100k > 9) blockSize100k = 9;
        handle = QK2_qkWriteOpen(&error, file, blockSize100k, verbosity, workFactor);
    } else {
        handle = QK2_qkReadOpen(&error, file, verbosity, small, nullptr, 0);
    }
    if (handle == nullptr) {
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
    if (handle->lastError == QK_STREAM_END) return 0;
    int error = QK_OK;
    const int count = QK2_qkRead(&error, handle, buffer, length);
    return (error == QK_OK || error == QK_STREAM_END) ? count : -1;
}

int QK2_qkwrite(QkFileHandle *handle, const void *buffer, int length)
{
    int error = QK_OK;
    QK2_qkWrite(&error, handle, buffer, length);
    return error == QK_OK ? length : -1;
}

int QK2_qkflush(QkFileHandle * /*handle*/) { return 0; }

void QK2_qkclose(QkFileHandle *handle)
{
    if (handle == nullptr) return;
    FILE *file = handle->file;
    if (handle->isWriter) {
        int error = QK_OK;
        QK2_qkWriteClose(&error, handle, 0, nullptr, nullptr);
        if (error != QK_OK) QK2_qkWriteClose(nullptr, handle, 1, nullptr, nullptr);
    } else {
        int error = QK_OK;
        QK2_qkReadClose(&error, handle);
    }
    if (file != stdin && file != stdout) std::fclose(file);
}

const char *QK2_qkerror(QkFileHandle *handle, int *errorNumber)
{
    int code = handle->lastError;
    if (code > 0) code = 0;
    if (errorNumber != nullptr) *errorNumber = code;
    return qkerrorstrings[-code];
}

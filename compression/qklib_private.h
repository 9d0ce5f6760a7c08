// SPDX-License-Identifier: MIT
// Library-private records and constants shared by the sources of libqk2:
// the compression state behind a compressing QkStream, the decompression state
// behind a decompressing one, the file handle, the decoder's constants, the
// randomisation table and the internal routines that cross file boundaries.
// The stream format's own facts are in stream_format.h, the CRC in crctable.h.
// Not installed; the command-line program sees only qklib.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "crctable.h"
#include "qklib.h"
#include "simd_guard.h"
#include "stream_format.h"

namespace qk2 {

// ---- Decoder constants ----
inline constexpr int QK_FAST_CODE_BITS = 11;           // bits looked up at once by the block decoder
inline constexpr uint32_t QK_LINK_MASK = 0xFFFFFu;     // fast vector: the link bits, once shifted down
inline constexpr uint32_t QK_WALK_MARK = 0x80000000u;  // fast vector: a segment starts here
inline constexpr int QK_SEGMENT_SHIFT = 8;
inline constexpr int QK_SEGMENT_SPACING = 1 << QK_SEGMENT_SHIFT;
inline constexpr int QK_SEGMENT_LIMIT =
    (QK_LEVEL_MAX * QK_BLOCK_SIZE_UNIT + QK_SEGMENT_SPACING - 1) / QK_SEGMENT_SPACING + 1;
static_assert(QK_SEGMENT_LIMIT <= 65536, "segment numbers are held in 16 bits");
// The segmented walk's buffer, where no walk store holds the whole block.
inline constexpr int QK_WALK_BUFFER = 1 << 16;
inline constexpr int32_t QK_MTF_SLOTS = 4096;  // room for the list to drift toward slot 0
inline constexpr int32_t QK_MTF_LISTS = 16;    // 16 sub-lists of 16 ranks each

// Block sorting: bytes repeated past the block end so comparisons need no wrap
// test for their first 33 bytes.
inline constexpr int SORT_OVERSHOOT = 34;

// ---- Compression driver modes and phases ----
inline constexpr int MODE_IDLE = 1;
inline constexpr int MODE_RUNNING = 2;
inline constexpr int MODE_FLUSHING = 3;
inline constexpr int MODE_FINISHING = 4;
inline constexpr int PHASE_OUTPUT = 1;
inline constexpr int PHASE_INPUT = 2;

// ---- Constant tables ----
// The CRC table is declared in crctable.h. Gaps between the positions a
// randomised block flips; all positive (randtable.cpp).
extern const int32_t QK2_rNums[512];

// ---- Internal-error report ----
// Prints the report for `number` to standard error and exits with status 3.
[[noreturn]] void QK2_qk__AssertH__fail(int number);

// One readable line per consistency check; the check stays in release builds.
#define QK_ASSERT(cond, number)                                                                              \
    do {                                                                                                     \
        if (!(cond)) QK2_qk__AssertH__fail(number);                                                          \
    } while (0)

// ---- Compression state ----
// One per compressing stream, behind QkStream::state. The three work arrays are
// allocated once at Init and reused for every block through several views:
//   workArray1 : sortedIndex (uint32 per block position), then mtfOutput
//                (uint16 symbols written over the already read entries);
//   workArray2 : blockBytes, then the sorters' scratch (overshoot and
//                partialRank for the main sort, one uint32 per position for the
//                fallback sort), then outputBytes just behind the block;
//   bucketTable: 65537 words, radix buckets or the fallback sort's bit table.
struct CompressPool;

struct CompressState {
    QkStream *stream;
    CompressPool *pool;  // null: blocks are coded on the calling thread
    int32_t driverMode;
    int32_t driverPhase;
    uint32_t inputToAbsorb;

    uint32_t *workArray1;
    uint32_t *workArray2;
    uint32_t *bucketTable;

    int32_t originIndex;
    uint32_t *sortedIndex;
    uint8_t *blockBytes;
    uint16_t *mtfOutput;
    uint8_t *outputBytes;
    // Set by the block sort when the sorter has left the last column (the
    // byte before each sorted rotation, in sorted order) in workArray2's
    // scratch; null when the move-to-front stage must gather it.
    uint8_t *lastColumn;

    int32_t workFactor;
    uint32_t runByte;  // 256: no run pending
    int32_t runLength;
    int32_t blockLength;
    int32_t blockCapacity;
    int32_t outputCount;
    int32_t outputCopied;

    int32_t usedByteCount;
    bool byteUsed[256];
    uint8_t byteRank[256];

    uint32_t bitBuffer;  // pending bits at the top, oldest highest
    int32_t bitCount;
    int32_t lastCodeLength;  // bits of the block's final code, the last write of a block

    uint32_t blockChecksum;
    uint32_t streamChecksum;

    int32_t verbosity;
    int32_t blockNumber;
    int32_t blockSize100k;

    int32_t symbolCount;
    int32_t symbolFreq[QK_ALPHABET_LIMIT];
    uint8_t selectors[QK_SELECTOR_LIMIT];
    uint8_t selectorRanks[QK_SELECTOR_LIMIT];

    uint8_t codeLengths[QK_TABLE_LIMIT][QK_ALPHABET_LIMIT];
    int32_t codeWords[QK_TABLE_LIMIT][QK_ALPHABET_LIMIT];
    int32_t groupFreq[QK_TABLE_LIMIT][QK_ALPHABET_LIMIT];
    // Per symbol: [0] = len1 << 16 | len0, [1] = len3 << 16 | len2,
    //             [2] = len5 << 16 | len4, [3] unused padding.
    uint32_t packedLengths[QK_ALPHABET_LIMIT][4];
};

// ---- Decompression state ----
// One per decompressing stream, behind QkStream::state. `state` names the
// pending read of the resumable decoder (DecoderState in stream_format.h).
struct DecodePool;

struct DecompressState {
    QkStream *stream;
    DecodePool *pool;  // null: the stream is decoded on the calling thread
    int32_t state;

    uint8_t outByte;
    int32_t outRunLeft;

    bool randomised;
    int32_t randCountdown;
    int32_t randIndex;

    uint32_t bitBuffer;  // unconsumed bits at the low end
    int32_t bitCount;

    int32_t blockSize100k;
    bool smallMode;
    int32_t blockNumber;
    int32_t verbosity;
    int32_t originIndex;

    uint32_t cursor;
    int32_t nextByte;
    int32_t byteCounts[256];
    int32_t takenCount;
    int32_t groupCount;  // fast output: equal bytes of the byte in hand's group already written
    int32_t byteStarts[257];
    int32_t byteStartsCopy[257];

    // Fast mode, one entry per block position:
    //   bits 31..8 vector position | bits 7..0 byte value
    uint32_t *fastVector;
    // Small mode: 20-bit links split into a low 16-bit part and a high nibble,
    // two nibbles per byte (even position in the low half).
    uint16_t *smallLow16;
    uint8_t *smallHigh4;

    uint32_t expectedBlockChecksum;
    uint32_t expectedStreamChecksum;
    uint32_t blockChecksum;
    uint32_t streamChecksum;

    int32_t usedByteCount;
    bool byteUsed[256];
    bool rangeUsed[16];
    uint8_t symbolToByte[256];

    uint8_t mtfSlots[QK_MTF_SLOTS];
    int32_t mtfStart[QK_MTF_LISTS];

    // Each union pairs a table of the symbol section with a segment table
    // of the output stage (below). A block's segments are made only after its
    // last symbol is read (by the link reversal or by the output stage's
    // plan) and are dead once its last byte is written, before the next
    // block's selectors are read; a decoder restarted at a block header
    // drops its block. So the two are never live at once.
    union {
        uint8_t selectors[QK_SELECTOR_LIMIT];
        uint32_t segmentLength[QK_SEGMENT_LIMIT];
    };
    uint8_t selectorRanks[QK_SELECTOR_LIMIT];

    uint8_t codeLengths[QK_TABLE_LIMIT][QK_ALPHABET_LIMIT];
    union {
        int32_t maxCodeOfLength[QK_TABLE_LIMIT][QK_ALPHABET_LIMIT];
        uint16_t segmentNext[QK_SEGMENT_LIMIT];
    };
    int32_t codeIndexOffset[QK_TABLE_LIMIT][QK_ALPHABET_LIMIT];
    int32_t symbolsByLength[QK_TABLE_LIMIT][QK_ALPHABET_LIMIT];
    int32_t minCodeLengths[QK_TABLE_LIMIT];
    // Per table, indexed by the next QK_FAST_CODE_BITS bits of input: the code
    // those bits begin with, when it is at most that long and decodes to a
    // symbol of the block's alphabet; 0 sends the read to the careful path.
    //   bits 0..8   symbol (0 .. endSymbol)
    //   bits 9..13  code length (1 .. QK_FAST_CODE_BITS)
    union {
        uint16_t fastCodes[QK_TABLE_LIMIT][1 << QK_FAST_CODE_BITS];
        // Fast mode with a walk store: where a segment's bytes begin in it.
        uint32_t segmentStoreAt[QK_SEGMENT_LIMIT];
    };

    // Working fields of the decoder's reads, kept between calls so that a read
    // resumes exactly where input ran out; each belongs to one section.
    int32_t rangeIndex;     // byte map: range whose bits are read
    int32_t mapBit;         // byte map: bit within that range
    int32_t selectorIndex;  // selectors: group whose selector is read
    int32_t selectorRank;   // selectors: one-bits of its unary code so far
    int32_t tableIndex;     // code lengths: table being read
    int32_t lengthSymbol;   // code lengths: symbol whose length is being read
    int32_t alphabetSize;
    int32_t tableCount;
    int32_t selectorCount;
    int32_t endSymbol;
    int32_t groupIndex;
    int32_t groupLeft;
    int32_t symbol;
    int32_t blockLimit;
    int32_t blockLength;
    int32_t zeroRun;
    int32_t zeroRunWeight;
    int32_t currentLength;
    int32_t codeBits;
    int32_t codeValue;
    int32_t groupTable;
    int32_t groupMinLength;
    int32_t *groupMaxCode;
    int32_t *groupOffset;
    int32_t *groupSymbols;

    // Output by segments. A single dependent chain of vector reads waits on
    // memory at every byte; instead the walk is cut at every
    // QK_SEGMENT_SPACING-th vector position and at its first one, and the
    // pieces are followed several at a time: once at block start for the
    // length and successor of every segment (fast mode: the output stage's
    // plan, which marks the starts in bit 31 above the 20-bit link; small
    // mode: the link reversal), then, in block order, either straight from
    // the walk store, where the fast mode's plan left every segment's bytes,
    // or a buffer at a time into walkBuffer. Used only where the links form
    // one cycle, as they do in every block that is not corrupt; otherwise
    // (the marks cleared) the single walk is kept. segmentLength,
    // segmentNext and segmentStoreAt share room with symbol tables (above).
    bool walkPlanned;  // false until the output stage has looked at the block's links
    bool segmented;
    int32_t segmentCount;
    int32_t regularSegments;  // segments starting at multiples of the spacing
    uint32_t firstPosition;   // vector position of the block's first byte
    int32_t frontSegment;  // walkBuffer: the segment the next buffer continues with; store: the current one
    uint32_t frontCursor;  // its next vector position
    uint32_t frontLeft;    // entries of it not yet walked
    int32_t walkBase;      // index in the block's walk of walkBuffer[0], or of the store's current segment
    int32_t walkFill;      // bytes in walkBuffer, or of the current segment
    uint8_t walkFirst[2];  // the walk's first two bytes, which it yields again past the block
    // Fast mode read from the stream header: a store of a block's length
    // behind the vector's entries, in its allocation, that the plan fills
    // with every segment's bytes, so that none is walked twice. The pool's
    // decoders and the small mode have none (walkStoreSize 0) and use
    // walkBuffer instead, QK_WALK_BUFFER bytes behind their vectors; with a
    // store walkBuffer is null.
    uint8_t *walkStore;
    int32_t walkStoreSize;
    uint8_t *walkBuffer;
    // Small mode: byte of each multiple of the spacing (byteStarts[b] <= it < byteStarts[b + 1]).
    uint8_t segmentByte[QK_SEGMENT_LIMIT];
};

}  // namespace qk2

// ---- File handle (the opaque QkFileHandle of qklib.h) ----
struct QkFileHandle {
    FILE *file;  // not owned: the file-handle calls never close it
    char ioBuffer[QK_MAX_UNUSED];
    int32_t ioCount;
    bool isWriter;
    QkStream stream;
    int32_t lastError;
    bool streamReady;
};

namespace qk2 {

// ---- Block coder (compress.cpp) ----
void QK2_compressBlock(CompressState *s, bool lastBlock);

// ---- Worker pool of a threaded compressing stream (qklib_threads.cpp) ----
// The driver cuts blocks exactly as on one thread and hands each cut block
// (the data of one compressBlock call) to the pool; workers code whole blocks
// in their own slots and the driver joins their bits in cut order. Every call
// is made by the driver's thread.
//   Start:   creates the pool and gives `s` the buffer of a first slot; false
//            when memory or threads are short (the stream stays one-threaded).
//   Submit:  the block in s->blockBytes, with its header or trailer.
//   TakeSlot: gives s->blockBytes a free slot's buffer; false when none is free.
//   Join:    joins the oldest submitted block once its coding is done (waiting
//            for it when `wait`); false when there is none or it is not done,
//            or earlier joined bytes are still to be copied out.
//   CopyOutput: joined bytes ready to go to the caller's window.
bool QK2_poolStart(CompressState *s, int threads);
void QK2_poolStop(CompressState *s);
void QK2_poolSubmit(CompressState *s, bool lastBlock);
bool QK2_poolTakeSlot(CompressState *s);
bool QK2_poolJoin(CompressState *s, bool wait);
bool QK2_poolCopyOutput(CompressState *s);
bool QK2_poolOutputPending(const CompressState *s);
bool QK2_poolIdle(const CompressState *s);

// ---- Huffman codes (huffman.cpp) ----
void QK2_hbMakeCodeLengths(uint8_t *lengths, const int32_t *freq, int32_t alphaSize, int32_t maxLength);
void QK2_hbAssignCodes(int32_t *codes, const uint8_t *lengths, int32_t minLength, int32_t maxLength,
                       int32_t alphaSize);
void QK2_hbCreateDecodeTables(int32_t *maxCodeOfLength, int32_t *codeIndexOffset, int32_t *symbolsByLength,
                              const uint8_t *lengths, int32_t minLength, int32_t maxLength,
                              int32_t alphaSize);

// ---- Block decoder (decompress.cpp) ----
int QK2_decompress(DecompressState *s);
// Sets the block-size digit's value (1 .. 9) and allocates the block vectors
// for it, as reading the stream header does, but with the walk buffer in place
// of the fast mode's walk store: for decoders that never read one (a pool's,
// which keeps its memory near its thread count times one stream's).
int QK2_decompressAllocate(DecompressState *s, int32_t blockSize100k);
// Puts the decoder in the block-header state at a bit of the input: `firstByte`
// holds that bit after `skipBits` (0 .. 7) bits of it, and the input window
// goes on with the byte after it. Every working field starts as for a new
// stream, so a block decoded from here is decoded as from the chain of blocks.
void QK2_decompressStartAt(DecompressState *s, uint8_t firstByte, int32_t skipBits);

// ---- Decompression driver (qklib.cpp) ----
// The output step of the driver: writes the current block (ST_OUTPUT) to
// s->stream's window and, once all of it is written, checks and folds its CRC
// and moves to ST_BLOCK_SIG_1. QK_OK when the block is done or the window is
// full (the state tells which); QK_DATA_ERROR when the block is corrupt or its
// CRC differs.
int QK2_writeBlock(DecompressState *s);

// ---- Threaded decoding (qklib_threads_decode.cpp) ----
// Start: creates the pool and its worker threads behind a stream just made by
// QK2_qkDecompressInit; false when memory or threads are short. Run: the
// whole of QK2_qkDecompress for such a stream. Stop: ends the threads and
// gives back everything the pool holds.
bool QK2_decodePoolStart(DecompressState *s, int threads);
int QK2_decodePoolRun(DecompressState *s);
void QK2_decodePoolStop(DecompressState *s);
inline int QK2_indexIntoF(int32_t position, const int32_t *byteStarts)
{
    // The bisection of lo = 0, hi = 256 keeps hi - lo a power of two, so its
    // midpoints are lo + 128, lo + 64, ..., lo + 1: the same eight probes,
    // written as selects so that no branch waits on the small vector's walk.
    // byteStarts[256] is the block length, above every position asked for.
    int32_t lo = 0;
    for (int32_t half = 128; half > 0; half >>= 1) lo = byteStarts[lo + half] <= position ? lo + half : lo;
    return lo;
}

// ---- Output stage (qklib_output.cpp) ----
// Write the linked block to the caller's window; true when the block is
// corrupt (its run-length coded bytes end inside a run).
bool unRLE_obuf_to_output_FAST(DecompressState *s);
bool unRLE_obuf_to_output_SMALL(DecompressState *s);

// Small-mode link of position i: the low 16 bits from low16[i], the high 4
// bits from nibble i of high4 (even i in the low half of byte i / 2). The
// array forms serve loops that keep the vectors in locals.
inline uint32_t smallLinkIn(const uint16_t *low16, const uint8_t *high4, uint32_t i)
{
    return low16[i] | (((uint32_t{high4[i >> 1]} >> ((i << 2) & 4)) & 0xFu) << 16);
}

inline void setSmallLinkIn(uint16_t *low16, uint8_t *high4, uint32_t i, uint32_t link)
{
    low16[i] = static_cast<uint16_t>(link);
    uint8_t &pair = high4[i >> 1];
    const uint32_t shift = (i << 2) & 4;
    pair = static_cast<uint8_t>((pair & ~(0xFu << shift)) | ((link >> 16) << shift));
}

inline uint32_t smallLink(const DecompressState *s, uint32_t i)
{
    return smallLinkIn(s->smallLow16, s->smallHigh4, i);
}

inline void setSmallLink(DecompressState *s, uint32_t i, uint32_t link)
{
    setSmallLinkIn(s->smallLow16, s->smallHigh4, i, link);
}

// One step of the de-randomisation walk; 1 when the byte just taken was flipped.
inline int32_t randomisationMask(DecompressState *s)
{
    if (s->randCountdown == 0) {
        s->randCountdown = QK2_rNums[s->randIndex];
        if (++s->randIndex == 512) s->randIndex = 0;
    }
    s->randCountdown--;
    return s->randCountdown == 1 ? 1 : 0;
}

}  // namespace qk2

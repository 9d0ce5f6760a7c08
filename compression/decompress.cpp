// SPDX-License-Identifier: MIT
// Block decoder: the reading half of the stream format.
//
// QK2_decompress checks the stream header, then for each block reads its
// header, byte map, selectors and code-length tables, decodes the symbols back
// into the block's run-length coded bytes (undoing the zero-run and
// move-to-front coding) and links them into the vector that the output stage
// (qklib_output.cpp) walks to undo the block sort; finally it reads the
// trailer. Each of those sections has a reader of its own below, in stream
// order; QK2_decompress, at the end, hands control from one to the next.
//
// The decoder is resumable at every read: `state` names the pending read
// (DecoderState, stream_format.h), each section keeps its working fields in
// DecompressState between calls, and a read that lacks input returns QK_OK
// and is simply repeated on the next call. Input is taken one byte at a time,
// only when bits are lacking, so a stream ends at a known byte and any
// slicing of the input gives the same result.
//
// Everything read here is untrusted and checked where it is read, one
// QK_DATA_CHECK line a check. The invariants that keep the vector walk inside
// the block: every stored byte is counted in byteCounts, so the counts add up
// to blockLength exactly; blockLength never exceeds blockLimit; and the
// origin index lies below blockLength. The links built at the end of a block
// are then a permutation of 0 .. blockLength-1.
#include <cstdio>

#include "decompress_symbols.h"
#include "qklib_private.h"
#include "table_decode.h"

namespace qk2 {

// A value the format does not allow ends the call with QK_DATA_ERROR; the
// state stays at the read that found it.
#define QK_DATA_CHECK(cond)                                                                                  \
    do {                                                                                                     \
        if (!(cond)) return QK_DATA_ERROR;                                                                   \
    } while (0)

namespace {

// A section reader answers kNextSection when its section is read and
// s->state names the first read of the next one; anything else is the
// decoder's result for this call: kNeedInput (QK_OK) when input ran out inside
// the section, QK_OK with ST_OUTPUT when a block is ready, QK_STREAM_END, or
// an error.
constexpr int kNextSection = 1000;
constexpr int kNeedInput = QK_OK;

// The bit reader: takes n (1..20) bits, pulling input bytes one at a time
// only while bits are lacking. False when the input window is empty; the read
// is then repeated from the start on the next call, nothing half-consumed.
inline bool takeBits(DecompressState *s, QkStream *strm, int n, uint32_t *value)
{
    while (s->bitCount < n) {
        if (strm->availIn == 0) return false;
        s->bitBuffer = (s->bitBuffer << 8) | static_cast<uint8_t>(*strm->nextIn);
        s->bitCount += 8;
        strm->nextIn++;
        strm->availIn--;
        if (++strm->totalInLo32 == 0) strm->totalInHi32++;
    }
    *value = (s->bitBuffer >> (s->bitCount - n)) & ((1u << n) - 1u);
    s->bitCount -= n;
    return true;
}

// Allocates the block vectors for digit d. When one of the two small-mode
// vectors cannot be had, the other is given back at once: a caller that calls
// again after the failure reads a new digit, and a vector sized for the old
// one must not survive into a larger block. Behind the fast vector's entries
// lies, in the same allocation, the walk store of a block's length when
// `withStore` asks for it, or else the walk buffer; the small mode's buffer
// lies behind its nibbles.
int allocateVectors(DecompressState *s, QkStream *strm, bool withStore)
{
    const int32_t n = s->blockSize100k * QK_BLOCK_SIZE_UNIT;
    s->walkStore = nullptr;
    s->walkStoreSize = 0;
    s->walkBuffer = nullptr;
    if (s->smallMode) {
        const int32_t nibbles = (n + 1) / 2;
        s->smallLow16 = static_cast<uint16_t *>(
            strm->allocFn(strm->opaque, n * static_cast<int32_t>(sizeof(uint16_t)), 1));
        s->smallHigh4 = static_cast<uint8_t *>(strm->allocFn(strm->opaque, nibbles + QK_WALK_BUFFER, 1));
        if (s->smallLow16 == nullptr || s->smallHigh4 == nullptr) {
            if (s->smallLow16 != nullptr) strm->freeFn(strm->opaque, s->smallLow16);
            if (s->smallHigh4 != nullptr) strm->freeFn(strm->opaque, s->smallHigh4);
            s->smallLow16 = nullptr;
            s->smallHigh4 = nullptr;
            return QK_MEM_ERROR;
        }
        s->walkBuffer = s->smallHigh4 + nibbles;
    } else {
        const int32_t behind = withStore ? n : QK_WALK_BUFFER;
        s->fastVector = static_cast<uint32_t *>(
            strm->allocFn(strm->opaque, n * static_cast<int32_t>(sizeof(uint32_t)) + behind, 1));
        if (s->fastVector == nullptr) return QK_MEM_ERROR;
        uint8_t *const tail = reinterpret_cast<uint8_t *>(s->fastVector + n);
        if (withStore) {
            s->walkStore = tail;
            s->walkStoreSize = n;
        } else {
            s->walkBuffer = tail;
        }
    }
    return QK_OK;
}

void makeMaps_d(DecompressState *s)
{
    s->usedByteCount = 0;
    for (int b = 0; b < 256; b++) {
        if (s->byteUsed[b]) {
            s->symbolToByte[s->usedByteCount] = static_cast<uint8_t>(b);
            s->usedByteCount++;
        }
    }
}

// The small mode's links reversed along the cycle through the origin, so that
// following a link goes from a byte to the one after it in the block. The
// plain reversal walks that cycle from the origin and gives each position it
// visits the one before it as its link. Here every cycle is cut at starts,
// the multiples of the segment spacing and the origin, and kLanes stretches,
// each from a start to the next start of its cycle, are reversed at once, so
// that their reads overlap instead of waiting on each other. The origin's
// cycle ends as the plain reversal leaves it; other cycles that hold a start
// are reversed too, which changes nothing that is read, because the walk
// from the origin never leaves its cycle. Within a step every position is
// read and rewritten by one lane only; a start is rewritten by the lane that
// ends there, so every start's first link is read before any lane begins.
// A walk from a start meets a start (its own at the latest), and the
// stretches together take at most blockLength steps.
//
// Reversed, the stretch from start a to start b is the segment of the walk
// that begins at b: its positions from b up to the one before a. Each start
// ends exactly one stretch, because the links are a permutation, so every
// segment gets its length and successor here, numbered as the fast mode's
// segmented walk numbers them with the origin as the walk's first position;
// the output stage walks them several at a time when they form one cycle.
void reverseOriginCycle(DecompressState *s)
{
    constexpr int kLanes = 16;
    const auto origin = static_cast<uint32_t>(s->originIndex);
    const auto n = static_cast<uint32_t>(s->blockLength);
    const auto regular = static_cast<int32_t>((n + QK_SEGMENT_SPACING - 1) >> QK_SEGMENT_SHIFT);
    const int32_t starts = regular + ((origin & (QK_SEGMENT_SPACING - 1)) != 0 ? 1 : 0);
    const auto isStart = [&](uint32_t x) { return (x & (QK_SEGMENT_SPACING - 1)) == 0 || x == origin; };
    const auto startOf = [&](int32_t g) {
        return g < regular ? static_cast<uint32_t>(g) << QK_SEGMENT_SHIFT : origin;
    };
    const auto segmentOf = [&](uint32_t x) {
        return (x & (QK_SEGMENT_SPACING - 1)) == 0 ? static_cast<int32_t>(x >> QK_SEGMENT_SHIFT) : regular;
    };
    s->regularSegments = regular;
    s->segmentCount = starts;
    s->firstPosition = origin;
    uint32_t firstLink[QK_SEGMENT_LIMIT];
    for (int32_t g = 0; g < starts; g++) firstLink[g] = smallLink(s, startOf(g));

    // prev: what the lane's next position gets as its link; cur: that position;
    // from: the start the lane's stretch began at; first: the round of its
    // first step. Every active lane takes one step a round, so a stretch's
    // length is told by the round it ends in.
    uint32_t cur[kLanes];
    uint32_t prev[kLanes];
    int32_t from[kLanes];
    uint32_t first[kLanes];
    int32_t active = 0;
    int32_t handed = 0;
    uint32_t round = 0;
    const auto begin = [&](int32_t k, uint32_t firstRound) {
        prev[k] = startOf(handed);
        cur[k] = firstLink[handed];
        from[k] = handed;
        first[k] = firstRound;
        handed++;
    };
    for (; active < kLanes && handed < starts; active++) begin(active, 0);
    for (; active > 0; round++) {
        for (int32_t k = 0; k < active; k++) {
            const uint32_t j = cur[k];
            cur[k] = smallLink(s, j);
            setSmallLink(s, j, prev[k]);
            prev[k] = j;
            if (!isStart(j)) continue;
            const int32_t g = segmentOf(j);
            s->segmentLength[g] = round + 1 - first[k];
            s->segmentNext[g] = static_cast<uint16_t>(from[k]);
            if (handed < starts) {
                begin(k, round + 1);
            } else {
                // The last lane takes this one's place and its step in this round.
                active--;
                prev[k] = prev[active];
                cur[k] = cur[active];
                from[k] = from[active];
                first[k] = first[active];
                k--;
            }
        }
    }
}

// Turns the decoded block into the links of the inverse transform and takes
// its first byte. Only called once byteCounts add up to blockLength and
// originIndex < blockLength, so every link and every index is below
// blockLength. How the fast output stage then walks the links is its own
// choice, made at its first call for the block (walkPlanned).
void linkBlock(DecompressState *s)
{
    const int32_t len = s->blockLength;
    if (s->randomised) {
        s->randCountdown = 0;
        s->randIndex = 0;
    }
    if (s->smallMode) {
        // Each position's byte gives way to its link; as in the fast mode a
        // run of equal bytes keeps its next position in a register, and the
        // next positions and vectors are locals that the stores cannot alias.
        uint16_t *const low16 = s->smallLow16;
        uint8_t *const high4 = s->smallHigh4;
        int32_t next[256];
        for (int b = 0; b < 256; b++) next[b] = s->byteStarts[b];
        for (int32_t i = 0; i < len;) {
            const uint8_t b = static_cast<uint8_t>(low16[i]);
            auto at = static_cast<uint32_t>(next[b]);
            do {
                setSmallLinkIn(low16, high4, static_cast<uint32_t>(i), at);
                at++;
                i++;
            } while (i < len && static_cast<uint8_t>(low16[i]) == b);
            next[b] = static_cast<int32_t>(at);
        }
        for (int b = 0; b < 256; b++) s->byteStartsCopy[b] = next[b];
        s->byteStartsCopy[256] = s->byteStarts[256];
        reverseOriginCycle(s);
        // The byte of every multiple of the spacing, where the output walk's
        // search for a position's byte starts.
        int32_t b = 0;
        for (int32_t g = 0; g < s->regularSegments; g++) {
            while (s->byteStarts[b + 1] <= g << QK_SEGMENT_SHIFT) b++;
            s->segmentByte[g] = static_cast<uint8_t>(b);
        }
        s->segmented = false;
        s->walkPlanned = false;
        s->cursor = static_cast<uint32_t>(s->originIndex);
        s->nextByte = QK2_indexIntoF(static_cast<int32_t>(s->cursor), s->byteStarts);
        s->cursor = smallLink(s, s->cursor);
    } else {
        uint32_t *tt = s->fastVector;
        // The next positions in a local table, which no vector write can alias.
        // A run of equal bytes, common in a sorted column, takes consecutive
        // positions, so the run's position is kept in a register; the ORs
        // leave every byte in place, so the bytes still to be read are intact.
        uint32_t next[256];
        for (int b = 0; b < 256; b++) next[b] = static_cast<uint32_t>(s->byteStarts[b]);
        for (int32_t i = 0; i < len;) {
            const uint32_t b = tt[i] & 0xFFu;
            uint32_t at = next[b];
            do {
                tt[at++] |= static_cast<uint32_t>(i) << 8;
                i++;
            } while (i < len && (tt[i] & 0xFFu) == b);
            next[b] = at;
        }
        for (int b = 0; b < 256; b++) s->byteStarts[b] = static_cast<int32_t>(next[b]);
        s->cursor = tt[s->originIndex] >> 8;
        s->segmented = false;
        s->walkPlanned = false;
        const uint32_t e = tt[s->cursor];
        s->nextByte = static_cast<int32_t>(e & 0xFFu);
        s->cursor = (e >> 8) & QK_LINK_MASK;
    }
    s->takenCount = 1;
    s->groupCount = 0;
    if (s->randomised) s->nextByte ^= randomisationMask(s);
}

// ---- Stream header (states 10 .. 13) ----
int readStreamHeader(DecompressState *s, QkStream *strm)
{
    uint32_t v = 0;
    while (s->state <= ST_MAGIC_3) {
        if (!takeBits(s, strm, 8, &v)) return kNeedInput;
        if (v != QK_STREAM_MAGIC[s->state - ST_MAGIC_1]) return QK_DATA_ERROR_MAGIC;
        s->state++;
    }
    if (!takeBits(s, strm, 8, &v)) return kNeedInput;
    s->blockSize100k = static_cast<int32_t>(v);
    if (v < '0' + QK_LEVEL_MIN || v > '0' + QK_LEVEL_MAX) return QK_DATA_ERROR_MAGIC;
    s->blockSize100k -= '0';
    const int allocated = allocateVectors(s, strm, true);
    if (allocated != QK_OK) return allocated;
    s->state = ST_BLOCK_SIG_1;
    return kNextSection;
}

// ---- Block header and origin (states 14 .. 27), or the trailer's first byte ----
int readBlockHeader(DecompressState *s, QkStream *strm)
{
    uint32_t v = 0;
    if (s->state == ST_BLOCK_SIG_1) {
        if (!takeBits(s, strm, 8, &v)) return kNeedInput;
        if (v == QK_END_SIGNATURE[0]) {
            s->state = ST_END_SIG_2;
            return kNextSection;
        }
        QK_DATA_CHECK(v == QK_BLOCK_SIGNATURE[0]);
        s->state++;
    }
    while (s->state <= ST_BLOCK_SIG_6) {
        if (!takeBits(s, strm, 8, &v)) return kNeedInput;
        QK_DATA_CHECK(v == QK_BLOCK_SIGNATURE[s->state - ST_BLOCK_SIG_1]);
        if (s->state == ST_BLOCK_SIG_6) {
            s->blockNumber++;
            if (s->verbosity >= 2) std::fprintf(stderr, "\n    [%d: huff+mtf ", s->blockNumber);
            s->expectedBlockChecksum = 0;
        }
        s->state++;
    }
    while (s->state <= ST_BLOCK_CRC_4) {
        if (!takeBits(s, strm, 8, &v)) return kNeedInput;
        s->expectedBlockChecksum = (s->expectedBlockChecksum << 8) | v;
        s->state++;
    }
    if (s->state == ST_RAND_BIT) {
        if (!takeBits(s, strm, 1, &v)) return kNeedInput;
        s->randomised = (v != 0);
        s->originIndex = 0;
        s->state = ST_ORIGIN_1;
    }
    for (;;) {
        if (!takeBits(s, strm, 8, &v)) return kNeedInput;
        // Kept to 24 bits even when a caller goes on calling after the range
        // test below failed.
        s->originIndex = static_cast<int32_t>(((static_cast<uint32_t>(s->originIndex) << 8) | v) & 0xFFFFFFu);
        if (s->state == ST_ORIGIN_3) break;
        s->state++;
    }
    // Checked as soon as it is complete; at most 24 bits, so no overflow.
    QK_DATA_CHECK(s->originIndex <= QK_ORIGIN_SLACK + QK_BLOCK_SIZE_UNIT * s->blockSize100k);
    s->rangeIndex = 0;
    s->state = ST_RANGE_BIT;
    return kNextSection;
}

// ---- Byte map (states 28, 29) ----
int readByteMap(DecompressState *s, QkStream *strm)
{
    uint32_t v = 0;
    if (s->state == ST_RANGE_BIT) {
        while (s->rangeIndex < 16) {
            if (!takeBits(s, strm, 1, &v)) return kNeedInput;
            s->rangeUsed[s->rangeIndex++] = (v == 1);
        }
        for (bool &used : s->byteUsed) used = false;
        s->rangeIndex = 0;
        s->mapBit = 0;
    }
    for (; s->rangeIndex < 16; s->rangeIndex++) {
        if (!s->rangeUsed[s->rangeIndex]) continue;
        s->state = ST_BYTE_BIT;
        for (; s->mapBit < 16; s->mapBit++) {
            if (!takeBits(s, strm, 1, &v)) return kNeedInput;
            if (v == 1) s->byteUsed[16 * s->rangeIndex + s->mapBit] = true;
        }
        s->mapBit = 0;
    }
    makeMaps_d(s);
    if (s->usedByteCount == 0) {
        s->rangeIndex = 0;  // a call after this failure reads a fresh map
        return QK_DATA_ERROR;
    }
    s->alphabetSize = s->usedByteCount + 2;
    s->state = ST_TABLE_COUNT;
    return kNextSection;
}

// Undoes the move-to-front coding of the selectors: a list of the table
// numbers, each rank's entry taken out and put in front.
void undoSelectorRanks(DecompressState *s)
{
    uint8_t list[QK_TABLE_LIMIT];
    for (int32_t k = 0; k < s->tableCount; k++) list[k] = static_cast<uint8_t>(k);
    for (int32_t g = 0; g < s->selectorCount; g++) {
        int32_t r = s->selectorRanks[g];
        const uint8_t taken = list[r];
        for (; r > 0; r--) list[r] = list[r - 1];
        list[0] = taken;
        s->selectors[g] = taken;
    }
}

// ---- Table count, selector count and selectors (states 30 .. 32) ----
int readSelectors(DecompressState *s, QkStream *strm)
{
    uint32_t v = 0;
    if (s->state == ST_TABLE_COUNT) {
        if (!takeBits(s, strm, 3, &v)) return kNeedInput;
        s->tableCount = static_cast<int32_t>(v);
        QK_DATA_CHECK(s->tableCount >= 2 && s->tableCount <= QK_TABLE_LIMIT);
        s->state = ST_SELECTOR_COUNT;
    }
    if (s->state == ST_SELECTOR_COUNT) {
        if (!takeBits(s, strm, 15, &v)) return kNeedInput;
        s->selectorCount = static_cast<int32_t>(v);
        QK_DATA_CHECK(s->selectorCount >= 1);
        s->selectorIndex = 0;
        s->selectorRank = 0;
        s->state = ST_SELECTOR_BIT;
    }
    while (s->selectorIndex < s->selectorCount) {
        if (!takeBits(s, strm, 1, &v)) return kNeedInput;
        if (v == 1) {
            if (++s->selectorRank >= s->tableCount) {
                s->selectorRank = 0;  // a call after this failure reads a fresh code
                return QK_DATA_ERROR;
            }
            continue;
        }
        // Selectors beyond the arrays are read and checked but not kept: no
        // block can have that many groups, so none of them is ever used.
        if (s->selectorIndex < QK_SELECTOR_LIMIT)
            s->selectorRanks[s->selectorIndex] = static_cast<uint8_t>(s->selectorRank);
        s->selectorRank = 0;
        s->selectorIndex++;
    }
    if (s->selectorCount > QK_SELECTOR_LIMIT) s->selectorCount = QK_SELECTOR_LIMIT;
    undoSelectorRanks(s);
    s->tableIndex = 0;
    s->state = ST_START_LENGTH;
    return kNextSection;
}

// The decode tables of every coding table, and the symbol section's start.
void prepareSymbols(DecompressState *s)
{
    for (int32_t t = 0; t < s->tableCount; t++) {
        int32_t minLength = 32;
        int32_t maxLength = 0;
        for (int32_t x = 0; x < s->alphabetSize; x++) {
            if (s->codeLengths[t][x] > maxLength) maxLength = s->codeLengths[t][x];
            if (s->codeLengths[t][x] < minLength) minLength = s->codeLengths[t][x];
        }
        QK2_hbCreateDecodeTables(s->maxCodeOfLength[t], s->codeIndexOffset[t], s->symbolsByLength[t],
                                 s->codeLengths[t], minLength, maxLength, s->alphabetSize);
        s->minCodeLengths[t] = minLength;
        buildFastCodes(s->fastCodes[t], s->maxCodeOfLength[t], s->codeIndexOffset[t], s->symbolsByLength[t],
                       minLength, s->usedByteCount + 1);
    }
    s->endSymbol = s->usedByteCount + 1;
    s->blockLimit = QK_BLOCK_SIZE_UNIT * s->blockSize100k;
    s->groupIndex = -1;  // the symbol reader's sign that no symbol read has begun
    s->groupLeft = 0;
    for (int32_t &count : s->byteCounts) count = 0;
    resetMtfList(s);
    s->blockLength = 0;
}

// ---- Code-length tables (states 33 .. 35) ----
int readCodeLengths(DecompressState *s, QkStream *strm)
{
    uint32_t v = 0;
    for (; s->tableIndex < s->tableCount; s->tableIndex++) {
        if (s->state == ST_START_LENGTH) {
            if (!takeBits(s, strm, 5, &v)) return kNeedInput;
            s->currentLength = static_cast<int32_t>(v);
            s->lengthSymbol = 0;
            s->state = ST_LENGTH_MORE;
        }
        while (s->lengthSymbol < s->alphabetSize) {
            if (s->state == ST_LENGTH_MORE) {
                // The range test comes before every bit, so an out-of-range
                // start length is refused even where later steps would bring
                // it back.
                QK_DATA_CHECK(s->currentLength >= 1 && s->currentLength <= QK_CODE_LENGTH_LIMIT);
                if (!takeBits(s, strm, 1, &v)) return kNeedInput;
                if (v == 0) {
                    s->codeLengths[s->tableIndex][s->lengthSymbol++] = static_cast<uint8_t>(s->currentLength);
                    continue;
                }
                s->state = ST_LENGTH_STEP;
            }
            if (!takeBits(s, strm, 1, &v)) return kNeedInput;
            s->currentLength += (v == 0) ? 1 : -1;
            s->state = ST_LENGTH_MORE;
        }
        s->state = ST_START_LENGTH;
    }
    prepareSymbols(s);
    s->state = ST_FIRST_SYM;
    return kNextSection;
}

// ---- Symbols (states 36 .. 41) ----

// The steps of the careful symbol loop, each the answer of the one before.
constexpr int kBeginRead = kNextSection + 1;   // l.base names the next symbol's read
constexpr int kReadCode = kNextSection + 2;    // the read's first state is set
constexpr int kTakeSymbol = kNextSection + 3;  // l.symbol holds the symbol just read
constexpr int kEndOfBlock = kNextSection + 4;  // the end-of-block symbol is read

// The symbol section's fields, copied between DecompressState and the
// loop's locals in either direction; both records name them alike.
template <class To, class From>
void copySymbolFields(To &to, const From &from)
{
    to.groupIndex = from.groupIndex;
    to.groupLeft = from.groupLeft;
    to.groupTable = from.groupTable;
    to.groupMinLength = from.groupMinLength;
    to.groupMaxCode = from.groupMaxCode;
    to.groupOffset = from.groupOffset;
    to.groupSymbols = from.groupSymbols;
    to.blockLength = from.blockLength;
    to.zeroRun = from.zeroRun;
    to.zeroRunWeight = from.zeroRunWeight;
    to.symbol = from.symbol;
    to.codeBits = from.codeBits;
    to.codeValue = from.codeValue;
    to.selectorCount = from.selectorCount;
    to.blockLimit = from.blockLimit;
    to.endSymbol = from.endSymbol;
}

// Starts the read of the next symbol: as many symbols as the table-driven loop
// settles, then the group switch and the first state of the read, l.base.
int beginRead(DecompressState *s, QkStream *strm, SymbolLoop &l)
{
    if (s->smallMode)
        fastSymbols<true>(s, strm, l);
    else
        fastSymbols<false>(s, strm, l);
    if (l.groupLeft == 0) {
        QK_DATA_CHECK(++l.groupIndex < l.selectorCount);
        enterGroup(s, l);
    }
    l.groupLeft--;
    l.codeBits = l.groupMinLength;
    s->state = l.base;
    return kReadCode;
}

// Reads a code from where s->state stands: its first l.codeBits bits in
// state l.base, each further bit in state l.base + 1.
int readCode(DecompressState *s, QkStream *strm, SymbolLoop &l)
{
    uint32_t v = 0;
    bool complete = false;
    if (s->state == l.base) {
        // The bits in hand and enough input bytes for the longest code: find
        // the code's length by looking ahead, then take exactly its bits, as
        // the bit-by-bit reads would. After a read that ran out of input up to
        // 19 bits are in hand, so the number of bytes to look at depends on
        // them; at most 27 bits are ever looked at.
        if (const int32_t peek =
                s->bitCount >= QK_CODE_LENGTH_LIMIT ? 0 : (QK_CODE_LENGTH_LIMIT - s->bitCount + 7) / 8;
            strm->availIn >= static_cast<uint32_t>(peek)) {
            const auto *in = reinterpret_cast<const uint8_t *>(strm->nextIn);
            uint32_t ahead = s->bitBuffer & ((1u << s->bitCount) - 1u);
            for (int32_t k = 0; k < peek; k++) ahead = (ahead << 8) | in[k];
            const int32_t have = s->bitCount + 8 * peek;
            int32_t n = l.codeBits;
            while (n <= QK_CODE_LENGTH_LIMIT && static_cast<int32_t>(ahead >> (have - n)) > l.groupMaxCode[n])
                n++;
            // No code of any length: the careful reads below find the failure
            // at the same bit.
            complete = n <= QK_CODE_LENGTH_LIMIT;
            if (complete) l.codeBits = n;
        }
        if (!takeBits(s, strm, l.codeBits, &v)) return kNeedInput;
        l.codeValue = static_cast<int32_t>(v);
    } else {
        if (!takeBits(s, strm, 1, &v)) return kNeedInput;
        // Unsigned: a caller that goes on calling after a failure here keeps
        // shifting, and that must not overflow.
        l.codeValue = static_cast<int32_t>((static_cast<uint32_t>(l.codeValue) << 1) | v);
    }
    while (!complete) {
        QK_DATA_CHECK(l.codeBits <= QK_CODE_LENGTH_LIMIT);
        if (l.codeValue <= l.groupMaxCode[l.codeBits]) break;
        l.codeBits++;
        s->state = l.base + 1;
        if (!takeBits(s, strm, 1, &v)) return kNeedInput;
        l.codeValue = static_cast<int32_t>((static_cast<uint32_t>(l.codeValue) << 1) | v);
    }
    const int32_t p = l.codeValue - l.groupOffset[l.codeBits];
    QK_DATA_CHECK(p >= 0 && p < QK_ALPHABET_LIMIT);
    l.symbol = l.groupSymbols[p];
    return kTakeSymbol;
}

// Acts on the symbol just read. A run digit lengthens the zero run; any other
// symbol first stores the run it ends, then is the end of the block or a
// byte at move-to-front rank symbol - 1, which is 1 .. U-1 because the symbol
// lies below the alphabet and is no run digit and not the end of the block.
int takeSymbol(DecompressState *s, SymbolLoop &l)
{
    if (l.symbol == RUN_ONE || l.symbol == RUN_TWO) {
        if (l.base != ST_RUN_SYM) {
            l.zeroRun = -1;
            l.zeroRunWeight = 1;
        }
        l.zeroRun += (l.symbol == RUN_ONE) ? l.zeroRunWeight : 2 * l.zeroRunWeight;
        l.zeroRunWeight *= 2;
        // Further digits only lengthen the run, so a run already too long for
        // the block fails here; this also keeps both counters far from
        // overflow (the weight never passes about 2^21).
        if (l.zeroRun + 1 > l.blockLimit - l.blockLength) {
            l.zeroRunWeight = 0;  // calls after this failure cannot grow the run
            return QK_DATA_ERROR;
        }
        l.base = ST_RUN_SYM;
        return kBeginRead;
    }
    if (l.base == ST_RUN_SYM) {
        const int32_t run = l.zeroRun + 1;
        // Already checked digit by digit; checked again here because a caller
        // may go on calling after that check failed.
        QK_DATA_CHECK(run <= l.blockLimit - l.blockLength);
        if (s->smallMode)
            storeZeroRun<true>(s, l.blockLength, run);
        else
            storeZeroRun<false>(s, l.blockLength, run);
        l.blockLength += run;
    }
    if (l.symbol == l.endSymbol) return kEndOfBlock;
    QK_DATA_CHECK(l.blockLength < l.blockLimit);
    if (s->smallMode)
        storeByteAtRank<true>(s, l.blockLength, l.symbol - 1);
    else
        storeByteAtRank<false>(s, l.blockLength, l.symbol - 1);
    l.blockLength++;
    l.base = ST_BYTE_SYM;
    return kBeginRead;
}

// The symbol loop's careful form. A call resumes inside the read that
// s->state names, unless no read of the block has begun yet.
int symbolLoop(DecompressState *s, QkStream *strm, SymbolLoop &l)
{
    int step = l.groupIndex < 0 ? kBeginRead : kReadCode;
    for (;;) {
        if (step == kBeginRead) step = beginRead(s, strm, l);
        if (step == kReadCode) step = readCode(s, strm, l);
        if (step == kTakeSymbol) step = takeSymbol(s, l);
        if (step != kBeginRead) return step;
    }
}

// The end-of-block checks, then the vectors linked for the output stage.
int endBlock(DecompressState *s)
{
    QK_DATA_CHECK(s->originIndex >= 0 && s->originIndex < s->blockLength);
    s->byteStarts[0] = 0;
    for (int k = 1; k <= 256; k++) s->byteStarts[k] = s->byteCounts[k - 1];
    for (int k = 1; k <= 256; k++) s->byteStarts[k] += s->byteStarts[k - 1];
    for (int k = 0; k <= 256; k++) QK_DATA_CHECK(s->byteStarts[k] >= 0 && s->byteStarts[k] <= s->blockLength);
    s->outRunLeft = 0;
    s->outByte = 0;
    s->blockChecksum = 0xFFFFFFFFu;
    s->state = ST_OUTPUT;
    if (s->verbosity >= 2) std::fprintf(stderr, "rt+rld");
    linkBlock(s);
    return QK_OK;
}

int readSymbols(DecompressState *s, QkStream *strm)
{
    SymbolLoop l{};
    copySymbolFields(l, *s);
    l.base = s->state & ~1;
    const int step = symbolLoop(s, strm, l);
    copySymbolFields(*s, l);
    return step == kEndOfBlock ? endBlock(s) : step;
}

// ---- Trailer: end signature bytes 2 .. 6 and the stream CRC (states 42 .. 50) ----
int readTrailer(DecompressState *s, QkStream *strm)
{
    uint32_t v = 0;
    while (s->state <= ST_END_SIG_6) {
        if (!takeBits(s, strm, 8, &v)) return kNeedInput;
        QK_DATA_CHECK(v == QK_END_SIGNATURE[s->state - ST_END_SIG_2 + 1]);
        if (s->state == ST_END_SIG_6) s->expectedStreamChecksum = 0;
        s->state++;
    }
    for (;;) {
        if (!takeBits(s, strm, 8, &v)) return kNeedInput;
        s->expectedStreamChecksum = (s->expectedStreamChecksum << 8) | v;
        if (s->state == ST_STREAM_CRC_4) break;
        s->state++;
    }
    s->state = ST_IDLE;
    return QK_STREAM_END;
}

// A new stream starts with every working field of the reads cleared.
void clearWorkingFields(DecompressState *s)
{
    s->rangeIndex = s->mapBit = s->selectorIndex = s->selectorRank = 0;
    s->tableIndex = s->lengthSymbol = s->alphabetSize = 0;
    s->tableCount = s->selectorCount = s->endSymbol = 0;
    s->groupIndex = s->groupLeft = s->symbol = 0;
    s->blockLimit = s->blockLength = s->zeroRun = s->zeroRunWeight = 0;
    s->currentLength = s->codeBits = s->codeValue = 0;
    s->groupTable = s->groupMinLength = 0;
    s->groupMaxCode = s->groupOffset = s->groupSymbols = nullptr;
}

}  // namespace

int QK2_decompressAllocate(DecompressState *s, int32_t blockSize100k)
{
    s->blockSize100k = blockSize100k;
    return allocateVectors(s, s->stream, false);
}

void QK2_decompressStartAt(DecompressState *s, uint8_t firstByte, int32_t skipBits)
{
    clearWorkingFields(s);
    s->bitBuffer = firstByte;
    s->bitCount = 8 - skipBits;
    s->state = ST_BLOCK_SIG_1;
}

int QK2_decompress(DecompressState *s)
{
    if (s->state == ST_MAGIC_1) clearWorkingFields(s);
    if (s->state < ST_MAGIC_1 || s->state > ST_STREAM_CRC_4) QK2_qk__AssertH__fail(4001);
    QkStream *strm = s->stream;
    for (;;) {
        const int32_t at = s->state;
        int result = kNextSection;
        if (at <= ST_LEVEL_DIGIT)
            result = readStreamHeader(s, strm);
        else if (at <= ST_ORIGIN_3)
            result = readBlockHeader(s, strm);
        else if (at <= ST_BYTE_BIT)
            result = readByteMap(s, strm);
        else if (at <= ST_SELECTOR_BIT)
            result = readSelectors(s, strm);
        else if (at <= ST_LENGTH_STEP)
            result = readCodeLengths(s, strm);
        else if (at < ST_END_SIG_2)
            result = readSymbols(s, strm);
        else if (at <= ST_STREAM_CRC_4)
            result = readTrailer(s, strm);
        else
            QK2_qk__AssertH__fail(4002);
        if (result != kNextSection) return result;
    }
}

}  // namespace qk2

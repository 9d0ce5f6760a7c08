// Block decoder: the reading half of the stream format.
//
// QK2_decompress checks the stream header, then for each block reads its
// header, byte map, selectors and code-length tables, decodes the symbols back
// into the block's run-length coded bytes (undoing the zero-run and
// move-to-front coding) and links them into the vector that the output stage
// in qklib.cpp walks to undo the block sort; finally it reads the trailer.
//
// The decoder is resumable at every read: `state` names the pending read, the
// working variables live in DecompressState between calls, and a read that
// lacks input returns QK_OK and is simply repeated on the next call. Input is
// taken one byte at a time, only when bits are lacking, so a stream ends at a
// known byte and any slicing of the input gives the same result.
//
// Everything read here is untrusted. The invariants that keep the vector walk
// inside the block: every stored byte is counted in byteCounts, so the counts
// add up to blockLength exactly; blockLength never exceeds blockLimit; and
// the origin index lies below blockLength. The links built at the end of a
// block are then a permutation of 0 .. blockLength-1.
#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "qklib_private.h"

#if defined(QK_HAVE_SSE2)
#include <emmintrin.h>
#endif

namespace {

// Decoder states, one per read; the numbers are shared with the driver, which
// tests 1 and 2 by value and treats everything from 10 up as "still reading".
enum : int32_t {
    ST_IDLE = 1,
    ST_OUTPUT = 2,
    ST_MAGIC_1 = 10,      // 'Q'
    ST_MAGIC_2 = 11,      // 'K'
    ST_MAGIC_3 = 12,      // 'h'
    ST_MAGIC_4 = 13,      // block-size digit
    ST_BLOCK_HDR_1 = 14,  // 0x31 (block) or 0x17 (trailer)
    ST_BLOCK_HDR_6 = 19,
    ST_BLOCK_CRC_1 = 20,
    ST_BLOCK_CRC_4 = 23,
    ST_RAND_BIT = 24,
    ST_ORIGIN_1 = 25,
    ST_ORIGIN_3 = 27,
    ST_RANGE_BIT = 28,
    ST_BYTE_BIT = 29,
    ST_TABLE_COUNT = 30,
    ST_SELECTOR_COUNT = 31,
    ST_SELECTOR_BIT = 32,
    ST_START_LENGTH = 33,
    ST_LENGTH_MORE = 34,
    ST_LENGTH_STEP = 35,
    ST_FIRST_SYM = 36,  // first bits of the block's first symbol; 37 further bits
    ST_RUN_SYM = 38,    // symbol after a run digit; 39 further bits
    ST_BYTE_SYM = 40,   // symbol after a byte; 41 further bits
    ST_END_HDR_2 = 42,
    ST_END_HDR_6 = 46,
    ST_STREAM_CRC_1 = 47,
    ST_STREAM_CRC_4 = 50,
};

constexpr uint8_t kBlockSignature[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr uint8_t kEndSignature[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

constexpr int32_t kMtfSlots = 4096;
constexpr int32_t kMtfLists = 16;  // 16 sub-lists of 16 ranks each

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

// The list back at the end of mtfSlots: sub-list k starts at 3840 + 16k.
void resetMtfList(DecompressState *s)
{
    int32_t k = kMtfSlots - 1;
    for (int32_t q = kMtfLists - 1; q >= 0; q--) {
        for (int32_t x = 15; x >= 0; x--) s->mtfSlots[k--] = static_cast<uint8_t>(16 * q + x);
        s->mtfStart[q] = k + 1;
    }
}

// Moves the sub-lists back to the end of the array once sub-list 0 has drifted
// to slot 0. Copying from the highest slot downward never overwrites an entry
// that is still to be copied, because every sub-list only ever moves down.
void compactMtfList(DecompressState *s)
{
    int32_t k = kMtfSlots - 1;
    for (int32_t q = kMtfLists - 1; q >= 0; q--) {
        for (int32_t x = 15; x >= 0; x--) s->mtfSlots[k--] = s->mtfSlots[s->mtfStart[q] + x];
        s->mtfStart[q] = k + 1;
    }
}

#if defined(QK_HAVE_SSE2)
// kUpTo[r]: bytes 0 .. r set.
constexpr auto kUpTo = [] {
    std::array<std::array<uint8_t, 16>, 16> t{};
    for (int r = 0; r < 16; r++)
        for (int i = 0; i <= r; i++) t[r][i] = 0xFF;
    return t;
}();

// The 16 slots from `at` with slots 1 .. r taking the values of slots
// 0 .. r-1, slot 0 taking `first`, and the rest unchanged.
inline void shiftSlots(uint8_t *at, int32_t r, uint8_t first)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    const __m128i moved = _mm_or_si128(_mm_slli_si128(v, 1), _mm_cvtsi32_si128(first));
    const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kUpTo[r].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at),
                     _mm_or_si128(_mm_and_si128(mask, moved), _mm_andnot_si128(mask, v)));
}
#else
inline void shiftSlots(uint8_t *at, int32_t r, uint8_t first)
{
    for (int32_t i = r; i > 0; i--) at[i] = at[i - 1];
    at[0] = first;
}
#endif

// Takes the entry at rank n (1..255) out of the list and puts it in front.
// Invariant: sub-list m occupies slots mtfStart[m] .. mtfStart[m] + 15 and
// sub-lists lie in increasing order without overlap, so every index below
// stays inside mtfSlots, and so does every 16-slot stretch from a start.
inline uint8_t mtfToFront(DecompressState *s, int32_t n)
{
    uint8_t *slots = s->mtfSlots;
    int32_t *start = s->mtfStart;
    if (n < 16) {
        const int32_t p = start[0];
        const uint8_t e = slots[p + n];
        shiftSlots(slots + p, n, e);
        return e;
    }
    const int32_t k = n / 16;
    const int32_t head = start[k];
    const uint8_t e = slots[head + n % 16];
    // Slot `head` is written again below.
    shiftSlots(slots + head, n % 16, 0);
    // Each sub-list in front gives its last entry to the head of the next one
    // and so starts one slot earlier; sub-list k keeps its start. The slot
    // written is the one just read or lies above every slot still to be read.
    int32_t cur = head;
    for (int32_t m = k; m > 0; m--) {
        const int32_t previous = start[m - 1];
        slots[cur] = slots[previous + 15];
        start[m] = cur;
        cur = previous - 1;
    }
    start[0] = cur;
    slots[cur] = e;
    if (cur == 0) compactMtfList(s);
    return e;
}

// A zero run of `run` (room for it checked by the caller): that many copies of
// the byte in front of the list, stored from block position `at` and counted.
inline void storeZeroRun(DecompressState *s, bool small, int32_t at, int32_t run)
{
    const uint8_t b = s->symbolToByte[s->mtfSlots[s->mtfStart[0]]];
    s->byteCounts[b] += run;
    if (small) {
        uint16_t *dst = s->smallLow16 + at;
        for (int32_t k = 0; k < run; k++) dst[k] = b;
    } else {
        uint32_t *dst = s->fastVector + at;
        for (int32_t k = 0; k < run; k++) dst[k] = b;
    }
}

// Fills the lookup table of one coding table by running the careful search of
// the symbol reads on every QK_FAST_CODE_BITS-bit prefix: an entry is exactly
// what those reads would find from these bits, so a hit may be taken at once.
// Whatever the careful reads would not settle within the prefix (longer codes,
// no code, a position or symbol outside the alphabet) stays 0 and is left to
// them, so hostile tables fail at the same bit as before.
void buildFastCodes(uint16_t *fast, const int32_t *maxCode, const int32_t *offset, const int32_t *symbols,
                    int32_t minLength, int32_t endSymbol)
{
    constexpr int32_t kBits = QK_FAST_CODE_BITS;
    for (int32_t x = 0; x < (1 << kBits); x++) {
        uint16_t entry = 0;
        for (int32_t n = minLength; n <= kBits; n++) {
            const int32_t value = x >> (kBits - n);
            if (value > maxCode[n]) continue;
            const int32_t p = value - offset[n];
            if (p >= 0 && p < QK_ALPHABET_LIMIT && symbols[p] >= 0 && symbols[p] <= endSymbol)
                entry = static_cast<uint16_t>(symbols[p] | (n << 9));
            break;
        }
        fast[x] = entry;
    }
}

// The decoder's symbol-loop variables, handed to the fast loop below.
struct SymbolLoop {
    int32_t base;  // first state of the next symbol read
    int32_t groupIndex;
    int32_t groupLeft;
    int32_t groupTable;
    int32_t groupMinLength;
    int32_t *groupMaxCode;
    int32_t *groupOffset;
    int32_t *groupSymbols;
    int32_t blockLength;
    int32_t zeroRun;
    int32_t zeroRunWeight;
    int32_t selectorCount;
    int32_t blockLimit;
    int32_t endSymbol;
};

// The symbol loop for the common case, entered where a symbol read begins.
// It decodes whole symbols by table lookup and acts on them as the careful
// loop would, and stops, with nothing of the pending symbol consumed, before
// any step that needs more than that: a group without a selector, too little
// input for a lookup, a code the table does not settle, the end of the block
// and every check that would fail. The careful loop then takes that same
// symbol from the same bit. Input is read ahead into a local 64-bit buffer;
// the whole bytes not needed by the bits taken are handed back on the way
// out, so the input position is the one the one-byte-at-a-time reads give.
template <bool kSmall>
void fastSymbols(DecompressState *s, QkStream *strm, SymbolLoop &l)
{
    constexpr int32_t kBits = QK_FAST_CODE_BITS;
    const auto *in = reinterpret_cast<const uint8_t *>(strm->nextIn);
    const uint8_t *const inStart = in;
    const uint8_t *const inEnd = in + strm->availIn;
    uint64_t acc = s->bitBuffer & ((uint64_t{1} << s->bitCount) - 1u);
    int32_t have = s->bitCount;

    int32_t base = l.base;
    int32_t groupLeft = l.groupLeft;
    int32_t blockLength = l.blockLength;
    int32_t zeroRun = l.zeroRun;
    int32_t zeroRunWeight = l.zeroRunWeight;
    const int32_t blockLimit = l.blockLimit;
    const int32_t endSymbol = l.endSymbol;
    const uint16_t *fast = groupLeft > 0 ? s->fastCodes[l.groupTable] : nullptr;
    const uint8_t *const symbolToByte = s->symbolToByte;
    int32_t *const byteCounts = s->byteCounts;
    int32_t lastRead = 0;  // state of the last symbol read here, 0 before the first

    for (;;) {
        const int32_t readState = base;
        if (groupLeft == 0) {
            if (l.groupIndex + 1 >= l.selectorCount) break;
            l.groupIndex++;
            groupLeft = QK_GROUP_LENGTH;
            l.groupTable = s->selectors[l.groupIndex];
            l.groupMinLength = s->minCodeLengths[l.groupTable];
            l.groupMaxCode = s->maxCodeOfLength[l.groupTable];
            l.groupOffset = s->codeIndexOffset[l.groupTable];
            l.groupSymbols = s->symbolsByLength[l.groupTable];
            fast = s->fastCodes[l.groupTable];
        }
        if (have < kBits) {
            while (have <= 56 && in < inEnd) {
                acc = (acc << 8) | *in++;
                have += 8;
            }
            if (have < kBits) break;
        }
        const uint32_t entry = fast[(acc >> (have - kBits)) & ((1u << kBits) - 1u)];
        if (entry == 0) break;
        const int32_t symbol = static_cast<int32_t>(entry & 0x1FFu);

        if (symbol == RUN_ONE || symbol == RUN_TWO) {
            int32_t run = zeroRun;
            int32_t weight = zeroRunWeight;
            if (base != ST_RUN_SYM) {
                run = -1;
                weight = 1;
            }
            run += (symbol == RUN_ONE) ? weight : 2 * weight;
            if (run + 1 > blockLimit - blockLength) break;
            zeroRun = run;
            zeroRunWeight = 2 * weight;
            base = ST_RUN_SYM;
        } else {
            if (symbol == endSymbol) break;
            if (base == ST_RUN_SYM) {
                // The run this byte ends is stored first, then the byte: both
                // must fit, or the careful loop decides.
                const int32_t run = zeroRun + 1;
                if (run > blockLimit - blockLength - 1) break;
                storeZeroRun(s, kSmall, blockLength, run);
                blockLength += run;
            } else if (blockLength >= blockLimit) {
                break;
            }
            const uint8_t b = symbolToByte[mtfToFront(s, symbol - 1)];
            byteCounts[b]++;
            if constexpr (kSmall)
                s->smallLow16[blockLength] = b;
            else
                s->fastVector[blockLength] = b;
            blockLength++;
            base = ST_BYTE_SYM;
        }
        have -= static_cast<int32_t>(entry >> 9);
        groupLeft--;
        lastRead = readState;
    }
    // As the careful reads leave it: a failure at the next group switch keeps
    // the state of the read before it, and a caller that goes on calling
    // after that failure resumes there.
    if (lastRead != 0) s->state = lastRead;

    const int32_t pulled = static_cast<int32_t>(in - inStart);
    const int32_t giveBack = pulled < have / 8 ? pulled : have / 8;
    const auto used = static_cast<uint32_t>(pulled - giveBack);
    // Eight bytes handed back leave no bit in hand (at most 64 are held).
    s->bitBuffer = giveBack < 8 ? static_cast<uint32_t>(acc >> (8 * giveBack)) : 0u;
    s->bitCount = have - 8 * giveBack;
    strm->nextIn += used;
    strm->availIn -= used;
    strm->totalInLo32 += used;
    if (strm->totalInLo32 < used) strm->totalInHi32++;

    l.base = base;
    l.groupLeft = groupLeft;
    l.blockLength = blockLength;
    l.zeroRun = zeroRun;
    l.zeroRunWeight = zeroRunWeight;
}

// Allocates the block vectors for digit d. When one of the two small-mode
// vectors cannot be had, the other is given back at once: a caller that calls
// again after the failure reads a new digit, and a vector sized for the old
// one must not survive into a larger block.
int allocateVectors(DecompressState *s, QkStream *strm)
{
    const int32_t n = s->blockSize100k * 100000;
    if (s->smallMode) {
        s->smallLow16 = static_cast<uint16_t *>(
            strm->allocFn(strm->opaque, n * static_cast<int32_t>(sizeof(uint16_t)), 1));
        s->smallHigh4 = static_cast<uint8_t *>(strm->allocFn(strm->opaque, (n + 1) / 2, 1));
        if (s->smallLow16 == nullptr || s->smallHigh4 == nullptr) {
            if (s->smallLow16 != nullptr) strm->freeFn(strm->opaque, s->smallLow16);
            if (s->smallHigh4 != nullptr) strm->freeFn(strm->opaque, s->smallHigh4);
            s->smallLow16 = nullptr;
            s->smallHigh4 = nullptr;
            return QK_MEM_ERROR;
        }
    } else {
        s->fastVector = static_cast<uint32_t *>(
            strm->allocFn(strm->opaque, n * static_cast<int32_t>(sizeof(uint32_t)), 1));
        if (s->fastVector == nullptr) return QK_MEM_ERROR;
    }
    return QK_OK;
}

constexpr uint32_t kLinkMask = 0xFFFFFu;  // the link bits of a vector entry, once shifted down
constexpr int kWalkLanes = 16;            // segments followed at once

// Calls f(0) .. f(kWalkLanes - 1), written out, so that each lane's state
// stays in its own register or stack slot.
template <class F>
inline void forEachLane(F &&f)
{
    [&]<int... k>(std::integer_sequence<int, k...>) { (f(k), ...); }
    (std::make_integer_sequence<int, kWalkLanes>{});
}

inline uint32_t segmentStart(const DecompressState *s, int32_t segment)
{
    return segment < s->regularSegments ? static_cast<uint32_t>(segment) << QK_SEGMENT_SHIFT
                                        : s->firstPosition;
}

// Only the multiples of the spacing and the first position are marked.
inline int32_t segmentAt(const DecompressState *s, uint32_t position)
{
    return (position & (QK_SEGMENT_SPACING - 1)) == 0 ? static_cast<int32_t>(position >> QK_SEGMENT_SHIFT)
                                                      : s->regularSegments;
}

void setMarks(DecompressState *s, bool on)
{
    uint32_t *tt = s->fastVector;
    for (int32_t m = 0; m < s->regularSegments; m++) {
        uint32_t &e = tt[static_cast<uint32_t>(m) << QK_SEGMENT_SHIFT];
        e = on ? e | QK_WALK_MARK : e & ~QK_WALK_MARK;
    }
    uint32_t &e = tt[s->firstPosition];
    e = on ? e | QK_WALK_MARK : e & ~QK_WALK_MARK;
}

// Marks the segment starts and walks every segment, kWalkLanes at a time, to
// its length and the segment that follows it. s->cursor holds the walk's first
// position. A walk from a mark stays in that mark's cycle of links, so it
// meets a mark again (its own at the latest) and every segment walk ends; the
// walks together take at most blockLength steps.
void measureSegments(DecompressState *s)
{
    uint32_t *tt = s->fastVector;
    const auto n = static_cast<uint32_t>(s->blockLength);
    s->firstPosition = s->cursor;
    s->regularSegments = static_cast<int32_t>((n + QK_SEGMENT_SPACING - 1) >> QK_SEGMENT_SHIFT);
    const bool firstIsRegular = (s->firstPosition & (QK_SEGMENT_SPACING - 1)) == 0;
    s->segmentCount = s->regularSegments + (firstIsRegular ? 0 : 1);
    setMarks(s, true);

    // kWalkLanes segments are walked in step, their state in locals so that
    // the reads of one step do not wait on each other; a step in which any
    // lane meets a mark is settled lane by lane. Lengths count from a shared
    // step number. When no segment is left to begin, the last few finish one
    // lane at a time.
    uint32_t cursor[kWalkLanes];
    uint32_t base[kWalkLanes];  // step number at which the lane's length was 0
    int32_t segment[kWalkLanes];
    uint32_t step = 0;
    int32_t nextSegment = 0;
    const auto begin = [&](int k) {
        segment[k] = nextSegment++;
        cursor[k] = (tt[segmentStart(s, segment[k])] >> 8) & kLinkMask;
        base[k] = step - 1;  // the start itself is one byte
    };
    const auto finish = [&](int k) {
        s->segmentLength[segment[k]] = step - base[k];
        s->segmentNext[segment[k]] = static_cast<uint16_t>(segmentAt(s, cursor[k]));
    };
    int lanes = 0;
    if (s->segmentCount >= kWalkLanes) {
        for (int k = 0; k < kWalkLanes; k++) begin(k);
        lanes = kWalkLanes;
        for (;;) {
            uint32_t e[kWalkLanes];
            uint32_t any = 0;
            forEachLane([&](int k) {
                e[k] = tt[cursor[k]];
                any |= e[k];
            });
            bool out = false;
            if ((any & QK_WALK_MARK) != 0) {
                for (int k = 0; k < kWalkLanes; k++) {
                    if ((e[k] & QK_WALK_MARK) == 0) continue;
                    finish(k);
                    if (nextSegment < s->segmentCount) {
                        begin(k);
                        base[k]++;  // its start is counted, the step's read is not its
                        e[k] = cursor[k] << 8;
                    } else {
                        segment[k] = -1;  // done; the others go on below, one at a time
                        out = true;
                    }
                }
            }
            forEachLane([&](int k) { cursor[k] = e[k] >> 8; });
            step++;
            if (out) break;
        }
    } else {
        while (lanes < s->segmentCount) begin(lanes++);
    }
    for (int k = 0; k < lanes; k++) {
        if (segment[k] < 0) continue;
        for (;;) {
            const uint32_t e = tt[cursor[k]];
            if ((e & QK_WALK_MARK) != 0) break;
            cursor[k] = e >> 8;
            base[k]--;
        }
        finish(k);
    }

    // One cycle through every segment, from the first byte's, or none of this.
    const int32_t first = segmentAt(s, s->firstPosition);
    uint64_t total = 0;
    int32_t seen = 0;
    int32_t at = first;
    do {
        total += s->segmentLength[at];
        at = s->segmentNext[at];
        seen++;
    } while (at != first && seen < s->segmentCount);
    s->segmented = at == first && total == n;
    if (!s->segmented) {
        setMarks(s, false);
        return;
    }
    s->frontSegment = first;
    s->frontCursor = s->firstPosition;
    s->frontLeft = s->segmentLength[first];
    s->walkBase = 0;
    s->walkFill = 0;
    const uint32_t e = tt[s->firstPosition];
    s->walkFirst[0] = static_cast<uint8_t>(e);
    s->walkFirst[1] = static_cast<uint8_t>(tt[(e >> 8) & kLinkMask]);
}

// Turns the decoded block into the links of the inverse transform and takes
// its first byte. Only called once byteCounts add up to blockLength and
// originIndex < blockLength, so every link and every index is below blockLength.
void linkBlock(DecompressState *s)
{
    const int32_t len = s->blockLength;
    if (s->smallMode) {
        for (int i = 0; i <= 256; i++) s->byteStartsCopy[i] = s->byteStarts[i];
        for (int32_t i = 0; i < len; i++) {
            const uint8_t b = static_cast<uint8_t>(s->smallLow16[i]);
            setSmallLink(s, static_cast<uint32_t>(i), static_cast<uint32_t>(s->byteStartsCopy[b]));
            s->byteStartsCopy[b]++;
        }
        // Reverse the cycle through the origin, so that following a link goes
        // from a byte to the one after it in the block.
        uint32_t i = static_cast<uint32_t>(s->originIndex);
        uint32_t j = smallLink(s, i);
        do {
            const uint32_t t = smallLink(s, j);
            setSmallLink(s, j, i);
            i = j;
            j = t;
        } while (i != static_cast<uint32_t>(s->originIndex));

        s->cursor = static_cast<uint32_t>(s->originIndex);
        s->takenCount = 0;
        if (s->randomised) {
            s->randCountdown = 0;
            s->randIndex = 0;
        }
        s->nextByte = QK2_indexIntoF(static_cast<int32_t>(s->cursor), s->byteStarts);
        s->cursor = smallLink(s, s->cursor);
    } else {
        uint32_t *tt = s->fastVector;
        // The next positions in a local table, which no vector write can alias.
        uint32_t next[256];
        for (int b = 0; b < 256; b++) next[b] = static_cast<uint32_t>(s->byteStarts[b]);
        for (int32_t i = 0; i < len; i++) {
            const uint32_t b = tt[i] & 0xFFu;
            tt[next[b]++] |= static_cast<uint32_t>(i) << 8;
        }
        for (int b = 0; b < 256; b++) s->byteStarts[b] = static_cast<int32_t>(next[b]);
        s->cursor = tt[s->originIndex] >> 8;
        s->takenCount = 0;
        if (s->randomised) {
            s->randCountdown = 0;
            s->randIndex = 0;
            s->segmented = false;
        } else {
            measureSegments(s);
        }
        const uint32_t e = tt[s->cursor];
        s->nextByte = static_cast<int32_t>(e & 0xFFu);
        s->cursor = (e >> 8) & kLinkMask;
    }
    s->takenCount = 1;
    s->groupCount = 0;
    if (s->randomised) s->nextByte ^= randomisationMask(s);
}

}  // namespace

// The next stretch of the walk, up to a buffer: whole segments in block order
// and, where the buffer ends inside one, the part of it that fits. The pieces
// are handed out longest first, so that no lane is left walking a long one
// alone at the end.
void QK2_refillWalk(DecompressState *s)
{
    const uint32_t *tt = s->fastVector;
    const int32_t n = s->blockLength;
    s->walkBase += s->walkFill;

    struct Piece {
        uint32_t cursor;
        uint32_t offset;
        uint32_t length;
    };
    constexpr int kPieceLimit = 512;
    Piece pieces[kPieceLimit];
    int count = 0;
    bool cut = false;  // the last piece ends inside its segment
    uint32_t fill = 0;
    while (fill < QK_WALK_BUFFER && count < kPieceLimit && s->walkBase + static_cast<int32_t>(fill) < n) {
        const uint32_t room = QK_WALK_BUFFER - fill;
        const uint32_t take = s->frontLeft < room ? s->frontLeft : room;
        pieces[count++] = Piece{s->frontCursor, fill, take};
        fill += take;
        if (take < s->frontLeft) {
            s->frontLeft -= take;
            cut = true;
            break;
        }
        s->frontSegment = s->segmentNext[s->frontSegment];
        s->frontCursor = segmentStart(s, s->frontSegment);
        s->frontLeft = s->segmentLength[s->frontSegment];
    }
    s->walkFill = static_cast<int32_t>(fill);

    int order[kPieceLimit];
    for (int i = 0; i < count; i++) order[i] = i;
    std::sort(order, order + count, [&](int a, int b) {
        return pieces[a].length != pieces[b].length ? pieces[a].length > pieces[b].length : a < b;
    });

    // kWalkLanes pieces are walked in step, as many steps at a time as the
    // shortest of them has left; when no piece is left to hand out, the rest
    // finish one lane at a time.
    uint32_t cursor[kWalkLanes];
    uint32_t left[kWalkLanes];
    uint8_t *out[kWalkLanes];
    int piece[kWalkLanes];
    int handed = 0;
    const auto begin = [&](int k) {
        piece[k] = order[handed++];
        const Piece &p = pieces[piece[k]];
        cursor[k] = p.cursor;
        left[k] = p.length;
        out[k] = s->walkBuffer + p.offset;
    };
    const auto walk = [&](int k, uint32_t steps) {
        uint32_t c = cursor[k];
        uint8_t *o = out[k];
        for (uint32_t i = 0; i < steps; i++) {
            const uint32_t e = tt[c];
            o[i] = static_cast<uint8_t>(e);
            c = (e >> 8) & kLinkMask;
        }
        cursor[k] = c;
        out[k] = o + steps;
        left[k] -= steps;
    };
    int lanes = 0;
    if (count >= kWalkLanes) {
        for (int k = 0; k < kWalkLanes; k++) begin(k);
        lanes = kWalkLanes;
        for (;;) {
            uint32_t steps = left[0];
            for (int k = 1; k < kWalkLanes; k++) steps = left[k] < steps ? left[k] : steps;
            uint32_t c[kWalkLanes];
            forEachLane([&](int k) { c[k] = cursor[k]; });
            for (uint32_t i = 0; i < steps; i++) {
                forEachLane([&](int k) {
                    const uint32_t e = tt[c[k]];
                    out[k][i] = static_cast<uint8_t>(e);
                    c[k] = (e >> 8) & kLinkMask;
                });
            }
            bool exhausted = false;
            for (int k = 0; k < kWalkLanes; k++) {
                cursor[k] = c[k];
                out[k] += steps;
                left[k] -= steps;
                if (left[k] != 0) continue;
                if (cut && piece[k] == count - 1) s->frontCursor = cursor[k];
                if (handed < count) {
                    begin(k);
                } else {
                    piece[k] = -1;
                    exhausted = true;
                }
            }
            if (exhausted) break;
        }
    } else {
        while (lanes < count) begin(lanes++);
    }
    for (int k = 0; k < lanes; k++) {
        if (piece[k] < 0) continue;  // its piece was done when the last was handed out
        walk(k, left[k]);
        if (cut && piece[k] == count - 1) s->frontCursor = cursor[k];
    }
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

int QK2_indexIntoF(int32_t position, const int32_t *byteStarts)
{
    // byteStarts[256] is the block length, above every position asked for.
    int32_t lo = 0;
    int32_t hi = 256;
    do {
        const int32_t mid = (lo + hi) >> 1;
        if (byteStarts[mid] <= position)
            lo = mid;
        else
            hi = mid;
    } while (hi - lo != 1);
    return lo;
}

int QK2_decompress(DecompressState *s)
{
    QkStream *strm = s->stream;

    if (s->state == ST_MAGIC_1) {
        s->loopI = s->loopJ = s->tableIndex = s->alphabetSize = 0;
        s->tableCount = s->selectorCount = s->endSymbol = 0;
        s->groupIndex = s->groupLeft = s->symbol = 0;
        s->blockLimit = s->blockLength = s->zeroRun = s->zeroRunWeight = 0;
        s->currentLength = s->codeBits = s->codeValue = 0;
        s->groupTable = s->groupMinLength = 0;
        s->groupMaxCode = s->groupOffset = s->groupSymbols = nullptr;
    }
    if (s->state < ST_MAGIC_1 || s->state > ST_STREAM_CRC_4) QK2_qk__AssertH__fail(4001);

    // Working variables in locals for the loops; stored back on every return.
    int32_t i = s->loopI;
    int32_t j = s->loopJ;
    int32_t t = s->tableIndex;
    int32_t alphabetSize = s->alphabetSize;
    int32_t tableCount = s->tableCount;
    int32_t selectorCount = s->selectorCount;
    int32_t endSymbol = s->endSymbol;
    int32_t groupIndex = s->groupIndex;
    int32_t groupLeft = s->groupLeft;
    int32_t symbol = s->symbol;
    int32_t blockLimit = s->blockLimit;
    int32_t blockLength = s->blockLength;
    int32_t zeroRun = s->zeroRun;
    int32_t zeroRunWeight = s->zeroRunWeight;
    int32_t currentLength = s->currentLength;
    int32_t codeBits = s->codeBits;
    int32_t codeValue = s->codeValue;
    int32_t groupTable = s->groupTable;
    int32_t groupMinLength = s->groupMinLength;
    int32_t *groupMaxCode = s->groupMaxCode;
    int32_t *groupOffset = s->groupOffset;
    int32_t *groupSymbols = s->groupSymbols;

    int result = QK_OK;
    uint32_t v = 0;
    int32_t base = 0;  // first state of the symbol-read pair in progress

    for (;;) {
        switch (s->state) {
        case ST_MAGIC_1:
        case ST_MAGIC_2:
        case ST_MAGIC_3: {
            static constexpr uint8_t kMagic[3] = {0x51, 0x4B, 0x68};
            if (!takeBits(s, strm, 8, &v)) goto leave;
            if (v != kMagic[s->state - ST_MAGIC_1]) {
                result = QK_DATA_ERROR_MAGIC;
                goto leave;
            }
            s->state++;
            break;
        }
        case ST_MAGIC_4:
            if (!takeBits(s, strm, 8, &v)) goto leave;
            s->blockSize100k = static_cast<int32_t>(v);
            if (v < '1' || v > '9') {
                result = QK_DATA_ERROR_MAGIC;
                goto leave;
            }
            s->blockSize100k -= '0';
            result = allocateVectors(s, strm);
            if (result != QK_OK) goto leave;
            s->state = ST_BLOCK_HDR_1;
            break;

        case ST_BLOCK_HDR_1:
            if (!takeBits(s, strm, 8, &v)) goto leave;
            if (v == kEndSignature[0]) {
                s->state = ST_END_HDR_2;
                break;
            }
            if (v != kBlockSignature[0]) {
                result = QK_DATA_ERROR;
                goto leave;
            }
            s->state++;
            break;
        case ST_BLOCK_HDR_1 + 1:
        case ST_BLOCK_HDR_1 + 2:
        case ST_BLOCK_HDR_1 + 3:
        case ST_BLOCK_HDR_1 + 4:
        case ST_BLOCK_HDR_6:
            if (!takeBits(s, strm, 8, &v)) goto leave;
            if (v != kBlockSignature[s->state - ST_BLOCK_HDR_1]) {
                result = QK_DATA_ERROR;
                goto leave;
            }
            if (s->state == ST_BLOCK_HDR_6) {
                s->blockNumber++;
                if (s->verbosity >= 2) std::fprintf(stderr, "\n    [%d: huff+mtf ", s->blockNumber);
                s->expectedBlockChecksum = 0;
            }
            s->state++;
            break;

        case ST_BLOCK_CRC_1:
        case ST_BLOCK_CRC_1 + 1:
        case ST_BLOCK_CRC_1 + 2:
        case ST_BLOCK_CRC_4:
            if (!takeBits(s, strm, 8, &v)) goto leave;
            s->expectedBlockChecksum = (s->expectedBlockChecksum << 8) | v;
            s->state++;
            break;

        case ST_RAND_BIT:
            if (!takeBits(s, strm, 1, &v)) goto leave;
            s->randomised = (v != 0);
            s->originIndex = 0;
            s->state = ST_ORIGIN_1;
            break;

        case ST_ORIGIN_1:
        case ST_ORIGIN_1 + 1:
        case ST_ORIGIN_3:
            if (!takeBits(s, strm, 8, &v)) goto leave;
            // Kept to 24 bits even when a caller goes on calling after the
            // range test below failed.
            s->originIndex =
                static_cast<int32_t>(((static_cast<uint32_t>(s->originIndex) << 8) | v) & 0xFFFFFFu);
            if (s->state != ST_ORIGIN_3) {
                s->state++;
                break;
            }
            // Checked as soon as it is complete: at most 24 bits, so no overflow.
            if (s->originIndex > 10 + 100000 * s->blockSize100k) {
                result = QK_DATA_ERROR;
                goto leave;
            }
            i = 0;
            s->state = ST_RANGE_BIT;
            break;

        case ST_RANGE_BIT:
            if (!takeBits(s, strm, 1, &v)) goto leave;
            s->rangeUsed[i] = (v == 1);
            if (++i < 16) break;
            for (bool &used : s->byteUsed) used = false;
            i = 0;
            j = 0;
            goto next_range;

        case ST_BYTE_BIT:
            if (!takeBits(s, strm, 1, &v)) goto leave;
            if (v == 1) s->byteUsed[16 * i + j] = true;
            if (++j < 16) break;
            j = 0;
            i++;
        next_range:
            while (i < 16 && !s->rangeUsed[i]) i++;
            if (i < 16) {
                s->state = ST_BYTE_BIT;
                break;
            }
            makeMaps_d(s);
            if (s->usedByteCount == 0) {
                i = 0;  // a call after this failure reads a fresh range map
                result = QK_DATA_ERROR;
                goto leave;
            }
            alphabetSize = s->usedByteCount + 2;
            s->state = ST_TABLE_COUNT;
            break;

        case ST_TABLE_COUNT:
            if (!takeBits(s, strm, 3, &v)) goto leave;
            tableCount = static_cast<int32_t>(v);
            if (tableCount < 2 || tableCount > QK_TABLE_LIMIT) {
                result = QK_DATA_ERROR;
                goto leave;
            }
            s->state = ST_SELECTOR_COUNT;
            break;

        case ST_SELECTOR_COUNT:
            if (!takeBits(s, strm, 15, &v)) goto leave;
            selectorCount = static_cast<int32_t>(v);
            if (selectorCount < 1) {
                result = QK_DATA_ERROR;
                goto leave;
            }
            i = 0;
            j = 0;
            s->state = ST_SELECTOR_BIT;
            break;

        case ST_SELECTOR_BIT:
            if (!takeBits(s, strm, 1, &v)) goto leave;
            if (v == 1) {
                if (++j >= tableCount) {
                    j = 0;  // a call after this failure reads a fresh code
                    result = QK_DATA_ERROR;
                    goto leave;
                }
                break;
            }
            // Selectors beyond the arrays are read and checked but not kept:
            // no block can have that many groups, so none of them is ever used.
            if (i < QK_SELECTOR_LIMIT) s->selectorRanks[i] = static_cast<uint8_t>(j);
            j = 0;
            if (++i < selectorCount) break;
            if (selectorCount > QK_SELECTOR_LIMIT) selectorCount = QK_SELECTOR_LIMIT;
            {
                uint8_t list[QK_TABLE_LIMIT];
                for (int32_t k = 0; k < tableCount; k++) list[k] = static_cast<uint8_t>(k);
                for (int32_t g = 0; g < selectorCount; g++) {
                    int32_t r = s->selectorRanks[g];
                    const uint8_t taken = list[r];
                    for (; r > 0; r--) list[r] = list[r - 1];
                    list[0] = taken;
                    s->selectors[g] = taken;
                }
            }
            t = 0;
            s->state = ST_START_LENGTH;
            break;

        case ST_START_LENGTH:
            if (!takeBits(s, strm, 5, &v)) goto leave;
            currentLength = static_cast<int32_t>(v);
            i = 0;
            s->state = ST_LENGTH_MORE;
            break;

        case ST_LENGTH_MORE:
            // The range test comes before every bit, so an out-of-range start
            // length is refused even where later steps would bring it back.
            if (currentLength < 1 || currentLength > QK_CODE_LENGTH_LIMIT) {
                result = QK_DATA_ERROR;
                goto leave;
            }
            if (!takeBits(s, strm, 1, &v)) goto leave;
            if (v == 1) {
                s->state = ST_LENGTH_STEP;
                break;
            }
            s->codeLengths[t][i] = static_cast<uint8_t>(currentLength);
            if (++i < alphabetSize) break;
            if (++t < tableCount) {
                s->state = ST_START_LENGTH;
                break;
            }
            // All tables read: build the decode tables, set up the symbol loop.
            for (int32_t k = 0; k < tableCount; k++) {
                int32_t minLength = 32;
                int32_t maxLength = 0;
                for (int32_t x = 0; x < alphabetSize; x++) {
                    if (s->codeLengths[k][x] > maxLength) maxLength = s->codeLengths[k][x];
                    if (s->codeLengths[k][x] < minLength) minLength = s->codeLengths[k][x];
                }
                QK2_hbCreateDecodeTables(s->maxCodeOfLength[k], s->codeIndexOffset[k], s->symbolsByLength[k],
                                         s->codeLengths[k], minLength, maxLength, alphabetSize);
                s->minCodeLengths[k] = minLength;
                buildFastCodes(s->fastCodes[k], s->maxCodeOfLength[k], s->codeIndexOffset[k],
                               s->symbolsByLength[k], minLength, s->usedByteCount + 1);
            }
            endSymbol = s->usedByteCount + 1;
            blockLimit = 100000 * s->blockSize100k;
            groupIndex = -1;
            groupLeft = 0;
            for (int32_t &count : s->byteCounts) count = 0;
            resetMtfList(s);
            blockLength = 0;
            base = ST_FIRST_SYM;
            goto begin_symbol;

        case ST_LENGTH_STEP:
            if (!takeBits(s, strm, 1, &v)) goto leave;
            currentLength += (v == 0) ? 1 : -1;
            s->state = ST_LENGTH_MORE;
            break;

        // The symbol reads. Within a block the loop below jumps straight
        // from one read to the next; the switch is only the way back in after
        // a return for lack of input.
        case ST_FIRST_SYM:
        case ST_RUN_SYM:
        case ST_BYTE_SYM:
            base = s->state;
        read_code:
            // The bits in hand and enough input bytes for the longest code:
            // find the code's length by looking ahead, then take exactly its
            // bits, as the bit-by-bit reads would. After a read that ran out
            // of input up to 19 bits are in hand, so the number of bytes to
            // look at depends on them; at most 27 bits are ever looked at.
            if (const int32_t peek =
                    s->bitCount >= QK_CODE_LENGTH_LIMIT ? 0 : (QK_CODE_LENGTH_LIMIT - s->bitCount + 7) / 8;
                strm->availIn >= static_cast<uint32_t>(peek)) {
                const auto *in = reinterpret_cast<const uint8_t *>(strm->nextIn);
                uint32_t ahead = s->bitBuffer & ((1u << s->bitCount) - 1u);
                for (int32_t k = 0; k < peek; k++) ahead = (ahead << 8) | in[k];
                const int32_t have = s->bitCount + 8 * peek;
                int32_t n = codeBits;
                while (n <= QK_CODE_LENGTH_LIMIT &&
                       static_cast<int32_t>(ahead >> (have - n)) > groupMaxCode[n])
                    n++;
                // No code of any length: the careful reads below find the
                // failure at the same bit.
                if (n <= QK_CODE_LENGTH_LIMIT) {
                    takeBits(s, strm, n, &v);
                    codeBits = n;
                    codeValue = static_cast<int32_t>(v);
                    goto code_complete;
                }
            }
            if (!takeBits(s, strm, codeBits, &v)) goto leave;
            codeValue = static_cast<int32_t>(v);
            goto check_code;

        case ST_FIRST_SYM + 1:
        case ST_RUN_SYM + 1:
        case ST_BYTE_SYM + 1:
            base = s->state - 1;
        read_code_bit:
            if (!takeBits(s, strm, 1, &v)) goto leave;
            // Unsigned: a caller that goes on calling after a failure here
            // keeps shifting, and that must not overflow.
            codeValue = static_cast<int32_t>((static_cast<uint32_t>(codeValue) << 1) | v);
        check_code:
            if (codeBits > QK_CODE_LENGTH_LIMIT) {
                result = QK_DATA_ERROR;
                goto leave;
            }
            if (codeValue > groupMaxCode[codeBits]) {
                codeBits++;
                s->state = base + 1;
                goto read_code_bit;
            }
        code_complete : {
            const int32_t p = codeValue - groupOffset[codeBits];
            if (p < 0 || p >= QK_ALPHABET_LIMIT) {
                result = QK_DATA_ERROR;
                goto leave;
            }
            symbol = groupSymbols[p];
        }
            if (base == ST_RUN_SYM) goto run_digit;
            goto dispatch;

        case ST_END_HDR_2:
        case ST_END_HDR_2 + 1:
        case ST_END_HDR_2 + 2:
        case ST_END_HDR_2 + 3:
        case ST_END_HDR_6:
            if (!takeBits(s, strm, 8, &v)) goto leave;
            if (v != kEndSignature[s->state - ST_END_HDR_2 + 1]) {
                result = QK_DATA_ERROR;
                goto leave;
            }
            if (s->state == ST_END_HDR_6) s->expectedStreamChecksum = 0;
            s->state++;
            break;

        case ST_STREAM_CRC_1:
        case ST_STREAM_CRC_1 + 1:
        case ST_STREAM_CRC_1 + 2:
        case ST_STREAM_CRC_4:
            if (!takeBits(s, strm, 8, &v)) goto leave;
            s->expectedStreamChecksum = (s->expectedStreamChecksum << 8) | v;
            if (s->state != ST_STREAM_CRC_4) {
                s->state++;
                break;
            }
            s->state = ST_IDLE;
            result = QK_STREAM_END;
            goto leave;

        default:
            QK2_qk__AssertH__fail(4002);
        }
        continue;

        // ---- The symbol loop, entered with a complete symbol ----
    dispatch:
        if (symbol == endSymbol) goto end_of_block;
        if (symbol == RUN_ONE || symbol == RUN_TWO) {
            zeroRun = -1;
            zeroRunWeight = 1;
            goto run_digit;
        }
        {
            // A byte at move-to-front rank symbol - 1, which is 1 .. U-1
            // because the symbol lies below the alphabet and is no run digit
            // and not the end of the block.
            if (blockLength >= blockLimit) {
                result = QK_DATA_ERROR;
                goto leave;
            }
            const uint8_t e = mtfToFront(s, symbol - 1);
            const uint8_t b = s->symbolToByte[e];
            s->byteCounts[b]++;
            if (s->smallMode)
                s->smallLow16[blockLength] = b;
            else
                s->fastVector[blockLength] = b;
            blockLength++;
            base = ST_BYTE_SYM;
            goto begin_symbol;
        }

    run_digit:
        if (symbol == RUN_ONE || symbol == RUN_TWO) {
            zeroRun += (symbol == RUN_ONE) ? zeroRunWeight : 2 * zeroRunWeight;
            zeroRunWeight *= 2;
            // Further digits only lengthen the run, so a run already too long
            // for the block fails here; this also keeps both counters far
            // from overflow (the weight never passes about 2^21).
            if (zeroRun + 1 > blockLimit - blockLength) {
                zeroRunWeight = 0;  // calls after this failure cannot grow the run
                result = QK_DATA_ERROR;
                goto leave;
            }
            base = ST_RUN_SYM;
            goto begin_symbol;
        }
        {
            const int32_t run = zeroRun + 1;
            // Already checked digit by digit; checked again here because a
            // caller may go on calling after that check failed.
            if (run > blockLimit - blockLength) {
                result = QK_DATA_ERROR;
                goto leave;
            }
            storeZeroRun(s, s->smallMode, blockLength, run);
            blockLength += run;
        }
        goto dispatch;

        // ---- Start of one symbol read: group switch, then the first bits ----
    begin_symbol : {
        SymbolLoop l{base,          groupIndex,    groupLeft,    groupTable,  groupMinLength,
                     groupMaxCode,  groupOffset,   groupSymbols, blockLength, zeroRun,
                     zeroRunWeight, selectorCount, blockLimit,   endSymbol};
        if (s->smallMode)
            fastSymbols<true>(s, strm, l);
        else
            fastSymbols<false>(s, strm, l);
        base = l.base;
        groupIndex = l.groupIndex;
        groupLeft = l.groupLeft;
        groupTable = l.groupTable;
        groupMinLength = l.groupMinLength;
        groupMaxCode = l.groupMaxCode;
        groupOffset = l.groupOffset;
        groupSymbols = l.groupSymbols;
        blockLength = l.blockLength;
        zeroRun = l.zeroRun;
        zeroRunWeight = l.zeroRunWeight;
    }
        if (groupLeft == 0) {
            groupIndex++;
            if (groupIndex >= selectorCount) {
                result = QK_DATA_ERROR;
                goto leave;
            }
            groupLeft = QK_GROUP_LENGTH;
            groupTable = s->selectors[groupIndex];
            groupMinLength = s->minCodeLengths[groupTable];
            groupMaxCode = s->maxCodeOfLength[groupTable];
            groupOffset = s->codeIndexOffset[groupTable];
            groupSymbols = s->symbolsByLength[groupTable];
        }
        groupLeft--;
        codeBits = groupMinLength;
        s->state = base;
        goto read_code;

        // ---- End of block: check, link, take the first byte ----
    end_of_block:
        if (s->originIndex < 0 || s->originIndex >= blockLength) {
            result = QK_DATA_ERROR;
            goto leave;
        }
        s->byteStarts[0] = 0;
        for (int k = 1; k <= 256; k++) s->byteStarts[k] = s->byteCounts[k - 1];
        for (int k = 1; k <= 256; k++) s->byteStarts[k] += s->byteStarts[k - 1];
        for (int k = 0; k <= 256; k++) {
            if (s->byteStarts[k] < 0 || s->byteStarts[k] > blockLength) {
                result = QK_DATA_ERROR;
                goto leave;
            }
        }
        s->outRunLeft = 0;
        s->outByte = 0;
        s->blockChecksum = 0xFFFFFFFFu;
        s->state = ST_OUTPUT;
        if (s->verbosity >= 2) std::fprintf(stderr, "rt+rld");
        s->blockLength = blockLength;
        linkBlock(s);
        result = QK_OK;
        goto leave;
    }

leave:
    s->loopI = i;
    s->loopJ = j;
    s->tableIndex = t;
    s->alphabetSize = alphabetSize;
    s->tableCount = tableCount;
    s->selectorCount = selectorCount;
    s->endSymbol = endSymbol;
    s->groupIndex = groupIndex;
    s->groupLeft = groupLeft;
    s->symbol = symbol;
    s->blockLimit = blockLimit;
    s->blockLength = blockLength;
    s->zeroRun = zeroRun;
    s->zeroRunWeight = zeroRunWeight;
    s->currentLength = currentLength;
    s->codeBits = codeBits;
    s->codeValue = codeValue;
    s->groupTable = groupTable;
    s->groupMinLength = groupMinLength;
    s->groupMaxCode = groupMaxCode;
    s->groupOffset = groupOffset;
    s->groupSymbols = groupSymbols;
    return result;
}

// SPDX-License-Identifier: MIT
// Block coder: the bit writer, the stream header and trailer, and the coding
// of one block. A block is sorted (blocksort.cpp), turned into move-to-front
// ranks with zero runs written as bijective base-two digits, and the symbols
// are Huffman-coded with two to six tables, one chosen per group of 50 symbols
// by four rounds of refinement. All output goes into the state's outputBytes
// area, right behind the block in the second work array.
#include <bit>
#include <cstdio>
#include <cstring>

#include "blocksort_private.h"
#include "qklib_private.h"

#if defined(QK_HAVE_SSE2)
#include <emmintrin.h>
#endif

namespace qk2 {

namespace {

// ===================================================================
// Bit writer
// ===================================================================
// Pending bits sit at the top of bitBuffer, the oldest highest. Whole bytes
// leave only at the start of the next write or in bsFinishWrite, so up to 31
// bits may wait between calls (and across blocks: blocks are not aligned).

void QK2_bsInitWrite(CompressState *state)
{
    state->bitBuffer = 0;
    state->bitCount = 0;
}

// Moves the top byte of the buffer to outputBytes. In bsFinishWrite the last
// byte may hold fewer than 8 pending bits, the rest of it zeros.
inline void storeTopByte(CompressState *state)
{
    state->outputBytes[state->outputCount] = static_cast<uint8_t>(state->bitBuffer >> 24);
    state->outputCount++;
    state->bitBuffer <<= 8;
    state->bitCount -= 8;
}

inline void bsW(CompressState *state, int32_t n, uint32_t value)
{
    while (state->bitCount >= 8) storeTopByte(state);
    // After the flush at most 7 bits are pending, so n <= 24 always fits.
    state->bitBuffer |= value << (32 - state->bitCount - n);
    state->bitCount += n;
}

void bsFinishWrite(CompressState *state)
{
    while (state->bitCount > 0) storeTopByte(state);
}

inline void bsPutUChar(CompressState *state, uint8_t c) { bsW(state, 8, c); }

void bsPutUInt32(CompressState *state, uint32_t u)
{
    bsW(state, 8, (u >> 24) & 0xff);
    bsW(state, 8, (u >> 16) & 0xff);
    bsW(state, 8, (u >> 8) & 0xff);
    bsW(state, 8, u & 0xff);
}

// ===================================================================
// Move-to-front and zero-run coding
// ===================================================================

constexpr int32_t kAhead = 16;
constexpr int32_t kMtfStretch = 4096;  // positions between two choices of the list's form
#if defined(QK_HAVE_SSE2)
constexpr int32_t kDeepRank = 24;  // mean rank above which positions win
#endif

// Finds x (present, not at the front) in the move-to-front list, moves the
// entries in front of it one place back and puts it at the front; returns its
// former position. With SSE2 the list is searched and shifted 16 entries at a
// time in one pass, each chunk carrying its last entry into the next.
#if defined(QK_HAVE_SSE2)
inline int32_t moveToFrontFrom(uint8_t *list, int32_t base, uint32_t carry, __m128i key)
{
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (;; base += 16) {
        auto *chunkAt = reinterpret_cast<__m128i *>(list + base);
        const __m128i old = _mm_load_si128(chunkAt);
        const __m128i shifted =
            _mm_or_si128(_mm_slli_si128(old, 1), _mm_cvtsi32_si128(static_cast<int>(carry)));
        const uint32_t match = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(old, key)));
        if (match == 0) {
            carry = static_cast<uint32_t>(_mm_extract_epi16(old, 7)) >> 8;
            _mm_store_si128(chunkAt, shifted);
            continue;
        }
        // Lanes up to the match take the shifted entries, the rest stay.
        const int32_t at = std::countr_zero(match);
        const __m128i upTo = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(at + 1)), lanes);
        _mm_store_si128(chunkAt, _mm_or_si128(_mm_and_si128(upTo, shifted), _mm_andnot_si128(upTo, old)));
        return base + at;
    }
}

// The same with the list's first 16 entries in a register (front) and the
// rest in list[16..]: the next symbol's search then starts without waiting
// for a store to the list to be read back.
inline int32_t moveToFrontHeld(__m128i &front, uint8_t *list, uint8_t x)
{
    const __m128i key = _mm_set1_epi8(static_cast<char>(x));
    const __m128i shifted = _mm_or_si128(_mm_slli_si128(front, 1), _mm_cvtsi32_si128(x));
    const uint32_t match = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(front, key)));
    if (match == 0) {
        const uint32_t carry = static_cast<uint32_t>(_mm_extract_epi16(front, 7)) >> 8;
        front = shifted;
        return moveToFrontFrom(list, 16, carry, key);
    }
    const int32_t at = std::countr_zero(match);
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i upTo = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(at + 1)), lanes);
    front = _mm_or_si128(_mm_and_si128(upTo, shifted), _mm_andnot_si128(upTo, front));
    return at;
}
#else
inline int32_t moveToFront(uint8_t *list, uint8_t x)
{
    const void *hit = std::memchr(list + 1, x, 255);
    const int32_t r = static_cast<int32_t>(static_cast<const uint8_t *>(hit) - list);
    std::memmove(list + 1, list, static_cast<size_t>(r));
    list[0] = x;
    return r;
}
#endif

void makeMaps_e(CompressState *s)
{
    s->usedByteCount = 0;
    for (int v = 0; v < 256; v++) {
        if (s->byteUsed[v]) {
            s->byteRank[v] = static_cast<uint8_t>(s->usedByteCount);
            s->usedByteCount++;
        }
    }
}

void generateMTFValues(CompressState *s)
{
    makeMaps_e(s);
    const int32_t endOfBlock = s->usedByteCount + 1;
    for (int32_t i = 0; i <= endOfBlock; i++) s->symbolFreq[i] = 0;

    const uint32_t *ptr = s->sortedIndex;
    const uint8_t *block = s->blockBytes;
    // Written over sortedIndex: after i entries are read at most i symbols
    // are written, so no 32-bit entry is overwritten before it is read.
    uint16_t *mtf = s->mtfOutput;
    int32_t *freq = s->symbolFreq;
    const int32_t n = s->blockLength;

    // Entries past the used values hold numbers no used value has, so the
    // searches below never match them.
    alignas(16) uint8_t list[256];
    for (int i = 0; i < 256; i++) list[i] = static_cast<uint8_t>(i);

    int32_t w = 0;
    int32_t zeros = 0;
    auto emitZeroRun = [&]() {
        zeros--;
        for (;;) {
            const int symbol = (zeros & 1) ? RUN_TWO : RUN_ONE;
            mtf[w++] = static_cast<uint16_t>(symbol);
            freq[symbol]++;
            if (zeros < 2) break;
            zeros = (zeros - 2) / 2;
        }
        zeros = 0;
    };

    // Two ways to keep the list, with the same ranks: the list itself, which
    // finds small ranks fast, and, where ranks run deep (data that is already
    // compressed, machine code), the position of every value, which costs
    // the same whatever the rank. The mean rank of each stretch of the block
    // picks the way for the next one.
    // The block is read in sorted order, that is at random places: all its
    // bytes are first gathered into a row (the last column), a loop of
    // independent reads that the processor overlaps, so that the
    // move-to-front loop then reads one row in order, taking each byte's rank
    // as it goes. The row lies behind the bytes already written, in room the
    // coded block takes only later (the work array holds four bytes per
    // position); where the sort has left the last column, that is the row.
    const uint8_t *row = s->lastColumn;
    if (row == nullptr) {
        uint8_t *gathered = s->outputBytes + s->outputCount + 8;
        for (int32_t i = 0; i < n; i++) {
            if (i + kAhead < n) __builtin_prefetch(block + ptr[i + kAhead], 0, 3);
            int32_t j = static_cast<int32_t>(ptr[i]) - 1;
            if (j < 0) j += n;
            gathered[i] = block[j];
        }
        row = gathered;
    }
    const uint8_t *rank = s->byteRank;
    auto nextSymbol = [&](int32_t i) { return rank[row[i]]; };
    auto emit = [&](int32_t r) {
        if (zeros > 0) emitZeroRun();
        mtf[w++] = static_cast<uint16_t>(r + 1);
        freq[r + 1]++;
    };
#if defined(QK_HAVE_SSE2)
    alignas(16) uint8_t position[256];
    const int32_t chunks = (s->usedByteCount + 15) / 16;
    bool byPosition = false;
#endif
    for (int32_t start = 0; start < n; start += kMtfStretch) {
        const int32_t end = n - start < kMtfStretch ? n : start + kMtfStretch;
        [[maybe_unused]] int64_t rankSum = 0;
#if defined(QK_HAVE_SSE2)
        if (byPosition) {
            const __m128i one = _mm_set1_epi8(1);
            for (int32_t i = start; i < end; i++) {
                const uint8_t x = nextSymbol(i);
                const uint8_t r = position[x];
                if (r == 0) {
                    zeros++;
                    continue;
                }
                // Every value in front of x moves back one place: + 1 where
                // position < r (r - position saturates to 0 exactly when
                // position >= r).
                const __m128i rank = _mm_set1_epi8(static_cast<char>(r));
                for (int32_t c = 0; c < chunks; c++) {
                    auto *at = reinterpret_cast<__m128i *>(position + 16 * c);
                    const __m128i p = _mm_load_si128(at);
                    const __m128i behind = _mm_cmpeq_epi8(_mm_subs_epu8(rank, p), _mm_setzero_si128());
                    _mm_store_si128(at, _mm_add_epi8(p, _mm_add_epi8(behind, one)));
                }
                position[x] = 0;
                rankSum += r;
                emit(r);
            }
        } else
#endif
        {
            // The front of the list is always the symbol before, so rank 0
            // is known without the list.
            uint8_t last = list[0];
#if defined(QK_HAVE_SSE2)
            __m128i front = _mm_load_si128(reinterpret_cast<const __m128i *>(list));
#endif
            for (int32_t i = start; i < end; i++) {
                const uint8_t x = nextSymbol(i);
                if (last == x) {
                    zeros++;
                    continue;
                }
                last = x;
#if defined(QK_HAVE_SSE2)
                const int32_t r = moveToFrontHeld(front, list, x);
#else
                const int32_t r = moveToFront(list, x);
#endif
                rankSum += r;
                emit(r);
            }
#if defined(QK_HAVE_SSE2)
            _mm_store_si128(reinterpret_cast<__m128i *>(list), front);
#endif
        }
#if defined(QK_HAVE_SSE2)
        const bool deep = rankSum > int64_t{kDeepRank} * (end - start);
        if (deep && !byPosition)
            for (int k = 0; k < 256; k++) position[list[k]] = static_cast<uint8_t>(k);
        if (!deep && byPosition)
            for (int k = 0; k < 256; k++) list[position[k]] = static_cast<uint8_t>(k);
        byPosition = deep;
#endif
    }
    if (zeros > 0) emitZeroRun();

    mtf[w++] = static_cast<uint16_t>(endOfBlock);
    freq[endOfBlock]++;
    s->symbolCount = w;
}

// ===================================================================
// Table selection and entropy coding
// ===================================================================

constexpr uint8_t kCostInside = 0;
constexpr uint8_t kCostOutside = 15;
constexpr int kRefinementPasses = 4;
constexpr int32_t kCostSentinel = 999999999;

// The shape of one block's coding, fixed step by step by sendMTFValues and
// handed to each step by value, so that no store of a step can change it.
struct CodingShape {
    int32_t alphaSize;      // A: the used byte values, two run digits and the end of block
    int32_t tableCount;     // T, 2 to 6, from the symbol count
    int32_t selectorCount;  // S: one selector per group of QK_GROUP_LENGTH symbols
};

int32_t tableCountFor(int32_t symbolCount)
{
    if (symbolCount < 200) return 2;
    if (symbolCount < 600) return 3;
    if (symbolCount < 1200) return 4;
    if (symbolCount < 2400) return 5;
    return 6;
}

// The last symbol of the group that starts at gs.
inline int32_t groupEnd(int32_t gs, int32_t symbolCount)
{
    const int32_t ge = gs + QK_GROUP_LENGTH - 1;
    return ge < symbolCount ? ge : symbolCount - 1;
}

// Initial tables: the symbol range cut into T parts of about equal frequency,
// each table cheap (length 0) inside its part and dear (15) outside. Table
// T-1 favours the lowest symbols, table 0 the highest.
void chooseInitialTables(CompressState *s, CodingShape shape)
{
    const int32_t alphaSize = shape.alphaSize;
    const int32_t tables = shape.tableCount;
    int32_t remaining = s->symbolCount;
    int32_t gs = 0;
    for (int32_t p = tables; p >= 1; p--) {
        const int32_t target = remaining / p;
        int32_t ge = gs - 1;
        int32_t taken = 0;
        while (taken < target && ge < alphaSize - 1) {
            ge++;
            taken += s->symbolFreq[ge];
        }
        if (ge > gs && p != tables && p != 1 && ((tables - p) % 2 == 1)) {
            taken -= s->symbolFreq[ge];
            ge--;
        }
        if (s->verbosity >= 3)
            std::fprintf(stderr, "      initial group %d, [%d .. %d], has %d syms (%4.1f%%)\n", p, gs, ge,
                         taken, (100.0 * static_cast<float>(taken)) / static_cast<float>(s->symbolCount));
        for (int32_t v = 0; v < alphaSize; v++)
            s->codeLengths[p - 1][v] = (v >= gs && v <= ge) ? kCostInside : kCostOutside;
        gs = ge + 1;
        remaining -= taken;
    }
}

// The table that codes symbols gs .. ge cheapest and that cost in bits;
// ties go to the lowest table number.
struct TableChoice {
    int32_t table;
    int32_t cost;
};

inline TableChoice cheapestTable(const CompressState *s, int32_t tables, int32_t gs, int32_t ge)
{
    const uint16_t *mtf = s->mtfOutput;
    uint16_t cost[QK_TABLE_LIMIT] = {};
    if (tables == 6 && ge - gs + 1 == QK_GROUP_LENGTH) {
        // Two 16-bit costs per word: 50 symbols of at most 17 bits stay
        // below 65536, so no carry crosses the halves.
#if defined(QK_HAVE_SSE2)
        // A row of packedLengths is eight 16-bit lanes, lanes 0 to 5 the
        // lengths in tables 0 to 5 (the halves of its words, low half
        // first); two sums over alternate symbols halve the chain of
        // dependent additions.
        __m128i even = _mm_setzero_si128();
        __m128i odd = _mm_setzero_si128();
        for (int32_t i = gs; i <= ge; i += 2) {
            even = _mm_add_epi16(
                even, _mm_loadu_si128(reinterpret_cast<const __m128i *>(s->packedLengths[mtf[i]])));
            odd = _mm_add_epi16(
                odd, _mm_loadu_si128(reinterpret_cast<const __m128i *>(s->packedLengths[mtf[i + 1]])));
        }
        // The least of cost << 3 | table over the six lanes (a group's cost
        // is at most 50 x 17 bits, so the keys stay below 32768 and compare
        // as signed): the cheapest table, ties to the lowest number, without
        // a branch per table. Lanes 6 and 7 hold the largest key.
        const __m128i sixLanes = _mm_setr_epi16(-1, -1, -1, -1, -1, -1, 0, 0);
        const __m128i tableNumbers = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 0x7fff, 0x7fff);
        __m128i key =
            _mm_or_si128(_mm_and_si128(_mm_slli_epi16(_mm_add_epi16(even, odd), 3), sixLanes), tableNumbers);
        key = _mm_min_epi16(key, _mm_shuffle_epi32(key, _MM_SHUFFLE(1, 0, 3, 2)));
        key = _mm_min_epi16(key, _mm_shuffle_epi32(key, _MM_SHUFFLE(2, 3, 0, 1)));
        key = _mm_min_epi16(key, _mm_shufflelo_epi16(key, _MM_SHUFFLE(2, 3, 0, 1)));
        const int32_t least = _mm_cvtsi128_si32(key) & 0xffff;
        return {least & 7, least >> 3};
#else
        uint32_t c01 = 0, c23 = 0, c45 = 0;
        for (int32_t i = gs; i <= ge; i++) {
            const uint32_t *packed = s->packedLengths[mtf[i]];
            c01 += packed[0];
            c23 += packed[1];
            c45 += packed[2];
        }
        cost[0] = static_cast<uint16_t>(c01 & 0xffff);
        cost[1] = static_cast<uint16_t>(c01 >> 16);
        cost[2] = static_cast<uint16_t>(c23 & 0xffff);
        cost[3] = static_cast<uint16_t>(c23 >> 16);
        cost[4] = static_cast<uint16_t>(c45 & 0xffff);
        cost[5] = static_cast<uint16_t>(c45 >> 16);
#endif
    } else {
        for (int32_t i = gs; i <= ge; i++) {
            const uint16_t symbol = mtf[i];
            for (int32_t t = 0; t < tables; t++)
                cost[t] = static_cast<uint16_t>(cost[t] + s->codeLengths[t][symbol]);
        }
    }
    // Strict comparison: ties go to the lowest table number.
    TableChoice best = {-1, kCostSentinel};
    for (int32_t t = 0; t < tables; t++)
        if (cost[t] < best.cost) best = {t, cost[t]};
    return best;
}

// One refinement pass: every group takes the table that codes it cheapest
// (selectors), then every table's lengths are rebuilt from the symbols of
// the groups that took it. Returns the number of selectors.
int32_t refineTables(CompressState *s, CodingShape shape, int pass)
{
    const int32_t alphaSize = shape.alphaSize;
    const int32_t tables = shape.tableCount;
    const int32_t symbolCount = s->symbolCount;
    const uint16_t *mtf = s->mtfOutput;

    // The first pass counts every group's symbols for its table; a later
    // pass starts from the counts of the pass before and moves only the
    // groups whose table changed, which after the first pass are few.
    const bool recount = pass == 0;
    int32_t uses[QK_TABLE_LIMIT];
    int32_t oddFreq[QK_TABLE_LIMIT][QK_ALPHABET_LIMIT];
    for (int32_t t = 0; t < tables; t++) {
        uses[t] = 0;
        if (!recount) continue;
        for (int32_t v = 0; v < alphaSize; v++) s->groupFreq[t][v] = 0;
        for (int32_t v = 0; v < alphaSize; v++) oddFreq[t][v] = 0;
    }
    if (tables == 6) {
        for (int32_t v = 0; v < alphaSize; v++) {
            s->packedLengths[v][0] = (uint32_t{s->codeLengths[1][v]} << 16) | s->codeLengths[0][v];
            s->packedLengths[v][1] = (uint32_t{s->codeLengths[3][v]} << 16) | s->codeLengths[2][v];
            s->packedLengths[v][2] = (uint32_t{s->codeLengths[5][v]} << 16) | s->codeLengths[4][v];
        }
    }

    int32_t selectorCount = 0;
    int32_t passCost = 0;
    for (int32_t gs = 0; gs < symbolCount;) {
        const int32_t ge = groupEnd(gs, symbolCount);
        const TableChoice choice = cheapestTable(s, tables, gs, ge);
        const int32_t best = choice.table;
        passCost += choice.cost;
        uses[best]++;

        if (recount) {
            // Alternate symbols go to two sets of counters, summed after the
            // pass: a symbol repeated within a few places then does not wait
            // for its own previous increment.
            int32_t *bestFreq = s->groupFreq[best];
            int32_t *otherFreq = oddFreq[best];
            int32_t i = gs;
            for (; i + 1 <= ge; i += 2) {
                bestFreq[mtf[i]]++;
                otherFreq[mtf[i + 1]]++;
            }
            if (i <= ge) bestFreq[mtf[i]]++;
        } else if (s->selectors[selectorCount] != best) {
            int32_t *fromFreq = s->groupFreq[s->selectors[selectorCount]];
            int32_t *toFreq = s->groupFreq[best];
            for (int32_t i = gs; i <= ge; i++) {
                fromFreq[mtf[i]]--;
                toFreq[mtf[i]]++;
            }
        }
        s->selectors[selectorCount] = static_cast<uint8_t>(best);
        selectorCount++;

        gs = ge + 1;
    }
    if (s->verbosity >= 3) {
        std::fprintf(stderr, "      pass %d: size is %d, grp uses are ", pass + 1, passCost / 8);
        for (int32_t t = 0; t < tables; t++) std::fprintf(stderr, "%d ", uses[t]);
        std::fprintf(stderr, "\n");
    }

    for (int32_t t = 0; t < tables; t++) {
        if (recount)
            for (int32_t v = 0; v < alphaSize; v++) s->groupFreq[t][v] += oddFreq[t][v];
        QK2_hbMakeCodeLengths(s->codeLengths[t], s->groupFreq[t], alphaSize, QK_MAX_CODE_LENGTH_WRITTEN);
    }
    return selectorCount;
}

// The selectors as move-to-front ranks over the table numbers.
void rankSelectors(CompressState *s, CodingShape shape)
{
    uint8_t list[QK_TABLE_LIMIT];
    for (int32_t t = 0; t < shape.tableCount; t++) list[t] = static_cast<uint8_t>(t);
    for (int32_t g = 0; g < shape.selectorCount; g++) {
        const uint8_t wanted = s->selectors[g];
        int32_t r = 0;
        uint8_t carried = list[0];
        while (wanted != carried) {
            r++;
            const uint8_t next = list[r];
            list[r] = carried;
            carried = next;
        }
        list[0] = carried;
        s->selectorRanks[g] = static_cast<uint8_t>(r);
    }
}

// Canonical code values from each table's final lengths.
void assignCodes(CompressState *s, CodingShape shape)
{
    for (int32_t t = 0; t < shape.tableCount; t++) {
        int32_t minLength = 32;
        int32_t maxLength = 0;
        for (int32_t v = 0; v < shape.alphaSize; v++) {
            if (s->codeLengths[t][v] > maxLength) maxLength = s->codeLengths[t][v];
            if (s->codeLengths[t][v] < minLength) minLength = s->codeLengths[t][v];
        }
        QK_ASSERT(!(maxLength > QK_MAX_CODE_LENGTH_WRITTEN), 3004);
        QK_ASSERT(!(minLength < 1), 3005);
        QK2_hbAssignCodes(s->codeWords[t], s->codeLengths[t], minLength, maxLength, shape.alphaSize);
    }
}

// Byte map: 16 range flags, then the 16 byte flags of every used range.
void writeByteMap(CompressState *s)
{
    bool rangeUsed[16];
    for (int k = 0; k < 16; k++) {
        rangeUsed[k] = false;
        for (int m = 0; m < 16; m++)
            if (s->byteUsed[k * 16 + m]) rangeUsed[k] = true;
    }
    const int32_t before = s->outputCount;
    for (int k = 0; k < 16; k++) bsW(s, 1, rangeUsed[k] ? 1 : 0);
    for (int k = 0; k < 16; k++) {
        if (!rangeUsed[k]) continue;
        for (int m = 0; m < 16; m++) bsW(s, 1, s->byteUsed[k * 16 + m] ? 1 : 0);
    }
    if (s->verbosity >= 3) std::fprintf(stderr, "      bytes: mapping %d, ", s->outputCount - before);
}

// Table and selector counts, then every selector's rank in unary.
void writeSelectors(CompressState *s, CodingShape shape)
{
    const int32_t before = s->outputCount;
    bsW(s, 3, static_cast<uint32_t>(shape.tableCount));
    bsW(s, 15, static_cast<uint32_t>(shape.selectorCount));
    for (int32_t g = 0; g < shape.selectorCount; g++) {
        for (int32_t j = 0; j < s->selectorRanks[g]; j++) bsW(s, 1, 1);
        bsW(s, 1, 0);
    }
    if (s->verbosity >= 3) std::fprintf(stderr, "selectors %d, ", s->outputCount - before);
}

// Code lengths as deltas: the start length is symbol 0's length.
void writeCodeLengths(CompressState *s, CodingShape shape)
{
    const int32_t before = s->outputCount;
    for (int32_t t = 0; t < shape.tableCount; t++) {
        int32_t current = s->codeLengths[t][0];
        bsW(s, 5, static_cast<uint32_t>(current));
        for (int32_t v = 0; v < shape.alphaSize; v++) {
            while (current < s->codeLengths[t][v]) {
                bsW(s, 2, 2);
                current++;
            }
            while (current > s->codeLengths[t][v]) {
                bsW(s, 2, 3);
                current--;
            }
            bsW(s, 1, 0);
        }
    }
    if (s->verbosity >= 3) std::fprintf(stderr, "code lengths %d, ", s->outputCount - before);
}

// Every symbol in the code of its group's table.
void writeSymbols(CompressState *s, CodingShape shape)
{
    const int32_t symbolCount = s->symbolCount;
    const uint16_t *mtf = s->mtfOutput;
    const int32_t before = s->outputCount;
    int32_t group = 0;
    // The bit writer runs here on a 64-bit buffer, pending bits at the top,
    // leaving four bytes at a time. Afterwards exactly the bytes bsW would
    // have stored are out -- every whole byte written before the last code --
    // and the rest is pending in bitBuffer, so the state (and the byte counts
    // of the diagnostics) is the same.
    uint64_t buffer = uint64_t{s->bitBuffer} << 32;
    int32_t count = s->bitCount;
    int32_t outCount = s->outputCount;
    uint8_t *out = s->outputBytes;
    int64_t bitsBeforeLast = 0;
    int64_t bitsWritten = count;
    for (int32_t gs = 0; gs < symbolCount;) {
        const int32_t ge = groupEnd(gs, symbolCount);
        QK_ASSERT(s->selectors[group] < shape.tableCount, 3006);
        const int sel = s->selectors[group];
        const uint8_t *lengths = s->codeLengths[sel];
        const int32_t *codes = s->codeWords[sel];
        int64_t groupBits = 0;
        int32_t length = 0;
        for (int32_t i = gs; i <= ge; i++) {
            if (count >= 32) {
                const uint32_t word = static_cast<uint32_t>(buffer >> 32);
                out[outCount] = static_cast<uint8_t>(word >> 24);
                out[outCount + 1] = static_cast<uint8_t>(word >> 16);
                out[outCount + 2] = static_cast<uint8_t>(word >> 8);
                out[outCount + 3] = static_cast<uint8_t>(word);
                outCount += 4;
                buffer <<= 32;
                count -= 32;
            }
            length = lengths[mtf[i]];
            buffer |= uint64_t(static_cast<uint32_t>(codes[mtf[i]])) << (64 - count - length);
            count += length;
            groupBits += length;
        }
        bitsBeforeLast = bitsWritten + groupBits - length;
        bitsWritten += groupBits;
        gs = ge + 1;
        group++;
    }
    // bsW leaves only whole bytes of the bits before the last code.
    const int32_t bytesDue = s->outputCount + static_cast<int32_t>(bitsBeforeLast / 8);
    while (outCount < bytesDue) {
        out[outCount++] = static_cast<uint8_t>(buffer >> 56);
        buffer <<= 8;
        count -= 8;
    }
    s->bitBuffer = static_cast<uint32_t>(buffer >> 32);
    s->bitCount = count;
    s->outputCount = outCount;
    s->lastCodeLength = static_cast<int32_t>(bitsWritten - bitsBeforeLast);
    QK_ASSERT(group == shape.selectorCount, 3007);
    if (s->verbosity >= 3) std::fprintf(stderr, "codes %d\n", s->outputCount - before);
}

// Block fields 5 to 11: chooses the tables and the selectors, then writes the
// byte map, the selectors, the code lengths and the symbols. Kept out of
// line: inlined into QK2_compressBlock, the symbol loop of writeSymbols runs
// short of registers (some 1.5% more instructions in the coder).
[[gnu::noinline]] void sendMTFValues(CompressState *s)
{
    if (s->verbosity >= 3)
        std::fprintf(stderr, "      %d in block, %d after MTF & 1-2 coding, %d+2 syms in use\n",
                     s->blockLength, s->symbolCount, s->usedByteCount);

    CodingShape shape = {s->usedByteCount + 2, 0, 0};
    for (int t = 0; t < QK_TABLE_LIMIT; t++)
        for (int32_t v = 0; v < shape.alphaSize; v++) s->codeLengths[t][v] = kCostOutside;

    QK_ASSERT(s->symbolCount > 0, 3001);
    shape.tableCount = tableCountFor(s->symbolCount);

    // The selectors of the last pass are written with the lengths built at its
    // end, so the last choice was made with the lengths of the pass before.
    chooseInitialTables(s, shape);
    for (int pass = 0; pass < kRefinementPasses; pass++) shape.selectorCount = refineTables(s, shape, pass);

    QK_ASSERT(shape.tableCount < 8, 3002);
    QK_ASSERT(shape.selectorCount < 32768 && shape.selectorCount <= QK_SELECTOR_LIMIT, 3003);

    rankSelectors(s, shape);
    assignCodes(s, shape);
    writeByteMap(s);
    writeSelectors(s, shape);
    writeCodeLengths(s, shape);
    writeSymbols(s, shape);
}

}  // namespace

// ===================================================================
// One block
// ===================================================================

void QK2_compressBlock(CompressState *s, bool lastBlock)
{
    if (s->blockLength > 0) {
        s->blockChecksum = ~s->blockChecksum;
        s->streamChecksum = (s->streamChecksum << 1) | (s->streamChecksum >> 31);
        s->streamChecksum ^= s->blockChecksum;
        if (s->blockNumber > 1) s->outputCount = 0;
        if (s->verbosity >= 2)
            std::fprintf(stderr, "    block %d: crc = 0x%08x, combined CRC = 0x%08x, size = %d\n",
                         s->blockNumber, s->blockChecksum, s->streamChecksum, s->blockLength);
        QK2_blockSort(s);
    }

    // The coded bytes go right behind the block, over the no longer needed
    // sort scratch.
    s->outputBytes = s->blockBytes + s->blockLength;

    if (s->blockNumber == 1) {
        QK2_bsInitWrite(s);
        for (uint8_t b : QK_STREAM_MAGIC) bsPutUChar(s, b);
        bsPutUChar(s, static_cast<uint8_t>('0' + s->blockSize100k));
    }

    if (s->blockLength > 0) {
        for (uint8_t b : QK_BLOCK_SIGNATURE) bsPutUChar(s, b);
        bsPutUInt32(s, s->blockChecksum);
        bsW(s, 1, 0);  // never randomised
        bsW(s, 24, static_cast<uint32_t>(s->originIndex));
        generateMTFValues(s);
        sendMTFValues(s);
    }

    if (lastBlock) {
        for (uint8_t b : QK_END_SIGNATURE) bsPutUChar(s, b);
        bsPutUInt32(s, s->streamChecksum);
        if (s->verbosity >= 2)
            std::fprintf(stderr, "    final combined CRC = 0x%08x\n   ", s->streamChecksum);
        bsFinishWrite(s);
    }
}

}  // namespace qk2

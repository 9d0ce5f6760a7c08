// SPDX-License-Identifier: MIT
// Block sorting, main algorithm: a radix sort on the first two bytes, then a
// three-way radix quicksort per two-byte bucket, with two accelerations:
// every finished big bucket (all rotations starting with one byte) orders
// one small bucket of every other big bucket without comparisons, and the
// positions of finished big buckets get a 16-bit rank (partialRank) that cuts
// later comparisons short. Fast on ordinary data, it can crawl on highly
// repetitive blocks, so every comparison spends from a work budget and the
// sort gives up once the budget is gone; the dispatcher (blocksort.cpp) then
// sorts the block otherwise.
//
// The block carries SORT_OVERSHOOT copies of its first bytes behind it, and
// partialRank sits behind those; nothing is allocated here.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "blocksort_private.h"

#if defined(QK_HAVE_SSE2)
#include <emmintrin.h>
#endif

namespace qk2 {

namespace {

// Bit 21 of a bucket start marks a bucket whose order is final. Block
// positions stay below 2^21, so it never collides with a start value.
constexpr uint32_t BUCKET_DONE_FLAG = 1u << 21;
constexpr uint32_t START_MASK = ~BUCKET_DONE_FLAG;

constexpr int32_t incs[14] = {1,    4,    13,    40,    121,    364,    1093,
                              3280, 9841, 29524, 88573, 265720, 797161, 2391484};

// Unsigned big-endian loads: comparing them compares the bytes in order.
inline uint64_t loadOrdered64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

inline uint32_t loadOrdered32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

#if !defined(QK_HAVE_SSE2)
inline bool sameRanks(const uint16_t *a, const uint16_t *b)
{
    return std::memcmp(a, b, 8 * sizeof(uint16_t)) == 0;
}
#endif

// The comparison of two rotations past their first 12 bytes: 8 positions at
// a time, a byte and a partial rank each, with one wrap test and one budget
// unit per 8. With the offset d at most 15, the reads before the first wrap
// stay within the 34-entry overshoot of both arrays. Equal stretches are
// recognised a word at a time; the stretch holding the first difference is
// walked position by position, byte before rank, as the order requires. Kept
// out of line: most comparisons end within 12 bytes, and the sort loops stay
// lean without it.
[[gnu::noinline]] bool mainGtUTail(uint32_t i1, uint32_t i2, const uint8_t *block,
                                   const uint16_t *partialRank, uint32_t n, int32_t *workBudget)
{
    int32_t k = static_cast<int32_t>(n) + 8;
#if defined(QK_HAVE_SSE2)
    // One stretch of 8 positions: its first difference decides, the byte
    // before the rank at the same position.
    auto stretch8 = [&](bool &greater) {
        uint64_t b1, b2;
        std::memcpy(&b1, block + i1, 8);
        std::memcpy(&b2, block + i2, 8);
        const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(partialRank + i1));
        const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(partialRank + i2));
        const uint32_t rankSame = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(r1, r2)));
        if (b1 == b2 && rankSame == 0xffff) return false;
        // Little-endian loads: the lowest differing bit is in the first
        // differing byte.
        const int32_t byteAt = b1 == b2 ? 8 : std::countr_zero(b1 ^ b2) / 8;
        const int32_t rankAt = rankSame == 0xffff ? 8 : std::countr_zero(~rankSame) / 2;
        if (byteAt <= rankAt)
            greater = block[i1 + byteAt] > block[i2 + byteAt];
        else
            greater = partialRank[i1 + rankAt] > partialRank[i2 + rankAt];
        return true;
    };
    auto advance = [&](uint32_t by) {
        i1 += by;
        i2 += by;
        if (i1 >= n) i1 -= n;
        if (i2 >= n) i2 -= n;
    };
    bool greater = false;
    // The first stretch may start up to 26 positions past n; after it both
    // starts are below n, so 16 positions can be read before the next wrap
    // test, which is exact when at most one wrap falls in 16 (n >= 16; the
    // dispatcher sorts only blocks of 10000 bytes and more here).
    if (stretch8(greater)) return greater;
    advance(8);
    k -= 8;
    (*workBudget)--;
    const int32_t wideFrom = n >= 16 ? 8 : INT32_MAX;
    while (k >= 0) {
        if (k < wideFrom) {
            // Room for one more stretch only, or a block too short for two.
            if (stretch8(greater)) return greater;
            advance(8);
            k -= 8;
            (*workBudget)--;
            continue;
        }
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i1));
        const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i2));
        const uint32_t byteSame = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b1, b2)));
        const __m128i rLo =
            _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(partialRank + i1)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(partialRank + i2)));
        const __m128i rHi =
            _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(partialRank + i1 + 8)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(partialRank + i2 + 8)));
        const uint32_t rankSame = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(rLo, rHi)));
        const uint32_t differ = ~(byteSame & rankSame) & 0xffff;
        if (differ != 0) {
            const int32_t at = std::countr_zero(differ);
            // A difference in the second stretch: the first one was spent.
            if (at >= 8) (*workBudget)--;
            if (((byteSame >> at) & 1) == 0) return block[i1 + at] > block[i2 + at];
            return partialRank[i1 + at] > partialRank[i2 + at];
        }
        advance(16);
        k -= 16;
        *workBudget -= 2;
    }
    return false;
#else
    do {
        if (loadOrdered64(block + i1) == loadOrdered64(block + i2) &&
            sameRanks(partialRank + i1, partialRank + i2)) {
            i1 += 8;
            i2 += 8;
        } else {
            for (int t = 0; t < 8; t++) {
                const uint8_t c1 = block[i1];
                const uint8_t c2 = block[i2];
                if (c1 != c2) return c1 > c2;
                const uint16_t r1 = partialRank[i1];
                const uint16_t r2 = partialRank[i2];
                if (r1 != r2) return r1 > r2;
                i1++;
                i2++;
            }
        }
        if (i1 >= n) i1 -= n;
        if (i2 >= n) i2 -= n;
        k -= 8;
        (*workBudget)--;
    } while (k >= 0);

    return false;
#endif
}

// The first 12 bytes of a rotation as two big-endian numbers, so that
// comparing them compares the bytes in order.
struct RotationHead {
    uint64_t first8;
    uint32_t next4;
};

inline RotationHead headAt(const uint8_t *block, uint32_t i)
{
    return {loadOrdered64(block + i), loadOrdered32(block + i + 8)};
}

// True if the rotation at i1 is greater than the one at i2, false if smaller
// or equal; `head2` is the head of i2, taken once by a caller that compares
// one entry with many. The first 12 bytes are compared without bookkeeping.
inline bool mainGtU(uint32_t i1, uint32_t i2, const RotationHead &head2, const uint8_t *block,
                    const uint16_t *partialRank, uint32_t n, int32_t *workBudget)
{
    const uint64_t first8 = loadOrdered64(block + i1);
    if (first8 != head2.first8) return first8 > head2.first8;
    const uint32_t next4 = loadOrdered32(block + i1 + 8);
    if (next4 != head2.next4) return next4 > head2.next4;
    return mainGtUTail(i1 + 12, i2 + 12, block, partialRank, n, workBudget);
}

constexpr int32_t kLocalSort = 32;

// mainSimpleSort on a range of at most kLocalSort entries: the entries and
// their first 8 bytes at offset d are kept in local arrays, so most
// comparisons are between two numbers at hand and only ties on those 8 bytes
// look further into the block. The comparisons, their order and the budget
// spent are those of mainSimpleSort; when the budget runs out the range is
// left as it was, since the whole result is then discarded.
void mainSimpleSortLocal(uint32_t *sortedIndex, const uint8_t *block, const uint16_t *partialRank, int32_t n,
                         int32_t lo, int32_t count, int32_t hp, int32_t d, int32_t *workBudget)
{
    uint32_t entry[kLocalSort];
    uint64_t first8[kLocalSort];
    const uint32_t ud = static_cast<uint32_t>(d);
    const uint32_t un = static_cast<uint32_t>(n);
    for (int32_t x = 0; x < count; x++) {
        entry[x] = sortedIndex[lo + x];
        first8[x] = loadOrdered64(block + entry[x] + ud);
    }
    for (; hp >= 0; hp--) {
        const int32_t h = incs[hp];
        int32_t i = h;
        for (;;) {
            for (int step = 0; step < 3; step++) {
                if (i >= count) goto nextIncrement;
                const uint32_t v = entry[i];
                const uint64_t vFirst8 = first8[i];
                int32_t j = i;
                for (;;) {
                    const uint64_t other = first8[j - h];
                    bool greater;
                    if (other != vFirst8) {
                        greater = other > vFirst8;
                    } else {
                        const uint32_t o = entry[j - h] + ud;
                        const uint32_t next1 = loadOrdered32(block + o + 8);
                        const uint32_t next2 = loadOrdered32(block + v + ud + 8);
                        greater = next1 != next2
                                      ? next1 > next2
                                      : mainGtUTail(o + 12, v + ud + 12, block, partialRank, un, workBudget);
                    }
                    if (!greater) break;
                    entry[j] = entry[j - h];
                    first8[j] = other;
                    j -= h;
                    if (j <= h - 1) break;
                }
                entry[j] = v;
                first8[j] = vFirst8;
                i++;
            }
            if (*workBudget < 0) return;
        }
    nextIncrement:;
    }
    for (int32_t x = 0; x < count; x++) sortedIndex[lo + x] = entry[x];
}

void mainSimpleSort(uint32_t *sortedIndex, const uint8_t *block, const uint16_t *partialRank, int32_t n,
                    int32_t lo, int32_t hi, int32_t d, int32_t *workBudget)
{
    const int32_t count = hi - lo + 1;
    if (count < 2) return;

    int32_t hp = 0;
    while (incs[hp] < count) hp++;
    hp--;
    if (count <= kLocalSort) {
        mainSimpleSortLocal(sortedIndex, block, partialRank, n, lo, count, hp, d, workBudget);
        return;
    }

    const uint32_t un = static_cast<uint32_t>(n);
    const uint32_t ud = static_cast<uint32_t>(d);
    for (; hp >= 0; hp--) {
        const int32_t h = incs[hp];
        int32_t i = lo + h;
        for (;;) {
            // Three insertion steps between budget checks.
            for (int step = 0; step < 3; step++) {
                if (i > hi) goto nextIncrement;
                const uint32_t v = sortedIndex[i];
                const RotationHead vHead = headAt(block, v + ud);
                int32_t j = i;
                while (mainGtU(sortedIndex[j - h] + ud, v + ud, vHead, block, partialRank, un, workBudget)) {
                    sortedIndex[j] = sortedIndex[j - h];
                    j -= h;
                    if (j <= lo + h - 1) break;
                }
                sortedIndex[j] = v;
                i++;
            }
            if (*workBudget < 0) return;
        }
    nextIncrement:;
    }
}

inline uint8_t mmed3(uint8_t a, uint8_t b, uint8_t c)
{
    if (a > b) std::swap(a, b);
    if (b > c) {
        b = c;
        if (a > b) b = a;
    }
    return b;
}

constexpr int kMainStack = 100;
constexpr int kQSortSmall = 20;
constexpr int kQSortDepth = 14;

// Kept out of line: inlined into the bucket loop of mainSort, its partition
// and insertion loops run short of registers (some 3% more instructions).
[[gnu::noinline]] void mainQSort3(uint32_t *sortedIndex, const uint8_t *block, const uint16_t *partialRank,
                                  int32_t n, int32_t lo, int32_t hi, int32_t d, int32_t *workBudget)
{
    // The overflow check allows 99 entries before a pop; three pushes may then
    // follow, so the arrays hold two more than the checked limit.
    int32_t stackLo[kMainStack + 2];
    int32_t stackHi[kMainStack + 2];
    int32_t stackD[kMainStack + 2];
    int32_t sp = 0;

    auto push = [&](int32_t first, int32_t last, int32_t depth) {
        stackLo[sp] = first;
        stackHi[sp] = last;
        stackD[sp] = depth;
        sp++;
    };

    // lo, hi and d name the range popped last.
    push(lo, hi, d);
    while (sp > 0) {
        QK_ASSERT(sp < kMainStack, 1001);
        sp--;
        lo = stackLo[sp];
        hi = stackHi[sp];
        d = stackD[sp];

        if (hi - lo < kQSortSmall || d > kQSortDepth) {
            mainSimpleSort(sortedIndex, block, partialRank, n, lo, hi, d, workBudget);
            if (*workBudget < 0) return;
            continue;
        }

        // A range whose keys are all equal at d is pushed back unchanged at
        // d + 1 (the partition below exchanges every entry with itself), so
        // such depths are passed over at once, eight bytes a test, exactly
        // as far as the partition would go: to the first depth with two
        // different keys, or past kQSortDepth.
        if (block[sortedIndex[lo] + d] == block[sortedIndex[hi] + d]) {
            const uint64_t first = loadOrdered64(block + sortedIndex[lo] + d);
            uint64_t differ = 0;
            for (int32_t x = lo + 1; x <= hi; x++) {
                differ |= loadOrdered64(block + sortedIndex[x] + d) ^ first;
                if (differ >> 56) break;
            }
            if (!(differ >> 56)) {
                const int32_t equalDepths = differ == 0 ? 8 : std::countl_zero(differ) / 8;
                d += equalDepths;
                if (equalDepths == 8 || d > kQSortDepth) {
                    push(lo, hi, std::min(d, kQSortDepth + 1));
                    continue;
                }
            }
        }

        const int32_t med = mmed3(block[sortedIndex[lo] + d], block[sortedIndex[hi] + d],
                                  block[sortedIndex[(lo + hi) >> 1] + d]);

        const auto key = [&](int32_t x) -> int32_t { return block[sortedIndex[x] + d]; };
        KeyPartition parts;
        if (!partitionByKey(sortedIndex, lo, hi, med, key, parts)) {
            push(lo, hi, d + 1);
            continue;
        }
        const int32_t lessEnd = parts.lessEnd;
        const int32_t greaterStart = parts.greaterStart;

        int32_t partLo[3] = {lo, greaterStart, lessEnd + 1};
        int32_t partHi[3] = {lessEnd, hi, greaterStart - 1};
        int32_t partD[3] = {d, d, d + 1};
        auto size = [&](int p) { return partHi[p] - partLo[p]; };
        auto swapParts = [&](int a, int b) {
            std::swap(partLo[a], partLo[b]);
            std::swap(partHi[a], partHi[b]);
            std::swap(partD[a], partD[b]);
        };
        // Largest first on the stack, so the smallest part is popped next.
        if (size(0) < size(1)) swapParts(0, 1);
        if (size(1) < size(2)) swapParts(1, 2);
        if (size(0) < size(1)) swapParts(0, 1);

        push(partLo[0], partHi[0], partD[0]);
        push(partLo[1], partHi[1], partD[1]);
        push(partLo[2], partHi[2], partD[2]);
    }
}

// Steps 1 to 5 of the main sort: the radix sort on the first two bytes.
// Afterwards bucket k of sortedIndex runs from bucketTable[k] to
// bucketTable[k + 1] - 1, its positions in increasing order; the overshoot
// repeats the block's first bytes and partialRank is zero.
void radixSortTwoBytes(uint32_t *sortedIndex, uint8_t *block, uint16_t *partialRank, uint32_t *bucketTable,
                       int32_t n, int32_t verbosity)
{
    if (verbosity >= 4) std::fprintf(stderr, "        main sort initialise ...\n");

    for (int32_t i = 0; i <= 65536; i++) bucketTable[i] = 0;
    {
        // Counted per run of equal buckets, as in the placement below.
        uint32_t j = static_cast<uint32_t>(block[0]) << 8;
        uint32_t runJ = 0x10000;
        uint32_t runCount = 0;
        for (int32_t i = n - 1; i >= 0; i--) {
            j = (j >> 8) | (static_cast<uint32_t>(block[i]) << 8);
            if (j != runJ) {
                bucketTable[runJ] += runCount;
                runJ = j;
                runCount = 0;
            }
            runCount++;
        }
        bucketTable[runJ] += runCount;
    }

    for (int32_t i = 0; i < SORT_OVERSHOOT; i++) block[n + i] = block[i];
    std::memset(partialRank, 0, static_cast<size_t>(n + SORT_OVERSHOOT) * sizeof(uint16_t));
    if (verbosity >= 4) std::fprintf(stderr, "        bucket sorting ...\n");

    for (int32_t i = 1; i <= 65536; i++) bucketTable[i] += bucketTable[i - 1];

    // A run of equal bytes gives the same bucket again and again; its fill
    // position stays in a register for the run.
    uint32_t s = static_cast<uint32_t>(block[0]) << 8;
    // Entry 65536 is not a bucket: the first write-back leaves it as it is.
    uint32_t runS = 0x10000;
    uint32_t runFill = bucketTable[0x10000];
    for (int32_t i = n - 1; i >= 0; i--) {
        s = (s >> 8) | (static_cast<uint32_t>(block[i]) << 8);
        if (s != runS) {
            bucketTable[runS] = runFill;
            runS = s;
            runFill = bucketTable[s];
        }
        sortedIndex[--runFill] = static_cast<uint32_t>(i);
    }
    bucketTable[runS] = runFill;
}

// Step 6: the big buckets by increasing size, by Shell sort with the
// increments 121, 40, 13, 4, 1.
void orderBigBuckets(const uint32_t *bucketTable, int32_t *bucketOrder)
{
    auto bigSize = [&](int32_t b) {
        return static_cast<int32_t>(bucketTable[(b + 1) << 8] - bucketTable[b << 8]);
    };
    for (int32_t b = 0; b < 256; b++) bucketOrder[b] = b;
    int32_t h = 1;
    do h = 3 * h + 1;
    while (h <= 256);
    do {
        h = h / 3;
        for (int32_t i = h; i <= 255; i++) {
            const int32_t v = bucketOrder[i];
            int32_t j = i;
            while (bigSize(bucketOrder[j - h]) > bigSize(v)) {
                bucketOrder[j] = bucketOrder[j - h];
                j = j - h;
                if (j <= (h - 1)) break;
            }
            bucketOrder[j] = v;
        }
    } while (h != 1);
}

// What a main sort has spent and done, and when it must stop.
struct SortProgress {
    int32_t *workBudget;
    const SortPace *pace;  // null: only the budget stops the sort
    int32_t sortedCount;   // entries the quicksorts have put in order
};

// Step 7.1: quicksorts the small buckets of big bucket ss that no earlier
// derivation has put in order and marks them all done; (ss, ss) is left to
// the derivation. False when the budget or the pace stopped the sort.
bool sortSmallBuckets(uint32_t *sortedIndex, const uint8_t *block, const uint16_t *partialRank,
                      uint32_t *bucketTable, int32_t n, int32_t verbosity, int32_t ss, SortProgress &progress)
{
    int32_t *workBudget = progress.workBudget;
    const SortPace *pace = progress.pace;
    for (int32_t j = 0; j <= 255; j++) {
        if (j == ss) continue;
        const int32_t sb = (ss << 8) + j;
        if (!(bucketTable[sb] & BUCKET_DONE_FLAG)) {
            const int32_t lo = static_cast<int32_t>(bucketTable[sb] & START_MASK);
            const int32_t hi = static_cast<int32_t>(bucketTable[sb + 1] & START_MASK) - 1;
            if (hi > lo) {
                if (verbosity >= 4)
                    std::fprintf(stderr, "        qsort [0x%x, 0x%x]   done %d   this %d\n", ss, j,
                                 progress.sortedCount, hi - lo + 1);
                mainQSort3(sortedIndex, block, partialRank, n, lo, hi, 2, workBudget);
                progress.sortedCount += hi - lo + 1;
                if (*workBudget < 0) return false;
                if (pace != nullptr &&
                    int64_t{pace->budgetStart} - *workBudget >
                        pace->allowance + int64_t{progress.sortedCount} * pace->perSorted / 8) {
                    *workBudget = -1;
                    return false;
                }
            }
        }
        bucketTable[sb] |= BUCKET_DONE_FLAG;
    }
    return true;
}

// Step 7.2: big bucket ss is in order, so walking it and emitting each
// predecessor into the bucket of its first byte orders bucket (c, ss) for
// every c without a single comparison; all of them are then marked done.
void deriveFromBigBucket(uint32_t *sortedIndex, const uint8_t *block, uint32_t *bucketTable, int32_t n,
                         int32_t ss, const bool *bigBucketDone)
{
    int32_t fillStart[256];
    int32_t fillEnd[256];
    for (int32_t c = 0; c <= 255; c++) {
        fillStart[c] = static_cast<int32_t>(bucketTable[(c << 8) + ss] & START_MASK);
        fillEnd[c] = static_cast<int32_t>(bucketTable[(c << 8) + ss + 1] & START_MASK) - 1;
    }
    // Predecessors come in runs of equal bytes (the property the whole
    // transform rests on), so the fill position of the current byte is kept
    // in a register while the run lasts instead of going through memory for
    // every entry. The scan from the bucket's start fills each bucket upward
    // from fillStart, the one from its end downward from fillEnd; each stops
    // where it reaches bucket (ss, ss)'s own fill.
    const auto copyPredecessors = [&](int32_t k, int32_t *fill, auto direction) {
        constexpr int32_t step = decltype(direction)::value;
        int32_t runC = -1;
        int32_t runFill = 0;
        for (;; k += step) {
            const int32_t limit = runC == ss ? runFill : fill[ss];
            if (step > 0 ? k >= limit : k <= limit) break;
            int32_t p = static_cast<int32_t>(sortedIndex[k]) - 1;
            if (p < 0) p += n;
            const int32_t c = block[p];
            if (bigBucketDone[c]) continue;
            if (c != runC) {
                if (runC >= 0) fill[runC] = runFill;
                runC = c;
                runFill = fill[c];
            }
            sortedIndex[runFill] = static_cast<uint32_t>(p);
            runFill += step;
        }
        if (runC >= 0) fill[runC] = runFill;
    };
    copyPredecessors(static_cast<int32_t>(bucketTable[ss << 8] & START_MASK), fillStart,
                     std::integral_constant<int32_t, 1>{});
    copyPredecessors(static_cast<int32_t>(bucketTable[(ss + 1) << 8] & START_MASK) - 1, fillEnd,
                     std::integral_constant<int32_t, -1>{});
    // The scans must meet, or (every position in bucket (ss, ss)) both do nothing.
    QK_ASSERT((fillStart[ss] - 1 == fillEnd[ss]) || (fillStart[ss] == 0 && fillEnd[ss] == n - 1), 1007);
    for (int32_t c = 0; c <= 255; c++) bucketTable[(c << 8) + ss] |= BUCKET_DONE_FLAG;
}

// Step 7.3: ranks inside the finished big bucket ss, which let later
// comparisons stop early.
void recordRanks(const uint32_t *sortedIndex, uint16_t *partialRank, const uint32_t *bucketTable, int32_t n,
                 int32_t ss)
{
    const int32_t bbStart = static_cast<int32_t>(bucketTable[ss << 8] & START_MASK);
    const int32_t bbSize = static_cast<int32_t>(bucketTable[(ss + 1) << 8] & START_MASK) - bbStart;
    int32_t shifts = 0;
    while ((bbSize >> shifts) > 65534) shifts++;
    for (int32_t j = bbSize - 1; j >= 0; j--)
        partialRank[sortedIndex[bbStart + j]] = static_cast<uint16_t>(j >> shifts);
    // The mirror behind the block follows the ranks of its first positions,
    // which only this loop changes.
    if (n >= SORT_OVERSHOOT)
        std::memcpy(partialRank + n, partialRank, SORT_OVERSHOOT * sizeof(uint16_t));
    else
        std::memcpy(partialRank + n, partialRank, static_cast<size_t>(n) * sizeof(uint16_t));
    QK_ASSERT(((bbSize - 1) >> shifts) <= 65535, 1002);
}

}  // namespace

void mainSort(uint32_t *sortedIndex, uint8_t *block, uint16_t *partialRank, uint32_t *bucketTable, int32_t n,
              int32_t verbosity, int32_t *workBudget, const SortPace *pace)
{
    radixSortTwoBytes(sortedIndex, block, partialRank, bucketTable, n, verbosity);

    int32_t bucketOrder[256];
    orderBigBuckets(bucketTable, bucketOrder);

    // Smallest big bucket first: each one finished orders a small bucket of
    // every unfinished one, and its ranks shorten later comparisons.
    bool bigBucketDone[256] = {};
    SortProgress progress = {workBudget, pace, 0};
    for (int32_t i = 0; i <= 255; i++) {
        const int32_t ss = bucketOrder[i];
        if (!sortSmallBuckets(sortedIndex, block, partialRank, bucketTable, n, verbosity, ss, progress))
            return;
        QK_ASSERT(!bigBucketDone[ss], 1006);
        deriveFromBigBucket(sortedIndex, block, bucketTable, n, ss, bigBucketDone);
        bigBucketDone[ss] = true;
        // Nothing compares against the last big bucket.
        if (i < 255) recordRanks(sortedIndex, partialRank, bucketTable, n, ss);
    }

    if (verbosity >= 4)
        std::fprintf(stderr, "        %d pointers, %d sorted, %d scanned\n", n, progress.sortedCount,
                     n - progress.sortedCount);
}

}  // namespace qk2

// SPDX-License-Identifier: MIT
// Block sorting: the order of all cyclic rotations of a block (the input of
// the move-to-front stage) and the place of the rotation that starts at 0.
// This file holds the dispatcher, QK2_blockSort, which chooses among three
// sorters:
//   - the main algorithm (blocksort_main.cpp): radix sort, quicksort and
//     derivation of buckets, fast on ordinary data, run under a work budget
//     taken from the work factor;
//   - the fallback algorithm (blocksort_fallback.cpp): prefix doubling,
//     O(n log^2 n) whatever the content;
//   - induced sorting (induced_sort.cpp): linear time, for blocks whose
//     rotations all differ, where it gives the same order as the other two.
//
// How it chooses, for a block of n bytes:
//   1. n < 10000: the fallback algorithm.
//   2. Where nothing reports on the sort (verbosity below 2), the order of a
//      block whose rotations all differ is the same whichever sorter finds
//      it, so the faster one is tried first. A block with few bits of the
//      next byte left open by the byte before it (text, markup, machine
//      code) goes to induced sorting. Any other block gets a trial of the main algorithm that
//      stops once it spends its budget faster than a fixed pace; a block
//      that stops it goes to induced sorting. Induced sorting refuses a
//      block with two equal rotations, which then takes the way of step 3.
//   3. Otherwise the main algorithm under the full budget, and the fallback
//      algorithm from scratch where the budget runs out. This is the only
//      way where diagnostics are on, so that they report the sort that
//      defines the output; among equal rotations the order it leaves is the
//      one the stream records.
//
// Everything works in the stream's work arrays; nothing is allocated here.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>

#include "blocksort_private.h"

#if defined(QK_HAVE_SSE2)
#include <emmintrin.h>
#endif

namespace qk2 {

namespace {

// The pace of budget spending beyond which the main algorithm hands a block
// to induced sorting: units allowed before any pace is judged (per 64
// positions), and eighths of a unit per entry its quicksorts have sorted.
// Fixed from timings of both sorters on text, binaries and repetitive data.
constexpr int32_t PACE_ALLOWANCE_PER64 = 8;
constexpr int32_t PACE_PER_SORTED = 4;

// Below this many bits of the next byte left open by the byte before it
// (text, markup, tables, machine code at 4.1-4.4), induced sorting beats the
// main algorithm from the start; above it (compressed or random data, 6.9
// and more) the main algorithm's radix buckets settle most entries within a
// few bytes.
constexpr double INDUCE_BELOW_BITS = 5.5;

// Blocks shorter than this always go to the fallback algorithm.
constexpr int32_t MAIN_SORT_FROM = 10000;

// c * log2(c) to about 0.006 bits of log2(c): the exponent exactly, the
// fraction from the next 8 bits of c through a table.
double countTimesLog2(uint32_t c)
{
    static const auto fractionLog = [] {
        std::array<double, 257> table{};
        for (int i = 0; i <= 256; i++) table[i] = std::log2(1.0 + i / 256.0);
        return table;
    }();
    const int exponent = 31 - std::countl_zero(c);
    const uint32_t fraction = exponent >= 8 ? (c >> (exponent - 8)) & 255u : (c << (8 - exponent)) & 255u;
    return c * (exponent + fractionLog[fraction]);
}

// The entropy of a byte given the one before it, in bits, estimated from
// the pairs at every third position (a stride that no alignment of binary
// data shares); pairCounts is scratch for 65536 counts.
double nextByteBits(const uint8_t *block, int32_t n, uint32_t *pairCounts)
{
    std::fill(pairCounts, pairCounts + 65536, 0u);
    uint32_t byteCounts[256] = {};
    int32_t pairs = 0;
    for (int32_t i = 0; i + 1 < n; i += 3, pairs++) pairCounts[(block[i] << 8) | block[i + 1]]++;
    double pairSum = 0, byteSum = 0;
    for (int32_t pair = 0; pair < 65536; pair++) {
        const uint32_t c = pairCounts[pair];
        if (c == 0) continue;
        byteCounts[pair >> 8] += c;
        pairSum += countTimesLog2(c);
    }
    for (uint32_t c : byteCounts)
        if (c != 0) byteSum += countTimesLog2(c);
    return (byteSum - pairSum) / pairs;
}

// Induced sorting of the block; where it sorts, the last column it leaves
// spares the move-to-front stage a gathering pass.
bool sortByInduction(CompressState *s)
{
    const int32_t n = s->blockLength;
    if (!inducedSort(s->sortedIndex, s->workArray2, s->bucketTable, n)) return false;
    s->lastColumn = inducedLastColumn(s->workArray2, n);
    return true;
}

// Step 2 of the choice: true when induced sorting or the paced trial of the
// main algorithm has sorted the block.
bool sortByFasterSorter(CompressState *s, uint16_t *partialRank, int32_t budgetStart)
{
    const int32_t n = s->blockLength;
    if (nextByteBits(s->blockBytes, n, s->bucketTable) < INDUCE_BELOW_BITS) return sortByInduction(s);
    const SortPace pace = {budgetStart, n / 64 * PACE_ALLOWANCE_PER64, PACE_PER_SORTED};
    int32_t workBudget = budgetStart;
    mainSort(s->sortedIndex, s->blockBytes, partialRank, s->bucketTable, n, s->verbosity, &workBudget, &pace);
    return workBudget >= 0 || sortByInduction(s);
}

// Step 3 of the choice: the main algorithm under the full budget, then the
// fallback algorithm if it runs out.
void sortByMainOrFallback(CompressState *s, uint16_t *partialRank, int32_t budgetStart)
{
    const int32_t n = s->blockLength;
    int32_t workBudget = budgetStart;
    mainSort(s->sortedIndex, s->blockBytes, partialRank, s->bucketTable, n, s->verbosity, &workBudget);
    if (s->verbosity >= 3)
        std::fprintf(stderr, "      %d work, %d block, ratio %5.2f\n", budgetStart - workBudget, n,
                     static_cast<float>(budgetStart - workBudget) / static_cast<float>(n));

    if (workBudget < 0) {
        if (s->verbosity >= 2) std::fprintf(stderr, "    too repetitive; using fallback sorting algorithm\n");
        fallbackSort(s->workArray1, s->workArray2, s->bucketTable, n, s->verbosity);
    }
}

// The first place in the sorted order that holds position 0, or -1.
int32_t firstPlaceOfZero(const uint32_t *sortedIndex, int32_t n)
{
    int32_t i = 0;
#if defined(QK_HAVE_SSE2)
    // Four entries per test; the first hit is then found entry by entry.
    for (; i + 4 <= n; i += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(sortedIndex + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(four, _mm_setzero_si128())) != 0) break;
    }
#endif
    for (; i < n; i++)
        if (sortedIndex[i] == 0) return i;
    return -1;
}

}  // namespace

void QK2_blockSort(CompressState *s)
{
    const int32_t n = s->blockLength;
    s->lastColumn = nullptr;

    if (n < MAIN_SORT_FROM) {
        fallbackSort(s->workArray1, s->workArray2, s->bucketTable, n, s->verbosity);
    } else {
        // partialRank sits behind the block and its overshoot, 16-bit aligned.
        int32_t offset = n + SORT_OVERSHOOT;
        if (offset & 1) offset++;
        uint16_t *partialRank = reinterpret_cast<uint16_t *>(s->blockBytes + offset);

        int32_t w = s->workFactor;
        if (w < 1) w = 1;
        if (w > 100) w = 100;
        const int32_t budgetStart = n * ((w - 1) / 3);

        const bool sorted = s->verbosity < 2 && sortByFasterSorter(s, partialRank, budgetStart);
        if (!sorted) sortByMainOrFallback(s, partialRank, budgetStart);
    }

    s->originIndex = firstPlaceOfZero(s->sortedIndex, n);
    QK_ASSERT(s->originIndex != -1, 1003);
}

}  // namespace qk2

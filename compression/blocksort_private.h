// SPDX-License-Identifier: MIT
// The block sorters inside the library: the dispatcher that the block coder
// calls, and the three sorters it chooses among (blocksort_main.cpp,
// blocksort_fallback.cpp, induced_sort.cpp), each also reachable on its own
// so that tests and fuzzers can compare them. Not installed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "qklib_private.h"

namespace qk2 {

// Fills s->sortedIndex[0 .. blockLength-1] and s->originIndex, and sets
// s->lastColumn where the sorter left the last column (blocksort.cpp).
void QK2_blockSort(CompressState *s);

// A trial of the main algorithm that may stop early: once it has spent more
// than `allowance` units plus `perSorted` eighths of a unit for every entry
// its quicksorts have put in order, the block is judged too costly for it.
struct SortPace {
    int32_t budgetStart;
    int32_t allowance;
    int32_t perSorted;
};

// The main algorithm. It returns early, with an unusable result, once
// *workBudget < 0; with a pace it also stops, leaving *workBudget at -1,
// once it spends faster than the pace allows.
void mainSort(uint32_t *sortedIndex, uint8_t *block, uint16_t *partialRank, uint32_t *bucketTable, int32_t n,
              int32_t verbosity, int32_t *workBudget, const SortPace *pace = nullptr);

// The fallback algorithm. On entry the first n bytes of rotationGroup are the
// block; they are rebuilt before it returns.
void fallbackSort(uint32_t *sortedIndex, uint32_t *rotationGroup, uint32_t *bucketTable, int32_t n,
                  int32_t verbosity);

// The order by induced sorting, in linear time, for a block whose rotations
// all differ (that order is then unique); false, with nothing sorted, when
// two rotations are equal. blockArea holds the block in its first n bytes and
// is scratch behind them, 4n + 3 bytes in all; the block bytes stay as they are.
// When sorted, the last column (the byte before each rotation, in sorted
// order) is left at inducedLastColumn(blockArea, n).
bool inducedSort(uint32_t *sortedIndex, uint32_t *blockArea, uint32_t *bucketTable, int32_t n);

// n bytes of inducedSort's scratch, behind the 2n bytes of the block and its
// least rotation.
inline uint8_t *inducedLastColumn(uint32_t *blockArea, int32_t n)
{
    return reinterpret_cast<uint8_t *>(blockArea + (n + 1) / 2);
}

// The three-way partition both quicksorts use, on sortedIndex[lo .. hi] by
// key(x), the int32_t key of entry x, around the value med. While it runs,
// keys equal to med gather at both ends ([lo, ltLo) and (gtHi, hi]), smaller
// ones behind the front run, greater ones before the back run; then the
// equal runs move to the middle (the swapped stretches never overlap).
// Returns false, with the range as it was, when every key equals med;
// otherwise the smaller keys end at lessEnd and the greater start at
// greaterStart.
struct KeyPartition {
    int32_t lessEnd;
    int32_t greaterStart;
};

template <class Key>
inline bool partitionByKey(uint32_t *sortedIndex, int32_t lo, int32_t hi, int32_t med, Key key,
                           KeyPartition &parts)
{
    int32_t unLo = lo, ltLo = lo, unHi = hi, gtHi = hi;
    for (;;) {
        while (unLo <= unHi) {
            const int32_t delta = key(unLo) - med;
            if (delta == 0) {
                std::swap(sortedIndex[unLo], sortedIndex[ltLo]);
                ltLo++;
                unLo++;
                continue;
            }
            if (delta > 0) break;
            unLo++;
        }
        while (unLo <= unHi) {
            const int32_t delta = key(unHi) - med;
            if (delta == 0) {
                std::swap(sortedIndex[unHi], sortedIndex[gtHi]);
                gtHi--;
                unHi--;
                continue;
            }
            if (delta < 0) break;
            unHi--;
        }
        if (unLo > unHi) break;
        std::swap(sortedIndex[unLo], sortedIndex[unHi]);
        unLo++;
        unHi--;
    }
    if (gtHi < ltLo) return false;

    const int32_t k = std::min(ltLo - lo, unLo - ltLo);
    std::swap_ranges(sortedIndex + lo, sortedIndex + lo + k, sortedIndex + unLo - k);
    const int32_t k2 = std::min(hi - gtHi, gtHi - unHi);
    std::swap_ranges(sortedIndex + unLo, sortedIndex + unLo + k2, sortedIndex + hi - k2 + 1);
    parts.lessEnd = lo + unLo - ltLo - 1;
    parts.greaterStart = hi - (gtHi - unHi) + 1;
    return true;
}

}  // namespace qk2

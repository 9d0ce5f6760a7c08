// The block sorters inside the library: the dispatcher that the block coder
// calls, and the three sorters it chooses among (blocksort_main.cpp,
// blocksort_fallback.cpp, induced_sort.cpp), each also reachable on its own
// so that tests and fuzzers can compare them. Not installed.
#pragma once

#include <cstdint>

#include "qklib_private.h"

// Fills s->sortedIndex[0 .. blockLength-1] and s->originIndex (blocksort.cpp).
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
bool inducedSort(uint32_t *sortedIndex, uint32_t *blockArea, uint32_t *bucketTable, int32_t n);

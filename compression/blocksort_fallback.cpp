// SPDX-License-Identifier: MIT
// Block sorting, fallback algorithm: prefix doubling in O(n log^2 n) whatever
// the block holds. Rotations are grouped by their first byte, then regrouped
// by their first 2, 4, 8, ... bytes, each pass sorting the members of every
// unfinished group by the group of the rotation h positions further on. The
// dispatcher (blocksort.cpp) uses it for short blocks and for blocks on which
// the main algorithm runs out of its work budget.
//
// The group numbers live in the block's own array, so the block bytes are
// rebuilt from the sorted order at the end; the group boundaries are bits in
// the bucket table. Nothing is allocated here.
#include <cstdio>

#include "blocksort_private.h"

namespace qk2 {

namespace {

// Boundary bits: bit i set when a group of the sorted order starts at i.
inline void setBit(uint32_t *bits, int32_t i) { bits[i >> 5] |= (1u << (i & 31)); }
inline void clearBit(uint32_t *bits, int32_t i) { bits[i >> 5] &= ~(1u << (i & 31)); }
inline bool isSet(const uint32_t *bits, int32_t i) { return (bits[i >> 5] & (1u << (i & 31))) != 0; }
inline uint32_t wordOf(const uint32_t *bits, int32_t i) { return bits[i >> 5]; }
inline bool unaligned(int32_t i) { return (i & 31) != 0; }

void fallbackSimpleSort(uint32_t *sortedIndex, const uint32_t *rotationGroup, int32_t lo, int32_t hi)
{
    if (lo == hi) return;

    if (hi - lo > 3) {
        for (int32_t i = hi - 4; i >= lo; i--) {
            const uint32_t t = sortedIndex[i];
            const uint32_t key = rotationGroup[t];
            int32_t j = i + 4;
            for (; j <= hi && key > rotationGroup[sortedIndex[j]]; j += 4)
                sortedIndex[j - 4] = sortedIndex[j];
            sortedIndex[j - 4] = t;
        }
    }

    for (int32_t i = hi - 1; i >= lo; i--) {
        const uint32_t t = sortedIndex[i];
        const uint32_t key = rotationGroup[t];
        int32_t j = i + 1;
        for (; j <= hi && key > rotationGroup[sortedIndex[j]]; j++) sortedIndex[j - 1] = sortedIndex[j];
        sortedIndex[j - 1] = t;
    }
}

constexpr int kFallbackStack = 100;

void fallbackQSort3(uint32_t *sortedIndex, const uint32_t *rotationGroup, int32_t lo, int32_t hi)
{
    int32_t stackLo[kFallbackStack];
    int32_t stackHi[kFallbackStack];
    int32_t sp = 0;
    int32_t r = 0;
    auto push = [&](int32_t first, int32_t last) {
        stackLo[sp] = first;
        stackHi[sp] = last;
        sp++;
    };

    push(lo, hi);

    while (sp > 0) {
        // The smaller part is always sorted first, so the depth stays near
        // log2 of the range; two pushes after a pop never pass 100 entries.
        QK_ASSERT(sp < kFallbackStack, 1004);
        sp--;
        lo = stackLo[sp];
        hi = stackHi[sp];
        if (hi - lo < 10) {
            fallbackSimpleSort(sortedIndex, rotationGroup, lo, hi);
            continue;
        }

        // Pseudo-random pivot choice keeps regular inputs off the worst case.
        r = ((r * 7621) + 1) % 32768;
        const int32_t r3 = r % 3;
        uint32_t med;
        if (r3 == 0)
            med = rotationGroup[sortedIndex[lo]];
        else if (r3 == 1)
            med = rotationGroup[sortedIndex[(lo + hi) >> 1]];
        else
            med = rotationGroup[sortedIndex[hi]];

        KeyPartition parts;
        const auto key = [&](int32_t x) { return static_cast<int32_t>(rotationGroup[sortedIndex[x]]); };
        if (!partitionByKey(sortedIndex, lo, hi, static_cast<int32_t>(med), key, parts)) continue;

        // The smaller part is pushed last, so it is sorted first.
        const int32_t n = parts.lessEnd;
        const int32_t m = parts.greaterStart;
        if (n - lo > hi - m) {
            push(lo, n);
            push(m, hi);
        } else {
            push(m, hi);
            push(lo, n);
        }
    }
}

// Groups by first byte: sortedIndex in byte order (inside a byte's bucket the
// positions fall), a boundary bit at every bucket start and sentinels past n.
// byteCounts receives the count of every byte value.
void groupByFirstByte(uint32_t *sortedIndex, const uint8_t *block, uint32_t *bucketTable, int32_t n,
                      int32_t *byteCounts)
{
    int32_t byteBucket[257];
    for (int32_t &count : byteBucket) count = 0;
    for (int32_t i = 0; i < n; i++) byteBucket[block[i]]++;
    for (int b = 0; b < 256; b++) byteCounts[b] = byteBucket[b];
    for (int b = 1; b < 257; b++) byteBucket[b] += byteBucket[b - 1];

    for (int32_t i = 0; i < n; i++) {
        const uint8_t b = block[i];
        const int32_t k = byteBucket[b] - 1;
        byteBucket[b] = k;
        sortedIndex[k] = static_cast<uint32_t>(i);
    }

    const int32_t words = 2 + (n / 32);
    for (int32_t i = 0; i < words; i++) bucketTable[i] = 0;
    for (int b = 0; b < 256; b++) setBit(bucketTable, byteBucket[b]);
    // Sentinels past the end (set, clear, set, ...) stop both searches of
    // refineGroups within two positions of n.
    for (int32_t k = 0; k < 32; k++) {
        setBit(bucketTable, n + 2 * k);
        clearBit(bucketTable, n + 2 * k + 1);
    }
}

// One doubling pass at depth h: every unfinished group is sorted by the
// group h positions further on and split where that differs. Returns the
// number of entries that were in unfinished groups.
int32_t refineGroups(uint32_t *sortedIndex, uint32_t *rotationGroup, uint32_t *bucketTable, int32_t n,
                     int32_t h)
{
    int32_t group = 0;
    for (int32_t i = 0; i < n; i++) {
        if (isSet(bucketTable, i)) group = i;
        int32_t p = static_cast<int32_t>(sortedIndex[i]) - h;
        if (p < 0) p += n;
        rotationGroup[p] = static_cast<uint32_t>(group);
    }

    int32_t unfinished = 0;
    int32_t r = -1;
    for (;;) {
        // Next group with more than one member: skip set bits (singleton
        // groups), a whole word at a time where possible.
        int32_t k = r + 1;
        while (isSet(bucketTable, k) && unaligned(k)) k++;
        if (isSet(bucketTable, k)) {
            while (wordOf(bucketTable, k) == 0xffffffffu) k += 32;
            while (isSet(bucketTable, k)) k++;
        }
        const int32_t l = k - 1;
        if (l >= n) break;
        while (!isSet(bucketTable, k) && unaligned(k)) k++;
        if (!isSet(bucketTable, k)) {
            while (wordOf(bucketTable, k) == 0x00000000u) k += 32;
            while (!isSet(bucketTable, k)) k++;
        }
        r = k - 1;
        if (r >= n) break;

        if (r > l) {
            unfinished += r - l + 1;
            fallbackQSort3(sortedIndex, rotationGroup, l, r);
            // Members whose next-h groups differ start new groups.
            int64_t current = -1;
            for (int32_t i = l; i <= r; i++) {
                const uint32_t g = rotationGroup[sortedIndex[i]];
                if (current != g) {
                    setBit(bucketTable, i);
                    current = g;
                }
            }
        }
    }
    return unfinished;
}

}  // namespace

void fallbackSort(uint32_t *sortedIndex, uint32_t *rotationGroup, uint32_t *bucketTable, int32_t n,
                  int32_t verbosity)
{
    int32_t byteCountCopy[256];
    uint8_t *block = reinterpret_cast<uint8_t *>(rotationGroup);

    if (verbosity >= 4) std::fprintf(stderr, "        bucket sorting ...\n");
    groupByFirstByte(sortedIndex, block, bucketTable, n, byteCountCopy);

    // The group numbers overwrite the block bytes from the first pass on.
    int32_t h = 1;
    for (;;) {
        if (verbosity >= 4) std::fprintf(stderr, "        depth %6d has ", h);
        const int32_t unfinished = refineGroups(sortedIndex, rotationGroup, bucketTable, n, h);
        if (verbosity >= 4) std::fprintf(stderr, "%6d unresolved strings\n", unfinished);

        h *= 2;
        if (h > n || unfinished == 0) break;
    }

    // The sorted order lists rotations by first byte, so the i-th sorted
    // rotation starts with the i-th smallest byte of the block.
    if (verbosity >= 4) std::fprintf(stderr, "        reconstructing block ...\n");
    int32_t b = 0;
    for (int32_t i = 0; i < n; i++) {
        while (byteCountCopy[b] == 0) {
            b++;
            QK_ASSERT(b < 256, 1005);
        }
        byteCountCopy[b]--;
        block[sortedIndex[i]] = static_cast<uint8_t>(b);
    }
}

}  // namespace qk2

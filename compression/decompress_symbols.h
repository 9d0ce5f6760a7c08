// SPDX-License-Identifier: MIT
// The pieces of the block decoder's symbol section that its two symbol loops
// share: the careful loop in decompress.cpp and the table-driven one in
// table_decode.h. SymbolLoop holds the section's working fields while a loop
// runs, the move-to-front list gives the sequence number at a rank, and the
// store functions put decoded bytes into the block vector.
//
// Included by decompress.cpp alone (directly and through table_decode.h):
// everything here has internal linkage.
#pragma once

#include <array>
#include <cstdint>

#include "qklib_private.h"

#if defined(QK_HAVE_SSE2)
#include <emmintrin.h>
#endif

namespace qk2 {

namespace {

// The symbol section's working fields, copied out of DecompressState when a
// symbol loop starts and back when it stops, so that the loops work on locals.
struct SymbolLoop {
    int32_t base;  // first state of the symbol read in progress (36, 38 or 40)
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
    int32_t symbol;
    int32_t codeBits;
    int32_t codeValue;
    int32_t selectorCount;
    int32_t blockLimit;
    int32_t endSymbol;
};

// The rows of the next group's table. The caller has checked that the group
// has a selector.
inline void enterGroup(DecompressState *s, SymbolLoop &l)
{
    l.groupLeft = QK_GROUP_LENGTH;
    l.groupTable = s->selectors[l.groupIndex];
    l.groupMinLength = s->minCodeLengths[l.groupTable];
    l.groupMaxCode = s->maxCodeOfLength[l.groupTable];
    l.groupOffset = s->codeIndexOffset[l.groupTable];
    l.groupSymbols = s->symbolsByLength[l.groupTable];
}

// The list back at the end of mtfSlots: sub-list k starts at 3840 + 16k.
inline void resetMtfList(DecompressState *s)
{
    int32_t k = QK_MTF_SLOTS - 1;
    for (int32_t q = QK_MTF_LISTS - 1; q >= 0; q--) {
        for (int32_t x = 15; x >= 0; x--) s->mtfSlots[k--] = static_cast<uint8_t>(16 * q + x);
        s->mtfStart[q] = k + 1;
    }
}

// Moves the sub-lists back to the end of the array once sub-list 0 has drifted
// to slot 0. Copying from the highest slot downward never overwrites an entry
// that is still to be copied, because every sub-list only ever moves down.
inline void compactMtfList(DecompressState *s)
{
    int32_t k = QK_MTF_SLOTS - 1;
    for (int32_t q = QK_MTF_LISTS - 1; q >= 0; q--) {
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

// The byte at rank n >= 1, moved to the front, stored at block position `at`
// and counted; the caller has checked that the block has room.
template <bool kSmall>
inline void storeByteAtRank(DecompressState *s, int32_t at, int32_t n)
{
    const uint8_t b = s->symbolToByte[mtfToFront(s, n)];
    s->byteCounts[b]++;
    if constexpr (kSmall)
        s->smallLow16[at] = b;
    else
        s->fastVector[at] = b;
}

// A zero run of `run` (room for it checked by the caller): that many copies of
// the byte in front of the list, stored from block position `at` and counted.
template <bool kSmall>
inline void storeZeroRun(DecompressState *s, int32_t at, int32_t run)
{
    const uint8_t b = s->symbolToByte[s->mtfSlots[s->mtfStart[0]]];
    s->byteCounts[b] += run;
    if constexpr (kSmall) {
        uint16_t *dst = s->smallLow16 + at;
        for (int32_t k = 0; k < run; k++) dst[k] = b;
    } else {
        uint32_t *dst = s->fastVector + at;
        for (int32_t k = 0; k < run; k++) dst[k] = b;
    }
}

}  // namespace

}  // namespace qk2

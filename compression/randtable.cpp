// SPDX-License-Identifier: MIT
// The gap table of randomised blocks: 512 positive gaps between the positions
// whose bit 0 a randomised block flips. The writer never randomises, so any
// fixed table of positive gaps serves as long as every reader uses this one.
// The gaps come from a fixed linear congruential sequence (the 32-bit
// multiplier and increment below, seed 1), mapped into 50..999; they are
// computed at compile time, so the table is the same in every build.
#include <array>

#include "qklib_private.h"

namespace qk2 {

namespace {

constexpr std::array<int32_t, 512> makeGapTable()
{
    std::array<int32_t, 512> table{};
    uint32_t x = 1;
    for (int32_t &gap : table) {
        x = x * 1664525u + 1013904223u;
        gap = static_cast<int32_t>(50 + (x >> 16) % 950);
    }
    return table;
}

constexpr std::array<int32_t, 512> kGaps = makeGapTable();

constexpr bool allPositive()
{
    for (int32_t gap : kGaps)
        if (gap <= 0) return false;
    return true;
}
static_assert(kGaps.size() == 512 && allPositive());

}  // namespace

extern const int32_t QK2_rNums[512];
const int32_t QK2_rNums[512] = {
#define QK_GAP_ROW(k)                                                                                        \
    kGaps[k], kGaps[k + 1], kGaps[k + 2], kGaps[k + 3], kGaps[k + 4], kGaps[k + 5], kGaps[k + 6], kGaps[k + 7]
#define QK_GAP_BLOCK(k)                                                                                      \
    QK_GAP_ROW(k), QK_GAP_ROW(k + 8), QK_GAP_ROW(k + 16), QK_GAP_ROW(k + 24), QK_GAP_ROW(k + 32),            \
        QK_GAP_ROW(k + 40), QK_GAP_ROW(k + 48), QK_GAP_ROW(k + 56)
    QK_GAP_BLOCK(0),   QK_GAP_BLOCK(64),  QK_GAP_BLOCK(128), QK_GAP_BLOCK(192),
    QK_GAP_BLOCK(256), QK_GAP_BLOCK(320), QK_GAP_BLOCK(384), QK_GAP_BLOCK(448),
#undef QK_GAP_BLOCK
#undef QK_GAP_ROW
};

}  // namespace qk2

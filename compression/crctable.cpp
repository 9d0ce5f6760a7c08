// SPDX-License-Identifier: MIT
// The CRC-32 byte table shared by both sides of the library, row 0 of the
// slicing tables that crctable.h computes at compile time rather than types.
#include "crctable.h"

namespace qk2 {

// A plain array (not std::array) so that its layout is the C one.
const uint32_t QK2_crc32Table[256] = {
#define QK_CRC_ROW(k)                                                                                        \
    kCrcSlices.row[0][k], kCrcSlices.row[0][k + 1], kCrcSlices.row[0][k + 2], kCrcSlices.row[0][k + 3],      \
        kCrcSlices.row[0][k + 4], kCrcSlices.row[0][k + 5], kCrcSlices.row[0][k + 6],                        \
        kCrcSlices.row[0][k + 7]
    QK_CRC_ROW(0),   QK_CRC_ROW(8),   QK_CRC_ROW(16),  QK_CRC_ROW(24),  QK_CRC_ROW(32),  QK_CRC_ROW(40),
    QK_CRC_ROW(48),  QK_CRC_ROW(56),  QK_CRC_ROW(64),  QK_CRC_ROW(72),  QK_CRC_ROW(80),  QK_CRC_ROW(88),
    QK_CRC_ROW(96),  QK_CRC_ROW(104), QK_CRC_ROW(112), QK_CRC_ROW(120), QK_CRC_ROW(128), QK_CRC_ROW(136),
    QK_CRC_ROW(144), QK_CRC_ROW(152), QK_CRC_ROW(160), QK_CRC_ROW(168), QK_CRC_ROW(176), QK_CRC_ROW(184),
    QK_CRC_ROW(192), QK_CRC_ROW(200), QK_CRC_ROW(208), QK_CRC_ROW(216), QK_CRC_ROW(224), QK_CRC_ROW(232),
    QK_CRC_ROW(240), QK_CRC_ROW(248),
#undef QK_CRC_ROW
};

}  // namespace qk2

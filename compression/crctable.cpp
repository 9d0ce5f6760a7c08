// The CRC-32 table shared by both sides of the library: the most-significant-
// bit-first form of polynomial 0x04C11DB7 (not reflected). Entry i is the
// register left after eight shift-and-conditional-XOR steps starting with i in
// the top byte; it is computed at compile time rather than typed.
#include <array>

#include "qklib_private.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t reg = i << 24;
        for (int step = 0; step < 8; step++)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ kPolynomial : (reg << 1);
        table[i] = reg;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();
static_assert(kCrcTable[1] == 0x04C11DB7u && kCrcTable[2] == 0x09823B6Eu);
static_assert(kCrcTable[128] == 0x690CE0EEu && kCrcTable[255] == 0xB1F740B4u);

}  // namespace

// A plain array (not std::array) so that its layout is the C one.
extern const uint32_t QK2_crc32Table[256];
const uint32_t QK2_crc32Table[256] = {
#define QK_CRC_ROW(k)                                                                                        \
    kCrcTable[k], kCrcTable[k + 1], kCrcTable[k + 2], kCrcTable[k + 3], kCrcTable[k + 4], kCrcTable[k + 5],  \
        kCrcTable[k + 6], kCrcTable[k + 7]
    QK_CRC_ROW(0),   QK_CRC_ROW(8),   QK_CRC_ROW(16),  QK_CRC_ROW(24),  QK_CRC_ROW(32),  QK_CRC_ROW(40),
    QK_CRC_ROW(48),  QK_CRC_ROW(56),  QK_CRC_ROW(64),  QK_CRC_ROW(72),  QK_CRC_ROW(80),  QK_CRC_ROW(88),
    QK_CRC_ROW(96),  QK_CRC_ROW(104), QK_CRC_ROW(112), QK_CRC_ROW(120), QK_CRC_ROW(128), QK_CRC_ROW(136),
    QK_CRC_ROW(144), QK_CRC_ROW(152), QK_CRC_ROW(160), QK_CRC_ROW(168), QK_CRC_ROW(176), QK_CRC_ROW(184),
    QK_CRC_ROW(192), QK_CRC_ROW(200), QK_CRC_ROW(208), QK_CRC_ROW(216), QK_CRC_ROW(224), QK_CRC_ROW(232),
    QK_CRC_ROW(240), QK_CRC_ROW(248),
#undef QK_CRC_ROW
};

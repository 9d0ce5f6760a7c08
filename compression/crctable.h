// SPDX-License-Identifier: MIT
// The block and stream CRC of both sides: the most-significant-bit-first
// CRC-32 of polynomial 0x04C11DB7 (not reflected). QK2_crc32Table is the
// shared byte table (crctable.cpp); crcUpdate folds one byte, crcBytes folds
// a stretch eight bytes at a time and gives the same register.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qk2 {

extern const uint32_t QK2_crc32Table[256];

inline uint32_t crcUpdate(uint32_t crc, uint8_t byte)
{
    return (crc << 8) ^ QK2_crc32Table[(crc >> 24) ^ byte];
}

constexpr uint32_t QK_CRC_POLYNOMIAL = 0x04C11DB7u;

// Row 0 is the byte table: entry i is the register after eight shift-and-
// conditional-XOR steps with i in the top byte. Row k gives the same byte
// followed by k zero bytes, so eight rows fold eight bytes in one step.
struct CrcSlices {
    uint32_t row[8][256];
};

constexpr CrcSlices makeCrcSlices()
{
    CrcSlices t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t reg = i << 24;
        for (int step = 0; step < 8; step++)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ QK_CRC_POLYNOMIAL : reg << 1;
        t.row[0][i] = reg;
    }
    for (int k = 1; k < 8; k++)
        for (int i = 0; i < 256; i++) t.row[k][i] = (t.row[k - 1][i] << 8) ^ t.row[0][t.row[k - 1][i] >> 24];
    return t;
}

// A namespace-scope constant has internal linkage: each source that folds
// stretches keeps its own copy, and nothing here is exported.
constexpr CrcSlices kCrcSlices = makeCrcSlices();
static_assert(kCrcSlices.row[0][1] == 0x04C11DB7u && kCrcSlices.row[0][2] == 0x09823B6Eu);
static_assert(kCrcSlices.row[0][128] == 0x690CE0EEu && kCrcSlices.row[0][255] == 0xB1F740B4u);

// The register after the n bytes at p, exactly as n calls of crcUpdate.
static inline uint32_t crcBytes(uint32_t crc, const uint8_t *p, size_t n)
{
    const auto &t = kCrcSlices.row;
    for (; n >= 8; p += 8, n -= 8) {
        const uint32_t w = crc ^ (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
        crc = t[7][w >> 24] ^ t[6][(w >> 16) & 0xFFu] ^ t[5][(w >> 8) & 0xFFu] ^ t[4][w & 0xFFu] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; p++, n--) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
    return crc;
}

}  // namespace qk2

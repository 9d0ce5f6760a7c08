// SPDX-License-Identifier: MIT
// The block and stream CRC of both sides: the most-significant-bit-first
// CRC-32 of polynomial 0x04C11DB7 (not reflected). QK2_crc32Table is the
// shared byte table (crctable.cpp); crcUpdate folds one byte, crcBytes folds
// a stretch eight bytes at a time and crcStretch, where the processor has
// carry-less multiplies, 16 at a time; all give the same register.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd_guard.h"

#if defined(QK_HAVE_SSE2)
#include <immintrin.h>
#endif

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

#if defined(QK_HAVE_SSE2)
// x^k mod the CRC polynomial, the register's form of a 32-bit remainder.
constexpr uint32_t xPowerModP(int k)
{
    uint32_t r = 1;
    for (int i = 0; i < k; i++) r = (r & 0x80000000u) ? (r << 1) ^ QK_CRC_POLYNOMIAL : r << 1;
    return r;
}

// The register after the n bytes at p (n >= 16), by carry-less multiplies:
// the stretch, its first four bytes xored with the register, read as one
// polynomial 16 bytes (128 terms) at a time, highest first, is kept
// congruent modulo P in 128 bits: A x^128 + C is A_high x^192 + A_low x^128
// + C, and x^192 and x^128 are replaced by their remainders. The register
// after the whole is then that of the last 128 bits fed to a zero register,
// and the bytes past the last 16 are fed on as usual.
__attribute__((target("pclmul,ssse3"))) static inline uint32_t crcBytesByMultiply(uint32_t crc,
                                                                                  const uint8_t *p, size_t n)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i powers = _mm_set_epi64x(xPowerModP(192), xPowerModP(128));
    const auto *chunks = reinterpret_cast<const __m128i *>(p);
    __m128i a = _mm_xor_si128(_mm_shuffle_epi8(_mm_loadu_si128(chunks), reverse),
                              _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(crc)), 12));
    const size_t whole = n & ~size_t{15};
    for (size_t k = 1; k < whole / 16; k++) {
        const __m128i folded =
            _mm_xor_si128(_mm_clmulepi64_si128(a, powers, 0x11), _mm_clmulepi64_si128(a, powers, 0x00));
        a = _mm_xor_si128(folded, _mm_shuffle_epi8(_mm_loadu_si128(chunks + k), reverse));
    }
    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(last), _mm_shuffle_epi8(a, reverse));
    return crcBytes(crcBytes(0, last, 16), p + whole, n - whole);
}
#endif

// The register after the n bytes at p: by carry-less multiplies where the
// processor has them and the stretch is long enough to gain, else by slices.
static inline uint32_t crcStretch(uint32_t crc, const uint8_t *p, size_t n)
{
#if defined(QK_HAVE_SSE2)
    // Asked at each call (a test of a word libgcc fills at start-up): a
    // guarded static would tie the library to the C++ runtime.
    if (n >= 64 && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3"))
        return crcBytesByMultiply(crc, p, n);
#endif
    return crcBytes(crc, p, n);
}

}  // namespace qk2

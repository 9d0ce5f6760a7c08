// SPDX-License-Identifier: MIT
// Exact 64-bit byte counts for the compressor's statistics line. The library
// reports totals as two 32-bit halves; these helpers keep them as 8 bytes,
// least significant first, so the decimal text is exact beyond 2^32 and only
// the ratios go through floating point.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct UInt64 {
    uint8_t b[8];  // b[0] least significant
};

inline void uInt64_from_UInt32s(UInt64 *n, uint32_t lo, uint32_t hi)
{
    for (int i = 0; i < 4; ++i) {
        n->b[i] = static_cast<uint8_t>(lo >> (8 * i));
        n->b[4 + i] = static_cast<uint8_t>(hi >> (8 * i));
    }
}

inline double uInt64_to_double(const UInt64 *n)
{
    double base = 1.0;
    double sum = 0.0;
    for (int i = 0; i < 8; ++i) {
        sum += base * static_cast<double>(n->b[i]);
        base *= 256.0;
    }
    return sum;
}

inline bool uInt64_isZero(const UInt64 *n)
{
    for (int i = 0; i < 8; ++i)
        if (n->b[i] != 0) return false;
    return true;
}

// Divides n by 10 in place and returns the remainder; every partial value is
// below 10 * 256, so plain int arithmetic is exact.
inline int uInt64_qrm10(UInt64 *n)
{
    int rem = 0;
    for (int i = 7; i >= 0; --i) {
        const int t = rem * 256 + n->b[i];
        n->b[i] = static_cast<uint8_t>(t / 10);
        rem = t % 10;
    }
    return rem;
}

// `out` needs room for 21 bytes (20 digits of 2^64 - 1 and the terminator).
inline void uInt64_toAscii(char *out, const UInt64 *n)
{
    char digits[32];
    int count = 0;
    UInt64 copy = *n;
    do {
        digits[count++] = static_cast<char>('0' + uInt64_qrm10(&copy));
    } while (!uInt64_isZero(&copy));
    for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    out[count] = '\0';
}

// The verbose result of compressing one input with a non-zero input total.
inline std::string compressionStatsLine(uint32_t inLo, uint32_t inHi, uint32_t outLo, uint32_t outHi)
{
    UInt64 nIn, nOut;
    uInt64_from_UInt32s(&nIn, inLo, inHi);
    uInt64_from_UInt32s(&nOut, outLo, outHi);
    const double dIn = uInt64_to_double(&nIn);
    const double dOut = uInt64_to_double(&nOut);
    char inText[32], outText[32];
    uInt64_toAscii(inText, &nIn);
    uInt64_toAscii(outText, &nOut);
    char line[256];
    std::snprintf(line, sizeof line, "%6.3f:1, %6.3f bits/byte, %5.2f%% saved, %s in, %s out.\n", dIn / dOut,
                  8.0 * dOut / dIn, 100.0 * (1.0 - dOut / dIn), inText, outText);
    return line;
}

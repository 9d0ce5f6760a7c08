// SPDX-License-Identifier: MIT
// Unit tests of the 8-byte counts behind the statistics line: exact decimal
// text beyond 32 bits, the division by ten, and the line's format.
#include "count64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The low half comes first, so text(0, 1) is 2^32. The buffer has room for the 20 digits of the
// largest value and the terminator.
std::string text(uint32_t lo, uint32_t hi)
{
    UInt64 n;
    uInt64_from_UInt32s(&n, lo, hi);
    char buf[32];
    uInt64_toAscii(buf, &n);
    return buf;
}

TEST(Count64, BytesAreLittleEndianHalves)
{
    UInt64 n;
    uInt64_from_UInt32s(&n, 0x04030201u, 0x08070605u);
    // Each byte holds its own index plus one, so swapped halves or reversed bytes would show.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(n.b[i], i + 1);
    EXPECT_FALSE(uInt64_isZero(&n));
    uInt64_from_UInt32s(&n, 0, 0);
    EXPECT_TRUE(uInt64_isZero(&n));
}

TEST(Count64, DecimalTextIsExactBeyond32Bits)
{
    const struct {
        uint32_t lo, hi;
        const char *want;
    } cases[] = {
        {0, 0, "0"},
        {7, 0, "7"},
        {4294967295u, 0, "4294967295"},
        {0, 1, "4294967296"},
        {705032704u, 1, "5000000000"},  // the 5 000 000 000-byte example: high half 1
        {1, 1, "4294967297"},
        {4294967295u, 4294967295u, "18446744073709551615"},
        {2764472320u, 232830u, "1000000000000000"},
    };
    // The last case carries across the halves: 232830 * 4294967296 + 2764472320 = 10^15.
    for (const auto &c : cases) EXPECT_EQ(text(c.lo, c.hi), c.want) << c.lo << " " << c.hi;
}

TEST(Count64, QuotientAndRemainderByTen)
{
    UInt64 n;
    uInt64_from_UInt32s(&n, 705032704u, 1);  // 5 000 000 000
    // The call divides the number in place and returns the remainder, so n holds the quotient
    // afterwards.
    EXPECT_EQ(uInt64_qrm10(&n), 0);
    EXPECT_EQ(uInt64_to_double(&n), 500000000.0);
    uInt64_from_UInt32s(&n, 4294967295u, 4294967295u);
    EXPECT_EQ(uInt64_qrm10(&n), 5);  // 2^64 - 1 = 1844674407370955161 * 10 + 5
    char buf[32];
    uInt64_toAscii(buf, &n);
    EXPECT_STREQ(buf, "1844674407370955161");
}

TEST(Count64, DoubleValue)
{
    UInt64 n;
    uInt64_from_UInt32s(&n, 0, 1);
    // Both values are whole numbers that a double holds exactly, so comparing for equality is
    // sound.
    EXPECT_EQ(uInt64_to_double(&n), 4294967296.0);
    uInt64_from_UInt32s(&n, 12345, 0);
    EXPECT_EQ(uInt64_to_double(&n), 12345.0);
}

TEST(Count64, StatisticsLineExamples)
{
    // The arguments are low and high half of the input size, then of the output size. Here 1000000
    // / 250000 = 4, 8 * 250000 / 1000000 = 2 bits, and 1 - 0.25 = 75% saved.
    EXPECT_EQ(compressionStatsLine(1000000, 0, 250000, 0),
              " 4.000:1,  2.000 bits/byte, 75.00% saved, 1000000 in, 250000 out.\n");
    // Output larger than the input gives a ratio below one and a negative saving: 1 - 1050 / 1000
    // = -5%.
    EXPECT_EQ(compressionStatsLine(1000, 0, 1050, 0),
              " 0.952:1,  8.400 bits/byte, -5.00% saved, 1000 in, 1050 out.\n");
    EXPECT_EQ(compressionStatsLine(705032704u, 1, 1000000000u, 0),
              " 5.000:1,  1.600 bits/byte, 80.00% saved, 5000000000 in, 1000000000 out.\n");
}

}  // namespace

// SPDX-License-Identifier: MIT
// The CRC table and the CRC rule shared by the writer and the reader.
#include <gtest/gtest.h>

#include <cstring>

#include "qklib_private.h"

using namespace qk2;

namespace {

uint32_t crcOf(const char *text)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < std::strlen(text); i++) crc = crcUpdate(crc, static_cast<uint8_t>(text[i]));
    return ~crc;
}

TEST(Crc, CheckValueAndEmptyInput)
{
    EXPECT_EQ(crcOf("123456789"), 0xFC891918u);
    EXPECT_EQ(crcOf(""), 0u);
}

TEST(Crc, TableEntries)
{
    EXPECT_EQ(QK2_crc32Table[0], 0u);
    EXPECT_EQ(QK2_crc32Table[1], 0x04C11DB7u);
    EXPECT_EQ(QK2_crc32Table[2], 0x09823B6Eu);
    EXPECT_EQ(QK2_crc32Table[128], 0x690CE0EEu);
    EXPECT_EQ(QK2_crc32Table[255], 0xB1F740B4u);
    // The table is linear over GF(2): entry a^b is entry a ^ entry b.
    for (uint32_t a = 0; a < 256; a++)
        for (uint32_t b = 0; b < 256; b += 17)
            ASSERT_EQ(QK2_crc32Table[a ^ b], QK2_crc32Table[a] ^ QK2_crc32Table[b]);
}

// The sliced form folds eight bytes a step and the rest one at a time; every
// length around the step boundaries, from every alignment and from a register
// that is not the starting one, must give the byte-by-byte register.
TEST(Crc, SlicedEqualsByteByByte)
{
    uint8_t data[80];
    uint32_t x = 12345;
    for (uint8_t &b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 23);
    }
    for (uint32_t start : {0xFFFFFFFFu, 0x01234567u, 0u}) {
        for (size_t offset = 0; offset < 8; offset++) {
            for (size_t n = 0; n <= 70; n++) {
                uint32_t expected = start;
                for (size_t i = 0; i < n; i++) expected = crcUpdate(expected, data[offset + i]);
                ASSERT_EQ(crcBytes(start, data + offset, n), expected)
                    << "offset " << offset << " length " << n;
            }
        }
    }
}

TEST(RandTable, GapsArePositive)
{
    for (int i = 0; i < 512; i++) EXPECT_GT(QK2_rNums[i], 0) << "entry " << i;
}

}  // namespace

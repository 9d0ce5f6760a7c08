// Huffman code lengths under a cap, canonical code values and decode tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "qklib_private.h"

namespace {

std::vector<int> lengthsFor(const std::vector<int32_t> &freq, int cap = 17)
{
    std::vector<uint8_t> lengths(freq.size());
    QK2_hbMakeCodeLengths(lengths.data(), freq.data(), static_cast<int32_t>(freq.size()), cap);
    return std::vector<int>(lengths.begin(), lengths.end());
}

// Sum of 2^-length, scaled by 2^20: exactly 2^20 for a complete prefix code.
long long kraftSum(const std::vector<int> &lengths)
{
    long long sum = 0;
    for (int l : lengths) sum += 1LL << (20 - l);
    return sum;
}

TEST(Huffman, TwoSymbolsGetOneBitEach)
{
    EXPECT_EQ(lengthsFor({5, 1000}), (std::vector<int>{1, 1}));
    std::vector<int32_t> codes(2);
    const uint8_t lengths[2] = {1, 1};
    QK2_hbAssignCodes(codes.data(), lengths, 1, 1, 2);
    EXPECT_EQ(codes, (std::vector<int32_t>{0, 1}));
}

TEST(Huffman, ZeroFrequenciesCountAsOne)
{
    EXPECT_EQ(lengthsFor({0, 0, 0, 0}), lengthsFor({1, 1, 1, 1}));
    EXPECT_EQ(lengthsFor({0, 0, 0, 0}), (std::vector<int>{2, 2, 2, 2}));
    EXPECT_EQ(lengthsFor({0, 7, 0}), lengthsFor({1, 7, 1}));
}

TEST(Huffman, TiesFollowTheHeapOrder)
{
    // Three equal weights: the first two leaves merge, the third stays short.
    EXPECT_EQ(lengthsFor({3, 3, 3}), (std::vector<int>{2, 2, 1}));
    // On equal frequency the node with the lower subtree is taken first: the
    // merged pair (1+1, height 1) comes after both leaves of frequency 2, so
    // those two merge with each other rather than one of them with the pair.
    EXPECT_EQ(lengthsFor({1, 1, 2, 2}), (std::vector<int>{2, 2, 2, 2}));
    // Same input, same lengths.
    const std::vector<int32_t> f = {9, 1, 1, 1, 1, 4, 4, 2, 2, 2, 8, 8};
    EXPECT_EQ(lengthsFor(f), lengthsFor(f));
}

TEST(Huffman, SkewedFrequenciesStayWithinTheCap)
{
    // Fibonacci frequencies give the deepest possible tree; powers of two and
    // a random spread with a few huge counts are the other usual offenders.
    // Every total stays within what one block can hold (below 2^20), as the
    // packed weights require.
    std::vector<std::vector<int32_t>> cases;
    {
        std::vector<int32_t> fib(258, 1);
        int32_t a = 1, b = 1;
        for (size_t i = 0; i < 27; i++) {
            fib[i] = a;
            const int32_t c = a + b;
            a = b;
            b = c;
        }
        cases.push_back(fib);
        cases.push_back(std::vector<int32_t>(fib.begin(), fib.begin() + 27));
    }
    {
        std::vector<int32_t> pow2(20);
        for (size_t i = 0; i < pow2.size(); i++) pow2[i] = 1 << i;
        cases.push_back(pow2);
    }
    {
        std::mt19937 rng(4);
        std::vector<int32_t> spread(258);
        for (auto &f : spread)
            f = (rng() % 10 == 0) ? 30000 + static_cast<int32_t>(rng() % 1000)
                                  : static_cast<int32_t>(rng() % 3);
        cases.push_back(spread);
    }
    for (const auto &freq : cases) {
        const auto lengths = lengthsFor(freq, 17);
        for (int l : lengths) {
            EXPECT_GE(l, 1);
            EXPECT_LE(l, 17);
        }
        EXPECT_EQ(kraftSum(lengths), 1LL << 20) << "code not complete, " << freq.size() << " symbols";
    }
    // Without the cap the Fibonacci tree would be far deeper.
    const auto uncapped = lengthsFor(cases[1], 100);
    EXPECT_GT(*std::max_element(uncapped.begin(), uncapped.end()), 17);
}

TEST(Huffman, CanonicalCodesAndDecodeTables)
{
    const uint8_t lengths[4] = {2, 1, 3, 3};
    int32_t codes[4];
    QK2_hbAssignCodes(codes, lengths, 1, 3, 4);
    EXPECT_EQ(std::vector<int32_t>(codes, codes + 4), (std::vector<int32_t>{2, 0, 6, 7}));

    int32_t maxCode[QK_ALPHABET_LIMIT];
    int32_t offset[QK_ALPHABET_LIMIT];
    int32_t symbols[QK_ALPHABET_LIMIT];
    QK2_hbCreateDecodeTables(maxCode, offset, symbols, lengths, 1, 3, 4);
    EXPECT_EQ(std::vector<int32_t>(symbols, symbols + 4), (std::vector<int32_t>{1, 0, 2, 3}));
    EXPECT_EQ(maxCode[1], 0);
    EXPECT_EQ(maxCode[2], 2);
    EXPECT_EQ(maxCode[3], 7);
    EXPECT_EQ(offset[2], 1);
    EXPECT_EQ(offset[3], 4);
    for (int n = 4; n < 23; n++) EXPECT_EQ(maxCode[n], 0);

    // Every code decodes back to its symbol through the tables.
    for (int sym = 0; sym < 4; sym++) {
        int n = 1;
        const int32_t value = codes[sym];
        while ((value >> (lengths[sym] - n)) > maxCode[n]) n++;
        EXPECT_EQ(n, lengths[sym]);
        EXPECT_EQ(symbols[value - offset[n]], sym);
    }
}

TEST(Huffman, BuiltCodesDecodeThroughTheTables)
{
    std::mt19937 rng(21);
    for (int round = 0; round < 20; round++) {
        const int alphabet = 3 + static_cast<int>(rng() % 256);
        std::vector<int32_t> freq(alphabet);
        for (auto &f : freq) f = static_cast<int32_t>(rng() % (1 + rng() % 5000));
        std::vector<uint8_t> lengths(alphabet);
        QK2_hbMakeCodeLengths(lengths.data(), freq.data(), alphabet, 17);
        const int minLen = *std::min_element(lengths.begin(), lengths.end());
        const int maxLen = *std::max_element(lengths.begin(), lengths.end());
        std::vector<int32_t> codes(alphabet);
        QK2_hbAssignCodes(codes.data(), lengths.data(), minLen, maxLen, alphabet);
        int32_t maxCode[QK_ALPHABET_LIMIT], offset[QK_ALPHABET_LIMIT], symbols[QK_ALPHABET_LIMIT];
        QK2_hbCreateDecodeTables(maxCode, offset, symbols, lengths.data(), minLen, maxLen, alphabet);
        for (int sym = 0; sym < alphabet; sym++) {
            int n = minLen;
            while ((codes[sym] >> (lengths[sym] - n)) > maxCode[n]) n++;
            ASSERT_EQ(n, lengths[sym]);
            ASSERT_EQ(symbols[codes[sym] - offset[n]], sym);
        }
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// Huffman code lengths under a cap, canonical code values and decode tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "qklib_private.h"

using namespace qk2;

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

// The least total code length for these frequencies (zero counted as one),
// by plain Huffman merging: the sum of all merged weights. Every Huffman code
// reaches it whatever its tie rule, so it checks the lengths independently.
long long optimalCost(const std::vector<int32_t> &freq)
{
    std::priority_queue<long long, std::vector<long long>, std::greater<>> queue;
    for (int32_t f : freq) queue.push(f == 0 ? 1 : f);
    long long cost = 0;
    while (queue.size() > 1) {
        const long long a = queue.top();
        queue.pop();
        const long long b = queue.top();
        queue.pop();
        cost += a + b;
        queue.push(a + b);
    }
    return cost;
}

TEST(Huffman, LengthsOfSmallAlphabets)
{
    struct Case {
        const char *what;
        std::vector<int32_t> freq;
        std::vector<int> lengths;
    };
    const Case cases[] = {
        {"two symbols: one bit each", {5, 1000}, {1, 1}},
        {"zero counts as one", {0, 0, 0, 0}, {2, 2, 2, 2}},
        {"zero counts as one, beside a larger count", {0, 7, 0}, {2, 1, 2}},
        // Three equal weights: the first two leaves merge, the third stays short.
        {"equal weights merge in heap order", {3, 3, 3}, {2, 2, 1}},
        // On equal frequency the node with the lower subtree is taken first:
        // the merged pair (1+1, height 1) comes after both leaves of frequency
        // 2, so those two merge with each other rather than one of them with
        // the pair.
        {"the lower subtree first", {1, 1, 2, 2}, {2, 2, 2, 2}},
        // The two symbols of frequency 4 end at different depths: which one
        // is taken first follows the heap's strict comparisons.
        {"ties by heap position", {9, 1, 1, 1, 1, 4, 4, 2, 2, 2, 8, 8}, {2, 5, 5, 5, 5, 4, 3, 4, 4, 4, 3, 3}},
    };
    for (const Case &c : cases) {
        const auto lengths = lengthsFor(c.freq);
        EXPECT_EQ(lengths, c.lengths) << c.what;
        long long cost = 0;
        for (size_t i = 0; i < lengths.size(); i++) cost += (c.freq[i] == 0 ? 1 : c.freq[i]) * lengths[i];
        EXPECT_EQ(cost, optimalCost(c.freq)) << c.what;
        EXPECT_EQ(kraftSum(lengths), 1LL << 20) << c.what;
    }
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

// Canonical codes for `lengths`, each checked to decode back to its symbol
// through the decode tables, one more bit per length from the shortest.
std::vector<int32_t> codesDecodingBack(const std::vector<uint8_t> &lengths)
{
    const int alphabet = static_cast<int>(lengths.size());
    const int minLen = *std::min_element(lengths.begin(), lengths.end());
    const int maxLen = *std::max_element(lengths.begin(), lengths.end());
    std::vector<int32_t> codes(lengths.size());
    QK2_hbAssignCodes(codes.data(), lengths.data(), minLen, maxLen, alphabet);
    int32_t maxCode[QK_ALPHABET_LIMIT], offset[QK_ALPHABET_LIMIT], symbols[QK_ALPHABET_LIMIT];
    QK2_hbCreateDecodeTables(maxCode, offset, symbols, lengths.data(), minLen, maxLen, alphabet);
    for (int sym = 0; sym < alphabet; sym++) {
        // No shorter prefix of the code is complete, the whole code is.
        int n = minLen;
        while (n < lengths[sym] && (codes[sym] >> (lengths[sym] - n)) > maxCode[n]) n++;
        EXPECT_EQ(n, lengths[sym]) << "symbol " << sym;
        EXPECT_LE(codes[sym], maxCode[n]) << "symbol " << sym;
        const int32_t index = codes[sym] - offset[n];
        EXPECT_TRUE(index >= 0 && index < alphabet && symbols[index] == sym) << "symbol " << sym;
    }
    return codes;
}

TEST(Huffman, CanonicalCodesAndDecodeTables)
{
    EXPECT_EQ(codesDecodingBack({1, 1}), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(codesDecodingBack({2, 1, 3, 3}), (std::vector<int32_t>{2, 0, 6, 7}));

    const uint8_t lengths[4] = {2, 1, 3, 3};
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
        SCOPED_TRACE("round " + std::to_string(round));
        codesDecodingBack(lengths);
    }
}

}  // namespace

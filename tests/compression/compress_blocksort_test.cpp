// SPDX-License-Identifier: MIT
// The two block sorters against each other and against a plain rotation sort,
// the dispatcher's choice between them, the work budget and the diagnostics.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <tuple>

#include "blocksort_private.h"
#include "compress_helpers.h"

using namespace qk2;

using qktest::Bytes;

namespace {

// ---- Reference: plain rotation sort by prefix doubling ----
// rank[i] orders rotation i; equal rotations get equal ranks.
std::vector<int64_t> rotationRanks(const Bytes &block)
{
    const size_t n = block.size();
    std::vector<int64_t> rank(n);
    for (size_t i = 0; i < n; i++) rank[i] = block[i];
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    for (size_t k = 1;; k *= 2) {
        // Here ranks order rotations by their first k bytes.
        auto key = [&](size_t i) { return std::make_pair(rank[i], rank[(i + k) % n]); };
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
        std::vector<int64_t> next(n);
        int64_t distinct = 0;
        for (size_t j = 0; j < n; j++) {
            if (j > 0 && key(order[j]) != key(order[j - 1])) distinct++;
            next[order[j]] = distinct;
        }
        rank = next;
        if (2 * k >= n || distinct == static_cast<int64_t>(n) - 1) break;
    }
    return rank;
}

// A sorted order is correct when it is a permutation whose ranks never fall.
::testing::AssertionResult isRotationOrder(const Bytes &block, const std::vector<uint32_t> &order)
{
    const size_t n = block.size();
    if (order.size() != n) return ::testing::AssertionFailure() << "wrong size";
    std::vector<bool> seen(n, false);
    for (uint32_t p : order) {
        if (p >= n || seen[p]) return ::testing::AssertionFailure() << "not a permutation";
        seen[p] = true;
    }
    const auto rank = rotationRanks(block);
    for (size_t i = 1; i < n; i++)
        if (rank[order[i - 1]] > rank[order[i]])
            return ::testing::AssertionFailure() << "out of order at " << i;
    return ::testing::AssertionSuccess();
}

bool hasEqualRotations(const Bytes &block)
{
    auto rank = rotationRanks(block);
    std::sort(rank.begin(), rank.end());
    return std::adjacent_find(rank.begin(), rank.end()) != rank.end();
}

// ---- Harness: the work arrays laid out as the stream allocates them ----
struct SortArrays {
    std::vector<uint32_t> work1, work2, buckets;
    explicit SortArrays(size_t n) : work1(std::max<size_t>(n, 1)), work2(n + SORT_OVERSHOOT), buckets(65537)
    {}
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(work2.data()); }
};

std::vector<uint32_t> runFallback(const Bytes &block, int verbosity = 0)
{
    SortArrays a(block.size());
    std::memcpy(a.bytes(), block.data(), block.size());
    fallbackSort(a.work1.data(), a.work2.data(), a.buckets.data(), static_cast<int32_t>(block.size()),
                 verbosity);
    EXPECT_EQ(0, std::memcmp(a.bytes(), block.data(), block.size())) << "block bytes not restored";
    return std::vector<uint32_t>(a.work1.begin(), a.work1.begin() + static_cast<long>(block.size()));
}

// Runs the main algorithm alone; `budget` is the work budget it starts with.
std::vector<uint32_t> runMain(const Bytes &block, int32_t budget = INT_MAX / 2, int32_t *budgetLeft = nullptr)
{
    const int32_t n = static_cast<int32_t>(block.size());
    SortArrays a(block.size());
    std::memcpy(a.bytes(), block.data(), block.size());
    int32_t offset = n + SORT_OVERSHOOT;
    if (offset & 1) offset++;
    auto *partialRank = reinterpret_cast<uint16_t *>(a.bytes() + offset);
    mainSort(a.work1.data(), a.bytes(), partialRank, a.buckets.data(), n, 0, &budget);
    if (budgetLeft != nullptr) *budgetLeft = budget;
    EXPECT_EQ(0, std::memcmp(a.bytes(), block.data(), block.size())) << "block bytes changed";
    return std::vector<uint32_t>(a.work1.begin(), a.work1.begin() + n);
}

struct DispatchResult {
    std::vector<uint32_t> order;
    int32_t originIndex;
    std::string diagnostics;
};

// The dispatcher on a state laid out like the stream's.
DispatchResult runBlockSort(const Bytes &block, int workFactor, int verbosity = 0)
{
    auto s = std::make_unique<CompressState>();
    SortArrays a(block.size());
    std::memcpy(a.bytes(), block.data(), block.size());
    s->workArray1 = a.work1.data();
    s->workArray2 = a.work2.data();
    s->bucketTable = a.buckets.data();
    s->sortedIndex = a.work1.data();
    s->blockBytes = a.bytes();
    s->blockLength = static_cast<int32_t>(block.size());
    s->workFactor = workFactor;
    s->verbosity = verbosity;
    testing::internal::CaptureStderr();
    QK2_blockSort(s.get());
    DispatchResult r;
    r.diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, std::memcmp(a.bytes(), block.data(), block.size())) << "block bytes changed";
    r.order.assign(a.work1.begin(), a.work1.begin() + static_cast<long>(block.size()));
    r.originIndex = s->originIndex;
    return r;
}

int32_t firstPlaceOfZero(const std::vector<uint32_t> &order)
{
    return static_cast<int32_t>(std::find(order.begin(), order.end(), 0u) - order.begin());
}

// ---- Sample blocks ----
Bytes periodicWithFlaw(size_t n, size_t period, uint32_t seed)
{
    const Bytes pattern = qktest::randomBytes(period, seed, 4);
    Bytes out(n);
    for (size_t i = 0; i < n; i++) out[i] = pattern[i % period];
    out[n / 2] ^= 0x80;  // one flaw: no two rotations are equal
    return out;
}

Bytes periodic(size_t n, const Bytes &pattern)
{
    Bytes out(n);
    for (size_t i = 0; i < n; i++) out[i] = pattern[i % pattern.size()];
    return out;
}

TEST(RotationReference, AgreesWithNaiveComparisons)
{
    for (uint32_t seed = 0; seed < 30; seed++) {
        const Bytes block = qktest::randomBytes(1 + seed * 7, seed, 1 + seed % 3);
        const size_t n = block.size();
        auto rotation = [&](size_t i) {
            Bytes r(n);
            for (size_t k = 0; k < n; k++) r[k] = block[(i + k) % n];
            return r;
        };
        std::vector<uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return rotation(a) < rotation(b); });
        EXPECT_TRUE(isRotationOrder(block, order));
        const auto rank = rotationRanks(block);
        for (size_t i = 1; i < n; i++)
            EXPECT_EQ(rank[order[i - 1]] == rank[order[i]], rotation(order[i - 1]) == rotation(order[i]));
    }
}

TEST(BlockSort, SortersAgreeOnSmallBlocks)
{
    for (uint32_t seed = 0; seed < 200; seed++) {
        const size_t n = 1 + (seed * 37) % 700;
        const Bytes block = qktest::randomBytes(n, seed, 1 + static_cast<int>(seed % 5) * 60);
        const auto fallback = runFallback(block);
        const auto main = runMain(block);
        ASSERT_TRUE(isRotationOrder(block, fallback)) << "fallback, n " << n;
        ASSERT_TRUE(isRotationOrder(block, main)) << "main, n " << n;
        if (!hasEqualRotations(block)) {
            ASSERT_EQ(fallback, main) << "n " << n;
        }
    }
}

struct NamedBlock {
    std::string name;
    Bytes block;
};

std::vector<NamedBlock> blocksAroundTenThousand()
{
    std::vector<NamedBlock> blocks;
    for (size_t n : {9999u, 10000u, 10007u, 12000u}) {
        const std::string size = std::to_string(n);
        blocks.push_back({"random " + size, qktest::randomBytes(n, static_cast<uint32_t>(n))});
        blocks.push_back({"text " + size, qktest::textBytes(n, static_cast<uint32_t>(n))});
        blocks.push_back({"runs " + size, qktest::runBytes(n, static_cast<uint32_t>(n))});
        blocks.push_back({"periodic 5 " + size, periodicWithFlaw(n, 5, 1)});
        blocks.push_back({"periodic 1000 " + size, periodicWithFlaw(n, 1000, 2)});
    }
    return blocks;
}

TEST(BlockSort, SortersAgreeAroundTenThousand)
{
    for (const auto &[name, block] : blocksAroundTenThousand()) {
        ASSERT_FALSE(hasEqualRotations(block)) << name;
        const auto reference = runFallback(block);
        ASSERT_TRUE(isRotationOrder(block, reference)) << name;
        EXPECT_EQ(runMain(block), reference) << name;
        for (int wf : {1, 2, 3, 30, 100, 250}) {
            const auto r = runBlockSort(block, wf);
            EXPECT_EQ(r.order, reference) << name << ", work factor " << wf;
            EXPECT_EQ(r.originIndex, firstPlaceOfZero(reference)) << name;
        }
    }
}

TEST(BlockSort, EqualRotationsInAnyValidOrder)
{
    const std::vector<NamedBlock> blocks = {
        {"one byte value", Bytes(20000, 251)},
        {"period 5", periodic(20005, {0, 0, 0, 0, 251})},
        {"two values alternating", periodic(12000, {7, 9})},
        {"small, period 3", periodic(999, {1, 2, 3})},
    };
    for (const auto &[name, block] : blocks) {
        for (int wf : {1, 30, 100}) {
            const auto r = runBlockSort(block, wf);
            EXPECT_TRUE(isRotationOrder(block, r.order)) << name;
            EXPECT_EQ(r.originIndex, firstPlaceOfZero(r.order)) << name;
        }
        EXPECT_TRUE(isRotationOrder(block, runFallback(block))) << name;
    }
}

// Induced sorting on its own: the fallback's order wherever all rotations
// differ, and a refusal, with nothing changed, wherever two are equal.
TEST(BlockSort, InducedSortAgreesWithFallback)
{
    std::vector<NamedBlock> blocks;
    for (uint32_t seed = 0; seed < 300; seed++) {
        const size_t n = 2 + (seed * 53) % 3000;
        blocks.push_back(
            {"random " + std::to_string(seed), qktest::randomBytes(n, seed, 1 + static_cast<int>(seed % 6))});
    }
    Bytes fibonacci = {1}, previous = {0};
    while (fibonacci.size() < 20000) {
        Bytes next = fibonacci;
        next.insert(next.end(), previous.begin(), previous.end());
        previous = fibonacci;
        fibonacci = next;
    }
    blocks.push_back({"fibonacci", fibonacci});
    blocks.push_back({"periodic with flaw", periodicWithFlaw(30000, 7, 3)});
    blocks.push_back({"text", qktest::textBytes(40000, 5)});
    blocks.push_back({"runs", qktest::runBytes(40000, 6)});
    blocks.push_back({"two bytes", {9, 4}});
    blocks.push_back({"period 3", periodic(999, {1, 2, 3})});
    blocks.push_back({"one value", Bytes(64, 7)});
    blocks.push_back({"two halves", periodic(20000, qktest::randomBytes(10000, 4))});
    // The reduced text's names: text needs few, so they are narrowed to 16
    // bits; random bytes need more than 16 bits hold, so they stay wide.
    blocks.push_back({"text, narrow names", qktest::textBytes(300000, 21)});
    blocks.push_back({"random, wide names", qktest::randomBytes(300000, 22)});
    // Where names are mostly distinct, their ties are settled by prefix
    // doubling; a long stretch of repeats behind varied bytes keeps the names
    // mostly distinct but needs more doubling than the sort allows itself, so
    // it goes back to induction part way: below the block's level with 16
    // byte values, at the block's own level with all 256.
    for (const auto &[name, alphabet, head, repeated, times] :
         {std::tuple{"varied, then a repeated stretch", 16, size_t{150000}, size_t{5000}, 20},
          std::tuple{"varied, then a short repeat", 16, size_t{120000}, size_t{50}, 2000},
          std::tuple{"random, then a repeated stretch", 256, size_t{150000}, size_t{5000}, 30}}) {
        Bytes block = qktest::randomBytes(head, 23, alphabet);
        const Bytes stretch = qktest::randomBytes(repeated, 24, alphabet);
        for (int k = 0; k < times; k++) block.insert(block.end(), stretch.begin(), stretch.end());
        blocks.push_back({name, block});
    }

    for (const auto &[name, block] : blocks) {
        const int32_t n = static_cast<int32_t>(block.size());
        SortArrays a(block.size());
        std::memcpy(a.bytes(), block.data(), block.size());
        std::fill(a.work1.begin(), a.work1.end(), 0xdeadbeefu);
        const bool sorted = inducedSort(a.work1.data(), a.work2.data(), a.buckets.data(), n);
        ASSERT_EQ(0, std::memcmp(a.bytes(), block.data(), block.size())) << name << ": block bytes changed";
        ASSERT_EQ(sorted, !hasEqualRotations(block)) << name;
        if (sorted) {
            const auto reference = runFallback(block);
            ASSERT_EQ(std::vector<uint32_t>(a.work1.begin(), a.work1.begin() + n), reference) << name;
            // The last column left for the move-to-front stage.
            const uint8_t *column = inducedLastColumn(a.work2.data(), n);
            for (int32_t i = 0; i < n; i++)
                ASSERT_EQ(column[i], block[(reference[i] + n - 1) % n]) << name << ", slot " << i;
        } else {
            ASSERT_TRUE(std::all_of(a.work1.begin(), a.work1.end(), [](uint32_t v) {
                return v == 0xdeadbeefu;
            })) << name;
        }
    }
}

// Without diagnostics the dispatcher may hand a costly block to induced
// sorting; the result must be what the diagnosed run (which spends the whole
// budget, then falls back) gives, also where equal rotations leave a choice.
TEST(BlockSort, QuietAndDiagnosedRunsAgree)
{
    std::vector<NamedBlock> blocks = blocksAroundTenThousand();
    blocks.push_back({"period 5, big", periodicWithFlaw(200000, 5, 9)});
    blocks.push_back({"period 5 exact", periodic(200000, {0, 0, 0, 0, 251})});
    blocks.push_back({"period 4000 exact", periodic(40000, qktest::randomBytes(4000, 11, 3))});
    blocks.push_back({"period 4000 with flaw", periodicWithFlaw(40000, 4000, 12)});
    blocks.push_back({"two halves", periodic(30000, qktest::textBytes(15000, 13))});
    // Random bytes look like binary data, so the main algorithm starts and
    // must give up on the long repeat.
    Bytes randomHalves = periodic(60000, qktest::randomBytes(30000, 14));
    randomHalves[100] ^= 1;
    blocks.push_back({"random halves with flaw", randomHalves});
    blocks.push_back({"random halves", periodic(60000, qktest::randomBytes(30000, 15))});
    for (const auto &[name, block] : blocks) {
        for (int wf : {1, 30, 100}) {
            const auto quiet = runBlockSort(block, wf, 0);
            const auto diagnosed = runBlockSort(block, wf, 2);
            EXPECT_EQ(quiet.order, diagnosed.order) << name << ", work factor " << wf;
            EXPECT_EQ(quiet.originIndex, diagnosed.originIndex) << name << ", work factor " << wf;
            EXPECT_EQ(quiet.diagnostics, "") << name;
        }
    }
}

TEST(BlockSort, OneByteValueNeedsNoComparisons)
{
    // One big bucket holds everything: no quicksort, both derivation scans
    // empty, positions in increasing order, no budget spent.
    const Bytes block(30000, 251);
    int32_t left = 0;
    const auto order = runMain(block, 0, &left);
    EXPECT_EQ(left, 0);
    std::vector<uint32_t> increasing(block.size());
    std::iota(increasing.begin(), increasing.end(), 0u);
    EXPECT_EQ(order, increasing);
}

TEST(BlockSort, TinyFallbackCases)
{
    EXPECT_EQ(runFallback({42}), std::vector<uint32_t>{0});
    const Bytes distinct = {5, 3, 9, 1, 7};
    EXPECT_EQ(runFallback(distinct), (std::vector<uint32_t>{3, 1, 0, 4, 2}));
}

TEST(BlockSort, RepetitiveBlocksFallBack)
{
    // What the run-length stage makes of one long run of a byte: a 5-byte period.
    const Bytes repetitive = periodic(200000, {0, 0, 0, 0, 251});
    const auto r = runBlockSort(repetitive, 30, 2);
    EXPECT_NE(r.diagnostics.find("    too repetitive; using fallback sorting algorithm\n"),
              std::string::npos);
    EXPECT_TRUE(isRotationOrder(repetitive, r.order));

    const Bytes text = qktest::textBytes(200000, 8);
    const auto t = runBlockSort(text, 30, 2);
    EXPECT_EQ(t.diagnostics, "");
    EXPECT_TRUE(isRotationOrder(text, t.order));

    // Budget 0 (work factors 1 to 3): any comparison past 12 bytes gives up.
    int32_t left = 0;
    runMain(text, 0, &left);
    EXPECT_LT(left, 0);
}

TEST(BlockSort, DispatcherDiagnostics)
{
    // Below 10000 bytes only the fallback sort runs; from 10000 the main one,
    // which reports its work at verbosity 3.
    const auto small = runBlockSort(qktest::textBytes(9999, 1), 30, 3);
    EXPECT_EQ(small.diagnostics, "");
    const auto big = runBlockSort(qktest::textBytes(10000, 1), 30, 3);
    EXPECT_NE(big.diagnostics.find(" work, 10000 block, ratio "), std::string::npos) << big.diagnostics;
    EXPECT_EQ(big.diagnostics.back(), '\n');

    const auto detailed = runBlockSort(qktest::textBytes(10000, 1), 30, 4);
    for (const char *line : {"        main sort initialise ...\n", "        bucket sorting ...\n",
                             "        qsort [0x", "        10000 pointers, "})
        EXPECT_NE(detailed.diagnostics.find(line), std::string::npos) << line;

    const auto fallback = runBlockSort(Bytes{5, 3, 9, 1, 7}, 30, 4);
    EXPECT_EQ(fallback.diagnostics, "        bucket sorting ...\n"
                                    "        depth      1 has      0 unresolved strings\n"
                                    "        reconstructing block ...\n");
    const auto passes = runBlockSort(Bytes(8, 1), 30, 4);
    EXPECT_EQ(passes.diagnostics, "        bucket sorting ...\n"
                                  "        depth      1 has      8 unresolved strings\n"
                                  "        depth      2 has      8 unresolved strings\n"
                                  "        depth      4 has      8 unresolved strings\n"
                                  "        depth      8 has      8 unresolved strings\n"
                                  "        reconstructing block ...\n");
}

}  // namespace

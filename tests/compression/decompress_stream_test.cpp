// SPDX-License-Identifier: MIT
// The decompressing stream interface on valid streams written by the test-side
// reference coder (independent of the library's compressor): every slicing,
// both modes, randomised blocks, the move-to-front compaction, surplus
// selectors, the driver's checks, allocation, totals and diagnostics.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "compress_helpers.h"
#include "decode_helpers.h"
#include "qklib.h"
#include "qklib_private.h"
#include "stream_builder.h"

using namespace qk2;

namespace {

using qkbuild::Block;
using qkbuild::Bytes;

void expectDecodes(const Bytes &stream, const Bytes &data)
{
    for (int small = 0; small <= 1; small++) {
        SCOPED_TRACE(small ? "small" : "fast");
        qkdec::Outcome o = qkdec::decode(stream, small);
        EXPECT_EQ(o.code, QK_STREAM_END);
        EXPECT_EQ(o.out, data);
        EXPECT_EQ(o.consumed, stream.size());
        o = qkdec::decode(stream, small, 1, 1);
        EXPECT_EQ(o.code, QK_STREAM_END);
        EXPECT_EQ(o.out, data);
        EXPECT_EQ(o.consumed, stream.size());
        std::mt19937 rng(uint32_t(data.size()) + uint32_t(small));
        o = qkdec::decodeSliced(
            stream, small, [&] { return 1 + rng() % 300; }, [&] { return 1 + rng() % 700; });
        EXPECT_EQ(o.code, QK_STREAM_END);
        EXPECT_EQ(o.out, data);
    }
}

TEST(DecompressStream, ReferenceStreamsOfManyShapes)
{
    std::vector<std::pair<const char *, Bytes>> inputs = {
        {"one byte", Bytes{'x'}},
        {"three equal", Bytes(3, 0)},
        {"four equal", Bytes(4, 'q')},
        {"four zeros", Bytes(4, 0)},
        {"run 255", Bytes(255, 7)},
        {"run 256", Bytes(256, 7)},
        {"run 1000", Bytes(1000, 200)},
        {"text", qktest::textBytes(6000, 3)},
        {"random", qktest::randomBytes(5000, 4)},
        {"runs", qktest::runBytes(9000, 5)},
    };
    Bytes all(256);
    std::iota(all.begin(), all.end(), 0);
    inputs.push_back({"every byte value", all});
    for (const auto &[name, data] : inputs) {
        for (int tables = 2; tables <= 6; tables += 2) {
            SCOPED_TRACE(std::string(name) + ", tables " + std::to_string(tables));
            expectDecodes(qkbuild::referenceStream(data, '9', 1u << 20, tables), data);
        }
    }
}

// Codes of 9 bits and more only, the highest ones beginning with a 1 bit: a
// read that runs out of input keeps up to 19 bits in hand, and every window
// size must still give the same symbols.
TEST(DecompressStream, LongCodesAtEverySlicing)
{
    const Bytes data = qktest::randomBytes(6000, 12);
    qkbuild::RefOptions opt;
    opt.tableCount = 3;
    Block b = qkbuild::referenceBlock(data, opt);
    ASSERT_EQ(b.alphabet(), 258);
    // 257 codes of 9 bits (values 0 .. 256) and one of 10 bits.
    std::vector<int> nineBits(258, 9);
    nineBits.back() = 10;
    b.lengths = {nineBits, nineBits, std::vector<int>(258, 20)};
    b.lengths[2][0] = 9;  // table 2: one 9-bit code, the rest 20 bits (all 0 bits at first)
    const Bytes stream = qkbuild::buildStream({b, b});
    Bytes twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    for (int small = 0; small <= 1; small++) {
        for (size_t in = 1; in <= 9; in++) {
            const qkdec::Outcome o = qkdec::decode(stream, small, in, 4096);
            EXPECT_EQ(o.code, QK_STREAM_END) << small << " " << in;
            EXPECT_TRUE(o.out == twice) << small << " " << in;
        }
    }
    expectDecodes(stream, twice);
}

TEST(DecompressStream, EmptyStreamAndManyBlocks)
{
    const Bytes empty = qkbuild::buildStream({}, '1');
    ASSERT_EQ(empty.size(), 14u);
    expectDecodes(empty, {});

    // Blocks of 997 bytes: every block after the first starts mid-byte.
    const Bytes data = qktest::textBytes(9000, 11);
    expectDecodes(qkbuild::referenceStream(data, '1', 997, 3), data);
}

// Bit 0 of the run-length coded bytes flipped wherever the gap walk says so.
std::vector<size_t> flipPositions(size_t length)
{
    std::vector<size_t> flips;
    int32_t countdown = 0;
    int32_t index = 0;
    for (size_t p = 0; p < length; p++) {
        if (countdown == 0) {
            countdown = QK2_rNums[index];
            index = (index + 1) % 512;
        }
        if (--countdown == 1) flips.push_back(p);
    }
    return flips;
}

TEST(DecompressStream, RandomisedBlockDecodesLikeTheUnrandomisedOne)
{
    const Bytes data = qktest::textBytes(20000, 21);
    const Bytes coded = qkbuild::rle1(data);
    qkbuild::RefOptions opt;
    opt.randomised = true;
    opt.flips = flipPositions(coded.size());
    ASSERT_GT(opt.flips.size(), 10u);
    const Block randomised = qkbuild::blockFromCoded(coded, qkbuild::crc32(data), opt);
    const Block plain = qkbuild::blockFromCoded(coded, qkbuild::crc32(data));
    ASSERT_NE(randomised.symbols, plain.symbols);
    expectDecodes(qkbuild::buildStream({randomised}, '1'), data);
    expectDecodes(qkbuild::buildStream({plain, randomised, plain}, '1'), [&] {
        Bytes three = data;
        for (int k = 0; k < 2; k++) three.insert(three.end(), data.begin(), data.end());
        return three;
    }());
}

// The walk through the gap table is cyclic: a block longer than the sum of all
// 512 gaps wraps to entry 0. The sorted (flipped) bytes are a^(n-1) b, whose
// last column b a^(n-1) with origin 0 needs no sort; the original bytes are
// those with the flips undone.
TEST(DecompressStream, RandomisationWalkWrapsAround)
{
    const int64_t gapSum = std::accumulate(QK2_rNums, QK2_rNums + 512, int64_t{0});
    const size_t n = 300000;
    ASSERT_LT(gapSum + 1000, int64_t(n));
    Bytes sorted(n - 1, 'a');
    sorted.push_back('b');
    Bytes original = sorted;
    for (size_t p : flipPositions(n)) original[p] ^= 1;
    const Bytes data = *qkbuild::unrle1(original);

    Block b;
    b.randomised = true;
    b.crc = qkbuild::crc32(data);
    b.used['a'] = b.used['b'] = true;
    b.symbols = {2, 2};
    qkbuild::appendZeroRun(b.symbols, n - 2);
    b.symbols.push_back(3);
    b.useOneCode({2, 2, 2, 2});
    const Bytes stream = qkbuild::buildStream({b}, '3');
    for (int small = 0; small <= 1; small++) {
        const qkdec::Outcome o = qkdec::decode(stream, small, SIZE_MAX, 4093);
        EXPECT_EQ(o.code, QK_STREAM_END);
        EXPECT_EQ(o.out, data);
    }
}

TEST(DecompressStream, MoveToFrontCompaction)
{
    // Bytes drawn from all 256 values: most ranks are 16 or more.
    const Bytes data = qktest::randomBytes(12000, 31);
    const Block b = qkbuild::referenceBlock(data);
    const auto high = std::count_if(b.symbols.begin(), b.symbols.end(), [](int s) { return s >= 17; });
    ASSERT_GT(high, 2 * 3840);  // at least two compactions
    expectDecodes(qkbuild::buildStream({b}), data);
}

// Selector counts above 18002: the surplus selectors are read and checked but
// not kept (no block has that many groups).
TEST(DecompressStream, SurplusSelectorsAreReadAndDiscarded)
{
    const Bytes data = qktest::textBytes(3000, 41);
    for (int count : {18002, 18003, 32767}) {
        SCOPED_TRACE(count);
        qkbuild::RefOptions opt;
        opt.tableCount = 3;
        Block b = qkbuild::referenceBlock(data, opt);
        std::mt19937 rng{uint32_t(count)};
        while (int(b.selectorRanks.size()) < count) b.selectorRanks.push_back(int(rng() % 3));
        expectDecodes(qkbuild::buildStream({b}), data);

        b.selectorRanks.back() = 3;  // a bad rank in the surplus is still refused
        EXPECT_EQ(qkdec::decode(qkbuild::buildStream({b}), 0).code, QK_DATA_ERROR);
    }
}

TEST(DecompressStream, ConcatenatedStreamsEndAtTheirLastByte)
{
    const Bytes a = qktest::textBytes(1500, 51);
    const Bytes b = qktest::randomBytes(700, 52);
    Bytes both = qkbuild::referenceStream(a, '2', 400, 2);
    const size_t firstSize = both.size();
    const Bytes second = qkbuild::referenceStream(b, '7', 1u << 20, 5);
    both.insert(both.end(), second.begin(), second.end());

    for (int small = 0; small <= 1; small++) {
        qkdec::DecompressGuard g;
        ASSERT_EQ(QK2_qkDecompressInit(&g.stream, 0, small), QK_OK);
        std::vector<char> out(5000);
        g.stream.nextIn = reinterpret_cast<const char *>(both.data());
        g.stream.availIn = unsigned(both.size());
        g.stream.nextOut = out.data();
        g.stream.availOut = unsigned(out.size());
        ASSERT_EQ(QK2_qkDecompress(&g.stream), QK_STREAM_END);
        EXPECT_EQ(g.stream.totalInLo32, firstSize);
        EXPECT_EQ(g.stream.availIn, second.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(a.size())), a);
        EXPECT_EQ(g.stream.availOut, out.size() - a.size());
        EXPECT_EQ(QK2_qkDecompress(&g.stream), QK_SEQUENCE_ERROR);

        const char *rest = g.stream.nextIn;
        const unsigned restLength = g.stream.availIn;
        ASSERT_EQ(QK2_qkDecompressEnd(&g.stream), QK_OK);
        ASSERT_EQ(QK2_qkDecompressInit(&g.stream, 0, small), QK_OK);
        g.stream.nextIn = rest;
        g.stream.availIn = restLength;
        g.stream.nextOut = out.data();
        g.stream.availOut = unsigned(out.size());
        ASSERT_EQ(QK2_qkDecompress(&g.stream), QK_STREAM_END);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(b.size())), b);
        EXPECT_EQ(g.stream.availIn, 0u);
    }
}

// ---- Driver checks ----

TEST(DecompressInit, Arguments)
{
    QkStream s{};
    EXPECT_EQ(QK2_qkDecompressInit(nullptr, 0, 0), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkDecompressInit(&s, 0, 2), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkDecompressInit(&s, 0, -1), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkDecompressInit(&s, 5, 0), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkDecompressInit(&s, -1, 0), QK_PARAM_ERROR);
    EXPECT_EQ(s.state, nullptr);

    qkdec::DecompressGuard g;
    g.stream.totalInLo32 = g.stream.totalOutHi32 = 5;
    EXPECT_EQ(QK2_qkDecompressInit(&g.stream, 4, 1), QK_OK);
    EXPECT_NE(g.stream.state, nullptr);
    EXPECT_NE(g.stream.allocFn, nullptr);
    EXPECT_NE(g.stream.freeFn, nullptr);
    EXPECT_EQ(g.stream.totalInLo32 | g.stream.totalOutHi32, 0u);
}

TEST(DecompressStream, NullForeignAndEndedStates)
{
    const Bytes data = qktest::textBytes(300, 61);
    const Bytes stream = qkbuild::referenceStream(data);
    EXPECT_EQ(QK2_qkDecompress(nullptr), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkDecompressEnd(nullptr), QK_PARAM_ERROR);
    QkStream none{};
    EXPECT_EQ(QK2_qkDecompress(&none), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkDecompressEnd(&none), QK_PARAM_ERROR);

    qkdec::DecompressGuard g;
    ASSERT_EQ(QK2_qkDecompressInit(&g.stream, 0, 0), QK_OK);
    QkStream copy = g.stream;  // the state points back at the original
    EXPECT_EQ(QK2_qkDecompress(&copy), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkDecompressEnd(&copy), QK_PARAM_ERROR);

    std::vector<char> out(data.size());
    g.stream.nextIn = reinterpret_cast<const char *>(stream.data());
    g.stream.availIn = unsigned(stream.size());
    g.stream.nextOut = out.data();
    g.stream.availOut = unsigned(out.size());
    // The window is exactly as large as the data: the block is still finished
    // and the trailer read in the same call.
    EXPECT_EQ(QK2_qkDecompress(&g.stream), QK_STREAM_END);
    EXPECT_EQ(g.stream.availOut, 0u);
    EXPECT_EQ(QK2_qkDecompress(&g.stream), QK_SEQUENCE_ERROR);
    EXPECT_EQ(QK2_qkDecompressEnd(&g.stream), QK_OK);
    EXPECT_EQ(g.stream.state, nullptr);
    EXPECT_EQ(QK2_qkDecompressEnd(&g.stream), QK_PARAM_ERROR);
}

// The state at Init, the block vectors when the header digit is read (two in
// small mode, both requested before either is tested, and both given back if
// one fails); End returns the rest.
TEST(DecompressStream, AllocationThroughTheCallersAllocator)
{
    const Bytes data = qktest::textBytes(2000, 71);
    const Bytes stream = qkbuild::referenceStream(data, '3');
    for (int small = 0; small <= 1; small++) {
        for (int failAt = 0; failAt <= 3; failAt++) {
            SCOPED_TRACE(std::to_string(small) + " fail at " + std::to_string(failAt));
            qktest::CountingAllocator a;
            a.failAt = failAt;
            QkStream s{};
            a.attach(s);
            const int init = QK2_qkDecompressInit(&s, 0, small);
            if (failAt == 1) {
                EXPECT_EQ(init, QK_MEM_ERROR);
                EXPECT_EQ(s.state, nullptr);
                continue;
            }
            ASSERT_EQ(init, QK_OK);
            EXPECT_EQ(a.allocations, 1);
            std::vector<char> out(data.size());
            s.nextIn = reinterpret_cast<const char *>(stream.data());
            s.availIn = 3;  // the header without its digit: nothing allocated yet
            s.nextOut = out.data();
            s.availOut = unsigned(out.size());
            EXPECT_EQ(QK2_qkDecompress(&s), QK_OK);
            EXPECT_EQ(a.allocations, 1);
            s.availIn = unsigned(stream.size() - 3);
            const int r = QK2_qkDecompress(&s);
            EXPECT_EQ(a.allocations, small ? 3 : 2);
            if (failAt >= 2 && failAt <= (small ? 3 : 2)) {
                EXPECT_EQ(r, QK_MEM_ERROR);
                const auto *ds = static_cast<DecompressState *>(s.state);
                EXPECT_EQ(ds->state, 13);
                // Nothing half allocated is kept: a later digit may ask for more.
                EXPECT_EQ(ds->smallLow16, nullptr);
                EXPECT_EQ(ds->smallHigh4, nullptr);
                EXPECT_EQ(ds->fastVector, nullptr);
            } else {
                EXPECT_EQ(r, QK_STREAM_END);
                EXPECT_EQ(Bytes(out.begin(), out.end()), data);
            }
            EXPECT_EQ(QK2_qkDecompressEnd(&s), QK_OK);
            const bool oneFailed = failAt >= 1 && failAt <= a.allocations;
            EXPECT_EQ(a.releases, a.allocations - (oneFailed ? 1 : 0));
        }
    }
}

// The totals carry into the high halves, in the fast output form (which adds
// its count once per call), the careful form (per byte) and the input side.
TEST(DecompressStream, TotalsCarryIntoTheHighHalf)
{
    const Bytes data = qktest::textBytes(5000, 81);
    const Bytes plain = qkbuild::referenceStream(data);
    qkbuild::RefOptions opt;
    opt.randomised = true;
    opt.flips = flipPositions(qkbuild::rle1(data).size());
    const Bytes randomised = qkbuild::buildStream({qkbuild::referenceBlock(data, opt)});
    for (const Bytes *stream : {&plain, &randomised}) {
        for (int small = 0; small <= 1; small++) {
            qkdec::DecompressGuard g;
            ASSERT_EQ(QK2_qkDecompressInit(&g.stream, 0, small), QK_OK);
            g.stream.totalOutLo32 = 0xFFFFFFFFu - 99;
            g.stream.totalInLo32 = 0xFFFFFFFFu - 9;
            std::vector<char> out(data.size());
            g.stream.nextIn = reinterpret_cast<const char *>(stream->data());
            g.stream.availIn = unsigned(stream->size());
            g.stream.nextOut = out.data();
            g.stream.availOut = unsigned(out.size());
            ASSERT_EQ(QK2_qkDecompress(&g.stream), QK_STREAM_END);
            EXPECT_EQ(g.stream.totalOutHi32, 1u);
            EXPECT_EQ(g.stream.totalOutLo32, data.size() - 100);
            EXPECT_EQ(g.stream.totalInHi32, 1u);
            EXPECT_EQ(g.stream.totalInLo32, stream->size() - 10);
        }
    }
}

TEST(DecompressStream, Diagnostics)
{
    const Bytes data = qktest::textBytes(400, 91);
    const Block b = qkbuild::referenceBlock(data);
    const Bytes stream = qkbuild::buildStream({b, b});
    char expectCrcs[64];
    std::snprintf(expectCrcs, sizeof expectCrcs, " {0x%08x, 0x%08x}]", b.crc, b.crc);
    const uint32_t combined = qkbuild::foldStreamCrc(qkbuild::foldStreamCrc(0, b.crc), b.crc);
    char expectCombined[128];
    std::snprintf(expectCombined, sizeof expectCombined,
                  "\n    combined CRCs: stored = 0x%08x, computed = 0x%08x", combined, combined);
    for (int verbosity : {1, 2, 3}) {
        qkdec::DecompressGuard g;
        ASSERT_EQ(QK2_qkDecompressInit(&g.stream, verbosity, 0), QK_OK);
        std::vector<char> out(2 * data.size());
        g.stream.nextIn = reinterpret_cast<const char *>(stream.data());
        g.stream.availIn = unsigned(stream.size());
        g.stream.nextOut = out.data();
        g.stream.availOut = unsigned(out.size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(QK2_qkDecompress(&g.stream), QK_STREAM_END);
        const std::string err = testing::internal::GetCapturedStderr();
        std::string expected;
        if (verbosity == 2) expected = "\n    [1: huff+mtf rt+rld]\n    [2: huff+mtf rt+rld]";
        if (verbosity == 3)
            expected = std::string("\n    [1: huff+mtf rt+rld") + expectCrcs + "\n    [2: huff+mtf rt+rld" +
                       expectCrcs + expectCombined;
        EXPECT_EQ(err, expected);
    }
}

}  // namespace

// The small mode's position-to-byte search: for starts with empty byte values
// at either end, runs of equal starts and single-position values, every
// position maps to the one byte whose range holds it.
TEST(DecompressStream, IndexIntoFFindsTheByteOfEveryPosition)
{
    std::mt19937 rng{7};
    for (int shape = 0; shape < 6; shape++) {
        SCOPED_TRACE(shape);
        int32_t counts[256] = {};
        if (shape == 0) counts[0] = 5;
        if (shape == 1) counts[255] = 5;
        if (shape == 2) counts[0] = counts[255] = 1;
        if (shape == 3)
            for (int32_t &c : counts) c = 1;
        if (shape >= 4)
            for (int32_t &c : counts) c = rng() % 3 == 0 ? int32_t(rng() % 40) : 0;
        counts[17] += shape == 5 ? 100000 : 0;
        int32_t starts[257] = {0};
        for (int b = 0; b < 256; b++) starts[b + 1] = starts[b] + counts[b];
        for (int32_t p = 0; p < starts[256]; p++) {
            int expected = 0;
            while (starts[expected + 1] <= p) expected++;
            ASSERT_EQ(QK2_indexIntoF(p, starts), expected) << "position " << p;
        }
    }
}

// The sorted column of one string serves every rotation of it, each with its
// own origin, so the walk can be made to start on a multiple of the output
// stage's segment spacing (256), just off one, and at either end. The string
// has no two equal neighbours (not even round the end), so it is its own
// run-length coding in every rotation; it is longer than the stage's 64 KiB
// walk buffer, and 150 byte values occur once each, so that the boundaries
// between byte values crowd into a few segments, where the small mode looks
// a position's byte up from the one at the segment's start.
TEST(DecompressStream, EveryWalkStartAndCrowdedByteBoundaries)
{
    std::mt19937 rng(21);
    Bytes coded;
    for (int v = 106; v < 256; v++) coded.push_back(uint8_t(v));  // above the letters a .. f
    while (coded.size() < 70000) coded.push_back(uint8_t('a' + rng() % 4));
    std::shuffle(coded.begin(), coded.end(), rng);
    for (size_t i = 0; i < coded.size(); i++) {
        const uint8_t before = coded[(i + coded.size() - 1) % coded.size()];
        const uint8_t after = coded[(i + 1) % coded.size()];
        while (coded[i] == before || coded[i] == after) coded[i] = uint8_t('a' + (coded[i] - 'a' + 1) % 6);
    }
    const size_t n = coded.size();
    const std::vector<uint32_t> sa = qkbuild::sortRotations(coded);
    Bytes column(n);
    for (size_t i = 0; i < n; i++) column[i] = coded[(sa[i] + n - 1) % n];

    for (const uint32_t origin : {0u, 1u, 255u, 256u, 257u, 512u, 65536u, uint32_t(n - 1)}) {
        SCOPED_TRACE(origin);
        Bytes rotated(coded.begin() + long(sa[origin]), coded.end());
        rotated.insert(rotated.end(), coded.begin(), coded.begin() + long(sa[origin]));
        ASSERT_EQ(qkbuild::unrle1(rotated), rotated);
        const Bytes stream =
            qkbuild::buildStream({qkbuild::blockFromColumn(column, origin, qkbuild::crc32(rotated))});
        for (int small = 0; small <= 1; small++) {
            SCOPED_TRACE(small ? "small" : "fast");
            std::mt19937 windows(origin + 1);
            const qkdec::Outcome runs[] = {qkdec::decode(stream, small), qkdec::decode(stream, small, 7, 1),
                                           qkdec::decodeSliced(
                                               stream, small, [&] { return 1 + windows() % 900; },
                                               [&] { return 1 + windows() % 70000; })};
            for (const qkdec::Outcome &o : runs) {
                EXPECT_EQ(o.code, QK_STREAM_END);
                EXPECT_TRUE(o.out == rotated);
            }
        }
    }
}

// A level-9 block of 900000 bytes: the fast mode's plan keeps the bytes of
// every segment in its store and the output reads them from there, while the
// small mode's walk goes through its 64 KiB buffers; the same bytes in both.
TEST(DecompressStream, FullBlockFromTheWalkStore)
{
    const Bytes data = qktest::textBytes(900000, 23);
    const Bytes stream = qktest::compressWhole(data, 9);
    for (int small = 0; small <= 1; small++) {
        SCOPED_TRACE(small ? "small" : "fast");
        std::mt19937 windows(24);
        const qkdec::Outcome o = qkdec::decodeSliced(
            stream, small, [&] { return 1 + windows() % 5000; }, [&] { return 1 + windows() % 100000; });
        EXPECT_EQ(o.code, QK_STREAM_END);
        EXPECT_TRUE(o.out == data);
    }
}

// Blocks whose walk has segments far longer than the plan's 2048-byte stage
// rows, which the fast mode walks a second time into its store, beside many
// short ones. A mechanical word (byte j is 'b' where j * k mod n < k) sorts
// its rotations in steps of k, so the walk's vector positions go up in steps
// of k round the block and, for these n and k, pass no multiple of the
// segment spacing for thousands of bytes. Three such blocks in one stream,
// one with fewer segments than the plan's lanes, are written at every kind of
// output window, so that a block's output ends inside a long segment, right
// at a block's end and before the next block's tables are read.
TEST(DecompressStream, SegmentsLongerThanTheStageRows)
{
    struct Shape {
        uint32_t n, k, start;  // start: the word's byte the block begins with
        int tables;
    };
    const Shape shapes[] = {{20011, 6823, 9000, 2}, {3001, 1026, 0, 6}, {7001, 2419, 1, 4}};
    std::vector<qkbuild::Block> blocks;
    Bytes expected;
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.n);
        Bytes word(shape.n);
        for (uint32_t j = 0; j < shape.n; j++)
            word[j] = uint8_t(uint64_t(j) * shape.k % shape.n < shape.k ? 'b' : 'a');
        const std::vector<uint32_t> sa = qkbuild::sortRotations(word);
        std::vector<uint32_t> rank(shape.n);
        for (uint32_t r = 0; r < shape.n; r++) rank[sa[r]] = r;
        Bytes column(shape.n);
        for (uint32_t r = 0; r < shape.n; r++) column[r] = word[(sa[r] + shape.n - 1) % shape.n];
        const uint32_t start = shape.start;
        Bytes rotated(word.begin() + long(start), word.end());
        rotated.insert(rotated.end(), word.begin(), word.begin() + long(start));
        ASSERT_EQ(qkbuild::unrle1(rotated), rotated);
        // The longest stretch of the walk between multiples of the spacing.
        uint32_t longest = 0;
        uint32_t since = 0;
        for (uint32_t j = 1; j <= shape.n; j++) {
            since++;
            if (rank[(start + j) % shape.n] % 256 == 0) {
                longest = std::max(longest, since);
                since = 0;
            }
        }
        ASSERT_GT(std::max(longest, since), 2500u);
        qkbuild::RefOptions opt;
        opt.tableCount = shape.tables;
        blocks.push_back(qkbuild::blockFromColumn(column, rank[start], qkbuild::crc32(rotated), opt));
        expected.insert(expected.end(), rotated.begin(), rotated.end());
    }
    expectDecodes(qkbuild::buildStream(blocks, '1'), expected);
}

// Stretches without runs, which the fast output copies whole from the walk
// store, between stretches full of runs of four and more, so that a run can
// begin with the byte in hand, anywhere in a stretch and just at its end;
// the data ends in a run or near one in every way. Every window size cuts
// the copies at other points.
TEST(DecompressStream, RunsAmongLongRunFreeStretches)
{
    Bytes body;
    std::mt19937 rng(41);
    while (body.size() < 300000) {
        const Bytes text = qktest::textBytes(1 + rng() % 3000, rng());
        const Bytes runs = qktest::randomBytes(1 + rng() % 300, rng(), 2 + int(rng() % 2));
        body.insert(body.end(), text.begin(), text.end());
        body.insert(body.end(), runs.begin(), runs.end());
    }
    for (const size_t tail : {0, 3, 4, 5, 8}) {
        Bytes data = body;
        data.insert(data.end(), tail, 'z');
        SCOPED_TRACE(tail);
        expectDecodes(qktest::compressWhole(data, 9), data);
    }
}

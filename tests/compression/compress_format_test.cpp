// SPDX-License-Identifier: MIT
// What the writer puts in a stream: the first run-length stage, block cutting,
// the block and stream CRCs, the move-to-front symbols, the table count and the
// per-block fields, and the diagnostics. Every stream is read back with the
// plain reader of stream_reference.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "compress_helpers.h"
#include "stream_reference.h"

using qktest::Bytes;

namespace {

qkref::StreamInfo roundTrip(const Bytes &input, int level = 9, int workFactor = 0)
{
    const Bytes coded = qktest::compressWhole(input, level, workFactor);
    auto info = qkref::readStream(coded);
    EXPECT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.output, input);
    EXPECT_EQ(info.bytesUsed, coded.size());
    EXPECT_EQ(info.digit, level);
    return info;
}

Bytes repeated(size_t n, uint8_t b) { return Bytes(n, b); }

TEST(Format, FirstRunLengthStage)
{
    struct Case {
        size_t run;
        Bytes stored;
    };
    const Case cases[] = {
        {1, {7}},
        {2, {7, 7}},
        {3, {7, 7, 7}},
        {4, {7, 7, 7, 7, 0}},
        {5, {7, 7, 7, 7, 1}},
        {255, {7, 7, 7, 7, 251}},
        {256, {7, 7, 7, 7, 251, 7}},
        {260, {7, 7, 7, 7, 251, 7, 7, 7, 7, 1}},
    };
    for (const auto &c : cases) {
        const auto info = roundTrip(repeated(c.run, 7));
        ASSERT_EQ(info.blocks.size(), 1u);
        EXPECT_EQ(info.blocks[0].rleBytes, c.stored) << "run of " << c.run;
    }
    // One to three equal bytes: one used value, alphabet of three symbols.
    const auto three = roundTrip(repeated(3, 9));
    EXPECT_EQ(three.blocks[0].usedBytes, 1);
    EXPECT_EQ(three.blocks[0].codeLengths[0].size(), 3u);
    EXPECT_EQ(three.blocks[0].tables, 2);
    // Four equal bytes other than 0: the count byte 0 is a used value too.
    EXPECT_EQ(roundTrip(repeated(4, 9)).blocks[0].usedBytes, 2);
    EXPECT_EQ(roundTrip(repeated(4, 0)).blocks[0].usedBytes, 1);

    // Runs end where the byte changes.
    const Bytes mixed = {1, 1, 1, 1, 1, 2, 2, 3, 3, 3, 3};
    EXPECT_EQ(roundTrip(mixed).blocks[0].rleBytes, (Bytes{1, 1, 1, 1, 1, 2, 2, 3, 3, 3, 3, 0}));
}

// The first run-length stage done the plain way: every run cut at 255, runs
// of 4 or more stored as four bytes and a count.
Bytes plainRunLengthStage(const Bytes &input)
{
    Bytes out;
    for (size_t i = 0; i < input.size();) {
        size_t run = 1;
        while (i + run < input.size() && input[i + run] == input[i] && run < 255) run++;
        if (run < 4) {
            out.insert(out.end(), run, input[i]);
        } else {
            out.insert(out.end(), 4, input[i]);
            out.push_back(static_cast<uint8_t>(run - 4));
        }
        i += run;
    }
    return out;
}

TEST(Format, RunLengthStageOnMixedRunsAndWindows)
{
    // Runs of every length near the stage's edges (1 to 5, 15 to 17, 250 to
    // 260) between stretches of distinct bytes, so that runs start, end and
    // reach 255 at every offset of a 16-byte stretch.
    std::mt19937 rng(11);
    const size_t lengths[] = {1, 2, 3, 4, 5, 15, 16, 17, 31, 250, 254, 255, 256, 259, 260};
    Bytes input;
    while (input.size() < 200000) {
        const size_t run = lengths[rng() % std::size(lengths)];
        input.insert(input.end(), run, static_cast<uint8_t>(rng() % 4));
        for (size_t k = rng() % 24; k > 0; k--) input.push_back(static_cast<uint8_t>(rng()));
    }
    const Bytes whole = qktest::compressWhole(input, 9);
    const auto info = qkref::readStream(whole);
    ASSERT_TRUE(info.ok) << info.error;
    ASSERT_EQ(info.blocks.size(), 1u);
    EXPECT_EQ(info.blocks[0].rleBytes, plainRunLengthStage(input));
    EXPECT_EQ(info.blocks[0].storedCrc, qkref::crcOf(input));
    EXPECT_EQ(info.output, input);

    // Input windows of 1 to 40 bytes leave runs pending across calls; the
    // stream is the same.
    std::mt19937 sizes(12);
    auto window = [&]() { return size_t{1} + sizes() % 40; };
    auto roomy = []() { return size_t{1} << 20; };
    EXPECT_EQ(qktest::compressSliced(input, 9, window, roomy), whole);
}

TEST(Format, BlockCrcCoversTheInputBytes)
{
    // Eight equal bytes are stored as five, but the CRC is over all eight.
    const Bytes eight = repeated(8, 0x41);
    const auto info = roundTrip(eight);
    EXPECT_EQ(info.blocks[0].storedCrc, qkref::crcOf(eight));
    EXPECT_EQ(info.blocks[0].rleBytes.size(), 5u);

    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const auto d = roundTrip(digits);
    EXPECT_EQ(d.blocks[0].storedCrc, 0xFC891918u);
    // One block: the stream CRC is the block CRC rotated from 0.
    EXPECT_EQ(d.storedStreamCrc, 0xFC891918u);
}

TEST(Format, BlockCrcOverEveryLengthAndWindow)
{
    // The input stage folds each call's stretch into the CRC at once, by a
    // faster method from 64 bytes on: every length around its 16-byte steps
    // and that bound, from several offsets into the caller's buffer.
    const Bytes data = qktest::randomBytes(300000, 21);
    for (size_t offset : {0, 1, 7, 13}) {
        for (size_t n = 0; n <= 200; n++) {
            const Bytes input(data.begin() + offset, data.begin() + offset + n);
            const auto info = qkref::readStream(qktest::compressWhole(input, 1));
            ASSERT_TRUE(info.ok) << info.error;
            if (n == 0) continue;
            ASSERT_EQ(info.blocks[0].storedCrc, qkref::crcOf(input))
                << "length " << n << " offset " << offset;
        }
    }
    // Several blocks, and a block gathered over many calls of every size:
    // each stretch starts from the register the one before left.
    const Bytes whole = qktest::compressWhole(data, 1);
    const auto info = qkref::readStream(whole);
    ASSERT_TRUE(info.ok) << info.error;
    ASSERT_EQ(info.blocks.size(), 4u);
    EXPECT_EQ(info.blocks[1].storedCrc, qkref::crcOf(Bytes(data.begin() + 99981, data.begin() + 2 * 99981)));
    std::mt19937 sizes(22);
    auto window = [&]() { return size_t{1} + sizes() % 300; };
    auto roomy = []() { return size_t{1} << 20; };
    EXPECT_EQ(qktest::compressSliced(data, 1, window, roomy), whole);
}

TEST(Format, BlocksFillUpToTheCapacity)
{
    // Level 1 holds 100000 - 19 run-length coded bytes per block before the
    // block is cut. 99981 bytes without runs fill it exactly as the first byte
    // of a run arrives: that run belongs wholly to the next block.
    Bytes input;
    for (size_t i = 0; i < 99981; i++) input.push_back(static_cast<uint8_t>(i % 2 == 0 ? 'a' : 'b'));
    input.insert(input.end(), 20, 'x');
    input.push_back('y');
    const auto info = roundTrip(input, 1);
    ASSERT_EQ(info.blocks.size(), 2u);
    EXPECT_EQ(info.blocks[0].rleBytes.size(), 99981u);
    EXPECT_EQ(info.blocks[0].output, Bytes(input.begin(), input.begin() + 99981));
    EXPECT_EQ(info.blocks[1].rleBytes, (Bytes{'x', 'x', 'x', 'x', 16, 'y'}));
    EXPECT_EQ(info.blocks[1].storedCrc, qkref::crcOf(Bytes(input.begin() + 99981, input.end())));
    // The second block starts where the first one's bits end.
    EXPECT_NE(info.blocks[1].startBit % 8, 0u);

    // Long runs: at most capacity + 9 bytes in a block, never beyond d x 100000.
    Bytes shortRuns;
    for (size_t i = 0; shortRuns.size() < 300000; i++)
        shortRuns.insert(shortRuns.end(), 4 + i % 6, static_cast<uint8_t>(i % 3));
    const auto runs = roundTrip(shortRuns, 1);
    for (const auto &block : runs.blocks) EXPECT_LE(block.rleBytes.size(), 100000u);
    EXPECT_GT(runs.blocks.size(), 1u);
}

// The symbols of a block computed afresh from its sorted bytes: move-to-front
// ranks, zero runs in bijective base two (least significant digit first).
std::vector<int> expectedSymbols(const qkref::BlockInfo &block, std::vector<int> &runLengthsSeen)
{
    bool used[256] = {};
    for (uint8_t b : block.lastColumn) used[b] = true;
    std::vector<int> seq(256, -1);
    std::vector<int> list;
    for (int b = 0, k = 0; b < 256; b++)
        if (used[b]) {
            seq[b] = k++;
            list.push_back(seq[b]);
        }
    std::vector<int> out;
    size_t zeros = 0;
    auto flush = [&]() {
        if (zeros == 0) return;
        if (zeros < runLengthsSeen.size()) runLengthsSeen[zeros]++;
        for (size_t r = zeros; r > 0; r = (r - 1) / 2) out.push_back(r % 2 == 1 ? 0 : 1);
        zeros = 0;
    };
    for (uint8_t b : block.lastColumn) {
        const int x = seq[b];
        if (list[0] == x) {
            zeros++;
            continue;
        }
        flush();
        const auto it = std::find(list.begin(), list.end(), x);
        const int rank = static_cast<int>(it - list.begin());
        list.erase(it);
        list.insert(list.begin(), x);
        out.push_back(rank + 1);
    }
    flush();
    out.push_back(static_cast<int>(list.size()) + 1);
    return out;
}

TEST(Format, MoveToFrontAndZeroRuns)
{
    std::vector<int> runLengthsSeen(8, 0);
    // Shallow, then deep, then shallow ranks in sorted order: text (bytes
    // below 0x80), random bytes 0x80..0xEF, and a repeated pattern of
    // 0xF0..0xFF, each many thousand positions long, so the coder's list
    // changes its form in both directions within one block.
    Bytes mixed = qktest::textBytes(30000, 4);
    for (uint8_t b : qktest::randomBytes(40000, 5, 0x70)) mixed.push_back(static_cast<uint8_t>(0x80 + b));
    for (size_t i = 0; i < 30000; i++) mixed.push_back(static_cast<uint8_t>(0xF0 + i * 7 % 16));
    const std::vector<Bytes> inputs = {qktest::textBytes(60000, 1), qktest::runBytes(40000, 2),
                                       qktest::randomBytes(5000, 3, 3), Bytes{5, 5, 5}, mixed};
    for (const auto &input : inputs) {
        const auto info = roundTrip(input);
        for (const auto &block : info.blocks)
            EXPECT_EQ(block.symbols, expectedSymbols(block, runLengthsSeen));
    }
    // The samples hold zero runs of every length 1 to 7.
    for (size_t z = 1; z <= 7; z++) EXPECT_GT(runLengthsSeen[z], 0) << "no zero run of " << z;

    // Digits of the run lengths 1 to 7: 0; 1; 0 0; 1 0; 0 1; 1 1; 0 0 0.
    const std::vector<std::vector<int>> digits = {{0}, {1}, {0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 0, 0}};
    for (size_t z = 1; z <= 7; z++) {
        std::vector<int> d;
        for (size_t r = z; r > 0; r = (r - 1) / 2) d.push_back(r % 2 == 1 ? 0 : 1);
        EXPECT_EQ(d, digits[z - 1]);
    }
}

int tablesFor(size_t symbols)
{
    if (symbols < 200) return 2;
    if (symbols < 600) return 3;
    if (symbols < 1200) return 4;
    if (symbols < 2400) return 5;
    return 6;
}

TEST(Format, TableCountAndBlockFields)
{
    // Both sides of every boundary of the rule. These samples sort without a
    // zero run, so n - 1 bytes give n symbols.
    const struct {
        size_t symbols;
        int tables;
    } boundaries[] = {{199, 2}, {200, 3}, {599, 3}, {600, 4}, {1199, 4}, {1200, 5}, {2399, 5}, {2400, 6}};
    for (const auto &b : boundaries) {
        const auto info = roundTrip(qktest::randomBytes(b.symbols - 1, 1, 200));
        ASSERT_EQ(info.blocks.size(), 1u);
        ASSERT_EQ(info.blocks[0].symbols.size(), b.symbols) << "the sample misses the boundary";
        EXPECT_EQ(info.blocks[0].tables, b.tables) << b.symbols << " symbols";
    }

    bool seen[7] = {};
    for (size_t n = 20; n < 6000; n = n * 5 / 4 + 7) {
        const auto info = roundTrip(qktest::randomBytes(n, static_cast<uint32_t>(n), 200));
        for (const auto &block : info.blocks) {
            EXPECT_EQ(block.tables, tablesFor(block.symbols.size())) << block.symbols.size() << " symbols";
            seen[block.tables] = true;
            EXPECT_FALSE(block.randomised);
            EXPECT_EQ(block.symbols.back(), block.usedBytes + 1);
            EXPECT_EQ(std::count(block.symbols.begin(), block.symbols.end(), block.usedBytes + 1), 1);
            for (const auto &table : block.codeLengths)
                for (int length : table) {
                    EXPECT_GE(length, 1);
                    EXPECT_LE(length, 17);
                }
        }
    }
    for (int t = 2; t <= 6; t++) EXPECT_TRUE(seen[t]) << "no block with " << t << " tables";
}

TEST(Format, SameStreamForEveryWorkFactorAndLevelChangesOnlyTheBlocks)
{
    const Bytes text = qktest::textBytes(120000, 17);
    const Bytes reference = qktest::compressWhole(text, 9, 30);
    // Where no rotations are equal, both sorters give the same order, so the
    // stream does not depend on the work factor.
    for (int wf : {0, 1, 2, 3, 100, 250}) EXPECT_EQ(qktest::compressWhole(text, 9, wf), reference) << wf;
    // Level 2 and above hold this input in one block: only the digit differs.
    for (int level = 2; level <= 8; level++) {
        Bytes coded = qktest::compressWhole(text, level);
        ASSERT_EQ(coded.size(), reference.size());
        EXPECT_EQ(coded[3], '0' + level);
        coded[3] = '9';
        EXPECT_EQ(coded, reference);
    }
    EXPECT_EQ(roundTrip(text, 1).blocks.size(), 2u);
}

TEST(Format, ManyBlocksFoldTheStreamCrc)
{
    Bytes input = qktest::textBytes(250000, 30);
    const Bytes tail = qktest::randomBytes(60000, 31);
    input.insert(input.end(), tail.begin(), tail.end());
    const auto info = roundTrip(input, 1);
    ASSERT_EQ(info.blocks.size(), 4u);
    uint32_t fold = 0;
    for (const auto &block : info.blocks) fold = ((fold << 1) | (fold >> 31)) ^ block.storedCrc;
    EXPECT_EQ(info.storedStreamCrc, fold);
}

TEST(Format, RepetitiveInputs)
{
    // Inputs that drive the main sort into its budget and the fallback sort.
    roundTrip(repeated(3000000, 0), 9);
    roundTrip(qktest::runBytes(1000000, 40), 9, 1);
    Bytes pattern;
    for (int i = 0; i < 400000; i++) pattern.push_back(static_cast<uint8_t>("abcab"[i % 5]));
    roundTrip(pattern, 5);
}

std::string captureCompression(const Bytes &input, int level, int verbosity)
{
    testing::internal::CaptureStderr();
    qktest::compressWhole(input, level, 0, verbosity);
    return testing::internal::GetCapturedStderr();
}

size_t countOf(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST(Format, Diagnostics)
{
    EXPECT_EQ(captureCompression(qktest::textBytes(1000, 1), 1, 1), "");

    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(captureCompression(digits, 1, 2),
              "    block 1: crc = 0xfc891918, combined CRC = 0xfc891918, size = 9\n"
              "    final combined CRC = 0xfc891918\n   ");
    EXPECT_EQ(captureCompression({}, 1, 2), "    final combined CRC = 0x00000000\n   ");

    const Bytes input = qktest::textBytes(250000, 3);
    const std::string two = captureCompression(input, 1, 2);
    EXPECT_EQ(countOf(two, "    block "), 3u);
    EXPECT_EQ(countOf(two, "    final combined CRC = 0x"), 1u);

    const std::string three = captureCompression(qktest::randomBytes(5000, 3, 200), 1, 3);
    EXPECT_EQ(countOf(three, " in block, "), 1u);
    EXPECT_EQ(countOf(three, " after MTF & 1-2 coding, "), 1u);
    EXPECT_EQ(countOf(three, "      initial group "), 6u);  // 6 tables for this block
    for (int pass = 1; pass <= 4; pass++)
        EXPECT_EQ(countOf(three, "      pass " + std::to_string(pass) + ": size is "), 1u);
    EXPECT_EQ(countOf(three, "      bytes: mapping "), 1u);
    EXPECT_EQ(countOf(three, ", selectors "), 1u);
    EXPECT_EQ(countOf(three, "code lengths "), 1u);
    EXPECT_EQ(countOf(three, "codes "), 1u);
    EXPECT_NE(three.find("      initial group 6, [0 .. "), std::string::npos);
}

Bytes readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(Format, CorpusSamplesRoundTrip)
{
    const std::string dir = std::string(QK_SHARED_DIR) + "/corpus/";
    if (!std::ifstream(dir + "licenses.txt")) GTEST_SKIP() << "no corpus at " << dir;
    for (const char *name : {"licenses.txt", "nettle-manual.html", "repeat-runs.bin"}) {
        const Bytes data = readFile(dir + name);
        ASSERT_FALSE(data.empty()) << name;
        roundTrip(data, 9);
    }
}

}  // namespace

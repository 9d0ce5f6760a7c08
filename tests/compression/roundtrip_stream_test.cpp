// SPDX-License-Identifier: MIT
// Round trips through the library's own compressor and decompressor on the
// stream interface: every level, both decoding modes, every slicing down to
// one byte per call on both sides, block boundaries, flushes and concatenated
// streams with different level digits.
#include <gtest/gtest.h>

#include <random>

#include "compress_helpers.h"
#include "decode_helpers.h"
#include "qklib.h"

namespace {

using qktest::Bytes;

void expectRoundTrip(const Bytes &stream, const Bytes &data)
{
    for (int small = 0; small <= 1; small++) {
        const qkdec::Outcome o = qkdec::decode(stream, small);
        EXPECT_EQ(o.code, QK_STREAM_END) << "small " << small;
        EXPECT_EQ(o.consumed, stream.size());
        EXPECT_TRUE(o.out == data) << "small " << small << ": " << o.out.size() << " bytes instead of "
                                   << data.size();
    }
}

TEST(RoundTrip, EveryLevelBothModes)
{
    // Long enough for several blocks at the low levels.
    const Bytes text = qktest::textBytes(260000, 1);
    const Bytes runs = qktest::runBytes(150000, 2);
    const Bytes random = qktest::randomBytes(120000, 3);
    for (int level = 1; level <= 9; level++) {
        SCOPED_TRACE(level);
        for (const Bytes *data : {&text, &runs, &random}) {
            const Bytes stream = qktest::compressWhole(*data, level);
            ASSERT_FALSE(stream.empty());
            EXPECT_EQ(stream[3], '0' + level);
            expectRoundTrip(stream, *data);
        }
    }
}

TEST(RoundTrip, SmallAndEdgeInputs)
{
    std::vector<Bytes> inputs = {{},
                                 {0},
                                 Bytes(3, 'a'),
                                 Bytes(4, 'a'),
                                 Bytes(4, 0),
                                 Bytes(5, 'a'),
                                 Bytes(255, 'b'),
                                 Bytes(256, 'b'),
                                 Bytes(259, 'b'),
                                 Bytes(260, 'b'),
                                 Bytes(100000, 'c')};
    Bytes all;
    for (int rep = 0; rep < 3; rep++)
        for (int v = 0; v < 256; v++) all.push_back(uint8_t(v));
    inputs.push_back(all);
    for (const Bytes &data : inputs) {
        SCOPED_TRACE(data.size());
        for (int level : {1, 9}) expectRoundTrip(qktest::compressWhole(data, level), data);
    }
}

// Both sides one byte per call, and both sides in uneven slices: the same
// stream and the same bytes back, whatever the slicing.
TEST(RoundTrip, EverySlicingDownToOneByte)
{
    const Bytes data = qktest::textBytes(30000, 4);
    const Bytes whole = qktest::compressWhole(data, 1);
    const Bytes bytewise = qktest::compressSliced(
        data, 1, [] { return size_t(1); }, [] { return size_t(1); });
    EXPECT_EQ(bytewise, whole);
    std::mt19937 rng(5);
    const Bytes uneven = qktest::compressSliced(
        data, 1, [&] { return 1 + rng() % 5000; }, [&] { return 1 + rng() % 300; });
    EXPECT_EQ(uneven, whole);

    for (int small = 0; small <= 1; small++) {
        qkdec::Outcome o = qkdec::decode(whole, small, 1, 1);
        EXPECT_EQ(o.code, QK_STREAM_END);
        EXPECT_EQ(o.out, data);
        for (size_t in : {size_t(2), size_t(3), size_t(7), size_t(4999)}) {
            for (size_t out : {size_t(1), size_t(2), size_t(255), size_t(256), size_t(65536)}) {
                o = qkdec::decode(whole, small, in, out);
                EXPECT_EQ(o.code, QK_STREAM_END) << in << " " << out;
                EXPECT_EQ(o.out, data) << in << " " << out;
            }
        }
    }
}

// A long run (4 + 251 bytes from one count byte) written across many calls,
// and across a block boundary.
TEST(RoundTrip, RunsAcrossWindowsAndBlocks)
{
    Bytes data;
    for (int k = 0; k < 3000; k++) data.insert(data.end(), size_t(200 + k % 300), uint8_t('a' + k % 5));
    ASSERT_GT(data.size(), 700000u);
    const Bytes stream = qktest::compressWhole(data, 1);
    std::mt19937 rng(6);
    for (int small = 0; small <= 1; small++) {
        const qkdec::Outcome o = qkdec::decodeSliced(
            stream, small, [&] { return 1 + rng() % 9; }, [&] { return 1 + rng() % 97; });
        EXPECT_EQ(o.code, QK_STREAM_END);
        EXPECT_TRUE(o.out == data);
    }
}

// Compresses `data` with a QK_FLUSH after each of the cut points.
Bytes compressWithFlushes(const Bytes &data, int level, const std::vector<size_t> &cuts)
{
    qktest::StreamGuard g;
    EXPECT_EQ(QK2_qkCompressInit(&g.stream, level, 0, 0), QK_OK);
    Bytes out;
    std::vector<char> window(777);
    size_t done = 0;
    auto run = [&](size_t upTo, int action) {
        g.stream.nextIn = reinterpret_cast<const char *>(data.data() + done);
        g.stream.availIn = unsigned(upTo - done);
        done = upTo;
        for (;;) {
            g.stream.nextOut = window.data();
            g.stream.availOut = unsigned(window.size());
            const int r = QK2_qkCompress(&g.stream, action);
            out.insert(out.end(), window.begin(), window.begin() + long(window.size() - g.stream.availOut));
            if (action == QK_FLUSH && r == QK_RUN_OK) return;
            if (action == QK_FINISH && r == QK_STREAM_END) return;
            EXPECT_EQ(r, action == QK_FLUSH ? QK_FLUSH_OK : QK_FINISH_OK);
            if (r < 0) return;
        }
    };
    for (size_t cut : cuts) run(cut, QK_FLUSH);
    run(data.size(), QK_FINISH);
    return out;
}

TEST(RoundTrip, Flushes)
{
    const Bytes data = qktest::textBytes(250000, 7);
    // Flushes at odd places, one twice in a row (an empty block), one at the
    // very start and one at the end.
    const std::vector<size_t> cuts = {0, 1, 1000, 1000, 99999, 100000, 123457, 249999, 250000};
    for (int level : {1, 2, 9}) {
        SCOPED_TRACE(level);
        const Bytes stream = compressWithFlushes(data, level, cuts);
        EXPECT_NE(stream, qktest::compressWhole(data, level));
        expectRoundTrip(stream, data);
        for (int small = 0; small <= 1; small++) {
            const qkdec::Outcome o = qkdec::decode(stream, small, 3, 1);
            EXPECT_EQ(o.code, QK_STREAM_END);
            EXPECT_TRUE(o.out == data);
        }
    }
}

// Streams one after another, each with its own digit and stream CRC: each
// decoder stops at its stream's last byte and a new one takes the rest.
TEST(RoundTrip, ConcatenatedStreamsWithDifferentDigits)
{
    const std::vector<std::pair<int, Bytes>> parts = {{1, qktest::textBytes(150000, 8)},
                                                      {9, qktest::randomBytes(3000, 9)},
                                                      {5, {}},
                                                      {2, qktest::runBytes(50000, 10)},
                                                      {1, Bytes{42}}};
    Bytes all;
    for (const auto &[level, data] : parts) {
        const Bytes s = qktest::compressWhole(data, level);
        all.insert(all.end(), s.begin(), s.end());
    }
    for (int small = 0; small <= 1; small++) {
        size_t offset = 0;
        for (const auto &[level, data] : parts) {
            SCOPED_TRACE(std::to_string(level) + " at " + std::to_string(offset));
            ASSERT_EQ(all[offset + 3], '0' + level);
            const Bytes rest(all.begin() + long(offset), all.end());
            const qkdec::Outcome o = qkdec::decode(rest, small, 1000, 4096);
            EXPECT_EQ(o.code, QK_STREAM_END);
            EXPECT_TRUE(o.out == data);
            offset += size_t(o.consumed);
        }
        EXPECT_EQ(offset, all.size());
    }
}

}  // namespace

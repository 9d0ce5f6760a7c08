// SPDX-License-Identifier: MIT
// Threaded decompression against the one-threaded stream: for the same stream
// and the same slicing, the bytes written, the final result and (at the end of
// a stream) the bytes consumed must be the same for every thread count, for
// valid streams and damaged ones, for streams whose block data holds the
// block signature or a whole other stream at a bit offset, and through the
// file-handle interface with concatenated streams and trailing bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "compress_helpers.h"
#include "qklib.h"
#include "stream_builder.h"
#include "stream_reference.h"

namespace {

using qktest::Bytes;
namespace fs = std::filesystem;

using qktest::kSanitized;

struct Outcome {
    int code = QK_OK;  // last result; QK_OK when the input ran out mid-stream
    Bytes out;
    uint64_t consumed = 0;
};

// Window sizes for the input and the output, one per call.
struct Slicing {
    const char *name;
    size_t inMin, inMax;
    size_t outMin, outMax;
};

constexpr Slicing kWhole{"whole", SIZE_MAX, SIZE_MAX, 1 << 24, 1 << 24};
constexpr Slicing kOneByteIn{"one-byte input", 1, 1, 1 << 16, 1 << 16};
constexpr Slicing kOneByteOut{"one-byte output", 4096, 4096, 1, 1};
constexpr Slicing kRandom{"random slices", 1, 9000, 1, 70000};

// Decodes `stream` (threads 0: QK2_qkDecompressInit) until it ends, fails, or
// the input is used up; every QK_OK must have used up one of its windows.
Outcome decodeWith(const Bytes &stream, int threads, int small, const Slicing &slicing, uint32_t seed = 1)
{
    std::mt19937 rng(seed);
    auto pick = [&](size_t lo, size_t hi) { return lo == hi ? lo : lo + rng() % (hi - lo + 1); };
    QkStream s;
    std::memset(&s, 0, sizeof s);
    const int init = threads == 0 ? QK2_qkDecompressInit(&s, 0, small)
                                  : QK2_qkDecompressInitThreads(&s, 0, small, threads);
    EXPECT_EQ(init, QK_OK);
    Outcome o;
    if (init != QK_OK) return o;
    size_t given = 0;
    std::vector<char> window;
    s.nextIn = reinterpret_cast<const char *>(stream.data());
    for (;;) {
        if (s.availIn == 0) {
            const size_t n = std::min(pick(slicing.inMin, slicing.inMax), stream.size() - given);
            s.nextIn = reinterpret_cast<const char *>(stream.data() + given);
            s.availIn = static_cast<unsigned>(n);
            given += n;
        }
        window.resize(pick(slicing.outMin, slicing.outMax));
        s.nextOut = window.data();
        s.availOut = static_cast<unsigned>(window.size());
        const unsigned inputGiven = s.availIn;
        o.code = QK2_qkDecompress(&s);
        o.out.insert(o.out.end(), window.begin(), window.begin() + long(window.size() - s.availOut));
        if (o.code != QK_OK) break;
        EXPECT_TRUE(s.availIn == 0 || s.availOut == 0) << "QK_OK with both windows left";
        if (s.availIn > 0 && s.availOut > 0) break;
        // The stream is cut short when a call without new input cannot go on.
        if (given == stream.size() && s.availIn == 0 && s.availOut > 0 && inputGiven == 0) break;
    }
    o.consumed = (uint64_t(s.totalInHi32) << 32) | s.totalInLo32;
    EXPECT_EQ((uint64_t(s.totalOutHi32) << 32) | s.totalOutLo32, o.out.size());
    EXPECT_EQ(QK2_qkDecompressEnd(&s), QK_OK);
    return o;
}

// The threaded streams give what the one-threaded one gives; returns that.
Outcome expectSameAsOneThread(const Bytes &stream, int small, const Slicing &slicing,
                              std::initializer_list<int> threadCounts = {2, 3, 8})
{
    const Outcome serial = decodeWith(stream, 0, small, slicing);
    for (int threads : threadCounts) {
        const Outcome threaded = decodeWith(stream, threads, small, slicing);
        SCOPED_TRACE(testing::Message() << threads << " threads, small " << small << ", " << slicing.name);
        EXPECT_EQ(threaded.code, serial.code);
        EXPECT_EQ(threaded.out.size(), serial.out.size());
        EXPECT_TRUE(threaded.out == serial.out);
        // Mid-stream and at a failure the threaded stream may have taken input ahead.
        if (serial.code == QK_STREAM_END) {
            EXPECT_EQ(threaded.consumed, serial.consumed);
        }
    }
    return serial;
}

// The stream for `input`, coded on four threads (the same bytes as on one).
Bytes compress(const Bytes &input, int level) { return qktest::compressWhole(input, level, 0, 0, 4); }

// Several blocks of each shape: text, incompressible bytes, and long runs
// whose output is many times the block (more than a worker buffers).
struct Sample {
    const char *name;
    Bytes input;
    int level;
};

const std::vector<Sample> &samples()
{
    static const std::vector<Sample> all = [] {
        std::vector<Sample> v;
        v.push_back({"text level 1", qktest::textBytes(450000, 7), 1});
        v.push_back({"random level 1", qktest::randomBytes(260000, 8), 1});
        v.push_back({"runs level 1", qktest::runBytes(3000000, 9), 1});
        v.push_back({"text level 9", qktest::textBytes(2000000, 10), 9});
        return v;
    }();
    return all;
}

TEST(DecompressThreads, GeneratedStreamsDecodeAsOnOneThread)
{
    for (const Sample &sample : samples()) {
        const Bytes stream = compress(sample.input, sample.level);
        for (int small : {0, 1}) {
            SCOPED_TRACE(sample.name);
            const Outcome serial = expectSameAsOneThread(stream, small, kWhole);
            EXPECT_EQ(serial.code, QK_STREAM_END);
            EXPECT_TRUE(serial.out == sample.input);
            EXPECT_EQ(serial.consumed, stream.size());
            expectSameAsOneThread(stream, small, kRandom, {2, 8});
        }
    }
}

TEST(DecompressThreads, OneByteWindows)
{
    // Three level-1 blocks, small enough for a call per byte.
    const Bytes input = qktest::textBytes(330000, 21);
    const Bytes stream = compress(input, 1);
    for (const Slicing &slicing : {kOneByteIn, kOneByteOut}) {
        const Outcome serial = expectSameAsOneThread(stream, 0, slicing, {2, 3});
        EXPECT_EQ(serial.code, QK_STREAM_END);
        EXPECT_TRUE(serial.out == input);
    }
}

TEST(DecompressThreads, InitChoosesAndChecks)
{
    QkStream s;
    std::memset(&s, 0, sizeof s);
    EXPECT_EQ(QK2_qkDecompressInitThreads(&s, 0, 0, -1), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkDecompressInitThreads(&s, 0, 2, 4), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkDecompressInitThreads(&s, 5, 0, 4), QK_PARAM_ERROR);
    // One thread and diagnostics at verbosity 2 give the plain stream, whose
    // only allocation at Init is its state.
    for (int threads : {0, 1}) {
        qktest::CountingAllocator counter;
        counter.attach(s);
        ASSERT_EQ(QK2_qkDecompressInitThreads(&s, 0, 0, threads), QK_OK);
        EXPECT_EQ(counter.allocations, 1);
        EXPECT_EQ(QK2_qkDecompressEnd(&s), QK_OK);
    }
}

// Everything a stream allocates while it decodes `stream` whole (all of it
// stays allocated until the end), checking the output.
long long bytesAllocated(const Bytes &stream, const Bytes &expected, int threads, int small)
{
    qktest::CountingAllocator counter;
    QkStream s;
    std::memset(&s, 0, sizeof s);
    counter.attach(s);
    EXPECT_EQ(QK2_qkDecompressInitThreads(&s, 0, small, threads), QK_OK);
    s.nextIn = reinterpret_cast<const char *>(stream.data());
    s.availIn = static_cast<unsigned>(stream.size());
    Bytes out(expected.size() + 1);
    s.nextOut = reinterpret_cast<char *>(out.data());
    s.availOut = static_cast<unsigned>(out.size());
    int code = QK2_qkDecompress(&s);
    if (code == QK_OK) code = QK2_qkDecompress(&s);
    EXPECT_EQ(code, QK_STREAM_END);
    EXPECT_EQ(out.size() - s.availOut, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    EXPECT_EQ(QK2_qkDecompressEnd(&s), QK_OK);
    EXPECT_EQ(counter.releases, counter.allocations);
    return counter.bytes;
}

// At the largest block size a threaded stream allocates at most threads x
// what the one-threaded stream allocates + 16 MB, in both modes and at
// thread counts where each candidate's decoder no longer fits one per thread.
TEST(DecompressThreads, MemoryWithinThreadsTimesOneStreamPlus16MB)
{
    const Bytes input = qktest::textBytes(kSanitized ? 200000 : 2000000, 4);
    const Bytes stream = compress(input, 9);
    for (int small : {0, 1}) {
        const long long one = bytesAllocated(stream, input, 0, small);
        for (int threads : {2, 8, 9, 15, 32}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, small " << small);
            EXPECT_LE(bytesAllocated(stream, input, threads, small), threads * one + 16000000);
        }
    }
}

// Every allocation of a threaded stream, at Init and when the header is read,
// may fail: the failure is QK_MEM_ERROR and everything is given back.
TEST(DecompressThreads, AllocationFailuresAreReportedAndReleased)
{
    const Bytes stream = compress(qktest::textBytes(150000, 3), 1);
    int total = 0;
    {
        qktest::CountingAllocator counter;
        QkStream s;
        std::memset(&s, 0, sizeof s);
        counter.attach(s);
        ASSERT_EQ(QK2_qkDecompressInitThreads(&s, 0, 0, 3), QK_OK);
        s.nextIn = reinterpret_cast<const char *>(stream.data());
        s.availIn = static_cast<unsigned>(stream.size());
        Bytes out(200000);
        s.nextOut = reinterpret_cast<char *>(out.data());
        s.availOut = static_cast<unsigned>(out.size());
        // The call that brings the input may leave work running; the next does it all.
        int code = QK2_qkDecompress(&s);
        if (code == QK_OK) code = QK2_qkDecompress(&s);
        EXPECT_EQ(code, QK_STREAM_END);
        EXPECT_EQ(QK2_qkDecompressEnd(&s), QK_OK);
        total = counter.allocations;
        EXPECT_EQ(counter.releases, total);
    }
    ASSERT_GT(total, 10);
    for (int failAt = 1; failAt <= total; failAt++) {
        SCOPED_TRACE(testing::Message() << "allocation " << failAt);
        qktest::CountingAllocator counter;
        counter.failAt = failAt;
        QkStream s;
        std::memset(&s, 0, sizeof s);
        counter.attach(s);
        const int init = QK2_qkDecompressInitThreads(&s, 0, 0, 3);
        if (init == QK_OK) {
            s.nextIn = reinterpret_cast<const char *>(stream.data());
            s.availIn = static_cast<unsigned>(stream.size());
            Bytes out(200000);
            s.nextOut = reinterpret_cast<char *>(out.data());
            s.availOut = static_cast<unsigned>(out.size());
            EXPECT_EQ(QK2_qkDecompress(&s), QK_MEM_ERROR);
            EXPECT_EQ(QK2_qkDecompressEnd(&s), QK_OK);
        } else {
            EXPECT_EQ(init, QK_MEM_ERROR);
            EXPECT_EQ(s.state, nullptr);
        }
        EXPECT_EQ(counter.releases, counter.allocations - 1);
    }
}

// The first bit offset at or after `from` where the 48 bits of `pattern` are.
uint64_t findBits(const Bytes &stream, const Bytes &pattern, uint64_t from)
{
    uint64_t want = 0;
    for (int i = 0; i < 6; i++) want = (want << 8) | pattern[size_t(i)];
    for (uint64_t bit = from; bit + 48 <= stream.size() * 8; bit++) {
        uint64_t v = 0;
        for (uint64_t k = bit; k < bit + 48; k++) v = (v << 1) | ((stream[k / 8] >> (7 - k % 8)) & 1u);
        if (v == want) return bit;
    }
    return 0;
}

// A valid one-block stream whose symbol data carries `payload` as it is, from
// an odd bit offset: table 0 gives each of the symbols 0 .. 255 an 8-bit code,
// so every payload byte decodes as one symbol, and table 1 or 2 ends the block
// (which one sets the offset's parity). The block CRC is that of the block's
// output; the filler after the payload is chosen so that the block's
// run-length coded bytes do not end inside a run.
Bytes streamCarrying(const Bytes &payload)
{
    for (uint32_t pad = 0; pad < 200; pad++) {
        for (int endTable : {1, 2}) {
            qkbuild::Block b;
            b.used.fill(true);
            b.tableCount = 3;
            std::vector<int> eight(258, 8);
            eight[256] = eight[257] = 9;  // left without a code behind the 256 codes of 8 bits
            std::vector<int> ending(258, 9);
            ending[0] = ending[1] = ending[257] = 2;
            b.lengths = {eight, ending, ending};
            Bytes body = payload;
            while (body.size() % 50 != 0 || body.size() == payload.size())
                body.push_back(static_cast<uint8_t>(2 + (body.size() * 7 + pad) % 250));
            b.symbols.assign(body.begin(), body.end());
            b.symbols.push_back(257);
            b.selectorRanks.assign(body.size() / 50, 0);
            b.selectorRanks.push_back(endTable);
            const Bytes trial = qkbuild::buildStream({b});
            if (findBits(trial, payload, 100) % 2 == 0) continue;
            // The one-threaded decoder writes the whole block before it finds
            // the CRC wrong.
            const Outcome o = decodeWith(trial, 0, 0, kWhole);
            b.crc = qkref::crcOf(o.out);
            const Bytes stream = qkbuild::buildStream({b});
            if (qkref::readStream(stream).ok) return stream;
        }
    }
    ADD_FAILURE() << "no filler gives a valid block";
    return {};
}

TEST(DecompressThreads, SignaturesInsideBlockDataChangeNothing)
{
    std::vector<std::pair<const char *, Bytes>> cases;
    cases.push_back(
        {"block signature", Bytes(qkbuild::kBlockSignature.begin(), qkbuild::kBlockSignature.end())});
    cases.push_back({"end signature and CRC", {0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 1, 2, 3, 4}});
    // A whole valid stream of several blocks: a false start that decodes
    // cleanly, block after block, up to its own trailer.
    const Bytes inner = compress(qktest::textBytes(260000, 5), 1);
    cases.push_back({"whole stream", inner});
    for (const auto &[name, payload] : cases) {
        SCOPED_TRACE(name);
        const Bytes stream = streamCarrying(payload);
        for (int small : {0, 1}) {
            const Outcome serial = expectSameAsOneThread(stream, small, kWhole);
            EXPECT_EQ(serial.code, QK_STREAM_END);
            expectSameAsOneThread(stream, small, kRandom, {2, 4});
        }
        // The same stream followed by a real one: the chain passes the false
        // trailer and still stops exactly at the first stream's end.
        Bytes two = stream;
        const Bytes second = compress(qktest::textBytes(1000, 6), 1);
        two.insert(two.end(), second.begin(), second.end());
        const Outcome serial = expectSameAsOneThread(two, 0, kWhole);
        EXPECT_EQ(serial.code, QK_STREAM_END);
        EXPECT_EQ(serial.consumed, stream.size());
    }
}

// Damage of every kind gives the same bytes and the same result as on one
// thread: truncation at many points, flipped bits anywhere, a block CRC, the
// stream CRC.
TEST(DecompressThreads, DamagedStreamsFailAsOnOneThread)
{
    Bytes input = qktest::textBytes(500000, 11);
    const Bytes runs = qktest::runBytes(400000, 12);
    input.insert(input.end(), runs.begin(), runs.end());
    const Bytes stream = compress(input, 1);
    const qkref::StreamInfo info = qkref::readStream(stream);
    ASSERT_TRUE(info.ok);
    ASSERT_GE(info.blocks.size(), 6u);

    std::vector<std::pair<std::string, Bytes>> damaged;
    for (size_t k = 0; k < 24; k++) {
        const size_t cut = k * (stream.size() - 1) / 23;
        damaged.push_back(
            {"truncated at " + std::to_string(cut), Bytes(stream.begin(), stream.begin() + long(cut))});
    }
    for (size_t cut : {stream.size() - 1, stream.size() - 5, stream.size() - 10})
        damaged.push_back(
            {"truncated at " + std::to_string(cut), Bytes(stream.begin(), stream.begin() + long(cut))});
    std::mt19937 rng(99);
    for (int k = 0; k < 24; k++) {
        Bytes d = stream;
        const size_t bit = rng() % (d.size() * 8);
        d[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        damaged.push_back({"bit " + std::to_string(bit) + " flipped", d});
    }
    for (size_t k : {size_t{0}, size_t{3}, info.blocks.size() - 1}) {
        // The block CRC follows the 48-bit signature.
        Bytes d = stream;
        const uint64_t bit = info.blocks[k].startBit + 48 + 7;
        d[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        damaged.push_back({"CRC of block " + std::to_string(k), d});
    }
    {
        Bytes d = stream;
        d[d.size() - 2] ^= 0x10;
        damaged.push_back({"stream CRC", d});
    }
    for (const auto &[name, d] : damaged) {
        SCOPED_TRACE(name);
        const Outcome serial = expectSameAsOneThread(d, 0, kWhole, {2, 8});
        EXPECT_NE(serial.code, QK_STREAM_END);
        expectSameAsOneThread(d, 1, kRandom, {3});
    }
}

// The program's way of reading: one handle per stream, each seeded with the
// bytes the one before read past its stream's end.
struct HandleOutcome {
    Bytes out;
    std::vector<int> ends;  // the result that ended each handle
    std::vector<Bytes> unused;
};

HandleOutcome readHandles(const Bytes &file, int threads)
{
    HandleOutcome o;
    FILE *f = fmemopen(const_cast<uint8_t *>(file.data()), file.size(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "fmemopen";
        return o;
    }
    Bytes seed;
    for (int streams = 0; streams < 10; streams++) {
        int error = QK_OK;
        QkFileHandle *h = QK2_qkReadOpenThreads(&error, f, 0, 0, seed.empty() ? nullptr : seed.data(),
                                                static_cast<int>(seed.size()), threads);
        if (h == nullptr) {
            o.ends.push_back(error);
            break;
        }
        char buffer[7000];
        do {
            const int n = QK2_qkRead(&error, h, buffer, sizeof buffer);
            o.out.insert(o.out.end(), buffer, buffer + std::max(n, 0));
        } while (error == QK_OK);
        o.ends.push_back(error);
        if (error != QK_STREAM_END) {
            QK2_qkReadClose(&error, h);
            break;
        }
        void *unused = nullptr;
        unsigned count = 0;
        QK2_qkReadGetUnused(&error, h, &unused, &count);
        EXPECT_EQ(error, QK_OK);
        seed.assign(static_cast<uint8_t *>(unused), static_cast<uint8_t *>(unused) + count);
        o.unused.push_back(seed);
        QK2_qkReadClose(&error, h);
        if (seed.empty() && std::feof(f)) break;
    }
    std::fclose(f);
    return o;
}

TEST(DecompressThreads, ConcatenatedStreamsThroughHandles)
{
    const Bytes a = compress(qktest::textBytes(420000, 31), 1);
    const Bytes b = compress(qktest::randomBytes(3000, 32), 3);
    const Bytes c = compress(qktest::runBytes(700000, 33), 2);
    const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 's', 't', 'r', 'e', 'a', 'm'};
    std::vector<std::pair<const char *, Bytes>> files;
    auto join = [](std::initializer_list<const Bytes *> parts) {
        Bytes all;
        for (const Bytes *p : parts) all.insert(all.end(), p->begin(), p->end());
        return all;
    };
    files.push_back({"three streams", join({&a, &b, &c})});
    files.push_back({"three streams and garbage", join({&a, &b, &c, &garbage})});
    files.push_back({"stream and garbage", join({&c, &garbage})});
    for (const auto &[name, file] : files) {
        SCOPED_TRACE(name);
        const HandleOutcome serial = readHandles(file, 0);
        EXPECT_GE(serial.ends.size(), 2u);
        for (int threads : {2, 5}) {
            const HandleOutcome threaded = readHandles(file, threads);
            EXPECT_TRUE(threaded.out == serial.out);
            EXPECT_EQ(threaded.ends, serial.ends);
            EXPECT_TRUE(threaded.unused == serial.unused);
        }
    }
}

TEST(DecompressThreads, CorpusDecodesAsOnOneThread)
{
    const fs::path corpus = fs::path(QK_SHARED_DIR) / "corpus";
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no shared corpus at " << corpus;
    int files = 0;
    for (const auto &entry : fs::directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
        if (kSanitized && entry.file_size() > (size_t(2) << 20)) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        const Bytes stream = compress(input, 9);
        const Outcome serial = expectSameAsOneThread(stream, 0, kWhole, {2, 3, 8});
        EXPECT_EQ(serial.code, QK_STREAM_END);
        EXPECT_TRUE(serial.out == input);
        files++;
    }
    EXPECT_GT(files, 0);
}

}  // namespace

// SPDX-License-Identifier: MIT
// Malformed streams, each built field by field so that exactly one field is
// wrong, each with the result the decoder must give. Every fixture is decoded
// in fast and small mode, with whole windows and one byte at a time, and all
// four runs must agree on the result and on the bytes written.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decode_helpers.h"
#include "qklib.h"
#include "stream_builder.h"

namespace {

using qkbuild::Block;
using qkbuild::Bytes;

Bytes sample()
{
    const std::string text = "abracadabra, a cadaver arcade; barbara had a bad bar. aaaaaaaaaaaa!";
    return Bytes(text.begin(), text.end());
}

Block sampleBlock() { return qkbuild::referenceBlock(sample()); }

// Header and one block with no trailer, for faults found before the block ends.
Bytes headerAndBlock(const Block &b, uint8_t digit = '9')
{
    qkbuild::BitWriter w;
    for (uint8_t c : {uint8_t('Q'), uint8_t('K'), uint8_t('h'), digit}) w.byte(c);
    qkbuild::writeBlock(w, b);
    return w.bytes();
}

// Input windows alternating between short and long, so that reads resume
// with many bits in hand and then find plenty of input.
qkdec::Outcome decodeAlternating(const Bytes &stream, int small, size_t shortWindow)
{
    size_t call = 0;
    return qkdec::decodeSliced(
        stream, small, [&] { return call++ % 2 ? 9 : shortWindow; }, [&] { return size_t(1 + call % 5); });
}

// Decodes several ways and checks that they agree; returns the whole-window outcome.
qkdec::Outcome decodeAllWays(const Bytes &stream)
{
    const qkdec::Outcome ref = qkdec::decode(stream, 0);
    const qkdec::Outcome others[] = {qkdec::decode(stream, 1), qkdec::decode(stream, 0, 1, 1),
                                     qkdec::decode(stream, 1, 1, 1), decodeAlternating(stream, 0, 1),
                                     decodeAlternating(stream, 1, 2)};
    for (const auto &o : others) {
        EXPECT_EQ(o.code, ref.code);
        EXPECT_EQ(o.out, ref.out);
        EXPECT_EQ(o.consumed, ref.consumed);
    }
    return ref;
}

struct Case {
    std::string name;
    std::function<Bytes()> build;
    int expected;
};

Bytes patched(Bytes b, size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

// A block over bytes 'a' and 'b' with flat 2-bit codes, for the length limit.
Block twoByteBlock(std::vector<int> symbols, uint32_t crc = 0)
{
    Block b;
    b.used['a'] = true;
    b.used['b'] = true;
    b.symbols = std::move(symbols);
    b.crc = crc;
    b.useOneCode(std::vector<int>(4, 2));
    return b;
}

// A valid block with exactly `count` symbols, found among short inputs over
// three letters.
Block blockWithSymbols(size_t count)
{
    for (uint32_t seed = 1;; seed++) {
        Bytes data;
        uint32_t x = seed;
        for (size_t n = 0; n < 3 * count; n++) {
            x = x * 1103515245u + 12345u;
            data.push_back(uint8_t('a' + (x >> 16) % 3));
            Block b = qkbuild::referenceBlock(data);
            if (b.symbols.size() == count) return b;
            if (b.symbols.size() > count) break;
        }
    }
}

std::vector<int> withRun(std::vector<int> before, uint64_t run, std::vector<int> after)
{
    qkbuild::appendZeroRun(before, run);
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

std::vector<Case> cases()
{
    std::vector<Case> c;
    const Bytes valid = qkbuild::buildStream({sampleBlock()});

    // Stream header: only these are magic errors.
    for (size_t at = 0; at < 3; at++)
        c.push_back({"magic byte " + std::to_string(at + 1), [=] { return patched(valid, at, 'q'); },
                     QK_DATA_ERROR_MAGIC});
    c.push_back({"digit 0", [=] { return patched(valid, 3, '0'); }, QK_DATA_ERROR_MAGIC});
    c.push_back({"digit colon", [=] { return patched(valid, 3, ':'); }, QK_DATA_ERROR_MAGIC});

    // Signatures.
    for (size_t k = 0; k < 6; k++) {
        c.push_back({"block signature byte " + std::to_string(k + 1),
                     [=] {
                         Block b = sampleBlock();
                         b.signature[k] ^= 0x10;
                         return qkbuild::buildStream({b});
                     },
                     QK_DATA_ERROR});
        c.push_back({"end signature byte " + std::to_string(k + 1),
                     [=] {
                         qkbuild::Trailer t;
                         t.signature[k] ^= 0x01;
                         return qkbuild::buildStream({sampleBlock()}, '9', t);
                     },
                     QK_DATA_ERROR});
    }

    // Byte map, table and selector counts, selector ranks.
    c.push_back({"no byte values used",
                 [] {
                     Block b = sampleBlock();
                     b.used.fill(false);
                     return headerAndBlock(b);
                 },
                 QK_DATA_ERROR});
    for (int tables : {0, 1, 7}) {
        c.push_back({"table count " + std::to_string(tables),
                     [=] {
                         Block b = sampleBlock();
                         b.tableCount = tables;
                         return headerAndBlock(b);
                     },
                     QK_DATA_ERROR});
    }
    c.push_back({"selector count 0",
                 [] {
                     Block b = sampleBlock();
                     b.selectorCount = 0;
                     return headerAndBlock(b);
                 },
                 QK_DATA_ERROR});
    for (int tables : {2, 6}) {
        c.push_back({"selector rank equal to table count " + std::to_string(tables),
                     [=] {
                         qkbuild::RefOptions opt;
                         opt.tableCount = tables;
                         Block b = qkbuild::referenceBlock(sample(), opt);
                         b.selectorRanks.back() = tables;
                         return headerAndBlock(b);
                     },
                     QK_DATA_ERROR});
        c.push_back({"selector rank one below table count " + std::to_string(tables),
                     [=] {
                         qkbuild::RefOptions opt;
                         opt.tableCount = tables;
                         Block b = qkbuild::referenceBlock(sample(), opt);
                         b.selectorRanks.push_back(tables - 1);  // a surplus selector, never used
                         return qkbuild::buildStream({b});
                     },
                     QK_STREAM_END});
    }

    // Code lengths: the range test comes before every bit, so these fail even
    // though the stream ends right after the offending step.
    auto lengthCase = [&](const std::string &name, std::vector<bool> bits, int expected) {
        c.push_back({name,
                     [=] {
                         Block b = sampleBlock();
                         b.rawTables = bits;
                         b.rawSymbols = std::vector<bool>{};
                         return headerAndBlock(b);
                     },
                     expected});
    };
    {
        std::vector<bool> bits;
        qkbuild::appendBits(bits, 5, 0);
        qkbuild::appendBits(bits, 2, 2);  // would lengthen to 1
        lengthCase("start length 0", bits, QK_DATA_ERROR);
    }
    {
        std::vector<bool> bits;
        qkbuild::appendBits(bits, 5, 21);
        qkbuild::appendBits(bits, 2, 3);  // would shorten to 20
        lengthCase("start length 21", bits, QK_DATA_ERROR);
    }
    {
        std::vector<bool> bits;
        qkbuild::appendBits(bits, 5, 20);
        qkbuild::appendBits(bits, 2, 2);  // 21
        lengthCase("length stepped up to 21", bits, QK_DATA_ERROR);
    }
    {
        std::vector<bool> bits;
        qkbuild::appendBits(bits, 5, 1);
        qkbuild::appendBits(bits, 2, 3);  // 0
        lengthCase("length stepped down to 0", bits, QK_DATA_ERROR);
    }
    {
        std::vector<bool> bits;
        qkbuild::appendBits(bits, 5, 20);
        qkbuild::appendBits(bits, 1, 0);
        // The same prefix that is legal: the reader now waits for more input.
        lengthCase("length 20 accepted", bits, QK_OK);
    }
    c.push_back({"lengths from 1 to 20 decode",
                 [] {
                     Block b = sampleBlock();
                     // Table 1 is never selected but is read and built; it
                     // covers every accepted length.
                     std::vector<int> &len = b.lengths[1];
                     for (size_t i = 0; i < len.size(); i++) len[i] = 1 + int(i % 20);
                     return qkbuild::buildStream({b});
                 },
                 QK_STREAM_END});

    // Codes: a value no code of length 1..20 has.
    c.push_back({"code outside the table",
                 [] {
                     Block b;
                     b.used['z'] = true;  // A = 3
                     b.symbols = {0, 2};
                     b.useOneCode({2, 2, 2});  // codes 00, 01, 10; 11... is none
                     std::vector<bool> bits(64, true);
                     b.rawSymbols = bits;
                     return headerAndBlock(b);
                 },
                 QK_DATA_ERROR});

    // Origin index.
    c.push_back({"origin equal to block length",
                 [] {
                     Block b = sampleBlock();
                     b.origin = uint32_t(qkbuild::rle1(sample()).size());
                     return qkbuild::buildStream({b});
                 },
                 QK_DATA_ERROR});
    c.push_back({"origin just below block length decodes (to other bytes)",
                 [] {
                     Block b = sampleBlock();
                     b.origin = uint32_t(qkbuild::rle1(sample()).size() - 1);
                     return qkbuild::buildStream({b});
                 },
                 QK_DATA_ERROR /* block CRC */});
    // 4 header + 6 signature + 4 CRC bytes, 1 + 24 bits: the origin ends in byte 18.
    c.push_back({"origin limit + 11, refused before the byte map",
                 [] {
                     Block b = sampleBlock();
                     b.origin = 100000 * 9 + 11;
                     Bytes s = qkbuild::buildStream({b});
                     s.resize(18);
                     return s;
                 },
                 QK_DATA_ERROR});
    c.push_back({"origin limit + 10 passes the first test",
                 [] {
                     Block b = sampleBlock();
                     b.origin = 100000 * 9 + 10;
                     Bytes s = qkbuild::buildStream({b});
                     s.resize(18);
                     return s;
                 },
                 QK_OK});
    c.push_back({"origin limit + 10 fails at the block end",
                 [] {
                     Block b = sampleBlock();
                     b.origin = 100000 * 9 + 10;
                     return qkbuild::buildStream({b});
                 },
                 QK_DATA_ERROR});

    // Symbols.
    c.push_back({"end of block first",
                 [] {
                     Block b;
                     b.used['a'] = true;
                     b.symbols = {2};
                     b.useOneCode({2, 2, 1});
                     return qkbuild::buildStream({b});
                 },
                 QK_DATA_ERROR});
    c.push_back({"group past the last selector",
                 [] {
                     // The first copy leaves a usable selector behind the
                     // second copy's only one, so only the count test stops it.
                     Block full = blockWithSymbols(51);
                     full.useOneCode(full.lengths[0]);  // both tables alike
                     Block cut = full;
                     cut.selectorRanks.resize(1);
                     return qkbuild::buildStream({full, cut});
                 },
                 QK_DATA_ERROR});
    c.push_back({"fifty symbols with one selector",
                 [] {
                     Block b = blockWithSymbols(50);
                     EXPECT_EQ(b.selectorRanks.size(), 1u);
                     return qkbuild::buildStream({b});
                 },
                 QK_STREAM_END});

    // Block length limit with digit 1 (100000 bytes). The run-length coded
    // bytes a^99999 b sort to the last column b a^99999 with origin 0.
    {
        Bytes coded(99999, 'a');
        coded.push_back('b');
        const Bytes expect = *qkbuild::unrle1(coded);
        const uint32_t crc = qkbuild::crc32(expect);
        c.push_back({"block of exactly the limit",
                     [=] {
                         return qkbuild::buildStream({twoByteBlock(withRun({2, 2}, 99998, {3}), crc)}, '1');
                     },
                     QK_STREAM_END});
        c.push_back({"zero run one past the limit",
                     [=] {
                         return qkbuild::buildStream({twoByteBlock(withRun({2, 2}, 99999, {3}), crc)}, '1');
                     },
                     QK_DATA_ERROR});
        c.push_back({"byte one past the limit",
                     [=] {
                         return qkbuild::buildStream({twoByteBlock(withRun({}, 100000, {2, 3}), crc)}, '1');
                     },
                     QK_DATA_ERROR});
    }

    // A zero run of 2^32 + 3 needs 32 digits; taken modulo 2^32 it would be a
    // run of 3, and the stream would then be valid.
    {
        const Bytes coded = {'a', 'a', 'a', 'a', 'b'};
        const uint32_t crc = qkbuild::crc32(*qkbuild::unrle1(coded));
        Block honest = qkbuild::blockFromCoded(coded, crc);
        EXPECT_EQ(honest.symbols, (std::vector<int>{2, 2, 0, 0, 3}));
        c.push_back({"zero run of 3 (the honest form)", [=] { return qkbuild::buildStream({honest}); },
                     QK_STREAM_END});
        c.push_back({"zero run of 32 digits",
                     [=] {
                         Block b = honest;
                         b.symbols = withRun({2, 2}, (uint64_t(1) << 32) + 3, {3});
                         EXPECT_EQ(b.symbols.size(), 2u + 32u + 1u);
                         b.selectorRanks.assign((b.symbols.size() + 49) / 50, 0);
                         return qkbuild::buildStream({b});
                     },
                     QK_DATA_ERROR});
    }

    // Output stage: four equal bytes at the very end lack their count byte.
    // The walk then reads past the block's end for the count and the byte
    // after it; the long form goes through the walk's buffered, several-at-
    // once path, and both modes must write the same bytes before the error.
    c.push_back({"missing count byte",
                 [] { return qkbuild::buildStream({qkbuild::blockFromCoded(Bytes(4, 'x'), 0)}); },
                 QK_DATA_ERROR});
    c.push_back({"missing count byte after a long block",
                 [] {
                     Bytes coded;
                     for (int i = 0; i < 9000; i++) coded.push_back(uint8_t('a' + (i * 7 + i / 13) % 26));
                     coded.insert(coded.end(), 4, 'x');
                     return qkbuild::buildStream({qkbuild::blockFromCoded(coded, 0)});
                 },
                 QK_DATA_ERROR});

    // CRCs.
    c.push_back({"block CRC",
                 [] {
                     Block b = sampleBlock();
                     b.crc ^= 0x00010000u;
                     qkbuild::Trailer t;
                     t.crc = qkbuild::foldStreamCrc(0, sampleBlock().crc);
                     return qkbuild::buildStream({b}, '9', t);
                 },
                 QK_DATA_ERROR});
    c.push_back({"stream CRC",
                 [] {
                     qkbuild::Trailer t;
                     t.crc = qkbuild::foldStreamCrc(0, sampleBlock().crc) ^ 0x80000000u;
                     return qkbuild::buildStream({sampleBlock()}, '9', t);
                 },
                 QK_DATA_ERROR});
    c.push_back({"valid sample", [=] { return valid; }, QK_STREAM_END});
    return c;
}

TEST(DecompressMalformed, EachFaultGivesItsResult)
{
    for (const Case &k : cases()) {
        SCOPED_TRACE(k.name);
        const Bytes stream = k.build();
        EXPECT_EQ(decodeAllWays(stream).code, k.expected);
    }
}

// 20-bit codes and bits that are no code: k one bits, then zeros. A read that
// runs out of input keeps up to 19 bits in hand; when it resumes with plenty
// of input, the bits in hand must count in full (losing the leading ones
// would turn them into code 0). Window sizes are chosen so that the first
// symbol read starts and stops at every offset.
TEST(DecompressMalformed, NoCodeAfterAReadThatRanOut)
{
    for (int k = 1; k <= 12; k++) {
        Block b;
        b.used['z'] = true;
        b.symbols = {0, 2};
        b.useOneCode({20, 20, 20});
        std::vector<bool> bits;
        for (int rep = 0; rep < 20; rep++) {
            qkbuild::appendBits(bits, k, (1u << k) - 1);
            qkbuild::appendBits(bits, 20 - k, 0);
        }
        b.rawSymbols = bits;
        const Bytes stream = headerAndBlock(b);
        for (int small = 0; small <= 1; small++) {
            const qkdec::Outcome whole = qkdec::decode(stream, small);
            ASSERT_EQ(whole.code, QK_DATA_ERROR);
            for (size_t first = 20; first <= 30; first++) {
                size_t call = 0;
                const qkdec::Outcome o = qkdec::decodeSliced(
                    stream, small, [&] { return call++ == 0 ? first
                                                : call % 2  ? 9
                                                            : 1; },
                    [] { return size_t(64); });
                EXPECT_EQ(o.code, whole.code) << k << " " << first;
                EXPECT_EQ(o.consumed, whole.consumed) << k << " " << first;
            }
        }
    }
}

// Where a fault is found determines what has been written: the CRC tests come
// after the bytes, the count-byte test at the end of the block's bytes.
TEST(DecompressMalformed, CrcFailuresComeAfterTheBytes)
{
    const Bytes data = sample();
    Block bad = sampleBlock();
    bad.crc ^= 1;
    qkdec::Outcome o = decodeAllWays(qkbuild::buildStream({bad}));
    EXPECT_EQ(o.code, QK_DATA_ERROR);
    EXPECT_EQ(o.out, data);

    // Two good blocks and a wrong stream CRC: both blocks are written first.
    qkbuild::Trailer t;
    t.crc = 0x12345678u;
    o = decodeAllWays(qkbuild::buildStream({sampleBlock(), sampleBlock()}, '9', t));
    EXPECT_EQ(o.code, QK_DATA_ERROR);
    Bytes twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    EXPECT_EQ(o.out, twice);

    // A block error in the second block leaves the first block's bytes out.
    Block second = sampleBlock();
    second.tableCount = 7;
    o = decodeAllWays(qkbuild::buildStream({sampleBlock(), second}));
    EXPECT_EQ(o.code, QK_DATA_ERROR);
    EXPECT_EQ(o.out, data);
}

TEST(DecompressMalformed, TruncationAtEveryByteWaitsForInput)
{
    const Bytes data = sample();
    const Bytes stream = qkbuild::buildStream({sampleBlock(), sampleBlock()});
    for (size_t n = 0; n < stream.size(); n++) {
        SCOPED_TRACE(n);
        const Bytes cut(stream.begin(), stream.begin() + long(n));
        for (int small = 0; small <= 1; small++) {
            const qkdec::Outcome o = qkdec::decode(cut, small, 1, 7);
            EXPECT_EQ(o.code, QK_OK);
            EXPECT_EQ(o.consumed, n);
            // Whatever was written is a prefix of the data.
            Bytes twice = data;
            twice.insert(twice.end(), data.begin(), data.end());
            ASSERT_LE(o.out.size(), twice.size());
            EXPECT_TRUE(std::equal(o.out.begin(), o.out.end(), twice.begin()));

            std::vector<char> dest(2 * data.size() + 16);
            unsigned destLength = unsigned(dest.size());
            EXPECT_EQ(QK2_qkBuffToBuffDecompress(dest.data(), &destLength,
                                                 reinterpret_cast<const char *>(stream.data()), unsigned(n),
                                                 small, 0),
                      QK_UNEXPECTED_EOF);
        }
    }
}

// After an error the stream is unusable, but a caller that goes on calling
// must not make the decoder leave its arrays or overflow a counter: every
// fixture, after its failure, gets more calls with bytes that look like the
// start of further fields (the sanitizer build watches the memory).
TEST(DecompressMalformed, CallsAfterAnErrorStaySafe)
{
    static const uint8_t kJunk[][8] = {{0, 0, 0, 0, 0, 0, 0, 0},
                                       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                       {0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x80, 0x01}};
    for (const Case &k : cases()) {
        if (k.expected >= 0) continue;
        SCOPED_TRACE(k.name);
        const Bytes stream = k.build();
        for (int small = 0; small <= 1; small++) {
            qkdec::DecompressGuard g;
            ASSERT_EQ(QK2_qkDecompressInit(&g.stream, 0, small), QK_OK);
            std::vector<char> out(1 << 16);
            g.stream.nextIn = reinterpret_cast<const char *>(stream.data());
            g.stream.availIn = unsigned(stream.size());
            g.stream.nextOut = out.data();
            g.stream.availOut = unsigned(out.size());
            int r = QK2_qkDecompress(&g.stream);
            while (r == QK_OK && g.stream.availOut == 0) {
                g.stream.nextOut = out.data();
                g.stream.availOut = unsigned(out.size());
                r = QK2_qkDecompress(&g.stream);
            }
            EXPECT_EQ(r, k.expected);
            for (int round = 0; round < 40; round++) {
                g.stream.nextIn = reinterpret_cast<const char *>(kJunk[round % 3]);
                g.stream.availIn = sizeof kJunk[0];
                g.stream.nextOut = out.data();
                g.stream.availOut = unsigned(out.size());
                r = QK2_qkDecompress(&g.stream);
                EXPECT_LE(g.stream.availOut, out.size());
            }
        }
    }
}

// A sorted column that no real sort gives can link its positions in several
// cycles instead of one. Both modes have always walked such a block as one
// chain from the origin, round the origin's cycle only (the small mode
// reverses the links of that cycle alone); with the block CRC of those bytes
// the stream is even valid. That walk is kept, for any slicing.
TEST(DecompressMalformed, LinksInSeveralCyclesAreWalkedAsOneChain)
{
    std::mt19937 rng(11);
    Bytes column(20000);
    for (uint8_t &c : column) c = uint8_t('a' + rng() % 5);
    const uint32_t origin = 777;

    const size_t n = column.size();
    std::vector<uint32_t> starts(256, 0), link(n);
    for (uint8_t c : column) starts[c]++;
    uint32_t sum = 0;
    for (uint32_t &v : starts) sum += std::exchange(v, sum);
    for (size_t i = 0; i < n; i++) link[starts[column[i]]++] = uint32_t(i);
    size_t cycles = 0;
    std::vector<bool> seen(n, false);
    for (size_t i = 0; i < n; i++) {
        if (seen[i]) continue;
        cycles++;
        for (size_t j = i; !seen[j]; j = link[j]) seen[j] = true;
    }
    ASSERT_GT(cycles, 1u);
    Bytes walked;
    for (uint32_t c = link[origin]; walked.size() < n; c = link[c]) walked.push_back(column[c]);
    const std::optional<Bytes> expected = qkbuild::unrle1(walked);
    ASSERT_TRUE(expected.has_value());

    const Bytes stream =
        qkbuild::buildStream({qkbuild::blockFromColumn(column, origin, qkbuild::crc32(*expected))});
    std::mt19937 windows(12);
    for (int small = 0; small <= 1; small++) {
        SCOPED_TRACE(small ? "small" : "fast");
        const qkdec::Outcome runs[] = {
            qkdec::decode(stream, small), qkdec::decode(stream, small, 1, 1),
            qkdec::decodeSliced(
                stream, small, [&] { return 1 + windows() % 700; }, [&] { return 1 + windows() % 300; })};
        for (const qkdec::Outcome &o : runs) {
            EXPECT_EQ(o.code, QK_STREAM_END);
            EXPECT_TRUE(o.out == *expected);
        }
    }
}

}  // namespace

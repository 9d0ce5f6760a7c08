// SPDX-License-Identifier: MIT
// A slow, plain reader of the compressed stream format, kept inside the tests
// as an independent check of the writer: it parses every field bit by bit,
// decodes the symbols with a (length, code) lookup, undoes move-to-front and
// zero runs, inverts the rotation sort and the first run-length stage, checks
// both CRCs, and records the structure of every block so that tests can look
// at the fields the writer chose. It shares nothing with the library except
// the CRC rule.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qkref {

// Parses a whole compressed stream held in memory and rebuilds its input, keeping the intermediate
// results of each block for inspection. readStream draws all fields through one BitReader, so its
// position is the sole cursor and the fields must be read in stream order. A block is collected in
// a BlockInfo and joins StreamInfo after its own CRC has matched. The first error stops the parse
// with ok still false and a reason in error, while blocks and output accepted before it stay in
// the result.
inline uint32_t crcStep(uint32_t crc, uint8_t byte)
{
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int i = 0; i < 8; i++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : (crc << 1);
    return crc;
}

// Starts from all ones and complements at the end. Bits enter from the top, without reflection, so
// a table for the reflected CRC-32 would give other values.
inline uint32_t crcOf(const std::vector<uint8_t> &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) crc = crcStep(crc, b);
    return ~crc;
}

struct BlockInfo {
    uint64_t startBit = 0;  // bit offset of the block signature in the stream
    uint32_t storedCrc = 0;
    bool randomised = false;
    uint32_t originIndex = 0;
    int usedBytes = 0;      // U
    int tables = 0;         // T
    int selectorCount = 0;  // S
    std::vector<int> selectors;
    std::vector<std::vector<int>> codeLengths;  // [table][symbol]
    std::vector<int> symbols;                   // end-of-block included
    std::vector<uint8_t> lastColumn;            // the sorted block's preceding bytes
    std::vector<uint8_t> rleBytes;              // run-length coded block bytes
    std::vector<uint8_t> output;                // the block's input bytes
};

// A caller must look at ok first: storedStreamCrc and bytesUsed are filled in after the last
// block, so they stay zero when a block fails.
struct StreamInfo {
    bool ok = false;
    std::string error;
    int digit = 0;
    std::vector<BlockInfo> blocks;
    uint32_t storedStreamCrc = 0;
    uint32_t computedStreamCrc = 0;
    std::vector<uint8_t> output;
    size_t bytesUsed = 0;  // stream length in bytes, padding included
};

// Holds a reference to the data, so the vector must outlive the reader and keep its contents.
class BitReader {
  public:
    explicit BitReader(const std::vector<uint8_t> &data) : data_(data) {}
    // Reads the most significant bit first, so the byte 0x51 yields 0, 1, 0, 1 and so on. n may be
    // at most 32, or the early bits are shifted out. On false the cursor stands at the end of the
    // data and value holds a partial result.
    bool get(int n, uint32_t &value)
    {
        value = 0;
        for (int i = 0; i < n; i++) {
            if (pos_ >= data_.size() * 8) return false;
            const int bit = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
            value = (value << 1) | static_cast<uint32_t>(bit);
            pos_++;
        }
        return true;
    }
    uint64_t position() const { return pos_; }

  private:
    const std::vector<uint8_t> &data_;
    uint64_t pos_ = 0;
};

inline StreamInfo readStream(const std::vector<uint8_t> &data)
{
    StreamInfo info;
    BitReader in(data);
    uint32_t v = 0;
    auto fail = [&](const std::string &why) {
        info.error = why;
        return info;
    };

    for (uint32_t expected : {0x51u, 0x4Bu, 0x68u}) {
        if (!in.get(8, v) || v != expected) return fail("bad magic");
    }
    if (!in.get(8, v) || v < '1' || v > '9') return fail("bad level digit");
    info.digit = static_cast<int>(v - '0');
    // The digit scales the limit from 100,000 to 900,000 bytes, counted after the first run-length
    // stage and not in input bytes.
    const size_t blockLimit = static_cast<size_t>(info.digit) * 100000;

    uint32_t streamCrc = 0;
    for (;;) {
        const uint64_t startBit = in.position();
        uint64_t signature = 0;
        // The 48-bit signature is gathered by bytes because get fills 32 bits at most. Blocks are
        // not aligned, so it may start at any bit.
        for (int i = 0; i < 6; i++) {
            if (!in.get(8, v)) return fail("truncated signature");
            signature = (signature << 8) | v;
        }
        // An end signature directly after the header is valid: the stream then has no blocks and
        // its CRC must be 0.
        if (signature == 0x177245385090ull) break;
        if (signature != 0x314159265359ull) return fail("bad block signature");

        BlockInfo block;
        block.startBit = startBit;
        if (!in.get(32, block.storedCrc)) return fail("truncated crc");
        if (!in.get(1, v)) return fail("truncated flag");
        block.randomised = v != 0;
        if (!in.get(24, block.originIndex)) return fail("truncated origin");

        bool used[256] = {};
        bool ranges[16] = {};
        for (bool &r : ranges) {
            if (!in.get(1, v)) return fail("truncated map");
            r = v != 0;
        }
        // Ranges whose flag is clear have no bits in the stream, so reading 16 for them would
        // shift all later fields. Byte 0x61 has its flag at k = 6, m = 1.
        for (int k = 0; k < 16; k++) {
            if (!ranges[k]) continue;
            for (int m = 0; m < 16; m++) {
                if (!in.get(1, v)) return fail("truncated map");
                used[k * 16 + m] = v != 0;
            }
        }
        std::vector<uint8_t> seqToByte;
        for (int b = 0; b < 256; b++)
            if (used[b]) seqToByte.push_back(static_cast<uint8_t>(b));
        block.usedBytes = static_cast<int>(seqToByte.size());
        if (block.usedBytes == 0) return fail("no bytes used");
        // With U used bytes, symbols 0 and 1 are zero-run digits, 2 to U stand for list ranks 1 to
        // U - 1, and U + 1 ends the block.
        const int alphabet = block.usedBytes + 2;

        if (!in.get(3, v) || v < 2 || v > 6) return fail("bad table count");
        block.tables = static_cast<int>(v);
        if (!in.get(15, v) || v < 1) return fail("bad selector count");
        block.selectorCount = static_cast<int>(v);
        std::vector<int> tableList;
        for (int t = 0; t < block.tables; t++) tableList.push_back(t);
        for (int g = 0; g < block.selectorCount; g++) {
            int rank = 0;
            // The rank is in unary, ones closed by a zero, and refers to a move-to-front list of
            // tables. With three tables the first bits 110 give rank 2, hence table 2, and the
            // list becomes 2, 0, 1.
            for (;;) {
                if (!in.get(1, v)) return fail("truncated selector");
                if (v == 0) break;
                if (++rank >= block.tables) return fail("selector rank too high");
            }
            const int table = tableList[rank];
            tableList.erase(tableList.begin() + rank);
            tableList.insert(tableList.begin(), table);
            block.selectors.push_back(table);
        }

        std::vector<std::map<std::pair<int, uint32_t>, int>> decode(block.tables);
        block.codeLengths.assign(block.tables, std::vector<int>(alphabet));
        for (int t = 0; t < block.tables; t++) {
            if (!in.get(5, v)) return fail("truncated lengths");
            int length = static_cast<int>(v);
            // Lengths are differences: 0 accepts the current length, 10 adds one and 11 takes one
            // away. length carries over from symbol to symbol, and the range check is repeated
            // after each step.
            for (int sym = 0; sym < alphabet; sym++) {
                for (;;) {
                    if (length < 1 || length > 20) return fail("code length out of range");
                    if (!in.get(1, v)) return fail("truncated lengths");
                    if (v == 0) break;
                    if (!in.get(1, v)) return fail("truncated lengths");
                    length += v == 0 ? 1 : -1;
                }
                block.codeLengths[t][sym] = length;
            }
            // Canonical codes: by length, then by symbol.
            uint32_t code = 0;
            // Lengths 2, 1, 2 give symbol 1 the code 0, then symbols 0 and 2 the codes 10 and 11.
            // The shift must happen even for lengths no symbol uses.
            for (int len = 1; len <= 20; len++) {
                for (int sym = 0; sym < alphabet; sym++)
                    if (block.codeLengths[t][sym] == len) decode[t][{len, code++}] = sym;
                code <<= 1;
            }
        }

        // Symbols, undoing zero runs and move-to-front as they come.
        std::vector<uint8_t> list;
        for (int i = 0; i < block.usedBytes; i++) list.push_back(static_cast<uint8_t>(i));
        std::vector<uint8_t> &tt = block.rleBytes;
        uint64_t run = 0;
        uint64_t weight = 1;
        const int endOfBlock = block.usedBytes + 1;
        for (size_t index = 0;; index++) {
            // A selector covers 50 symbols, with run digits and the end symbol counted too.
            const size_t group = index / 50;
            if (group >= block.selectors.size()) return fail("missing selector");
            const int table = block.selectors[group];
            uint32_t code = 0;
            int len = 0;
            int symbol = -1;
            while (symbol < 0) {
                if (!in.get(1, v)) return fail("truncated symbols");
                code = (code << 1) | v;
                len++;
                // The length is part of the key because 0 and 00 have the same numeric value.
                auto it = decode[table].find({len, code});
                if (it != decode[table].end()) symbol = it->second;
                if (len > 20) return fail("code too long");
            }
            block.symbols.push_back(symbol);
            if (symbol <= 1) {
                // Run digits have weights 1, 2, 4 and so on, and symbol 0 counts its weight once,
                // symbol 1 twice. The symbols 0, 1 therefore mean 1 + 4 = 5 repeats. The limit
                // check also stops weight from overflowing.
                run += weight * static_cast<uint64_t>(symbol + 1);
                weight *= 2;
                if (run > blockLimit) return fail("zero run too long");
                continue;
            }
            // The pending run is written before the end test, so a run that closes the block is
            // kept. It repeats the front entry and leaves the list unchanged.
            for (; run > 0; run--) tt.push_back(seqToByte[list[0]]);
            weight = 1;
            if (symbol == endOfBlock) break;
            const int rank = symbol - 1;
            const uint8_t entry = list[rank];
            list.erase(list.begin() + rank);
            list.insert(list.begin(), entry);
            tt.push_back(seqToByte[entry]);
            if (tt.size() > blockLimit) return fail("block too long");
        }
        // Rounds up, so 51 symbols need 2 selectors. Too few are caught in the loop above; this
        // rejects surplus ones.
        if (block.selectorCount != static_cast<int>((block.symbols.size() + 49) / 50))
            return fail("selector count does not match the symbols");
        const size_t n = tt.size();
        // Also rejects an empty block, since no index is below n = 0.
        if (block.originIndex >= n) return fail("origin index out of range");

        // Inverse rotation sort.
        std::vector<uint32_t> start(257, 0);
        for (uint8_t b : tt) start[b + 1]++;
        for (int b = 1; b <= 256; b++) start[b] += start[b - 1];
        std::vector<uint32_t> next(n);
        // After the prefix sums start[b] is the number of bytes smaller than b, so this stable
        // pass links each sorted row to the place of its first byte in the last column. For
        // "nnbaaa" with origin 3, next is 3, 4, 5, 2, 0, 1 and the walk spells "banana".
        for (size_t i = 0; i < n; i++) next[start[tt[i]]++] = static_cast<uint32_t>(i);
        std::vector<uint8_t> rle(n);
        uint32_t p = next[block.originIndex];
        for (size_t k = 0; k < n; k++) {
            rle[k] = tt[p];
            p = next[p];
        }
        // tt refers to block.rleBytes, so the column must be copied before the next line
        // overwrites it.
        block.lastColumn = tt;
        tt = rle;  // keep the run-length coded bytes in block order

        // First run-length stage.
        for (size_t i = 0; i < n;) {
            const uint8_t b = rle[i];
            size_t same = 1;
            while (same < 4 && i + same < n && rle[i + same] == b) same++;
            // Four equal bytes are always followed by a count of further repeats: a, a, a, a, 3
            // gives seven. A fifth equal byte is thus read as a count.
            if (same == 4) {
                if (i + 4 >= n) return fail("run without count byte");
                const int count = 4 + rle[i + 4];
                block.output.insert(block.output.end(), count, b);
                i += 5;
            } else {
                block.output.insert(block.output.end(), same, b);
                i += same;
            }
        }
        const uint32_t crc = crcOf(block.output);
        if (crc != block.storedCrc) return fail("block crc mismatch");
        // Rotating before the exclusive or makes the result depend on block order.
        streamCrc = ((streamCrc << 1) | (streamCrc >> 31)) ^ crc;
        info.output.insert(info.output.end(), block.output.begin(), block.output.end());
        // The move comes last because it may empty block.output, which the line above copies.
        info.blocks.push_back(std::move(block));
    }

    if (!in.get(32, info.storedStreamCrc)) return fail("truncated stream crc");
    info.computedStreamCrc = streamCrc;
    if (info.storedStreamCrc != streamCrc) return fail("stream crc mismatch");
    // Up to seven zero bits fill the last byte. Data after it is not read, and bytesUsed lets a
    // caller detect it.
    while (in.position() % 8 != 0) {
        if (!in.get(1, v) || v != 0) return fail("non-zero padding");
    }
    info.bytesUsed = static_cast<size_t>(in.position() / 8);
    info.ok = true;
    return info;
}

}  // namespace qkref

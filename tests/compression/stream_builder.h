// SPDX-License-Identifier: MIT
// Test-side writer of compressed streams, independent of the library's coder.
//
// It builds streams field by field, so a test can change exactly one field and
// show which check catches it, and it carries a slow, plainly written reference
// coder (rotation sort by prefix doubling, move-to-front, bijective zero runs,
// textbook Huffman lengths) that turns bytes into a valid block description.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

namespace qkbuild {

using Bytes = std::vector<uint8_t>;

// Most significant bit first, bytes filled from 0x80 down, zero padding at the end.
class BitWriter {
  public:
    void bits(int n, uint32_t value)
    {
        for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1u);
    }
    void bit(unsigned b)
    {
        if (count_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= uint8_t(0x80u >> (count_ % 8));
        ++count_;
    }
    void byte(uint8_t b) { bits(8, b); }
    void u32(uint32_t v) { bits(32, v); }
    void append(const std::vector<bool> &raw)
    {
        for (bool b : raw) bit(b);
    }
    size_t bitLength() const { return count_; }
    const Bytes &bytes() const { return bytes_; }

  private:
    Bytes bytes_;
    size_t count_ = 0;
};

// Raw bit strings for fields a test wants to write by hand.
inline std::vector<bool> bitString(std::initializer_list<int> bs)
{
    std::vector<bool> v;
    for (int b : bs) v.push_back(b != 0);
    return v;
}
inline void appendBits(std::vector<bool> &v, int n, uint32_t value)
{
    for (int i = n - 1; i >= 0; --i) v.push_back(((value >> i) & 1u) != 0);
}

// Bit-at-a-time CRC, deliberately unlike the library's table-driven one.
inline uint32_t crcStep(uint32_t reg, uint8_t byte)
{
    reg ^= uint32_t(byte) << 24;
    for (int k = 0; k < 8; ++k) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : (reg << 1);
    return reg;
}
inline uint32_t crc32(const Bytes &data)
{
    uint32_t reg = 0xFFFFFFFFu;
    for (uint8_t b : data) reg = crcStep(reg, b);
    return ~reg;
}
inline uint32_t foldStreamCrc(uint32_t stream, uint32_t block)
{
    return ((stream << 1) | (stream >> 31)) ^ block;
}

// First run-length stage: pieces of at most 255 equal bytes; 4..255 become four
// copies and a count byte.
inline Bytes rle1(const Bytes &in)
{
    Bytes out;
    size_t i = 0;
    while (i < in.size()) {
        size_t j = i;
        while (j < in.size() && in[j] == in[i] && j - i < 255) ++j;
        size_t len = j - i;
        if (len < 4) {
            out.insert(out.end(), len, in[i]);
        } else {
            out.insert(out.end(), 4, in[i]);
            out.push_back(uint8_t(len - 4));
        }
        i = j;
    }
    return out;
}

// Inverse of rle1 as a reader must do it; nullopt when the bytes end straight
// after four equal bytes.
inline std::optional<Bytes> unrle1(const Bytes &in)
{
    Bytes out;
    size_t i = 0;
    while (i < in.size()) {
        uint8_t c = in[i];
        size_t j = i;
        while (j < in.size() && in[j] == c && j - i < 4) ++j;
        out.insert(out.end(), j - i, c);
        if (j - i == 4) {
            if (j == in.size()) return std::nullopt;
            out.insert(out.end(), in[j], c);
            ++j;
        }
        i = j;
    }
    return out;
}

// Sorted rotations by prefix doubling; returns the start positions in sorted order.
inline std::vector<uint32_t> sortRotations(const Bytes &b)
{
    const size_t n = b.size();
    std::vector<uint32_t> sa(n), rank(n), tmp(n);
    std::iota(sa.begin(), sa.end(), 0u);
    for (size_t i = 0; i < n; ++i) rank[i] = b[i];
    for (size_t k = 1;; k *= 2) {
        auto key = [&](uint32_t i) { return std::make_pair(rank[i], rank[(i + k) % n]); };
        std::sort(sa.begin(), sa.end(), [&](uint32_t x, uint32_t y) { return key(x) < key(y); });
        tmp[sa[0]] = 0;
        for (size_t i = 1; i < n; ++i) tmp[sa[i]] = tmp[sa[i - 1]] + (key(sa[i - 1]) < key(sa[i]) ? 1 : 0);
        rank = tmp;
        if (rank[sa[n - 1]] == n - 1 || k >= n) break;
    }
    return sa;
}

// Textbook Huffman lengths (ties by insertion order); flat lengths if any would exceed 17.
inline std::vector<int> huffmanLengths(const std::vector<uint32_t> &freq)
{
    const size_t a = freq.size();
    std::vector<int> parent(2 * a, -1);
    using Node = std::pair<uint64_t, int>;
    std::priority_queue<Node, std::vector<Node>, std::greater<Node>> q;
    for (size_t i = 0; i < a; ++i) q.push({uint64_t(freq[i] ? freq[i] : 1), int(i)});
    int next = int(a);
    while (q.size() > 1) {
        Node x = q.top();
        q.pop();
        Node y = q.top();
        q.pop();
        parent[x.second] = next;
        parent[y.second] = next;
        q.push({x.first + y.first, next++});
    }
    std::vector<int> len(a);
    int longest = 0;
    for (size_t i = 0; i < a; ++i) {
        int d = 0;
        for (int p = int(i); parent[p] >= 0; p = parent[p]) ++d;
        len[i] = d;
        longest = std::max(longest, d);
    }
    if (longest > 17) {
        int flat = 1;
        while ((size_t(1) << flat) < a) ++flat;
        std::fill(len.begin(), len.end(), flat);
    }
    return len;
}

// Canonical code values from lengths: shortest first, symbols in order within a length.
inline std::vector<uint32_t> canonicalCodes(const std::vector<int> &len)
{
    std::vector<uint32_t> code(len.size(), 0);
    int lo = 32, hi = 0;
    for (int l : len) lo = std::min(lo, l), hi = std::max(hi, l);
    uint32_t value = 0;
    for (int n = lo; n <= hi; ++n) {
        for (size_t i = 0; i < len.size(); ++i)
            if (len[i] == n) code[i] = value++;
        value <<= 1;
    }
    return code;
}

inline constexpr std::array<uint8_t, 6> kBlockSignature = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
inline constexpr std::array<uint8_t, 6> kEndSignature = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

// One block, field by field, as it will be written. Every field may be changed
// by a test before writing.
struct Block {
    std::array<uint8_t, 6> signature = kBlockSignature;
    uint32_t crc = 0;
    bool randomised = false;
    uint32_t origin = 0;
    std::array<bool, 256> used{};
    int tableCount = 2;                           // written in 3 bits
    std::optional<int> selectorCount;             // written in 15 bits; default: selectorRanks.size()
    std::vector<int> selectorRanks;               // unary codes as written
    std::vector<std::vector<int>> lengths;        // per table, one per symbol
    std::optional<std::vector<bool>> rawTables;   // replaces the code-length tables
    std::vector<int> symbols;                     // end-of-block included
    std::optional<std::vector<bool>> rawSymbols;  // replaces the symbol data

    int usedCount() const { return int(std::count(used.begin(), used.end(), true)); }
    int alphabet() const { return usedCount() + 2; }
    int endSymbol() const { return usedCount() + 1; }

    // Tables named by the selectors, undoing their move-to-front coding.
    std::vector<int> selectorTables() const
    {
        std::vector<int> list(static_cast<size_t>(std::max(tableCount, 1)));
        std::iota(list.begin(), list.end(), 0);
        std::vector<int> out;
        for (int r : selectorRanks) {
            if (r >= int(list.size())) {
                out.push_back(0);
                continue;
            }
            int t = list[size_t(r)];
            list.erase(list.begin() + r);
            list.insert(list.begin(), t);
            out.push_back(t);
        }
        return out;
    }
    // Same lengths in every table, one group per 50 symbols, table 0 throughout.
    void useOneCode(const std::vector<int> &len, int tables = 2)
    {
        tableCount = tables;
        lengths.assign(size_t(tables), len);
        selectorRanks.assign((symbols.size() + 49) / 50, 0);
        selectorCount.reset();
    }
};

inline void writeBlock(BitWriter &w, const Block &b)
{
    for (uint8_t c : b.signature) w.byte(c);
    w.u32(b.crc);
    w.bits(1, b.randomised ? 1 : 0);
    w.bits(24, b.origin);
    std::array<bool, 16> range{};
    for (int v = 0; v < 256; ++v)
        if (b.used[size_t(v)]) range[size_t(v / 16)] = true;
    for (bool r : range) w.bits(1, r ? 1 : 0);
    for (int k = 0; k < 16; ++k)
        if (range[size_t(k)])
            for (int m = 0; m < 16; ++m) w.bits(1, b.used[size_t(16 * k + m)] ? 1 : 0);
    w.bits(3, uint32_t(b.tableCount));
    w.bits(15, uint32_t(b.selectorCount.value_or(int(b.selectorRanks.size()))));
    for (int r : b.selectorRanks) {
        for (int i = 0; i < r; ++i) w.bits(1, 1);
        w.bits(1, 0);
    }
    if (b.rawTables) {
        w.append(*b.rawTables);
    } else {
        for (const auto &len : b.lengths) {
            int cur = len.empty() ? 1 : len[0];
            w.bits(5, uint32_t(cur));
            for (int l : len) {
                for (; cur < l; ++cur) w.bits(2, 2);
                for (; cur > l; --cur) w.bits(2, 3);
                w.bits(1, 0);
            }
        }
    }
    if (b.rawSymbols) {
        w.append(*b.rawSymbols);
        return;
    }
    std::vector<std::vector<uint32_t>> codes;
    for (const auto &len : b.lengths) codes.push_back(canonicalCodes(len));
    std::vector<int> tables = b.selectorTables();
    for (size_t i = 0; i < b.symbols.size(); ++i) {
        size_t g = i / 50;
        size_t t = g < tables.size() ? size_t(tables[g]) : 0;
        if (t >= b.lengths.size()) t = 0;
        int s = b.symbols[i];
        w.bits(b.lengths[t][size_t(s)], codes[t][size_t(s)]);
    }
}

struct Trailer {
    std::array<uint8_t, 6> signature = kEndSignature;
    std::optional<uint32_t> crc;  // default: the fold of the block CRCs
};

inline Bytes buildStream(const std::vector<Block> &blocks, uint8_t digit = '9',
                         const Trailer &trailer = Trailer{})
{
    BitWriter w;
    w.byte('Q');
    w.byte('K');
    w.byte('h');
    w.byte(digit);
    uint32_t combined = 0;
    for (const Block &b : blocks) {
        writeBlock(w, b);
        combined = foldStreamCrc(combined, b.crc);
    }
    for (uint8_t c : trailer.signature) w.byte(c);
    w.u32(trailer.crc.value_or(combined));
    return w.bytes();
}

// Zero-run digits for r repetitions, least significant first.
inline void appendZeroRun(std::vector<int> &symbols, uint64_t r)
{
    while (r > 0) {
        --r;
        symbols.push_back(int(r & 1));
        r >>= 1;
    }
}

struct RefOptions {
    int tableCount = 2;
    // Positions (0-based, in the run-length coded bytes) to flip before sorting,
    // with the randomised flag set; empty means not randomised.
    std::vector<size_t> flips;
    bool randomised = false;
};

// Block whose sorted column (the last byte of each sorted rotation) and
// origin are given as they are, whether or not they come from a real sort;
// its CRC field is `crc`.
inline Block blockFromColumn(const Bytes &column, uint32_t origin, uint32_t crc,
                             const RefOptions &opt = RefOptions{})
{
    Block b;
    b.crc = crc;
    b.randomised = opt.randomised;
    b.origin = origin;
    for (uint8_t c : column) b.used[c] = true;
    std::array<int, 256> seqOf{};
    int u = 0;
    for (int v = 0; v < 256; ++v)
        if (b.used[size_t(v)]) seqOf[size_t(v)] = u++;
    const size_t n = column.size();
    std::vector<int> list(static_cast<size_t>(u));
    std::iota(list.begin(), list.end(), 0);
    uint64_t zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        int x = seqOf[column[i]];
        auto it = std::find(list.begin(), list.end(), x);
        int r = int(it - list.begin());
        if (r == 0) {
            ++zeros;
            continue;
        }
        appendZeroRun(b.symbols, zeros);
        zeros = 0;
        list.erase(it);
        list.insert(list.begin(), x);
        b.symbols.push_back(r + 1);
    }
    appendZeroRun(b.symbols, zeros);
    b.symbols.push_back(u + 1);

    const int a = u + 2;
    std::vector<uint32_t> freq(size_t(a), 0);
    for (int s : b.symbols) ++freq[size_t(s)];
    std::vector<int> huff = huffmanLengths(freq);
    int flat = 1;
    while ((1 << flat) < a) ++flat;
    b.tableCount = opt.tableCount;
    b.lengths.clear();
    // Table 0 is fitted to the block; the others are plainer codes so that the
    // groups really switch between different tables.
    for (int t = 0; t < opt.tableCount; ++t) {
        if (t == 0) {
            b.lengths.push_back(huff);
        } else if (t % 2 == 1) {
            b.lengths.push_back(std::vector<int>(size_t(a), flat + (t / 2)));
        } else {
            std::vector<int> rev(huff.rbegin(), huff.rend());
            b.lengths.push_back(rev);
        }
    }
    // Selectors cycle through the tables: group g uses table g mod T.
    const size_t groups = (b.symbols.size() + 49) / 50;
    std::vector<int> mtf(static_cast<size_t>(opt.tableCount));
    std::iota(mtf.begin(), mtf.end(), 0);
    b.selectorRanks.clear();
    for (size_t g = 0; g < groups; ++g) {
        int t = int(g % size_t(opt.tableCount));
        auto it = std::find(mtf.begin(), mtf.end(), t);
        b.selectorRanks.push_back(int(it - mtf.begin()));
        mtf.erase(it);
        mtf.insert(mtf.begin(), t);
    }
    return b;
}

// Valid block for the run-length coded bytes `rle`, whose CRC field is `crc`.
inline Block blockFromCoded(Bytes rle, uint32_t crc, const RefOptions &opt = RefOptions{})
{
    for (size_t p : opt.flips) rle[p] ^= 1;
    const size_t n = rle.size();
    const std::vector<uint32_t> sa = sortRotations(rle);
    Bytes column(n);
    uint32_t origin = 0;
    for (size_t i = 0; i < n; ++i) {
        if (sa[i] == 0) origin = uint32_t(i);
        column[i] = rle[(sa[i] + n - 1) % n];
    }
    return blockFromColumn(column, origin, crc, opt);
}

// Valid block for the input bytes `data` (first run-length stage applied here).
inline Block referenceBlock(const Bytes &data, const RefOptions &opt = RefOptions{})
{
    return blockFromCoded(rle1(data), crc32(data), opt);
}

// Whole stream for `data`, cut into pieces of at most `pieceBytes` input bytes per block.
inline Bytes referenceStream(const Bytes &data, uint8_t digit = '9', size_t pieceBytes = 1u << 20,
                             int tableCount = 2)
{
    std::vector<Block> blocks;
    RefOptions opt;
    opt.tableCount = tableCount;
    for (size_t i = 0; i < data.size(); i += pieceBytes) {
        Bytes piece(data.begin() + long(i), data.begin() + long(std::min(data.size(), i + pieceBytes)));
        blocks.push_back(referenceBlock(piece, opt));
    }
    return buildStream(blocks, digit);
}

}  // namespace qkbuild

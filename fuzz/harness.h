// SPDX-License-Identifier: MIT
// Checks shared by the fuzz targets and by the replay of their corpora in the
// ordinary test suite. Each returns an empty string when the library behaved,
// else a description of what went wrong; the fuzzers abort on it, the replay
// test reports it.
//
// decodeChecks: arbitrary bytes decoded four ways (fast and small mode with
// large windows, small mode with uneven windows, fast mode with one-byte
// windows); all must agree on the result,
// the bytes written and the bytes consumed, and none may touch memory outside
// its windows (the sanitizers watch that).
//
// roundTripChecks: the first bytes choose the level, the slicing of input and
// output, an optional flush and an extension of the data past a level-1 block;
// the rest is the data. The
// stream must decode back to the data in both modes, and without a flush it
// must be the same bytes whatever the slicing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qklib.h"

namespace qkfuzz {

// Output beyond the cap is not examined: arbitrary input can describe blocks
// of tens of megabytes, and a disagreement shows in the first bytes as well.
// Round trips decode everything they compressed, so their cap is larger.
constexpr size_t kDecodeCap = size_t(1) << 16;
constexpr size_t kRoundTripCap = size_t(1) << 18;
constexpr int kLimitReached = 100;  // pseudo result: stopped at the cap

struct Decoded {
    int code = QK_OK;  // last result, QK_OK when the input ran out mid-stream
    std::vector<uint8_t> out;
    uint64_t consumed = 0;
    uint64_t reportedOut = 0;
};

// Small deterministic generator for window sizes.
struct Lcg {
    uint32_t x;
    uint32_t next(uint32_t bound)
    {
        x = x * 1103515245u + 12345u;
        return 1 + (x >> 8) % bound;
    }
};

// windows: 0 large, 1 one byte in and out, 2 uneven sizes from 1 to 97.
inline Decoded decodeWith(const uint8_t *data, size_t size, int small, int windows, size_t cap)
{
    Decoded d;
    QkStream strm{};
    if (QK2_qkDecompressInit(&strm, 0, small) != QK_OK) {
        d.code = -1000;
        return d;
    }
    Lcg lcg{uint32_t(size) * 2654435761u + 7u};
    static std::vector<char> buffer;
    buffer.resize(cap + 65536);
    size_t given = 0;
    size_t produced = 0;
    strm.nextIn = reinterpret_cast<const char *>(data);
    strm.availIn = 0;
    // Every call either consumes input, produces output or ends; a run of
    // calls without either while input is offered would be a hang.
    int idleCalls = 0;
    for (;;) {
        size_t inWindow = windows == 0 ? size - given : windows == 1 ? 1 : lcg.next(97);
        inWindow = std::min(inWindow, size - given);
        strm.availIn += unsigned(inWindow);
        given += inWindow;
        size_t outWindow = windows == 0 ? 65536 : windows == 1 ? 1 : lcg.next(97);
        strm.nextOut = buffer.data() + produced;
        strm.availOut = unsigned(outWindow);
        const unsigned inBefore = strm.availIn;
        const int r = QK2_qkDecompress(&strm);
        const size_t wrote = outWindow - strm.availOut;
        produced += wrote;
        d.code = r;
        if (r != QK_OK) break;
        if (produced >= cap) {
            d.code = kLimitReached;
            break;
        }
        if (wrote == 0 && strm.availIn == inBefore) {
            // Nothing moved: legitimate only when the decoder waits for input.
            if (given == size && strm.availIn == 0) break;
            if (++idleCalls > 4) {
                d.code = -2000;
                break;
            }
        } else {
            idleCalls = 0;
        }
        if (given == size && strm.availIn == 0 && strm.availOut > 0) break;
    }
    d.consumed = (uint64_t(strm.totalInHi32) << 32) | strm.totalInLo32;
    d.reportedOut = (uint64_t(strm.totalOutHi32) << 32) | strm.totalOutLo32;
    d.out.assign(buffer.begin(), buffer.begin() + long(std::min(produced, cap)));
    if (d.code < 0 && windows == 2) {
        // A caller that goes on calling after a failure: whatever the results,
        // the decoder must stay inside its arrays (the sanitizers watch).
        static const char junk[64] = {0, 0, 0, 0, char(0xFF), char(0xFF), char(0xFF), char(0xFF), 0x31, 0x41};
        for (int k = 0; k < 8; k++) {
            strm.nextIn = junk;
            strm.availIn = sizeof junk;
            strm.nextOut = buffer.data();
            strm.availOut = 4096;
            QK2_qkDecompress(&strm);
        }
    }
    if (QK2_qkDecompressEnd(&strm) != QK_OK) d.code = -3000;
    return d;
}

inline std::string describe(const char *what, int small, int windows, const Decoded &d)
{
    char line[200];
    std::snprintf(line, sizeof line, "%s (small=%d windows=%d): code %d, %zu bytes out, %llu in", what, small,
                  windows, d.code, d.out.size(), static_cast<unsigned long long>(d.consumed));
    return line;
}

inline std::string decodeChecks(const uint8_t *data, size_t size)
{
    const Decoded ref = decodeWith(data, size, 0, 0, kDecodeCap);
    if (ref.code == -2000) return describe("no progress", 0, 0, ref);
    if (ref.code <= -1000) return describe("init or end failed", 0, 0, ref);
    if (ref.consumed > size) return describe("consumed more than given", 0, 0, ref);
    if (ref.code != kLimitReached && ref.reportedOut != ref.out.size())
        return describe("output total disagrees with bytes written", 0, 0, ref);
    // Small mode with large and uneven windows, fast mode one byte at a time.
    static constexpr int kVariants[3][2] = {{1, 0}, {1, 2}, {0, 1}};
    for (const auto &variant : kVariants) {
        const int small = variant[0];
        const int windows = variant[1];
        {
            const Decoded d = decodeWith(data, size, small, windows, kDecodeCap);
            const size_t common = std::min(d.out.size(), ref.out.size());
            const bool limited = d.code == kLimitReached || ref.code == kLimitReached;
            if (!std::equal(d.out.begin(), d.out.begin() + long(common), ref.out.begin()))
                return describe("different bytes", small, windows, d) + " vs " +
                       describe("reference", 0, 0, ref);
            if (limited) continue;
            if (d.code != ref.code || d.out.size() != ref.out.size() || d.consumed != ref.consumed)
                return describe("disagrees", small, windows, d) + " vs " + describe("reference", 0, 0, ref);
        }
    }
    return "";
}

// Compresses `data` through the stream interface with the given slicing and an
// optional flush after `flushAt` bytes (none when flushAt > size).
inline int compressSliced(const std::vector<uint8_t> &data, int level, size_t inSlice, size_t outSlice,
                          size_t flushAt, std::vector<uint8_t> &out)
{
    QkStream strm{};
    int r = QK2_qkCompressInit(&strm, level, 0, 0);
    if (r != QK_OK) return r;
    std::vector<char> window(outSlice);
    size_t given = 0;
    auto drain = [&] {
        out.insert(out.end(), window.begin(), window.begin() + long(outSlice - strm.availOut));
        strm.nextOut = window.data();
        strm.availOut = unsigned(outSlice);
    };
    strm.nextOut = window.data();
    strm.availOut = unsigned(outSlice);
    strm.nextIn = reinterpret_cast<const char *>(data.data());
    auto feedUpTo = [&](size_t limit) -> int {
        while (given < limit || strm.availIn > 0) {
            if (strm.availIn == 0) {
                size_t n = std::min(inSlice, limit - given);
                strm.availIn = unsigned(n);
                given += n;
            }
            int rr = QK2_qkCompress(&strm, QK_RUN);
            if (rr != QK_RUN_OK) return rr;
            drain();
        }
        return QK_RUN_OK;
    };
    if (flushAt <= data.size()) {
        r = feedUpTo(flushAt);
        if (r != QK_RUN_OK) return r;
        do {
            r = QK2_qkCompress(&strm, QK_FLUSH);
            drain();
        } while (r == QK_FLUSH_OK);
        if (r != QK_RUN_OK) return r;
    }
    r = feedUpTo(data.size());
    if (r != QK_RUN_OK) return r;
    do {
        r = QK2_qkCompress(&strm, QK_FINISH);
        drain();
    } while (r == QK_FINISH_OK);
    QK2_qkCompressEnd(&strm);
    return r == QK_STREAM_END ? QK_OK : r;
}

inline std::string roundTripChecks(const uint8_t *raw, size_t size)
{
    if (size < 5) return "";
    const int level = 1 + raw[0] % 9;
    const size_t inSlice = raw[1] < 128 ? 1 + raw[1] : 1 + size_t(raw[1]) * 257;
    const size_t outSlice = raw[2] < 128 ? 1 + raw[2] : 1 + size_t(raw[2]) * 257;
    std::vector<uint8_t> data(raw + 5, raw + size);
    if (raw[4] % 8 == 7 && !data.empty()) {
        // Long enough to cross a level-1 block boundary: the data again and
        // again, mixed with a generator so that it does not become periodic
        // (periodic input is the block sorter's slow case, not this test's).
        const size_t n = data.size();
        const uint8_t mask = uint8_t(raw[4] >> 3);
        Lcg lcg{uint32_t(n)};
        while (data.size() < 100000 + size_t(raw[4]) * 61)
            data.push_back(uint8_t(data[data.size() % n] ^ (lcg.next(256) & mask)));
    }
    const size_t flushAt = raw[3] == 0 ? data.size() + 1 : data.size() * raw[3] / 256;

    std::vector<uint8_t> stream;
    int r = compressSliced(data, level, inSlice, outSlice, flushAt, stream);
    if (r != QK_OK) return "compression failed with " + std::to_string(r);

    if (flushAt > data.size()) {
        // Without a flush the stream does not depend on the slicing.
        std::vector<uint8_t> whole(data.size() + data.size() / 50 + 1024);
        unsigned wholeLength = unsigned(whole.size());
        // The source must be present even when it is empty.
        const char *source = data.empty() ? "" : reinterpret_cast<const char *>(data.data());
        r = QK2_qkBuffToBuffCompress(reinterpret_cast<char *>(whole.data()), &wholeLength, source,
                                     unsigned(data.size()), level, 0, 0);
        if (r != QK_OK) return "one-shot compression failed with " + std::to_string(r);
        if (wholeLength != stream.size() || !std::equal(stream.begin(), stream.end(), whole.begin()))
            return "sliced compression differs from one-shot compression";
    }
    for (int small = 0; small <= 1; small++) {
        const int windows = (raw[0] >> 4) % 3;
        Decoded d = decodeWith(stream.data(), stream.size(), small, windows, kRoundTripCap);
        if (d.code == kLimitReached && data.size() >= kRoundTripCap) {
            if (!std::equal(d.out.begin(), d.out.end(), data.begin()))
                return describe("round trip changed the data", small, windows, d);
            continue;
        }
        if (d.code != QK_STREAM_END) return describe("round trip did not end the stream", small, windows, d);
        if (d.consumed != stream.size())
            return describe("stream end not at the last byte", small, windows, d);
        if (d.out != data) return describe("round trip changed the data", small, windows, d);
    }
    return "";
}

}  // namespace qkfuzz

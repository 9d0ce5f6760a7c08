// SPDX-License-Identifier: MIT
// Check of the threaded decoder, shared by its fuzz target and by the replay
// of its corpus in the ordinary test suite: arbitrary bytes decoded by the
// one-threaded stream and by threaded streams of two to four threads, with
// large and with uneven windows. The threaded ones must write the same bytes
// (up to the cap), end with the same result and, where the stream ended,
// have consumed the same input. Empty string: they agree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qklib.h"

namespace qkfuzz {

struct ThreadedDecoded {
    int code = QK_OK;  // last result, QK_OK when the input ran out mid-stream
    std::vector<uint8_t> out;
    uint64_t consumed = 0;
    bool capped = false;
};

// threads 0: QK2_qkDecompressInit. uneven: windows of 1 to 4001 input and 1
// to 9001 output bytes, else all input at once and 64 KiB of output a call.
// As QK2_qkRead does, the input is known to be cut short only when a call
// without new input cannot go on.
inline ThreadedDecoded decodeThreaded(const uint8_t *data, size_t size, int threads, int small, bool uneven)
{
    constexpr size_t kCap = size_t(1) << 18;
    ThreadedDecoded d;
    QkStream strm{};
    const int init = threads == 0 ? QK2_qkDecompressInit(&strm, 0, small)
                                  : QK2_qkDecompressInitThreads(&strm, 0, small, threads);
    if (init != QK_OK) {
        d.code = -1000;
        return d;
    }
    uint32_t x = uint32_t(size) * 2654435761u + uint32_t(threads);
    auto next = [&x](uint32_t bound) {
        x = x * 1103515245u + 12345u;
        return 1 + (x >> 8) % bound;
    };
    std::vector<char> window(9001 + 65536);
    size_t given = 0;
    strm.nextIn = reinterpret_cast<const char *>(data);
    for (int calls = 0;; calls++) {
        if (strm.availIn == 0) {
            const size_t n = std::min<size_t>(uneven ? next(4001) : size, size - given);
            strm.nextIn = reinterpret_cast<const char *>(data + given);
            strm.availIn = unsigned(n);
            given += n;
        }
        const size_t outWindow = uneven ? next(9001) : 65536;
        strm.nextOut = window.data();
        strm.availOut = unsigned(outWindow);
        const unsigned inBefore = strm.availIn;
        d.code = QK2_qkDecompress(&strm);
        d.out.insert(d.out.end(), window.begin(), window.begin() + long(outWindow - strm.availOut));
        if (d.code != QK_OK) break;
        if (d.out.size() >= kCap) {
            d.capped = true;
            break;
        }
        if (strm.availIn > 0 && strm.availOut > 0) {
            d.code = -2000;  // QK_OK with input and output room left: a stall
            break;
        }
        if (given == size && strm.availIn == 0 && strm.availOut > 0 && inBefore == 0) break;
        if (calls > 10000000) {
            d.code = -2001;
            break;
        }
    }
    d.consumed = (uint64_t(strm.totalInHi32) << 32) | strm.totalInLo32;
    if (QK2_qkDecompressEnd(&strm) != QK_OK) d.code = -3000;
    return d;
}

inline std::string threadsDecodeChecks(const uint8_t *data, size_t size)
{
    const int small = size % 2 == 0 ? 0 : 1;
    const ThreadedDecoded ref = decodeThreaded(data, size, 0, small, false);
    if (ref.code <= -1000) return "one-threaded stream: code " + std::to_string(ref.code);
    for (const bool uneven : {false, true}) {
        const int threads = 2 + int(size % 3);
        const ThreadedDecoded t = decodeThreaded(data, size, threads, small, uneven);
        const size_t common = std::min(ref.out.size(), t.out.size());
        char what[160];
        std::snprintf(what, sizeof what,
                      "%d threads, small %d, %s windows: code %d against %d, %zu bytes against %zu", threads,
                      small, uneven ? "uneven" : "large", t.code, ref.code, t.out.size(), ref.out.size());
        if (!std::equal(t.out.begin(), t.out.begin() + long(common), ref.out.begin()))
            return std::string("different bytes: ") + what;
        if (ref.capped || t.capped) continue;
        if (t.code != ref.code || t.out.size() != ref.out.size())
            return std::string("different end: ") + what;
        if (ref.code == QK_STREAM_END && t.consumed != ref.consumed)
            return std::string("different input consumed: ") + what;
    }
    return "";
}

}  // namespace qkfuzz

// SPDX-License-Identifier: MIT
// Drivers of the decompressing stream interface for the tests: whole or sliced
// input and output windows, in fast or small mode, with the final result, the
// bytes written and the bytes consumed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "qklib.h"

namespace qkdec {

using Bytes = std::vector<uint8_t>;

struct Outcome {
    int code = QK_OK;  // last result; QK_OK when the input ran out mid-stream
    Bytes out;
    uint64_t consumed = 0;
    int calls = 0;
};

struct DecompressGuard {
    QkStream stream;
    DecompressGuard() { std::memset(&stream, 0, sizeof stream); }
    ~DecompressGuard()
    {
        if (stream.state != nullptr) QK2_qkDecompressEnd(&stream);
    }
};

// Window sizes come from the two functions, called once per call of
// QK2_qkDecompress. Every call that returns QK_OK must have used up either its
// input or its output window; otherwise the decoder stalled.
inline Outcome decodeSliced(const Bytes &stream, int small, const std::function<size_t()> &inSlice,
                            const std::function<size_t()> &outSlice, size_t outCap = size_t(64) << 20)
{
    Outcome o;
    DecompressGuard g;
    EXPECT_EQ(QK2_qkDecompressInit(&g.stream, 0, small), QK_OK);
    size_t given = 0;
    std::vector<char> window;
    g.stream.nextIn = reinterpret_cast<const char *>(stream.data());
    for (;;) {
        if (g.stream.availIn == 0) {
            const size_t n = std::min(inSlice(), stream.size() - given);
            g.stream.availIn = static_cast<unsigned>(n);
            given += n;
        }
        window.resize(outSlice());
        g.stream.nextOut = window.data();
        g.stream.availOut = static_cast<unsigned>(window.size());
        o.code = QK2_qkDecompress(&g.stream);
        o.calls++;
        o.out.insert(o.out.end(), window.begin(), window.begin() + long(window.size() - g.stream.availOut));
        if (o.code != QK_OK) break;
        EXPECT_TRUE(g.stream.availIn == 0 || g.stream.availOut == 0) << "QK_OK with both windows left";
        if (g.stream.availIn > 0 && g.stream.availOut > 0) break;
        if (given == stream.size() && g.stream.availIn == 0 && g.stream.availOut > 0) break;
        if (o.out.size() > outCap) break;
    }
    o.consumed = (uint64_t(g.stream.totalInHi32) << 32) | g.stream.totalInLo32;
    const uint64_t produced = (uint64_t(g.stream.totalOutHi32) << 32) | g.stream.totalOutLo32;
    EXPECT_EQ(produced, o.out.size());
    return o;
}

inline Outcome decode(const Bytes &stream, int small, size_t inSlice = SIZE_MAX, size_t outSlice = 1 << 20)
{
    return decodeSliced(
        stream, small, [&] { return inSlice; }, [&] { return outSlice; });
}

}  // namespace qkdec

// SPDX-License-Identifier: MIT
// Shared helpers of the compression tests: sample data, a counting allocator
// for the streams' allocator pair, and drivers of the stream interface with
// whole or sliced windows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qklib.h"

namespace qktest {

using Bytes = std::vector<uint8_t>;

// Sanitizer builds run the large inputs of a test on a smaller share of files.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline Bytes randomBytes(size_t n, uint32_t seed, int alphabet = 256)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out) b = static_cast<uint8_t>(rng() % static_cast<uint32_t>(alphabet));
    return out;
}

// Word-like text: a few hundred distinct words with a skewed choice.
inline Bytes textBytes(size_t n, uint32_t seed)
{
    static const char *const kWords[] = {"the",    "of",       "and",   "stream", "block", "sort",  "table",
                                         "symbol", "length",   "run",   "byte",   "code",  "group", "tree",
                                         "window", "output",   "input", "order",  "a",     "is",    "with",
                                         "which",  "rotation", "index", "buffer", "every", "when",  "first"};
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < n) {
        const size_t w = std::min<size_t>(rng() % 28, rng() % 28);
        text += kWords[w];
        const uint32_t p = rng() % 20;
        text += p == 0 ? ".\n" : (p == 1 ? ", " : " ");
    }
    text.resize(n);
    return Bytes(text.begin(), text.end());
}

// Runs of random length (1..400) of random bytes.
inline Bytes runBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const uint8_t b = static_cast<uint8_t>(rng() % 7);
        const size_t len = 1 + rng() % 400;
        out.insert(out.end(), len, b);
    }
    out.resize(n);
    return out;
}

// The callbacks of a stream's allocator pair, counting their calls and
// failing one chosen allocation; `opaque` points at the record.
struct CountingAllocator {
    int allocations = 0;
    int releases = 0;
    int failAt = 0;       // 1-based allocation to fail; 0: never
    long long bytes = 0;  // handed out by the successful allocations

    static void *allocate(void *opaque, int count, int size)
    {
        auto *a = static_cast<CountingAllocator *>(opaque);
        if (++a->allocations == a->failAt) return nullptr;
        a->bytes += static_cast<long long>(count) * size;
        return std::malloc(static_cast<size_t>(count) * static_cast<size_t>(size));
    }
    static void release(void *opaque, void *p)
    {
        static_cast<CountingAllocator *>(opaque)->releases++;
        std::free(p);
    }
    // Both callbacks, and this record as their argument.
    void attach(QkStream &stream)
    {
        stream.allocFn = allocate;
        stream.freeFn = release;
        stream.opaque = this;
    }
};

struct StreamGuard {
    QkStream stream;
    StreamGuard() { std::memset(&stream, 0, sizeof stream); }
    ~StreamGuard()
    {
        if (stream.state != nullptr) QK2_qkCompressEnd(&stream);
    }
};

// Compresses `input` with one call, enough output room given at once;
// `threads` above 0 through QK2_qkCompressInitThreads (the same bytes).
inline Bytes compressWhole(const Bytes &input, int level = 9, int workFactor = 0, int verbosity = 0,
                           int threads = 0)
{
    StreamGuard g;
    EXPECT_EQ(threads > 0 ? QK2_qkCompressInitThreads(&g.stream, level, verbosity, workFactor, threads)
                          : QK2_qkCompressInit(&g.stream, level, verbosity, workFactor),
              QK_OK);
    Bytes out(input.size() + input.size() / 50 + 1000);
    g.stream.nextIn = reinterpret_cast<const char *>(input.data());
    g.stream.availIn = static_cast<unsigned>(input.size());
    g.stream.nextOut = reinterpret_cast<char *>(out.data());
    g.stream.availOut = static_cast<unsigned>(out.size());
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FINISH), QK_STREAM_END);
    out.resize(g.stream.totalOutLo32);
    return out;
}

// Compresses with input and output windows whose sizes come from the two
// functions (called once per window); QK_RUN until the input is used up, then
// QK_FINISH.
inline Bytes compressSliced(const Bytes &input, int level, const std::function<size_t()> &inSlice,
                            const std::function<size_t()> &outSlice)
{
    StreamGuard g;
    EXPECT_EQ(QK2_qkCompressInit(&g.stream, level, 0, 0), QK_OK);
    Bytes out;
    std::vector<char> window;
    size_t consumed = 0;
    auto giveOutput = [&]() {
        window.resize(outSlice());
        g.stream.nextOut = window.data();
        g.stream.availOut = static_cast<unsigned>(window.size());
    };
    auto takeOutput = [&]() {
        out.insert(out.end(), window.begin(), window.begin() + (window.size() - g.stream.availOut));
    };
    while (consumed < input.size()) {
        const size_t n = std::min(inSlice(), input.size() - consumed);
        g.stream.nextIn = reinterpret_cast<const char *>(input.data() + consumed);
        g.stream.availIn = static_cast<unsigned>(n);
        while (g.stream.availIn > 0) {
            giveOutput();
            const int rc = QK2_qkCompress(&g.stream, QK_RUN);
            EXPECT_EQ(rc, QK_RUN_OK);
            if (rc != QK_RUN_OK) return {};
            takeOutput();
        }
        consumed += n;
    }
    for (;;) {
        giveOutput();
        const int rc = QK2_qkCompress(&g.stream, QK_FINISH);
        takeOutput();
        if (rc == QK_STREAM_END) break;
        EXPECT_EQ(rc, QK_FINISH_OK);
        if (rc != QK_FINISH_OK) return {};
    }
    return out;
}

}  // namespace qktest

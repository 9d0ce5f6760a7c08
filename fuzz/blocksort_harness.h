// SPDX-License-Identifier: MIT
// blockSortChecks: the induced sort of the block sorter against the fallback
// sort, which orders every block correctly. The first byte chooses how the
// rest becomes a block: as it is, or whole copies of it up to at least
// 10000 + 997 * (second byte) bytes, exact (then rotations are equal), with
// one byte flipped, or mixed with a generator. Where all rotations differ, the induced sort must give the
// fallback's order; where two are equal it must refuse; either way it must
// leave the block bytes as they were.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "blocksort_private.h"

using namespace qk2;

namespace qkfuzz {

// True if two rotations of the block are equal, that is if its shortest
// period divides its length and is shorter than it (prefix function).
inline bool hasEqualRotations(const std::vector<uint8_t> &block)
{
    const size_t n = block.size();
    std::vector<size_t> border(n, 0);
    for (size_t i = 1; i < n; i++) {
        size_t k = border[i - 1];
        while (k > 0 && block[i] != block[k]) k = border[k - 1];
        if (block[i] == block[k]) k++;
        border[i] = k;
    }
    const size_t period = n - border[n - 1];
    return period < n && n % period == 0;
}

inline std::string blockSortChecks(const uint8_t *raw, size_t size)
{
    if (size < 4) return "";
    std::vector<uint8_t> block(raw + 2, raw + size);
    const int shape = raw[0] % 4;
    if (shape != 0) {
        const size_t length = 10000 + size_t(raw[1]) * 997;
        const size_t n = block.size();
        uint32_t x = uint32_t(n);
        while (block.size() < length || block.size() % n != 0) {
            uint8_t v = block[block.size() % n];
            if (shape == 3) {
                x = x * 1103515245u + 12345u;
                v ^= uint8_t((x >> 16) & (raw[0] >> 2));
            }
            block.push_back(v);
        }
        if (shape == 2) block[length / 2] ^= 1;
    }
    const int32_t n = int32_t(block.size());

    // The arrays as the stream lays them out: n sorted positions, the block
    // with 34 words behind it, the bucket table.
    std::vector<uint32_t> order(n), reference(n), area(n + SORT_OVERSHOOT), buckets(65537);
    auto *bytes = reinterpret_cast<uint8_t *>(area.data());
    std::memcpy(bytes, block.data(), block.size());
    fallbackSort(reference.data(), area.data(), buckets.data(), n, 0);

    std::memcpy(bytes, block.data(), block.size());
    const bool sorted = inducedSort(order.data(), area.data(), buckets.data(), n);
    if (std::memcmp(bytes, block.data(), block.size()) != 0) return "induced sort changed the block";
    const bool equal = hasEqualRotations(block);
    if (sorted == equal) return sorted ? "induced sort accepted equal rotations" : "induced sort refused";
    if (sorted && order != reference) return "induced sort differs from the fallback sort";
    return "";
}

}  // namespace qkfuzz

// SPDX-License-Identifier: MIT
// Huffman code construction shared by both sides: code lengths from symbol
// frequencies under a length cap (block coder), canonical code values from
// lengths (block coder), and the decode tables from lengths (block decoder).
// Encoder and decoder agree because both derive the codes from the lengths
// alone, in canonical order.
#include "qklib_private.h"

namespace qk2 {

namespace {

// A node weight packs two things so that one integer comparison orders nodes
// by frequency first and, on equal frequency, by lower subtree first:
//   bits 31..8 summed frequency | bits 7..0 height of the node's subtree
constexpr int32_t weightOf(int32_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w) & 0xffffff00u); }
constexpr int32_t depthOf(int32_t w) { return w & 0x000000ff; }
constexpr int32_t maxOf(int32_t a, int32_t b) { return a > b ? a : b; }
constexpr int32_t addWeights(int32_t a, int32_t b)
{
    return (weightOf(a) + weightOf(b)) | (1 + maxOf(depthOf(a), depthOf(b)));
}

constexpr int kHeapEntries = QK_ALPHABET_LIMIT + 2;
constexpr int kNodeEntries = QK_ALPHABET_LIMIT * 2;

}  // namespace

void QK2_hbMakeCodeLengths(uint8_t *lengths, const int32_t *freq, int32_t alphaSize, int32_t maxLength)
{
    int32_t heap[kHeapEntries];
    int32_t weight[kNodeEntries];
    int32_t parent[kNodeEntries];

    for (int32_t i = 0; i < alphaSize; i++) weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;

    for (;;) {
        int32_t nodeCount = alphaSize;
        int32_t heapSize = 0;
        heap[0] = 0;
        weight[0] = 0;
        parent[0] = -2;

        // Entry 0 holds node 0 of weight 0, which stops every sift-up.
        auto append = [&](int32_t node) {
            heapSize++;
            int32_t z = heapSize;
            while (weight[node] < weight[heap[z >> 1]]) {
                heap[z] = heap[z >> 1];
                z >>= 1;
            }
            heap[z] = node;
        };

        for (int32_t i = 1; i <= alphaSize; i++) {
            parent[i] = -1;
            append(i);
        }
        QK_ASSERT(heapSize < kHeapEntries, 2001);

        auto takeTop = [&]() {
            const int32_t top = heap[1];
            heap[1] = heap[heapSize];
            heapSize--;
            int32_t z = 1;
            const int32_t moving = heap[z];
            for (;;) {
                int32_t child = z << 1;
                if (child > heapSize) break;
                if (child < heapSize && weight[heap[child + 1]] < weight[heap[child]]) child++;
                if (weight[moving] < weight[heap[child]]) break;
                heap[z] = heap[child];
                z = child;
            }
            heap[z] = moving;
            return top;
        };

        while (heapSize > 1) {
            const int32_t a = takeTop();
            const int32_t b = takeTop();
            nodeCount++;
            parent[a] = parent[b] = nodeCount;
            weight[nodeCount] = addWeights(weight[a], weight[b]);
            parent[nodeCount] = -1;
            append(nodeCount);
        }
        QK_ASSERT(nodeCount < kNodeEntries, 2002);

        bool tooLong = false;
        for (int32_t i = 1; i <= alphaSize; i++) {
            int32_t depth = 0;
            int32_t k = i;
            while (parent[k] >= 0) {
                k = parent[k];
                depth++;
            }
            lengths[i - 1] = static_cast<uint8_t>(depth);
            if (depth > maxLength) tooLong = true;
        }
        if (!tooLong) return;

        // Flatten the frequency profile and try again; each round brings the
        // weights closer together, so the tree depth falls.
        for (int32_t i = 1; i <= alphaSize; i++) {
            int32_t f = weight[i] >> 8;
            f = 1 + (f / 2);
            weight[i] = f << 8;
        }
    }
}

void QK2_hbAssignCodes(int32_t *codes, const uint8_t *lengths, int32_t minLength, int32_t maxLength,
                       int32_t alphaSize)
{
    int32_t value = 0;
    for (int32_t n = minLength; n <= maxLength; n++) {
        for (int32_t i = 0; i < alphaSize; i++) {
            if (lengths[i] == n) {
                codes[i] = value;
                value++;
            }
        }
        value <<= 1;
    }
}

void QK2_hbCreateDecodeTables(int32_t *maxCodeOfLength, int32_t *codeIndexOffset, int32_t *symbolsByLength,
                              const uint8_t *lengths, int32_t minLength, int32_t maxLength, int32_t alphaSize)
{
    constexpr int kLengthSlots = 23;  // lengths 0..22: one past the longest accepted, plus one

    int32_t pp = 0;
    for (int32_t n = minLength; n <= maxLength; n++)
        for (int32_t i = 0; i < alphaSize; i++)
            if (lengths[i] == n) symbolsByLength[pp++] = i;

    for (int i = 0; i < kLengthSlots; i++) codeIndexOffset[i] = 0;
    for (int32_t i = 0; i < alphaSize; i++) codeIndexOffset[lengths[i] + 1]++;
    for (int i = 1; i < kLengthSlots; i++) codeIndexOffset[i] += codeIndexOffset[i - 1];

    for (int i = 0; i < kLengthSlots; i++) maxCodeOfLength[i] = 0;
    int32_t value = 0;
    for (int32_t n = minLength; n <= maxLength; n++) {
        value += codeIndexOffset[n + 1] - codeIndexOffset[n];
        maxCodeOfLength[n] = value - 1;
        value <<= 1;
    }
    for (int32_t n = minLength + 1; n <= maxLength; n++)
        codeIndexOffset[n] = ((maxCodeOfLength[n - 1] + 1) << 1) - codeIndexOffset[n];
}

}  // namespace qk2

// SPDX-License-Identifier: MIT
// A user's program that links the static libqk2 and defines, at global scope,
// routines under the names and with the very signatures the library uses
// internally. It must link (the library keeps its own inside namespace qk2) and
// the library must still work: a buffer round trip, then a call of each of the
// user's own routines, whose results prove they were not replaced by the
// library's.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qklib.h"

struct SortPace;
struct CompressState;
struct DecompressState;

double countTimesLog2(uint32_t c) { return c + 0.5; }
void mainSort(uint32_t *sortedIndex, uint8_t *, uint16_t *, uint32_t *, int32_t n, int32_t, int32_t *,
              const SortPace *)
{
    for (int32_t i = 0; i < n; i++) sortedIndex[i] = 7;
}
void fallbackSort(uint32_t *sortedIndex, uint32_t *, uint32_t *, int32_t n, int32_t)
{
    for (int32_t i = 0; i < n; i++) sortedIndex[i] = 8;
}
bool inducedSort(uint32_t *, uint32_t *, uint32_t *, int32_t) { return false; }
void QK2_blockSort(CompressState *) {}
int QK2_decompress(DecompressState *) { return 99; }
bool unRLE_obuf_to_output_FAST(DecompressState *) { return true; }
extern "C" int handle_compress(int x) { return x + 1; }
extern "C" void *default_qkalloc(void *, int, int) { return nullptr; }

int main()
{
    char text[4000];
    for (size_t i = 0; i < sizeof text; i++) text[i] = static_cast<char>("round trip "[i % 11] + i / 500);
    char packed[5000], unpacked[4000];
    unsigned int packedLength = sizeof packed, unpackedLength = sizeof unpacked;
    if (QK2_qkBuffToBuffCompress(packed, &packedLength, text, sizeof text, 9, 0, 0) != QK_OK ||
        QK2_qkBuffToBuffDecompress(unpacked, &unpackedLength, packed, packedLength, 0, 0) != QK_OK ||
        unpackedLength != sizeof text || std::memcmp(text, unpacked, sizeof text) != 0) {
        std::puts("the library failed beside the user's names");
        return 1;
    }
    uint32_t index[2];
    mainSort(index, nullptr, nullptr, nullptr, 1, 0, nullptr, nullptr);
    fallbackSort(index + 1, nullptr, nullptr, 1, 0);
    const bool own = countTimesLog2(2) == 2.5 && index[0] == 7 && index[1] == 8 && !inducedSort(0, 0, 0, 0) &&
                     QK2_decompress(nullptr) == 99 && unRLE_obuf_to_output_FAST(nullptr) &&
                     handle_compress(1) == 2 && default_qkalloc(nullptr, 1, 1) == nullptr;
    (QK2_blockSort)(nullptr);
    std::puts(own ? "user names and library coexist" : "a user routine was replaced");
    return own ? 0 : 1;
}

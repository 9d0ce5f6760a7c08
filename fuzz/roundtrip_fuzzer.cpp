// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes compressed at a level and slicing taken from the
// first input bytes, then decoded in both modes (checks in harness.h).
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string failure = qkfuzz::roundTripChecks(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "round-trip check failed: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}

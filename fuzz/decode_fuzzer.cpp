// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes as a compressed stream, decoded in fast and
// small mode with large, one-byte and uneven windows (checks in harness.h).
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string failure = qkfuzz::decodeChecks(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "decode check failed: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}

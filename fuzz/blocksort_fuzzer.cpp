// SPDX-License-Identifier: MIT
// Fuzz target: the block sorter's induced sort against its fallback sort, on
// blocks made from arbitrary bytes (checks in blocksort_harness.h).
#include <cstdio>
#include <cstdlib>

#include "blocksort_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string failure = qkfuzz::blockSortChecks(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "block sort check failed: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}

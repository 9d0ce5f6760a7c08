// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes decoded by the one-threaded and by threaded
// streams, which must agree on the bytes, the result and the input consumed
// (checks in threads_harness.h).
#include <cstdio>
#include <cstdlib>

#include "threads_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string failure = qkfuzz::threadsDecodeChecks(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "threaded decode check failed: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}

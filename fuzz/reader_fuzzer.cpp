// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary text as an instance file of the optimizer. The bytes
// go to a private file of this process, which read_min opens by name as
// rovan_prog does; the checks (agreement with a plain reference reader, the
// shape of the network built, release of everything) are in reader_harness.h.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reader_harness.h"

// A header of a few bytes can ask for arrays of many gigabytes before a single
// record is read. The reader's calloc and aligned_alloc calls reach these
// wrappers (fuzz/CMakeLists.txt links with --wrap), which refuse requests above
// kAllocationCap as a small machine would: such headers then cost little and
// exercise the reader's answer to a failed allocation. Any file under 64 KB
// that could be read whole needs less (records take at least 3 and 5 bytes),
// so the checks lose nothing at the sizes fuzzed. A plain refusal, not a
// sanitizer limit, because that one reports every refusal on standard error.
constexpr size_t kAllocationCap = size_t(4) << 20;

extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void *__real_aligned_alloc(size_t alignment, size_t size);

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
    if (size != 0 && count > kAllocationCap / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}

extern "C" void *__wrap_aligned_alloc(size_t alignment, size_t size)
{
    if (size > kAllocationCap) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_aligned_alloc(alignment, size);
}

namespace {

std::string instancePath;
int instanceFd = -1;

void removeInstance()
{
    if (!instancePath.empty()) unlink(instancePath.c_str());
}

// Rewrites the private instance file with the bytes; ends the process if that
// fails, since a reader fed a stale file would check nothing.
void writeInstance(const uint8_t *data, size_t size)
{
    if (instanceFd < 0) {
        // In memory where the system offers it: a disk file rewritten tens of
        // thousands of times a minute costs more than the reader itself.
        const char *dir = std::getenv("TMPDIR");
        if (access("/dev/shm", W_OK) == 0) dir = "/dev/shm";
        std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/reader-fuzz-XXXXXX";
        instanceFd = mkstemp(name.data());
        if (instanceFd < 0) {
            std::perror("reader fuzzer: mkstemp");
            std::abort();
        }
        instancePath = name;
        std::atexit(removeInstance);
    }
    bool ok = ftruncate(instanceFd, 0) == 0;
    for (size_t done = 0; ok && done < size;) {
        const ssize_t n = pwrite(instanceFd, data + done, size - done, off_t(done));
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    if (!ok) {
        std::perror("reader fuzzer: writing the instance");
        std::abort();
    }
}

}  // namespace

// The reader's one message, on a refused allocation, would otherwise flood
// the log; the fuzzer's own output goes to standard error.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("reader fuzzer: /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    writeInstance(data, size);
    const rovanfuzz::ReaderOutcome outcome = rovanfuzz::readerChecks(instancePath.c_str());
    if (!outcome.failure.empty()) {
        std::fprintf(stderr, "reader check failed: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}

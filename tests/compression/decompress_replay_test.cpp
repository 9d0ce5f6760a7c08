// SPDX-License-Identifier: MIT
// Replays the fuzz seed corpora and every past finding (fuzz/seeds/<target>,
// fuzz/findings/<target>) through the same checks the fuzz targets run, so
// that the suite keeps a fixed fault fixed without a fuzzer build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/blocksort_harness.h"
#include "../../fuzz/harness.h"
#include "../../fuzz/threads_harness.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz";

std::vector<fs::path> inputsOf(const std::string &target)
{
    std::vector<fs::path> files;
    for (const char *kind : {"seeds", "findings"}) {
        const fs::path dir = kFuzzDir / kind / target;
        if (!fs::is_directory(dir)) continue;
        for (const auto &entry : fs::directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> readFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every seed and finding of a target passes its checks (an empty message).
void replay(const std::string &target, std::string (*checks)(const uint8_t *, size_t))
{
    const auto files = inputsOf(target);
    ASSERT_FALSE(files.empty()) << "no seeds under " << kFuzzDir;
    for (const fs::path &f : files) {
        const auto bytes = readFile(f);
        EXPECT_EQ(checks(bytes.data(), bytes.size()), "") << f;
    }
}

TEST(FuzzReplay, DecodeCorpus) { replay("decode", qkfuzz::decodeChecks); }

TEST(FuzzReplay, DecodeThreadsCorpus) { replay("decode_threads", qkfuzz::threadsDecodeChecks); }

TEST(FuzzReplay, RoundTripCorpus) { replay("roundtrip", qkfuzz::roundTripChecks); }

TEST(FuzzReplay, BlockSortCorpus) { replay("blocksort", qkfuzz::blockSortChecks); }

}  // namespace

// Replays the fuzz seed corpora and every past finding (fuzz/seeds/<target>,
// fuzz/findings/<target>) through the same checks the fuzz targets run, so
// that the suite keeps a fixed fault fixed without a fuzzer build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/blocksort_harness.h"
#include "../../fuzz/harness.h"

namespace {

namespace fs = std::filesystem;

// Finds the stored inputs of a fuzz target and runs that target's checks on them. The root is
// taken from this source's own path, three levels up, so the sources must still be present at run
// time. Each test lists its files through inputsOf, loads them with readFile and expects an empty
// string from the harness, any other text being the failure message.
const fs::path kFuzzDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz";

std::vector<fs::path> inputsOf(const std::string &target)
{
    std::vector<fs::path> files;
    for (const char *kind : {"seeds", "findings"}) {
        const fs::path dir = kFuzzDir / kind / target;
        // Either folder may be absent; the tests fail only when both together give no file.
        if (!fs::is_directory(dir)) continue;
        for (const auto &entry : fs::directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting keeps runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> readFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    // Stream buffer iterators keep whitespace bytes, which formatted reading would drop.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FuzzReplay, DecodeCorpus)
{
    const auto files = inputsOf("decode");
    ASSERT_FALSE(files.empty()) << "no seeds under " << kFuzzDir;
    for (const fs::path &f : files) {
        const auto bytes = readFile(f);
        EXPECT_EQ(qkfuzz::decodeChecks(bytes.data(), bytes.size()), "") << f;
    }
}

TEST(FuzzReplay, RoundTripCorpus)
{
    const auto files = inputsOf("roundtrip");
    ASSERT_FALSE(files.empty()) << "no seeds under " << kFuzzDir;
    for (const fs::path &f : files) {
        const auto bytes = readFile(f);
        EXPECT_EQ(qkfuzz::roundTripChecks(bytes.data(), bytes.size()), "") << f;
    }
}

TEST(FuzzReplay, BlockSortCorpus)
{
    const auto files = inputsOf("blocksort");
    ASSERT_FALSE(files.empty()) << "no seeds under " << kFuzzDir;
    for (const fs::path &f : files) {
        const auto bytes = readFile(f);
        EXPECT_EQ(qkfuzz::blockSortChecks(bytes.data(), bytes.size()), "") << f;
    }
}

}  // namespace

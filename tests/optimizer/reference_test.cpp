// SPDX-License-Identifier: MIT
// rovan_prog against the plain model of its algorithm in reference_model.cpp:
// the whole report (every iteration count, objective, pass count and the
// checksum, which sums the refreshes and so follows every pivot) and the
// solution file must agree byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference_model.h"
#include "support.h"

namespace rovan_test {
namespace {

void expect_same_as_model(const fs::path &path)
{
    TempDir dir;
    const RunResult r = run(rovan_prog(), {path.string()}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const ModelResult model = run_model(parse_instance(read_file(path)));
    EXPECT_EQ(r.out, banner() + model.report);
    EXPECT_EQ(read_file(dir.file("rovan.out")), model.solution);
}

TEST(RovanModel, SameReportAndSolution)
{
    TempDir gen;
    const std::vector<std::vector<std::string>> cases = {
        {"--trips", "0"},
        {"--trips", "1"},
        {"--trips", "2", "--seed", "3"},
        {"--trips", "40", "--seed", "4"},
        {"--trips", "100", "--seed", "5", "--density", "0"},
        {"--trips", "200", "--seed", "6"},
        {"--trips", "300", "--seed", "7", "--shape", "tight"},
        {"--trips", "300", "--seed", "8", "--shape", "shuffled"},
        {"--trips", "300", "--seed", "9", "--shape", "extreme"},
        {"--trips", "400", "--seed", "10", "--shape", "chain"},
        {"--trips", "1000", "--seed", "11"},
    };
    int i = 0;
    for (const auto &args : cases) {
        const fs::path path = generate(gen.path, args, "in" + std::to_string(i++) + ".txt");
        SCOPED_TRACE(path.string() + " " + args[1]);
        expect_same_as_model(path);
    }
}

TEST(RovanModel, SharedSamples)
{
    const std::string shared = shared_dir();
    if (shared.empty()) GTEST_SKIP() << "no shared samples";
    std::error_code ec;
    int seen = 0;
    for (const auto &entry : fs::directory_iterator(fs::path(shared) / "tools" / "samples", ec)) {
        if (entry.path().extension() != ".txt") continue;
        SCOPED_TRACE(entry.path().string());
        expect_same_as_model(entry.path());
        ++seen;
    }
    if (seen == 0) GTEST_SKIP() << "no shared samples";
}

}  // namespace
}  // namespace rovan_test

// SPDX-License-Identifier: MIT
// The large generator instances through the real rovan_prog, certificates only
// (the exact optimum is for small instances), and the pass whose candidates
// outnumber the free slots against the plain model. Labelled "big"; about 25 s,
// 150 s and 55 s of one core in an optimized build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "reference_model.h"
#include "support.h"

namespace rovan_test {
namespace {

// Runs of this size take minutes of one core.
constexpr int BIG_TIMEOUT = 1500;

// The digests are those of the optimizer before its speed work (see
// identity_test.cpp; same commit, same method).
TEST(RovanBig, TenThousandTrips)
{
    TempDir dir;
    const OutputDigests digests{"da82b5ef1b72e09666a995232ca3345ea43258d18987e304762e4822ff3dfd1c",
                                "b29900764c99947dc18655be649ee666031be21b340dbe4c31863a56120349e3",
                                "a55e8f8b5a8a40fef8fa107e2283956fc12ee29dfa2d2015488a3cb03a8e687c"};
    solve_and_check(generate(dir.path, {"--trips", "10000"}, "in.txt"), dir,
                    {.digests = &digests, .timeout_seconds = BIG_TIMEOUT});
}

// Above 15,000 trips: the fixed arc array, filled close to its end by the
// first pass.
TEST(RovanBig, TwentyThousandTrips)
{
    if (sanitized_build()) GTEST_SKIP() << "too slow under sanitizers; run by the optimized build";
    TempDir dir;
    const OutputDigests digests{"cc7074c7427a62cd5795449b30a7143eff9962883e8787e9d79b38e12ad5c2b7",
                                "03616ab243a3f227e709fb2eb427508eb59e64bc5810153348174cf54615cbac",
                                "c4e777db12dcae0b83da6c5a7eedd11de3f4e5fc2750dfe7b6c05cc08cd95ab0"};
    solve_and_check(generate(dir.path, {"--trips", "20000"}, "in.txt"), dir,
                    {.digests = &digests, .timeout_seconds = BIG_TIMEOUT});
}

TEST(RovanBig, SharedGeneratorTenThousandTrips)
{
    const std::string shared = shared_dir();
    const fs::path tool = fs::path(shared) / "tools" / "gen-timetable.py";
    if (shared.empty() || !fs::exists(tool)) GTEST_SKIP() << "no shared generator";
    TempDir dir;
    const RunResult g =
        run("/usr/bin/env", {"python3", tool.string(), "--trips", "10000", "--out", "in.txt"}, dir.path);
    if (g.status != 0) GTEST_SKIP() << "shared generator did not run: " << g.err;
    solve_and_check(dir.file("in.txt"), dir, {.timeout_seconds = BIG_TIMEOUT});
}

// 2,500 trips that can all follow one another and nothing listed: the first
// pass meets 3,123,750 candidates for 3,000,000 slots, so the heap's replace
// rule decides which arcs enter; report and solution must match the model.
TEST(RovanBig, HeapReplaceRuleAgainstTheModel)
{
    if (sanitized_build())
        GTEST_SKIP() << "slow under sanitizers; the exact comparison is the optimized build's";
    TempDir dir;
    const fs::path path = generate(dir.path, {"--trips", "2500", "--shape", "chain"}, "in.txt");
    const RunResult r = run(rovan_prog(), {path.string()}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const ModelResult model = run_model(parse_instance(read_file(path)));
    EXPECT_EQ(r.out, banner() + model.report);
    EXPECT_EQ(read_file(dir.file("rovan.out")), model.solution);
}

}  // namespace
}  // namespace rovan_test

// SPDX-License-Identifier: MIT
// Rare paths of the optimizer through the real rovan_prog: a pricing pass with
// more eligible candidates than free slots (the heap's replace rule decides and
// the arc array grows in several passes), generated arcs erased and generated
// again in later passes, and an instance above 15,000 trips on the fixed array.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "reference_model.h"
#include "support.h"

namespace rovan_test {
namespace {

// 2,500 trips, each able to follow every earlier one, nothing listed: 3,123,750
// eligible pairs meet 3,000,000 free slots after the first growth, so the heap
// fills and every further candidate goes through the replace rule. Later passes
// grow the array again while generated arcs remain.
TEST(RovanRarePaths, MoreCandidatesThanFreeSlots)
{
    TempDir dir;
    const fs::path path = generate(dir.path, {"--trips", "2500", "--shape", "chain"}, "in.txt");
    // The same bytes as the optimizer before its speed work (see identity_test.cpp).
    const OutputDigests digests{"4daa9467389cfe0beb33c6c7fd0e585ed31f5789d590cccd1969ab5c05b7c36a",
                                "3b0d6c6371fab22528ac185b99a6c14245af8094c855a65306c88c119d99059d",
                                "7b424067c0170055e25dd6ec68421c1bb5ce1059d37e93c01cdb7a466fb06c21"};
    // One vehicle can serve the whole chain over generated arcs.
    const Solved s = solve_and_check(path, dir, {.optimum = 10'000'030 + 30 * 2'499, .digests = &digests});
    ASSERT_FALSE(s.report.new_arcs.empty());
    EXPECT_EQ(s.report.new_arcs.front(), 3'000'000);
    EXPECT_GE(s.report.new_arcs.size(), 2u);
}

// Generated arcs that stopped being attractive are erased, and later passes
// generate arcs again on the compacted array.
TEST(RovanRarePaths, GeneratedArcsErasedAndGeneratedAgain)
{
    int seen = 0;
    for (const char *seed : {"31", "32", "33", "34", "35", "36"}) {
        SCOPED_TRACE(seed);
        TempDir dir;
        const fs::path path =
            generate(dir.path, {"--trips", "400", "--seed", seed, "--shape", "tight"}, "in.txt");
        // 400 trips: within EXACT_LIMIT, so a converged run meets the exact optimum.
        const Report report = solve_and_check(path, dir).report;
        // Erased in one pass, then new arcs in the same or a later pass.
        if (!report.erased.empty() && report.new_arcs.size() >= 2) ++seen;
    }
    EXPECT_GE(seen, 1);
}

// Above 15,000 trips the arc array is the fixed one of 27,328,512 slots. Here no
// trip can follow another in time, and the listed connections (which need not
// respect the times) form one chain through all trips plus shortcuts that would
// leave a trip behind, so the optimum is one vehicle over the whole chain.
TEST(RovanRarePaths, AboveTheLargeTripLimit)
{
    constexpr int32_t trips = 16'000;
    std::ostringstream text;
    int64_t chain_cost = 0;
    int32_t shortcuts = 0;
    for (int32_t k = 1; k + 2 <= trips; k += 3) ++shortcuts;
    text << trips << ' ' << (trips - 1) + shortcuts << '\n';
    for (int32_t k = 1; k <= trips; ++k) text << k % 40 << ' ' << k % 40 + 100 << '\n';
    for (int32_t k = 1; k < trips; ++k) {
        text << k << ' ' << k + 1 << ' ' << (7 * k) % 50 << '\n';
        chain_cost += (7 * k) % 50;
    }
    for (int32_t k = 1; k + 2 <= trips; k += 3) text << k << ' ' << k + 2 << " 1\n";
    TempDir dir;
    write_file(dir.file("in.txt"), text.str());
    const Solved s = solve_and_check(dir.file("in.txt"), dir, {.optimum = 10'000'030 + chain_cost});
    EXPECT_TRUE(s.report.converged());
    const ModelResult model = run_model(parse_instance(text.str()));
    EXPECT_EQ(s.run.out, banner() + model.report);
    EXPECT_EQ(s.solution, model.solution);
}

}  // namespace
}  // namespace rovan_test

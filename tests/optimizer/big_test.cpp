// The large generator instances through the real rovan_prog, certificates only
// (the exact optimum is for small instances). Labelled "big"; about 25 s and
// 140 s of one core in an optimized build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support.h"

namespace rovan_test {
namespace {

void solve_and_check(const fs::path& path, const TempDir& dir) {
  const RunResult r = run(rovan_prog(), {path.string()}, dir.path, RunOptions{1500, 0});
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const Report report = parse_report(r.out);
  ASSERT_TRUE(report.done);
  ASSERT_FALSE(report.objectives.empty());
  std::string why;
  const auto recomputed = check_solution(parse_instance(read_file(path)), read_file(dir.file("rovan.out")), why);
  ASSERT_TRUE(recomputed.has_value()) << why;
  EXPECT_EQ(*recomputed, report.objectives.back());
}

TEST(RovanBig, TenThousandTrips) {
  TempDir dir;
  solve_and_check(generate(dir.path, {"--trips", "10000"}, "in.txt"), dir);
}

// Above 15,000 trips: the fixed arc array, filled close to its end by the
// first pass.
TEST(RovanBig, TwentyThousandTrips) {
  if (sanitized_build()) GTEST_SKIP() << "too slow under sanitizers; run by the optimized build";
  TempDir dir;
  solve_and_check(generate(dir.path, {"--trips", "20000"}, "in.txt"), dir);
}

TEST(RovanBig, SharedGeneratorTenThousandTrips) {
  const std::string shared = shared_dir();
  const fs::path tool = fs::path(shared) / "tools" / "gen-timetable.py";
  if (shared.empty() || !fs::exists(tool)) GTEST_SKIP() << "no shared generator";
  TempDir dir;
  const RunResult g = run("/usr/bin/env", {"python3", tool.string(), "--trips", "10000", "--out", "in.txt"}, dir.path);
  if (g.status != 0) GTEST_SKIP() << "shared generator did not run: " << g.err;
  solve_and_check(dir.file("in.txt"), dir);
}

}  // namespace
}  // namespace rovan_test

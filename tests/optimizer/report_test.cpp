// The command line, the report's exact text, the read errors of the instance
// reader and the failure paths of the run, all through the real rovan_prog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace rovan_test {
namespace {

std::string read_error() { return banner() + "read error, exit\n"; }

TEST(RovanCommandLine, NoArgumentPrintsNothingAndFails)
{
    TempDir dir;
    const RunResult r = run(rovan_prog(), {}, dir.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir.file("rovan.out")));
}

TEST(RovanCommandLine, OnlyTheFirstArgumentCounts)
{
    TempDir dir;
    write_file(dir.file("one.txt"), "1 0\n10 20\n");
    const RunResult once = run(rovan_prog(), {"one.txt"}, dir.path);
    const RunResult extra = run(rovan_prog(), {"one.txt", "missing.txt", "-x"}, dir.path);
    EXPECT_EQ(once.status, 0);
    EXPECT_EQ(extra.status, 0);
    EXPECT_EQ(once.out, extra.out);
}

// A single trip, traced by hand through the algorithm: the trip arc enters first
// (a degenerate exchange, refresh at iteration 1 counting no node), then the
// pull-out arc (degenerate), then the pull-in arc (one unit moves); the final
// refresh finds two nodes hanging below their tree arc, so the checksum is 2.
TEST(RovanReport, SingleTripExactReport)
{
    TempDir dir;
    write_file(dir.file("one.txt"), "1 0\n480 500\n");
    const RunResult r = run(rovan_prog(), {"one.txt"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + "nodes                      : 1\n"
                                "active arcs                : 3\n"
                                "simplex iterations         : 3\n"
                                "objective value            : 10000030\n"
                                "checksum                   : 2\n"
                                "done\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("rovan.out")), "()\n1\n");
}

TEST(RovanReport, NoTripsGivesAnEmptySolution)
{
    TempDir dir;
    write_file(dir.file("none.txt"), "0 0\n");
    const RunResult r = run(rovan_prog(), {"none.txt"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + "nodes                      : 0\n"
                                "active arcs                : 0\n"
                                "simplex iterations         : 0\n"
                                "objective value            : 0\n"
                                "checksum                   : 0\n"
                                "done\n");
    ASSERT_TRUE(fs::exists(dir.file("rovan.out")));
    EXPECT_EQ(read_file(dir.file("rovan.out")), "");
}

// Small schedules whose optimum and file layout follow from the rules alone.
TEST(RovanReport, SmallSchedulesAndTheirFiles)
{
    struct Case {
        const char *name;
        const char *instance;
        const char *solution;
        int64_t objective;
    };
    const Case cases[] = {
        // 44 minutes apart: too close for a generated arc; two vehicles, the
        // circulation of the higher-numbered first trip first.
        {"too close", "2 0\n0 10\n54 60\n", "()\n2\n()\n1\n", 2 * 10'000'030},
        // Exactly 45 apart: one vehicle over a generated arc.
        {"generated", "2 0\n0 10\n55 60\n", "()\n1\n***\n2\n", 10'000'060},
        // A listed connection is followed without the mark, whatever the times.
        {"listed", "2 1\n0 10\n11 20\n1 2 7\n", "()\n1\n2\n", 10'000'037},
        // Listed and eligible for a generated arc: the listed one is cheaper.
        {"listed beats generated", "2 1\n0 10\n100 120\n1 2 12\n", "()\n1\n2\n", 10'000'042},
        // A generated arc only ever leads to a trip listed later in the file.
        {"file order", "2 0\n100 110\n0 10\n", "()\n2\n()\n1\n", 2 * 10'000'030},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("in.txt"), c.instance);
        const RunResult r = run(rovan_prog(), {"in.txt"}, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir.file("rovan.out")), c.solution);
        const Report report = parse_report(r.out);
        ASSERT_FALSE(report.objectives.empty());
        EXPECT_EQ(report.objectives.back(), c.objective);
        EXPECT_TRUE(report.done);
        EXPECT_EQ(r.out.rfind(banner() + "nodes                      : 2\n", 0), 0u) << r.out;
    }
}

// The order of the report lines over passes: "erased arcs" and "new implicit
// arcs" only when nonzero, and "checksum" right after the pass that found none.
TEST(RovanReport, PassLinesFollowTheLoop)
{
    TempDir dir;
    generate(dir.path, {"--trips", "100", "--seed", "4"}, "in.txt");
    const RunResult r = run(rovan_prog(), {"in.txt"}, dir.path);
    ASSERT_EQ(r.status, 0);
    const std::vector<ReportLine> lines = report_lines(r.out);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0].label, "nodes");
    EXPECT_EQ(lines[0].value, "100");
    size_t i = 1;
    int runs = 0;
    for (;;) {
        ASSERT_LT(i + 2, lines.size());
        EXPECT_EQ(lines[i++].label, "active arcs");
        EXPECT_EQ(lines[i++].label, "simplex iterations");
        EXPECT_EQ(lines[i++].label, "objective value");
        ++runs;
        ASSERT_LT(i, lines.size());
        if (lines[i].label == "erased arcs") {
            EXPECT_GT(runs, 1);
            EXPECT_NE(lines[i++].value, "0");
        }
        ASSERT_LT(i, lines.size());
        if (lines[i].label == "new implicit arcs") {
            EXPECT_NE(lines[i++].value, "0");
            continue;
        }
        break;
    }
    EXPECT_EQ(lines[i].label, "checksum");
    EXPECT_EQ(i + 1, lines.size());
    EXPECT_LE(runs, 6);
}

TEST(RovanReadErrors, MalformedInstancesAreRefused)
{
    struct Case {
        const char *name;
        std::string instance;
        bool accepted;
    };
    const Case cases[] = {
        {"empty file", "", false},
        {"empty header line", "\n0 0\n", false},
        {"header with one number", "1\n10 20\n", false},
        {"header not a number", "x 0\n", false},
        {"negative trip count", "-1 0\n", false},
        {"negative connection count", "1 -1\n10 20\n", false},
        {"trip line missing", "2 0\n10 20\n", false},
        {"trip line with one number", "1 0\n10\n", false},
        {"trip starting after its end", "1 0\n21 20\n", false},
        {"trip of no duration", "1 0\n20 20\n", true},
        {"trip line with a third number", "1 0\n10 20 30\n", true},
        {"signs and a blank-free pair", "1 0\n-5+7\n", true},
        {"second number glued with a minus", "1 0\n5-7\n", false},
        {"number beyond 32 bits", "1 0\n10 2147483648\n", false},
        {"largest 32-bit numbers", "1 0\n-2147483648 2147483647\n", true},
        {"connection with two numbers", "2 1\n10 20\n30 40\n1 2\n", false},
        {"connection from trip 0", "2 1\n10 20\n30 40\n0 2 5\n", false},
        {"connection to trip T+1", "2 1\n10 20\n30 40\n1 3 5\n", false},
        {"connection in an instance without trips", "0 1\n1 1 5\n", false},
        {"connection line missing", "2 1\n10 20\n30 40\n", false},
        {"lines after the last are ignored", "1 0\n10 20\nnot a trip\n", true},
        {"last line without newline", "1 0\n10 20", true},
        // A record holds at most 199 characters, the newline included.
        {"trip line of 198 characters", "2 0\n10 20" + std::string(193, ' ') + "\n30 40\n", true},
        {"trip line of 199 characters", "2 0\n10 20" + std::string(194, ' ') + "\n30 40\n", false},
        {"too many arcs for the fixed array", "15001 27283510\n", false},
        {"text after the last number", "1 0\n10 20 trailing words\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("in.txt"), c.instance);
        const RunResult r = run(rovan_prog(), {"in.txt"}, dir.path);
        if (c.accepted) {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(parse_report(r.out).done) << r.out;
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, read_error());
            EXPECT_FALSE(fs::exists(dir.file("rovan.out")));
        }
    }
}

TEST(RovanReadErrors, MissingFileAndOverlongPath)
{
    TempDir dir;
    RunResult r = run(rovan_prog(), {"no-such-file.txt"}, dir.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, read_error());

    // The longest path the system opens (4,095 characters) is kept whole; one
    // character more is refused, never cut back to the name of another file.
    write_file(dir.file("in7.txt"), "1 0\n10 20\n");
    std::string longest = "in7.txt";
    while (longest.size() < 4095) longest = "./" + longest;
    ASSERT_EQ(longest.size(), 4095u);
    r = run(rovan_prog(), {longest}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(parse_report(r.out).done) << r.out;
    fs::remove(dir.file("rovan.out"));

    r = run(rovan_prog(), {longest + "x"}, dir.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, read_error());
    EXPECT_FALSE(fs::exists(dir.file("rovan.out")));
}

TEST(RovanFailures, UnwritableSolutionFileFailsAfterTheReport)
{
    TempDir dir;
    write_file(dir.file("in.txt"), "1 0\n10 20\n");
    fs::create_directory(dir.file("rovan.out"));
    const RunResult r = run(rovan_prog(), {"in.txt"}, dir.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(parse_report(r.out).done) << r.out;
}

// Memory exhaustion, forced with an address-space limit (not possible under
// AddressSanitizer, which reserves its shadow memory up front).
TEST(RovanFailures, ArcArrayThatCannotGrow)
{
    if (sanitized_build()) GTEST_SKIP() << "address-space limits do not mix with sanitizers";
    TempDir dir;
    // Two chainable trips ask for one growth step of 3,000,000 arcs (about 170 MB).
    write_file(dir.file("in.txt"), "2 0\n0 10\n100 110\n");
    RunOptions limited;
    limited.address_space_limit = 96ull << 20;
    const RunResult r = run(rovan_prog(), {"in.txt"}, dir.path, limited);
    EXPECT_EQ(r.status, 255);
    const std::string tail = "network in.txt: not enough memory\n"
                             "new implicit arcs          : -1\n"
                             "not enough memory, exit(-1)\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.out.find("done"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.file("rovan.out")));
}

TEST(RovanFailures, ArraysThatCannotBeAllocated)
{
    if (sanitized_build()) GTEST_SKIP() << "address-space limits do not mix with sanitizers";
    TempDir dir;
    // Above 15,000 trips the fixed array of 27,328,512 arcs is taken at once,
    // before any trip line is read.
    write_file(dir.file("in.txt"), "15001 0\n");
    RunOptions limited;
    limited.address_space_limit = 512ull << 20;
    const RunResult r = run(rovan_prog(), {"in.txt"}, dir.path, limited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, banner() + "read_min(): not enough memory\nread error, exit\n");
}

}  // namespace
}  // namespace rovan_test

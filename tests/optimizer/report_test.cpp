// SPDX-License-Identifier: MIT
// The command lines of rovan_prog and of the generator, the report's exact
// text, the read errors of the instance reader with their reasons, the
// failure paths of the run, and how the solution file is written (never
// truncated, in the mode a plain fopen would give) and what it cannot show,
// all through the real programs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifdef __linux__
#include <sys/mount.h>
#endif

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "reference_model.h"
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

// The generator's own command line: help on standard output and status 0,
// a usage error on standard error and status 2, and no instance either way.
TEST(GenTimetableCommandLine, HelpAndMistakes)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out_start;  // what standard output starts with
        const char *err;        // standard error up to the usage lines
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: gen_timetable [--trips N]", ""},
        {{"-h"}, 0, "usage: gen_timetable [--trips N]", ""},
        {{"--trips", "5", "--help"}, 0, "usage: gen_timetable [--trips N]", ""},
        {{"--trips"}, 2, "", "gen_timetable: missing value\n"},
        {{"--trips", "x"}, 2, "", "gen_timetable: bad --trips\n"},
        {{"--shape", "round"}, 2, "", "gen_timetable: bad --shape\n"},
        {{"--colour", "red"}, 2, "", "gen_timetable: unknown option\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        TempDir dir;
        std::vector<std::string> args{"--out", "in.txt"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run(gen_timetable(), args, dir.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
        if (c.status == 0) {
            EXPECT_NE(r.out.find("--shape SHAPE"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind(std::string(c.err) + "usage: gen_timetable", 0), 0u) << r.err;
        }
        EXPECT_FALSE(fs::exists(dir.file("in.txt")));
    }
}

// Small schedules whose optimum and file layout follow from the rules alone,
// each report also the same as the model's; where the whole report is given,
// it is compared byte for byte.
//
// Listed connections may close a cycle of trips that does not pass the depot:
// the flow on it is part of the optimum, which the report shows as specified,
// but rovan.out has no line for those trips, so standard error warns of them
// while the run still succeeds.
TEST(RovanReport, SmallSchedulesAndTheirFiles)
{
    struct Case {
        const char *name;
        const char *instance;
        const char *solution;
        int64_t objective;
        const char *report = nullptr;  // everything after the banner
        int32_t outside = 0;           // trips in no circulation from the depot
        int32_t first = 0;             // the lowest of them
    };
    const Case cases[] = {
        {"no trips", "0 0\n", "", 0,
         "nodes                      : 0\n"
         "active arcs                : 0\n"
         "simplex iterations         : 0\n"
         "objective value            : 0\n"
         "checksum                   : 0\n"
         "done\n"},
        // Traced by hand through the algorithm: the trip arc enters first (a
        // degenerate exchange, refresh at iteration 1 counting no node), then
        // the pull-out arc (degenerate), then the pull-in arc (one unit moves);
        // the final refresh finds two nodes hanging below their tree arc, so
        // the checksum is 2.
        {"single trip", "1 0\n480 500\n", "()\n1\n", 10'000'030,
         "nodes                      : 1\n"
         "active arcs                : 3\n"
         "simplex iterations         : 3\n"
         "objective value            : 10000030\n"
         "checksum                   : 2\n"
         "done\n"},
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
        // Back in time, but nothing returns: one circulation serves both.
        {"back in time without a cycle", "2 1\n100 110\n0 10\n1 2 5\n", "()\n1\n2\n", 10'000'035},
        // Trip 1 leads to trip 2 over a generated arc and back over the listed one.
        {"two trips in a cycle", "2 1\n0 10\n100 110\n2 1 5\n", "", 35, nullptr, 2, 1},
        // Trips 2 and 3 form the cycle; trip 1 starts after both and is served alone.
        {"a cycle beside a circulation", "3 1\n200 210\n20 30\n100 110\n3 2 5\n", "()\n1\n", 10'000'065,
         nullptr, 2, 2},
        // Not back in time: two trips at the same instant, listed both ways.
        {"a cycle at one instant", "2 2\n5 5\n5 5\n1 2 0\n2 1 0\n", "", 0, nullptr, 2, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("in.txt"), c.instance);
        const RunResult r = run(rovan_prog(), {"in.txt"}, dir.path);
        EXPECT_EQ(r.status, 0);
        ASSERT_TRUE(fs::exists(dir.file("rovan.out")));
        EXPECT_EQ(read_file(dir.file("rovan.out")), c.solution);
        const Report report = parse_report(r.out);
        ASSERT_FALSE(report.objectives.empty());
        EXPECT_EQ(report.objectives.back(), c.objective);
        EXPECT_TRUE(report.done);
        const Instance inst = parse_instance(c.instance);
        const std::string nodes = "nodes                      : " + std::to_string(inst.trips) + "\n";
        EXPECT_EQ(r.out.rfind(banner() + nodes, 0), 0u) << r.out;
        if (c.report != nullptr) {
            EXPECT_EQ(r.out, banner() + c.report);
        }
        const ModelResult model = run_model(inst);
        EXPECT_EQ(r.out, banner() + model.report);
        EXPECT_EQ(model.solution, c.solution);
        if (c.outside == 0) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err,
                      "rovan_prog: warning: " + std::to_string(c.outside) + " of " +
                          std::to_string(inst.trips) + " trips (the first is trip " +
                          std::to_string(c.first) +
                          ") are in no circulation through the depot and are missing from rovan.out: "
                          "listed connections join them in cycles that never return to the depot (each "
                          "cycle has a connection back to a trip listed earlier, usually back in "
                          "time)\n");
        }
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

// Each refusal keeps standard output as it is ("read error, exit") and names
// the file, the line and the reason on standard error.
TEST(RovanReadErrors, MalformedInstancesAreRefused)
{
    struct Case {
        const char *name;
        std::string instance;
        const char *reason;  // after "rovan_prog: in.txt:"; null when accepted
    };
    const std::string long_line =
        "(the line is longer than 198 characters; its rest is read as a record of its own)";
    const Case cases[] = {
        {"empty file", "", "1: file ends early: the header (trips, connections) is missing"},
        {"empty header line", "\n0 0\n",
         "1: not a number: the header (trips, connections) needs 2 numbers, found 0"},
        {"header with one number", "1\n10 20\n",
         "1: not a number: the header (trips, connections) needs 2 numbers, found 1"},
        {"header not a number", "x 0\n",
         "1: not a number: the header (trips, connections) needs 2 numbers, found 0"},
        {"negative trip count", "-1 0\n", "1: negative count in the header: -1 trips, 0 connections"},
        {"negative connection count", "1 -1\n10 20\n",
         "1: negative count in the header: 1 trips, -1 connections"},
        {"trip line missing", "2 0\n10 20\n", "3: file ends early: trip 2 of 2 (start, end) is missing"},
        {"trip line with one number", "1 0\n10\n",
         "2: not a number: trip 1 of 1 (start, end) needs 2 numbers, found 1"},
        {"trip starting after its end", "1 0\n21 20\n", "2: trip 1 starts after it ends (21 > 20)"},
        {"trip of no duration", "1 0\n20 20\n", nullptr},
        {"trip line with a third number", "1 0\n10 20 30\n", nullptr},
        {"signs and a blank-free pair", "1 0\n-5+7\n", nullptr},
        {"second number glued with a minus", "1 0\n5-7\n", "2: trip 1 starts after it ends (5 > -7)"},
        {"number beyond 32 bits", "1 0\n10 2147483648\n",
         "2: number outside the 32-bit range in trip 1 of 1 (start, end)"},
        {"largest 32-bit numbers", "1 0\n-2147483648 2147483647\n", nullptr},
        {"connection with two numbers", "2 1\n10 20\n30 40\n1 2\n",
         "4: not a number: connection 1 of 1 (from trip, to trip, cost) needs 3 numbers, found 2"},
        {"connection from trip 0", "2 1\n10 20\n30 40\n0 2 5\n",
         "4: connection 1 names trip 0, outside the trips 1 to 2"},
        {"connection to trip T+1", "2 1\n10 20\n30 40\n1 3 5\n",
         "4: connection 1 names trip 3, outside the trips 1 to 2"},
        {"connection in an instance without trips", "0 1\n1 1 5\n",
         "2: connection 1 names trip 1, but there are no trips"},
        {"connection line missing", "2 1\n10 20\n30 40\n",
         "4: file ends early: connection 1 of 1 (from trip, to trip, cost) is missing"},
        {"lines after the last are ignored", "1 0\n10 20\nnot a trip\n", nullptr},
        {"last line without newline", "1 0\n10 20", nullptr},
        // A record holds at most 199 characters, the newline included.
        {"trip line of 198 characters", "2 0\n10 20" + std::string(193, ' ') + "\n30 40\n", nullptr},
        {"trip line of 199 characters", "2 0\n10 20" + std::string(194, ' ') + "\n30 40\n",
         "2: not a number: trip 2 of 2 (start, end) needs 2 numbers, found 0 (the line is longer than 198 "
         "characters; its rest is read as a record of its own)"},
        {"too many arcs for the fixed array", "15001 27283510\n",
         "1: too many arcs: 3 x 15001 trips + 27283510 connections = 27328513, at most 27328512 for more "
         "than "
         "15,000 trips"},
        {"too many arcs for a growing array", "1 2147483647\n",
         "1: too many arcs: 3 x 1 trips + 2147483647 connections = 2147483650, at most 2132483647 for up to "
         "15,000 trips"},
        {"text after the last number", "1 0\n10 20 trailing words\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("in.txt"), c.instance);
        const RunResult r = run(rovan_prog(), {"in.txt"}, dir.path);
        if (c.reason == nullptr) {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(parse_report(r.out).done) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, read_error());
            EXPECT_EQ(r.err, std::string("rovan_prog: in.txt:") + c.reason + "\n");
            EXPECT_FALSE(fs::exists(dir.file("rovan.out")));
        }
    }
}

// Refusals that concern the file as a whole, not one of its lines.
TEST(RovanReadErrors, MissingFileDirectoryAndOverlongPath)
{
    TempDir dir;
    RunResult r = run(rovan_prog(), {"no-such-file.txt"}, dir.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, read_error());
    EXPECT_EQ(r.err, "rovan_prog: no-such-file.txt: cannot open: No such file or directory\n");

    fs::create_directory(dir.file("folder"));
    r = run(rovan_prog(), {"folder"}, dir.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, read_error());
    EXPECT_EQ(r.err, "rovan_prog: folder: cannot read: Is a directory\n");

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
    EXPECT_EQ(r.err, "rovan_prog: instance path longer than 4095 characters\n");
    EXPECT_FALSE(fs::exists(dir.file("rovan.out")));
}

// `trips` trips at the same hours and nothing listed: as many circulations as
// trips, so the solution file is long (about 8 bytes a trip) while the solve
// takes no time.
std::string parallel_trips(int32_t trips)
{
    std::string text = std::to_string(trips) + " 0\n";
    for (int32_t k = 0; k < trips; ++k) text += "0 100\n";
    return text;
}

std::vector<std::string> names_in(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

constexpr const char *EARLIER = "()\n7\n";
constexpr fs::perms EARLIER_MODE = fs::perms(0640);

// A rovan.out from an earlier run, in `where`.
void put_earlier(const fs::path &where)
{
    write_file(where / "rovan.out", EARLIER);
    fs::permissions(where / "rovan.out", EARLIER_MODE);
}

// Runs `instance` in `where` (which holds the put_earlier file when
// `earlier`) under `options`, which must make the write fail: status 255, the
// same standard output as a run that succeeds, `failure` and the fate of the
// earlier file on standard error, the earlier file as it was in content and
// mode (or still none), and no temporary file left behind.
void expect_failed_write(const fs::path &instance, const fs::path &where, bool earlier, RunOptions options,
                         const std::string &failure)
{
    TempDir clean;
    const RunResult good = run(rovan_prog(), {instance.string()}, clean.path);
    ASSERT_EQ(good.status, 0);
    ASSERT_GT(read_file(clean.file("rovan.out")).size(), options.file_size_limit);

    TempDir capture;
    options.capture_dir = capture.path;
    const RunResult r = run(rovan_prog(), {instance.string()}, where, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, good.out);
    EXPECT_EQ(r.err,
              "rovan_prog: " + failure + "; " +
                  (earlier ? "the earlier file is left as it was\n" : "no solution file is written\n"));
    const fs::path out = where / "rovan.out";
    if (earlier) {
        EXPECT_EQ(read_file(out), EARLIER);
        EXPECT_EQ(fs::status(out).permissions(), EARLIER_MODE);
        EXPECT_EQ(names_in(where), std::vector<std::string>{"rovan.out"});
    } else {
        EXPECT_EQ(names_in(where), std::vector<std::string>{});
    }
}

// A write cut short (here by a file size limit, which fails a write with
// EFBIG just as a full disk fails it with ENOSPC) never leaves a truncated
// rovan.out and never spoils an earlier one.
TEST(RovanFailures, ShortWriteLeavesNoTruncatedFile)
{
    TempDir dir;
    write_file(dir.file("in.txt"), parallel_trips(3000));
    RunOptions limited;
    limited.file_size_limit = 4096;
    for (const bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "over an earlier file" : "no earlier file");
        TempDir where;
        if (earlier) put_earlier(where.path);
        expect_failed_write(dir.file("in.txt"), where.path, earlier, limited,
                            "cannot write rovan.out: File too large");
    }
}

TEST(RovanFailures, SolutionFileThatCannotBeReplaced)
{
    TempDir dir;
    write_file(dir.file("in.txt"), parallel_trips(2));
    TempDir where;
    fs::create_directory(where.file("rovan.out"));
    TempDir capture;
    RunOptions options;
    options.capture_dir = capture.path;
    const RunResult r = run(rovan_prog(), {dir.file("in.txt").string()}, where.path, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(parse_report(r.out).done) << r.out;
    EXPECT_EQ(r.err,
              "rovan_prog: cannot replace rovan.out: Is a directory; the earlier file is left as it was\n");
    EXPECT_TRUE(fs::is_directory(where.file("rovan.out")));
    EXPECT_EQ(names_in(where.path), std::vector<std::string>{"rovan.out"});
}

#ifdef __linux__
// A small tmpfs of its own, unmounted at the end; `mounted` tells whether
// the system allowed it (root, in a namespace that may mount).
struct SmallFileSystem {
    fs::path path;
    bool mounted = false;
    SmallFileSystem(const fs::path &where, const std::string &size) : path(where)
    {
        fs::create_directory(path);
        const std::string options = "size=" + size + ",mode=0755";
        mounted = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    bool remount_read_only() const
    {
        return mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                     nullptr) == 0;
    }
    ~SmallFileSystem()
    {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;
};
#endif

// The real thing: a file system that fills up during the write, and one that
// is read-only, so that not even the temporary file can be made.
TEST(RovanFailures, FullAndReadOnlyFileSystems)
{
#ifdef __linux__
    TempDir dir;
    write_file(dir.file("in.txt"), parallel_trips(3000));
    {
        // 16 KiB: a page for the earlier file and three for the new one, which
        // needs six.
        SmallFileSystem full(dir.file("full"), "16k");
        if (!full.mounted) GTEST_SKIP() << "this system does not let the test mount a file system";
        put_earlier(full.path);
        expect_failed_write(dir.file("in.txt"), full.path, true, {},
                            "cannot write rovan.out: No space left on device");
    }
    {
        SmallFileSystem read_only(dir.file("read-only"), "64k");
        ASSERT_TRUE(read_only.mounted);
        put_earlier(read_only.path);
        ASSERT_TRUE(read_only.remount_read_only());
        expect_failed_write(dir.file("in.txt"), read_only.path, true, {},
                            "cannot create a temporary file beside rovan.out: Read-only file system");
    }
#else
    GTEST_SKIP() << "mounting a small file system is written for Linux only";
#endif
}

// A new rovan.out gets the mode a plain fopen would give it (0666 less the
// umask), and an earlier one keeps its mode while its contents are replaced.
TEST(RovanSolutionFile, ModeOfANewAndOfAReplacedFile)
{
    TempDir dir;
    write_file(dir.file("in.txt"), "1 0\n10 20\n");
    struct Case {
        const char *name;
        mode_t umask_bits;
        std::optional<fs::perms> earlier;
        fs::perms expected;
    };
    const Case cases[] = {
        {"new, umask 022", 022, std::nullopt, fs::perms(0644)},
        {"new, umask 027", 027, std::nullopt, fs::perms(0640)},
        {"new, umask 0", 0, std::nullopt, fs::perms(0666)},
        {"replaced, mode 0604", 022, fs::perms(0604), fs::perms(0604)},
        {"replaced, mode 0600", 0, fs::perms(0600), fs::perms(0600)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir where;
        if (c.earlier) {
            write_file(where.file("rovan.out"), EARLIER);
            fs::permissions(where.file("rovan.out"), *c.earlier);
        }
        TempDir capture;
        RunOptions options;
        options.capture_dir = capture.path;
        // The child inherits the umask.
        const mode_t saved = umask(c.umask_bits);
        const RunResult r = run(rovan_prog(), {dir.file("in.txt").string()}, where.path, options);
        umask(saved);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(where.file("rovan.out")), "()\n1\n");
        EXPECT_EQ(fs::status(where.file("rovan.out")).permissions(), c.expected);
        EXPECT_EQ(names_in(where.path), std::vector<std::string>{"rovan.out"});
    }
}

// Memory exhaustion, forced with an address-space limit (not possible under
// AddressSanitizer, which reserves its shadow memory up front).
TEST(RovanFailures, ArcArrayThatCannotGrow)
{
    if (sanitized_build()) GTEST_SKIP() << "address-space limits do not mix with sanitizers";
    TempDir dir;
    // Two chainable trips ask for one growth step of 3,000,000 arcs (about 96 MB).
    write_file(dir.file("in.txt"), "2 0\n0 10\n100 110\n");
    RunOptions limited;
    limited.address_space_limit = 64ull << 20;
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
    EXPECT_EQ(r.err, "rovan_prog: in.txt: not enough memory for 15001 trips and 0 connections\n");
}

}  // namespace
}  // namespace rovan_test

// SPDX-License-Identifier: MIT
// Certificates of rovan_prog's solutions: every trip served once, every step a
// listed connection or (after "***") a generated one that meets the time rule,
// the objective recomputed from "rovan.out" equal to the printed one, and, where
// the last pass generated no arc, that objective equal to the optimum of an
// exact min-cost flow over every eligible connection. Also determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"

namespace rovan_test {
namespace {

TEST(RovanSolutions, GeneratorInstances)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--trips", "0"},
        {"--trips", "1"},
        {"--trips", "2", "--seed", "7"},
        {"--trips", "100"},
        {"--trips", "100", "--seed", "2", "--density", "0"},
        {"--trips", "250", "--seed", "3", "--shape", "tight"},
        {"--trips", "300", "--seed", "5", "--shape", "shuffled"},
        {"--trips", "300", "--seed", "6", "--density", "60", "--window", "600"},
        {"--trips", "1000"},
        {"--trips", "1000", "--seed", "9", "--shape", "tight"},
    };
    int converged_exact = 0;
    for (const auto &args : cases) {
        std::string name;
        for (const auto &a : args) name += a + " ";
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path path = generate(dir.path, args, "in.txt");
        const Solved s = solve_and_check(path, dir);
        if (s.report.converged() && parse_instance(read_file(path)).trips <= EXACT_LIMIT) ++converged_exact;
    }
    // The optimum comparison must actually have happened on most of the table.
    EXPECT_GE(converged_exact, 6);
}

// Connection costs anywhere in the 32-bit range: true reduced costs and
// potentials leave that range, the run must still end with the optimum and an
// unwrapped objective.
TEST(RovanSolutions, ExtremeCosts)
{
    for (const char *seed : {"1", "2", "3", "4"}) {
        SCOPED_TRACE(seed);
        TempDir dir;
        const fs::path path =
            generate(dir.path, {"--trips", "200", "--seed", seed, "--shape", "extreme"}, "in.txt");
        const Solved s = solve_and_check(path, dir);
        EXPECT_TRUE(s.report.converged());
    }
}

TEST(RovanSolutions, ExtremeCostsAndTimesByHand)
{
    struct Case {
        const char *name;
        const char *instance;
        const char *solution;  // empty: certificate and optimum only
    };
    const Case cases[] = {
        {"most negative connection costs",
         "4 4\n0 10\n20 30\n40 50\n60 70\n1 2 -2147483648\n2 3 -2147483648\n3 4 -2147483648\n1 3 "
         "-2147483648\n",
         "()\n1\n2\n3\n4\n"},
        {"largest connection costs", "3 2\n0 10\n20 30\n40 50\n1 2 2147483647\n2 3 2147483647\n",
         "()\n3\n()\n2\n()\n1\n"},
        {"mixed extremes",
         "5 6\n0 10\n12 30\n100 200\n300 400\n500 600\n1 2 2147483647\n1 3 -2147483648\n2 3 -2147483647\n"
         "3 4 2147483646\n4 5 -2147483648\n2 5 1\n",
         ""},
        // The time rule taken in exact arithmetic: "start - 30" or "end + 15"
        // wrapping around 32 bits would let a trip follow one that ends after it.
        {"start near the lowest time", "2 0\n0 10\n-2147483638 -2147483628\n", "()\n2\n()\n1\n"},
        {"end near the highest time", "2 0\n0 2147483640\n2147483646 2147483647\n", "()\n2\n()\n1\n"},
        {"latest pair still eligible", "2 0\n-2147483648 2147483600\n2147483645 2147483647\n",
         "()\n1\n***\n2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("in.txt"), c.instance);
        const Solved s = solve_and_check(dir.file("in.txt"), dir);
        if (*c.solution != '\0') {
            EXPECT_EQ(s.solution, c.solution);
        }
    }
}

std::vector<fs::path> shared_instances(const TempDir &dir)
{
    std::vector<fs::path> paths;
    const std::string shared = shared_dir();
    if (shared.empty()) return paths;
    const fs::path tool = fs::path(shared) / "tools" / "gen-timetable.py";
    if (fs::exists(tool) && std::system("python3 -c pass >/dev/null 2>&1") == 0) {
        const std::vector<std::vector<std::string>> args = {
            {"--trips", "150", "--seed", "11"},
            {"--trips", "300", "--seed", "12", "--tight"},
            {"--trips", "300", "--seed", "13", "--shuffle"},
            {"--trips", "200", "--seed", "14", "--density", "0"},
            {"--trips", "1000", "--seed", "15"},
        };
        int i = 0;
        for (const auto &a : args) {
            const fs::path out = dir.file("shared-" + std::to_string(i++) + ".txt");
            std::vector<std::string> words{"python3", tool.string()};
            words.insert(words.end(), a.begin(), a.end());
            words.push_back("--out");
            words.push_back(out.string());
            if (run("/usr/bin/env", words, dir.path).status == 0) paths.push_back(out);
        }
    }
    const fs::path samples = fs::path(shared) / "tools" / "samples";
    std::error_code ec;
    std::vector<fs::path> sample_files;
    for (const auto &entry : fs::directory_iterator(samples, ec)) {
        if (entry.path().extension() == ".txt") sample_files.push_back(entry.path());
    }
    std::sort(sample_files.begin(), sample_files.end());
    paths.insert(paths.end(), sample_files.begin(), sample_files.end());
    return paths;
}

TEST(RovanSolutions, SharedInstances)
{
    TempDir gen_dir;
    const std::vector<fs::path> paths = shared_instances(gen_dir);
    if (paths.empty()) GTEST_SKIP() << "no shared instances";
    for (const fs::path &path : paths) {
        SCOPED_TRACE(path.string());
        TempDir dir;
        solve_and_check(path, dir);
    }
}

// Byte-identical output for the same instance: twice with this build, and once
// with the twin build (sanitizers against optimization, whichever this is not).
TEST(RovanDeterminism, SameBytesAcrossRunsAndBuilds)
{
    const std::string twin = rovan_twin();
    TempDir gen_dir;
    std::vector<fs::path> paths = {
        generate(gen_dir.path, {"--trips", "1000", "--seed", "21"}, "a.txt"),
        generate(gen_dir.path, {"--trips", "300", "--seed", "22", "--shape", "tight"}, "b.txt"),
        generate(gen_dir.path, {"--trips", "300", "--seed", "23", "--shape", "shuffled"}, "c.txt"),
        generate(gen_dir.path, {"--trips", "200", "--seed", "24", "--shape", "extreme"}, "d.txt"),
        // Grows the arc array in each of its passes.
        generate(gen_dir.path, {"--trips", "3000", "--seed", "25"}, "e.txt"),
    };
    for (const fs::path &path : paths) {
        SCOPED_TRACE(path.string());
        std::vector<std::string> programs = {rovan_prog(), rovan_prog()};
        if (!twin.empty()) programs.push_back(twin);
        std::string first_out, first_solution;
        for (size_t i = 0; i < programs.size(); ++i) {
            TempDir dir;
            const RunResult r = run(programs[i], {path.string()}, dir.path);
            ASSERT_EQ(r.status, 0) << programs[i] << "\n" << r.err;
            const std::string solution = read_file(dir.file("rovan.out"));
            if (i == 0) {
                first_out = r.out;
                first_solution = solution;
            } else {
                EXPECT_EQ(r.out, first_out) << programs[i];
                EXPECT_EQ(solution, first_solution) << programs[i];
            }
        }
    }
    if (twin.empty()) GTEST_SKIP() << "no twin build: compared runs of this build only";
}

}  // namespace
}  // namespace rovan_test

// SPDX-License-Identifier: MIT
// Test support for the optimizer: running rovan_prog and the generator in a
// temporary directory, reading instances, reports and solution files, checking a
// solution's certificate, and an exact min-cost flow to compare optima against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rovan_test {

namespace fs = std::filesystem;

inline constexpr int64_t VEHICLE = 10'000'000;
inline constexpr int64_t DEPOT = 15;
inline constexpr int64_t IMPLICIT = 30;

// A directory under the system's temporary folder, removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    fs::path file(const std::string &name) const { return path / name; }
};

struct RunResult {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error
};

struct RunOptions {
    int timeout_seconds = 600;
    uint64_t address_space_limit = 0;  // bytes; 0 for none
    // Largest file the program may write, in bytes (0 for no limit): a write
    // beyond it fails short with EFBIG, as on a full disk.
    uint64_t file_size_limit = 0;
    // Where the captured standard output and error go while the program runs;
    // empty for the folder it runs in.
    fs::path capture_dir{};
};

// Runs `program` with `args` in `dir`; stdout and stderr go to files there (or
// in options.capture_dir), removed once read.
RunResult run(const std::string &program, const std::vector<std::string> &args, const fs::path &dir,
              const RunOptions &options = {});

std::string read_file(const fs::path &path);
// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256_hex(const std::string &bytes);
void write_file(const fs::path &path, const std::string &text);

// Writes a generator instance into `dir` and returns its path.
fs::path generate(const fs::path &dir, const std::vector<std::string> &args, const std::string &name);

// Stored SHA-256 digests of a generator instance, of rovan_prog's whole
// standard output on it and of the "rovan.out" it writes.
struct OutputDigests {
    const char *instance;
    const char *out;
    const char *solution;
};
// Compares a finished run in `dir` with the digests; the instance is checked
// first, so that a changed generator is not taken for a changed optimizer.
void expect_digests(const fs::path &instance, const RunResult &run, const fs::path &dir,
                    const OutputDigests &digests);

std::string rovan_prog();
std::string gen_timetable();
std::string rovan_twin();  // empty when the build has no twin
std::string shared_dir();  // empty when the shared folder is absent
bool sanitized_build();

// The banner every run that has an argument prints first.
std::string banner();

struct Instance {
    int32_t trips = 0;
    std::vector<int32_t> start, end;  // index 1..trips
    struct Connection {
        int32_t a, b, cost;
    };
    std::vector<Connection> connections;
};
Instance parse_instance(const std::string &text);

// The report's labelled lines in order, label without padding.
struct ReportLine {
    std::string label;
    std::string value;
};
std::vector<ReportLine> report_lines(const std::string &out);

struct Report {
    std::vector<int64_t> objectives;  // one per simplex run
    std::vector<int64_t> new_arcs;    // "new implicit arcs" values
    std::vector<int64_t> erased;      // "erased arcs" values
    int64_t checksum = 0;
    bool done = false;
    // The run ended after a pass that generated no arc (so before the sixth
    // simplex run, which no pass follows): the last objective is then the optimum
    // over every eligible connection.
    bool converged() const { return objectives.size() <= 5 && new_arcs.size() + 1 == objectives.size(); }
};
Report parse_report(const std::string &out);

// Checks "rovan.out" against the instance; returns the recomputed objective, or
// nothing with a message in `why`.
std::optional<int64_t> check_solution(const Instance &instance, const std::string &solution,
                                      std::string &why);

// Largest instance the exact min-cost flow of the tests solves quickly.
inline constexpr int32_t EXACT_LIMIT = 400;

// What solve_and_check compares beyond the certificate.
struct Expected {
    // The optimum, compared when the run converged; without it, the exact
    // optimum is computed for instances of at most EXACT_LIMIT trips.
    std::optional<int64_t> optimum{};
    const OutputDigests *digests = nullptr;  // stored bytes the run must repeat
    int timeout_seconds = 600;
};

struct Solved {
    RunResult run;
    Report report;
    std::string solution;
};

// Runs rovan_prog on the instance in `dir` and checks a clean run (status 0,
// nothing on standard error, "done"), the certificate of its "rovan.out"
// (check_solution) with the recomputed objective equal to the printed one,
// and what `expected` adds.
Solved solve_and_check(const fs::path &instance, const TempDir &dir, const Expected &expected = {});

// The least objective over the listed connections and every eligible implicit one
// (i < j in file order, end_i + 45 <= start_j, cost 30), by successive shortest
// paths on the assignment of successors to trips. Connections must not close a
// cycle among trips (true of every forward-in-time instance).
int64_t exact_optimum(const Instance &instance);

}  // namespace rovan_test

// SPDX-License-Identifier: MIT
// Test support for the optimizer (see support.h).
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "sha256.h"

namespace rovan_test {

// mkdtemp replaces the trailing X characters in place, so it gets a writable string, and pattern
// holds the real directory name afterwards.
TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "rovan-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

// The error_code overload keeps the destructor from throwing, which would end the process; a tree
// that cannot be removed is left behind.
TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Forks a child that runs in dir and polls it until it ends or the timeout kills it. Output goes
// to files rather than pipes, so a child that prints a lot cannot block on a full pipe while the
// parent only polls.
RunResult run(const std::string &program, const std::vector<std::string> &args, const fs::path &dir,
              const RunOptions &options)
{
    // The capture names are fixed, so runs that overlap in time must not share a capture
    // directory. Both files are removed before returning.
    const fs::path capture = options.capture_dir.empty() ? dir : options.capture_dir;
    const fs::path out_path = capture / ".run-stdout";
    const fs::path err_path = capture / ".run-stderr";
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // argv points into the strings of words, which must stay unchanged until execv.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The capture files are opened before chdir, so a relative capture path still refers to
        // the parent's directory. Leaving by _exit keeps the child from flushing stdio buffers
        // copied from the parent. Status 120, 121 or 122 tells a failed setup, limit or exec
        // apart.
        if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(120);
        dup2(out, 1);
        dup2(err, 2);
        if (options.address_space_limit != 0) {
            const rlimit limit{options.address_space_limit, options.address_space_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(121);
        }
        // The captured output consists of regular files, so this limit applies to it as well as to
        // what the program writes itself.
        if (options.file_size_limit != 0) {
            // Ignored, the signal leaves the failed write to report EFBIG.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{options.file_size_limit, options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(121);
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails, since a successful call does not return.
        _exit(122);
    }

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The blocking wait reaps the killed child and fills status, so a timed-out run
            // normally reports SIGKILL as its signal too.
            waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return result;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file. Binary mode keeps the bytes exact for digests and comparisons.
std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string sha256_hex(const std::string &bytes)
{
    return qktest::sha256Hex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

void write_file(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Throws instead of recording a test failure, because without an instance the calling test has
// nothing to run on.
fs::path generate(const fs::path &dir, const std::vector<std::string> &args, const std::string &name)
{
    std::vector<std::string> all = args;
    all.push_back("--out");
    all.push_back((dir / name).string());
    const RunResult r = run(gen_timetable(), all, dir);
    if (r.status != 0) throw std::runtime_error("gen_timetable failed: " + r.err);
    return dir / name;
}

void expect_digests(const fs::path &instance, const RunResult &run, const fs::path &dir,
                    const OutputDigests &digests)
{
    // The fatal assertion leaves only this function: with a different instance the two output
    // digests mean nothing, but the caller carries on.
    ASSERT_EQ(sha256_hex(read_file(instance)), digests.instance)
        << "the generator wrote another instance; the stored digests no longer apply";
    EXPECT_EQ(sha256_hex(run.out), digests.out) << "standard output changed:\n" << run.out;
    EXPECT_EQ(sha256_hex(read_file(dir / "rovan.out")), digests.solution) << "rovan.out changed";
}

// Runs the optimizer, then checks its report, its solution file and, where possible, its
// optimality. Failures are recorded as non-fatal, so the caller gets a Solved even after one and
// can add checks of its own.
Solved solve_and_check(const fs::path &instance, const TempDir &dir, const Expected &expected)
{
    Solved s;
    s.run = run(rovan_prog(), {instance.string()}, dir.path, RunOptions{expected.timeout_seconds});
    EXPECT_FALSE(s.run.timed_out);
    EXPECT_EQ(s.run.status, 0) << s.run.out << s.run.err;
    EXPECT_EQ(s.run.err, "");
    s.report = parse_report(s.run.out);
    EXPECT_TRUE(s.report.done);
    s.solution = read_file(dir.file("rovan.out"));
    // The checks below call objectives.back(), which needs at least one element.
    if (s.report.objectives.empty()) {
        ADD_FAILURE() << "no objective printed";
        return s;
    }
    const Instance inst = parse_instance(read_file(instance));
    std::string why;
    const auto recomputed = check_solution(inst, s.solution, why);
    EXPECT_TRUE(recomputed.has_value()) << why;
    if (recomputed) {
        EXPECT_EQ(*recomputed, s.report.objectives.back());
    }
    // Optimality is tested only for converged runs. A known optimum from the caller takes
    // precedence; otherwise it is computed for up to EXACT_LIMIT trips, as exact_optimum needs a
    // table quadratic in the trips.
    if (s.report.converged()) {
        std::optional<int64_t> optimum = expected.optimum;
        if (!optimum && inst.trips <= EXACT_LIMIT) optimum = exact_optimum(inst);
        if (optimum) {
            EXPECT_EQ(s.report.objectives.back(), *optimum);
        }
    }
    if (expected.digests != nullptr) expect_digests(instance, s.run, dir.path, *expected.digests);
    return s;
}

std::string rovan_prog() { return ROVAN_PROG; }
std::string gen_timetable() { return GEN_TIMETABLE; }
std::string rovan_twin() { return ROVAN_TWIN; }

// Returns an empty string unless the directory has a "tools" subdirectory; callers take that as no
// shared data.
std::string shared_dir()
{
    const fs::path dir = QK_SHARED_DIR;
    std::error_code ec;
    return fs::is_directory(dir / "tools", ec) ? dir.string() : std::string();
}

bool sanitized_build() { return ROVAN_SANITIZED != 0; }

std::string banner()
{
    return "\nROVAN VESK TALVEN version 1.10\n"
           "Vehicle scheduling by a primal network simplex with multiple partial pricing.\n"
           "Covers every trip once with the fewest circulations, then at the least cost.\n"
           "Reads one instance file; writes the circulations to rovan.out.\n"
           "\n";
}

// Reads the trip and connection counts, then one start and end per trip, then one "a b cost" per
// connection. Trips are numbered from 1, so the arrays have an unused slot 0.
Instance parse_instance(const std::string &text)
{
    std::istringstream in(text);
    Instance inst;
    int64_t listed = 0;
    in >> inst.trips >> listed;
    inst.start.assign(static_cast<size_t>(inst.trips) + 1, 0);
    inst.end.assign(static_cast<size_t>(inst.trips) + 1, 0);
    for (int32_t k = 1; k <= inst.trips; ++k) in >> inst.start[k] >> inst.end[k];
    for (int64_t i = 0; i < listed; ++i) {
        Instance::Connection c{};
        in >> c.a >> c.b >> c.cost;
        inst.connections.push_back(c);
    }
    // A failed extraction makes the later ones fail too, so this one test catches short or
    // malformed input anywhere above.
    if (!in) throw std::runtime_error("malformed test instance");
    return inst;
}

std::vector<ReportLine> report_lines(const std::string &out)
{
    std::vector<ReportLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // A report line has its label padded to 27 columns, then ": ", then the value from column
        // 29 on. "objective value" is 15 characters, so 12 blanks follow it. The length test comes
        // first to keep both index accesses in range.
        if (line.size() < 29 || line[27] != ':' || line[28] != ' ') continue;
        std::string label = line.substr(0, 27);
        // For an all-blank label find_last_not_of gives npos, and npos + 1 is 0, so the whole
        // label is erased.
        label.erase(label.find_last_not_of(' ') + 1);
        lines.push_back({label, line.substr(29)});
    }
    return lines;
}

Report parse_report(const std::string &out)
{
    Report report;
    for (const ReportLine &line : report_lines(out)) {
        // Conversion happens before the label is looked at, so each report line must have a value
        // that starts with a number; stoll throws otherwise.
        const int64_t value = std::stoll(line.value);
        if (line.label == "objective value") report.objectives.push_back(value);
        if (line.label == "new implicit arcs") report.new_arcs.push_back(value);
        if (line.label == "erased arcs") report.erased.push_back(value);
        if (line.label == "checksum") report.checksum = value;
    }
    // "done" must be the last thing printed; the size test keeps the subtraction from wrapping on
    // short output.
    report.done = out.size() >= 5 && out.compare(out.size() - 5, 5, "done\n") == 0;
    return report;
}

namespace {

// Cheapest listed cost per ordered pair of trips.
struct ListedCosts {
    int32_t trips;
    std::vector<int64_t> cost;  // trips x trips, row a - 1, column b - 1
    // Marks a pair without a connection. As the largest value it loses each cost comparison, but
    // it must be tested for before any arithmetic.
    static constexpr int64_t NONE = std::numeric_limits<int64_t>::max();
    explicit ListedCosts(const Instance &inst)
        : trips(inst.trips), cost(static_cast<size_t>(inst.trips) * static_cast<size_t>(inst.trips), NONE)
    {
        for (const auto &c : inst.connections) {
            int64_t &slot = at(c.a, c.b);
            if (c.cost < slot) slot = c.cost;
        }
    }
    int64_t &at(int32_t a, int32_t b)
    {
        // Widened before multiplying, so the product is not formed in 32 bits. With 200 trips,
        // at(2, 3) is element 1 * 200 + 2 = 202.
        return cost[static_cast<size_t>(a - 1) * static_cast<size_t>(trips) + static_cast<size_t>(b - 1)];
    }
};

// A generated connection needs ascending trip numbers as well as enough time. The sum is formed in
// 64 bits, because an end such as 2147483640 could wrap in 32.
bool implicit_allowed(const Instance &inst, int32_t a, int32_t b)
{
    return a < b && int64_t{inst.end[a]} + DEPOT + IMPLICIT <= inst.start[b];
}

}  // namespace

// Replays the solution line by line: "()" opens a circulation, a number serves a trip, "***" marks
// the next step as generated. For example "()", "1", "***", "2" costs VEHICLE + 2 * DEPOT +
// IMPLICIT. On the first violation it returns nullopt and puts the line and reason in why.
std::optional<int64_t> check_solution(const Instance &inst, const std::string &solution, std::string &why)
{
    std::unordered_map<int64_t, int64_t> listed;  // (a, b) -> cheapest cost
    for (const auto &c : inst.connections) {
        // b is at most trips, so the factor trips + 1 gives each pair its own key: with 4 trips,
        // (2, 3) becomes 2 * 5 + 3 = 13.
        const int64_t key = int64_t{c.a} * (int64_t{inst.trips} + 1) + c.b;
        auto [it, fresh] = listed.emplace(key, c.cost);
        if (!fresh && c.cost < it->second) it->second = c.cost;
    }
    std::vector<int> seen(static_cast<size_t>(inst.trips) + 1, 0);
    int64_t objective = 0;
    int32_t previous = 0;  // last trip of the current circulation, 0 before the first
    bool in_circulation = false;
    bool marked = false;
    std::istringstream in(solution);
    std::string line;
    int line_number = 0;
    const auto fail = [&](const std::string &what) {
        why = "line " + std::to_string(line_number) + ": " + what;
        return std::nullopt;
    };
    while (std::getline(in, line)) {
        ++line_number;
        if (line == "()") {
            // previous is still 0 if the circulation being closed served no trip.
            if (marked || (in_circulation && previous == 0)) return fail("empty circulation or dangling ***");
            objective += VEHICLE + 2 * DEPOT;
            in_circulation = true;
            previous = 0;
            continue;
        }
        if (line == "***") {
            if (!in_circulation || previous == 0 || marked) return fail("*** not between two trips");
            marked = true;
            continue;
        }
        // Nine digits at most keep the value below 2^31, so stoi cannot throw.
        if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos || line.size() > 9) {
            return fail("not a trip number: '" + line + "'");
        }
        const int32_t trip = std::stoi(line);
        if (!in_circulation || trip < 1 || trip > inst.trips)
            return fail("trip outside a circulation or range");
        if (seen[static_cast<size_t>(trip)]++ != 0) return fail("trip " + line + " served twice");
        if (previous != 0) {
            // The marker decides the price: a marked step costs IMPLICIT even if the pair is also
            // listed, an unmarked one the cheapest listed cost.
            if (marked) {
                if (!implicit_allowed(inst, previous, trip))
                    return fail("generated step breaks the time rule");
                objective += IMPLICIT;
            } else {
                const auto it = listed.find(int64_t{previous} * (int64_t{inst.trips} + 1) + trip);
                if (it == listed.end())
                    return fail("step " + std::to_string(previous) + " -> " + line + " is not listed");
                objective += it->second;
            }
        } else if (marked) {
            return fail("*** before the first trip");
        }
        marked = false;
        previous = trip;
    }
    if (marked || (in_circulation && previous == 0)) return fail("unfinished circulation at the end");
    for (int32_t k = 1; k <= inst.trips; ++k) {
        if (seen[static_cast<size_t>(k)] == 0) return fail("trip " + std::to_string(k) + " not served");
    }
    // getline also accepts a last line without a newline, so that is checked separately.
    if (!solution.empty() && solution.back() != '\n') return fail("last line unterminated");
    return objective;
}

// Starts from n circulations of one trip each and finds the set of connections that lowers this
// cost most, by successive shortest paths. Three trips with one connection of cost c give 3F + (c
// - F) = 2F + c, where F is VEHICLE + 2 * DEPOT. The connections must form no cycle, as the
// matching would count a closed ring of trips as a saving.
int64_t exact_optimum(const Instance &inst)
{
    const int32_t n = inst.trips;
    ListedCosts costs(inst);
    for (int32_t a = 1; a <= n; ++a) {
        for (int32_t b = a + 1; b <= n; ++b) {
            if (implicit_allowed(inst, a, b) && IMPLICIT < costs.at(a, b)) costs.at(a, b) = IMPLICIT;
        }
    }

    // Each used connection saves one circulation (VEHICLE + 2 * DEPOT) and costs its
    // own cost: a min-weight matching of trips to successors, any size.
    struct Edge {
        int32_t to;
        int32_t rev;
        int32_t cap;
        int64_t cost;
    };
    const int32_t source = 0;
    // Node 0 is the source, 1..n are trips as predecessors, n + 1..2n the same trips as
    // successors, 2n + 1 the sink. Unit capacities give each trip at most one successor and one
    // predecessor.
    const int32_t sink = 2 * n + 1;
    std::vector<std::vector<Edge>> graph(static_cast<size_t>(sink) + 1);
    const auto add = [&](int32_t u, int32_t v, int64_t cost) {
        // Each edge stores the index of its partner in the other node's list. The first push takes
        // the index the reverse edge is about to get; by the second, the forward edge is already
        // the last one in graph[u].
        graph[u].push_back({v, static_cast<int32_t>(graph[v].size()), 1, cost});
        graph[v].push_back({u, static_cast<int32_t>(graph[u].size()) - 1, 0, -cost});
    };
    for (int32_t a = 1; a <= n; ++a) add(source, a, 0);
    for (int32_t b = 1; b <= n; ++b) add(n + b, sink, 0);
    for (int32_t a = 1; a <= n; ++a) {
        for (int32_t b = 1; b <= n; ++b) {
            const int64_t c = costs.at(a, b);
            if (c != ListedCosts::NONE) add(a, n + b, c - (VEHICLE + 2 * DEPOT));
        }
    }

    constexpr int64_t INF = std::numeric_limits<int64_t>::max() / 4;
    // Potentials: exact distances in the first (acyclic) residual graph. Nodes the
    // source cannot reach now it can never reach later, as augmenting only adds
    // arcs between reachable nodes; they are ignored.
    std::vector<int64_t> pi(graph.size(), INF);
    pi[source] = 0;
    for (int32_t a = 1; a <= n; ++a) pi[a] = 0;
    // Edges run only from source to predecessors to successors to sink, so relaxing layer by layer
    // gives exact distances even with negative costs.
    for (int32_t a = 1; a <= n; ++a) {
        for (const Edge &e : graph[a]) {
            if (e.cap > 0 && e.cost < pi[e.to]) pi[e.to] = e.cost;
        }
    }
    for (int32_t b = 1; b <= n; ++b) pi[sink] = std::min(pi[sink], pi[n + b]);

    int64_t total = 0;
    std::vector<int64_t> dist(graph.size());
    std::vector<std::pair<int32_t, int32_t>> via(graph.size());  // node, edge index
    for (;;) {
        std::fill(dist.begin(), dist.end(), INF);
        using Item = std::pair<int64_t, int32_t>;
        std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
        dist[source] = 0;
        queue.push({0, source});
        while (!queue.empty()) {
            const auto [d, u] = queue.top();
            queue.pop();
            // An entry whose distance has since been improved is stale; the better one was queued
            // separately.
            if (d != dist[u]) continue;
            for (int32_t i = 0; i < static_cast<int32_t>(graph[u].size()); ++i) {
                const Edge &e = graph[u][i];
                if (e.cap == 0 || pi[e.to] == INF) continue;
                // The potentials make this reduced edge cost non-negative, which Dijkstra needs as
                // the real costs may be negative.
                const int64_t nd = d + e.cost + pi[u] - pi[e.to];
                if (nd < dist[e.to]) {
                    dist[e.to] = nd;
                    via[e.to] = {u, i};
                    queue.push({nd, e.to});
                }
            }
        }
        if (dist[sink] == INF) break;
        // Removes the potentials again to get the path's real cost.
        const int64_t path_cost = dist[sink] + pi[sink] - pi[source];
        // Successive shortest paths never get cheaper, so once one no longer lowers the total,
        // none after it will. The matching may therefore stop short of its largest size.
        if (path_cost >= 0) break;
        for (size_t v = 0; v < graph.size(); ++v) {
            // Keeps reduced costs non-negative for the next round; edges on the chosen path drop
            // to zero, so their reversals are valid as well.
            if (dist[v] != INF) pi[v] += dist[v];
        }
        // Walks back from the sink, moving one unit from each path edge to its reverse, so a later
        // path can undo this choice.
        for (int32_t v = sink; v != source;) {
            auto [u, i] = via[v];
            Edge &e = graph[u][i];
            e.cap -= 1;
            graph[v][e.rev].cap += 1;
            v = u;
        }
        total += path_cost;
    }
    return int64_t{n} * (VEHICLE + 2 * DEPOT) + total;
}

}  // namespace rovan_test

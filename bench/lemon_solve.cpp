// SPDX-License-Identifier: MIT
// Yardstick for the optimizer: reads a timetable instance and solves, with
// LEMON's NetworkSimplex, the minimum-cost circulation of the whole network the
// optimizer works on, with every connection it may ever use present from the
// start.
//
//   lemon_solve [--max-gib G] INSTANCE
//
// The network (T trips, nodes: T start nodes, T end nodes and the depot):
//   pull-out arc  depot -> start k,   cost 10,000,000 + 15 (one vehicle + depot)
//   pull-in arc   end k -> depot,     cost 15
//   trip arc      start k -> end k,   cost -20,000,000 (makes covering every trip pay)
//   listed arc    end a -> start b,   cost from the file, duplicates kept
//   generated arc end i -> start j,   cost 30, for every i < j in file order with
//                 end_i + 15 <= start_j - 30 (the generation rule's time test)
// Every arc has capacity 1 and every supply is 0. The optimizer's root node and
// root arcs only form its start basis (they end every run without flow), so
// they are left out. The objective reported is the optimizer's: the cost of
// every arc with flow except the trip arcs.
//
// Output: one "name value" line per figure, for bench/run.sh to read.
#include <lemon/maps.h>
#include <lemon/network_simplex.h>
#include <lemon/smart_graph.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr long long kVehicleCost = 10000000;
constexpr long long kDepotCost = 15;
constexpr long long kTripArcCost = -2 * kVehicleCost;
constexpr long long kGeneratedCost = 30;

struct Instance {
    long trips = 0;
    long listed = 0;
    std::vector<long> start, end;  // by trip, 0-based
    std::vector<int> from, to;     // listed connections, 0-based trips
    std::vector<long> cost;
};

// Records are read as the optimizer reads them: through a 200-character line
// buffer, numbers converted from the start of each record.
bool read_instance(const char *path, Instance &ins, std::string &why)
{
    FILE *f = std::fopen(path, "r");
    if (!f) {
        why = "cannot open";
        return false;
    }
    char line[200];
    long a = 0, b = 0, c = 0;
    bool ok = std::fgets(line, sizeof line, f) &&
              std::sscanf(line, "%ld %ld", &ins.trips, &ins.listed) == 2 && ins.trips >= 0 &&
              ins.listed >= 0 && ins.trips < (1L << 28) && ins.listed < (1L << 30);
    if (!ok) why = "bad header";
    for (long k = 0; ok && k < ins.trips; ++k) {
        ok = std::fgets(line, sizeof line, f) && std::sscanf(line, "%ld %ld", &a, &b) == 2 && a <= b;
        if (!ok) why = "bad trip line " + std::to_string(k + 1);
        ins.start.push_back(a);
        ins.end.push_back(b);
    }
    for (long k = 0; ok && k < ins.listed; ++k) {
        ok = std::fgets(line, sizeof line, f) && std::sscanf(line, "%ld %ld %ld", &a, &b, &c) == 3 &&
             a >= 1 && a <= ins.trips && b >= 1 && b <= ins.trips;
        if (!ok) why = "bad connection line " + std::to_string(k + 1);
        ins.from.push_back(static_cast<int>(a - 1));
        ins.to.push_back(static_cast<int>(b - 1));
        ins.cost.push_back(c);
    }
    std::fclose(f);
    return ok;
}

bool may_follow(const Instance &ins, long i, long j)
{
    return ins.end[i] + kDepotCost <= ins.start[j] - 2 * kDepotCost;
}

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

long long mem_available_bytes()
{
    FILE *f = std::fopen("/proc/meminfo", "r");
    if (!f) return -1;
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %lld kB", &kib) == 1) break;
    std::fclose(f);
    return kib < 0 ? -1 : kib * 1024;
}

using Graph = lemon::SmartDigraph;

// Costs of the explicit arcs (trip triples and listed arcs) by arc id; every
// later arc is a generated one at the fixed cost.
struct CostMap {
    using Key = Graph::Arc;
    using Value = long long;
    const Graph *g;
    const std::vector<long long> *explicitCost;
    Value operator[](const Key &a) const
    {
        size_t id = static_cast<size_t>(g->id(a));
        return id < explicitCost->size() ? (*explicitCost)[id] : kGeneratedCost;
    }
};

}  // namespace

int main(int argc, char **argv)
{
    double maxGiB = -1;
    const char *path = nullptr;
    using Simplex = lemon::NetworkSimplex<Graph, int, long long>;
    Simplex::PivotRule rule = Simplex::BLOCK_SEARCH;
    bool mixing = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--max-gib") == 0 && i + 1 < argc)
            maxGiB = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--no-mixing") == 0)
            mixing = false;
        else if (std::strcmp(argv[i], "--pivot") == 0 && i + 1 < argc) {
            std::string p = argv[++i];
            rule = p == "first"       ? Simplex::FIRST_ELIGIBLE
                   : p == "best"      ? Simplex::BEST_ELIGIBLE
                   : p == "candidate" ? Simplex::CANDIDATE_LIST
                   : p == "altering"  ? Simplex::ALTERING_LIST
                                      : Simplex::BLOCK_SEARCH;
        } else
            path = argv[i];
    }
    if (!path) {
        std::fprintf(stderr, "usage: lemon_solve [--max-gib G] INSTANCE\n");
        return 2;
    }

    double t0 = now_seconds();
    Instance ins;
    std::string why;
    if (!read_instance(path, ins, why)) {
        std::printf("status read-error (%s)\n", why.c_str());
        return 1;
    }
    const long T = ins.trips;
    long long generated = 0;
    for (long j = 1; j < T; ++j)
        for (long i = 0; i < j; ++i) generated += may_follow(ins, i, j);
    const long long arcs = 3LL * T + ins.listed + generated;
    const long long nodes = 2LL * T + 1;
    std::printf("trips %ld\nlisted %ld\ngenerated %lld\narcs %lld\n", T, ins.listed, generated, arcs);

    // The graph takes 16 bytes per arc and NetworkSimplex 37 more (ids, ends,
    // bounds, capacity, 64-bit cost, flow, state), plus a little per node.
    const double need = 53.0 * (arcs + 2 * nodes) + 120.0 * nodes;
    long long avail = mem_available_bytes();
    double limit = maxGiB > 0 ? maxGiB * 1073741824.0 : avail > 0 ? 0.8 * avail : 1e18;
    std::printf("estimated_gib %.2f\n", need / 1073741824.0);
    if (need > limit || arcs >= (1LL << 31) - 2 * nodes) {
        std::printf("status skipped: needs about %.1f GiB; limit %.1f GiB\n", need / 1073741824.0,
                    limit / 1073741824.0);
        return 0;
    }

    Graph g;
    g.reserveNode(static_cast<int>(nodes));
    g.reserveArc(static_cast<int>(arcs));
    std::vector<Graph::Node> startNode(T), endNode(T);
    for (long k = 0; k < T; ++k) startNode[k] = g.addNode();
    for (long k = 0; k < T; ++k) endNode[k] = g.addNode();
    Graph::Node depot = g.addNode();

    std::vector<long long> explicitCost;
    explicitCost.reserve(3 * T + ins.listed);
    for (long k = 0; k < T; ++k) {
        g.addArc(depot, startNode[k]);
        explicitCost.push_back(kVehicleCost + kDepotCost);
        g.addArc(endNode[k], depot);
        explicitCost.push_back(kDepotCost);
        g.addArc(startNode[k], endNode[k]);
        explicitCost.push_back(kTripArcCost);
    }
    for (long k = 0; k < ins.listed; ++k) {
        g.addArc(endNode[ins.from[k]], startNode[ins.to[k]]);
        explicitCost.push_back(ins.cost[k]);
    }
    for (long j = 1; j < T; ++j)
        for (long i = 0; i < j; ++i)
            if (may_follow(ins, i, j)) g.addArc(endNode[i], startNode[j]);

    Simplex ns(g, mixing);
    CostMap costs{&g, &explicitCost};
    ns.upperMap(lemon::constMap<Graph::Arc>(1)).costMap(costs);
    double t1 = now_seconds();
    auto result = ns.run(rule);
    double t2 = now_seconds();

    std::printf("read_build_s %.3f\nsolve_s %.3f\n", t1 - t0, t2 - t1);
    if (result != Simplex::OPTIMAL) {
        std::printf("status %s\n", result == Simplex::INFEASIBLE ? "infeasible" : "unbounded");
        return 1;
    }
    long long objective = 0, vehicles = 0, covered = 0, usedGenerated = 0;
    const long long explicitCount = static_cast<long long>(explicitCost.size());
    for (Graph::ArcIt a(g); a != lemon::INVALID; ++a) {
        if (ns.flow(a) == 0) continue;
        long long id = g.id(a);
        if (id < 3 * T && id % 3 == 2) {
            ++covered;
            continue;
        }
        if (id < 3 * T && id % 3 == 0) ++vehicles;
        if (id >= explicitCount) ++usedGenerated;
        objective += costs[a];
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("status optimal\nobjective %lld\nvehicles %lld\nuncovered %lld\n"
                "generated_used %lld\nmax_rss_mib %.1f\n",
                objective, vehicles, T - covered, usedGenerated, ru.ru_maxrss / 1024.0);
    return 0;
}

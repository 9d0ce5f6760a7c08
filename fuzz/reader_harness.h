// SPDX-License-Identifier: MIT
// Checks of the optimizer's instance reader, shared by its fuzz target and by
// the replay of that target's corpus in the ordinary test suite.
//
// readerChecks(path) reads the file twice: once with read_min, the way
// rovan_prog does, and once with a plain record-by-record reference written
// here with strtol (records as a 200-character line buffer takes them, the
// counts and trip numbers checked as the reader must check them). Both must
// agree on accepting the file; when the reader accepts, the network must have
// exactly the shape, sizes, node fields, arcs and lists the file describes,
// and the start basis built on it must be the artificial one. A refusal after
// a failed allocation is the one disagreement allowed: the header alone can ask
// for gigabytes, and the fuzz target caps allocations to keep its runs small.
// Whatever the answer, the file must be closed and the arrays released by
// getfree (the sanitizers report anything left behind).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rovan.h"

namespace rovanfuzz {

struct ReaderOutcome {
    bool accepted = false;  // read_min returned 0
    std::string failure;    // empty when the reader behaved
};

struct Connection {
    int32_t from, to, cost;
};

struct ReferenceInstance {
    bool headerUsable = false;  // sizes the arrays: the reader allocates after it
    bool accepted = false;
    int32_t trips = 0;
    int32_t listed = 0;
    std::vector<int32_t> start, end;  // of trip k at index k-1
    std::vector<Connection> connections;
};

// Up to `want` numbers as "%ld %ld[ %ld]" converts them, a number that does not
// fit in 32 bits ending the conversion. Returns how many were converted.
inline int referenceConvert(const char *text, int32_t *out, int want)
{
    int converted = 0;
    const char *p = text;
    while (converted < want) {
        char *after = nullptr;
        errno = 0;
        const long value = std::strtol(p, &after, 10);
        if (after == p || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) break;
        out[converted++] = int32_t(value);
        p = after;
    }
    return converted;
}

inline ReferenceInstance referenceRead(const char *path)
{
    ReferenceInstance ref;
    std::FILE *in = std::fopen(path, "r");
    if (in == nullptr) return ref;
    char line[200];
    int32_t number[3];
    const auto record = [&](int want) {
        return std::fgets(line, sizeof line, in) != nullptr && referenceConvert(line, number, want) == want;
    };
    if (record(2) && number[0] >= 0 && number[1] >= 0) {
        ref.trips = number[0];
        ref.listed = number[1];
        const int64_t arcs = 3 * int64_t{ref.trips} + ref.listed;
        ref.headerUsable =
            arcs <= (ref.trips > LARGE_TRIP_LIMIT ? int64_t{LARGE_ARC_CAPACITY} : SMALL_ARC_LIMIT);
    }
    bool ok = ref.headerUsable;
    for (int32_t k = 0; ok && k < ref.trips; ++k) {
        ok = record(2) && number[0] <= number[1];
        if (!ok) break;
        ref.start.push_back(number[0]);
        ref.end.push_back(number[1]);
    }
    for (int32_t i = 0; ok && i < ref.listed; ++i) {
        ok =
            record(3) && number[0] >= 1 && number[0] <= ref.trips && number[1] >= 1 && number[1] <= ref.trips;
        if (ok) ref.connections.push_back({number[0], number[1], number[2]});
    }
    ref.accepted = ok;
    std::fclose(in);
    return ref;
}

// The lowest free descriptor: it moves when a call leaves a file open.
inline int lowestFreeDescriptor()
{
    const int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
    return fd;
}

inline std::string checkNetwork(const Network &net, const ReferenceInstance &ref)
{
    const int32_t trips = ref.trips;
    if (net.trip_count != trips || net.listed_arc_count != ref.listed) return "counts differ from the header";
    if (net.node_count != 2 * trips + 1 || net.arc_count != 3 * trips + ref.listed)
        return "derived sizes wrong";
    const bool large = trips > LARGE_TRIP_LIMIT;
    if (net.arc_capacity != (large ? LARGE_ARC_CAPACITY : net.arc_count) ||
        net.arc_room != net.arc_capacity - net.arc_count ||
        net.max_new_m != (large ? LARGE_GROWTH : SMALL_GROWTH) || net.implicit_count != 0)
        return "capacity, room or growth step wrong";
    if (net.node_array == nullptr || net.arc_array == nullptr || net.root_arc_array == nullptr)
        return "array missing after success";
    if (net.node_end != net.node_array + net.node_count + 1 || net.arc_end != net.arc_array + net.arc_count ||
        net.root_arc_end != net.root_arc_array + net.node_count)
        return "array ends wrong";
    if (net.extra_name[0] != '\0') return "extra name not cleared";

    const Node *const nodes = net.node_array;
    const Node *const depot = nodes + net.node_count;
    for (const Node *n : {nodes, depot})
        if (n->trip_id != 0 || n->event_time != 0) return "root or depot has timetable fields";
    const int32_t tripCost = -2 * (net.vehicle_cost > VEHICLE_COST ? net.vehicle_cost : VEHICLE_COST);
    for (int32_t k = 1; k <= trips; ++k) {
        const Node *start = nodes + k;
        const Node *end = nodes + trips + k;
        if (start->trip_id != -k || end->trip_id != k) return "trip ids wrong for trip " + std::to_string(k);
        if (start->event_time != ref.start[size_t(k - 1)] || end->event_time != ref.end[size_t(k - 1)])
            return "times wrong for trip " + std::to_string(k);
        const Arc *a = net.arc_array + 3 * int64_t{k - 1};
        const struct {
            const Node *tail, *head;
            int32_t cost;
        } expected[3] = {
            {depot, start, net.vehicle_cost + DEPOT_COST}, {end, depot, DEPOT_COST}, {start, end, tripCost}};
        for (int i = 0; i < 3; ++i)
            if (a[i].tail != expected[i].tail || a[i].head != expected[i].head ||
                a[i].cost != expected[i].cost)
                return "arc " + std::to_string(i) + " of trip " + std::to_string(k) + " wrong";
    }
    for (size_t i = 0; i < ref.connections.size(); ++i) {
        const Connection &c = ref.connections[i];
        const Arc &a = net.arc_array[3 * int64_t{trips} + int64_t(i)];
        if (a.tail != nodes + trips + c.from || a.head != nodes + c.to || a.cost != c.cost)
            return "connection " + std::to_string(i + 1) + " wrong";
    }
    for (const Arc *a = net.arc_array; a != net.arc_end; ++a)
        if (a->base_cost != a->cost || a->flow != 0 || a->state != 0) return "arc fields not as built";

    return "";
}

inline std::string checkStartBasis(Network &net)
{
    if (primal_start_artificial(&net) != 0) return "start basis failed";
    const Node *const root = net.node_array;
    if (net.node_potential[0] != -Cost{ROOT_ARC_COST} || root->parent != nullptr ||
        root->subtree_size != net.node_count + 1 || root->first_child != root + 1)
        return "root of the start basis wrong";
    for (int32_t v = 1; v <= net.node_count; ++v) {
        const Node *n = root + v;
        const Arc *r = n->tree_arc;
        if (r != net.root_arc_array + (v - 1) || n->parent != root || r->tail != n || r->head != root ||
            net.node_potential[v] != 0 || reduced_cost(&net, r) != 0 || r->state != ARC_IN_TREE)
            return "node " + std::to_string(v) + " not on its root arc";
    }
    for (const Arc *a = net.arc_array; a != net.arc_end; ++a)
        if (a->state != ARC_AT_LOWER) return "arc not at its lower bound in the start basis";
    return "";
}

inline ReaderOutcome readerChecks(const char *path)
{
    ReaderOutcome outcome;
    const size_t length = std::strlen(path);
    if (length >= size_t{INSTANCE_NAME_SIZE}) {
        outcome.failure = "path too long for the network record";
        return outcome;
    }
    const ReferenceInstance ref = referenceRead(path);

    auto net = std::make_unique<Network>();  // zero-filled, as rovan_prog's
    std::memcpy(net->instance_name, path, length + 1);
    net->vehicle_cost = VEHICLE_COST;
    const int descriptor = lowestFreeDescriptor();
    const int result = read_min(net.get());
    outcome.accepted = result == 0;
    if (lowestFreeDescriptor() != descriptor) outcome.failure = "the instance file was left open";

    if (outcome.failure.empty()) {
        if (result != 0 && result != -1) {
            outcome.failure = "read_min returned " + std::to_string(result);
        } else if (outcome.accepted && !ref.accepted) {
            outcome.failure = "accepted a file the reference refuses";
        } else if (!outcome.accepted && ref.accepted && net->node_array != nullptr) {
            // Only a failed allocation (after which the arrays are gone) may refuse it.
            outcome.failure = "refused a file the reference accepts";
        } else if (!outcome.accepted && !ref.headerUsable && net->node_array != nullptr) {
            outcome.failure = "allocated for a header it should refuse";
        } else if (outcome.accepted) {
            outcome.failure = checkNetwork(*net, ref);
            if (outcome.failure.empty()) outcome.failure = checkStartBasis(*net);
        }
    }
    getfree(net.get());
    return outcome;
}

}  // namespace rovanfuzz

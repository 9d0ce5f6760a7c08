// SPDX-License-Identifier: MIT
// Helpers on the whole network: the objective (which also writes every arc's
// flow), the primal and dual checks run after each simplex call, the full rebuild
// of the potentials, the release of the arrays, and the report of a broken
// invariant.
#include <cstdlib>
#include <functional>

#include "rovan.h"

namespace {

bool is_trip_arc(const Arc *arc) { return arc->tail->trip_id < 0 && arc->head->trip_id > 0; }

// The vehicle charge of every pull-out arc is counted apart, so the sum holds
// only depot and connection costs; it is 64 bits wide, so it never wraps.
template <int32_t Arc::*Field>
double objective(Network *net)
{
    for (Arc *arc = net->arc_array; arc != net->arc_end; ++arc)
        arc->flow = arc->state == ARC_AT_UPPER ? 1 : 0;
    for (Node *v = net->node_array + 1; v != net->node_end; ++v) v->tree_arc->flow = v->tree_flow;

    int64_t sum = 0;
    int64_t circulations = 0;
    for (const Arc *arc = net->arc_array; arc != net->arc_end; ++arc) {
        if (arc->flow == 0 || is_trip_arc(arc)) continue;
        if (arc->tail->trip_id == 0) {
            sum += int64_t{arc->*Field} - net->vehicle_cost;
            ++circulations;
        } else {
            sum += arc->*Field;
        }
    }
    return static_cast<double>(circulations) * static_cast<double>(net->vehicle_cost) +
           static_cast<double>(sum);
}

}  // namespace

double flow_cost(Network *net) { return objective<&Arc::cost>(net); }

double flow_org_cost(Network *net) { return objective<&Arc::base_cost>(net); }

int primal_feasible(Network *net)
{
    const int32_t tolerance = net->zero_tolerance;
    const std::less<const Arc *> before;
    for (const Node *v = net->node_array + 1; v != net->node_end; ++v) {
        const int32_t flow = v->tree_flow;
        const bool root_arc =
            !before(v->tree_arc, net->root_arc_array) && before(v->tree_arc, net->root_arc_end);
        if (root_arc) {
            if (std::abs(flow) > tolerance) {
                std::printf("PRIMAL NETWORK SIMPLEX: ");
                std::printf("artificial arc with nonzero flow, node %d (%ld)\n", v->trip_id, long{flow});
            }
        } else if (flow < -tolerance || flow - 1 > tolerance) {
            std::printf("PRIMAL NETWORK SIMPLEX: ");
            std::printf("basis primal infeasible (%ld)\n", long{flow});
            net->primal_ok = 0;
            return 1;
        }
    }
    net->primal_ok = 1;
    return 0;
}

int dual_feasible(Network *net)
{
    const Cost tolerance = net->zero_tolerance;
    for (const Arc *arc = net->arc_array; arc != net->arc_end; ++arc) {
        if (arc->state == ARC_FROZEN) continue;
        const Cost red_cost = reduced_cost(net, arc);
        const bool violated = arc->state == ARC_AT_UPPER ? red_cost > tolerance : red_cost < -tolerance;
        if (violated) {
            std::fprintf(stderr, "DUAL NETWORK SIMPLEX: ");
            std::fprintf(stderr, "basis dual infeasible\n");
            return 1;
        }
    }
    return 0;
}

long refresh_potential(Network *net)
{
    Node *const root = net->node_array;
    Cost *const potential = net->node_potential;
    potential[0] = -Cost{ROOT_ARC_COST};
    long away_from_parent = 0;
    // Parents before children: the same potentials and count as a preorder walk.
    walk_below(root, [&away_from_parent, potential, root](Node *v) {
        const Cost above = potential[v->parent - root];
        if (v->toward_parent) {
            potential[v - root] = v->tree_cost + above;
        } else {
            potential[v - root] = above - v->tree_cost;
            ++away_from_parent;
        }
    });
    return away_from_parent;
}

int getfree(Network *net)
{
    std::free(net->node_array);
    std::free(net->arc_array);
    std::free(net->root_arc_array);
    net->node_array = net->node_end = nullptr;
    net->node_potential = nullptr;  // it lives in the block of node_array
    net->arc_array = net->arc_end = nullptr;
    net->root_arc_array = net->root_arc_end = nullptr;
    return 0;
}

void rovan_assert_fail(const char *text, const char *file, int line)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, text);
    std::exit(-1);
}

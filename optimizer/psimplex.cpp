// SPDX-License-Identifier: MIT
// The primal network simplex loop: asks the pricing for an entering arc, runs the
// ratio test on the cycle it closes, then either flips the arc to its other bound
// or exchanges it with the leaving tree arc. Potentials are rebuilt from scratch
// every REFRESH_PERIOD iterations (counted over the whole run) and at the end;
// the counts those rebuilds return are summed into the checksum.
//
// The periodic rebuild is not run in optimized builds: potentials are exact
// 64-bit integers, and every basis exchange keeps each tree arc's reduced cost
// at zero, so a rebuild would write back the very values already there. Only
// its count is needed, and that changes only where update_tree reverses the
// path it re-hangs; the loop keeps it from the change update_tree reports.
// Builds with assertions run the rebuild and check the kept count against it,
// and the potentials the tree update kept against the rebuilt ones.
#include <algorithm>
#include <utility>
#ifndef NDEBUG
#include <vector>
#endif

#include "rovan.h"

namespace {

// What refresh_potential would return now: the nodes whose tree arc runs from
// the parent to the node (every non-root node is in the tree).
long count_away_from_parent(const Network *net)
{
    long away = 0;
    for (const Node *v = net->node_array + 1; v < net->node_end; ++v) away += v->toward_parent == 0;
    return away;
}

}  // namespace

int primal_net_simplex(Network *net)
{
    // The pricing works on the arc range as it is now for the whole call.
    Arc *const arcs = net->arc_array;
    Arc *const stop_arcs = net->arc_end;
    const int32_t m = net->arc_count;
    long away_from_parent = count_away_from_parent(net);
    Node *const nodes = net->node_array;
    Cost *const potential = net->node_potential;

    for (;;) {
        Cost red_cost = 0;
        Arc *entering = primal_bea_mpp(m, arcs, stop_arcs, &red_cost, potential, nodes);
        if (entering == nullptr) break;

        ++net->pivot_count;
        // The first end is where the cycle's flow change starts along the entering arc.
        Node *first_end = red_cost > 0 ? entering->head : entering->tail;
        Node *second_end = red_cost > 0 ? entering->tail : entering->head;

        int32_t step = 1;
        int side = 0;
        Node *join = nullptr;
        Node *leaving = primal_iminus(&step, &side, first_end, second_end, &join);

        if (leaving == nullptr) {
            ++net->bound_flip_count;
            entering->state = entering->state == ARC_AT_UPPER ? ARC_AT_LOWER : ARC_AT_UPPER;
            primal_update_flow(first_end, second_end, join);
            continue;
        }

        if (side == 1) std::swap(first_end, second_end);
        Node *const old_parent = leaving->parent;
        Arc *const leaving_arc = leaving->tree_arc;
        const int32_t leaving_state = leaving->toward_parent == side ? ARC_AT_UPPER : ARC_AT_LOWER;
        const int32_t new_flow = red_cost > 0 ? 1 - step : step;
        const int new_direction = entering->tail == first_end ? 1 : 0;

        away_from_parent +=
            update_tree(side == 0 ? 1 : 0, new_direction, step, new_flow, first_end, second_end, leaving,
                        old_parent, join, entering, red_cost, net->zero_tolerance, potential, nodes);
        entering->state = ARC_IN_TREE;
        leaving_arc->state = leaving_state;

        if ((net->pivot_count - 1) % REFRESH_PERIOD == 0) {
#ifndef NDEBUG
            const std::vector<Cost> kept(potential, potential + (net->node_end - nodes));
            ROVAN_ASSERT(refresh_potential(net) == away_from_parent);
            ROVAN_ASSERT(std::equal(kept.begin(), kept.end(), potential));
#endif
            net->checksum += away_from_parent;
        }
    }

    // The rebuild writes back the very potentials the tree update kept.
    net->checksum += refresh_potential(net);
    primal_feasible(net);
    dual_feasible(net);
    return 0;
}

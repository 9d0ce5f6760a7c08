// SPDX-License-Identifier: MIT
// Basis exchange of the simplex. The leaving node's subtree is cut off and hung
// again below the second end through the entering arc: its potentials shift by
// one constant, the path from the first end up to the leaving node is reversed
// in place, and sizes and flows change only along the two paths of the cycle.
// The caller has swapped the ends so that the leaving node is on the first end's
// path. It returns how many more nodes than before have a tree arc that runs
// from the parent to the node (only the re-hung path changes direction), so
// that the simplex keeps the count a potential refresh would return.
#include "rovan.h"

int update_tree(int cycle_flag, int new_direction, int32_t step, int32_t new_flow, Node *first_end,
                Node *second_end, Node *leaving, Node *old_parent, Node *join, Arc *entering,
                Cost entering_reduced_cost, int32_t tolerance, Cost *potential, const Node *nodes)
{
    const int32_t moved_size = leaving->subtree_size;

    // Makes the entering arc's reduced cost zero once its first end moves with
    // the subtree.
    const Cost magnitude = entering_reduced_cost < 0 ? -entering_reduced_cost : entering_reduced_cost;
    const bool raise = (entering->tail == second_end && entering_reduced_cost < 0) ||
                       (entering->tail == first_end && entering_reduced_cost > 0);
    const Cost sigma = raise ? magnitude : -magnitude;
    potential[leaving - nodes] += sigma;
    walk_below(leaving, [sigma, potential, nodes](Node *v) { potential[v - nodes] += sigma; });

    // Re-hang the path first end .. leaving node; each node takes over the tree
    // arc, direction, flow and size its child on the path carried up to it.
    Node *v = first_end;
    Node *p = v->parent;
    Node *new_parent = second_end;
    Arc *carried_arc = entering;
    int32_t carried_cost = entering->cost;
    int32_t carried_direction = new_direction;
    int32_t carried_flow = new_flow;
    int32_t carried_size = moved_size;
    int away_change = 0;
    while (v != old_parent) {
        if (v->next_sibling != nullptr) v->next_sibling->prev_sibling = v->prev_sibling;
        if (v->prev_sibling != nullptr) {
            v->prev_sibling->next_sibling = v->next_sibling;
        } else {
            p->first_child = v->next_sibling;
        }

        v->parent = new_parent;
        v->next_sibling = new_parent->first_child;
        if (new_parent->first_child != nullptr) new_parent->first_child->prev_sibling = v;
        new_parent->first_child = v;
        v->prev_sibling = nullptr;

        const int32_t next_direction = v->toward_parent ? 0 : 1;
        const int32_t next_flow = next_direction == cycle_flag ? v->tree_flow + step : v->tree_flow - step;
        Arc *const next_arc = v->tree_arc;
        const int32_t next_cost = v->tree_cost;
        const int32_t old_size = v->subtree_size;

        away_change += (carried_direction == 0) - (v->toward_parent == 0);
        v->toward_parent = carried_direction;
        v->tree_flow = carried_flow;
        v->tree_arc = carried_arc;
        v->tree_cost = carried_cost;
        v->subtree_size = carried_size;

        new_parent = v;
        carried_direction = next_direction;
        carried_flow = next_flow;
        carried_arc = next_arc;
        carried_cost = next_cost;
        carried_size = moved_size - old_size;
        v = p;
        p = v->parent;
    }

    const bool move_flow = step > tolerance;
    for (Node *u = old_parent; u != join; u = u->parent) {
        u->subtree_size -= moved_size;
        if (move_flow) u->tree_flow += u->toward_parent != cycle_flag ? step : -step;
    }
    for (Node *u = second_end; u != join; u = u->parent) {
        u->subtree_size += moved_size;
        if (move_flow) u->tree_flow += u->toward_parent == cycle_flag ? step : -step;
    }
    return away_change;
}

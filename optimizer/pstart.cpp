// SPDX-License-Identifier: MIT
// Start basis: every non-root node hangs below the root on its own root arc and
// every real arc is nonbasic at flow 0. All supplies are zero, so this tree is
// feasible, and since every root arc points to the root with zero flow it is also
// strongly feasible, which the ratio test then keeps so (no cycling).
#include "rovan.h"

int primal_start_artificial(Network *net)
{
    Node *const root = net->node_array;
    root->tree_arc = nullptr;
    root->parent = nullptr;
    root->first_child = root + 1;
    root->next_sibling = nullptr;
    root->prev_sibling = nullptr;
    root->subtree_size = net->node_count + 1;
    root->toward_parent = 0;
    net->node_potential[0] = -Cost{ROOT_ARC_COST};
    root->tree_flow = 0;

    for (Arc *arc = net->arc_array; arc != net->arc_end; ++arc) {
        if (arc->state != ARC_FROZEN) arc->state = ARC_AT_LOWER;
    }

    Arc *root_arc = net->root_arc_array;
    for (int32_t v = 1; v <= net->node_count; ++v, ++root_arc) {
        Node *node = root + v;
        node->tree_arc = root_arc;
        node->tree_cost = ROOT_ARC_COST;
        node->parent = root;
        node->first_child = nullptr;
        node->next_sibling = v < net->node_count ? node + 1 : nullptr;
        node->prev_sibling = v > 1 ? node - 1 : nullptr;
        node->subtree_size = 1;
        node->toward_parent = 1;
        net->node_potential[v] = 0;
        node->tree_flow = 0;
        root_arc->tail = node;
        root_arc->head = root;
        root_arc->cost = ROOT_ARC_COST;
        root_arc->state = ARC_IN_TREE;
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// Ratio test of the simplex: walks from both ends of the entering arc up to the
// join node, always advancing the end with the smaller subtree (sizes strictly
// grow toward the root, so no marking is needed), and picks the leaving tree arc.
//
// Ties follow the strongly feasible rule: on the first end's path (flow moves
// down) a blocking arc must be strictly tighter to win, so the lowest one stays;
// on the second end's path (flow moves up) an equally tight one wins, so the
// highest one is kept, and it also beats the first end's path.
#include "rovan.h"

Node *primal_iminus(int32_t *step, int *side, Node *first_end, Node *second_end, Node **join)
{
    Node *leaving = nullptr;
    Node *a = first_end;
    Node *b = second_end;
    while (a != b) {
        if (a->subtree_size < b->subtree_size) {
            // A root arc (the only kind of tree arc whose parent end is the root)
            // limits a decrease of its flow, never an increase.
            if (a->toward_parent) {
                if (a->tree_flow < *step) {
                    *step = a->tree_flow;
                    leaving = a;
                    *side = 0;
                }
            } else if (a->parent->parent != nullptr) {
                if (1 - a->tree_flow < *step) {
                    *step = 1 - a->tree_flow;
                    leaving = a;
                    *side = 0;
                }
            }
            a = a->parent;
        } else {
            if (!b->toward_parent) {
                if (b->tree_flow <= *step) {
                    *step = b->tree_flow;
                    leaving = b;
                    *side = 1;
                }
            } else if (b->parent->parent != nullptr) {
                if (1 - b->tree_flow <= *step) {
                    *step = 1 - b->tree_flow;
                    leaving = b;
                    *side = 1;
                }
            }
            b = b->parent;
        }
    }
    *join = a;
    return leaving;
}

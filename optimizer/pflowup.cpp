// SPDX-License-Identifier: MIT
// Flow update of a bound flip: the entering arc moves to its other bound and one
// unit travels around the cycle it closes. No tree arc limited the unit step, so
// every tree arc on the cycle ends at the bound the step drives it to.
#include "rovan.h"

void primal_update_flow(Node *first_end, Node *second_end, Node *join)
{
    // Down the first end's path the flow runs parent -> child.
    for (Node *v = first_end; v != join; v = v->parent) v->tree_flow = v->toward_parent ? 0 : 1;
    // Up the second end's path it runs child -> parent.
    for (Node *v = second_end; v != join; v = v->parent) v->tree_flow = v->toward_parent ? 1 : 0;
}

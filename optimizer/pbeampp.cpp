// SPDX-License-Identifier: MIT
// Multiple partial pricing: the arcs are split into nr_group interleaved groups of
// at most GROUP_ARCS arcs (group g: positions g, g + nr_group, ...). Each call
// re-prices the best candidates kept from the previous call, scans groups until
// the basket holds BASKET_KEEP candidates or every group was seen once, partly
// sorts the basket by |reduced cost| and returns the best. The statics persist
// across calls; a call that finds nothing resets them for the next simplex call.
#include "rovan.h"

namespace {

constexpr int BASKET_CAPACITY = 350;
constexpr int BASKET_KEEP = 50;
constexpr int32_t GROUP_ARCS = 300;
// Prefetch distances of the group scan: in groups for the arcs, in arcs of
// the group for the nodes.
constexpr int PREFETCH_GROUPS = 2;
constexpr int PREFETCH_NODES = 8;

struct BasketEntry {
    Arc *arc;
    Cost reduced_cost;
    Cost abs_reduced_cost;
};

// Entries 1..BASKET_CAPACITY are used. Kept candidates (at most BASKET_KEEP - 1)
// plus one group of at most GROUP_ARCS arcs never exceed 349 of them.
static_assert(BASKET_KEEP - 1 + GROUP_ARCS <= BASKET_CAPACITY);
BasketEntry basket[BASKET_CAPACITY + 1];
BasketEntry *perm[BASKET_CAPACITY + 1];
int basket_size;
int32_t nr_group;
int32_t group_pos;
int initialize = 1;

void fill(BasketEntry *entry, Arc *arc, Cost red_cost)
{
    entry->arc = arc;
    entry->reduced_cost = red_cost;
    entry->abs_reduced_cost = red_cost < 0 ? -red_cost : red_cost;
}

// Quicksort of perm[min..max] by abs_reduced_cost, largest first; beyond
// position BASKET_KEEP the order is left unrefined. The exact partition steps
// decide which of several equally good arcs comes first, hence the entering arc.
void sort_basket(int min, int max)
{
    int l = min;
    int r = max;
    const Cost cut = perm[(min + max) / 2]->abs_reduced_cost;
    do {
        while (perm[l]->abs_reduced_cost > cut) ++l;
        while (cut > perm[r]->abs_reduced_cost) --r;
        if (l < r) {
            BasketEntry *swap = perm[l];
            perm[l] = perm[r];
            perm[r] = swap;
        }
        if (l <= r) {
            ++l;
            --r;
        }
    } while (l <= r);
    if (min < r) sort_basket(min, r);
    if (l < max && l <= BASKET_KEEP) sort_basket(l, max);
}

}  // namespace

int bea_is_dual_infeasible(const Arc *arc, Cost red_cost)
{
    return (red_cost < 0 && arc->state == ARC_AT_LOWER) || (red_cost > 0 && arc->state == ARC_AT_UPPER);
}

Arc *primal_bea_mpp(int32_t m, Arc *arcs, Arc *stop_arcs, Cost *entering_reduced_cost, const Cost *potential,
                    const Node *nodes)
{
    const auto red_cost_of = [potential, nodes](const Arc *arc) {
        return Cost{arc->cost} - potential[arc->tail - nodes] + potential[arc->head - nodes];
    };
    if (initialize) {
        for (int i = 1; i <= BASKET_CAPACITY; ++i) perm[i] = &basket[i];
        nr_group = (m - 1) / GROUP_ARCS + 1;
        group_pos = 0;
        basket_size = 0;
        initialize = 0;
    } else {
        // Position 1 held the arc that has just entered the tree.
        int next = 0;
        for (int i = 2; i <= BASKET_KEEP && i <= basket_size; ++i) {
            Arc *arc = perm[i]->arc;
            const Cost red_cost = red_cost_of(arc);
            if (bea_is_dual_infeasible(arc, red_cost)) fill(perm[++next], arc, red_cost);
        }
        basket_size = next;
    }

    const int64_t used = stop_arcs - arcs;
    const int32_t start_group = group_pos;
    // A group's arcs lie nr_group slots apart, so each sits on its own cache line
    // of an array far larger than the caches; but the next groups take the slots
    // right after them, so a scan is GROUP_ARCS slow sequential streams, too
    // many for the hardware to follow. Each arc asks for the slot that the scan
    // two groups on will read (every cache line holds the start of some arc),
    // and for the potentials of an arc a few steps on in this group, whose line
    // such an earlier request has brought in.
    const int64_t node_ahead = int64_t{PREFETCH_NODES} * nr_group;
    do {
        for (int64_t i = group_pos; i < used; i += nr_group) {
            if (i + PREFETCH_GROUPS < used) __builtin_prefetch(arcs + i + PREFETCH_GROUPS);
            if (i + node_ahead < used) {
                const Arc *soon = arcs + i + node_ahead;
                __builtin_prefetch(potential + (soon->tail - nodes));
                __builtin_prefetch(potential + (soon->head - nodes));
            }
            Arc *arc = arcs + i;
            if (arc->state > ARC_IN_TREE) {
                const Cost red_cost = red_cost_of(arc);
                if (bea_is_dual_infeasible(arc, red_cost)) fill(perm[++basket_size], arc, red_cost);
            }
        }
        if (++group_pos == nr_group) group_pos = 0;
    } while (basket_size < BASKET_KEEP && group_pos != start_group);

    if (basket_size == 0) {
        initialize = 1;
        *entering_reduced_cost = 0;
        return nullptr;
    }
    sort_basket(1, basket_size);
    *entering_reduced_cost = perm[1]->reduced_cost;
    return perm[1]->arc;
}

// SPDX-License-Identifier: MIT
// Records shared by every part of the vehicle-scheduling optimizer: the network
// (one global instance, `net`, lives in rovan.cpp), its nodes and arcs, the arc
// states, the cost and size constants, and the operations each source file offers.
//
// Shape of a network with T trips (the reader builds it, everything else relies on it):
//   node 0            root of the spanning tree
//   nodes 1..T        start nodes of trips 1..T  (trip_id -k)
//   nodes T+1..2T     end nodes of trips 1..T    (trip_id +k), end = start + T
//   node 2T+1         depot node                 (trip_id 0)
//   arc_array[3(k-1)+0,1,2]  pull-out, pull-in and trip arc of trip k,
//   then the listed connections in file order, then the implicit (generated)
//   connections, then arc_room free slots.
//   root_arc_array[v-1]      the root arc of node v (v -> root), never priced.
#pragma once

#include <cstdint>
#include <cstdio>

static_assert(sizeof(long) == 8, "the report prints 64-bit counters with %ld");

// Potentials and reduced costs are kept in 64 bits. A tree path may sum up to
// 2T+1 arc costs of any 32-bit value, so with 32-bit potentials a reduced cost
// could wrap and the simplex would then chase a false improvement for ever.
// Wherever the 32-bit values would not wrap, 64 bits give the very same numbers.
using Cost = int64_t;

enum ArcState : int32_t {
    ARC_FROZEN = -1,
    ARC_IN_TREE = 0,
    ARC_AT_LOWER = 1,  // nonbasic, flow 0
    ARC_AT_UPPER = 2,  // nonbasic, flow 1
};

struct Node;

// Field order is chosen for the hot loops, not by meaning. Arc (32 bytes, no
// padding, two to a cache line): the pricing reads cost, state, tail and head,
// the first 24 bytes. Arcs keep no lists of their nodes: only the solution
// file follows arcs from a node, and it indexes the ones it needs itself.
struct Arc {
    int32_t cost;
    int32_t state;  // an ArcState
    Node *tail;
    Node *head;
    int32_t flow;  // 0 or 1, as written by flow_cost
    int32_t base_cost;
};
static_assert(sizeof(Arc) == 32);

// Node (64 bytes, no padding, one cache line): the subtree walk of a basis
// exchange reads the first 24 bytes, the ratio test parent and bytes 24 to 40,
// a potential refresh the first 32; the timetable fields come last. The
// potential is not here but in Network::node_potential, by node number.
struct Node {
    Node *parent;  // null only for the root
    Node *first_child;
    Node *next_sibling;
    int32_t toward_parent;  // 1: tree arc runs node -> parent; 0: parent -> node
    // tree_arc->cost, kept beside the tree links so that a potential refresh
    // walks the nodes only and never reaches into the arc array: arc costs never
    // change, so it changes only with tree_arc.
    int32_t tree_cost;
    int32_t subtree_size;
    int32_t tree_flow;
    Arc *tree_arc;
    Node *prev_sibling;
    int32_t trip_id;
    int32_t event_time;
};
static_assert(sizeof(Node) == 64);

// Longest instance path kept, terminator included; the system refuses longer
// paths to open anyway, so a longer argument is a read error, never truncated.
inline constexpr int INSTANCE_NAME_SIZE = 4096;

// Prefix of the messages on standard error; standard output keeps its fixed
// report texts.
inline constexpr const char PROGRAM_NAME[] = "rovan_prog";

// Why read_min refused an instance. read_min only records it, so that the
// reader stays silent for its other callers (tests, the fuzz target); the
// driver prints it on standard error.
struct ReadFailure {
    int64_t line;  // line of the instance file, from 1; 0 when no line is concerned
    char reason[256];
};

struct Network {
    char instance_name[INSTANCE_NAME_SIZE];
    char extra_name[200];
    int32_t node_count;  // 2 * trip_count + 1, the root not counted
    int32_t trip_count;
    int32_t arc_capacity;
    int32_t arc_count;  // used slots of arc_array, implicit arcs included
    int32_t listed_arc_count;
    int32_t implicit_count;
    int32_t arc_room;   // always arc_capacity - arc_count
    int32_t max_new_m;  // growth step of arc_array, at least 3
    int32_t primal_ok;
    int32_t zero_tolerance;  // never set: 0
    int32_t vehicle_cost;
    Node *node_array;
    Node *node_end;
    // The potentials by node number, in the block of node_array after its
    // nodes. A group scan of the pricing reads two potentials per arc at nodes
    // all over the array; from this array of 8-byte entries they come from the
    // caches instead of from a node each, and the nodes are smaller for it.
    Cost *node_potential;
    Arc *arc_array;
    Arc *arc_end;
    Arc *root_arc_array;
    Arc *root_arc_end;
    // Counters of the whole run, 64 bits so that a long run cannot wrap them.
    int64_t pivot_count;
    int64_t bound_flip_count;
    int64_t checksum;
    ReadFailure read_failure;  // set when read_min returns -1
};

inline Cost &potential_of(const Network *net, const Node *v)
{
    return net->node_potential[v - net->node_array];
}

inline Cost reduced_cost(const Network *net, const Arc *a)
{
    return Cost{a->cost} - potential_of(net, a->tail) + potential_of(net, a->head);
}

inline constexpr int32_t VEHICLE_COST = 10'000'000;
inline constexpr int32_t DEPOT_COST = 15;
inline constexpr int32_t ROOT_ARC_COST = 100'000'000;
inline constexpr int32_t IMPLICIT_ARC_COST = 30;
inline constexpr int32_t LARGE_TRIP_LIMIT = 15'000;
inline constexpr int32_t LARGE_ARC_CAPACITY = 27'328'512;
inline constexpr int32_t SMALL_GROWTH = 3'000'000;
inline constexpr int32_t LARGE_GROWTH = 28'900'000;
inline constexpr int PRICING_PASSES = 5;
inline constexpr int REFRESH_PERIOD = 200;

// Instances of at most LARGE_TRIP_LIMIT trips may grow their arc array once per
// pricing pass; refusing larger starting sizes keeps every slot count in 32 bits.
inline constexpr int64_t SMALL_ARC_LIMIT = INT32_MAX - int64_t{PRICING_PASSES} * SMALL_GROWTH;

// Calls visit(v) once for every node v of the subtree of `top`, `top` itself
// excluded, each after its parent. A plain preorder walk is one chain of
// dependent loads through the node array, a cache miss per node once the
// array is out of the caches; here up to TREE_WALK_WIDTH nodes, each already
// asked for when it was found, are visited before the nodes they lead to, so
// that many fetches are under way at once. Every node is found exactly once,
// as its parent's first child or as its previous sibling's next sibling. When
// the pending stack is full, the rest of a sibling list is walked in preorder.
inline constexpr int TREE_WALK_WIDTH = 8;
inline constexpr int TREE_WALK_STACK = 1024;

template <int StackSize = TREE_WALK_STACK, class Visit>
void walk_below(Node *top, Visit &&visit)
{
    static_assert(StackSize >= 1);
    const auto preorder = [&visit](Node *first) {
        for (Node *r = first; r != nullptr; r = r->next_sibling) {
            for (Node *v = r;;) {
                visit(v);
                if (v->first_child != nullptr) {
                    v = v->first_child;
                    continue;
                }
                while (v != r && v->next_sibling == nullptr) v = v->parent;
                if (v == r) break;
                v = v->next_sibling;
            }
        }
    };
    Node *pending[StackSize];
    int count = 0;
    const auto found = [&](Node *v) {
        if (v == nullptr) return;
        if (count < StackSize) {
            __builtin_prefetch(v);
            pending[count++] = v;
        } else {
            preorder(v);
        }
    };
    found(top->first_child);
    while (count > 0) {
        Node *batch[TREE_WALK_WIDTH];
        const int width = count < TREE_WALK_WIDTH ? count : TREE_WALK_WIDTH;
        for (int i = 0; i < width; ++i) batch[i] = pending[--count];
        for (int i = 0; i < width; ++i) {
            Node *const v = batch[i];
            visit(v);
            found(v->next_sibling);
            found(v->first_child);
        }
    }
}

// Invariant check that stays in optimized builds; ends the process with status -1.
[[noreturn]] void rovan_assert_fail(const char *text, const char *file, int line);
#define ROVAN_ASSERT(cond) ((cond) ? static_cast<void>(0) : rovan_assert_fail(#cond, __FILE__, __LINE__))

// readmin.cpp
int read_min(Network *net);

// pstart.cpp
int primal_start_artificial(Network *net);

// psimplex.cpp
int primal_net_simplex(Network *net);

// pbla.cpp
Node *primal_iminus(int32_t *step, int *side, Node *first_end, Node *second_end, Node **join);

// pflowup.cpp
void primal_update_flow(Node *first_end, Node *second_end, Node *join);

// treeup.cpp
// `potential` is the network's node_potential, indexed from `nodes`.
int update_tree(int cycle_flag, int new_direction, int32_t step, int32_t new_flow, Node *first_end,
                Node *second_end, Node *leaving, Node *old_parent, Node *join, Arc *entering,
                Cost entering_reduced_cost, int32_t tolerance, Cost *potential, const Node *nodes);

// pbeampp.cpp
// `potential` is the network's node_potential, indexed from `nodes`.
Arc *primal_bea_mpp(int32_t m, Arc *arcs, Arc *stop_arcs, Cost *entering_reduced_cost, const Cost *potential,
                    const Node *nodes);
int bea_is_dual_infeasible(const Arc *arc, Cost red_cost);

// implicit.cpp
long price_out_impl(Network *net);
long suspend_impl(Network *net, Cost threshold, int all);
int resize_prob(Network *net);
// The new-arc heap of one price_out_impl pass, in the free slots of the arc
// array. The sifts move only 8-byte entries, a key and the number of the
// candidate's record, eight to a cache line instead of one arc's 32 bytes, so
// that many more levels of a heap of millions stay in the caches; a record
// stays where it was written until its entry leaves the heap, and the entry
// that takes the root's place takes over its record. Where every node number
// fits in 16 bits and every candidate has the same cost, the entry holds the
// two node numbers themselves and there are no records: no write to a record
// far from the entries' path with each offer. The pass writes the kept
// candidates out as arcs, in entry order, at its end.
struct HeapEntry {
    int32_t key;  // the reduced cost, clamped to 32 bits
    // Index into CandidateHeap::candidate; with no records, the tail's node
    // number in the low 16 bits and the head's in the high 16.
    int32_t id;
};
static_assert(sizeof(HeapEntry) == 8);
struct Candidate {
    int32_t tail;  // node numbers: indices into node_array
    int32_t head;
    int32_t cost;  // becomes the arc's cost and base_cost
};
static_assert(sizeof(Candidate) == 12);
struct CandidateHeap {
    HeapEntry *entry;      // entry i has the 1-based number i + 1
    Candidate *candidate;  // as many records as entries; null: no records
    int32_t cost;          // with no records, the cost of every candidate
};
inline constexpr int32_t PACKED_NODE_LIMIT = 1 << 16;  // node numbers below it fit an entry
void insert_new_arc(CandidateHeap heap, int32_t count, int32_t tail, int32_t head, int32_t cost, int32_t key);
void replace_weaker_arc(Network *net, CandidateHeap heap, int32_t tail, int32_t head, int32_t cost,
                        int32_t key);

// rovanutil.cpp
double flow_cost(Network *net);
double flow_org_cost(Network *net);
int primal_feasible(Network *net);
int dual_feasible(Network *net);
long refresh_potential(Network *net);
int getfree(Network *net);

// output.cpp
// Writes the circulations to a new file beside `path` and renames it over
// `path` only once complete, so that a failure leaves an earlier file as it
// was; every failure is reported on standard error.
int write_circulations(const char *path, Network *net);
// Trips that no circulation from the depot serves: listed connections can
// close a cycle of trips that never passes the depot, and such a cycle
// carries flow in an optimum like any other, but the solution file follows
// circulations from the depot and has no line for its trips. Returns their
// count, or -1 when a circulation breaks off (or no memory is left for the
// count); `first` gets the lowest such trip number (0 when there is none).
int32_t trips_outside_circulations(Network *net, int32_t *first);

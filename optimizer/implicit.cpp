// SPDX-License-Identifier: MIT
// Implicit arcs: connections the instance does not list. Between simplex runs,
// generated arcs that stopped being attractive are erased (suspend_impl) and every
// pair of trips whose times allow the later to follow the earlier is priced at the
// fixed cost IMPLICIT_ARC_COST; those with negative reduced cost are added
// (price_out_impl). The free slots after the used arcs serve as a bounded max-heap
// on the reduced cost, so that when candidates outnumber the slots the most
// negative ones are kept.
//
// Heap layout: entry i has the 1-based number i + 1; the children of number n
// are 2n and 2n + 1; entry 0 holds the largest (least negative) key. The
// entries and the candidates' records are packed into the free slots (see
// CandidateHeap in rovan.h); the order of the kept candidates, and so of the
// new arcs, is the order of the same heap kept in the slots themselves.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rovan.h"

namespace {

// The heap key is the reduced cost, kept in 32 bits; a reduced cost beyond that
// range is still among the most negative ones.
int32_t heap_key(Cost red_cost) { return red_cost < INT32_MIN ? INT32_MIN : static_cast<int32_t>(red_cost); }

// Where the heap of a pass lies in the `room` free slots: the entries first,
// and when there are at least ALIGNED_HEAP_ROOM slots, from the first address 8
// bytes past a cache-line boundary, so that entries 2n - 1 and 2n (the children
// of number n) share a line, as do entries 4n - 1 to 4n + 2 (its grandchildren)
// and 8n - 1 to 8n + 6; then the records. That start is at most 56 bytes in,
// and 56 + 20 x room bytes fit in room slots of 32 from 5 slots on.
constexpr int32_t ALIGNED_HEAP_ROOM = 5;
static_assert(56 + 20 * ALIGNED_HEAP_ROOM <= ALIGNED_HEAP_ROOM * int64_t{sizeof(Arc)});

// Without records (`packed`) their place stays unused, so that the heap's end
// is the same either way.
CandidateHeap candidate_heap(Arc *free_slots, int32_t room, bool packed)
{
    HeapEntry *entry = reinterpret_cast<HeapEntry *>(free_slots);
    if (room >= ALIGNED_HEAP_ROOM) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(free_slots);
        entry = reinterpret_cast<HeapEntry *>(((start + 55) & ~uintptr_t{63}) + 8);
    }
    return CandidateHeap{entry, packed ? nullptr : reinterpret_cast<Candidate *>(entry + room),
                         IMPLICIT_ARC_COST};
}

uintptr_t heap_end(Arc *free_slots, int32_t room)
{
    const CandidateHeap heap = candidate_heap(free_slots, room, false);
    return reinterpret_cast<uintptr_t>(heap.candidate + room);
}

int32_t packed_nodes(int32_t tail, int32_t head)
{
    return static_cast<int32_t>(static_cast<uint32_t>(tail) | static_cast<uint32_t>(head) << 16);
}

// Writes the `count` kept candidates out as arcs at `slots`, in entry order,
// over the bytes of the heap. First their records are gathered in that order
// into the last 12 x count bytes of the `room` slots; then arc i, written in
// increasing order, ends at byte 32(i + 1), at or below the start of record
// i + 1 there, as 20 x count <= 32 x room - 12 x count. The gathering writes
// above the entries, but with 32-byte slots its first few places may lie over
// the last records, those from `shared` on: the heap takes up to 56 + 20 x
// room bytes, so fewer than 56 / 12 + 1 of them; they are copied aside first.
// Records are read with memcpy, as their bytes are reused as arcs.
void write_out(Arc *slots, CandidateHeap heap, int32_t count, int32_t room, Node *nodes)
{
    constexpr int32_t AHEAD = 16;  // records asked for ahead of the gathering
    constexpr int32_t SAVED = 8;
    const auto put = [slots, nodes](int32_t i, int32_t tail, int32_t head, int32_t cost) {
        Arc *const arc = slots + i;
        arc->tail = nodes + tail;
        arc->head = nodes + head;
        arc->cost = arc->base_cost = cost;
        arc->flow = 0;
        arc->state = ARC_AT_LOWER;
    };
    if (heap.candidate == nullptr) {
        // Entries without records: arc i covers entries from 4i - 7 on (the
        // entries start at most 56 bytes in), above i from i = 3 on, so the arcs
        // are written from the last down, each after its entry is read, and
        // the first SAVED entries are read before any.
        HeapEntry first[SAVED];
        const int32_t saved = std::min(count, SAVED);
        std::memcpy(first, heap.entry, static_cast<size_t>(saved) * sizeof(HeapEntry));
        for (int32_t i = count - 1; i >= 0; --i) {
            HeapEntry e;
            if (i < SAVED) {
                e = first[i];
            } else {
                std::memcpy(&e, heap.entry + i, sizeof e);
            }
            const auto nodes_of = static_cast<uint32_t>(e.id);
            put(i, static_cast<int32_t>(nodes_of & 0xffff), static_cast<int32_t>(nodes_of >> 16), heap.cost);
        }
        return;
    }
    auto *const order = reinterpret_cast<Candidate *>(slots + room) - count;
    const auto order_start = reinterpret_cast<uintptr_t>(order);
    const auto record_start = reinterpret_cast<uintptr_t>(heap.candidate);
    ROVAN_ASSERT(order_start >= record_start);
    const auto below = static_cast<int64_t>((order_start - record_start) / sizeof(Candidate));
    const auto shared = static_cast<int32_t>(std::min<int64_t>(count, below));
    ROVAN_ASSERT(count - shared <= SAVED);
    Candidate saved[SAVED];
    for (int32_t id = shared; id < count; ++id) saved[id - shared] = heap.candidate[id];
    for (int32_t i = 0; i < count; ++i) {
        if (i + AHEAD < count) __builtin_prefetch(heap.candidate + heap.entry[i + AHEAD].id);
        const int32_t id = heap.entry[i].id;
        order[i] = id < shared ? heap.candidate[id] : saved[id - shared];
    }
    for (int32_t i = 0; i < count; ++i) {
        Candidate c;
        std::memcpy(&c, order + i, sizeof c);
        put(i, c.tail, c.head, c.cost);
    }
}

// The earlier-trips list of one pass laid out for the pair scan: entry e is the
// e-th trip, in file order, whose pull-in arc is not frozen, so the list walk
// from its head visits the entries in decreasing order. Each pair reads two
// numbers from arrays scanned in order instead of two cache lines of a node,
// and a block of SCAN_BLOCK entries whose earliest end and highest potential
// both rule out every pair with the trip at hand is passed over whole. The
// blocks are tests only: the pairs they keep are visited in the list order.
constexpr int64_t SCAN_BLOCK = 64;

struct EarlierTrips {
    bool allocated = false;           // memory came from malloc
    void *memory = nullptr;           // one block for all arrays; null when none was had
    Cost *ready = nullptr;            // end time + pull-in cost: the time-rule value
    Cost *potential = nullptr;        // potential of the end node
    int32_t *node = nullptr;          // the end node's number
    Cost *block_ready = nullptr;      // least ready of each full block
    Cost *block_potential = nullptr;  // highest potential of each full block
    int64_t size = 0;

    void append(const Arc *pull_in, const Node *nodes, const Cost *node_potential)
    {
        const Node *const end = pull_in->tail;
        const auto number = static_cast<int32_t>(end - nodes);
        ready[size] = Cost{end->event_time} + pull_in->base_cost;
        potential[size] = node_potential[number];
        node[size] = number;
        ++size;
        if (size % SCAN_BLOCK != 0) return;
        const int64_t first = size - SCAN_BLOCK;
        Cost least = ready[first];
        Cost highest = potential[first];
        for (int64_t e = first + 1; e < size; ++e) {
            least = std::min(least, ready[e]);
            highest = std::max(highest, potential[e]);
        }
        block_ready[first / SCAN_BLOCK] = least;
        block_potential[first / SCAN_BLOCK] = highest;
    }

    // Calls visit(node, potential) for every entry from `last` down to 0 with
    // ready <= latest and potential > bound, in that order.
    template <class Visit>
    void scan(int64_t last, Cost latest, Cost bound, Visit &&visit) const
    {
        for (int64_t block = last < 0 ? -1 : last / SCAN_BLOCK; block >= 0; --block) {
            const int64_t first = block * SCAN_BLOCK;
            const int64_t top = std::min(last, first + SCAN_BLOCK - 1);
            // Blocks below the one holding `last` are full and summarised.
            if (top == first + SCAN_BLOCK - 1 &&
                (block_ready[block] > latest || block_potential[block] <= bound))
                continue;
            uint64_t hits = 0;
            for (int64_t e = first; e <= top; ++e) {
                const bool hit = ready[e] <= latest && potential[e] > bound;
                hits |= uint64_t{hit} << (e - first);
            }
            while (hits != 0) {
                const int bit = 63 - __builtin_clzll(hits);
                hits &= ~(uint64_t{1} << bit);
                visit(node[first + bit], potential[first + bit]);
            }
        }
    }
};

// The arrays for up to `trips` entries, or none when memory is short; the pass
// then walks the trip arcs themselves, back from the list head.
// They go in the free slots past the bytes the heap can take (see
// candidate_heap) when those have room: the pass writes the arcs there only
// after the scan, and pages that the arc array has in memory already cost no
// more memory. Otherwise they are allocated, and `allocated` says so.
EarlierTrips earlier_trips(int32_t trips, Arc *free_slots, int32_t room)
{
    EarlierTrips earlier;
    const auto entries = static_cast<size_t>(trips);
    const size_t blocks = entries / SCAN_BLOCK + 1;
    const size_t bytes = entries * (2 * sizeof(Cost) + sizeof(int32_t)) + 2 * blocks * sizeof(Cost);
    const uintptr_t start = (heap_end(free_slots, room) + alignof(Cost) - 1) & ~uintptr_t{alignof(Cost) - 1};
    const uintptr_t end = reinterpret_cast<uintptr_t>(free_slots + room);
    if (room >= ALIGNED_HEAP_ROOM && start <= end && end - start >= bytes) {
        earlier.memory = reinterpret_cast<void *>(start);
    } else {
        earlier.memory = std::malloc(bytes);
        earlier.allocated = true;
    }
    if (earlier.memory == nullptr) return earlier;
    auto *costs = static_cast<Cost *>(earlier.memory);
    earlier.ready = costs;
    earlier.potential = costs + entries;
    earlier.block_ready = costs + 2 * entries;
    earlier.block_potential = costs + 2 * entries + blocks;
    earlier.node = reinterpret_cast<int32_t *>(costs + 2 * entries + 2 * blocks);
    return earlier;
}

}  // namespace

// Both sifts move the displaced entries first and write the candidate once, at
// the entry where the sift ends: the same contents as storing it at each step.

void insert_new_arc(CandidateHeap heap, int32_t count, int32_t tail, int32_t head, int32_t cost, int32_t key)
{
    HeapEntry *const entry = heap.entry;
    int32_t id = count;
    if (heap.candidate != nullptr) {
        heap.candidate[count] = Candidate{tail, head, cost};
    } else {
        ROVAN_ASSERT(cost == heap.cost);
        id = packed_nodes(tail, head);
    }
    int64_t n = int64_t{count} + 1;
    while (n != 1 && entry[n / 2 - 1].key < key) {
        entry[n - 1] = entry[n / 2 - 1];
        n /= 2;
    }
    entry[n - 1] = HeapEntry{key, id};
}

void replace_weaker_arc(Network *net, CandidateHeap heap, int32_t tail, int32_t head, int32_t cost,
                        int32_t key)
{
    const int64_t room = net->arc_room;
    HeapEntry *const entry = heap.entry;
    // The candidate takes over the record of the root it pushes out.
    int32_t id = entry[0].id;
    if (heap.candidate != nullptr) {
        heap.candidate[id] = Candidate{tail, head, cost};
    } else {
        ROVAN_ASSERT(cost == heap.cost);
        id = packed_nodes(tail, head);
    }
    // Only children that exist are compared: with fewer than 3 entries the root
    // has at most the child numbered 2.
    int64_t n = 1;
    int64_t child = room >= 3 && entry[1].key <= entry[2].key ? 3 : 2;
    while (child <= room && entry[child - 1].key > key) {
        entry[n - 1] = entry[child - 1];
        n = child;
        child = 2 * n;
        // The lower levels of a large heap are out of the caches: ask for the
        // grandchildren (numbers 4n to 4n + 3) and the great-grandchildren (8n
        // to 8n + 7), a cache line each, while the children are compared.
        if (4 * n + 3 <= room) __builtin_prefetch(entry + (4 * n - 1));
        if (8 * n + 7 <= room) __builtin_prefetch(entry + (8 * n - 1));
        if (child + 1 <= room && entry[child - 1].key < entry[child].key) ++child;
    }
    entry[n - 1] = HeapEntry{key, id};
}

int resize_prob(Network *net)
{
    ROVAN_ASSERT(net->max_new_m >= 3);
    const int32_t capacity = net->arc_capacity + net->max_new_m;
    Arc *const old_array = net->arc_array;
    const auto old_address = reinterpret_cast<uintptr_t>(old_array);
    // The new slots are not cleared: each is written before it is read.
    auto *grown = static_cast<Arc *>(std::realloc(old_array, static_cast<size_t>(capacity) * sizeof(Arc)));
    if (grown == nullptr) {
        std::printf("network %s: not enough memory\n", net->instance_name);
        std::fflush(stdout);
        return -1;
    }
    net->arc_capacity = capacity;
    net->arc_room += net->max_new_m;
    net->arc_array = grown;
    net->arc_end = grown + net->arc_count;

    // Tree arcs of nodes below the root's children are real arcs and move with the
    // array; root arcs live in their own array. Offsets come from the old address
    // as a number, since the old block is gone.
    Node *const root = net->node_array;
    for (Node *v = root + 1; v != net->node_end; ++v) {
        if (v->parent != root) {
            const auto offset = (reinterpret_cast<uintptr_t>(v->tree_arc) - old_address) / sizeof(Arc);
            v->tree_arc = grown + offset;
        }
    }
    return 0;
}

long price_out_impl(Network *net)
{
    const int32_t trips = net->trip_count;
    if (trips <= LARGE_TRIP_LIMIT && int64_t{net->arc_count} + net->max_new_m > net->arc_capacity) {
        const uint32_t half_square = static_cast<uint32_t>(trips) * static_cast<uint32_t>(trips) / 2;
        if (int64_t{half_square} + net->arc_count > net->arc_capacity) {
            if (resize_prob(net) != 0) return -1;
        }
    }

    const int32_t room = net->arc_room;
    const CandidateHeap heap = candidate_heap(net->arc_end, room, net->node_count < PACKED_NODE_LIMIT);
    Node *const nodes = net->node_array;
    const Cost *const potential = net->node_potential;
    int32_t count = 0;
    const Cost latest_shift = Cost{net->vehicle_cost} - DEPOT_COST;

    const auto offer = [&](int32_t tail_number, int32_t start_number, Cost red_cost) {
        const int32_t key = heap_key(red_cost);
        if (count < room) {
            insert_new_arc(heap, count, tail_number, start_number, IMPLICIT_ARC_COST, key);
            ++count;
        } else if (room > 0 && heap.entry[0].key > key) {
            replace_weaker_arc(net, heap, tail_number, start_number, IMPLICIT_ARC_COST, key);
        }
    };

    EarlierTrips earlier = earlier_trips(trips, net->arc_end, room);
    Arc *trip_arcs = net->arc_array;
    int32_t k = 0;
    while (k < trips && trip_arcs[1].state == ARC_FROZEN) {
        ++k;
        trip_arcs += 3;
    }
    // The earlier-trips list holds the trips seen so far whose pull-in arc is
    // not frozen, latest first; list_head is the latest of them, -1 for none.
    int32_t list_head = -1;
    for (; k < trips; ++k, trip_arcs += 3) {
        Arc *const pull_out = trip_arcs;
        Arc *const pull_in = trip_arcs + 1;
        if (pull_in->state != ARC_FROZEN) {
            list_head = k;
            if (earlier.memory != nullptr) earlier.append(pull_in, nodes, potential);
        }
        if (pull_out->state == ARC_FROZEN || list_head < 0) continue;

        Node *const start = pull_out->head;
        const auto start_number = static_cast<int32_t>(start - nodes);
        const Cost start_potential = potential[start_number];
        // Times in 64 bits: with the standard costs the rule reads
        // end of the earlier trip + 15 <= start of this one - 30.
        const Cost latest = Cost{start->event_time} - pull_out->base_cost + latest_shift;
        if (earlier.memory != nullptr) {
            // A pair gets in while the heap has room when its reduced cost is
            // negative, and once it is full when its key is below the root's:
            // keys are negative, and the root's never rises in a pass, so the
            // bound taken from it now rules out only pairs that would not get in.
            Cost bound = Cost{IMPLICIT_ARC_COST} + start_potential;
            if (room > 0 && count == room) bound -= heap.entry[0].key;
            // The walk starts after the list head, the latest entry.
            earlier.scan(earlier.size - 2, latest, bound, [&](int32_t tail_number, Cost tail_potential) {
                offer(tail_number, start_number, Cost{IMPLICIT_ARC_COST} - tail_potential + start_potential);
            });
            continue;
        }
        for (int64_t j = int64_t{list_head} - 1; j >= 0; --j) {
            const Arc *const a = net->arc_array + 3 * j + 1;
            if (a->state == ARC_FROZEN) continue;
            const Node *const tail = a->tail;
            if (Cost{tail->event_time} + a->base_cost > latest) continue;
            const auto tail_number = static_cast<int32_t>(tail - nodes);
            const Cost red_cost = Cost{IMPLICIT_ARC_COST} - potential[tail_number] + start_potential;
            if (red_cost < 0) offer(tail_number, start_number, red_cost);
        }
    }
    if (earlier.allocated) std::free(earlier.memory);

    if (count == 0) return 0;
    write_out(net->arc_end, heap, count, room, nodes);
    net->arc_end += count;
    net->arc_count += count;
    net->implicit_count += count;
    net->arc_room -= count;
    return count;
}

long suspend_impl(Network *net, Cost threshold, int all)
{
    long erased = 0;
    if (all) {
        erased = net->implicit_count;
    } else {
        Arc *write = net->arc_array + (net->arc_count - net->implicit_count);
        for (Arc *arc = write; arc != net->arc_end; ++arc) {
            Cost value;
            if (arc->state == ARC_AT_LOWER) {
                value = reduced_cost(net, arc);
            } else {
                // Tree arcs and arcs at the upper bound always stay; a tree arc's node
                // follows it to its new slot.
                value = -2;
                if (arc->state == ARC_IN_TREE) {
                    if (arc->tail->tree_arc == arc) {
                        arc->tail->tree_arc = write;
                    } else {
                        arc->head->tree_arc = write;
                    }
                }
            }
            if (value > threshold) {
                ++erased;
            } else {
                *write++ = *arc;
            }
        }
    }
    if (erased != 0) {
        net->arc_count -= static_cast<int32_t>(erased);
        net->implicit_count -= static_cast<int32_t>(erased);
        net->arc_end -= erased;
        net->arc_room += static_cast<int32_t>(erased);
    }
    return erased;
}

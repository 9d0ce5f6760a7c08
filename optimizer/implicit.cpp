// Implicit arcs: connections the instance does not list. Between simplex runs,
// generated arcs that stopped being attractive are erased (suspend_impl) and every
// pair of trips whose times allow the later to follow the earlier is priced at the
// fixed cost IMPLICIT_ARC_COST; those with negative reduced cost are added
// (price_out_impl). The free slots after the used arcs serve as a bounded max-heap
// on the reduced cost, so that when candidates outnumber the slots the most
// negative ones are kept.
//
// Heap layout: slot i (arc_end + i) has the 1-based number i + 1; the children of
// number n are 2n and 2n + 1; slot 0 holds the largest (least negative) key.
#include <cstdint>
#include <cstdlib>

#include "rovan.h"

namespace {

// The heap key is the reduced cost, kept in the arc's 32-bit flow field; a reduced
// cost beyond that range is still among the most negative ones.
int32_t heap_key(Cost red_cost) {
  return red_cost < INT32_MIN ? INT32_MIN : static_cast<int32_t>(red_cost);
}

void set_candidate(Arc* slot, Node* tail, Node* head, int32_t cost, int32_t key) {
  slot->tail = tail;
  slot->head = head;
  slot->cost = slot->base_cost = cost;
  slot->flow = key;
}

// The entry of `from` moves into `to`; its base_cost becomes its cost, as every
// waiting candidate has both equal.
void move_candidate(Arc* to, const Arc* from) { set_candidate(to, from->tail, from->head, from->cost, from->flow); }

}  // namespace

// Both sifts move the displaced entries first and write the candidate once, at
// the slot where the sift ends: the same contents as storing it at each step.

void insert_new_arc(Arc* heap, int32_t count, Node* tail, Node* head, int32_t cost, int32_t key) {
  int64_t n = int64_t{count} + 1;
  while (n != 1 && heap[n / 2 - 1].flow < key) {
    move_candidate(heap + (n - 1), heap + (n / 2 - 1));
    n /= 2;
  }
  set_candidate(heap + (n - 1), tail, head, cost, key);
}

void replace_weaker_arc(Network* net, Arc* heap, Node* tail, Node* head, int32_t cost, int32_t key) {
  const int64_t room = net->arc_room;
  // Only children that exist are compared: with fewer than 3 slots the root has
  // at most the child numbered 2.
  int64_t n = 1;
  int64_t child = room >= 3 && heap[1].flow <= heap[2].flow ? 3 : 2;
  while (child <= room && heap[child - 1].flow > key) {
    move_candidate(heap + (n - 1), heap + (child - 1));
    n = child;
    child = 2 * n;
    // The lower levels of a large heap are far out of the caches: ask for the
    // grandchildren (numbers 4n to 4n + 3, four adjacent slots on three or
    // four cache lines) while the children are compared.
    if (4 * n + 3 <= room) {
      for (int64_t g = 4 * n - 1; g <= 4 * n + 2; ++g) __builtin_prefetch(&heap[g].flow);
    }
    if (child + 1 <= room && heap[child - 1].flow < heap[child].flow) ++child;
  }
  set_candidate(heap + (n - 1), tail, head, cost, key);
}

int resize_prob(Network* net) {
  ROVAN_ASSERT(net->max_new_m >= 3);
  const int32_t capacity = net->arc_capacity + net->max_new_m;
  Arc* const old_array = net->arc_array;
  const auto old_address = reinterpret_cast<uintptr_t>(old_array);
  // The new slots are not cleared: each is written before it is read.
  auto* grown = static_cast<Arc*>(std::realloc(old_array, static_cast<size_t>(capacity) * sizeof(Arc)));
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
  Node* const root = net->node_array;
  for (Node* v = root + 1; v != net->node_end; ++v) {
    if (v->parent != root) {
      const auto offset = (reinterpret_cast<uintptr_t>(v->tree_arc) - old_address) / sizeof(Arc);
      v->tree_arc = grown + offset;
    }
  }
  return 0;
}

long price_out_impl(Network* net) {
  const int32_t trips = net->trip_count;
  bool grown = false;
  if (trips <= LARGE_TRIP_LIMIT && int64_t{net->arc_count} + net->max_new_m > net->arc_capacity) {
    const uint32_t half_square = static_cast<uint32_t>(trips) * static_cast<uint32_t>(trips) / 2;
    if (int64_t{half_square} + net->arc_count > net->arc_capacity) {
      if (resize_prob(net) != 0) return -1;
      refresh_neighbour_lists(net);
      grown = true;
    }
  }

  Arc* const heap = net->arc_end;
  const int32_t room = net->arc_room;
  int32_t count = 0;
  const Cost latest_shift = Cost{net->vehicle_cost} - DEPOT_COST;

  Arc* trip_arcs = net->arc_array;
  int32_t k = 0;
  while (k < trips && trip_arcs[1].state == ARC_FROZEN) {
    ++k;
    trip_arcs += 3;
  }
  Arc* list_head = nullptr;  // pull-in arcs of the trips seen so far, latest first
  for (; k < trips; ++k, trip_arcs += 3) {
    Arc* const pull_out = trip_arcs;
    Arc* const pull_in = trip_arcs + 1;
    if (pull_in->state != ARC_FROZEN) {
      pull_in->tail->scan_link = list_head;
      list_head = pull_in;
    }
    if (pull_out->state == ARC_FROZEN || list_head == nullptr) continue;

    Node* const start = pull_out->head;
    // Times in 64 bits: with the standard costs the rule reads
    // end of the earlier trip + 15 <= start of this one - 30.
    const Cost latest = Cost{start->event_time} - pull_out->base_cost + latest_shift;
    for (Arc* a = list_head->tail->scan_link; a != nullptr; a = a->tail->scan_link) {
      Node* const tail = a->tail;
      if (Cost{tail->event_time} + a->base_cost > latest) continue;
      const Cost red_cost = Cost{IMPLICIT_ARC_COST} - tail->potential + start->potential;
      if (red_cost >= 0) continue;
      const int32_t key = heap_key(red_cost);
      if (count < room) {
        insert_new_arc(heap, count, tail, start, IMPLICIT_ARC_COST, key);
        ++count;
      } else if (room > 0 && heap[0].flow > key) {
        replace_weaker_arc(net, heap, tail, start, IMPLICIT_ARC_COST, key);
      }
    }
  }

  if (count == 0) return 0;
  for (int32_t i = 0; i < count; ++i) {
    Arc* arc = net->arc_end++;
    arc->flow = 0;
    arc->state = ARC_AT_LOWER;
    if (!grown) {
      // After a growth the lists are stale anyway and get rebuilt before use.
      arc->out_link = arc->tail->out_list;
      arc->tail->out_list = arc;
      arc->in_link = arc->head->in_list;
      arc->head->in_list = arc;
    }
  }
  net->arc_count += count;
  net->implicit_count += count;
  net->arc_room -= count;
  return count;
}

long suspend_impl(Network* net, Cost threshold, int all) {
  long erased = 0;
  if (all) {
    erased = net->implicit_count;
  } else {
    Arc* write = net->arc_array + (net->arc_count - net->implicit_count);
    for (Arc* arc = write; arc != net->arc_end; ++arc) {
      Cost value;
      if (arc->state == ARC_AT_LOWER) {
        value = reduced_cost(arc);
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
    refresh_neighbour_lists(net);
  }
  return erased;
}

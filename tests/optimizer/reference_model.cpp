// SPDX-License-Identifier: MIT
// The plain model of the optimizer used by the tests (see reference_model.h).
// Nodes: 0 root, 1..T trip starts, T+1..2T trip ends, 2T+1 depot. Arcs: 3 per
// trip (pull-out, pull-in, trip), then the listed ones, then the generated ones.
// A tree arc is an arc index, or -1 - v for the root arc of node v.
#include "reference_model.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace rovan_test {
namespace {

// Solves an instance with a primal network simplex on a spanning tree and produces the report and
// solution text. The constructor lays out the arcs and hangs each node below the root on a root
// arc. solve() then alternates simplex runs with erasing and generating arcs at the end of the arc
// list. Within a run, price() picks the entering arc, the ratio test finds the leaving one,
// exchange() re-hangs the subtree and refresh() recomputes potentials. A tree arc's flow lives in
// its child node until objective() copies it to the arcs, which write_solution() reads, so that
// copy must come first.
constexpr int64_t ROOT_COST = 100'000'000;
constexpr int TREE = 0, LOWER = 1, UPPER = 2;

// flow is filled in by objective() and is stale during pivots; until then a non-tree arc's flow
// follows from its state, 0 at LOWER and 1 at UPPER.
struct MArc {
    int32_t tail, head;
    int64_t cost;
    int state;
    int32_t flow;
};

// tree, dir and flow describe the arc to the parent, and size counts the node itself plus its
// descendants. trip is -k at the start of trip k, k at its end and 0 at the root and depot;
// objective() and write_solution() tell arc kinds apart by that sign.
struct MNode {
    int64_t pot = 0;
    int dir = 0;  // 1: tree arc from this node to its parent
    int child = -1, parent = -1, next = -1, prev = -1;
    int64_t tree = 0;
    int32_t flow = 0;
    int32_t size = 0;
    int32_t trip = 0;
    int64_t time = 0;
    int32_t scan = -1;  // earlier-trips list: index of a pull-in arc
};

// key is the reduced cost cut to 32 bits, so a smaller key is a better candidate.
struct Candidate {
    int32_t tail, head;
    int32_t key;
};

class Model {
  public:
    explicit Model(const Instance &in) : trips_(in.trips)
    {
        const int32_t t = trips_;
        nodes_.resize(static_cast<size_t>(2 * t + 2));
        depot_ = 2 * t + 1;
        for (int32_t k = 1; k <= t; ++k) {
            nodes_[k].trip = -k;
            nodes_[k].time = in.start[k];
            nodes_[t + k].trip = k;
            nodes_[t + k].time = in.end[k];
            // Serving a trip alone costs 10,000,015 + 15 - 20,000,000 = -9,999,970, so covering a
            // trip pays even when it needs its own vehicle. The order of these three arcs is
            // fixed: generate() computes a pull-in index as 3 * (k - 1) + 1.
            arcs_.push_back({depot_, k, 10'000'015, LOWER, 0});
            arcs_.push_back({t + k, depot_, 15, LOWER, 0});
            arcs_.push_back({k, t + k, -20'000'000, LOWER, 0});
        }
        for (const auto &c : in.connections) arcs_.push_back({t + c.a, c.b, c.cost, LOWER, 0});
        // A smaller instance starts with no free slot, so its generated arcs depend on the growth
        // in generate().
        capacity_ = t > 15'000 ? 27'328'512 : static_cast<int64_t>(arcs_.size());
        // The start tree: every node below the root on its root arc.
        MNode &root = nodes_[0];
        // With root arcs costing ROOT_COST and pointing at the root, this makes the start
        // potential of the other nodes 0, the value MNode already holds and refresh() would
        // compute.
        root.pot = -ROOT_COST;
        root.size = static_cast<int32_t>(nodes_.size());
        root.child = 1;
        for (int32_t v = 1; v <= depot_; ++v) {
            MNode &n = nodes_[v];
            n.parent = 0;
            n.dir = 1;
            n.size = 1;
            n.tree = -1 - v;
            n.prev = v > 1 ? v - 1 : -1;
            n.next = v < depot_ ? v + 1 : -1;
        }
    }

    ModelResult solve()
    {
        line("nodes", trips_);
        // Five generations at most, and therefore up to six simplex runs, since the last generated
        // arcs still have to be priced.
        int passes_left = 5;
        int64_t added = -1;
        while (added != 0) {
            line("active arcs", static_cast<int64_t>(arcs_.size()));
            simplex();
            line("simplex iterations", pivots_);
            char text[64];
            std::snprintf(text, sizeof text, "%0.0f", objective());
            out_.report += "objective value            : " + std::string(text) + "\n";
            if (passes_left == 0) break;
            // Erasing comes before generating so that the freed slots count as room for the new
            // candidates.
            if (implicit_ != 0) {
                const int64_t erased = erase();
                if (erased != 0) line("erased arcs", erased);
            }
            added = generate();
            if (added != 0) line("new implicit arcs", added);
            --passes_left;
        }
        line("checksum", checksum_);
        out_.report += "done\n";
        write_solution();
        return out_;
    }

  private:
    int32_t tail_of(int64_t code) const
    {
        return code >= 0 ? arcs_[code].tail : static_cast<int32_t>(-1 - code);
    }
    int64_t cost_of(int64_t code) const { return code >= 0 ? arcs_[code].cost : ROOT_COST; }
    int64_t reduced(size_t a) const
    {
        return arcs_[a].cost - nodes_[arcs_[a].tail].pot + nodes_[arcs_[a].head].pot;
    }
    // A tree arc gives false whatever its reduced cost, which drops basket entries that have
    // entered the tree since they were priced.
    static bool wrong_side(int state, int64_t red)
    {
        return (red < 0 && state == LOWER) || (red > 0 && state == UPPER);
    }

    void line(const char *label, int64_t value)
    {
        char text[96];
        std::snprintf(text, sizeof text, "%-27s: %lld\n", label, static_cast<long long>(value));
        out_.report += text;
    }

    // ---- pricing
    void basket_put(int at, int64_t arc, int64_t red)
    {
        // Entries are reached through perm_, so sorting swaps slot numbers and leaves the three
        // arrays in place.
        b_arc_[perm_[at]] = arc;
        b_red_[perm_[at]] = red;
        b_abs_[perm_[at]] = red < 0 ? -red : red;
    }

    // Quicksort by descending absolute reduced cost. The scan order settles which of several equal
    // entries comes first, and so which arc enters; another sort could change the pivots and the
    // report.
    void sort_basket(int lo, int hi)
    {
        int l = lo, r = hi;
        const int64_t cut = b_abs_[perm_[(lo + hi) / 2]];
        do {
            while (b_abs_[perm_[l]] > cut) ++l;
            while (cut > b_abs_[perm_[r]]) --r;
            if (l < r) std::swap(perm_[l], perm_[r]);
            if (l <= r) {
                ++l;
                --r;
            }
        } while (l <= r);
        if (lo < r) sort_basket(lo, r);
        // The right part is sorted only if it starts within the first 50 positions, because
        // price() carries over nothing beyond them.
        if (l < hi && l <= 50) sort_basket(l, hi);
    }

    int64_t price(int64_t m, int64_t &red_out)
    {
        if (fresh_) {
            for (int i = 1; i <= 350; ++i) perm_[i] = i;
            // Striding by the group count puts at most 300 arcs in a group: 300 arcs give one
            // group, 301 give two of 151 and 150.
            groups_ = (m - 1) / 300 + 1;
            group_ = 0;
            basket_ = 0;
            fresh_ = false;
        } else {
            int kept = 0;
            // Position 1 entered last time, so at most 49 entries are re-priced. kept stays below
            // i, so no unread entry is overwritten.
            for (int i = 2; i <= 50 && i <= basket_; ++i) {
                const int64_t a = b_arc_[perm_[i]];
                const int64_t red = reduced(static_cast<size_t>(a));
                if (wrong_side(arcs_[a].state, red)) basket_put(++kept, a, red);
            }
            basket_ = kept;
        }
        const int64_t first_group = group_;
        do {
            for (int64_t a = group_; a < m; a += groups_) {
                if (arcs_[a].state != LOWER && arcs_[a].state != UPPER) continue;
                const int64_t red = reduced(static_cast<size_t>(a));
                if (wrong_side(arcs_[a].state, red)) basket_put(++basket_, a, red);
            }
            group_ = (group_ + 1) % groups_;
        } while (basket_ < 50 && group_ != first_group);
        // An empty basket means the loop went through all the groups without finding a violating
        // arc: the run is optimal. The next run regroups for its new arc count.
        if (basket_ == 0) {
            fresh_ = true;
            red_out = 0;
            return -1;
        }
        sort_basket(1, basket_);
        red_out = b_red_[perm_[1]];
        return b_arc_[perm_[1]];
    }

    // ---- simplex
    void simplex()
    {
        const int64_t m = static_cast<int64_t>(arcs_.size());
        for (;;) {
            int64_t d = 0;
            const int64_t e = price(m, d);
            if (e < 0) break;
            ++pivots_;
            // Flow change runs down the tree from the join to first and up from second to the
            // join. A positive d means the entering arc leaves its upper bound, which turns the
            // cycle round.
            int32_t first = d > 0 ? arcs_[e].head : arcs_[e].tail;
            int32_t second = d > 0 ? arcs_[e].tail : arcs_[e].head;

            // Ratio test.
            int32_t step = 1;
            int side = 0;
            int32_t leave = -1;
            int32_t a = first, b = second;
            while (a != b) {
                // A node's subtree is strictly smaller than its ancestor's, so letting the smaller
                // side climb makes both walks meet at the join without passing it.
                if (nodes_[a].size < nodes_[b].size) {
                    const MNode &n = nodes_[a];
                    bool limited = true;
                    int32_t limit = 0;
                    if (n.dir == 1)
                        limit = n.flow;
                    else if (n.parent != 0)
                        limit = 1 - n.flow;
                    else
                        limited = false;
                    // Strict here but not on the other side: among equal limits this side keeps
                    // the one found first, the other takes the latest. With step still 1, a limit
                    // of 1 is ignored here but makes an arc leave there.
                    if (limited && limit < step) {
                        step = limit;
                        leave = a;
                        side = 0;
                    }
                    a = n.parent;
                } else {
                    const MNode &n = nodes_[b];
                    bool limited = true;
                    int32_t limit = 0;
                    if (n.dir == 0)
                        limit = n.flow;
                    else if (n.parent != 0)
                        limit = 1 - n.flow;
                    else
                        limited = false;
                    if (limited && limit <= step) {
                        step = limit;
                        leave = b;
                        side = 1;
                    }
                    b = n.parent;
                }
            }
            const int32_t join = a;

            // Nothing in the tree blocks, so the entering arc moves to its opposite bound and the
            // tree keeps its shape. This counts as a pivot but skips the periodic refresh below,
            // even when the count would call for one.
            if (leave < 0) {
                arcs_[e].state = arcs_[e].state == UPPER ? LOWER : UPPER;
                for (int32_t v = first; v != join; v = nodes_[v].parent)
                    nodes_[v].flow = nodes_[v].dir == 1 ? 0 : 1;
                for (int32_t v = second; v != join; v = nodes_[v].parent)
                    nodes_[v].flow = nodes_[v].dir == 1 ? 1 : 0;
                continue;
            }
            // From here on first is the end inside the subtree that is cut off, and second the end
            // it will hang from.
            if (side == 1) std::swap(first, second);
            // The leaving arc's data is read now because exchange() overwrites it in the node.
            const int32_t old_parent = nodes_[leave].parent;
            const int64_t leaving_arc = nodes_[leave].tree;
            // On side 0 arcs with dir 0 gain flow, on side 1 those with dir 1, so equality means
            // the leaving arc filled up to its upper bound.
            const int leaving_state = nodes_[leave].dir == side ? UPPER : LOWER;
            const int32_t new_flow = d > 0 ? 1 - step : step;
            const int new_dir = arcs_[e].tail == first ? 1 : 0;
            exchange(side == 0 ? 1 : 0, new_dir, step, new_flow, first, second, leave, old_parent, join, e,
                     d);
            arcs_[e].state = TREE;
            if (leaving_arc >= 0) arcs_[leaving_arc].state = leaving_state;
            // Runs after pivots 1, 201, 401 and so on, counted across all simplex runs; the
            // returned count goes into the reported checksum, so the timing matters.
            if ((pivots_ - 1) % 200 == 0) checksum_ += refresh();
        }
        checksum_ += refresh();
    }

    // The node's own links stay stale, so link_first() has to follow, and n.parent must still be
    // the old parent here.
    void unlink(int32_t v)
    {
        MNode &n = nodes_[v];
        if (n.next >= 0) nodes_[n.next].prev = n.prev;
        if (n.prev >= 0) {
            nodes_[n.prev].next = n.next;
        } else {
            nodes_[n.parent].child = n.next;
        }
    }

    void link_first(int32_t v, int32_t parent)
    {
        MNode &n = nodes_[v];
        n.parent = parent;
        n.next = nodes_[parent].child;
        if (n.next >= 0) nodes_[n.next].prev = v;
        nodes_[parent].child = v;
        n.prev = -1;
    }

    std::vector<int32_t> subtree(int32_t top) const
    {
        std::vector<int32_t> all{top};
        // An index is used because push_back may move the vector. Parents always precede their
        // children in the result, which refresh() needs.
        for (size_t i = 0; i < all.size(); ++i) {
            for (int32_t c = nodes_[all[i]].child; c >= 0; c = nodes_[c].next) all.push_back(c);
        }
        return all;
    }

    void exchange(int c, int new_dir, int32_t step, int32_t new_flow, int32_t first, int32_t second,
                  int32_t leave, int32_t old_parent, int32_t join, int64_t e, int64_t d)
    {
        const int32_t moved = nodes_[leave].size;
        const int64_t mag = d < 0 ? -d : d;
        const bool up = (arcs_[e].tail == second && d < 0) || (arcs_[e].tail == first && d > 0);
        // Shifting just the cut-off part brings the entering arc's reduced cost to 0. With cost
        // 30, tail potential 50 and head potential 0 it is -20; if the tail side moves, it drops
        // to 30 and 30 - 30 + 0 = 0. This must precede the relinking, while leave is still the
        // subtree's top.
        for (int32_t v : subtree(leave)) nodes_[v].pot += up ? mag : -mag;

        int32_t v = first;
        int32_t p = nodes_[v].parent;
        int32_t new_parent = second;
        int64_t carry_arc = e;
        int carry_dir = new_dir;
        int32_t carry_flow = new_flow;
        int32_t carry_size = moved;
        // Reverses the path from first up to leave: each node is hung under its former child and
        // takes over the arc that joined them, with its direction flipped. The first one takes the
        // entering arc, and the leaving arc is dropped at the end.
        while (v != old_parent) {
            unlink(v);
            link_first(v, new_parent);
            MNode &n = nodes_[v];
            const int next_dir = n.dir == 0 ? 1 : 0;
            const int32_t next_flow = next_dir == c ? n.flow + step : n.flow - step;
            const int64_t next_arc = n.tree;
            const int32_t old_size = n.size;
            n.dir = carry_dir;
            n.flow = carry_flow;
            n.tree = carry_arc;
            n.size = carry_size;
            new_parent = v;
            carry_dir = next_dir;
            carry_flow = next_flow;
            carry_arc = next_arc;
            // If first had size 2 in a moved subtree of 5, it becomes the top with 5, and the next
            // node keeps 5 - 2 = 3.
            carry_size = moved - old_size;
            v = p;
            p = nodes_[v].parent;
        }
        // Both loops stop before the join, which loses and regains the same subtree, so its size
        // and its own tree flow do not change.
        for (int32_t u = old_parent; u != join; u = nodes_[u].parent) {
            nodes_[u].size -= moved;
            if (step > 0) nodes_[u].flow += nodes_[u].dir != c ? step : -step;
        }
        for (int32_t u = second; u != join; u = nodes_[u].parent) {
            nodes_[u].size += moved;
            if (step > 0) nodes_[u].flow += nodes_[u].dir == c ? step : -step;
        }
    }

    int64_t refresh()
    {
        nodes_[0].pot = -ROOT_COST;
        int64_t away = 0;
        for (int32_t v : subtree(0)) {
            if (v == 0) continue;
            MNode &n = nodes_[v];
            if (n.dir == 1) {
                n.pot = cost_of(n.tree) + nodes_[n.parent].pot;
            } else {
                n.pot = nodes_[n.parent].pot - cost_of(n.tree);
                ++away;
            }
        }
        return away;
    }

    double objective()
    {
        // Tree arcs get 0 here and their real flow from the child nodes just below; the order
        // matters.
        for (MArc &a : arcs_) a.flow = a.state == UPPER ? 1 : 0;
        for (size_t v = 1; v < nodes_.size(); ++v) {
            if (nodes_[v].tree >= 0) arcs_[nodes_[v].tree].flow = nodes_[v].flow;
        }
        int64_t sum = 0, vehicles = 0;
        for (const MArc &a : arcs_) {
            // Trip arcs are skipped, so their -20,000,000 bonus stays out. The vehicle cost is
            // split off each pull-out and added back by count: one trip on one vehicle gives 15 +
            // 15 + 10,000,000 = 10,000,030.
            if (a.flow == 0 || (nodes_[a.tail].trip < 0 && nodes_[a.head].trip > 0)) continue;
            if (nodes_[a.tail].trip == 0) {
                sum += a.cost - 10'000'000;
                ++vehicles;
            } else {
                sum += a.cost;
            }
        }
        return static_cast<double>(vehicles) * 1e7 + static_cast<double>(sum);
    }

    // ---- generated arcs
    int64_t erase()
    {
        const size_t first = arcs_.size() - static_cast<size_t>(implicit_);
        size_t w = first;
        int64_t erased = 0;
        for (size_t i = first; i < arcs_.size(); ++i) {
            const MArc a = arcs_[i];
            // -2 marks an arc to keep. Only an arc at LOWER gets its real value, and is erased
            // when that is 0 or more.
            int64_t value = -2;
            if (a.state == LOWER) {
                value = reduced(i);
            } else if (a.state == TREE) {
                // A kept tree arc moves to slot w, so the child node holding its index must
                // follow; the child may be either end.
                if (nodes_[a.tail].tree == static_cast<int64_t>(i)) {
                    nodes_[a.tail].tree = static_cast<int64_t>(w);
                } else {
                    nodes_[a.head].tree = static_cast<int64_t>(w);
                }
            }
            if (value > -1) {
                ++erased;
            } else {
                arcs_[w++] = a;
            }
        }
        arcs_.resize(w);
        implicit_ -= erased;
        return erased;
    }

    void insert(std::vector<Candidate> &heap, Candidate c)
    {
        heap.push_back(c);
        size_t n = heap.size();
        // The root holds the largest key, the weakest candidate. The comparison is strict, so an
        // equal key stays below the one already there.
        while (n != 1 && heap[n / 2 - 1].key < c.key) {
            heap[n - 1] = heap[n / 2 - 1];
            heap[n / 2 - 1] = c;
            n /= 2;
        }
    }

    // Needs a full heap with room of at least 1. The old root is dropped and c sifts down.
    void replace(std::vector<Candidate> &heap, Candidate c, int64_t room)
    {
        heap[0] = c;
        int64_t n = 1;
        // A tie goes to the right child at this first level and to the left at later ones: {-2,
        // -7, -7} with -9 becomes {-7, -7, -9} through slot 3. With room 1 the loop does not run.
        int64_t child = room >= 3 ? (heap[1].key > heap[2].key ? 2 : 3) : 2;
        while (child <= room && heap[child - 1].key > c.key) {
            heap[n - 1] = heap[child - 1];
            heap[child - 1] = c;
            n = child;
            child = 2 * n;
            if (2 * n + 1 <= room && heap[2 * n - 1].key < heap[2 * n].key) child = 2 * n + 1;
        }
    }

    int64_t generate()
    {
        const int64_t t = trips_;
        const int64_t used = static_cast<int64_t>(arcs_.size());
        // Matters only up to 15,000 trips, where the square is at most 225,000,000 and fits 32
        // bits. A single trip gives 0, so its array does not grow.
        const uint32_t half = static_cast<uint32_t>(t) * static_cast<uint32_t>(t) / 2;
        if (t <= 15'000 && used + 3'000'000 > capacity_ && int64_t{half} + used > capacity_)
            capacity_ += 3'000'000;
        const int64_t room = capacity_ - used;
        std::vector<Candidate> heap;
        int32_t list = -1;
        for (int32_t k = 1; k <= t; ++k) {
            const int32_t pull_in = 3 * (k - 1) + 1;
            const int32_t end = static_cast<int32_t>(t) + k;
            // Links the earlier trips' pull-in arcs, newest first, through their end nodes. The
            // scan below starts one link further on, so trip k is never paired with itself.
            nodes_[end].scan = list;
            list = pull_in;
            // Comes to the start time minus 30; with the 15 added below, a trip must end at least
            // 45 before this one starts. For a start at 100, an end at 55 qualifies and 56 does
            // not.
            const int64_t latest = nodes_[k].time - 10'000'015 + (10'000'000 - 15);
            for (int32_t a = nodes_[arcs_[list].tail].scan; a >= 0; a = nodes_[arcs_[a].tail].scan) {
                const int32_t from = arcs_[a].tail;
                if (nodes_[from].time + 15 > latest) continue;
                const int64_t red = 30 - nodes_[from].pot + nodes_[k].pot;
                if (red >= 0) continue;
                const Candidate c{from, k, red < INT32_MIN ? INT32_MIN : static_cast<int32_t>(red)};
                if (static_cast<int64_t>(heap.size()) < room) {
                    // Candidates are taken freely until the room is used up; after that one must
                    // be strictly better than the weakest kept. The room test also keeps heap[0]
                    // from being read when there is no slot at all.
                    insert(heap, c);
                } else if (room > 0 && heap[0].key > c.key) {
                    replace(heap, c, room);
                }
            }
        }
        // Appended in heap order, not sorted; the resulting indices affect later pricing and the
        // order in which write_solution() searches.
        for (const Candidate &c : heap) arcs_.push_back({c.tail, c.head, 30, LOWER, 0});
        implicit_ += static_cast<int64_t>(heap.size());
        return static_cast<int64_t>(heap.size());
    }

    void write_solution()
    {
        std::vector<std::vector<size_t>> out(nodes_.size());  // arcs by tail, latest first
        for (size_t i = arcs_.size(); i-- > 0;) out[arcs_[i].tail].push_back(i);
        const size_t first_generated = arcs_.size() - static_cast<size_t>(implicit_);
        for (size_t b : out[depot_]) {
            if (arcs_[b].flow == 0) continue;
            out_.solution += "()\n";
            // Each round enters a trip and follows the first arc with flow out of its end, until
            // the depot. Trip 2 after trip 1 over a generated arc gives the lines (), 1, *** and
            // 2.
            for (size_t a = b;;) {
                if (a >= first_generated) out_.solution += "***\n";
                const int32_t trip = -nodes_[arcs_[a].head].trip;
                out_.solution += std::to_string(trip) + "\n";
                size_t next = SIZE_MAX;
                for (size_t x : out[static_cast<size_t>(trips_ + trip)]) {
                    if (arcs_[x].flow != 0) {
                        next = x;
                        break;
                    }
                }
                if (next == SIZE_MAX || nodes_[arcs_[next].head].trip == 0) break;
                a = next;
            }
        }
    }

    int32_t trips_;
    int32_t depot_ = 0;
    std::vector<MNode> nodes_;
    std::vector<MArc> arcs_;
    int64_t capacity_ = 0;
    int64_t implicit_ = 0;
    int64_t pivots_ = 0;
    int64_t checksum_ = 0;
    bool fresh_ = true;
    // Slot 0 is unused; positions and slots run from 1 to 350.
    int64_t b_arc_[351] = {};
    int64_t b_red_[351] = {};
    int64_t b_abs_[351] = {};
    int perm_[351] = {};
    int basket_ = 0;
    int64_t groups_ = 1;
    int64_t group_ = 0;
    ModelResult out_;
};

}  // namespace

// A new Model per call, since solve() uses up the start tree and the counters.
ModelResult run_model(const Instance &instance) { return Model(instance).solve(); }

}  // namespace rovan_test

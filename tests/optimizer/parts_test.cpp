// SPDX-License-Identifier: MIT
// The optimizer's parts called directly: the new-arc heap's exact layout and tie
// rules, heaps of fewer than three slots (sized exactly, so a sanitizer build
// catches any read past them), the fixed array above 15,000 trips that never
// grows, growth of the arc array with every tree pointer intact, the output
// and its failure path, the checks, and the tree walk of the potential
// updates on trees of every shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rovan.h"
#include "support.h"

namespace rovan_test {
namespace {

// The new-arc heap, entry by entry, with records and with the node numbers in
// the entries. Entries are inserted with tails 0, 1, ... in order, then an
// optional replacement comes in with tail 9; each entry's head (and, with
// records, its cost) is derived from its tail, so an entry that is moved with
// a field of another shows. The heap is sized exactly to its room, so that a
// sanitizer build catches any read past it.
int32_t head_of(int32_t tail) { return 100 + tail; }
int32_t cost_of(int32_t tail) { return 30 + tail; }

TEST(RovanHeap, InsertAndReplaceEntryByEntry)
{
    struct Case {
        const char *name;
        std::vector<int32_t> inserted;  // keys; the room is their number
        std::optional<int32_t> replacement;
        std::vector<int32_t> keys;   // expected, by entry
        std::vector<int32_t> tails;  // expected, by entry
    };
    const Case cases[] = {
        {"inserts sift up to a max-heap", {-5, -3, -8, -1}, std::nullopt, {-1, -3, -8, -5}, {3, 1, 2, 0}},
        {"a replacement sifts down", {-1, -3, -8, -5}, -4, {-3, -4, -8, -5}, {1, 9, 2, 3}},
        // Equal children: at the first level the candidate goes to the right
        // child, at every later level to the left one.
        {"first-level tie goes right", {-1, -3, -3}, -5, {-3, -3, -5}, {2, 1, 9}},
        {"later-level tie goes left",
         {-1, -2, -9, -4, -4, -10, -11},
         -6,
         {-2, -4, -9, -6, -4, -10, -11},
         {1, 3, 2, 9, 4, 5, 6}},
        // Fewer than three slots: only the children that exist are compared.
        {"one slot", {-1}, -3, {-3}, {9}},
        {"two slots", {-1, -2}, -3, {-2, -3}, {1, 9}},
    };
    for (const bool packed : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (packed ? ", node numbers in the entries" : ", records"));
            const auto room = static_cast<int32_t>(c.inserted.size());
            std::vector<HeapEntry> entries(c.inserted.size());
            std::vector<Candidate> records(c.inserted.size());
            const CandidateHeap heap{entries.data(), packed ? nullptr : records.data(), IMPLICIT_ARC_COST};
            const auto cost = [packed](int32_t tail) { return packed ? IMPLICIT_ARC_COST : cost_of(tail); };
            Network net{};
            net.arc_room = room;
            for (int32_t i = 0; i < room; ++i)
                insert_new_arc(heap, i, i, head_of(i), cost(i), c.inserted[static_cast<size_t>(i)]);
            if (c.replacement) replace_weaker_arc(&net, heap, 9, head_of(9), cost(9), *c.replacement);
            std::vector<int32_t> keys, tails;
            for (const HeapEntry &entry : entries) {
                keys.push_back(entry.key);
                if (packed) {
                    const auto nodes = static_cast<uint32_t>(entry.id);
                    tails.push_back(static_cast<int32_t>(nodes & 0xffff));
                    EXPECT_EQ(static_cast<int32_t>(nodes >> 16), head_of(tails.back()));
                    continue;
                }
                ASSERT_GE(entry.id, 0);
                ASSERT_LT(entry.id, room);
                const Candidate &record = records[static_cast<size_t>(entry.id)];
                tails.push_back(record.tail);
                EXPECT_EQ(record.head, head_of(record.tail));
                EXPECT_EQ(record.cost, cost_of(record.tail));
            }
            EXPECT_EQ(keys, c.keys);
            EXPECT_EQ(tails, c.tails);
        }
    }
}

// Trees for walk_below: node 0 is the top; every other node's parent is an
// earlier node, and children are linked in the order they were added.
struct Tree {
    std::vector<Node> nodes;
    explicit Tree(const std::vector<size_t> &parent_of) : nodes(parent_of.size() + 1)
    {
        std::vector<Node *> last_child(nodes.size(), nullptr);
        for (size_t v = 1; v < nodes.size(); ++v) {
            Node *p = &nodes[parent_of[v - 1]];
            Node *c = &nodes[v];
            c->parent = p;
            if (last_child[parent_of[v - 1]] == nullptr) {
                p->first_child = c;
            } else {
                last_child[parent_of[v - 1]]->next_sibling = c;
            }
            last_child[parent_of[v - 1]] = c;
        }
    }
};

// Every node below the top is visited exactly once and after its parent, for
// any room in the pending stack; a full stack hands sibling lists to the plain
// preorder walk, which small stacks reach on every shape here.
template <int StackSize>
void expect_parents_first(Tree &tree)
{
    std::vector<int> seen(tree.nodes.size(), 0);
    Node *const top = &tree.nodes[0];
    bool order_ok = true;
    walk_below<StackSize>(top, [&](Node *v) {
        const size_t i = static_cast<size_t>(v - top);
        ++seen[i];
        const size_t p = static_cast<size_t>(v->parent - top);
        if (p != 0 && seen[p] == 0) order_ok = false;
    });
    EXPECT_TRUE(order_ok);
    EXPECT_EQ(seen[0], 0);
    EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 1), static_cast<std::ptrdiff_t>(seen.size() - 1));
}

TEST(RovanTreeWalk, EveryNodeOnceAfterItsParent)
{
    std::vector<std::vector<size_t>> shapes;
    // A path, a star, and random trees.
    std::vector<size_t> path, star;
    for (size_t v = 1; v <= 500; ++v) {
        path.push_back(v - 1);
        star.push_back(0);
    }
    shapes.push_back(path);
    shapes.push_back(star);
    uint64_t state = 12345;
    for (int t = 0; t < 4; ++t) {
        std::vector<size_t> random;
        for (size_t v = 1; v <= 3000; ++v) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // Half the parents close by (long chains), half anywhere (bushy parts).
            const size_t span = (state >> 60) & 1 ? v : std::min<size_t>(v, 3);
            random.push_back(v - 1 - static_cast<size_t>((state >> 20) % span));
        }
        shapes.push_back(random);
    }
    // A spine whose nodes each start a long leg: the legs stay pending while
    // the spine is walked, so the pending stack fills.
    std::vector<size_t> caterpillar;
    const size_t spine = 200;
    for (size_t v = 1; v <= spine; ++v) caterpillar.push_back(v - 1);
    for (size_t s = 1; s <= spine; ++s) {
        caterpillar.push_back(s);
        for (int k = 1; k < 200; ++k) caterpillar.push_back(caterpillar.size());
    }
    shapes.push_back(caterpillar);
    for (size_t i = 0; i < shapes.size(); ++i) {
        SCOPED_TRACE(i);
        Tree tree(shapes[i]);
        expect_parents_first<1>(tree);
        expect_parents_first<3>(tree);
        expect_parents_first<64>(tree);
        expect_parents_first<TREE_WALK_STACK>(tree);
    }
}

// A network read from `path`, released at the end.
struct Loaded {
    std::unique_ptr<Network> net = std::make_unique<Network>();
    explicit Loaded(const fs::path &path)
    {
        std::memset(net.get(), 0, sizeof(Network));
        net->vehicle_cost = VEHICLE_COST;
        std::strncpy(net->instance_name, path.c_str(), sizeof net->instance_name - 1);
        if (read_min(net.get()) != 0) throw std::runtime_error("read_min failed");
    }
    ~Loaded() { getfree(net.get()); }
};

// The `keep` most negative reduced costs among the eligible pairs as generated
// arcs, and how many pairs have a negative one.
std::vector<Cost> most_negative_candidates(const Network &net, size_t keep, int64_t &negative)
{
    std::vector<Cost> best;  // sorted, at most `keep` entries
    negative = 0;
    const int32_t trips = net.trip_count;
    for (int32_t a = 1; a <= trips; ++a) {
        const Node &end = net.node_array[trips + a];
        for (int32_t b = a + 1; b <= trips; ++b) {
            const Node &start = net.node_array[b];
            if (Cost{end.event_time} + 45 > start.event_time) continue;
            const Cost red = IMPLICIT_ARC_COST - net.node_potential[trips + a] + net.node_potential[b];
            if (red >= 0) continue;
            ++negative;
            if (best.size() < keep || (keep > 0 && red < best.back())) {
                best.insert(std::upper_bound(best.begin(), best.end(), red), red);
                if (best.size() > keep) best.pop_back();
            }
        }
    }
    return best;
}

// Above 15,000 trips the array is never grown, however little room is left: the
// pass keeps exactly the `room` most negative candidates and reads no slot past
// the array, which is cut here to exactly that room. With 32,768 trips the node
// numbers no longer fit the heap's entries, and the candidates have records.
TEST(RovanFixedArray, KeepsTheMostNegativeCandidatesInTheRoomLeft)
{
    TempDir dir;
    const struct {
        const char *trips;
        std::vector<int32_t> rooms;
    } sizes[] = {{"15001", {0, 1, 2, 3, 4, 5, 6}}, {"32768", {1, 4, 5, 6}}};
    for (const auto &size : sizes) {
        const fs::path path = generate(dir.path, {"--trips", size.trips, "--shape", "chain"}, "in.txt");
        for (int32_t room : size.rooms) {
            SCOPED_TRACE(std::string(size.trips) + " trips, room " + std::to_string(room));
            Loaded l(path);
            Network &net = *l.net;
            ASSERT_EQ(net.arc_capacity, LARGE_ARC_CAPACITY);
            ASSERT_EQ(net.arc_room, LARGE_ARC_CAPACITY - net.arc_count);
            const int32_t capacity = net.arc_count + room;
            void *cut = std::realloc(net.arc_array, static_cast<size_t>(capacity) * sizeof(Arc));
            ASSERT_NE(cut, nullptr);
            net.arc_array = static_cast<Arc *>(cut);
            net.arc_end = net.arc_array + net.arc_count;
            net.arc_capacity = capacity;
            net.arc_room = room;
            primal_start_artificial(&net);
            primal_net_simplex(&net);

            int64_t negative = 0;
            const std::vector<Cost> expected =
                most_negative_candidates(net, static_cast<size_t>(room), negative);
            ASSERT_GT(negative, room);

            Arc *const array = net.arc_array;
            const long added = price_out_impl(&net);
            EXPECT_EQ(added, room);
            EXPECT_EQ(net.arc_array, array);
            EXPECT_EQ(net.arc_capacity, capacity);
            EXPECT_EQ(net.arc_room, 0);
            std::vector<Cost> kept;
            for (Arc *a = net.arc_end - added; a != net.arc_end; ++a) {
                EXPECT_EQ(a->state, ARC_AT_LOWER);
                EXPECT_EQ(a->flow, 0);
                kept.push_back(reduced_cost(&net, a));
            }
            std::sort(kept.begin(), kept.end());
            EXPECT_EQ(kept, expected);
        }
    }
}

// Structural invariants of the spanning tree and the arc states.
void expect_valid_tree(const Network &net)
{
    const Node *root = net.node_array;
    const std::less<const Arc *> before;
    int64_t tree_arcs = 0;
    for (const Node *v = root + 1; v != net.node_end; ++v) {
        ASSERT_NE(v->parent, nullptr);
        const Arc *t = v->tree_arc;
        const bool real = !before(t, net.arc_array) && before(t, net.arc_end);
        const bool artificial = !before(t, net.root_arc_array) && before(t, net.root_arc_end);
        ASSERT_TRUE(real || artificial) << "tree arc outside both arrays, node " << v - root;
        if (real) {
            ++tree_arcs;
            EXPECT_EQ(t->state, ARC_IN_TREE);
        }
        if (v->toward_parent) {
            ASSERT_TRUE(t->tail == v && t->head == v->parent);
        } else {
            ASSERT_TRUE(t->head == v && t->tail == v->parent);
        }
        ASSERT_EQ(reduced_cost(&net, t), 0);
        int32_t size = 1;
        const Node *previous = nullptr;
        for (const Node *c = v->first_child; c != nullptr; c = c->next_sibling) {
            ASSERT_EQ(c->parent, v);
            ASSERT_EQ(c->prev_sibling, previous);
            size += c->subtree_size;
            previous = c;
        }
        ASSERT_EQ(v->subtree_size, size);
    }
    int64_t in_tree = 0;
    for (const Arc *a = net.arc_array; a != net.arc_end; ++a) in_tree += a->state == ARC_IN_TREE;
    EXPECT_EQ(in_tree, tree_arcs);
}

// The passes of the driver without the report, checking the tree after every
// simplex run, erasure and generation. With 3,000 trips (4,500,000 > 3,000,000
// for half the square) the array grows in every pass that starts with generated
// arcs left over.
TEST(RovanGrowth, EveryTreePointerFollowsTheArray)
{
    TempDir dir;
    const fs::path path = generate(dir.path, {"--trips", "3000"}, "in.txt");
    Loaded l(path);
    Network &net = *l.net;
    primal_start_artificial(&net);
    int growths = 0;
    for (int pass = 0; pass <= PRICING_PASSES; ++pass) {
        primal_net_simplex(&net);
        flow_cost(&net);
        expect_valid_tree(net);
        if (pass == PRICING_PASSES) break;
        if (net.implicit_count != 0) {
            suspend_impl(&net, -1, 0);
            expect_valid_tree(net);
        }
        const int32_t capacity = net.arc_capacity;
        const long added = price_out_impl(&net);
        ASSERT_GE(added, 0);
        if (net.arc_capacity != capacity) {
            ++growths;
            EXPECT_EQ(net.arc_capacity, capacity + SMALL_GROWTH);
        }
        EXPECT_EQ(net.arc_room, net.arc_capacity - net.arc_count);
        expect_valid_tree(net);
        if (added == 0) break;
    }
    EXPECT_GE(growths, 2);
    EXPECT_EQ(write_circulations(dir.file("rovan.out").c_str(), &net), 0);
    std::string why;
    EXPECT_TRUE(check_solution(parse_instance(read_file(path)), read_file(dir.file("rovan.out")), why))
        << why;
}

TEST(RovanOutput, BrokenCirculationAndFailedChecks)
{
    TempDir dir;
    write_file(dir.file("in.txt"), "1 0\n10 20\n");
    Loaded l(dir.file("in.txt"));
    Network &net = *l.net;
    primal_start_artificial(&net);
    primal_net_simplex(&net);
    EXPECT_EQ(flow_cost(&net), 10'000'030.0);
    EXPECT_EQ(primal_feasible(&net), 0);
    EXPECT_EQ(net.primal_ok, 1);
    EXPECT_EQ(dual_feasible(&net), 0);

    const std::string out = dir.file("rovan.out").string();
    int32_t first = -1;
    EXPECT_EQ(trips_outside_circulations(&net, &first), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(write_circulations(out.c_str(), &net), 0);
    EXPECT_EQ(read_file(out), "()\n1\n");

    // An end node with no arc carrying flow: the earlier file stays as it was,
    // no partial one replaces it, and standard error says why.
    net.arc_array[1].flow = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_circulations(out.c_str(), &net), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "rovan_prog: cannot write " + out +
                  ": the circulation through trip 1 does not return to the depot; the earlier file is left "
                  "as it was\n");
    EXPECT_EQ(read_file(out), "()\n1\n");
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.txt", "rovan.out"}));
    EXPECT_EQ(trips_outside_circulations(&net, &first), -1);

    // A tree arc carrying two units, then a root arc carrying one.
    Node *real_tree_node = nullptr;
    Node *root_child = nullptr;
    for (Node *v = net.node_array + 1; v != net.node_end; ++v) {
        if (v->parent == net.node_array) {
            root_child = v;
        } else {
            real_tree_node = v;
        }
    }
    ASSERT_TRUE(real_tree_node != nullptr && root_child != nullptr);
    const int32_t saved = real_tree_node->tree_flow;
    real_tree_node->tree_flow = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(primal_feasible(&net), 1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "PRIMAL NETWORK SIMPLEX: basis primal infeasible (2)\n");
    EXPECT_EQ(net.primal_ok, 0);
    real_tree_node->tree_flow = saved;
    root_child->tree_flow = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(primal_feasible(&net), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "PRIMAL NETWORK SIMPLEX: artificial arc with nonzero flow, node " +
                  std::to_string(root_child->trip_id) + " (1)\n");

    // The trip arc sits at its upper bound; a positive reduced cost breaks that.
    Arc *trip_arc = &net.arc_array[2];
    ASSERT_EQ(trip_arc->state, ARC_AT_UPPER);
    potential_of(&net, trip_arc->head) += 1'000'000'000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dual_feasible(&net), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DUAL NETWORK SIMPLEX: basis dual infeasible\n");

    getfree(&net);
    getfree(&net);
    EXPECT_EQ(net.arc_array, nullptr);
    EXPECT_EQ(net.node_end, nullptr);
}

}  // namespace
}  // namespace rovan_test

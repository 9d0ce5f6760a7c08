// Solution file: one block per circulation, "()" then the trip numbers in order,
// "***" before a trip reached over a generated connection. Circulations follow
// the depot's out list (decreasing position of their pull-out arcs); each trip's
// successor is the head of the first arc with flow in its end node's out list.
#include "rovan.h"

int write_circulations(const char *path, Network *net)
{
    const Arc *const first_implicit = net->arc_end - net->implicit_count;
    FILE *out = std::fopen(path, "w");
    if (out == nullptr) return -1;
    refresh_neighbour_lists(net);

    const Node *const depot = net->node_array + net->node_count;
    bool broken = false;
    for (const Arc *block = depot->out_list; block != nullptr && !broken; block = block->out_link) {
        if (block->flow == 0) continue;
        std::fputs("()\n", out);
        // Consistent unit flows make every circulation a simple path back to the
        // depot, so a longer walk can only mean a damaged solution.
        int64_t steps = 0;
        for (const Arc *a = block; a != nullptr;) {
            if (a >= first_implicit) std::fputs("***\n", out);
            std::fprintf(out, "%d\n", -a->head->trip_id);
            const Node *end = a->head + net->trip_count;
            const Arc *next = end->out_list;
            while (next != nullptr && next->flow == 0) next = next->out_link;
            if (next == nullptr || ++steps > net->trip_count) {
                broken = true;
                break;
            }
            a = next->head->trip_id == 0 ? nullptr : next;
        }
    }
    // A short write (a full disk, say) must not pass for a complete file.
    const bool write_failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0 || write_failed || broken) return -1;
    return 0;
}

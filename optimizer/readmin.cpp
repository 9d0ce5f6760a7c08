// Instance reader: parses the timetable file named in net->instance_name, sizes
// and allocates the three arrays of the network and builds its fixed shape (see
// rovan.h). Every number is untrusted until checked here, where it is read.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "rovan.h"

namespace {

// Records are taken the way a 200-character line buffer takes them: at most 199
// characters at a time, so a longer line arrives in several records.
constexpr int LINE_BUFFER = 200;

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Converts up to `want` decimal numbers from the text the way a "%ld %ld ..."
// conversion does: white space before each number is skipped (the blank between
// two conversions matches any run of white space, even none), a number is an
// optional sign and at least one digit, and the text after the last number
// converted is ignored. A number outside the 32-bit range ends the conversion,
// so such a record never reaches the network. Returns the count converted.
int scan_numbers(const char *s, int32_t *out, int want)
{
    int converted = 0;
    while (converted < want) {
        while (*s != '\0' && is_blank(*s)) ++s;
        bool negative = false;
        if (*s == '+' || *s == '-') {
            negative = *s == '-';
            ++s;
        }
        if (!std::isdigit(static_cast<unsigned char>(*s))) break;
        int64_t value = 0;
        bool too_big = false;
        for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
            if (!too_big) {
                value = value * 10 + (*s - '0');
                too_big = value > int64_t{INT32_MAX} + 1;
            }
        }
        if (negative) value = -value;
        if (too_big || value < INT32_MIN || value > INT32_MAX) break;
        out[converted++] = static_cast<int32_t>(value);
    }
    return converted;
}

bool read_record(FILE *in, char *line, int32_t *out, int want)
{
    return std::fgets(line, LINE_BUFFER, in) != nullptr && scan_numbers(line, out, want) == want;
}

void push_arc(Arc *arc)
{
    arc->out_link = arc->tail->out_list;
    arc->tail->out_list = arc;
    arc->in_link = arc->head->in_list;
    arc->head->in_list = arc;
}

// Zero-filled nodes on a cache-line boundary, so that the hot first bytes of a
// node (see rovan.h) never straddle two lines. Released with free.
Node *allocate_nodes(size_t count)
{
    constexpr size_t LINE = 64;
    const size_t bytes = (count * sizeof(Node) + LINE - 1) / LINE * LINE;
    void *block = std::aligned_alloc(LINE, bytes);
    if (block != nullptr) std::memset(block, 0, bytes);
    return static_cast<Node *>(block);
}

int fail(FILE *in)
{
    std::fclose(in);
    return -1;
}

}  // namespace

int read_min(Network *net)
{
    FILE *in = std::fopen(net->instance_name, "r");
    if (in == nullptr) return -1;

    char line[LINE_BUFFER];
    int32_t number[3];
    if (!read_record(in, line, number, 2)) return fail(in);
    const int32_t trips = number[0];
    const int32_t listed = number[1];
    // Negative counts, and more arcs than the fixed array of a large instance (or
    // than 32-bit slot counts allow after growth) describe no network we can build.
    if (trips < 0 || listed < 0) return fail(in);
    const int64_t arcs = 3 * int64_t{trips} + listed;
    const bool large = trips > LARGE_TRIP_LIMIT;
    if (arcs > (large ? int64_t{LARGE_ARC_CAPACITY} : SMALL_ARC_LIMIT)) return fail(in);

    net->trip_count = trips;
    net->listed_arc_count = listed;
    net->node_count = 2 * trips + 1;
    net->arc_count = static_cast<int32_t>(arcs);
    net->arc_capacity = large ? LARGE_ARC_CAPACITY : net->arc_count;
    net->max_new_m = large ? LARGE_GROWTH : SMALL_GROWTH;
    net->arc_room = net->arc_capacity - net->arc_count;
    ROVAN_ASSERT(net->max_new_m >= 3);

    // An array of no slots still counts as allocated: ask for at least one.
    const auto slots = [](int32_t n) { return static_cast<size_t>(n > 0 ? n : 1); };
    net->node_array = allocate_nodes(slots(net->node_count + 1));
    net->root_arc_array = static_cast<Arc *>(std::calloc(slots(net->node_count), sizeof(Arc)));
    net->arc_array = static_cast<Arc *>(std::calloc(slots(net->arc_capacity), sizeof(Arc)));
    if (net->node_array == nullptr || net->root_arc_array == nullptr || net->arc_array == nullptr) {
        std::printf("read_min(): not enough memory\n");
        getfree(net);
        return fail(in);
    }
    net->node_end = net->node_array + net->node_count + 1;
    net->arc_end = net->arc_array + net->arc_count;
    net->root_arc_end = net->root_arc_array + net->node_count;

    Node *const depot = net->node_array + net->node_count;
    const int32_t trip_arc_cost = -2 * (net->vehicle_cost > VEHICLE_COST ? net->vehicle_cost : VEHICLE_COST);
    Arc *arc = net->arc_array;
    for (int32_t k = 1; k <= trips; ++k) {
        if (!read_record(in, line, number, 2) || number[0] > number[1]) return fail(in);
        Node *start = net->node_array + k;
        Node *end = start + trips;
        start->trip_id = -k;
        start->event_time = number[0];
        end->trip_id = k;
        end->event_time = number[1];

        const struct {
            Node *tail;
            Node *head;
            int32_t cost;
        } trip_arcs[3] = {{depot, start, net->vehicle_cost + DEPOT_COST},
                          {end, depot, DEPOT_COST},
                          {start, end, trip_arc_cost}};
        for (const auto &t : trip_arcs) {
            arc->tail = t.tail;
            arc->head = t.head;
            arc->cost = arc->base_cost = t.cost;
            push_arc(arc++);
        }
    }

    for (int32_t i = 0; i < listed; ++i) {
        if (!read_record(in, line, number, 3)) return fail(in);
        const int32_t from = number[0];
        const int32_t to = number[1];
        // A connection must name two trips of this timetable.
        if (from < 1 || from > trips || to < 1 || to > trips) return fail(in);
        arc->tail = net->node_array + trips + from;
        arc->head = net->node_array + to;
        arc->cost = arc->base_cost = number[2];
        push_arc(arc++);
    }

    std::fclose(in);
    net->extra_name[0] = '\0';
    return 0;
}

// SPDX-License-Identifier: MIT
// Instance reader: parses the timetable file named in net->instance_name, sizes
// and allocates the three arrays of the network and builds its fixed shape (see
// rovan.h). Every number is untrusted until checked here, where it is read.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "rovan.h"

namespace {

// Records are taken the way a 200-character line buffer takes them: at most 199
// characters at a time, so a longer line arrives in several records.
constexpr int LINE_BUFFER = 200;

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

struct Scan {
    int converted;
    bool too_big;  // the conversion stopped at a number outside 32 bits
};

// Converts up to `want` decimal numbers from the text the way a "%ld %ld ..."
// conversion does: white space before each number is skipped (the blank between
// two conversions matches any run of white space, even none), a number is an
// optional sign and at least one digit, and the text after the last number
// converted is ignored. A number outside the 32-bit range ends the conversion,
// so such a record never reaches the network.
Scan scan_numbers(const char *s, int32_t *out, int want)
{
    Scan scan{0, false};
    while (scan.converted < want) {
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
        if (too_big || value < INT32_MIN || value > INT32_MAX) {
            scan.too_big = true;
            break;
        }
        out[scan.converted++] = static_cast<int32_t>(value);
    }
    return scan;
}

// The instance file as records, with the line of the file each one starts
// on, so that a refusal can name the line a person would look at.
struct Records {
    FILE *in;
    Network *net;
    char text[LINE_BUFFER] = {};
    char what[96] = {};
    int64_t line = 0;        // line of the last record
    bool continued = false;  // the last record is the rest of a longer line
    bool line_start = true;  // the next record starts a line

    // Takes the next record and converts `want` numbers into `out`; on a
    // failure records why and returns false. The record is record `index` of
    // `count` of its `kind` (`fields` names its numbers); this is put in
    // words only on a failure, as the good records are many.
    bool read(int32_t *out, int want, const char *kind, const char *fields, int32_t index, int32_t count)
    {
        if (std::fgets(text, LINE_BUFFER, in) == nullptr) {
            continued = false;
            if (std::ferror(in) != 0) return refuse(0, "cannot read: %s", std::strerror(errno));
            return refuse(line + 1, "file ends early: %s is missing", describe(kind, fields, index, count));
        }
        continued = !line_start;
        if (line_start) ++line;
        const size_t length = std::strlen(text);
        line_start = length > 0 && text[length - 1] == '\n';
        const Scan scan = scan_numbers(text, out, want);
        if (scan.converted == want) return true;
        const char *what = describe(kind, fields, index, count);
        if (scan.too_big) return refuse(line, "number outside the 32-bit range in %s", what);
        return refuse(line, "not a number: %s needs %d numbers, found %d", what, want, scan.converted);
    }

    // "the header (trips, connections)" or "trip 3 of 5 (start, end)"; a
    // count of 0 stands for the one header.
    const char *describe(const char *kind, const char *fields, int32_t index, int32_t count)
    {
        if (count == 0) {
            std::snprintf(what, sizeof what, "%s (%s)", kind, fields);
        } else {
            std::snprintf(what, sizeof what, "%s %d of %d (%s)", kind, index, count, fields);
        }
        return what;
    }

    // Records the reason (printf-style) and returns false. A record cut from
    // a longer line gets a hint, since the line number alone would puzzle.
    [[gnu::format(printf, 3, 4)]] bool refuse(int64_t at, const char *format, ...)
    {
        ReadFailure &failure = net->read_failure;
        failure.line = at;
        va_list args;
        va_start(args, format);
        const int used = std::vsnprintf(failure.reason, sizeof failure.reason, format, args);
        va_end(args);
        if (continued && used >= 0 && static_cast<size_t>(used) < sizeof failure.reason) {
            std::snprintf(failure.reason + used, sizeof failure.reason - static_cast<size_t>(used),
                          " (the line is longer than %d characters; its rest is read as a record of its own)",
                          LINE_BUFFER - 2);
        }
        return false;
    }
};

// Zero-filled nodes from a cache-line boundary, followed by the network's
// node_potential array of as many entries. Released with free.
Node *allocate_nodes(size_t count)
{
    constexpr size_t LINE = 64;
    static_assert(sizeof(Node) % alignof(Cost) == 0);
    const size_t bytes = (count * (sizeof(Node) + sizeof(Cost)) + LINE - 1) / LINE * LINE;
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
    net->read_failure = ReadFailure{};
    FILE *in = std::fopen(net->instance_name, "r");
    if (in == nullptr) {
        std::snprintf(net->read_failure.reason, sizeof net->read_failure.reason, "cannot open: %s",
                      std::strerror(errno));
        return -1;
    }
    Records records{in, net};

    int32_t number[3];
    if (!records.read(number, 2, "the header", "trips, connections", 0, 0)) return fail(in);
    const int32_t trips = number[0];
    const int32_t listed = number[1];
    // Negative counts, and more arcs than the fixed array of a large instance (or
    // than 32-bit slot counts allow after growth) describe no network we can build.
    if (trips < 0 || listed < 0) {
        records.refuse(1, "negative count in the header: %d trips, %d connections", trips, listed);
        return fail(in);
    }
    const int64_t arcs = 3 * int64_t{trips} + listed;
    const bool large = trips > LARGE_TRIP_LIMIT;
    const int64_t arc_limit = large ? int64_t{LARGE_ARC_CAPACITY} : SMALL_ARC_LIMIT;
    if (arcs > arc_limit) {
        records.refuse(1, "too many arcs: 3 x %d trips + %d connections = %lld, at most %lld for %s", trips,
                       listed, static_cast<long long>(arcs), static_cast<long long>(arc_limit),
                       large ? "more than 15,000 trips" : "up to 15,000 trips");
        return fail(in);
    }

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
        records.refuse(0, "not enough memory for %d trips and %d connections", trips, listed);
        getfree(net);
        return fail(in);
    }
    net->node_end = net->node_array + net->node_count + 1;
    net->node_potential = reinterpret_cast<Cost *>(net->node_end);
    net->arc_end = net->arc_array + net->arc_count;
    net->root_arc_end = net->root_arc_array + net->node_count;

    Node *const depot = net->node_array + net->node_count;
    const int32_t trip_arc_cost = -2 * (net->vehicle_cost > VEHICLE_COST ? net->vehicle_cost : VEHICLE_COST);
    Arc *arc = net->arc_array;
    for (int32_t k = 1; k <= trips; ++k) {
        if (!records.read(number, 2, "trip", "start, end", k, trips)) return fail(in);
        if (number[0] > number[1]) {
            records.refuse(records.line, "trip %d starts after it ends (%d > %d)", k, number[0], number[1]);
            return fail(in);
        }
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
            ++arc;
        }
    }

    for (int32_t i = 1; i <= listed; ++i) {
        if (!records.read(number, 3, "connection", "from trip, to trip, cost", i, listed)) return fail(in);
        const int32_t from = number[0];
        const int32_t to = number[1];
        // A connection must name two trips of this timetable.
        if (from < 1 || from > trips || to < 1 || to > trips) {
            const int32_t stranger = from < 1 || from > trips ? from : to;
            if (trips == 0) {
                records.refuse(records.line, "connection %d names trip %d, but there are no trips", i,
                               stranger);
            } else {
                records.refuse(records.line, "connection %d names trip %d, outside the trips 1 to %d", i,
                               stranger, trips);
            }
            return fail(in);
        }
        arc->tail = net->node_array + trips + from;
        arc->head = net->node_array + to;
        arc->cost = arc->base_cost = number[2];
        ++arc;
    }

    std::fclose(in);
    net->extra_name[0] = '\0';
    return 0;
}

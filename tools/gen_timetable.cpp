// SPDX-License-Identifier: MIT
// gen_timetable: writes a vehicle-scheduling instance for rovan_prog, the same
// bytes for the same arguments on every machine (own integer PRNG and integer
// geometry, no library distributions, no floating point).
//
// Model ("normal" shape): terminals scattered over a 24 km square; bus lines
// between pairs of terminals, each run in both directions from 05:00 to about
// 01:00 with a headway that shrinks in a morning and an afternoon peak. Empty
// runs between terminals (deadheads) take 2 minutes per km plus 2. A listed
// connection a -> b needs a < b in file order and
//     start_b >= end_a + deadhead(end terminal of a, start terminal of b) + 3,
// with start_b at most `window` minutes after end_a; it costs
//     4 + 3 x deadhead + waiting minutes.
// Each trip lists its cheapest feasible successors, up to `density` of them.
//
// Shapes for the solver's rare paths:
//   tight     every time and duration a multiple of 15, so many gaps are exactly
//             30, 45 or 60 minutes and many costs tie;
//   shuffled  the normal timetable with the trips in a scrambled file order
//             (a trip can only be followed by one listed after it) and the
//             connection lines in a scrambled order;
//   chain     trip k runs from 60(k-1) to 60(k-1)+10 and nothing is listed:
//             every trip can follow every earlier one over a generated arc;
//   extreme   the normal timetable with connection costs drawn from the whole
//             32-bit range (both signs, the extremes included).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t DAY_START = 300;  // 05:00
constexpr int32_t DAY_END = 1500;   // 01:00 the next day
constexpr int32_t MIN_LAYOVER = 3;

struct Rng {
    uint64_t state;
    uint64_t next()
    {  // splitmix64
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi], by rejection so that no value is favoured.
    int64_t range(int64_t lo, int64_t hi)
    {
        const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
        if (span == 0) return static_cast<int64_t>(next());
        const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
        uint64_t x;
        do x = next();
        while (x >= limit);
        return lo + static_cast<int64_t>(x % span);
    }
};

struct Terminal {
    int32_t x, y;  // metres
};

struct Trip {
    int32_t start, end;
    int32_t from, to;  // terminals
};

struct Connection {
    int32_t a, b;  // 1-based file numbers
    int32_t cost;
};

struct Options {
    int64_t trips = 100;
    uint64_t seed = 1;
    int32_t density = 20;
    int32_t window = 120;
    std::string shape = "normal";
    std::string out;
};

uint64_t isqrt(uint64_t v)
{
    uint64_t r = 0;
    for (uint64_t bit = uint64_t{1} << 62; bit != 0; bit >>= 2) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

int32_t deadhead(const Terminal &p, const Terminal &q)
{
    if (&p == &q) return 0;
    const int64_t dx = p.x - q.x;
    const int64_t dy = p.y - q.y;
    const auto metres = static_cast<int32_t>(isqrt(static_cast<uint64_t>(dx * dx + dy * dy)));
    return 2 + (2 * metres + 500) / 1000;
}

int32_t round15(int32_t v) { return (v + 7) / 15 * 15; }

// Headway of a line at a time of day: the base headway, divided by 2.5 in the
// peaks 07:00-09:00 and 16:00-18:30, with half a peak on each shoulder.
int32_t headway(int32_t base, int32_t t)
{
    const auto in = [t](int32_t lo, int32_t hi) { return t >= lo && t < hi; };
    if (in(420, 540) || in(960, 1110)) return std::max<int32_t>(4, base * 2 / 5);
    if (in(390, 420) || in(540, 570) || in(930, 960) || in(1110, 1140))
        return std::max<int32_t>(5, base * 7 / 10);
    return base;
}

std::vector<Trip> make_line_trips(const Options &opt, Rng &rng, std::vector<Terminal> &terminals)
{
    const bool tight = opt.shape == "tight";
    const int64_t n = opt.trips;
    const int32_t terminal_count = static_cast<int32_t>(std::max<int64_t>(3, n / 40 + 2));
    terminals.clear();
    for (int32_t i = 0; i < terminal_count; ++i) {
        terminals.push_back(
            {static_cast<int32_t>(rng.range(0, 24000)), static_cast<int32_t>(rng.range(0, 24000))});
    }
    struct Line {
        int32_t a, b, run, base, offset;
    };
    const int32_t line_count = static_cast<int32_t>(std::max<int64_t>(1, n / 70));
    std::vector<Line> lines;
    for (int32_t i = 0; i < line_count; ++i) {
        const auto a = static_cast<int32_t>(rng.range(0, terminal_count - 1));
        auto b = static_cast<int32_t>(rng.range(0, terminal_count - 2));
        if (b >= a) ++b;
        int32_t run = std::clamp<int32_t>(deadhead(terminals[a], terminals[b]) * 3 / 2 + 6, 10, 120);
        run = static_cast<int32_t>(std::min<int64_t>(120, run + rng.range(0, 8)));
        int32_t base = static_cast<int32_t>(rng.range(12, 60));
        if (tight) {
            run = std::max<int32_t>(15, round15(run));
            base = std::max<int32_t>(15, round15(base));
        }
        lines.push_back({a, b, run, base, static_cast<int32_t>(rng.range(0, base - 1))});
    }

    // Thin or thicken the service until the day holds at least n trips, then drop
    // a random surplus so that exactly n remain.
    std::vector<Trip> trips;
    for (int32_t scale = 100;; scale = scale * 4 / 5) {
        trips.clear();
        for (const Line &line : lines) {
            for (int dir = 0; dir < 2; ++dir) {
                int32_t t = DAY_START + line.offset + (dir ? line.base / 2 : 0);
                if (tight) t = round15(t);
                while (t < DAY_END && static_cast<int64_t>(trips.size()) < 4 * n + 16) {
                    const int32_t from = dir ? line.b : line.a;
                    const int32_t to = dir ? line.a : line.b;
                    trips.push_back({t, t + line.run, from, to});
                    int32_t step = std::max<int32_t>(1, headway(line.base, t) * scale / 100);
                    if (tight) step = std::max<int32_t>(15, round15(step));
                    t += step;
                }
            }
        }
        if (static_cast<int64_t>(trips.size()) >= n || scale < 2) break;
    }
    while (static_cast<int64_t>(trips.size()) > n) {
        const auto j = static_cast<size_t>(rng.range(0, static_cast<int64_t>(trips.size()) - 1));
        trips[j] = trips.back();
        trips.pop_back();
    }
    std::sort(trips.begin(), trips.end(), [](const Trip &p, const Trip &q) {
        if (p.start != q.start) return p.start < q.start;
        if (p.end != q.end) return p.end < q.end;
        if (p.from != q.from) return p.from < q.from;
        return p.to < q.to;
    });
    return trips;
}

// position[i] is the 1-based file number of the trip of time rank i.
std::vector<int32_t> file_positions(const Options &opt, Rng &rng, size_t n)
{
    std::vector<int32_t> position(n);
    for (size_t i = 0; i < n; ++i) position[i] = static_cast<int32_t>(i + 1);
    if (opt.shape == "shuffled") {
        for (size_t i = n; i > 1; --i)
            std::swap(position[i - 1],
                      position[static_cast<size_t>(rng.range(0, static_cast<int64_t>(i) - 1))]);
    }
    return position;
}

std::vector<Connection> make_connections(const Options &opt, Rng &rng, const std::vector<Trip> &trips,
                                         const std::vector<int32_t> &position,
                                         const std::vector<Terminal> &terminals)
{
    const size_t n = trips.size();
    const size_t t = terminals.size();
    std::vector<int32_t> moves(t * t);
    for (size_t p = 0; p < t; ++p) {
        for (size_t q = 0; q < t; ++q) moves[p * t + q] = deadhead(terminals[p], terminals[q]);
    }
    std::vector<Connection> out;
    std::vector<Connection> candidates;
    for (size_t i = 0; i < n; ++i) {
        const Trip &a = trips[i];
        candidates.clear();
        for (size_t j = i + 1; j < n && trips[j].start <= a.end + opt.window; ++j) {
            const Trip &b = trips[j];
            if (position[j] < position[i]) continue;  // only later in the file
            const int32_t move =
                moves[static_cast<size_t>(a.to) * terminals.size() + static_cast<size_t>(b.from)];
            if (b.start < a.end + move + MIN_LAYOVER) continue;
            const int32_t wait = b.start - a.end - move;
            candidates.push_back({position[i], position[j], 4 + 3 * move + wait});
        }
        const auto cheaper = [](const Connection &p, const Connection &q) {
            return p.cost != q.cost ? p.cost < q.cost : p.b < q.b;
        };
        const size_t keep = std::min(candidates.size(), static_cast<size_t>(opt.density));
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                          candidates.end(), cheaper);
        out.insert(out.end(), candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    if (opt.shape == "extreme") {
        for (Connection &c : out) {
            switch (rng.range(0, 5)) {
            case 0:
                c.cost = INT32_MIN;
                break;
            case 1:
                c.cost = INT32_MAX;
                break;
            default:
                c.cost = static_cast<int32_t>(rng.range(INT32_MIN, INT32_MAX));
                break;
            }
        }
    }
    if (opt.shape == "shuffled") {
        for (size_t i = out.size(); i > 1; --i)
            std::swap(out[i - 1], out[static_cast<size_t>(rng.range(0, static_cast<int64_t>(i) - 1))]);
    } else {
        std::sort(out.begin(), out.end(), [](const Connection &p, const Connection &q) {
            return p.a != q.a ? p.a < q.a : p.b < q.b;
        });
    }
    return out;
}

constexpr const char USAGE[] =
    "usage: gen_timetable [--trips N] [--seed S] [--density D] [--window MINUTES]\n"
    "                     [--shape normal|tight|shuffled|chain|extreme] [--out FILE]\n";

// The options and shapes in a few lines each; the comment at the top of this
// file has the model in full.
constexpr const char HELP[] =
    "Writes a vehicle-scheduling instance for rovan_prog: the same bytes for the\n"
    "same arguments on every machine.\n"
    "\n"
    "  --trips N        trips in the timetable (default 100, at most 5000000)\n"
    "  --seed S         seed of the pseudo-random choices (default 1)\n"
    "  --density D      listed connections per trip, at most (default 20)\n"
    "  --window MINUTES a listed successor starts at most this long after the end\n"
    "                   of its trip (default 120)\n"
    "  --shape SHAPE    normal (default): bus lines between terminals, in order\n"
    "                   of start time; tight: times and durations multiples of 15;\n"
    "                   shuffled: trips and connections in a scrambled order;\n"
    "                   chain: every trip can follow every earlier one, nothing\n"
    "                   listed; extreme: connection costs over the 32-bit range\n"
    "  --out FILE       write to FILE instead of standard output\n"
    "  -h, --help       print this text and exit\n";

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "gen_timetable: %s\n%s", why, USAGE);
    std::exit(2);
}

int64_t number(const char *text, int64_t lo, int64_t hi, const char *what)
{
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) usage(what);
    return v;
}

Options parse(int argc, char **argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::printf("%s\n%s", USAGE, HELP);
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        }
        if (i + 1 >= argc) usage("missing value");
        const char *value = argv[++i];
        if (arg == "--trips") {
            opt.trips = number(value, 0, 5'000'000, "bad --trips");
        } else if (arg == "--seed") {
            opt.seed = static_cast<uint64_t>(number(value, 0, INT64_MAX, "bad --seed"));
        } else if (arg == "--density") {
            opt.density = static_cast<int32_t>(number(value, 0, 100'000, "bad --density"));
        } else if (arg == "--window") {
            opt.window = static_cast<int32_t>(number(value, 0, 10'000, "bad --window"));
        } else if (arg == "--shape") {
            opt.shape = value;
            if (opt.shape != "normal" && opt.shape != "tight" && opt.shape != "shuffled" &&
                opt.shape != "chain" && opt.shape != "extreme") {
                usage("bad --shape");
            }
        } else if (arg == "--out") {
            opt.out = value;
        } else {
            usage("unknown option");
        }
    }
    return opt;
}

}  // namespace

int main(int argc, char **argv)
{
    const Options opt = parse(argc, argv);
    Rng rng{opt.seed * 0x2545F4914F6CDD1DULL + 0x1234567ULL};

    std::vector<Trip> trips;
    std::vector<Connection> connections;
    std::vector<int32_t> position;
    if (opt.shape == "chain") {
        for (int64_t k = 0; k < opt.trips; ++k) {
            const auto start = static_cast<int32_t>(60 * k);
            trips.push_back({start, start + 10, 0, 0});
        }
        position = file_positions(opt, rng, trips.size());
    } else if (opt.trips > 0) {
        std::vector<Terminal> terminals;
        trips = make_line_trips(opt, rng, terminals);
        position = file_positions(opt, rng, trips.size());
        connections = make_connections(opt, rng, trips, position, terminals);
    }
    std::vector<const Trip *> in_file(trips.size());
    for (size_t i = 0; i < trips.size(); ++i) in_file[static_cast<size_t>(position[i] - 1)] = &trips[i];

    FILE *out = opt.out.empty() ? stdout : std::fopen(opt.out.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "gen_timetable: cannot open %s: %s\n", opt.out.c_str(), std::strerror(errno));
        return 1;
    }
    std::fprintf(out, "%zu %zu\n", trips.size(), connections.size());
    for (const Trip *t : in_file) std::fprintf(out, "%d %d\n", t->start, t->end);
    for (const Connection &c : connections) std::fprintf(out, "%d %d %d\n", c.a, c.b, c.cost);
    const bool failed = std::ferror(out) != 0;
    if ((out != stdout && std::fclose(out) != 0) || failed || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "gen_timetable: write failed\n");
        return 1;
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// rovan_prog: vehicle scheduling as a minimum-cost circulation. main reads the
// instance named by its one argument, prints the report and writes "rovan.out";
// global_opt alternates simplex runs with passes that erase and generate implicit
// arcs, at most PRICING_PASSES passes, ending early after a pass that finds none.
#include <cstdlib>
#include <cstring>

#include "rovan.h"

Network net;

// Measurement marker at the start of the measured region: an instruction-set
// simulator stops at a call of this symbol (C linkage, so its name is plain).
// The empty volatile asm keeps the call and its place in the program, and does
// nothing.
extern "C" [[gnu::noinline]] void rovan_measurement_marker() { asm volatile("" ::: "memory"); }

namespace {

void report(const char *label, long value) { std::printf("%-27s: %ld\n", label, value); }

int global_opt()
{
    int passes_left = PRICING_PASSES;
    long new_arcs = -1;
    while (new_arcs != 0) {
        report("active arcs", net.arc_count);
        primal_net_simplex(&net);
        report("simplex iterations", net.pivot_count);
        std::printf("objective value            : %0.0f\n", flow_cost(&net));
        if (passes_left == 0) break;
        if (net.implicit_count != 0) {
            const long erased = suspend_impl(&net, -1, 0);
            if (erased != 0) report("erased arcs", erased);
        }
        new_arcs = price_out_impl(&net);
        if (new_arcs != 0) report("new implicit arcs", new_arcs);
        if (new_arcs < 0) {
            std::printf("not enough memory, exit(-1)\n");
            std::exit(-1);
        }
        --passes_left;
    }
    report("checksum", net.checksum);
    return 0;
}

// Standard output has the fixed "read error, exit"; this says which file,
// line and reason. Standard output is flushed first so that on a terminal
// the lines appear in the order they were written.
void report_read_failure(const char *path, const ReadFailure &failure)
{
    std::fflush(stdout);
    if (failure.line > 0) {
        std::fprintf(stderr, "%s: %s:%ld: %s\n", PROGRAM_NAME, path, static_cast<long>(failure.line),
                     failure.reason);
    } else {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM_NAME, path, failure.reason);
    }
}

// The run succeeds with such trips missing from rovan.out, so the user must
// hear of them.
void warn_of_stray_trips()
{
    int32_t first = 0;
    const int32_t stray = trips_outside_circulations(&net, &first);
    if (stray <= 0) return;
    std::fflush(stdout);
    std::fprintf(
        stderr,
        "%s: warning: %d of %d trips (the first is trip %d) are in no circulation through the depot "
        "and are missing from rovan.out: listed connections join them in cycles that never return to "
        "the depot (each cycle has a connection back to a trip listed earlier, usually back in "
        "time)\n",
        PROGRAM_NAME, stray, net.trip_count, first);
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc <= 1) return -1;

    std::printf("\nROVAN VESK TALVEN version 1.10\n");
    std::printf("Vehicle scheduling by a primal network simplex with multiple partial pricing.\n");
    std::printf("Covers every trip once with the fewest circulations, then at the least cost.\n");
    std::printf("Reads one instance file; writes the circulations to rovan.out.\n");
    std::printf("\n");

    rovan_measurement_marker();

    std::memset(&net, 0, sizeof net);
    net.vehicle_cost = VEHICLE_COST;
    const size_t name_length = std::strlen(argv[1]);
    // A path that does not fit is refused rather than cut to another file's name.
    const bool name_fits = name_length < sizeof net.instance_name;
    if (name_fits) std::memcpy(net.instance_name, argv[1], name_length + 1);
    if (!name_fits || read_min(&net) != 0) {
        std::printf("read error, exit\n");
        if (name_fits) {
            report_read_failure(argv[1], net.read_failure);
        } else {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: instance path longer than %d characters\n", PROGRAM_NAME,
                         INSTANCE_NAME_SIZE - 1);
        }
        getfree(&net);
        return -1;
    }
    report("nodes", net.trip_count);

    primal_start_artificial(&net);
    global_opt();
    std::printf("done\n");

    const int written = write_circulations("rovan.out", &net);
    if (written == 0) warn_of_stray_trips();
    getfree(&net);
    return written != 0 ? -1 : 0;
}

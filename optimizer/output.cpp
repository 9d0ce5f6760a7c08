// SPDX-License-Identifier: MIT
// Solution file: one block per circulation, "()" then the trip numbers in order,
// "***" before a trip reached over a generated connection. Circulations start
// in decreasing position of their pull-out arcs; each trip's successor is the
// head of the arc with flow from its end node at the highest array position
// (the order of an out list that holds a node's arcs latest first).
//
// The file is written under a temporary name beside its final one and renamed
// over it only when complete and on disk, so that a full disk or any other
// failure never leaves a truncated solution, nor spoils an earlier one.
// Plain C buffers only: nothing else in the program needs the C++ library at
// run time, and with it every run would load and touch it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rovan.h"

namespace {

enum class Walk { WHOLE, BROKEN, NO_MEMORY };

// Walks every circulation from the depot: start() once for each, then
// trip(k, generated) for each trip k it serves, in order. The depot's only
// outgoing arcs are the pull-out arcs, so circulations start at those with
// flow, from the last trip's down. Returns BROKEN when a circulation breaks
// off, with the trip where it did in *broken_at: consistent unit flows make
// every circulation a simple path back to the depot, so an end node without
// an arc carrying flow, or a walk longer than there are trips, can only mean
// a damaged solution.
template <class Start, class Trip>
Walk follow_circulations(const Network *net, Start &&start, Trip &&trip, int32_t *broken_at)
{
    // Each node's arc with flow at the highest position, one pass over the arcs.
    const Node *const nodes = net->node_array;
    auto *const leaving =
        static_cast<const Arc **>(std::calloc(static_cast<size_t>(net->node_count) + 1, sizeof(const Arc *)));
    if (leaving == nullptr) return Walk::NO_MEMORY;
    for (const Arc *a = net->arc_array; a != net->arc_end; ++a)
        if (a->flow != 0) leaving[a->tail - nodes] = a;

    const Arc *const first_implicit = net->arc_end - net->implicit_count;
    Walk walk = Walk::WHOLE;
    for (int32_t first = net->trip_count; first >= 1 && walk == Walk::WHOLE; --first) {
        const Arc *const block = net->arc_array + 3 * int64_t{first - 1};
        if (block->flow == 0) continue;
        start();
        int64_t steps = 0;
        for (const Arc *a = block; a != nullptr;) {
            const int32_t k = -a->head->trip_id;
            trip(k, a >= first_implicit);
            const Arc *next = leaving[a->head + net->trip_count - nodes];
            if (next == nullptr || ++steps > net->trip_count) {
                *broken_at = k;
                walk = Walk::BROKEN;
                break;
            }
            a = next->head->trip_id == 0 ? nullptr : next;
        }
    }
    std::free(leaving);
    return walk;
}

// Output that keeps the error number of the first failed call: errno read
// after later calls may name another cause, or none.
struct Sink {
    FILE *file;
    int error = 0;
    void put(const char *text)
    {
        if (error == 0 && std::fputs(text, file) == EOF) error = errno != 0 ? errno : EIO;
    }
    void put_trip(int32_t k)
    {
        if (error == 0 && std::fprintf(file, "%d\n", k) < 0) error = errno != 0 ? errno : EIO;
    }
};

// The mode that fopen(path, "w") would leave: an existing file keeps its
// permission bits, a new one gets 0666 less the umask.
mode_t output_mode(const char *path)
{
    struct stat existing;
    if (stat(path, &existing) == 0 && S_ISREG(existing.st_mode)) return existing.st_mode & 0777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Removes the temporary file (when there is one), says on standard error
// what failed and returns -1.
int give_up(const char *path, const char *temporary, const char *what, const char *why)
{
    if (temporary != nullptr) unlink(temporary);
    struct stat existing;
    const bool earlier = lstat(path, &existing) == 0;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s %s: %s; %s\n", PROGRAM_NAME, what, path, why,
                 earlier ? "the earlier file is left as it was" : "no solution file is written");
    return -1;
}

}  // namespace

int write_circulations(const char *path, Network *net)
{
    const mode_t mode = output_mode(path);
    // mkstemp creates the file exclusively (no other file is ever opened or
    // replaced under this name) and with mode 0600; the final mode is set
    // before the rename.
    char temporary[INSTANCE_NAME_SIZE + 8];
    if (std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", path) >= static_cast<int>(sizeof temporary)) {
        return give_up(path, nullptr, "cannot create a temporary file beside", std::strerror(ENAMETOOLONG));
    }
    const int fd = mkstemp(temporary);
    if (fd < 0) return give_up(path, nullptr, "cannot create a temporary file beside", std::strerror(errno));
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        const int error = errno;
        close(fd);
        return give_up(path, temporary, "cannot write", std::strerror(error));
    }

    Sink sink{out};
    int32_t broken_at = 0;
    const Walk walk = follow_circulations(
        net, [&sink] { sink.put("()\n"); },
        [&sink](int32_t k, bool generated) {
            if (generated) sink.put("***\n");
            sink.put_trip(k);
        },
        &broken_at);

    if (sink.error == 0 && std::fflush(out) != 0) sink.error = errno;
    const char *step = "cannot write";
    if (sink.error == 0 && fchmod(fd, mode) != 0) {
        sink.error = errno;
        step = "cannot set the mode of";
    }
    // EINVAL: a file system that cannot sync; what it holds is all there is.
    if (sink.error == 0 && fsync(fd) != 0 && errno != EINVAL) sink.error = errno;
    if (std::fclose(out) != 0 && sink.error == 0) sink.error = errno;
    if (walk == Walk::NO_MEMORY) return give_up(path, temporary, "cannot write", std::strerror(ENOMEM));
    if (walk == Walk::BROKEN) {
        char why[96];
        std::snprintf(why, sizeof why, "the circulation through trip %d does not return to the depot",
                      broken_at);
        return give_up(path, temporary, "cannot write", why);
    }
    if (sink.error != 0) return give_up(path, temporary, step, std::strerror(sink.error));
    if (std::rename(temporary, path) != 0) {
        return give_up(path, temporary, "cannot replace", std::strerror(errno));
    }
    return 0;
}

int32_t trips_outside_circulations(Network *net, int32_t *first)
{
    const int32_t trips = net->trip_count;
    *first = 0;
    auto *served = static_cast<char *>(std::calloc(static_cast<size_t>(trips) + 1, 1));
    if (served == nullptr) return -1;
    int32_t broken_at = 0;
    int32_t outside = -1;
    if (follow_circulations(
            net, [] {}, [served](int32_t k, bool) { served[k] = 1; }, &broken_at) == Walk::WHOLE) {
        outside = 0;
        for (int32_t k = trips; k >= 1; --k) {
            if (served[k] == 0) {
                ++outside;
                *first = k;
            }
        }
    }
    std::free(served);
    return outside;
}

// SPDX-License-Identifier: MIT
// In-process thread scaling of the compression library: each file compressed
// at level 9 through QK2_qkCompressInitThreads at several thread counts, and
// decompressed through the threaded decoder.
//
//   threads_bench [--rounds N] [--threads "1 2 4 8"] [--window BYTES]
//                 [--csv FILE] [--large FILE]... FILE...
//
// FILE... are the corpus (their sum is the CORPUS row); each --large FILE is a
// row of its own. Every thread count runs once per round, in turn, for N
// rounds, and the tables show medians. Every output is checked outside the
// timed call: the compressed bytes must equal the one-thread stream's, the
// decompressed bytes the original. --window feeds input and takes output in
// slices of that size (the command-line program's pattern: 5000); 0 (the
// default) hands each call the whole input and the whole output area.
//
// Per call it reports wall time, CPU time of the whole process (getrusage,
// every thread included: nothing else runs meanwhile), the peak of the bytes
// the library holds through its allocFn, and the rise of the resident set
// (the kernel's high-water mark, reset before the call through
// /proc/self/clear_refs), which adds the threads' stacks and whatever else the
// call touched. The library's memory is mapped fresh for each allocation and
// unmapped at its release, so the resident set falls back after each call.
//
// The exit status is 1 when a call fails, an output is wrong, a file cannot be
// read or the CSV written; each is named on standard error.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "qklib.h"

namespace {

using Bytes = std::vector<char>;

// ---- memory figures ---------------------------------------------------------

// Live and peak bytes the library holds through its allocFn. Allocation can
// happen on any thread, so the counters are atomic.
struct AllocCount {
    std::atomic<size_t> live{0};
    std::atomic<size_t> peak{0};
};

// Each allocation is a mapping of its own, with its size in front, so freeing
// gives the pages back and the next call's resident-set figure starts clean.
constexpr size_t kHeader = 64;

void *countAlloc(void *opaque, int count, int size)
{
    auto *c = static_cast<AllocCount *>(opaque);
    const size_t bytes = size_t(uint32_t(count)) * size_t(uint32_t(size));
    void *p = mmap(nullptr, bytes + kHeader, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    *static_cast<size_t *>(p) = bytes;
    const size_t now = c->live.fetch_add(bytes) + bytes;
    size_t seen = c->peak.load();
    while (now > seen && !c->peak.compare_exchange_weak(seen, now)) {
    }
    return static_cast<char *>(p) + kHeader;
}

void countFree(void *opaque, void *pointer)
{
    if (pointer == nullptr) return;
    auto *c = static_cast<AllocCount *>(opaque);
    char *base = static_cast<char *>(pointer) - kHeader;
    const size_t bytes = *reinterpret_cast<size_t *>(base);
    c->live.fetch_sub(bytes);
    munmap(base, bytes + kHeader);
}

// A field of /proc/self/status in KiB, or -1.
long statusKiB(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            value = std::atol(line + n + 1);
            break;
        }
    std::fclose(f);
    return value;
}

// Brings the resident high-water mark down to the resident set now.
bool resetPeakRss()
{
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// ---- the calls measured -----------------------------------------------------

struct Area {
    std::vector<char> bytes;
    size_t size = 0;
    explicit Area(size_t cap) : bytes(std::max<size_t>(cap, 1), '\0') {}
};

QkStream newStream(AllocCount *count)
{
    QkStream s{};
    s.allocFn = countAlloc;
    s.freeFn = countFree;
    s.opaque = count;
    return s;
}

// Runs `step` (one QK2_qkCompress or QK2_qkDecompress call) with windows of
// `window` bytes (0: all) until it says the stream ended; the output goes to
// `out`. False on an error code, or when the stream stops moving.
template <class Step>
bool drive(QkStream &s, const Bytes &in, Area &out, size_t window, Step step)
{
    size_t inPos = 0;
    out.size = 0;
    const size_t cap = out.bytes.size();
    for (;;) {
        const size_t inLeft = in.size() - inPos;
        const size_t outLeft = cap - out.size;
        const size_t give = window == 0 ? inLeft : std::min(window, inLeft);
        const size_t room = window == 0 ? outLeft : std::min(window, outLeft);
        s.nextIn = in.data() + inPos;
        s.availIn = static_cast<unsigned>(give);
        s.nextOut = out.bytes.data() + out.size;
        s.availOut = static_cast<unsigned>(room);
        const int rc = step(s, give == inLeft);
        const size_t taken = give - s.availIn;
        const size_t made = room - s.availOut;
        inPos += taken;
        out.size += made;
        if (rc == QK_STREAM_END) return true;
        if (rc < 0) return false;
        if (taken == 0 && made == 0 && (room == 0 || give == 0)) return false;
    }
}

bool compressOnce(const Bytes &in, Area &out, int threads, size_t window, AllocCount &count)
{
    QkStream s = newStream(&count);
    if (QK2_qkCompressInitThreads(&s, 9, 0, 0, threads) != QK_OK) return false;
    const bool ok = drive(s, in, out, window, [](QkStream &st, bool lastInput) {
        return QK2_qkCompress(&st, lastInput ? QK_FINISH : QK_RUN);
    });
    return QK2_qkCompressEnd(&s) == QK_OK && ok;
}

bool decompressOnce(const Bytes &in, Area &out, int threads, size_t window, AllocCount &count)
{
    QkStream s = newStream(&count);
    const int rc = QK2_qkDecompressInitThreads(&s, 0, 0, threads);
    if (rc != QK_OK) return false;
    const bool ok = drive(s, in, out, window, [](QkStream &st, bool) { return QK2_qkDecompress(&st); });
    return QK2_qkDecompressEnd(&s) == QK_OK && ok;
}

// ---- figures ----------------------------------------------------------------

using bench::median;
using bench::Status;
using bench::status_text;

struct Measure {
    Status status = Status::Ok;
    std::vector<double> wall, cpu;
    size_t peakAlloc = 0;
    long rssRiseKiB = -1;  // -1: not known
};

struct Row {
    std::string name;
    size_t bytes = 0;
    bool large = false;
    size_t compressedBytes = 0;
    std::vector<Measure> comp, decomp;  // one per thread count
};

double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

template <class Call>
bool timed(Measure &m, Call call)
{
    AllocCount count;
    const bool rssKnown = resetPeakRss();
    const long rssBefore = statusKiB("VmRSS");
    const double c0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = call(count);
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpuSeconds();
    const long hwm = statusKiB("VmHWM");
    m.wall.push_back(std::chrono::duration<double>(t1 - t0).count());
    m.cpu.push_back(c1 - c0);
    m.peakAlloc = std::max(m.peakAlloc, count.peak.load());
    if (rssKnown && rssBefore >= 0 && hwm >= 0) m.rssRiseKiB = std::max(m.rssRiseKiB, hwm - rssBefore);
    return ok;
}

// Room for the compressed form of n bytes, from the library's own bound.
size_t compressBound(size_t n) { return static_cast<size_t>(QK2_COMPRESS_BOUND(n)); }

Row benchRow(const std::string &name, const Bytes &data, bool large, const std::vector<int> &threads,
             int rounds, size_t window)
{
    Row row;
    row.name = name;
    row.bytes = data.size();
    row.large = large;
    row.comp.resize(threads.size());
    row.decomp.resize(threads.size());

    Area reference(compressBound(data.size()));
    Area scratch(std::max(compressBound(data.size()), data.size()));
    bool haveReference = false;
    // The one-thread stream's bytes are the reference every count must repeat.
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < threads.size(); ++k) {
            Measure &m = row.comp[k];
            if (m.status != Status::Ok) continue;
            Area &dst = !haveReference ? reference : scratch;
            const bool ok = timed(
                m, [&](AllocCount &count) { return compressOnce(data, dst, threads[k], window, count); });
            if (!ok) {
                m.status = Status::Failed;
            } else if (!haveReference) {
                haveReference = true;
                row.compressedBytes = reference.size;
            } else if (dst.size != reference.size ||
                       std::memcmp(dst.bytes.data(), reference.bytes.data(), dst.size) != 0) {
                m.status = Status::Mismatch;
            }
        }
        if (!haveReference) break;
        const Bytes packed(reference.bytes.begin(), reference.bytes.begin() + long(reference.size));
        for (size_t k = 0; k < threads.size(); ++k) {
            Measure &m = row.decomp[k];
            if (m.status != Status::Ok) continue;
            const bool ok = timed(m, [&](AllocCount &count) {
                return decompressOnce(packed, scratch, threads[k], window, count);
            });
            if (!ok)
                m.status = Status::Failed;
            else if (scratch.size != data.size() ||
                     std::memcmp(scratch.bytes.data(), data.data(), data.size()) != 0)
                m.status = Status::Mismatch;
        }
    }
    if (!haveReference)
        for (Measure &m : row.decomp)
            if (m.status == Status::Ok) m.status = Status::Failed;
    return row;
}

// The sum of the corpus rows: times and sizes add up, memory is the largest.
Row corpusTotal(const std::vector<Row> &rows, size_t counts)
{
    Row t;
    t.name = "CORPUS";
    t.comp.resize(counts);
    t.decomp.resize(counts);
    auto add = [](Measure &dst, const Measure &m) {
        if (m.status != Status::Ok) {
            if (dst.status == Status::Ok) dst.status = m.status;
            return;
        }
        if (dst.wall.empty()) {
            dst.wall.assign(1, 0);
            dst.cpu.assign(1, 0);
        }
        dst.wall[0] += median(m.wall);
        dst.cpu[0] += median(m.cpu);
        dst.peakAlloc = std::max(dst.peakAlloc, m.peakAlloc);
        dst.rssRiseKiB = std::max(dst.rssRiseKiB, m.rssRiseKiB);
    };
    for (const Row &r : rows) {
        if (r.large) continue;
        t.bytes += r.bytes;
        t.compressedBytes += r.compressedBytes;
        for (size_t k = 0; k < counts; ++k) {
            add(t.comp[k], r.comp[k]);
            add(t.decomp[k], r.decomp[k]);
        }
    }
    return t;
}

std::string fmt(const char *f, double v)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

double mbps(const Row &r, const Measure &m)
{
    const double t = median(m.wall);
    return t > 0 ? r.bytes / t / 1e6 : 0;
}

// Speed over the same row's one-thread speed (threads[0] is always 1), or 0
// where either is not measured.
double speedup(const std::vector<Measure> &ms, size_t k)
{
    if (ms[0].status != Status::Ok || ms[k].status != Status::Ok) return 0;
    const double t = median(ms[k].wall);
    return t > 0 ? median(ms[0].wall) / t : 0;
}

void printTable(const char *title, const std::vector<Row> &rows, const std::vector<int> &threads, bool decomp,
                int width,
                std::string (*cell)(const Row &, const std::vector<Measure> &, size_t,
                                    const std::vector<int> &))
{
    std::printf("\n%s\n%-24s %11s", title, "file", "bytes");
    for (int t : threads)
        std::printf(" %*s", width, (std::to_string(t) + (t == 1 ? " thread" : " threads")).c_str());
    std::printf("\n");
    for (const Row &r : rows) {
        if (r.name == "CORPUS")
            std::printf("%s\n", std::string(36 + (width + 1) * threads.size(), '-').c_str());
        std::printf("%-24s %11zu", r.name.c_str(), r.bytes);
        const std::vector<Measure> &ms = decomp ? r.decomp : r.comp;
        for (size_t k = 0; k < threads.size(); ++k) {
            const std::string v =
                ms[k].status != Status::Ok ? status_text(ms[k].status) : cell(r, ms, k, threads);
            std::printf(" %*s", width, v.c_str());
        }
        std::printf("\n");
    }
}

std::string cellSpeed(const Row &r, const std::vector<Measure> &ms, size_t k, const std::vector<int> &)
{
    char buf[48];
    if (k == 0)
        std::snprintf(buf, sizeof buf, "%.2f", mbps(r, ms[k]));
    else
        std::snprintf(buf, sizeof buf, "%.2f %.2fx", mbps(r, ms[k]), speedup(ms, k));
    return buf;
}

std::string cellCpu(const Row &, const std::vector<Measure> &ms, size_t k, const std::vector<int> &)
{
    return fmt("%.3f", median(ms[k].cpu));
}

std::string cellMemory(const Row &, const std::vector<Measure> &ms, size_t k, const std::vector<int> &)
{
    const Measure &m = ms[k];
    char buf[48];
    if (m.rssRiseKiB < 0)
        std::snprintf(buf, sizeof buf, "%.1f / ?", m.peakAlloc / 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.1f / %.1f", m.peakAlloc / 1e6, m.rssRiseKiB * 1024 / 1e6);
    return buf;
}

// The ratio of speeds at `n` threads and at one on a row, beside its target.
void printTarget(const char *what, const std::vector<Measure> &ms, const std::vector<int> &threads, int n,
                 double target)
{
    const auto at = std::find(threads.begin(), threads.end(), n);
    if (at == threads.end()) {
        std::printf("  %-52s not measured (%d threads not in the list)\n", what, n);
        return;
    }
    const size_t k = size_t(at - threads.begin());
    if (ms[0].status != Status::Ok || ms[k].status != Status::Ok) {
        std::printf("  %-52s %s\n", what,
                    status_text(ms[k].status != Status::Ok ? ms[k].status : ms[0].status));
        return;
    }
    std::printf("  %-52s %6.2fx   (target >= %gx)\n", what, speedup(ms, k), target);
}

// Memory at N threads beside N times the one-thread stream's and 16 MB more.
void printMemoryTarget(const char *what, const std::vector<Measure> &ms, const std::vector<int> &threads)
{
    if (ms[0].status != Status::Ok) return;
    const double one = ms[0].peakAlloc / 1e6;
    for (size_t k = 1; k < threads.size(); ++k) {
        if (ms[k].status != Status::Ok) continue;
        const int n = threads[k];
        std::printf("  %s memory at %2d threads: %6.1f MB allocated, %6.1f MB resident rise "
                    "(target <= %d x %.1f + 16 = %.1f MB)\n",
                    what, n, ms[k].peakAlloc / 1e6,
                    ms[k].rssRiseKiB < 0 ? 0.0 : ms[k].rssRiseKiB * 1024 / 1e6, n, one, n * one + 16);
    }
}

bool writeCsv(const char *path, const std::vector<Row> &rows, const std::vector<int> &threads, int rounds,
              size_t window)
{
    FILE *f = std::fopen(path, "w");
    if (!f) {
        std::fprintf(stderr, "threads_bench: cannot write %s\n", path);
        return false;
    }
    std::fprintf(f, "file,bytes,operation,threads,status,rounds,window,median_wall_s,mb_per_s,speedup,"
                    "median_cpu_s,compressed_bytes,peak_alloc_bytes,rss_rise_kib\n");
    for (const Row &r : rows)
        for (int op = 0; op < 2; ++op) {
            const std::vector<Measure> &ms = op == 0 ? r.comp : r.decomp;
            for (size_t k = 0; k < threads.size(); ++k) {
                const Measure &m = ms[k];
                std::fprintf(f, "%s,%zu,%s,%d,%s,%d,%zu,", r.name.c_str(), r.bytes,
                             op == 0 ? "compress" : "decompress", threads[k], status_text(m.status), rounds,
                             window);
                if (m.status != Status::Ok) {
                    std::fprintf(f, ",,,,,,\n");
                    continue;
                }
                std::fprintf(f, "%.6f,%.3f,%.3f,%.6f,%zu,%zu,%ld\n", median(m.wall), mbps(r, m),
                             speedup(ms, k), median(m.cpu), r.compressedBytes, m.peakAlloc, m.rssRiseKiB);
            }
        }
    const bool failed = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || failed) {
        std::fprintf(stderr, "threads_bench: cannot write %s\n", path);
        return false;
    }
    return true;
}

// "1 2 4 8" in any order, with repeats: sorted, each once, 1 first.
std::vector<int> parseThreads(const char *text)
{
    std::vector<int> v{1};
    for (const char *p = text; *p;) {
        char *end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p) {
            ++p;
            continue;
        }
        if (n >= 1 && n <= 256) v.push_back(int(n));
        p = end;
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 3;
    size_t window = 0;
    const char *csv = nullptr;
    std::vector<int> threads = parseThreads("1 2 4 8");
    std::vector<std::pair<std::string, bool>> paths;  // path, large
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--threads" && i + 1 < argc)
            threads = parseThreads(argv[++i]);
        else if (a == "--window" && i + 1 < argc)
            window = size_t(std::max(0L, std::atol(argv[++i])));
        else if (a == "--csv" && i + 1 < argc)
            csv = argv[++i];
        else if (a == "--large" && i + 1 < argc)
            paths.emplace_back(argv[++i], true);
        else if (a == "-h" || a == "--help") {
            std::printf("usage: threads_bench [--rounds N] [--threads LIST] [--window BYTES] [--csv FILE]\n"
                        "                     [--large FILE]... FILE...\n");
            return 0;
        } else
            paths.emplace_back(a, false);
    }
    if (paths.empty()) {
        std::fprintf(stderr, "threads_bench: no files\n");
        return 2;
    }

    std::vector<Row> rows;
    int unreadable = 0;
    Bytes data;
    // The corpus rows first, the large files last, as the tables show them.
    std::stable_partition(paths.begin(), paths.end(), [](const auto &p) { return !p.second; });
    for (const auto &[path, large] : paths) {
        if (!bench::read_file(path, data)) {
            std::fprintf(stderr, "threads_bench: cannot read %s\n", path.c_str());
            ++unreadable;
            continue;
        }
        std::fprintf(stderr, "  %s ...\n", bench::base_name(path).c_str());
        rows.push_back(benchRow(bench::base_name(path), data, large, threads, rounds, window));
    }
    const bool anyCorpus = std::any_of(rows.begin(), rows.end(), [](const Row &r) { return !r.large; });
    std::vector<Row> shown;
    for (const Row &r : rows)
        if (!r.large) shown.push_back(r);
    if (anyCorpus) shown.push_back(corpusTotal(rows, threads.size()));
    for (const Row &r : rows)
        if (r.large) shown.push_back(r);

    std::printf("\nThread scaling in process, level 9, median of %d rounds; %s.\n"
                "MB/s = 10^6 bytes of uncompressed data per second of wall time; Nx = speed over one\n"
                "thread on the same row; err = the call failed, BAD = wrong "
                "output.\nThis machine: %ld processors online.\n",
                rounds, window == 0 ? "whole input and output in one window" : "input and output in windows",
                sysconf(_SC_NPROCESSORS_ONLN));
    if (window != 0) std::printf("Window: %zu bytes.\n", window);
    printTable("Compress (MB/s and speed-up; every thread count gives the one-thread bytes)", shown, threads,
               false, 15, cellSpeed);
    printTable("Compress: CPU time of the process, user + system (s)", shown, threads, false, 15, cellCpu);
    printTable("Compress: peak library memory / resident-set rise (MB = 10^6 bytes)", shown, threads, false,
               15, cellMemory);
    printTable("Decompress (MB/s of decompressed data and speed-up)", shown, threads, true, 15, cellSpeed);
    printTable("Decompress: CPU time of the process, user + system (s)", shown, threads, true, 15, cellCpu);
    printTable("Decompress: peak library memory / resident-set rise (MB)", shown, threads, true, 15,
               cellMemory);

    std::printf("\nTargets (speed ratios within this run):\n");
    for (const Row &r : shown) {
        if (!r.large) continue;
        std::printf(" %s:\n", r.name.c_str());
        printTarget("compress, 8 threads over 1", r.comp, threads, 8, 6.5);
        printTarget("compress, 2 threads over 1", r.comp, threads, 2, 1.85);
        printTarget("decompress, 8 threads over 1", r.decomp, threads, 8, 6);
        printTarget("decompress, 2 threads over 1", r.decomp, threads, 2, 1.8);
        printMemoryTarget("compress", r.comp, threads);
        printMemoryTarget("decompress", r.decomp, threads);
    }

    const bool csvWritten = csv == nullptr || writeCsv(csv, shown, threads, rounds, window);
    int problems = 0;
    for (const Row &r : rows)
        for (int op = 0; op < 2; ++op) {
            const std::vector<Measure> &ms = op == 0 ? r.comp : r.decomp;
            for (size_t k = 0; k < threads.size(); ++k) {
                if (ms[k].status == Status::Ok) continue;
                std::fprintf(stderr, "threads_bench: %s: %s at %d threads: %s\n", r.name.c_str(),
                             op == 0 ? "compress" : "decompress", threads[k],
                             ms[k].status == Status::Failed ? "the call failed" : "wrong output");
                ++problems;
            }
        }
    if (problems > 0) std::printf("\nFAILED: %d cells above hold no measurement (err or BAD)\n", problems);
    return problems == 0 && unreadable == 0 && csvWritten ? 0 : 1;
}

// SPDX-License-Identifier: MIT
// In-process codec benchmark: the compression library's buffer-to-buffer calls
// beside zlib, liblzma and libzstd on the same data in memory.
//
//   codec_bench [--rounds N] [--csv FILE] [FILE...]
//   codec_bench --write-generated DIR     writes the generated set as files
//
// Without files it makes a small generated set. For each file every contender
// runs once per round, in turn, for N rounds, each output checked outside the
// timed call; the tables show medians. Peak heap is the rise
// of live heap bytes during one call (heapcount.c), so it covers everything the
// codec allocated and not the caller's input and output buffers. The exit
// status is 1 when any cell holds no measurement (a failed call, a wrong
// output, nothing to measure), a file cannot be read or the CSV written.
#include "bench_util.h"
#include "heapcount.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qklib.h"

namespace {

using Bytes = std::vector<char>;

using bench::base_name;
using bench::read_file;
using bench::Status;
using bench::status_text;

// Every call writes into a caller-owned area of `cap` bytes, allocated and
// touched before timing, so no contender pays for sizing or faulting in its
// output; `*outSize` gets the bytes produced.
struct Compressor {
    const char *name;  // column heading
    // Returns false when the codec reports an error, and `*outSize` is then left as it was, so a
    // caller may read it only after true.
    bool (*run)(const char *in, size_t n, char *out, size_t cap, size_t *outSize);
};

struct Decompressor {
    const char *name;
    // Indexes kCompressors. bench_file uses it to pick the input, and write_csv uses it to find
    // the compressed size.
    int source;  // index of the compressor whose output it reads
    bool (*run)(const char *in, size_t n, char *out, size_t cap, size_t *outSize);
};

// Room for the output of every compressor on n bytes.
size_t compress_bound(size_t n)
{
    // Two percent plus 4096 bytes over the input: 1,000,000 bytes give 1,024,096. The largest of
    // the four bounds is returned, so one area size suits whichever contender writes into it.
    size_t qk = n + n / 50 + 4096;
    return std::max(
        {qk, static_cast<size_t>(compressBound(n)), lzma_stream_buffer_bound(n), ZSTD_compressBound(n)});
}

bool qk_compress(const char *in, size_t n, char *out, size_t cap, size_t *outSize, int level)
{
    // `len` goes in as the room available and comes back as the bytes produced. The library counts
    // in unsigned int, hence the separate variable instead of passing `outSize` through.
    unsigned int len = static_cast<unsigned int>(cap);
    if (QK2_qkBuffToBuffCompress(out, &len, in, static_cast<unsigned int>(n), level, 0, 0) != QK_OK)
        return false;
    *outSize = len;
    return true;
}
bool qk1_compress(const char *in, size_t n, char *out, size_t cap, size_t *outSize)
{
    return qk_compress(in, n, out, cap, outSize, 1);
}
bool qk9_compress(const char *in, size_t n, char *out, size_t cap, size_t *outSize)
{
    return qk_compress(in, n, out, cap, outSize, 9);
}

// `small` picks the library's decompression mode: qk_fast passes 0 and qk_small passes 1. Both
// read the same stream, so their columns differ by mode alone.
bool qk_decompress(const char *in, size_t n, char *out, size_t cap, size_t *outSize, int small)
{
    unsigned int len = static_cast<unsigned int>(cap);
    if (QK2_qkBuffToBuffDecompress(out, &len, in, static_cast<unsigned int>(n), small, 0) != QK_OK)
        return false;
    *outSize = len;
    return true;
}
bool qk_fast(const char *in, size_t n, char *out, size_t cap, size_t *outSize)
{
    return qk_decompress(in, n, out, cap, outSize, 0);
}
bool qk_small(const char *in, size_t n, char *out, size_t cap, size_t *outSize)
{
    return qk_decompress(in, n, out, cap, outSize, 1);
}

bool zlib_compress(const char *in, size_t n, char *out, size_t cap, size_t *outSize)
{
    // zlib reads `len` as the capacity and overwrites it with the compressed length. It has zlib's
    // own type because compress2 takes a pointer to it.
    uLongf len = cap;
    if (compress2(reinterpret_cast<Bytef *>(out), &len, reinterpret_cast<const Bytef *>(in), n, 6) != Z_OK)
        return false;
    *outSize = len;
    return true;
}

bool zlib_decompress(const char *in, size_t n, char *out, size_t cap, size_t *outSize)
{
    uLongf len = cap;
    // Fails if the output does not fit in `len` bytes. bench_file passes exactly the original
    // size, so a stream that unpacks to more is an error here, not an overrun.
    if (uncompress(reinterpret_cast<Bytef *>(out), &len, reinterpret_cast<const Bytef *>(in), n) != Z_OK)
        return false;
    *outSize = len;
    return true;
}

bool lzma_compress(const char *in, size_t n, char *out, size_t cap, size_t *outSize)
{
    // The encoder writes at `pos` and advances it, so it must start at 0 to become the output
    // length. `cap` is the size of the whole area, not the room left.
    size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t *>(in), n,
                                reinterpret_cast<uint8_t *>(out), &pos, cap) != LZMA_OK)
        return false;
    *outSize = pos;
    return true;
}

bool lzma_decompress(const char *in, size_t n, char *out, size_t cap, size_t *outSize)
{
    // The largest value switches the decoder's memory limit off, so a stream is not refused for
    // the size of its dictionary.
    uint64_t memlimit = UINT64_MAX;
    // Both positions are read as well as written by the decoder, so they must start at 0. Only the
    // output position is of use afterwards.
    size_t inPos = 0, outPos = 0;
    if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, reinterpret_cast<const uint8_t *>(in), &inPos, n,
                                  reinterpret_cast<uint8_t *>(out), &outPos, cap) != LZMA_OK)
        return false;
    *outSize = outPos;
    return true;
}

bool zstd_compress(const char *in, size_t n, char *out, size_t cap, size_t *outSize)
{
    // zstd returns a length or an error code in the same size_t, so ZSTD_isError must be asked
    // before the value is used as a size.
    size_t len = ZSTD_compress(out, cap, in, n, 19);
    if (ZSTD_isError(len)) return false;
    *outSize = len;
    return true;
}

bool zstd_decompress(const char *in, size_t n, char *out, size_t cap, size_t *outSize)
{
    size_t len = ZSTD_decompress(out, cap, in, n);
    if (ZSTD_isError(len)) return false;
    *outSize = len;
    return true;
}

// Column order is the table order; the library's two levels come first.
const Compressor kCompressors[] = {
    {"qk2 -1", qk1_compress},   {"qk2 -9", qk9_compress},    {"zlib -6", zlib_compress},
    {"lzma -6", lzma_compress}, {"zstd -19", zstd_compress},
};
// Taken from the table, so the arrays in FileResult and the loops over contenders grow with it
// when a row is added.
constexpr int kCompressorCount = sizeof kCompressors / sizeof kCompressors[0];

// The number in each row is a position in kCompressors: both qk2 rows read entry 1, the -9 output,
// and the zlib row reads entry 2. Reordering either table means changing these numbers or the
// fixed indices in main's target lines.
const Decompressor kDecompressors[] = {
    {"qk2 fast", 1, qk_fast},     {"qk2 small", 1, qk_small},   {"zlib", 2, zlib_decompress},
    {"lzma", 3, lzma_decompress}, {"zstd", 4, zstd_decompress},
};
constexpr int kDecompressorCount = sizeof kDecompressors / sizeof kDecompressors[0];

// One contender's results on one file, or its sum on the TOTAL row. The figures count only while
// `status` is Ok; the printing functions show the status text otherwise.
struct Measure {
    Status status = Status::NotBuilt;
    // One entry per timed call, in round order. A contender that drops out early has fewer entries
    // than there are rounds.
    std::vector<double> seconds;
    // For a compressor the compressed size, for a decompressor the size it gave back.
    size_t outBytes = 0;
    size_t peakHeap = 0;

    // bench::median takes its vector by value and sorts that copy, so `seconds` keeps its order.
    // With no entries the result is 0, which is why callers guard their divisions.
    double median() const { return bench::median(seconds); }
};

struct FileResult {
    std::string name;
    size_t bytes = 0;
    // Entry k belongs to kCompressors[k], and likewise `decomp` to kDecompressors; the tables and
    // the CSV pair them by index.
    Measure comp[kCompressorCount];
    Measure decomp[kDecompressorCount];
};

double now_seconds()
{
    using namespace std::chrono;
    // The steady clock cannot be set back during a run. Its starting point is arbitrary, so only
    // differences between two readings mean anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Runs one call and records its time and heap peak in `m`. It does not touch the status: the
// caller sets that from the returned flag and from its own check of the output.
template <class Call>
bool timed(Measure &m, Call call)
{
    // Makes the current live bytes the zero point, so the areas and file data allocated earlier
    // stay out of the figure. It comes before the first clock reading so that it is not timed.
    heap_mark();
    double t0 = now_seconds();
    bool ok = call();
    double t1 = now_seconds();
    // Must be read before the push_back below, which may itself allocate and would then raise the
    // peak. The largest value over the rounds is kept.
    m.peakHeap = std::max(m.peakHeap, heap_peak_since_mark());
    m.seconds.push_back(t1 - t0);
    return ok;
}

// A byte area allocated and touched once, so timed calls never fault it in.
struct Area {
    std::vector<char> bytes;
    // Bytes the last successful call produced, not the capacity, which is cap().
    size_t size = 0;
    // At least one byte, so data() points to real storage even for an empty file. Filling with
    // zeros is what touches the memory.
    explicit Area(size_t cap) : bytes(std::max<size_t>(cap, 1), '\0') {}
    char *data() { return bytes.data(); }
    size_t cap() const { return bytes.size(); }
};

// Each round runs all compressors and then all decompressors, so the inputs exist before they are
// read in round 0. A contender whose status leaves Ok is skipped in the remaining rounds and keeps
// that status.
FileResult bench_file(const std::string &name, const Bytes &data, int rounds)
{
    FileResult fr;
    fr.name = name;
    fr.bytes = data.size();
    const size_t bound = compress_bound(data.size());
    // Each compressor keeps an area of its own because the decompressors read these outputs in
    // every round.
    std::vector<Area> compressed(kCompressorCount, Area(bound));
    // Shared by the compressors after round 0 and by all decompressors. Each result is checked
    // before the next call overwrites it.
    Area scratch(std::max(bound, data.size()));
    // Set only by a successful round 0. It stays true if the compressor mismatches later, since
    // the bytes kept from round 0 can still be decompressed.
    bool haveOutput[kCompressorCount] = {};

    // A Measure starts as NotBuilt, which the loops below would skip, so each one is set to Ok
    // first.
    for (Measure &m : fr.comp) m.status = Status::Ok;
    for (Measure &m : fr.decomp) m.status = Status::Ok;

    // Round 0 makes the decompressors' inputs; every round checks every output
    // (outside the timed calls): a compressor must repeat its bytes exactly, a
    // decompressor must give back the original.
    for (int r = 0; r < rounds; ++r) {
        for (int c = 0; c < kCompressorCount; ++c) {
            Measure &m = fr.comp[c];
            if (m.status != Status::Ok) continue;
            // Later rounds write to `scratch` so that the round 0 bytes remain as the reference to
            // compare with and as the decompressors' input.
            Area &dst = r == 0 ? compressed[c] : scratch;
            bool ok = timed(m, [&] {
                return kCompressors[c].run(data.data(), data.size(), dst.data(), dst.cap(), &dst.size);
            });
            if (!ok)
                m.status = Status::Failed;
            else if (r == 0) {
                // This size is the reference for later rounds. They compare sizes before bytes, so
                // memcmp runs only over a length that both outputs have.
                m.outBytes = dst.size;
                haveOutput[c] = true;
            } else if (dst.size != m.outBytes || std::memcmp(dst.data(), compressed[c].data(), dst.size) != 0)
                m.status = Status::Mismatch;
        }
        for (int d = 0; d < kDecompressorCount; ++d) {
            Measure &m = fr.decomp[d];
            const Decompressor &dc = kDecompressors[d];
            // A decompressor is marked only while it is still Ok, so a failure or mismatch of its
            // own is not overwritten.
            if (m.status == Status::Ok && !haveOutput[dc.source])
                m.status = Status::NotBuilt;  // nothing to decompress
            if (m.status != Status::Ok) continue;
            Area &src = compressed[dc.source];
            // The capacity passed is the original size, not scratch.cap(), which can be larger. A
            // decompressor therefore gets exactly the room that a correct result needs.
            bool ok = timed(
                m, [&] { return dc.run(src.data(), src.size, scratch.data(), data.size(), &scratch.size); });
            if (!ok)
                m.status = Status::Failed;
            else if (scratch.size != data.size() ||
                     std::memcmp(scratch.data(), data.data(), data.size()) != 0)
                m.status = Status::Mismatch;
            // Equal to data.size() whenever the status is still Ok.
            m.outBytes = scratch.size;
        }
    }
    return fr;
}

// A small fixed set standing in for a corpus: word-like text, runs, a short
// period and pseudo-random bytes.
std::vector<std::pair<std::string, Bytes>> generated_set()
{
    std::vector<std::pair<std::string, Bytes>> set;
    // A fixed start value makes the set repeatable from run to run. It must not be zero, because
    // the shifts and xors below would then give zero for ever.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // The state is shared by all the sections below, so adding or removing a draw in one changes
    // the data of those after it.
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    static const char *const words[] = {"the",     "network", "of",     "trips",      "block", "sort",
                                        "and",     "a",       "stream", "bytes",      "with",  "cost",
                                        "vehicle", "to",      "is",     "compressed", "in",    "time"};
    Bytes text;
    // Whole words are added, so the text ends slightly past the limit: from at most 999,999 bytes,
    // the longest word and its separator (10 + 1) lead to at most 1,000,010.
    while (text.size() < 1000000) {
        const char *w = words[next() % (sizeof words / sizeof words[0])];
        text.insert(text.end(), w, w + std::strlen(w));
        text.push_back(next() % 11 == 0 ? '\n' : ' ');
    }
    set.emplace_back("gen-text", text);

    // Each step adds 1 to 300 copies of one byte value from 0 to 3. Neighbouring steps can draw
    // the same value, so a run in the data can be longer than 300.
    Bytes runs;
    while (runs.size() < 500000) runs.insert(runs.end(), 1 + next() % 300, static_cast<char>(next() % 4));
    set.emplace_back("gen-runs", runs);

    Bytes period;
    // The pattern is 12 bytes long, and its parts differ only in their third letter, so shorter
    // near-repeats sit inside the full period.
    for (size_t i = 0; i < 400000; ++i) period.push_back(static_cast<char>("abcabdabcabe"[i % 12]));
    set.emplace_back("gen-period", period);

    Bytes random(300000);
    for (char &c : random) c = static_cast<char>(next());
    set.emplace_back("gen-random", random);
    return set;
}

std::string cell_mbps(const Measure &m, size_t bytes)
{
    if (m.status != Status::Ok) return status_text(m.status);
    double med = m.median();
    char buf[32];
    // 1,000,000 bytes with a median of 0.05 s print as 20.00. A median of zero prints 0.00 instead
    // of dividing by it.
    std::snprintf(buf, sizeof buf, "%.2f", med > 0 ? bytes / med / 1e6 : 0.0);
    return buf;
}

std::string cell_mib(const Measure &m)
{
    if (m.status != Status::Ok) return status_text(m.status);
    char buf[32];
    // Divides by 10^6, not 2^20, to match the table's heading: 7,500,000 bytes print as 7.50.
    std::snprintf(buf, sizeof buf, "%.2f", m.peakHeap / 1e6);
    return buf;
}

std::string cell_size(const Measure &m)
{
    if (m.status != Status::Ok) return status_text(m.status);
    return std::to_string(m.outBytes);
}

// Sums over the files: times and sizes add up, the heap peak is the largest.
// A contender that failed or is missing on any file has no total.
FileResult total_of(const std::vector<FileResult> &files)
{
    FileResult t;
    t.name = "TOTAL";
    for (const FileResult &f : files) t.bytes += f.bytes;
    // `pick` selects one contender's Measure from a file's result, so the same loop serves both
    // compressors and decompressors.
    auto sum = [&](Measure &dst, auto pick) {
        // With no files there is nothing to add up, and the TOTAL cells print as n/a.
        dst.status = files.empty() ? Status::NotBuilt : Status::Ok;
        double secs = 0;
        for (const FileResult &f : files) {
            const Measure &m = pick(f);
            // The first file without a figure gives the total its status. The partial sums left in
            // `dst` are not shown, because its status is no longer Ok.
            if (m.status != Status::Ok) {
                dst.status = m.status;
                return;
            }
            // Adds the medians of the files: 0.2 s and 0.3 s give 0.5 s. The TOTAL speed is thus
            // all bytes over this sum, and large files weigh more than in a mean of speeds.
            secs += m.median();
            dst.outBytes += m.outBytes;
            dst.peakHeap = std::max(dst.peakHeap, m.peakHeap);
        }
        // A single entry is its own median, so the printing functions handle this row like the
        // others.
        dst.seconds.assign(1, secs);
    };
    for (int c = 0; c < kCompressorCount; ++c)
        sum(t.comp[c], [c](const FileResult &f) -> const Measure & { return f.comp[c]; });
    for (int d = 0; d < kDecompressorCount; ++d)
        sum(t.decomp[d], [d](const FileResult &f) -> const Measure & { return f.decomp[d]; });
    return t;
}

void print_row(const std::string &name, const std::string &bytes, const std::vector<std::string> &cells,
               int width)
{
    // The fixed part is 26 + 1 + 11 = 38 characters, and each cell adds `width` + 1. print_table
    // relies on these numbers for its dashed line.
    std::printf("%-26s %11s", name.c_str(), bytes.c_str());
    for (const std::string &c : cells) std::printf(" %*s", width, c.c_str());
    std::printf("\n");
}

// `cell(row, k)` supplies the text of column k, so one function prints speeds, sizes and heap
// peaks. The last entry of `rows` is taken to be the total.
template <class Cell>
void print_table(const char *title, const std::vector<FileResult> &rows,
                 const std::vector<const char *> &heads, int width, Cell cell)
{
    std::printf("\n%s\n", title);
    std::vector<std::string> h(heads.begin(), heads.end());
    print_row("file", "bytes", h, width);
    for (size_t i = 0; i < rows.size(); ++i) {
        // The dashed line goes before the last row. Five columns of width 9 need 38 + 10 * 5 = 88
        // dashes.
        if (i + 1 == rows.size())
            std::printf("%s\n", std::string(38 + (width + 1) * heads.size(), '-').c_str());
        std::vector<std::string> cells;
        for (size_t k = 0; k < heads.size(); ++k) cells.push_back(cell(rows[i], static_cast<int>(k)));
        print_row(rows[i].name, std::to_string(rows[i].bytes), cells, width);
    }
}

void print_ratio(const char *what, const Measure &a, const Measure &b, double target)
{
    // Besides cells without a figure this catches a zero time, which would be the divisor below.
    // With 2.0 s for `a` and 1.6 s for `b` the ratio is 0.800: `a` runs at 0.8 times the speed of
    // `b`. The target is only printed and does not affect the exit status.
    if (a.status != Status::Ok || b.status != Status::Ok || a.median() <= 0) {
        std::printf("  %-44s n/a\n", what);
        return;
    }
    // Equal byte counts, so the speed ratio is the inverse time ratio.
    std::printf("  %-44s %7.3f   (target >= %g)\n", what, b.median() / a.median(), target);
}

// `arraysMB` is a figure to read the measured peak against; nothing here compares the two.
void print_heap_goal(const char *what, const Measure &m, double arraysMB)
{
    if (m.status != Status::Ok) {
        std::printf("  %-44s n/a\n", what);
        return;
    }
    std::printf("  %-44s %7.2f MB (library arrays about %.1f MB, target within 1 MB)\n", what,
                m.peakHeap / 1e6, arraysMB);
}

bool write_csv(const char *path, const std::vector<FileResult> &rows, int rounds)
{
    FILE *f = std::fopen(path, "w");
    if (!f) {
        std::fprintf(stderr, "codec_bench: cannot write %s\n", path);
        return false;
    }
    std::fprintf(f, "file,bytes,contender,operation,status,rounds,median_seconds,mb_per_s,"
                    "compressed_bytes,peak_heap_bytes\n");
    // Writes one record. Without a figure the last four fields are left empty, so each record has
    // the same number of columns as the heading.
    auto line = [&](const FileResult &r, const char *name, const char *op, const Measure &m,
                    size_t compressedBytes) {
        double med = m.median();
        std::fprintf(f, "%s,%zu,%s,%s,%s,%d,", r.name.c_str(), r.bytes, name, op, status_text(m.status),
                     rounds);
        if (m.status == Status::Ok)
            std::fprintf(f, "%.6f,%.3f,%zu,%zu\n", med, med > 0 ? r.bytes / med / 1e6 : 0.0, compressedBytes,
                         m.peakHeap);
        else
            std::fprintf(f, ",,,\n");
    };
    for (const FileResult &r : rows) {
        for (int c = 0; c < kCompressorCount; ++c)
            line(r, kCompressors[c].name, "compress", r.comp[c], r.comp[c].outBytes);
        // The size column takes the source compressor's output, since a decompressor's own
        // outBytes is the unpacked size.
        for (int d = 0; d < kDecompressorCount; ++d)
            line(r, kDecompressors[d].name, "decompress", r.decomp[d],
                 r.comp[kDecompressors[d].source].outBytes);
    }
    // The error flag has to be read while the stream is open. fclose writes out what is still
    // buffered, so a full disk may show only there, and both results count.
    const bool failed = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || failed) {
        std::fprintf(stderr, "codec_bench: cannot write %s\n", path);
        return false;
    }
    return true;
}

// Every cell that holds no measurement, one line each: a call that failed, a
// wrong output, or a contender that could not be measured at all.
std::vector<std::string> problems_of(const std::vector<FileResult> &rows, size_t count)
{
    std::vector<std::string> problems;
    // Adds a line only for a Measure that is not Ok, so an empty result means that all the cells
    // looked at hold figures.
    auto check = [&](const FileResult &r, const char *name, const char *op, const Measure &m) {
        if (m.status == Status::Ok) return;
        const char *why = m.status == Status::Failed     ? "the call failed"
                          : m.status == Status::Mismatch ? "wrong output"
                                                         : "could not be measured (no input)";
        problems.push_back(r.name + ": " + name + " " + op + ": " + why);
    };
    // `count` lets the caller leave out the TOTAL row at the end, whose states would list the same
    // trouble twice.
    for (size_t i = 0; i < count; ++i) {
        const FileResult &r = rows[i];
        for (int c = 0; c < kCompressorCount; ++c) check(r, kCompressors[c].name, "compress", r.comp[c]);
        for (int d = 0; d < kDecompressorCount; ++d)
            check(r, kDecompressors[d].name, "decompress", r.decomp[d]);
    }
    return problems;
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 5;
    const char *csv = nullptr;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // atoi gives 0 for text that is not a number, and the lower limit of 1 turns this and
        // negative values into a single round.
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--csv" && i + 1 < argc)
            csv = argv[++i];
        else if (a == "--write-generated" && i + 1 < argc) {
            // The same set as files, for benchmarks of whole processes.
            std::string dir = argv[++i];
            // Done as soon as the option is met: the program returns after writing, so arguments
            // after the directory are not looked at and nothing is measured.
            for (auto &[name, data] : generated_set()) {
                std::string path = dir + "/" + name;
                FILE *f = std::fopen(path.c_str(), "wb");
                // A short write counts as a failure too. The stream may or may not be open at this
                // point, hence the test before closing it.
                if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
                    std::fprintf(stderr, "codec_bench: cannot write %s\n", path.c_str());
                    if (f) std::fclose(f);
                    return 1;
                }
                std::fclose(f);
            }
            return 0;
        } else if (a == "-h" || a == "--help") {
            std::printf("usage: codec_bench [--rounds N] [--csv FILE] [FILE...]\n"
                        "       codec_bench --write-generated DIR\n");
            return 0;
        } else
            paths.push_back(a);
    }

    std::vector<FileResult> rows;
    // A file that cannot be read gets no row, so this count is what carries the failure to the
    // exit status.
    int unreadable = 0;
    if (paths.empty()) {
        std::printf("no files given: using a small generated set\n");
        for (auto &[name, data] : generated_set()) rows.push_back(bench_file(name, data, rounds));
    } else {
        // Reused for all files: read_file empties it before filling it.
        Bytes data;
        for (const std::string &p : paths) {
            if (!read_file(p, data)) {
                std::fprintf(stderr, "codec_bench: cannot read %s\n", p.c_str());
                ++unreadable;
                continue;
            }
            // Progress goes to stderr, so the tables on stdout can be redirected without it.
            std::fprintf(stderr, "  %s ...\n", base_name(p).c_str());
            rows.push_back(bench_file(base_name(p), data, rounds));
        }
    }
    // The total is computed before the row is added, so it covers the files alone. It has to stay
    // last: print_table, rows.back() and the count given to problems_of depend on that.
    rows.push_back(total_of(rows));

    std::printf("\nIn process, median of %d rounds; MB/s = 10^6 bytes of uncompressed data per "
                "second;\nn/a = not measured (no input), err = the call failed, BAD = wrong output.\n",
                rounds);
    // `hheads` lists the compressors first and then the decompressors, the order in which the heap
    // table's callback splits its index.
    std::vector<const char *> cheads, dheads, hheads;
    for (const Compressor &c : kCompressors) {
        cheads.push_back(c.name);
        hheads.push_back(c.name);
    }
    for (const Decompressor &d : kDecompressors) {
        dheads.push_back(d.name);
        hheads.push_back(d.name);
    }
    print_table("Compression speed (MB/s)", rows, cheads, 9,
                [](const FileResult &r, int k) { return cell_mbps(r.comp[k], r.bytes); });
    print_table("Compressed size (bytes)", rows, cheads, 10,
                [](const FileResult &r, int k) { return cell_size(r.comp[k]); });
    print_table("Decompression speed (MB/s of decompressed data; qk2 reads its -9 output)", rows, dheads, 9,
                [](const FileResult &r, int k) { return cell_mbps(r.decomp[k], r.bytes); });
    print_table("Peak heap per call (MB = 10^6 bytes; TOTAL = largest)", rows, hheads, 9,
                [](const FileResult &r, int k) {
                    // With five compressors, k = 4 is the last of them and k = 5 becomes
                    // decomp[0].
                    return k < kCompressorCount ? cell_mib(r.comp[k])
                                                : cell_mib(r.decomp[k - kCompressorCount]);
                });

    // The reference stays valid because no row is added after this point.
    const FileResult &t = rows.back();
    std::printf("\nTargets on the TOTAL row (speed ratios, qk2 / other):\n");
    // The indices follow the two contender tables: comp[1] is qk2 -9, comp[2] zlib and comp[3]
    // lzma, while decomp[0] and decomp[1] are the fast and small modes.
    print_ratio("compress qk2 -9 / zlib -6", t.comp[1], t.comp[2], 0.80);
    print_ratio("compress qk2 -9 / lzma -6", t.comp[1], t.comp[3], 5.0);
    print_ratio("decompress qk2 fast / zlib", t.decomp[0], t.decomp[2], 0.25);
    print_ratio("decompress qk2 small / zlib", t.decomp[1], t.decomp[2], 0.09);
    print_ratio("decompress qk2 fast / lzma", t.decomp[0], t.decomp[3], 0.45);
    print_heap_goal("peak heap, compress qk2 -9", t.comp[1], 7.5);
    print_heap_goal("peak heap, decompress qk2 fast", t.decomp[0], 3.6);
    print_heap_goal("peak heap, decompress qk2 small", t.decomp[1], 2.3);

    // No CSV asked for counts as success. The file is written before the problems are gathered, so
    // it also records the cells that failed.
    const bool csvWritten = csv == nullptr || write_csv(csv, rows, rounds);

    // The TOTAL row only repeats the files' states.
    const std::vector<std::string> problems = problems_of(rows, rows.size() - 1);
    for (const std::string &p : problems) std::fprintf(stderr, "codec_bench: %s\n", p.c_str());
    if (!problems.empty())
        std::printf("\nFAILED: %zu cells above hold no measurement (err, BAD or n/a)\n", problems.size());
    return problems.empty() && unreadable == 0 && csvWritten ? 0 : 1;
}

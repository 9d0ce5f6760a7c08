// SPDX-License-Identifier: MIT
// ab_compare: times two or more builds of the compression library against each
// other inside one process. Each build is a shared object loaded on its own;
// every round calls each build once on the same file in turn, so a slow spell
// of a shared machine falls on all of them alike. Separate runs of a program
// on such a machine differ by 10-20%; the ratios printed here stay within a
// few percent, which is what deciding on a small change needs.
//
//   ab_compare [-d] [-s] [-l LEVEL] [-r ROUNDS] LIB.so LIB.so... -- FILE...
//
//   -d  time decompression (fast mode) of what the first build wrote at LEVEL
//   -s  time decompression in small mode instead (implies -d)
//   -l  block size level 1-9 (default 9)
//   -r  rounds per file (default 10)
//
// Per file and in total it prints the fastest round of each build, its ratio
// to the first build and whether its output equals the first build's, byte
// for byte. The exit status is 1 if any output differs, 2 on a usage or
// loading error.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using CompressFn = int (*)(char *, unsigned int *, char *, unsigned int, int, int, int);
using DecompressFn = int (*)(char *, unsigned int *, char *, unsigned int, int, int);

struct Build {
    std::string path;
    CompressFn compress = nullptr;
    DecompressFn decompress = nullptr;
    double total = 0;
    bool same = true;
};

bool read_file(const char *path, std::vector<char> &bytes)
{
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    char chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

const char *base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

int usage()
{
    std::fprintf(stderr, "usage: ab_compare [-d] [-s] [-l LEVEL] [-r ROUNDS] LIB.so LIB.so... -- FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    bool decompress = false;
    int small = 0;
    int level = 9;
    int rounds = 10;
    int a = 1;
    for (; a < argc && argv[a][0] == '-' && std::strcmp(argv[a], "--") != 0; ++a) {
        if (std::strcmp(argv[a], "-d") == 0) {
            decompress = true;
        } else if (std::strcmp(argv[a], "-s") == 0) {
            decompress = true;
            small = 1;
        } else if ((std::strcmp(argv[a], "-l") == 0 || std::strcmp(argv[a], "-r") == 0) && a + 1 < argc) {
            const int value = std::atoi(argv[a + 1]);
            if (argv[a][1] == 'l')
                level = value;
            else
                rounds = value;
            ++a;
        } else {
            return usage();
        }
    }
    if (level < 1 || level > 9 || rounds < 1) return usage();

    std::vector<Build> builds;
    for (; a < argc && std::strcmp(argv[a], "--") != 0; ++a) {
        void *handle = dlopen(argv[a], RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "ab_compare: %s\n", dlerror());
            return 2;
        }
        Build b;
        b.path = argv[a];
        b.compress = reinterpret_cast<CompressFn>(dlsym(handle, "QK2_qkBuffToBuffCompress"));
        b.decompress = reinterpret_cast<DecompressFn>(dlsym(handle, "QK2_qkBuffToBuffDecompress"));
        if (b.compress == nullptr || (decompress && b.decompress == nullptr)) {
            std::fprintf(stderr, "ab_compare: %s lacks the buffer calls\n", argv[a]);
            return 2;
        }
        builds.push_back(b);
    }
    if (builds.empty() || a >= argc - 1) return usage();
    ++a;

    size_t width = std::strlen("TOTAL");
    for (int f = a; f < argc; ++f) width = std::max(width, std::strlen(base_name(argv[f])));
    std::printf("%s at level %d, fastest of %d rounds (s); ratio to the first build\n",
                !decompress ? "compression"
                : small     ? "decompression (small mode)"
                            : "decompression (fast mode)",
                level, rounds);
    for (size_t k = 0; k < builds.size(); ++k) std::printf("  [%zu] %s\n", k, builds[k].path.c_str());

    for (int f = a; f < argc; ++f) {
        std::vector<char> original;
        if (!read_file(argv[f], original) || original.empty()) {
            std::fprintf(stderr, "ab_compare: cannot read %s (or it is empty)\n", argv[f]);
            return 2;
        }
        // The library's bound for the compressed size: 1% and 600 bytes over.
        const size_t bound = original.size() + original.size() / 100 + 600;
        std::vector<char> input = original;
        if (decompress) {
            std::vector<char> packed(bound);
            unsigned int size = static_cast<unsigned int>(packed.size());
            const auto length = static_cast<unsigned int>(original.size());
            if (builds[0].compress(packed.data(), &size, original.data(), length, level, 0, 0) != 0) {
                std::fprintf(stderr, "ab_compare: the first build cannot compress %s\n", argv[f]);
                return 2;
            }
            input.assign(packed.begin(), packed.begin() + size);
        }
        const size_t capacity = decompress ? original.size() : bound;
        std::vector<std::vector<char>> outputs(builds.size(), std::vector<char>(capacity));
        std::vector<unsigned int> sizes(builds.size(), 0);
        std::vector<double> best(builds.size(), 1e30);
        for (int r = 0; r < rounds; ++r) {
            for (size_t k = 0; k < builds.size(); ++k) {
                unsigned int size = static_cast<unsigned int>(capacity);
                const auto length = static_cast<unsigned int>(input.size());
                const auto start = std::chrono::steady_clock::now();
                char *out = outputs[k].data();
                const int rc = decompress ? builds[k].decompress(out, &size, input.data(), length, small, 0)
                                          : builds[k].compress(out, &size, input.data(), length, level, 0, 0);
                const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
                if (rc != 0) {
                    std::fprintf(stderr, "ab_compare: %s fails on %s (%d)\n", builds[k].path.c_str(), argv[f],
                                 rc);
                    return 2;
                }
                sizes[k] = size;
                best[k] = std::min(best[k], seconds.count());
            }
        }
        std::printf("%-*s", static_cast<int>(width), base_name(argv[f]));
        for (size_t k = 0; k < builds.size(); ++k) {
            // Decompression must also give back the original.
            const std::vector<char> &expected = decompress ? original : outputs[0];
            const size_t expected_size = decompress ? original.size() : sizes[0];
            const bool same =
                sizes[k] == expected_size && std::memcmp(outputs[k].data(), expected.data(), sizes[k]) == 0;
            builds[k].same = builds[k].same && same;
            builds[k].total += best[k];
            std::printf("  [%zu] %8.4f %6.3f%s", k, best[k], best[k] / best[0], same ? "" : " DIFFERENT");
        }
        std::printf("\n");
    }
    std::printf("%-*s", static_cast<int>(width), "TOTAL");
    bool all_same = true;
    for (size_t k = 0; k < builds.size(); ++k) {
        all_same = all_same && builds[k].same;
        std::printf("  [%zu] %8.4f %6.3f%s", k, builds[k].total, builds[k].total / builds[0].total,
                    builds[k].same ? "" : " DIFFERENT");
    }
    std::printf("\n");
    return all_same ? 0 : 1;
}

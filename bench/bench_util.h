// SPDX-License-Identifier: MIT
// What the in-process harnesses (codec_bench, threads_bench) share: the state
// of a table cell, the median of a cell's rounds, and reading a whole file.
#ifndef BENCH_UTIL_H
#define BENCH_UTIL_H

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// A cell holds a figure only when Ok; the others print as their text.
enum class Status { Ok, NotBuilt, Failed, Mismatch };

inline const char *status_text(Status s)
{
    switch (s) {
    case Status::Ok:
        return "ok";
    case Status::NotBuilt:
        return "n/a";
    case Status::Failed:
        return "err";
    case Status::Mismatch:
        return "BAD";
    }
    return "?";
}

inline double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline bool read_file(const std::string &path, std::vector<char> &out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

inline std::string base_name(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace bench

#endif

// SPDX-License-Identifier: MIT
// Writes the seed corpora of the compressor's fuzz targets: small valid
// streams of different shapes (decode), control bytes with data (round trip
// and block sort).
// Every build makes it; run it from the repository root, e.g.
//   build/fuzz/make_seeds fuzz/seeds
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../tests/compression/stream_builder.h"
#include "harness.h"

namespace qk2 {
extern const int32_t QK2_rNums[512];  // the library's randomisation gaps
}

namespace {

using qkbuild::Bytes;

void save(const std::string &path, const Bytes &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

Bytes compress(const Bytes &data, int level, size_t flushAt = ~size_t(0))
{
    Bytes out;
    if (qkfuzz::compressSliced(data, level, 4096, 4096, flushAt, out) != QK_OK) std::exit(1);
    return out;
}

Bytes text(size_t n, uint32_t seed)
{
    static const char *words[] = {"the ",       "stream ", "of ", "blocks ",    "and ", "runs ", "sorted ",
                                  "rotations ", "tables ", "\n",  "selectors ", "x",    "yy "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char *w = words[rng() % 13];
        b.insert(b.end(), w, w + std::char_traits<char>::length(w));
    }
    b.resize(n);
    return b;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string dir = argc > 1 ? argv[1] : "fuzz/seeds";
    std::mt19937 rng(12345);
    Bytes random3000(3000);
    for (auto &c : random3000) c = uint8_t(rng());
    Bytes cycle;
    for (int k = 0; k < 6000; k++) cycle.push_back(uint8_t((k * 37 + k / 256) & 0xFF));
    Bytes longRuns;
    for (int k = 0; k < 12; k++) longRuns.insert(longRuns.end(), size_t(1 + k * 97), uint8_t('a' + k % 3));

    const std::string d = dir + "/decode/";
    save(d + "empty", compress({}, 9));
    save(d + "hello-level1", compress(Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, 1));
    save(d + "run-1000", compress(Bytes(1000, 'a'), 9));
    save(d + "long-runs", compress(longRuns, 2));
    save(d + "random-3000", compress(random3000, 5));
    save(d + "text-20k-six-tables", compress(text(20000, 1), 9));
    save(d + "all-bytes-cycle", compress(cycle, 3));
    {
        // Two flushes: three blocks, the second and third not byte-aligned.
        Bytes t = text(3000, 2);
        QkStream strm{};
        Bytes out;
        std::vector<char> buf(1 << 16);
        QK2_qkCompressInit(&strm, 4, 0, 0);
        strm.nextOut = buf.data();
        strm.availOut = unsigned(buf.size());
        for (int part = 0; part < 3; part++) {
            strm.nextIn = reinterpret_cast<const char *>(t.data()) + part * 1000;
            strm.availIn = 1000;
            int action = part < 2 ? QK_FLUSH : QK_FINISH;
            int r;
            do r = QK2_qkCompress(&strm, action);
            while (r == QK_FLUSH_OK || r == QK_FINISH_OK);
        }
        out.assign(buf.begin(), buf.begin() + long(buf.size() - strm.availOut));
        QK2_qkCompressEnd(&strm);
        save(d + "three-blocks-flushed", out);
    }
    {
        Bytes a = compress(text(500, 3), 1);
        Bytes b = compress(text(700, 4), 8);
        a.insert(a.end(), b.begin(), b.end());
        save(d + "two-streams-digits-1-8", a);
    }
    {
        // A randomised block: flips at the gap positions, flag set.
        Bytes data = text(4000, 5);
        Bytes coded = qkbuild::rle1(data);
        qkbuild::RefOptions opt;
        opt.randomised = true;
        opt.tableCount = 3;
        int32_t countdown = 0, index = 0;
        for (size_t p = 0; p < coded.size(); p++) {
            if (countdown == 0) {
                countdown = qk2::QK2_rNums[index];
                index = (index + 1) % 512;
            }
            if (--countdown == 1) opt.flips.push_back(p);
        }
        save(d + "randomised-block",
             qkbuild::buildStream({qkbuild::blockFromCoded(coded, qkbuild::crc32(data), opt)}, '1'));
    }

    const std::string r = dir + "/roundtrip/";
    auto rt = [&](const std::string &name, Bytes control, const Bytes &data) {
        control.insert(control.end(), data.begin(), data.end());
        save(r + name, control);
    };
    // Control bytes: level 1 + c0 % 9 and window style (c0 >> 4) % 3, input and
    // output slices, flush point (0: none), extension (c4 % 8 == 7).
    rt("level9-whole", {8, 200, 200, 0, 0}, text(2000, 6));
    rt("level1-bytewise-flush", {0x12, 0, 0, 128, 0}, text(300, 7));
    rt("level1-extended-two-blocks", {0x24, 127, 255, 0, 0x7F}, random3000);
    rt("level3-runs-flush", {2, 5, 9, 64, 3}, longRuns);
    rt("level5-cycle", {4, 255, 1, 0, 0}, cycle);

    // Block sort: shape c0 % 4 (as it is, exact copies, copies with a flaw,
    // copies mixed with a generator under the mask c0 >> 2), length from c1.
    const std::string s = dir + "/blocksort/";
    auto bs = [&](const std::string &name, Bytes control, const Bytes &data) {
        control.insert(control.end(), data.begin(), data.end());
        save(s + name, control);
    };
    bs("text-as-it-is", {0, 0}, text(3000, 8));
    bs("exact-copies", {1, 3}, text(777, 9));
    bs("copies-with-flaw", {2, 40}, Bytes(random3000.begin(), random3000.begin() + 1000));
    bs("mixed-copies", {0x0F, 20}, text(500, 10));
    bs("byte-cycle-as-it-is", {0, 0}, cycle);
    return 0;
}

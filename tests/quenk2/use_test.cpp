// SPDX-License-Identifier: MIT
// The program in real use: as tar's compressor, in pipelines, on every file
// of the shared corpus (default and small mode), and the verbose statistics.
#include "harness.h"

#include "count64.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;
namespace fs = std::filesystem;

namespace {

// Drives the program as a separate process inside the fixture's temporary directory `dir` and
// judges it from outside, by exit status, stderr text and the files or pipe output it produces.
// Tests write their input, run the program through `shell` or `runHere`, then compare bytes. The
// corpus tests share one helper, which takes the working directory and extra flags as arguments.
class Use : public TempDirTest {};

TEST_F(Use, TarRoundTripsADirectory)
{
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("tree/sub").c_str(), 0700), 0);
    writeFile(path("tree/a.txt"), pseudoText(70000, 3));
    writeFile(path("tree/sub/b.bin"), std::string(300000, '\0') + pseudoText(1000, 4));
    writeFile(path("tree/empty"), "");
    // Tar runs the program as a filter, adding `-d` itself when extracting. The final `echo` runs
    // only if `diff -r` finds the two trees equal, so "same" on stdout is the verdict.
    const Result r = shell("set -e\n"
                           "tar -I \"$QUENK2_PROG\" -cf a.tar.qk2 tree\n"
                           "\"$QUENK2_PROG\" -t a.tar.qk2\n"
                           "mkdir out && cd out\n"
                           "tar -I \"$QUENK2_PROG\" -xf ../a.tar.qk2\n"
                           "diff -r ../tree tree && echo same\n",
                           dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "same\n") << r.err;
    // An archive left uncompressed would begin with the member name "tree/", so this prefix shows
    // that tar really went through the compressor.
    EXPECT_EQ(readFile(path("a.tar.qk2")).substr(0, 3), "QKh");
}

TEST_F(Use, PipelineReturnsTheInput)
{
    writeFile(path("x"), pseudoText(1500000, 5));
    // Each marker is printed only after its `cmp` succeeds, and the second pipeline runs even if
    // the first fails, so the output tells which one broke.
    const Result r =
        shell("cat x | \"$QUENK2_PROG\" | \"$QUENK2_PROG\" -d > y && cmp x y && echo same\n"
              "cat x | \"$QUENK2_PROG\" -1 | \"$QUENK2_PROG\" -dc -s | cmp - x && echo same-small\n",
              dir);
    EXPECT_EQ(r.out, "same\nsame-small\n") << r.err;
}

TEST_F(Use, VerboseStatisticsLineMatchesTheSizes)
{
    const std::string data = pseudoText(1000000, 6);
    writeFile(path("x"), data);
    const Result r = runHere({"-v", "-k", "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    const uint32_t outSize = static_cast<uint32_t>(readFile(path("x.qk2")).size());
    // The name is padded to the width of "(stdin)", hence six extra spaces after "x:". The
    // expected figures come from the real output size, so no particular ratio is pinned.
    EXPECT_EQ(r.err, "  x:       " + compressionStatsLine(1000000, 0, outSize, 0));

    RunOptions o;
    o.stdinData = "";
    const Result e = runHere({"-v"}, o);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "  (stdin):  no data compressed.\n");
    // Empty input still has to yield a valid stream, which the `-d` and `-t` runs below all read.
    o.stdinData = e.out;
    const Result d = runHere({"-dv"}, o);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, "  (stdin): done\n");
    const Result t = runHere({"-tv"}, o);
    EXPECT_EQ(t.err, "  (stdin): ok\n");
    const Result tt = runHere({"-tvv"}, o);
    EXPECT_EQ(tt.err.substr(tt.err.size() - 8), "\n    ok\n") << "ok lands on an indented line";
}

// Compresses and decompresses every corpus file (file to file, as a user
// would), with the given extra flags, and checks each comes back unchanged.
void corpusRoundTrip(const std::string &work, const std::vector<std::string> &flags)
{
    const fs::path corpus = fs::path(QK_SHARED_DIR) / "corpus";
    // The skip, like a failed ASSERT, returns only from this helper; the tests calling it do
    // nothing afterwards.
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no shared corpus at " << corpus;
    int files = 0;
    for (const auto &entry : fs::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        const std::string original = readFile(entry.path().string());
        writeFile(work + "/" + name, original);
        std::vector<std::string> args = flags;
        args.push_back(name);
        RunOptions o;
        o.cwd = work;
        Result r = run(args, o);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        // The input must be gone here, or the comparison below could pass on the untouched copy.
        ASSERT_FALSE(exists(work + "/" + name));
        args = flags;
        args.insert(args.begin(), "-d");
        args.push_back(name + ".qk2");
        r = run(args, o);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        // Comparing inside EXPECT_TRUE keeps a mismatch from dumping whole file contents.
        EXPECT_TRUE(readFile(work + "/" + name) == original) << name << " differs after the round trip";
        fs::remove(work + "/" + name);
        ++files;
    }
    // Without this, a corpus directory holding no regular files would pass unchecked.
    EXPECT_GT(files, 0);
}

TEST_F(Use, CorpusRoundTrip) { corpusRoundTrip(dir, {}); }

TEST_F(Use, CorpusRoundTripSmallMode) { corpusRoundTrip(dir, {"-s"}); }

}  // namespace

// SPDX-License-Identifier: MIT
// The program's threads: -T N, -TN, -9T N and --threads=N (also from the
// environment) start that many workers for compression, decompression and
// testing, 0 one per online core, with a cap;
// a missing or malformed number is a usage error. Every operation gives the
// same output bytes, messages and exit status at any number of threads as
// without the option.
#include "harness.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;
namespace fs = std::filesystem;

namespace {

const std::string prog = "quenk2_prog";

// Threads of a running process, or 0 once it is gone.
int taskCount(pid_t pid)
{
    // On Linux this directory has one entry per thread. A process that has ended and been reaped
    // has no such directory, so opendir fails and the count is 0.
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr) return 0;
    int n = 0;
    // Thread entries are named by number, so a leading dot marks just "." and "..", which must not
    // be counted.
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

int onlineCores()
{
    // sysconf gives -1 when it cannot tell. Falling back to 1 keeps the -T0 case at a usable
    // worker count.
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<int>(n);
}

class Threads : public TempDirTest {};

TEST_F(Threads, EachSpellingStartsTheWorkersItAsksFor)
{
    // Workers plus the thread that reads and cuts (or finds and writes the
    // blocks); one thread alone codes in line.
    const auto tasks = [](int workers) { return workers <= 1 ? 1 : workers + 1; };
    // The expected count includes the main thread: "-T3" gives 4, and "-T0" on 8 cores gives 9.
    // The huge number is held to 32 workers, so 33 threads. With "-T1" on the command line and
    // "--threads=6" in the environment, the long spelling wins and 7 are expected.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int tasks;
        bool decode = false;  // decompress or test instead of compressing
    } cases[] = {
        {{}, {}, 1},
        {{"-T1"}, {}, 1},
        {{"-T2"}, {}, tasks(2)},
        {{"-T", "3"}, {}, tasks(3)},
        {{"-9T", "3"}, {}, tasks(3)},
        {{"-k9T5"}, {}, tasks(5)},
        {{"--threads=4"}, {}, tasks(4)},
        {{"-T2", "--threads=3"}, {}, tasks(3)},  // the long pass comes last
        {{}, {"QUENK2=-T 2"}, tasks(2)},
        {{"-T1"}, {"QUENK=--threads=6"}, tasks(6)},
        {{"-T0"}, {}, tasks(std::min(onlineCores(), 32))},
        {{"-T999999999999999999999"}, {}, tasks(32)},
        {{"-d"}, {}, 1, true},
        {{"-dT3"}, {}, tasks(3), true},
        {{"-t", "--threads=2"}, {}, tasks(2), true},
        {{"-ds", "-T", "4"}, {}, tasks(4), true},
    };
    // Named pipes let the test hold the program in mid-run: a reader sees the end of input once
    // the writer has closed, so the thread count can be read at leisure.
    ASSERT_EQ(mkfifo(path("p").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(path("q.qk2").c_str(), 0644), 0);
    const std::string data = pseudoText(300000, 3);
    RunOptions o;
    o.stdinData = data;
    // Made without a thread option, so the decoding cases do not depend on a stream written by
    // several workers.
    const std::string compressed = runHere({}, o).out;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + testing::PrintToString(c.env));
        const std::string in = c.decode ? "q.qk2" : "p", out = c.decode ? "q" : "p.qk2";
        const std::string &feed = c.decode ? compressed : data;
        std::vector<std::string> args = c.args;
        // Both pipes serve many cases, so the input has to survive the run; -k keeps it in place.
        args.insert(args.end(), {"-kf", in});
        Running run = start(args, RunOptions{dir, "", c.env, "", "", ""});
        // Opening a pipe for writing waits until a reader has it open, so from here on the program
        // has reached its input.
        const int w = open(path(in).c_str(), O_WRONLY);
        if (w < 0) {
            // Killed before it is collected, so that the program does not outlive the failed case.
            kill(run.pid, SIGKILL);
            finish(run);
            FAIL() << "the program did not open its input";
        }
        // The input stays open and, when decoding, its stream unfinished, so the
        // program waits with its stream (and pool) open.
        const size_t first = c.decode ? feed.size() - 16 : feed.size();
        // The 300000 bytes of the compression cases exceed the usual 64 KiB a Linux pipe holds, so
        // this write returns after the program has read a good part of them.
        ASSERT_EQ(write(w, feed.data(), first), ssize_t(first));
        EXPECT_TRUE(waitFor([&] { return taskCount(run.pid) == c.tasks; }, 20))
            << "threads seen: " << taskCount(run.pid);
        // The wait above ends the moment the count matches, which could be on the way up: 3
        // threads are also passed while 4 are being started. The second look, after a pause,
        // catches a count that went on rising.
        usleep(100000);
        EXPECT_EQ(taskCount(run.pid), c.tasks);
        // Compression has sent everything already, so this writes 0 bytes and expects 0; decoding
        // gets its last 16 bytes here.
        ASSERT_EQ(write(w, feed.data() + first, feed.size() - first), ssize_t(feed.size() - first));
        // Must come before finish, because the program goes on waiting for input while this end is
        // open.
        close(w);
        const Result r = finish(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Testing leaves no output file, so there is nothing to compare or to unlink.
        if (!c.args.empty() && c.args[0] == "-t") continue;
        if (c.decode) {
            EXPECT_TRUE(readFile(path(out)) == data);
        } else {
            // Read back by a run without a thread option, so that an error shared by threaded
            // coding and decoding cannot hide itself.
            RunOptions d;
            d.stdinFile = path(out);
            EXPECT_TRUE(runHere({"-d"}, d).out == data);
        }
        // Removed so that the next case cannot be checked against this one's output.
        ASSERT_EQ(unlink(path(out).c_str()), 0);
    }
}

TEST_F(Threads, AMissingOrBadNumberIsAUsageError)
{
    writeFile(path("f"), "data");
    // In the first four cases the option is the last word, so no number can follow it. When the
    // number is a separate word, the message shows both joined: "-T" and "f" become `-Tf'. The
    // leading blank in "--threads= 2" is refused, though strtol alone would skip it.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"f", "-T"}, "Missing number of threads after `-T'"},
        {{"f", "-9T"}, "Missing number of threads after `-9T'"},
        {{"f", "--threads"}, "Missing number of threads after `--threads'"},
        {{"f", "--threads="}, "Missing number of threads after `--threads='"},
        {{"-Tx", "f"}, "Bad number of threads in `-Tx'"},
        {{"-T4v", "f"}, "Bad number of threads in `-T4v'"},
        {{"-T", "-1", "f"}, "Bad number of threads in `-T-1'"},
        {{"-T", "f"}, "Bad number of threads in `-Tf'"},
        {{"--threads=-2", "f"}, "Bad number of threads in `--threads=-2'"},
        {{"--threads=2k", "f"}, "Bad number of threads in `--threads=2k'"},
        {{"--threads= 2", "f"}, "Bad number of threads in `--threads= 2'"},
    };
    for (const auto &c : cases) {
        const Result r = runHere(c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        // The whole text is compared, so a further message before or after the usage would fail
        // too.
        EXPECT_EQ(r.err, prog + ": " + c.message + "\n" + usageText(prog));
        // Although "f" comes before the option in some cases, a bad number must stop the run
        // before that file is touched.
        EXPECT_FALSE(exists(path("f.qk2")));
        EXPECT_EQ(readFile(path("f")), "data");
    }
}

TEST_F(Threads, TheCountIsNeverTakenForAFileName)
{
    // A file really named "2" exists, so a count mistaken for an input would be compressed and
    // would leave a trace.
    for (const char *n : {"a", "2"}) writeFile(path(n), pseudoText(1000, 5));
    Result r = runHere({"-T", "2", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("a.qk2")));
    EXPECT_TRUE(exists(path("2"))) << "the count is not an input";
    // After "--" nothing is an option, so neither -T nor the word after it is one.
    writeFile(path("-T"), "x");
    r = runHere({"--", "-T", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("-T.qk2")));
    EXPECT_TRUE(exists(path("2.qk2")));
}

// Everything a run leaves behind: its status, both output streams and every
// file of its directory.
struct Outcome {
    // Starts at -1, which no exit status can be, so an outcome that was not filled in can be told
    // apart.
    int status = -1;
    std::string out, err;
    // Keyed by name, so comparing two maps shows a missing or extra file as well as changed
    // contents.
    std::map<std::string, std::string> files;
};

class ThreadIdentity : public TempDirTest {
  protected:
    const std::string text = pseudoText(450000, 11);    // several blocks at level 1
    const std::string large = pseudoText(2100000, 12);  // three blocks at level 9
    std::string textQk2, largeQk2;

    void SetUp() override
    {
        TempDirTest::SetUp();
        // Both streams are made at level 1 and without threads. The large one therefore has about
        // twenty blocks to share out when decoded, not the three it has at level 9.
        for (auto [data, out] : {std::pair{&text, &textQk2}, std::pair{&large, &largeQk2}}) {
            RunOptions o;
            o.stdinData = *data;
            *out = runHere({"-1"}, o).out;
        }
    }

    // A fresh directory holding the fixtures, run there with `threads` before `args`.
    Outcome runCase(const std::vector<std::string> &threads, const std::vector<std::string> &args,
                    const std::string &stdinName, const std::string &tag) const
    {
        const std::string d = path(tag);
        fs::remove_all(d);
        fs::create_directory(d);
        writeFile(d + "/text", text);
        writeFile(d + "/large", large);
        writeFile(d + "/small", "a few bytes\n");
        writeFile(d + "/empty", "");
        writeFile(d + "/t.qk2", textQk2);
        writeFile(d + "/l.qk2", largeQk2);
        // One flipped bit in the middle leaves the length and the blocks before it intact, so good
        // output precedes the error.
        std::string damaged = largeQk2;
        damaged[damaged.size() / 2] ^= 0x10;
        writeFile(d + "/damaged.qk2", damaged);
        writeFile(d + "/truncated.qk2", textQk2.substr(0, textQk2.size() - 100));
        writeFile(d + "/plain.qk2", text);
        // Two streams and then eight bytes that are no stream: decoding has to cross a stream
        // boundary and deal with what trails.
        writeFile(d + "/twice.qk2", textQk2 + largeQk2 + "trailing");

        std::vector<std::string> all = threads;
        all.insert(all.end(), args.begin(), args.end());
        RunOptions o;
        // Inputs are given by names relative to this directory, so the messages of the two runs
        // can match although their directories differ.
        o.cwd = d;
        // A leading bar asks for the bytes to be fed in, not opened as a file: "|twice.qk2" reads
        // twice.qk2. A pipe cannot be rewound, unlike a file. For an empty name, index 0 yields
        // the null character, so the test is well defined.
        if (stdinName[0] == '|')
            o.stdinData = readFile(d + "/" + stdinName.substr(1));
        else if (!stdinName.empty())
            o.stdinFile = d + "/" + stdinName;
        const Result r = run(all, o);
        Outcome oc;
        oc.status = r.status;
        oc.out = r.out;
        oc.err = r.err;
        // Taken before the directory is removed, and including the inputs, so it also shows
        // whether the run kept or deleted them.
        for (const auto &e : fs::directory_iterator(d))
            oc.files[e.path().filename().string()] = readFile(e.path().string());
        fs::remove_all(d);
        return oc;
    }
};

TEST_F(ThreadIdentity, EveryOperationGivesTheSameBytesMessagesAndStatus)
{
    // No expected status or message is written down, even for damaged input: the run without the
    // option sets the standard. Most entries with several files also check that messages keep
    // their order.
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string stdinName;
    } operations[] = {
        {"compress at level 1", {"-1", "-v", "text", "large", "small", "empty"}, ""},
        {"compress at level 9, keep", {"-9", "-kv", "text", "large"}, ""},
        {"compress to standard output", {"-c", "text", "small"}, ""},
        {"standard input to standard output", {"-v"}, "large"},
        {"small mode", {"-s", "-v", "large"}, ""},
        {"decompress", {"-dv", "t.qk2", "l.qk2", "twice.qk2"}, ""},
        {"decompress in small mode", {"-ds", "l.qk2"}, ""},
        {"decompress standard input", {"-d"}, "twice.qk2"},
        {"decompress a pipe", {"-d"}, "|twice.qk2"},
        {"pass-through of a pipe", {"-dcf"}, "|plain.qk2"},
        {"damaged data through a pipe", {"-t"}, "|damaged.qk2"},
        {"test", {"-tv", "t.qk2", "l.qk2", "twice.qk2"}, ""},
        {"pass-through with force", {"-df", "plain.qk2"}, ""},
        {"pass-through to standard output", {"-dcf", "plain.qk2", "t.qk2"}, ""},
        {"non-compressed input", {"-d", "plain.qk2"}, ""},
        {"damaged input", {"-d", "damaged.qk2"}, ""},
        {"truncated input", {"-d", "truncated.qk2"}, ""},
        {"damaged and truncated under test", {"-t", "damaged.qk2", "truncated.qk2", "t.qk2"}, ""},
        {"verbose test of damaged input", {"-tvv", "damaged.qk2"}, ""},
    };
    // One worker, fewer and more workers than the large file's three level 9 blocks, and a number
    // that depends on the machine.
    const std::vector<std::string> threadings[] = {{"-T1"}, {"-T2"}, {"-T8"}, {"-T0"}, {"--threads=3"}};
    for (const auto &op : operations) {
        SCOPED_TRACE(op.name);
        const Outcome want = runCase({}, op.args, op.stdinName, "plain");
        // Equality alone would accept two runs that both ended with -1.
        EXPECT_NE(want.status, -1);
        for (const auto &threads : threadings) {
            SCOPED_TRACE(threads[0]);
            const Outcome got = runCase(threads, op.args, op.stdinName, "threaded");
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.err, want.err);
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
            EXPECT_TRUE(got.out == want.out) << "standard output differs";
            EXPECT_TRUE(got.files == want.files) << "the files left differ";
        }
    }
}

}  // namespace

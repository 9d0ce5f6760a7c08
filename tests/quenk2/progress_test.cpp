// SPDX-License-Identifier: MIT
// The --progress line: drawn on a terminal (a pseudo-terminal made by the
// test) while a file is compressed, decompressed or tested, with the total
// and percentage where the input is a regular file; erased so that what the
// terminal shows at the end is what it shows without the option; and never a
// byte of it where standard error is a pipe or a file.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace qt;

namespace {

const std::string prog = "quenk2_prog";

// What a terminal shows after `bytes`: carriage returns go back to the start
// of the line, newlines to the next; trailing blanks do not show.
std::string screen(const std::string &bytes)
{
    std::vector<std::string> lines(1);
    size_t col = 0;
    for (const char c : bytes) {
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            col = 0;
        } else {
            std::string &l = lines.back();
            if (l.size() <= col) l.resize(col + 1, ' ');
            l[col++] = c;
        }
    }
    std::string shown;
    for (std::string &l : lines) {
        while (!l.empty() && l.back() == ' ') l.pop_back();
        shown += l + "\n";
    }
    return shown;
}

struct PtyRun {
    int status = -1;
    std::string err;  // everything written to the terminal
};

class Progress : public TempDirTest {
  protected:
    const std::string data = pseudoText(16u << 20, 21);
    std::string compressed;
    pid_t running = -1;  // the program runOnTerminal runs

    void SetUp() override
    {
        TempDirTest::SetUp();
        writeInputs(data);
    }

    // "big" holds `text`, "big.qk2" its compressed form and "damaged.qk2" that
    // form with one bit flipped.
    void writeInputs(const std::string &text)
    {
        writeFile(path("big"), text);
        RunOptions o;
        o.stdinData = text;
        compressed = runHere({"-T4"}, o).out;
        writeFile(path("big.qk2"), compressed);
        // Damaged near its end, so that it is found while the line is shown.
        std::string damaged = compressed;
        damaged[damaged.size() - 1000] ^= 0x01;
        writeFile(path("damaged.qk2"), damaged);
    }

    // Runs the program with standard error on a new pseudo-terminal of 100
    // columns, standard input from `inFile` (in the test's directory) and
    // standard output into the file "out". `whileRunning` is called with the
    // terminal's bytes so far until it returns false, and may feed the input.
    bool runOnTerminal(const std::vector<std::string> &args, const std::string &inFile, PtyRun &result,
                       const std::function<bool(const std::string &)> &whileRunning = nullptr)
    {
        int master = -1, slave = -1;
        winsize ws = {};
        ws.ws_row = 24;
        ws.ws_col = 100;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return false;
        std::vector<std::string> argvStore = {programPath()};
        argvStore.insert(argvStore.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argvStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string in = path(inFile), out = path("out");
        const pid_t pid = fork();
        if (pid == 0) {
            close(master);
            if (chdir(dir.c_str()) != 0) _exit(127);
            unsetenv("QUENK2");
            unsetenv("QUENK");
            const int i = open(in.c_str(), O_RDONLY);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (i < 0 || o < 0) _exit(127);
            dup2(i, 0);
            dup2(o, 1);
            dup2(slave, 2);
            for (int fd = 3; fd < 256; ++fd) close(fd);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(slave);
        running = pid;
        bool watching = whileRunning != nullptr;
        while (true) {
            pollfd p = {master, POLLIN, 0};
            const int ready = poll(&p, 1, watching ? 20 : 1000);
            if (ready > 0) {
                char buf[4096];
                const ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) {
                    result.err.append(buf, size_t(n));
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;  // EIO: the program and its terminal are gone
                }
            }
            if (watching) watching = whileRunning(result.err);
        }
        close(master);
        int ws2 = 0;
        waitpid(pid, &ws2, 0);
        result.status = WIFEXITED(ws2) ? WEXITSTATUS(ws2) : -1;
        return true;
    }
};

TEST_F(Progress, OnATerminalTheLineIsDrawnThenErasedToWhatThePlainRunShows)
{
    // Compression runs on four threads: the line follows the bytes read,
    // which threads do not change, and the cases take less time.
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string input;  // standard input
        const char *name2;  // the name the line begins with
    } cases[] = {
        {"compress a file", {"-v", "-T4", "-kf", "big"}, "big", "big"},
        {"compress standard input", {"-c", "-T4"}, "big", "(stdin)"},
        {"decompress", {"-dc", "big.qk2"}, "big", "big.qk2"},
        {"test", {"-tv", "big.qk2"}, "big", "big.qk2"},
        // The line goes before the message of a failed test and of a fatal error.
        {"test damaged data", {"-t", "damaged.qk2"}, "big", "damaged.qk2"},
        {"decompress damaged data", {"-dk", "damaged.qk2"}, "big", "damaged.qk2"},
    };
    // No line is drawn before its first refresh, a quarter of a second in:
    // input enough that every case runs well beyond that.
    writeInputs(pseudoText(48u << 20, 22));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PtyRun plain, shown;
        if (!runOnTerminal(c.args, c.input, plain)) GTEST_SKIP() << "no pseudo-terminal here";
        const std::string plainOut = readFile(path("out"));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--progress");
        ASSERT_TRUE(runOnTerminal(args, c.input, shown));
        EXPECT_EQ(shown.status, plain.status) << shown.err;
        EXPECT_TRUE(readFile(path("out")) == plainOut) << "standard output is the same";
        const std::string line = std::string("\r  ") + c.name2 + ": ";
        EXPECT_NE(shown.err.find(line), std::string::npos) << shown.err;
        EXPECT_NE(shown.err.find(" MiB of "), std::string::npos) << "a regular file's total";
        EXPECT_NE(shown.err.find("%), "), std::string::npos);
        EXPECT_NE(shown.err.find(" left"), std::string::npos);
        EXPECT_EQ(screen(shown.err), screen(plain.err)) << shown.err;
        for (size_t at = 0; (at = shown.err.find('\r', at + 1)) != std::string::npos;) {
            const size_t end = shown.err.find('\r', at + 1);
            EXPECT_LT((end == std::string::npos ? shown.err.size() : end) - at, 100u)
                << "a line wider than the terminal";
        }
    }
}

TEST_F(Progress, AnInterruptErasesTheLineBeforeItsMessages)
{
    PtyRun r;
    bool sent = false;
    const bool ran =
        runOnTerminal({"--progress", "-T1", "-kf", "big"}, "big", r, [&](const std::string &err) {
            if (err.find(" left") == std::string::npos) return true;
            sent = kill(running, SIGINT) == 0;
            return false;
        });
    if (!ran) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(screen(r.err), screen("\n" + prog + ": Control-C or similar caught, quitting.\n" + prog +
                                    ": Deleting output file big.qk2, if it exists.\n"))
        << r.err;
    EXPECT_FALSE(exists(path("big.qk2")));
    EXPECT_TRUE(readFile(path("big")) == data);
}

TEST_F(Progress, WithoutAKnownTotalTheLineShowsBytesAndSpeed)
{
    ASSERT_EQ(mkfifo(path("p").c_str(), 0644), 0);
    signal(SIGPIPE, SIG_IGN);
    // A few megabytes, most of them fed at once once the line is there.
    const std::string part = data.substr(0, 3u << 20);
    RunOptions o;
    o.stdinData = part;
    const std::string partCompressed = runHere({}, o).out;
    for (const bool decompress : {false, true}) {
        SCOPED_TRACE(decompress ? "decompress" : "compress");
        const std::string &feed = decompress ? partCompressed : part;
        int w = -1;
        size_t written = 0;
        PtyRun r;
        const std::vector<std::string> args = decompress ? std::vector<std::string>{"--progress", "-dc"}
                                                         : std::vector<std::string>{"--progress"};
        // The input is fed in pieces until the line has been drawn, then to its end.
        const bool ran = runOnTerminal(args, "p", r, [&](const std::string &err) {
            if (w < 0) w = open(path("p").c_str(), O_WRONLY | O_NONBLOCK);
            if (w < 0) return true;
            const bool drawn = err.find("/s") != std::string::npos;
            const size_t piece =
                drawn ? feed.size() - written : std::min<size_t>(20000, feed.size() - written);
            if (piece > 0) {
                const ssize_t n = write(w, feed.data() + written, piece);
                if (n > 0) written += size_t(n);
            }
            if (written < feed.size()) return true;
            close(w);
            return false;
        });
        if (!ran) GTEST_SKIP() << "no pseudo-terminal here";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(written, feed.size());
        EXPECT_NE(r.err.find("\r  (stdin): "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("/s"), std::string::npos);
        EXPECT_EQ(r.err.find('%'), std::string::npos) << "no total on a pipe";
        if (decompress) {
            EXPECT_NE(r.err.find(" out, "), std::string::npos)
                << "bytes produced where the input cannot tell";
        }
        EXPECT_EQ(screen(r.err), screen("")) << r.err;
        const std::string out = readFile(path("out"));
        EXPECT_TRUE(out == (decompress ? part : partCompressed));
    }
}

TEST_F(Progress, APipeOrAFileAsStandardErrorGetsNotOneByteOfIt)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"compress", {"-v", "-T4", "-c", "big"}},
        {"decompress", {"-v", "-dc", "big.qk2"}},
        {"test", {"-tv", "big.qk2"}},
        {"damaged", {"-t", "damaged.qk2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result plain = runHere(c.args);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--progress");
        const Result piped = runHere(args);
        EXPECT_EQ(piped.status, plain.status);
        EXPECT_EQ(piped.err, plain.err);
        EXPECT_TRUE(piped.out == plain.out);

        // Standard error into a file, the option from the environment.
        std::string script = "QUENK2=--progress \"$QUENK2_PROG\"";
        for (const std::string &a : c.args) script += " '" + a + "'";
        script += " >out 2>err";
        const Result filed = shell(script, dir);
        EXPECT_EQ(filed.status, plain.status);
        EXPECT_EQ(readFile(path("err")), plain.err);
        EXPECT_TRUE(readFile(path("out")) == plain.out);
    }
}

}  // namespace

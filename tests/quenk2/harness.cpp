// SPDX-License-Identifier: MIT
// Child-process runner and temporary-directory fixture for the program tests.
#include "harness.h"

#include "qklib.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qt {

// Starts the program in a child process and brings back its output, errors and exit state. run
// makes the pipes, spawn forks and executes, one poll loop moves the data, and collect reaps the
// child. start and finish split that path so a test can act in between; every start needs one
// finish, which closes the error pipe and waits for the child. The fixture gives a test a fresh
// directory and uses it as the default working directory.
std::string programPath() { return QUENK2_PROG; }

std::string programDir() { return std::filesystem::path(QUENK2_PROG).parent_path().string(); }

namespace {

// Reports through raw write calls and leaves with _exit, so the forked copy of the test process
// runs no exit handlers and flushes no inherited buffers. Until spawn has replaced descriptor 2
// the text lands on the test runner's own standard error; a failed execv shows up in Result::err,
// with status 127.
[[noreturn]] void childFail(const char *what)
{
    // The text is fetched first, because the writes below may change errno.
    const char *msg = strerror(errno);
    (void)!write(2, what, strlen(what));
    (void)!write(2, ": ", 2);
    (void)!write(2, msg, strlen(msg));
    (void)!write(2, "\n", 1);
    _exit(127);
}

void redirect(const std::string &file, int flags, int target)
{
    // The mode 0644 counts only when the flags include O_CREAT.
    const int fd = open(file.c_str(), flags, 0644);
    if (fd < 0) childFail(file.c_str());
    dup2(fd, target);
    close(fd);
}

// Forks and execs; in the child, standard input and output come from the
// given descriptors or files, standard error goes to errPipe.
pid_t spawn(const std::vector<std::string> &args, const RunOptions &opt, int inPipe, int outPipe, int errPipe,
            const std::vector<int> &closeInChild)
{
    const std::string program = opt.program.empty() ? programPath() : opt.program;
    std::vector<std::string> argvStore;
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    // putenv keeps the pointer it is given, so the strings need writable copies that last until
    // execv.
    std::vector<std::string> envStore = opt.env;

    const pid_t pid = fork();
    if (pid != 0) return pid;
    // If the child kept the write end of its own input pipe, it would never see end of input.
    for (int fd : closeInChild) close(fd);
    // This comes before the files are opened, so relative names for input, output and program are
    // taken from opt.cwd.
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) childFail("chdir");
    // Clearing comes before opt.env is applied: the caller's settings cannot leak in, but a test
    // can still set these variables on purpose.
    unsetenv("QUENK2");
    unsetenv("QUENK");
    for (auto &e : envStore) putenv(e.data());
    if (!opt.stdinFile.empty())
        redirect(opt.stdinFile, O_RDONLY, 0);
    else
        dup2(inPipe, 0);
    // A named file wins, then a pipe. With outPipe at -1, as start passes it, the output is
    // discarded.
    if (!opt.stdoutFile.empty())
        redirect(opt.stdoutFile, O_WRONLY | O_CREAT | O_TRUNC, 1);
    else if (outPipe >= 0)
        dup2(outPipe, 1);
    else
        redirect("/dev/null", O_WRONLY, 1);
    dup2(errPipe, 2);
    for (int fd = 3; fd < 256; ++fd) close(fd);
    // run makes the parent ignore SIGPIPE, and an ignored signal stays ignored across execv, so
    // the default is restored for the program.
    signal(SIGPIPE, SIG_DFL);
    execv(program.c_str(), argv.data());
    childFail("execv");
}

// A normal exit gives its code. Death by a signal gives status -1 and the number in signal, so
// SIGKILL shows as -1 and 9.
void collect(Result &r, pid_t pid)
{
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws)) {
        r.status = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        r.status = -1;
        r.signal = WTERMSIG(ws);
    }
}

}  // namespace

Running start(const std::vector<std::string> &args, const RunOptions &opt)
{
    int errP[2];
    if (pipe(errP) != 0) throw std::runtime_error("pipe");
    // Without a file, standard input is a pipe whose writer is gone: the
    // program reads end of input at once, from nothing it could remove.
    int inP[2] = {-1, -1};
    if (opt.stdinFile.empty() && pipe(inP) != 0) throw std::runtime_error("pipe");
    Running r;
    r.pid = spawn(args, opt, inP[0], -1, errP[1], {errP[0], inP[1]});
    // finish reads until the last write end is closed, so the parent's copy has to go now.
    close(errP[1]);
    if (inP[0] >= 0) {
        close(inP[0]);
        close(inP[1]);
    }
    // Nobody reads this pipe before finish, so a program that fills it with messages would block
    // until then.
    r.errFd = errP[0];
    return r;
}

// Reads to the end before waiting: a child stuck on a full pipe would never exit, and waitpid
// would not return. Standard output is not captured, so out stays empty.
Result finish(Running &running)
{
    Result r;
    char buf[65536];
    ssize_t n;
    while ((n = read(running.errFd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        r.err.append(buf, size_t(n));
    }
    close(running.errFd);
    collect(r, running.pid);
    return r;
}

Result run(const std::vector<std::string> &args, const RunOptions &opt)
{
    int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2];
    const bool feedStdin = opt.stdinFile.empty();
    const bool takeStdout = opt.stdoutFile.empty();
    if ((feedStdin && pipe(inP) != 0) || (takeStdout && pipe(outP) != 0) || pipe(errP) != 0)
        throw std::runtime_error("pipe");
    std::vector<int> parentEnds = {errP[0]};
    if (feedStdin) parentEnds.push_back(inP[1]);
    if (takeStdout) parentEnds.push_back(outP[0]);
    const pid_t pid = spawn(args, opt, inP[0], outP[1], errP[1], parentEnds);
    // The child's ends are closed in the parent so that the reads below can reach end of file once
    // the program exits.
    for (int fd : {inP[0], outP[1], errP[1]})
        if (fd >= 0) close(fd);

    Result r;
    int inFd = feedStdin ? inP[1] : -1;
    int outFd = takeStdout ? outP[0] : -1;
    int errFd = errP[0];
    size_t written = 0;
    if (inFd >= 0) {
        // POLLOUT promises only some room. A blocking write of the whole input could stall here
        // while the child waits for its output to be read.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
        // With nothing to send, closing at once is what tells the program that its input has
        // ended.
        if (opt.stdinData.empty()) {
            close(inFd);
            inFd = -1;
        }
    }
    // One poll loop for all three pipes, so a child that writes much before
    // reading all its input cannot deadlock against the harness.
    signal(SIGPIPE, SIG_IGN);
    // The loop ends when all three descriptors are closed and set to -1. poll has no time limit,
    // so a program that hangs also holds up the test.
    while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
        std::vector<pollfd> fds;
        if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
        if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
        if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (auto &p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == inFd) {
                // Writes may be partial: if 65536 of 200000 bytes are accepted, the next round
                // sends from offset 65536 with 134464 left.
                const ssize_t n = write(inFd, opt.stdinData.data() + written, opt.stdinData.size() - written);
                if (n > 0) written += size_t(n);
                // EAGAIN only means try again later. Other errors, such as EPIPE when the program
                // stops reading early, end the feeding without failing the run, as SIGPIPE is
                // ignored.
                if ((n < 0 && errno != EAGAIN) || written == opt.stdinData.size()) {
                    close(inFd);
                    inFd = -1;
                }
            } else {
                char buf[65536];
                const ssize_t n = read(p.fd, buf, sizeof buf);
                if (n > 0) {
                    (p.fd == outFd ? r.out : r.err).append(buf, size_t(n));
                } else if (n == 0 || errno != EINTR) {
                    close(p.fd);
                    (p.fd == outFd ? outFd : errFd) = -1;
                }
            }
        }
    }
    collect(r, pid);
    return r;
}

// The script finds the program under test through the QUENK2_PROG variable, so it needs no fixed
// path.
Result shell(const std::string &script, const std::string &cwd)
{
    RunOptions opt;
    opt.program = "/bin/sh";
    opt.cwd = cwd;
    opt.env = {"QUENK2_PROG=" + programPath()};
    return run({"-c", script}, opt);
}

// A missing file gives an empty string, just like an empty file, so use exists where the
// difference matters.
std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
}

// lstat does not follow links, so a link counts as existing even when its target is gone.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Checks every 10 ms, 100 times per second asked for, so 5 seconds means 500 checks plus the time
// cond itself takes. With 0 seconds cond is never called and the result is false.
bool waitFor(const std::function<bool()> &cond, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (cond()) return true;
        usleep(10000);
    }
    return false;
}

// The same size and seed give the same text on every run, because the 32-bit arithmetic simply
// wraps around. Short words from a small list make it compress well.
std::string pseudoText(size_t bytes, unsigned seed)
{
    static const char *const words[] = {"block", "sort",  "the",   "of",     "stream",  "quenk", "file",
                                        "data",  "and",   "a",     "rotate", "huffman", "table", "run",
                                        "zero",  "index", "order", "bit",    "byte",    "crc"};
    std::string s;
    // The last round adds at most 7 + 1 + 5 = 13 characters to a string that is at least one
    // short, so 16 spare bytes avoid a reallocation.
    s.reserve(bytes + 16);
    uint32_t x = seed * 2654435761u + 12345u;
    while (s.size() < bytes) {
        x = x * 1103515245u + 12345u;
        // The choices use shifted bits because the lowest bits of such a generator repeat after
        // very few steps.
        s += words[(x >> 16) % 20];
        s += ((x >> 8) % 13 == 0) ? '\n' : ' ';
        if ((x >> 4) % 97 == 0) s += std::to_string(x % 100000);
    }
    // Cuts the last word so that the length is exactly what was asked for.
    s.resize(bytes);
    return s;
}

// Only the usage line depends on name. The version is taken from the library, so a new version
// needs no edit here.
std::string usageText(const std::string &name)
{
    return std::string("quenk2, a block-sorting file compressor.  Version ") + QK2_qklibVersion() +
           ".\n\n   usage: " + name +
           " [flags and input files in any order]\n"
           "\n"
           "   -h --help           print this message\n"
           "   -d --decompress     force decompression\n"
           "   -z --compress       force compression\n"
           "   -k --keep           keep (don't delete) input files\n"
           "   -f --force          overwrite existing output files\n"
           "   -t --test           test compressed file integrity\n"
           "   -c --stdout         output to standard out\n"
           "   -q --quiet          suppress noncritical error messages\n"
           "   -v --verbose        be verbose (a 2nd -v gives more)\n"
           "   -L --license        display software version & license\n"
           "   -V --version        display software version & license\n"
           "   -s --small          use less memory (at most 2500k)\n"
           "   -1 .. -9            set block size to 100k .. 900k\n"
           "   --fast              alias for -1\n"
           "   --best              alias for -9\n"
           "   -T N --threads=N    use N threads (0: one per online core)\n"
           "   --progress          show a progress line on a terminal\n"
           "\n"
           "   If invoked as `quenk2', default action is to compress.\n"
           "              as `unquenk2',  default action is to decompress.\n"
           "              as `qkcat', default action is to decompress to stdout.\n"
           "\n"
           "   If no file names are given, quenk2 compresses or decompresses\n"
           "   from standard input to standard output.  You can combine\n"
           "   short flags, so `-v -4' means the same as -v4 or -4v, &c.\n"
           "\n";
}

// The two directions mirror each other: the output name of one is the input name of the other.
const FileOp fileOps[2] = {{"compress", {}, "x", "x.qk2"}, {"decompress", {"-d"}, "x.qk2", "x"}};

// The settings travel in the child's environment only, so the preloaded library never enters the
// test process.
RunOptions injected(const std::string &dir, const Injection &injection)
{
    RunOptions o;
    o.cwd = dir;
    o.env = {std::string("LD_PRELOAD=") + QUENK2_SHIM,
             "QKSHIM_DIR=" + dir,
             "QKSHIM_CALL=" + injection.calls,
             "QKSHIM_FILE=" + injection.file,
             "QKSHIM_DO=" + injection.action,
             "QKSHIM_NTH=" + std::to_string(injection.nth),
             std::string("QKSHIM_WHEN=") + (injection.after ? "after" : "before")};
    // A sanitizer runtime insists on coming first among the loaded libraries.
    const char *asan = getenv("ASAN_OPTIONS");
    // This entry replaces an inherited value in the child, so that value is carried over in front:
    // "a=1" becomes "a=1:verify_asan_link_order=0".
    o.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                    "verify_asan_link_order=0");
    return o;
}

// Asking also removes the marker, so a second call gives false until it is created again.
bool injectionFired(const std::string &dir) { return unlink((dir + "/.shim-fired").c_str()) == 0; }

void TempDirTest::SetUp()
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quenk2_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
}

// The error_code form does not throw, so a failed cleanup does not fail the test. Links are
// removed without touching their targets.
void TempDirTest::TearDown()
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// opt is a copy, so filling in cwd does not alter the caller's options, and a directory already
// set is kept.
Result TempDirTest::runHere(const std::vector<std::string> &args, RunOptions opt) const
{
    if (opt.cwd.empty()) opt.cwd = dir;
    return run(args, opt);
}

}  // namespace qt

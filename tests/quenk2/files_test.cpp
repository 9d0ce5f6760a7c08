// SPDX-License-Identifier: MIT
// Per-file behaviour of the real program: output naming, the refusals
// (suffixes, existing outputs, directories, links, devices, hard links,
// terminals, long names), and the metadata the output receives.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace qt;

namespace {

// Runs the real program as a child process and checks its exit status, the exact text on standard
// error and the files left behind. A test builds its inputs in the fixture's temporary directory,
// calls runHere, and often uses the files of one run as the input of the next, so the order of
// runs within a test matters. Two cases need more than that: start and finish allow a look at the
// output while the program still works, and runOnTerminal does its own fork, because the harness
// connects only pipes and files. Expected messages are built from the constant below.
const std::string prog = "quenk2_prog";

class Files : public TempDirTest {};

// Both directions remove their input on success, and the steps rely on it: with x still present,
// the -d run would meet an existing output and be refused.
TEST_F(Files, CompressAndDecompressFileToFile)
{
    const std::string data = pseudoText(100000);
    writeFile(path("x"), data);
    Result r = runHere({"x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(path("x")));
    ASSERT_TRUE(exists(path("x.qk2")));
    r = runHere({"-d", "x.qk2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(path("x.qk2")));
    EXPECT_EQ(readFile(path("x")), data);

    // The -d run has removed x.qk2, so its name is free again. Only -k makes both files exist
    // afterwards.
    r = runHere({"-k", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("x")));
    EXPECT_TRUE(exists(path("x.qk2")));
}

TEST_F(Files, OutputGetsModeTimesAndOwnerOfTheInput)
{
    writeFile(path("x"), pseudoText(50000));
    ASSERT_EQ(chmod(path("x").c_str(), 0640), 0);
    // The two times differ, so swapping them would show, and their nanosecond parts are not round:
    // cutting 123456789 to microseconds would give 123456000 and fail. The file system under the
    // test directory has to store nanoseconds.
    const timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("x").c_str(), times, 0), 0);
    // Giving a file to another owner normally needs root, so the owner checks depend on this call
    // having worked. The && keeps chown from being tried without root.
    const bool canChown = geteuid() == 0 && chown(path("x").c_str(), 65534, 65534) == 0;

    // An ASSERT inside a lambda returns from the lambda only, so the test goes on after a failed
    // stat.
    auto expectMeta = [&](const std::string &name) {
        struct stat st;
        ASSERT_EQ(stat(path(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec) << name;
        EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec) << name;
        EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec) << name;
        EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec) << name;
        if (canChown) {
            EXPECT_EQ(st.st_uid, 65534u) << name;
            EXPECT_EQ(st.st_gid, 65534u) << name;
        }
    };
    Result r = runHere({"x"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Nothing reads x.qk2 before this stat, since reading could move its access time. The -d run
    // that follows does read it, yet x must still show the old access time, so the program has to
    // note the time before it reads the data.
    expectMeta("x.qk2");
    r = runHere({"-d", "x.qk2"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectMeta("x");
    // Skipping comes last so that the mode and time checks have already run. A failure recorded by
    // them still counts as a failure.
    if (!canChown) GTEST_SKIP() << "owner transfer not checked: not permitted here";
}

TEST_F(Files, OutputIsOwnerOnlyUntilComplete)
{
    // A pipe as input (allowed with -f) holds the program in the middle of
    // its work while the partial output is inspected.
    ASSERT_EQ(mkfifo(path("p").c_str(), 0644), 0);
    // start does not fill in the working directory as runHere does, so it is passed here. The
    // program has to be running before the next line: opening a FIFO for writing blocks until a
    // reader has it open.
    Running run = start({"-f", "p"}, RunOptions{dir, "", {}, "", "", ""});
    const int w = open(path("p").c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    // The output may appear a moment after the FIFO is opened, so its existence is polled for
    // instead of checked once.
    ASSERT_TRUE(waitFor([&] { return exists(path("p.qk2")); }));
    const std::string data = pseudoText(300000);
    // This blocking write returns only when the last byte is in the FIFO. With the usual Linux
    // capacity of 65536 bytes, the program has by then taken at least 300000 - 65536 = 234464
    // bytes, so it is well into its work.
    ASSERT_EQ(write(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    struct stat st;
    ASSERT_EQ(stat(path("p.qk2").c_str(), &st), 0);
    // The descriptor w is still open, so the program cannot have seen end of input and the output
    // cannot be complete.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(exists(path("p"))) << "input kept while the output is incomplete";
    // Closing the only writer gives the program its end of input. It must come before finish,
    // which waits for the program to exit.
    close(w);
    const Result r = finish(run);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(path("p.qk2").c_str(), &st), 0);
    // The expected mode is that of the FIFO, which mkfifo creates as 0644 less the umask, so 022
    // fits.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the input's mode once complete";
    EXPECT_FALSE(exists(path("p")));
    RunOptions o;
    o.stdinFile = path("p.qk2");
    EXPECT_EQ(runHere({"-d"}, o).out, data);
}

TEST_F(Files, CompressedSuffixesAreRefused)
{
    // For example a.tqk2 must be refused with "already has .tqk2 suffix", naming the whole suffix
    // found and not just its last letters.
    for (const std::string suffix : {".qk2", ".qk", ".tqk2", ".tqk"}) {
        const std::string name = "a" + suffix;
        writeFile(path(name), "data");
        // Writing to standard output does not lift the refusal, so the name is tried both plain
        // and with -c.
        for (const auto &extra : std::vector<std::vector<std::string>>{{}, {"-c"}}) {
            std::vector<std::string> args = extra;
            args.push_back(name);
            Result r = runHere(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, prog + ": Input file " + name + " already has " + suffix + " suffix.\n");
            EXPECT_EQ(r.out, "");
            // The -q goes in front, so the second round runs "-q a.qk2" and then "-q -c a.qk2".
            args.insert(args.begin(), "-q");
            r = runHere(args);
            EXPECT_EQ(r.status, 1) << "quiet hides the message, not the status";
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(readFile(path(name)), "data");
        EXPECT_FALSE(exists(path(name + ".qk2")));
    }
}

TEST_F(Files, DecompressedNamesFollowTheSuffixTable)
{
    writeFile(path("src"), "payload\n");
    ASSERT_EQ(runHere({"-k", "src"}).status, 0);
    // One valid compressed stream is written under several names, so the results can differ only
    // through the name.
    const std::string compressed = readFile(path("src.qk2"));
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"a.qk2", "a"}, {"b.qk", "b"}, {"c.tqk2", "c.tar"}, {"d.tqk", "d.tar"}, {"e.dat", "e.dat.out"}};
    // A known suffix is dropped or, for the two tar forms, replaced: c.tqk2 becomes c.tar. The
    // name e.dat has none, so .out is appended and a warning printed, but the status stays 0 and
    // the input is still removed.
    for (const auto &c : cases) {
        writeFile(path(c.in), compressed);
        const Result r = runHere({"-d", c.in});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(path(c.out)), "payload\n") << c.in;
        EXPECT_FALSE(exists(path(c.in)));
        const std::string warning =
            prog + ": Can't guess original name for " + c.in + " -- using " + c.out + "\n";
        EXPECT_EQ(r.err, std::string(c.in) == "e.dat" ? warning : "") << c.in;
    }
    // The same fallback with -q still picks f.dat.out and only loses its warning.
    writeFile(path("f.dat"), compressed);
    const Result r = runHere({"-d", "-q", "f.dat"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(path("f.dat.out")), "payload\n");
}

TEST_F(Files, ExistingOutputIsKeptWithoutForceAndReplacedWithIt)
{
    writeFile(path("x"), "new data\n");
    writeFile(path("x.qk2"), "precious");
    Result r = runHere({"x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prog + ": Output file x.qk2 already exists.\n");
    EXPECT_EQ(readFile(path("x.qk2")), "precious");
    EXPECT_TRUE(exists(path("x")));
    // The text must be the same with -q, unlike the suffix refusal, which -q silences.
    r = runHere({"-q", "x"});
    EXPECT_EQ(r.err, prog + ": Output file x.qk2 already exists.\n") << "not a quiet-able message";

    r = runHere({"-f", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(path("x")));
    // With -c the input stays in place, which the -d runs below depend on.
    r = runHere({"-dc", "x.qk2"});
    EXPECT_EQ(r.out, "new data\n");

    // The forced run removed x, so it is created again with other content. "older" must survive
    // the plain -d and give way to "new data" under -df.
    writeFile(path("x"), "older");
    r = runHere({"-d", "x.qk2"});
    EXPECT_EQ(r.err, prog + ": Output file x already exists.\n");
    EXPECT_EQ(readFile(path("x")), "older");
    r = runHere({"-df", "x.qk2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("x")), "new data\n");
}

TEST_F(Files, DirectoriesAreRefusedByAllThreeOperations)
{
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    // The name d has no known suffix, yet under -d the directory message is the only output. The
    // directory must therefore be noticed before any warning about guessing a name.
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"d"}, {"-c", "d"}, {"-d", "d"}, {"-t", "d"}}) {
        const Result r = runHere(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, prog + ": Input file d is a directory.\n") << testing::PrintToString(args);
    }
    EXPECT_FALSE(exists(path("d.qk2")));
}

TEST_F(Files, LinksAndDevicesAreNotNormalFiles)
{
    writeFile(path("target"), "linked data\n");
    // The link text is relative and is resolved from the link's own directory, so it works
    // whatever the current directory is.
    ASSERT_EQ(symlink("target", path("l").c_str()), 0);
    // Taking the output with -c leaves target in place and creates no target.qk2.
    const std::string packed = runHere({"-c", "target"}).out;
    ASSERT_FALSE(packed.empty());
    writeFile(path("packed.qk2"), packed);
    ASSERT_EQ(symlink("packed.qk2", path("lz.qk2").c_str()), 0);
    // A device of the test's own: as root, a fault could otherwise remove
    // /dev/null. Without root mknod is refused, and /dev/null is out of reach.
    const std::string device =
        mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? "null" : "/dev/null";
    for (const auto &args : std::vector<std::vector<std::string>>{{"l"}, {"-d", "lz.qk2"}, {device}}) {
        const std::string &name = args.back();
        Result r = runHere(args);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, prog + ": Input file " + name + " is not a normal file.\n");
        std::vector<std::string> quiet = args;
        quiet.insert(quiet.begin(), "-q");
        r = runHere(quiet);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, "") << name;
        // exists looks at the link itself and not at what it points to, so this proves that the
        // refused link was not removed. A name starting with a slash is used as it is, since path
        // would put it under the test directory.
        EXPECT_TRUE(exists(name[0] == '/' ? name : path(name))) << name;
    }
    EXPECT_FALSE(exists(path("l.qk2")));
    EXPECT_FALSE(exists(path("lz")));
    EXPECT_FALSE(exists(path("null.qk2")));
    EXPECT_EQ(readFile(path("packed.qk2")), packed);

    // With -c no such check is made; with -f the check is skipped.
    Result r = runHere({"-c", "l"});
    // The link is followed when reading: what comes out unpacks to the content of target.
    EXPECT_EQ(r.status, 0) << r.err;
    RunOptions o;
    o.stdinData = r.out;
    EXPECT_EQ(runHere({"-d"}, o).out, "linked data\n");
    r = runHere({"-f", "l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("l.qk2")));
    EXPECT_EQ(readFile(path("target")), "linked data\n") << "the link's target is never touched";
}

// The message counts the other names, one less than the file's link count: x and y give "1 other
// link", and adding z gives "2 other links", with the plural. The refusal is not hidden by -q.
TEST_F(Files, HardLinksAreRefusedWithTheirCount)
{
    writeFile(path("x"), "hard linked\n");
    ASSERT_EQ(link(path("x").c_str(), path("y").c_str()), 0);
    Result r = runHere({"x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prog + ": Input file x has 1 other link.\n");
    ASSERT_EQ(link(path("x").c_str(), path("z").c_str()), 0);
    r = runHere({"x"});
    EXPECT_EQ(r.err, prog + ": Input file x has 2 other links.\n");
    r = runHere({"-q", "x"});
    EXPECT_EQ(r.err, prog + ": Input file x has 2 other links.\n");
    EXPECT_FALSE(exists(path("x.qk2")));

    // With -c the input is not removed, so the link count does not matter. With -f the name x goes
    // away, but the data lives on under y and z.
    r = runHere({"-c", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = runHere({"-f", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(path("x")));
    EXPECT_EQ(readFile(path("y")), "hard linked\n");
}

TEST_F(Files, MissingInputsAreRefusedAndTheNextFileIsProcessed)
{
    writeFile(path("x"), "present\n");
    Result r = runHere({"nope", "x"});
    // The status stays 1 although the second file succeeds: an earlier failure is not overwritten
    // by a later success.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prog + ": Can't open input file nope: No such file or directory.\n");
    EXPECT_TRUE(exists(path("x.qk2")));
    r = runHere({"-d", "nope.qk2"});
    EXPECT_EQ(r.err, prog + ": Can't open input file nope.qk2: No such file or directory.\n");
    EXPECT_EQ(r.status, 1);
    r = runHere({"-t", "nope.qk2"});
    // With -t the message says "input" where the other modes say "input file". The difference is
    // expected here, so the texts cannot be merged.
    EXPECT_EQ(r.err, prog + ": Can't open input nope.qk2: No such file or directory.\n");
    EXPECT_EQ(r.status, 1);
    r = runHere({"-dc", "nope.qk2"});
    EXPECT_EQ(r.err, prog + ": Can't open input file nope.qk2: No such file or directory.\n");
}

TEST_F(Files, NameOver1024CharactersEndsTheRun)
{
    writeFile(path("later"), "not reached\n");
    // 1025 is the smallest length over the limit. Unlike a missing file, it stops the whole run,
    // so the file named after it must stay uncompressed.
    const std::string name(1025, 'n');
    const Result r = runHere({name, "later"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quenk2: file name\n`" + name +
                         "'\nis suspiciously (more than 1024 chars) long.\n"
                         "Try using a reasonable file name instead.  Sorry! :-)\n");
    EXPECT_FALSE(exists(path("later.qk2")));

    // 1024 characters pass the check (and then fail as a missing file).
    const std::string ok(1024, 'm');
    // Both lengths end with status 1, so only the message text tells them apart.
    const Result r2 = runHere({ok});
    EXPECT_EQ(r2.status, 1);
    EXPECT_EQ(r2.err.find("suspiciously"), std::string::npos);
}

TEST_F(Files, ProgressLinesArePaddedToTheLongestName)
{
    writeFile(path("a"), "");
    writeFile(path("longername12"), pseudoText(1000));
    const Result r = runHere({"-v", "a", "longername12"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The longest name has 12 characters and "a" has 1, so 12 - 1 = 11 spaces of padding follow
    // the colon and its space. The empty input yields the "no data compressed" text.
    const std::string first = "  a: " + std::string(11, ' ') + " no data compressed.\n";
    EXPECT_EQ(r.err.substr(0, first.size()), first);
    EXPECT_NE(r.err.find("\n  longername12: "), std::string::npos) << r.err;
}

// Runs the program with a pseudo-terminal as standard input and/or output;
// returns what the program wrote to the terminal in `terminalOutput`.
Result runOnTerminal(const std::vector<std::string> &args, const std::string &cwd, bool stdinTty,
                     bool stdoutTty, const std::string &stdinFile, std::string *terminalOutput = nullptr)
{
    // The master side stays with the test, and the slave side becomes the program's standard
    // input, output or both. Output that is not sent to the terminal goes to /dev/null and is
    // lost, so a caller can examine only the terminal text, standard error and the status.
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);  // no newline translation of what the program writes
    tcsetattr(slave, TCSANOW, &t);
    int errP[2];
    if (pipe(errP) != 0) throw std::runtime_error("pipe");
    int emptyP[2];  // standard input at end at once, when neither terminal nor file
    if (pipe(emptyP) != 0) throw std::runtime_error("pipe");
    close(emptyP[1]);
    std::vector<std::string> argvStore = {programPath()};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    // These pointers refer into argvStore, which must not change or go away before execv.
    std::vector<char *> argv;
    for (auto &a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        // The terminal wins over a file, and a file over the empty pipe. The file is opened after
        // chdir, so a relative name would be looked up in cwd.
        const int in = stdinTty ? slave : stdinFile.empty() ? emptyP[0] : open(stdinFile.c_str(), O_RDONLY);
        const int out = stdoutTty ? slave : open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(errP[1], 2);
        for (int fd = 3; fd < 256; ++fd) close(fd);
        unsetenv("QUENK2");
        unsetenv("QUENK");
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends. If errP[1] stayed open here, standard
    // error would never reach its end and the loop below would not stop.
    close(slave);
    close(errP[1]);
    close(emptyP[0]);
    Result r;
    std::string tty;
    // Drain both while the program runs, so a full terminal buffer cannot block it.
    bool errOpen = true;
    // The loop runs until standard error closes, which normally means that the program has exited.
    while (errOpen) {
        pollfd fds[2] = {{errP[0], POLLIN, 0}, {master, POLLIN, 0}};
        poll(fds, 2, 100);
        char buf[4096];
        if (fds[0].revents != 0) {
            const ssize_t n = read(errP[0], buf, sizeof buf);
            if (n > 0)
                r.err.append(buf, size_t(n));
            else
                errOpen = false;
        }
        // Once the program has closed the slave, poll may report a hang-up without data, so only
        // POLLIN leads to a read here.
        if (fds[1].revents & POLLIN) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) tty.append(buf, size_t(n));
        }
    }
    int ws;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    // Text may still sit in the terminal buffer after the loop. Non-blocking mode lets the last
    // reads end with an error once it is empty, instead of waiting for more.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) tty.append(buf, size_t(n));
    close(master);
    close(errP[0]);
    if (terminalOutput != nullptr) *terminalOutput = tty;
    return r;
}

TEST_F(Files, CompressedDataNeverGoesToOrComesFromATerminal)
{
    writeFile(path("x"), "terminal test\n");
    const std::string writeRefusal = prog + ": I won't write compressed data to a terminal.\n" + prog +
                                     ": For help, type: `" + prog + " --help'.\n";
    const std::string readRefusal = prog + ": I won't read compressed data from a terminal.\n" + prog +
                                    ": For help, type: `" + prog + " --help'.\n";
    std::string tty;
    // The empty terminal text matters as much as the message: not one compressed byte may get out
    // before the refusal.
    Result r = runOnTerminal({}, dir, false, true, path("x"), &tty);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, writeRefusal);
    EXPECT_EQ(tty, "");
    r = runOnTerminal({"-c", "x"}, dir, false, true, "", &tty);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, writeRefusal);
    EXPECT_EQ(tty, "");
    r = runOnTerminal({"-d"}, dir, true, false, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, readRefusal);
    r = runOnTerminal({"-t"}, dir, true, false, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, readRefusal);
    EXPECT_EQ(readFile(path("x")), "terminal test\n");

    // Decompressed data may go to a terminal, and a file-to-file run does not care.
    ASSERT_EQ(runHere({"x"}).status, 0);
    // This compares exactly because the terminal is in raw mode; otherwise the final newline would
    // arrive as a carriage return and a newline.
    r = runOnTerminal({"-dc", "x.qk2"}, dir, true, true, "", &tty);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tty, "terminal test\n");
    // x.qk2 is still there after -dc, and x was removed when it was compressed, so nothing stands
    // in the way of this output.
    r = runOnTerminal({"-d", "x.qk2"}, dir, true, true, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("x")), "terminal test\n");
}

}  // namespace

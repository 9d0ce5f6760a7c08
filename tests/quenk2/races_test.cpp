// SPDX-License-Identifier: MIT
// A rival who can write to the directory the program works in swaps names
// under it: at a chosen call the injection helper moves a symbolic link or
// another file of the user's onto the input or the output. Whatever the
// moment, no other file is read, copied, changed or removed, and the report
// says what happened. Also: a pipe given as input is refused without waiting.
#include "harness.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;
namespace fs = std::filesystem;

namespace {

const std::string prog = "quenk2_prog";
const std::string secret = "the user's secret\n";

class Races : public TempDirTest {
  protected:
    const std::string data = pseudoText(60000, 9);

    std::string decompressed(const std::string &name) const
    {
        RunOptions o;
        o.stdinFile = path(name);
        return runHere({"-d"}, o).out;
    }

    // An empty directory with the input of `op`, holding `data` or its compressed form.
    void freshInput(const FileOp &op)
    {
        for (const auto &e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        if (op.in == "x") {
            writeFile(path("x"), data);
        } else {
            RunOptions o;
            o.stdinData = data;
            writeFile(path(op.in), runHere({}, o).out);
        }
        ASSERT_EQ(chmod(path(op.in).c_str(), 0644), 0);
    }

    // The output of `op`, if it is there as a regular file, holds exactly `data`.
    void expectOutputIntactIfPresent(const FileOp &op) const
    {
        struct stat st;
        if (lstat(path(op.out).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        EXPECT_TRUE((op.in == "x" ? decompressed(op.out) : readFile(path(op.out))) == data);
    }

    Result runInjected(const FileOp &op, const Injection &injection) const
    {
        std::vector<std::string> args = op.flags;
        args.push_back(op.in);
        return run(args, injected(dir, injection));
    }
};

// `secret` in a file of mode 0600 and a link "swap" to it, ready to be moved onto a name.
void plantSecret(const std::string &dir)
{
    writeFile(dir + "/secret", secret);
    ASSERT_EQ(chmod((dir + "/secret").c_str(), 0600), 0);
    ASSERT_EQ(symlink("secret", (dir + "/swap").c_str()), 0);
}

void expectSecretUntouched(const std::string &dir)
{
    struct stat st;
    ASSERT_EQ(lstat((dir + "/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(dir + "/secret"), secret);
}

TEST_F(Races, AnInputSwappedForALinkIsNeverReadWhateverTheMoment)
{
    const std::set<std::string> allowed = {
        "", prog + ": Input file x is not a normal file.\n",
        prog + ": Input file x.qk2 is not a normal file.\n",
        prog + ": Input file x is no longer the file that was read; not removing it.\n",
        prog + ": Input file x.qk2 is no longer the file that was read; not removing it.\n"};
    for (const FileOp &op : fileOps) {
        // Every call that names the input, in turn, until the run has no further one.
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(op.name) + ", swapped at name call " + std::to_string(nth));
            freshInput(op);
            plantSecret(dir);
            const Result r = runInjected(op, {"open,stat,remove", op.in, "rename:swap", nth});
            const bool fired = injectionFired(dir);
            expectSecretUntouched(dir);
            for (const auto &e : fs::directory_iterator(dir)) {
                if (!fs::is_regular_file(e.symlink_status()) || e.path().filename() == "secret") continue;
                const std::string content = readFile(e.path().string());
                EXPECT_NE(content, secret) << e.path();
                if (content.rfind("QKh", 0) == 0) {
                    EXPECT_NE(decompressed(e.path().filename()), secret) << e.path();
                }
            }
            expectOutputIntactIfPresent(op);
            EXPECT_EQ(r.status, r.err.empty() ? 0 : 1) << r.err;
            EXPECT_EQ(allowed.count(r.err), 1u) << r.err;
            if (nth == 1) {
                EXPECT_TRUE(fired) << "the first name call is the opening of the input";
            }
            if (!fired || nth > 40) break;
        }
    }
}

TEST_F(Races, AnOutputSwappedForALinkNeverPassesWritesOrMetadataOn)
{
    const struct {
        const char *moment;
        Injection injection;  // file filled in per operation
        int status;
        const char *err;  // after the program name; %s is the output name
    } moments[] = {
        {"at its creation",
         {"create", "", "rename:swap"},
         1,
         ": Can't create output file %s: File exists.\n"},
        {"between its close and its metadata", {"fclose", "", "rename:swap", 1, true}, 0, ""},
    };
    for (const FileOp &op : fileOps) {
        for (const auto &m : moments) {
            SCOPED_TRACE(std::string(op.name) + ", output swapped " + m.moment);
            freshInput(op);
            ASSERT_EQ(chmod(path(op.in).c_str(), 0666), 0);
            plantSecret(dir);
            const timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path("secret").c_str(), times, 0), 0);
            Injection injection = m.injection;
            injection.file = op.out;
            const Result r = runInjected(op, injection);
            EXPECT_TRUE(injectionFired(dir));
            expectSecretUntouched(dir);
            struct stat st;
            ASSERT_EQ(stat(path("secret").c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
            EXPECT_EQ(r.status, m.status) << r.err;
            char err[256] = "";
            if (*m.err != '\0') snprintf(err, sizeof err, m.err, op.out.c_str());
            EXPECT_EQ(r.err, *m.err == '\0' ? "" : prog + err);
            if (m.status != 0) {
                EXPECT_TRUE(readFile(path(op.in)) != "") << "a refused input stays";
            }
        }
    }
}

TEST_F(Races, AFileMovedOntoTheInputIsNotRemoved)
{
    const std::string other = "another file of the user's\n";
    for (const FileOp &op : fileOps) {
        SCOPED_TRACE(op.name);
        freshInput(op);
        writeFile(path("other"), other);
        // Once the input has been read to its end and closed, before its removal.
        const Result r = runInjected(op, {"fclose", op.in, "rename:other", 1, true});
        EXPECT_TRUE(injectionFired(dir));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, prog + ": Input file " + op.in +
                             " is no longer the file that was read; not removing it.\n");
        EXPECT_EQ(readFile(path(op.in)), other);
        ASSERT_TRUE(exists(path(op.out)));
        expectOutputIntactIfPresent(op);
    }
}

TEST_F(Races, APipeAsInputIsRefusedWithoutWaitingForAWriter)
{
    for (const FileOp &op : fileOps) {
        SCOPED_TRACE(op.name);
        ASSERT_EQ(mkfifo(path(op.in).c_str(), 0644), 0);
        Running running = start(op.flags.empty() ? std::vector<std::string>{op.in}
                                                 : std::vector<std::string>{op.flags[0], op.in},
                                RunOptions{dir, "", {}, "", "", ""});
        pollfd p = {running.errFd, POLLIN, 0};
        const bool answered = poll(&p, 1, 20000) == 1;
        if (!answered) kill(running.pid, SIGKILL);
        const Result r = finish(running);
        EXPECT_TRUE(answered) << "the program waited for a writer";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, prog + ": Input file " + op.in + " is not a normal file.\n");
        EXPECT_FALSE(exists(path(op.out)));
        unlink(path(op.in).c_str());
    }
}

}  // namespace

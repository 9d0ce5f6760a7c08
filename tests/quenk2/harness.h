// SPDX-License-Identifier: MIT
// Test harness for driving the real quenk2_prog binary: runs it in a child
// process with chosen arguments, environment, standard input and output,
// collects standard error and the exit status, and gives each test a fresh
// temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qt {

// Path of the program under test and of the directory holding its links.
std::string programPath();
std::string programDir();

struct Result {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // terminating signal, or 0
    std::string out;  // standard output (empty when it went to a file)
    std::string err;  // standard error
};

struct RunOptions {
    std::string cwd;               // working directory; empty: the test's directory
    std::string program;           // path to execute; empty: programPath()
    std::vector<std::string> env;  // extra "NAME=value" words; QUENK2 and QUENK are cleared first
    std::string stdinData;         // fed through a pipe unless stdinFile is set
    std::string stdinFile;         // file opened as standard input
    std::string stdoutFile;        // file (created/truncated) as standard output
};

struct Running {
    pid_t pid = -1;
    int errFd = -1;  // read end of the child's standard error
};

// Starts the program without waiting (standard input from stdinFile or an
// empty pipe, standard output to stdoutFile or /dev/null).
Running start(const std::vector<std::string> &args, const RunOptions &opt);
Result finish(Running &r);

Result run(const std::vector<std::string> &args, const RunOptions &opt = {});

// Runs `script` with /bin/sh -c in `cwd`; QUENK2_PROG in its environment names the program.
Result shell(const std::string &script, const std::string &cwd);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &data);
bool exists(const std::string &path);                     // without following a final symbolic link
std::string pseudoText(size_t bytes, unsigned seed = 1);  // compressible, varied text
// Polls `cond` every 10 ms until it holds (true) or `seconds` have passed (false).
bool waitFor(const std::function<bool()> &cond, int seconds = 60);
std::string usageText(const std::string &name);

// One file compressed (x into x.qk2) or decompressed (x.qk2 into x): the
// tests of file races and leftovers run each case both ways.
struct FileOp {
    const char *name;
    std::vector<std::string> flags;
    std::string in, out;
};
extern const FileOp fileOps[2];

// One injected moment for the helper preloaded into the program (shim.cpp):
// at the `nth` call of the kinds in `calls` concerning `file`, before or
// after it, do `action` ("rename:NAME", "fail:ERRNO", "signal:A,B").
struct Injection {
    std::string calls;
    std::string file;
    std::string action;
    int nth = 1;
    bool after = false;
};

// Run options for the program in `dir` with the injection in place.
RunOptions injected(const std::string &dir, const Injection &injection);
// Whether the injected moment came in the last run in `dir` (and forgets it).
bool injectionFired(const std::string &dir);

// Fixture: a fresh temporary directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir + "/" + name; }
    Result runHere(const std::vector<std::string> &args, RunOptions opt = {}) const;
    std::string dir;
};

}  // namespace qt

// SPDX-License-Identifier: MIT
// Failure paths of the real program: damaged, truncated and non-compressed
// inputs, trailing garbage, the unprocessed-files warning, signals during a
// run, and write failures (a full device, a small full file system). Each
// checks the messages, the exit status, that an incomplete output is gone
// and that the input is intact.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;

namespace {

const std::string prog = "quenk2_prog";

// Follows the "Input file" line when compressed data turns out damaged or cut short, unless -q is
// given. Its closing blank line separates it from the deletion message.
const std::string advice = "\nIt is possible that the compressed file(s) have become corrupted.\n"
                           "You can use the -tvv option to test integrity of such files.\n\n"
                           "You can use the `quenk2recover' program to attempt to recover\n"
                           "data from undamaged sections of corrupted files.\n\n";

// The shorter text printed after a failed -t; it too disappears under -q.
const std::string recoveryHint = "\nYou can use the `quenk2recover' program to attempt to recover\n"
                                 "data from undamaged sections of corrupted files.\n\n";

// Returns -1 for a file that cannot be examined, so a wait for a size above zero covers both a
// file not yet created and one still empty.
off_t sizeOf(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

class Failures : public TempDirTest {
  protected:
    // Writes `name` holding the compressed form of `data`.
    std::string makeCompressed(const std::string &name, const std::string &data)
    {
        // Compresses through standard input, so no uncompressed file is left next to the result.
        // The stream is also returned, for callers that damage it, cut it or join it to others.
        RunOptions o;
        o.stdinData = data;
        const Result r = runHere({}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        writeFile(path(name), r.out);
        return r.out;
    }
};

TEST_F(Failures, CorruptDataIsReportedAndThePartialOutputDeleted)
{
    std::string z = makeCompressed("x.qk2", pseudoText(400000));
    // Flips a single bit in the middle. The length stays the same and the header is untouched, so
    // the fault shows up as an integrity error rather than as an early end or a foreign file.
    z[z.size() / 2] ^= 0x10;
    writeFile(path("x.qk2"), z);

    Result r = runHere({"-d", "x.qk2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "\n" + prog +
                  ": Data integrity error when decompressing.\n\tInput file = x.qk2, output file = x\n" +
                  advice + prog + ": Deleting output file x, if it exists.\n");
    EXPECT_FALSE(exists(path("x")));
    EXPECT_EQ(readFile(path("x.qk2")), z);

    // Quiet mode keeps the first line and drops the file names, the advice and the deletion
    // message, but the partial output is removed all the same.
    r = runHere({"-q", "-d", "x.qk2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "\n" + prog + ": Data integrity error when decompressing.\n");
    EXPECT_FALSE(exists(path("x")));

    r = runHere({"-t", "x.qk2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, prog + ": x.qk2: data integrity (CRC) error in data\n" + recoveryHint);
    // With -v the padded file name takes the place of the program name at the start of the line.
    r = runHere({"-tv", "x.qk2"});
    EXPECT_EQ(r.err, "  x.qk2:   data integrity (CRC) error in data\n" + recoveryHint);
    r = runHere({"-tq", "x.qk2"});
    EXPECT_EQ(r.status, 2) << "quiet hides the hint, not the failure";
    EXPECT_EQ(r.err, prog + ": x.qk2: data integrity (CRC) error in data\n");
    EXPECT_EQ(readFile(path("x.qk2")), z);
}

TEST_F(Failures, TruncatedDataIsReportedAndThePartialOutputDeleted)
{
    const std::string z = makeCompressed("x.qk2", pseudoText(400000));
    // Half the stream still has a valid header, so decompression starts and then runs out of
    // input.
    writeFile(path("x.qk2"), z.substr(0, z.size() / 2));
    // No system call failed, so no system reason (which would be stale) follows.
    const std::string endsUnexpectedly =
        "\n" + prog +
        ": Compressed file ends unexpectedly;\n\tperhaps it is corrupted?  *Possible* reason follows.\n";
    Result r = runHere({"-d", "x.qk2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, endsUnexpectedly + "\tInput file = x.qk2, output file = x\n" + advice + prog +
                         ": Deleting output file x, if it exists.\n");
    EXPECT_FALSE(exists(path("x")));
    // With standard output as the target there is no file to remove, so the text ends after the
    // advice without a deletion line.
    r = runHere({"-dc", "x.qk2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, endsUnexpectedly + "\tInput file = x.qk2, output file = (stdout)\n" + advice);

    // Quiet mode is stricter here than for an integrity error, which still prints its first line.
    r = runHere({"-q", "-d", "x.qk2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "") << "nothing at all under -q, not even the system's error line";
    EXPECT_FALSE(exists(path("x")));
    EXPECT_EQ(readFile(path("x.qk2")), z.substr(0, z.size() / 2));

    r = runHere({"-t", "x.qk2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, prog + ": x.qk2: file ends unexpectedly\n" + recoveryHint);

    // Zero bytes lack even a header, yet the expected text is that of a stream cut in the middle
    // and not the one for a foreign file.
    writeFile(path("empty.qk2"), "");
    r = runHere({"-d", "empty.qk2"});
    EXPECT_EQ(r.status, 2) << "an empty input is a truncated stream";
    EXPECT_EQ(r.err, endsUnexpectedly + "\tInput file = empty.qk2, output file = empty\n" + advice + prog +
                         ": Deleting output file empty, if it exists.\n");
    EXPECT_FALSE(exists(path("empty")));
    r = runHere({"-t", "empty.qk2"});
    EXPECT_EQ(r.err, prog + ": empty.qk2: file ends unexpectedly\n" + recoveryHint);
}

TEST_F(Failures, NonCompressedInputKeepsTheInputAndEndsWithTwo)
{
    writeFile(path("x.dat"), "plain text, not compressed\n");
    const std::string good = makeCompressed("y.qk2", "good\n");
    // x.dat has no known suffix, so the output name is made by adding ".out". The foreign file
    // does not end the run, and the success of y.qk2 after it does not reset the status of 2.
    Result r = runHere({"-d", "x.dat", "y.qk2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, prog + ": Can't guess original name for x.dat -- using x.dat.out\n" + prog +
                         ": x.dat is not a quenk2 file.\n");
    EXPECT_FALSE(exists(path("x.dat.out")));
    EXPECT_EQ(readFile(path("x.dat")), "plain text, not compressed\n");
    EXPECT_EQ(readFile(path("y")), "good\n") << "the next file is still processed";

    // With -v and -q together the per-file line remains, while the warning about the guessed name
    // is dropped.
    r = runHere({"-dvq", "x.dat"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "  x.dat:   not a quenk2 file.\n");
    r = runHere({"-dc", "x.dat"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Testing words the same failure differently and adds the recovery hint.
    r = runHere({"-t", "x.dat"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, prog + ": x.dat: bad magic number (file not created by quenk2)\n" + recoveryHint);

    // A refusal (1) before and after cannot lower the final status.
    r = runHere({"-d", "missing.qk2", "x.dat", "missing2.qk2"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(Failures, ForcedDecompressionPassesNonCompressedDataThrough)
{
    const std::string plain = pseudoText(12000);  // longer than one read-ahead buffer
    writeFile(path("x.dat"), plain);
    // With -f and standard output, input that is not a compressed stream is copied unchanged and
    // counts as a success.
    Result r = runHere({"-dcf", "x.dat"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain);

    // Also from a pipe, which cannot be rewound.
    RunOptions o;
    o.stdinData = plain;
    r = runHere({"-dcf"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain);
    // Three bytes are fewer than the four of a stream header, so the bytes read while looking for
    // it have to reach the output as well.
    o.stdinData = "hi\n";
    r = runHere({"-dcf"}, o);
    EXPECT_EQ(r.out, "hi\n");
    // Compressed data read through a pipe under -f still decompresses.
    o.stdinData = makeCompressed("p.qk2", plain) + makeCompressed("q.qk2", "second\n");
    r = runHere({"-dcf"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain + "second\n");

    // The same pass-through into a file, under the name with ".out" added.
    r = runHere({"-df", "x.dat"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("x.dat.out")), plain);
}

TEST_F(Failures, TrailingGarbageIsIgnoredWithAWarning)
{
    // The file "tmp" is a by-product; the returned stream is what the test extends.
    const std::string z = makeCompressed("tmp", "the data\n");
    writeFile(path("y.qk2"), z + "garbage after the stream");
    // Keeping the input lets the later runs work on the same damaged file. The garbage brings a
    // warning but leaves the status at 0.
    Result r = runHere({"-dk", "y.qk2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "\n" + prog + ": y.qk2: trailing garbage after EOF ignored\n");
    EXPECT_EQ(readFile(path("y")), "the data\n");
    // Removes the result so that the quiet run has to create it again, which makes the check of
    // its contents meaningful.
    unlink(path("y").c_str());
    r = runHere({"-dkq", "y.qk2"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(path("y")), "the data\n");

    r = runHere({"-t", "y.qk2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, prog + ": y.qk2: trailing garbage after EOF ignored\n");
    r = runHere({"-tq", "y.qk2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, prog + ": y.qk2: ") << "the prefix comes before the error is known";

    // With force the trailing bytes are still ignored, not the whole input copied again.
    r = runHere({"-dcf", "y.qk2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "the data\n");
    EXPECT_EQ(r.err, "\n" + prog + ": y.qk2: trailing garbage after EOF ignored\n");
}

TEST_F(Failures, ConcatenatedStreamsDecompressInTurn)
{
    const std::string a = pseudoText(300000, 1), b = pseudoText(7000, 2);
    const std::string za = makeCompressed("a.qk2", a);
    const std::string zb = makeCompressed("b.qk2", b);
    // Two different texts in the order a, b, a would show a stream that was skipped, repeated or
    // swapped.
    writeFile(path("ab.qk2"), za + zb + za);
    Result r = runHere({"-t", "ab.qk2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = runHere({"-d", "ab.qk2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("ab")), a + b + a);
    RunOptions o;
    o.stdinData = zb + zb;
    // Repeats the check on standard input with the small-memory flag.
    r = runHere({"-d", "-s"}, o);
    EXPECT_EQ(r.out, b + b);
}

TEST_F(Failures, UnprocessedFilesAreCountedAfterAFatalError)
{
    std::vector<std::string> names;
    for (int i = 1; i <= 5; ++i) {
        names.push_back("f");  // appended piecewise: GCC 12 warns falsely on the chained operator+
        names.back() += std::to_string(i);
        names.back() += ".qk2";
        makeCompressed(names.back(), pseudoText(5000, unsigned(i)));
    }
    const std::string z2 = readFile(path("f2.qk2"));
    // Drops the last 20 bytes of the second file, so f1 decompresses normally and f2 ends the run.
    // The file that failed counts as processed, which leaves 5 - 2 = 3.
    writeFile(path("f2.qk2"), z2.substr(0, z2.size() - 20));
    std::vector<std::string> args = {"-d"};
    args.insert(args.end(), names.begin(), names.end());
    Result r = runHere(args);
    EXPECT_EQ(r.status, 2);
    const std::string warning = prog + ": WARNING: some files have not been processed:\n" + prog +
                                ":    5 specified on command line, 3 not processed yet.\n\n";
    // Guards the subtraction below, which would wrap round if the text were shorter than the
    // warning.
    ASSERT_GE(r.err.size(), warning.size());
    EXPECT_EQ(r.err.substr(r.err.size() - warning.size()), warning);
    EXPECT_EQ(readFile(path("f1")), pseudoText(5000, 1));
    // f2 is in the list because its partial output must be deleted; the other three were never
    // started, and the next line checks that their inputs remain.
    for (const char *n : {"f2", "f3", "f4", "f5"}) EXPECT_FALSE(exists(path(n))) << n;
    for (const char *n : {"f3.qk2", "f4.qk2", "f5.qk2"}) EXPECT_TRUE(exists(path(n))) << n;

    // The first run replaced f1.qk2 by f1. Undoing that gives the quiet run the same starting
    // point, so it stops at f2 again.
    ASSERT_EQ(unlink(path("f1").c_str()), 0);
    makeCompressed("f1.qk2", pseudoText(5000, 1));
    args.insert(args.begin(), "-q");
    r = runHere(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");

    // One file given and one processed leaves nothing to count, so the warning does not appear.
    r = runHere({"-d", "f2.qk2"});
    EXPECT_EQ(r.err.find("not been processed"), std::string::npos) << "nothing left with a single file";
}

// One signal scenario. The flags go before the file name on the command line, and leaving them out
// gives a run with default threading.
struct SignalCase {
    int sig;
    const char *name;
    int times;  // a repeated signal may be handled by either path; the outcome is the same
    std::vector<std::string> flags = {};  // e.g. threads, which must not change the outcome
};

// GoogleTest finds this overload through the parameter's namespace and prints the readable name in
// place of the raw bytes.
void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

// Adds the parameter to the failure fixture, so that the scenarios share one test body.
class Signals : public Failures, public testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, DuringCompressionOfALargeFileDeleteTheOutputAndExitOne)
{
    // 48 MiB, large enough that compression is meant to be still under way when the signal
    // arrives.
    const std::string data = pseudoText(48u << 20, 7);
    writeFile(path("big"), data);
    std::vector<std::string> args = GetParam().flags;
    args.push_back("big");
    Running run = start(args, RunOptions{dir, "", {}, "", "", ""});
    // Once the output has a size above zero the program is in the middle of its work and has
    // something to delete; a signal sent earlier could arrive before the output exists.
    ASSERT_TRUE(waitFor([&] { return sizeOf(path("big.qk2")) > 0; }));
    // A child that has ended keeps its process number until it is waited for, so the second kill
    // can succeed even if the first has already ended the program.
    for (int i = 0; i < GetParam().times; ++i) ASSERT_EQ(kill(run.pid, GetParam().sig), 0);
    const Result r = finish(run);
    EXPECT_EQ(r.status, 1) << r.err;
    // The text is expected once, also in the cases that send the signal twice.
    EXPECT_EQ(r.err, "\n" + prog + ": Control-C or similar caught, quitting.\n" + prog +
                         ": Deleting output file big.qk2, if it exists.\n");
    EXPECT_FALSE(exists(path("big.qk2")));
    EXPECT_EQ(sizeOf(path("big")), off_t(data.size()));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 48 MiB into the log.
    EXPECT_TRUE(readFile(path("big")) == data) << "input intact";
}

// The function at the end turns each name into part of the test's name, so the names must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Quenk2, Signals,
                         testing::Values(SignalCase{SIGINT, "Interrupt", 1},
                                         SignalCase{SIGTERM, "Terminate", 1}, SignalCase{SIGHUP, "HangUp", 1},
                                         SignalCase{SIGINT, "InterruptTwice", 2},
                                         SignalCase{SIGINT, "InterruptThreaded", 1, {"-T4"}},
                                         SignalCase{SIGTERM, "TerminateThreaded", 1, {"-T3"}},
                                         SignalCase{SIGHUP, "HangUpThreaded", 1, {"--threads=2"}},
                                         SignalCase{SIGINT, "InterruptTwiceThreaded", 2, {"-T4"}}),
                         [](const testing::TestParamInfo<SignalCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(Failures, SignalsDuringThreadedDecompressionDeleteTheOutputAndExitOne)
{
    const std::string data = pseudoText(48u << 20, 8);
    writeFile(path("big"), data);
    // Compressing replaces big by big.qk2. From then on, a file called big can come from nothing
    // but the decompression under test.
    ASSERT_EQ(runHere({"-T4", "big"}).status, 0);
    const std::string compressed = readFile(path("big.qk2"));
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Running run = start({"-dT4", "big.qk2"}, RunOptions{dir, "", {}, "", "", ""});
        ASSERT_TRUE(waitFor([&] { return sizeOf(path("big")) > 0; }));
        ASSERT_EQ(kill(run.pid, sig), 0);
        const Result r = finish(run);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "\n" + prog + ": Control-C or similar caught, quitting.\n" + prog +
                             ": Deleting output file big, if it exists.\n");
        // This is also the starting condition of the next turn: a leftover file would satisfy its
        // wait before the program had written anything.
        EXPECT_FALSE(exists(path("big")));
        EXPECT_TRUE(readFile(path("big.qk2")) == compressed) << "input intact";
    }
}

// Starts the program on a named pipe and returns once it has opened it; the
// pipe's write end is returned in `writer` and kept open, so the program
// waits for more input for as long as the test likes.
Running startOnPipe(const std::string &dir, const std::vector<std::string> &args, int &writer,
                    const std::string &stdoutFile = "")
{
    // The open below blocks until some process opens the pipe for reading, and that is what ties
    // the return to the program's progress. The pipe "p" must exist in `dir` beforehand. A failed
    // open leaves -1 in `writer`, which the callers check.
    Running run = start(args, RunOptions{dir, "", {}, "", "", stdoutFile});
    writer = open((dir + "/p").c_str(), O_WRONLY);
    return run;
}

// The program may open the named pipe once to look at it and close it again
// before opening it for reading; a write that falls in between meets no reader.
// Retry such writes instead of dying of the broken pipe.
ssize_t writeToPipe(int w, const void *data, size_t n)
{
    // With the signal ignored, a write without a reader returns -1 with EPIPE. The setting applies
    // to the whole test process and stays after the return.
    signal(SIGPIPE, SIG_IGN);
    // At most 500 tries 10 ms apart, about five seconds. Success, a short write and any error
    // other than EPIPE are returned at once.
    for (int tries = 0; tries < 500; ++tries) {
        const ssize_t r = write(w, data, n);
        if (r >= 0 || errno != EPIPE) return r;
        usleep(10000);
    }
    return -1;
}

TEST_F(Failures, SignalsAreActedOnWhileWaitingForInput)
{
    ASSERT_EQ(mkfifo(path("p").c_str(), 0644), 0);
    int w;
    Running run = startOnPipe(dir, {"-fq", "p"}, w);
    ASSERT_GE(w, 0);
    // Waiting for the output file makes sure the program has got past opening its files, so there
    // is something for the signal to clean up.
    ASSERT_TRUE(waitFor([&] { return exists(path("p.qk2")); }));
    // Three bytes do not fill a block, and the write end stays open, so the program sits waiting
    // for more input when the signal comes.
    ASSERT_EQ(writeToPipe(w, "abc", 3), 3);
    ASSERT_EQ(kill(run.pid, SIGINT), 0);
    const Result r = finish(run);
    // Closed after the program has ended: closing earlier would signal the end of the input and
    // let the compression finish normally.
    close(w);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\n" + prog + ": Control-C or similar caught, quitting.\n") << "quiet: no deleting line";
    EXPECT_FALSE(exists(path("p.qk2")));
}

TEST_F(Failures, OutputStaysWhenTheInputHasVanished)
{
    ASSERT_EQ(mkfifo(path("p").c_str(), 0644), 0);
    int w;
    Running run = startOnPipe(dir, {"-fq", "p"}, w);
    ASSERT_GE(w, 0);
    ASSERT_TRUE(waitFor([&] { return exists(path("p.qk2")); }));
    ASSERT_EQ(writeToPipe(w, "abc", 3), 3);
    // The program still has the pipe open and goes on reading, but the name is gone. Deleting the
    // output now could destroy the one remaining copy of the data, so it is left in place.
    ASSERT_EQ(unlink(path("p").c_str()), 0);
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    const Result r = finish(run);
    close(w);
    EXPECT_EQ(r.status, 1);
    // The warning is printed in full in spite of -q, since an incomplete file stays behind.
    EXPECT_EQ(r.err, "\n" + prog + ": Control-C or similar caught, quitting.\n" + prog +
                         ": WARNING: deletion of output file suppressed\n" + prog +
                         ":    since input file no longer exists.  Output file\n" + prog +
                         ":    `p.qk2' may be incomplete.\n" + prog +
                         ":    I suggest doing an integrity test (quenk2 -tv) of it.\n");
    EXPECT_TRUE(exists(path("p.qk2")));
}

TEST_F(Failures, InterruptWhileTestingDeletesNothingAndCountsTheRest)
{
    ASSERT_EQ(mkfifo(path("p").c_str(), 0644), 0);
    makeCompressed("b.qk2", "b\n");
    int w;
    Running run = startOnPipe(dir, {"-t", "p", "b.qk2"}, w);
    ASSERT_GE(w, 0);
    const std::string z = readFile(path("b.qk2"));
    // Ten bytes hold the header and the beginning of the first block, so the test of p cannot
    // finish and waits for the rest.
    ASSERT_EQ(writeToPipe(w, z.data(), 10), 10);
    // Testing creates no file to wait for, so a fixed pause gives the program time to take in the
    // bytes.
    usleep(200000);
    ASSERT_EQ(kill(run.pid, SIGINT), 0);
    const Result r = finish(run);
    close(w);
    EXPECT_EQ(r.status, 1);
    // The file being tested counts as processed, so of the two names one is left. No deletion line
    // appears, as there is no output file.
    EXPECT_EQ(r.err, "\n" + prog + ": Control-C or similar caught, quitting.\n" + prog +
                         ": WARNING: some files have not been processed:\n" + prog +
                         ":    2 specified on command line, 1 not processed yet.\n\n");
    EXPECT_TRUE(exists(path("b.qk2")));
}

TEST_F(Failures, InterruptWhileWritingToStandardOutputIsNotCaught)
{
    ASSERT_EQ(mkfifo(path("p").c_str(), 0644), 0);
    int w;
    Running run = startOnPipe(dir, {"-c", "p"}, w, path("out"));
    ASSERT_GE(w, 0);
    ASSERT_EQ(writeToPipe(w, "abc", 3), 3);
    usleep(200000);
    ASSERT_EQ(kill(run.pid, SIGINT), 0);
    const Result r = finish(run);
    close(w);
    // The program dies of the signal itself instead of ending with a status of its own: with
    // standard output as the target there is no partial file to clean up, and nothing is printed.
    EXPECT_EQ(r.signal, SIGINT) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exists(path("p")));
}

TEST_F(Failures, FaultSignalsAreReportedAndCleanedUp)
{
    // Both signals in both operations: compressing deletes its output and
    // ends with 3; decompressing gives the advice on damaged data and ends
    // with 2. The program waits on the pipe after the fed bytes.
    const std::string compressTail = "   have the manual or can't be bothered to read it, mail me anyway.\n\n"
                                     "\tInput file = p, output file = p.qk2\n" +
                                     prog + ": Deleting output file p.qk2, if it exists.\n";
    const std::string decompressTail = "\tInput file = p, output file = (stdout)\n" + advice;
    const struct {
        std::vector<std::string> args;
        const char *feed;
        int sig;
        const char *output;  // the output file to wait for, if any
        int status;
        std::string operation;
        // Refers to one of the two strings declared above, which live longer than the table.
        const std::string &tail;
    } cases[] = {
        {{"-f", "p"}, "abc", SIGSEGV, "p.qk2", 3, "compressing", compressTail},
        {{"-f", "p"}, "abc", SIGBUS, "p.qk2", 3, "compressing", compressTail},
        {{"-dc", "p"}, "QKh9", SIGSEGV, nullptr, 2, "decompressing", decompressTail},
        {{"-dc", "p"}, "QKh9", SIGBUS, nullptr, 2, "decompressing", decompressTail},
    };
    // One pipe serves all four cases, so it must survive each of them; the last check in the loop
    // makes sure of that.
    ASSERT_EQ(mkfifo(path("p").c_str(), 0644), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.sig == SIGSEGV ? " SIGSEGV" : " SIGBUS"));
        int w;
        Running run = startOnPipe(dir, c.args, w, path("out"));
        ASSERT_GE(w, 0);
        // For decompression the four bytes are a complete header, so the program takes the input
        // for a stream and waits for its first block. For compression three bytes of any content
        // will do.
        ASSERT_EQ(writeToPipe(w, c.feed, std::strlen(c.feed)), ssize_t(std::strlen(c.feed)));
        // Decompression goes to standard output, so there is no file to wait for and the pause
        // below has to be enough.
        if (c.output != nullptr) {
            ASSERT_TRUE(waitFor([&] { return exists(path(c.output)); }));
        }
        usleep(200000);
        ASSERT_EQ(kill(run.pid, c.sig), 0);
        const Result r = finish(run);
        close(w);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string head = "\n" + prog + ": Caught a SIGSEGV or SIGBUS whilst " + c.operation + ".\n";
        // The message is checked in three pieces, its start, the line with the address for reports
        // and its end; the wording in between may change without failing the test.
        EXPECT_EQ(r.err.substr(0, head.size()), head);
        EXPECT_NE(r.err.find(std::string("feel free to report it to me at: ") + QUENK2_BUG_ADDRESS + ".\n"),
                  std::string::npos)
            << "the build's place for reports";
        ASSERT_GE(r.err.size(), c.tail.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.tail.size()), c.tail);
        if (c.output != nullptr) {
            EXPECT_FALSE(exists(path(c.output)));
        }
        EXPECT_TRUE(exists(path("p")));
    }
}

TEST_F(Failures, FullDeviceOnStandardOutputIsAnInputOutputError)
{
    writeFile(path("x"), pseudoText(200000));
    makeCompressed("y.qk2", pseudoText(200000));
    const struct {
        std::vector<std::string> args;
        std::string in, out;
    } cases[] = {
        {{"-c", "x"}, "x", "(stdout)"}, {{"-dc", "y.qk2"}, "y.qk2", "(stdout)"}, {{}, "(stdin)", "(stdout)"}};
    for (const auto &c : cases) {
        RunOptions o;
        // Every write to this Linux device fails with "No space left on device", so no disk has to
        // be filled.
        o.stdoutFile = "/dev/full";
        // The case without arguments reads the same data from standard input, which the message
        // then names as "(stdin)".
        if (c.args.empty()) o.stdinFile = path("x");
        const Result r = runHere(c.args, o);
        // A failed write is not a fault in the data, so the status is 1 even when decompressing.
        // No deletion line follows, because the output is not a file of the program's own.
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "\n" + prog + ": I/O or other error, bailing out.  Possible reason follows.\n" +
                             prog + ": No space left on device\n\tInput file = " + c.in +
                             ", output file = " + c.out + "\n")
            << testing::PrintToString(c.args);
    }
    EXPECT_TRUE(exists(path("x")));
    EXPECT_TRUE(exists(path("y.qk2")));
}

TEST_F(Failures, FullFileSystemDeletesThePartialOutputAndKeepsTheInput)
{
    // A private mount namespace holds a 256 KiB file system that vanishes with
    // the shell; the input nearly fills it, so its compressed copy cannot fit.
    ASSERT_EQ(mkdir(path("small").c_str(), 0755), 0);
    // Random bytes do not compress: after 180000 of the 262144 bytes are taken, at most 82144 are
    // left for an output of about the input's size. The reference copy lies outside the small file
    // system. Status 99 means that the mount is not possible here, 98 that the preparation failed.
    const Result r = shell("command -v unshare >/dev/null || exit 99\n"
                           "exec unshare -m sh -c '\n"
                           "  mount -t tmpfs -o size=256k tmpfs small 2>/dev/null || exit 99\n"
                           "  head -c 180000 /dev/urandom > small/in && cp small/in in.copy || exit 98\n"
                           "  \"$QUENK2_PROG\" small/in\n"
                           "  echo \"status=$?\"\n"
                           "  if [ -e small/in.qk2 ]; then echo output-left; fi\n"
                           "  cmp -s small/in in.copy && echo input-intact\n"
                           "'\n",
                           dir);
    // Without the right to mount, the test is skipped rather than failed; any other early exit
    // fails the comparison of the output below.
    if (r.status == 99) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(r.out, "status=1\ninput-intact\n") << r.err;
    EXPECT_EQ(r.err, "\n" + prog + ": I/O or other error, bailing out.  Possible reason follows.\n" + prog +
                         ": No space left on device\n\tInput file = small/in, output file = small/in.qk2\n" +
                         prog + ": Deleting output file small/in.qk2, if it exists.\n");
}

// The order matters. Descriptor 3 holds the pipe open so that the program keeps waiting, and the
// loop gives it up to 3000 * 0.01 = 30 seconds to create its output, which it could not do after
// the remount. The program gets an absolute path, so the removal is resolved through the new
// read-only mount; a relative one would start from the working directory, which still belongs to
// the old mount.
TEST_F(Failures, FailedDeletionIsReportedEvenWhenQuiet)
{
    // In a private mount namespace the directory is made read-only (by a
    // read-only bind mount over itself) while the program waits for input on
    // a pipe, so removing the partial output fails.
    const Result r =
        shell("command -v unshare >/dev/null || exit 99\n"
              "exec unshare -m sh -c '\n"
              "  d=$PWD\n"
              "  mkfifo p || exit 98\n"
              "  \"$QUENK2_PROG\" -fq \"$d/p\" 2>err.txt &\n"
              "  pid=$!\n"
              "  exec 3>p\n"
              "  i=0; while [ ! -e p.qk2 ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
              "  if ! { mount --bind \"$d\" \"$d\" && mount -o remount,ro,bind \"$d\"; } 2>/dev/null; then\n"
              "    kill -KILL $pid; exit 99\n"
              "  fi\n"
              "  kill -INT $pid\n"
              "  wait $pid; echo \"status=$?\"\n"
              "  [ -e p.qk2 ] && echo output-left\n"
              "  cat err.txt >&2\n"
              "'\n",
              dir);
    if (r.status == 99) GTEST_SKIP() << "cannot make a read-only mount here";
    // The output remains, yet the status is the same as after a successful deletion.
    EXPECT_EQ(r.out, "status=1\noutput-left\n") << r.err;
    // Quiet mode drops the line that announces the deletion, but not the one that says it failed.
    EXPECT_EQ(r.err, "\n" + prog + ": Control-C or similar caught, quitting.\n" + prog +
                         ": WARNING: deletion of output file (apparently) failed.\n");
}

}  // namespace

// SPDX-License-Identifier: MIT
// Nothing left behind that would break the next run or mislead a script:
// an output that the program created and then gave up on is removed; a
// signal right after the output's creation finds it covered by the deletion
// rule; and a signal once the work is done lets the file finish (its input
// removed) before the run ends with status 1. Faults and signals are placed
// at exact calls by the injection helper.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;

namespace {

const std::string prog = "quenk2_prog";
const std::string caught = "\n" + prog + ": Control-C or similar caught, quitting.\n";

class Leftovers : public TempDirTest {
  protected:
    const std::string data = pseudoText(80000, 11);
    std::string compressedData;

    void SetUp() override
    {
        TempDirTest::SetUp();
        RunOptions o;
        o.stdinData = data;
        compressedData = runHere({}, o).out;
        ASSERT_EQ(compressedData.substr(0, 3), "QKh");
    }

    std::string inputData(const FileOp &op) const { return op.in == "x" ? data : compressedData; }
    std::string outputData(const FileOp &op) const { return op.in == "x" ? compressedData : data; }

    Result runOp(const FileOp &op, const RunOptions &o, const std::vector<std::string> &more = {}) const
    {
        std::vector<std::string> args = op.flags;
        args.push_back(op.in);
        args.insert(args.end(), more.begin(), more.end());
        return run(args, o);
    }

    // Exactly one of the two sound ends: the input intact with no output, or
    // the input gone with the complete output. True for the second.
    bool expectInputOrOutput(const FileOp &op) const
    {
        const bool in = exists(path(op.in)), out = exists(path(op.out));
        EXPECT_NE(in, out) << "input " << in << ", output " << out;
        if (in) {
            EXPECT_TRUE(readFile(path(op.in)) == inputData(op));
        }
        if (out) {
            EXPECT_TRUE(readFile(path(op.out)) == outputData(op));
        }
        return out;
    }
};

TEST_F(Leftovers, NothingStaysWhenAStreamCannotBeMadeSoTheRerunWorks)
{
    const struct {
        const char *what;
        bool onOutput;
        const char *err;  // after "prog: "; %s is the file's name
    } faults[] = {
        {"the output's stream cannot be made", true,
         "Can't create output file %s: Cannot allocate memory.\n"},
        {"the input's stream cannot be made", false, "Can't open input file %s: Cannot allocate memory.\n"},
    };
    for (const FileOp &op : fileOps) {
        for (const auto &f : faults) {
            SCOPED_TRACE(std::string(op.name) + ": " + f.what);
            writeFile(path(op.in), inputData(op));
            const std::string file = f.onOutput ? op.out : op.in;
            const Result r = runOp(op, injected(dir, {"fdopen", file, "fail:" + std::to_string(ENOMEM)}));
            EXPECT_TRUE(injectionFired(dir));
            EXPECT_EQ(r.status, 1);
            char err[256];
            snprintf(err, sizeof err, f.err, file.c_str());
            EXPECT_EQ(r.err, prog + ": " + err);
            EXPECT_FALSE(exists(path(op.out)));
            EXPECT_TRUE(readFile(path(op.in)) == inputData(op));

            const Result rerun = runOp(op, RunOptions{dir, "", {}, "", "", ""});
            EXPECT_EQ(rerun.status, 0) << rerun.err;
            EXPECT_TRUE(readFile(path(op.out)) == outputData(op));
            unlink(path(op.out).c_str());
            unlink(path(op.in).c_str());
        }
    }
}

TEST_F(Leftovers, ASignalRightAfterTheOutputIsCreatedDeletesIt)
{
    // One signal goes the ordinary way; a second one before the first was
    // acted on is handled inside the handler.
    for (const FileOp &op : fileOps) {
        for (const char *signals : {"2", "2,15"}) {
            SCOPED_TRACE(std::string(op.name) + ", signals " + signals);
            writeFile(path(op.in), inputData(op));
            const Result r =
                runOp(op, injected(dir, {"create", op.out, std::string("signal:") + signals, 1, true}));
            EXPECT_TRUE(injectionFired(dir));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, caught + prog + ": Deleting output file " + op.out + ", if it exists.\n");
            EXPECT_FALSE(exists(path(op.out)));
            EXPECT_TRUE(readFile(path(op.in)) == inputData(op));
            unlink(path(op.in).c_str());
        }
    }
}

TEST_F(Leftovers, ASignalOnceTheWorkIsDoneNeverLeavesTheOutputBesideItsInput)
{
    const struct {
        const char *moment;
        const char *calls;
        bool onOutput, after;
        bool finishes;  // the file must come to its end: input removed, output kept
    } moments[] = {
        {"when the output is closed", "fclose", true, true, false},
        {"before the input's removal", "remove", false, false, true},
        {"after the input's removal", "remove", false, true, true},
    };
    for (const FileOp &op : fileOps) {
        for (const auto &m : moments) {
            for (const char *signals : {"2", "2,15"}) {
                SCOPED_TRACE(std::string(op.name) + ", signals " + signals + " " + m.moment);
                writeFile(path(op.in), inputData(op));
                const Injection injection = {m.calls, m.onOutput ? op.out : op.in,
                                             std::string("signal:") + signals, 1, m.after};
                const Result r = runOp(op, injected(dir, injection));
                EXPECT_TRUE(injectionFired(dir));
                EXPECT_EQ(r.status, 1);
                const bool finished = expectInputOrOutput(op);
                EXPECT_EQ(r.err, finished ? caught
                                          : caught + prog + ": Deleting output file " + op.out +
                                                ", if it exists.\n");
                // A single signal is acted on at the next safe point, after the removal.
                if (m.finishes || std::string(signals) == "2") {
                    EXPECT_TRUE(finished);
                }
                unlink(path(op.in).c_str());
                unlink(path(op.out).c_str());
            }
        }
    }
}

TEST_F(Leftovers, AFileFinishedDespiteASignalEndsTheRunThere)
{
    writeFile(path("x"), data);
    writeFile(path("y"), "the next file\n");
    const Result r = run({"x", "y"}, injected(dir, {"remove", "x", "signal:2,15"}));
    EXPECT_TRUE(injectionFired(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, caught + prog + ": WARNING: some files have not been processed:\n" + prog +
                         ":    2 specified on command line, 1 not processed yet.\n\n");
    EXPECT_FALSE(exists(path("x")));
    EXPECT_TRUE(readFile(path("x.qk2")) == compressedData);
    EXPECT_EQ(readFile(path("y")), "the next file\n");
    EXPECT_FALSE(exists(path("y.qk2")));
}

}  // namespace

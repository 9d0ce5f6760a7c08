// SPDX-License-Identifier: MIT
// Command-line tests of the real program: flag groups and their order, the
// long options, "--" and a lone "-", bad flags, -c with -t, the environment
// variables, the invoked program names, and the usage and licence texts.
#include "harness.h"

#include "qklib.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace qt;

namespace {

// Name that heads the program's messages when it runs under its default name; the expected error
// texts are built from it.
const std::string prog = "quenk2_prog";

class Cli : public TempDirTest {
  protected:
    // Block-size digit of the stream header "QKh<digit>".
    static char level(const std::string &compressed)
    {
        // The expectations report a short or foreign stream but do not stop the function, so the
        // guard on the return keeps the index in range. The '?' it falls back on equals no digit a
        // test asks for.
        EXPECT_GE(compressed.size(), 4u);
        EXPECT_EQ(compressed.substr(0, 3), "QKh");
        return compressed.size() >= 4 ? compressed[3] : '?';
    }
    std::string decompress(const std::string &compressed) const
    {
        // Feeds the stream to a separate -d run through standard input, so a round trip needs no
        // files and leaves none behind.
        RunOptions o;
        o.stdinData = compressed;
        const Result r = runHere({"-d"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    Result compressStdin(const std::vector<std::string> &args,
                         const std::string &data = "some data, some data\n") const
    {
        RunOptions o;
        o.stdinData = data;
        return runHere(args, o);
    }
};

TEST_F(Cli, NoArgumentsCompressesStandardInputAtLevelNine)
{
    const std::string data = pseudoText(20000);
    // The digit names the chosen block size, not the amount of data: 20000 bytes still give '9'.
    const Result r = compressStdin({}, data);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(level(r.out), '9');
    EXPECT_EQ(decompress(r.out), data);
}

TEST_F(Cli, FlagGroupsInAnyOrderAreEquivalent)
{
    const Result a = compressStdin({"-v", "-4"});
    const Result b = compressStdin({"-v4"});
    const Result c = compressStdin({"-4v"});
    // The verbose line is searched for its start alone; the comparisons after the loop then
    // require the whole text to be equal, which works because all three runs read the same data.
    for (const Result *r : {&a, &b, &c}) {
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(level(r->out), '4');
        EXPECT_NE(r->err.find("  (stdin): "), std::string::npos) << r->err;  // verbosity 1
    }
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.out, c.out);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(a.err, c.err);
}

TEST_F(Cli, BlockSizeFromFlagsLongOptionsAndSmallMode)
{
    // A digit after another digit replaces it, so -19 gives 9 and -91 gives 1. The long forms win
    // over a digit on either side: --fast with -9 gives 1 in both orders. Small mode lowers the
    // size to at most 2, so -s -9 gives 2 while -s -1 stays at 1.
    const struct {
        std::vector<std::string> args;
        char want;
    } cases[] = {
        {{"-1"}, '1'},           {{"-5"}, '5'},           {{"--fast", "-9"}, '1'},
        {{"-9", "--fast"}, '1'}, {{"--best", "-1"}, '9'}, {{"-s", "-9"}, '2'},
        {{"-s"}, '2'},           {{"-s", "-1"}, '1'},     {{"-9", "--small"}, '2'},
        {{"-19"}, '9'},          {{"-91"}, '1'},
    };
    for (const auto &c : cases) {
        const Result r = compressStdin(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(level(r.out), c.want) << testing::PrintToString(c.args);
    }
}

TEST_F(Cli, VerbosityIsCappedAtFour)
{
    const std::string data = pseudoText(30000);
    const Result three = compressStdin({"-vvv"}, data);
    const Result four = compressStdin({"-vvvv"}, data);
    const Result six = compressStdin({"-vvvvvv"}, data);
    // The count adds up across words and spellings: 1 + 1 + 1 + 2 + 1 = 6.
    const Result sixApart = compressStdin({"-v", "-v", "--verbose", "-vv", "-v"}, data);
    EXPECT_EQ(six.status, 0) << six.err;
    EXPECT_EQ(six.err, four.err);
    EXPECT_EQ(sixApart.err, four.err);
    // Three and four must differ; otherwise a cap at three would pass the other comparisons as
    // well.
    EXPECT_NE(three.err, four.err);
    EXPECT_EQ(six.out, four.out);
}

TEST_F(Cli, BadFlagsPrintTheWordAndUsageAndExitOne)
{
    writeFile(path("f"), "data");
    // In -vx and -10 the first character is a valid flag and the second is not, yet the message
    // quotes the whole word. The file name stands before the bad word, so the flags have to be
    // checked before any file is compressed.
    for (const std::string word : {"-x", "-vx", "-10", "--foo", "-?"}) {
        const Result r = runHere({"f", word});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.err, prog + ": Bad flag `" + word + "'\n" + usageText(prog)) << word;
        EXPECT_FALSE(exists(path("f.qk2"))) << "nothing may be processed after a bad flag";
    }
}

TEST_F(Cli, HelpPrintsUsageAndExitsZero)
{
    for (const std::string word : {"-h", "--help", "-vh"}) {
        // The name that follows does not exist, and the exact match on the usage text shows that
        // it was never looked up. The text goes to standard error, leaving standard output empty.
        const Result r = runHere({word, "nonexistent"});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.err, usageText(prog)) << word;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Cli, DoubleDashEndsOptionsAndIsNeverAFileName)
{
    writeFile(path("-name"), "dash data");
    writeFile(path("--foo"), "foo data");
    Result r = runHere({"--", "-name", "--foo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("-name.qk2")));
    EXPECT_TRUE(exists(path("--foo.qk2")));

    for (const char *n : {"a", "b", "c"}) writeFile(path(n), n);
    // The second "--" comes after the options have ended and is still dropped, so a, b and c are
    // compressed and no file called "--" is looked for.
    r = runHere({"a", "--", "b", "--", "c"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *n : {"a.qk2", "b.qk2", "c.qk2"}) EXPECT_TRUE(exists(path(n))) << n;
    EXPECT_FALSE(exists(path("--.qk2")));
}

TEST_F(Cli, LoneDashIsNeitherFlagNorFileName)
{
    // With no other word on the line the program goes on as if it had no arguments and compresses
    // standard input.
    const Result r = compressStdin({"-"}, "stdin data\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decompress(r.out), "stdin data\n");
}

TEST_F(Cli, StdoutAndTestTogetherAreRefusedBeforeAnyFile)
{
    writeFile(path("f.qk2"), "not touched");
    // The third case has no file name, so the refusal does not depend on one. The file holds no
    // valid stream; testing it would add another message and break the exact match.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-t", "-c", "f.qk2"}, {"-c", "-t", "f.qk2"}, {"-ct"}, {"--stdout", "--test", "f.qk2"}}) {
        const Result r = runHere(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, prog + ": -c and -t cannot be used together.\n");
    }
    EXPECT_EQ(readFile(path("f.qk2")), "not touched");
}

TEST_F(Cli, StdoutDecompressWithoutNamesUsesStandardInput)
{
    const Result c = compressStdin({}, "round trip\n");
    RunOptions o;
    o.stdinData = c.out;
    const Result r = runHere({"-c", "-d"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "round trip\n");
}

TEST_F(Cli, EnvironmentWordsComeBeforeCommandLineWords)
{
    writeFile(path("f"), pseudoText(5000));
    RunOptions o;
    // Leading and trailing blanks and a tab surround the two words, so this also checks the
    // splitting. The resulting order is -1, -k, -9, f.
    o.env = {"QUENK2=  -1\t-k  "};
    Result r = runHere({"-9", "f"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("f"))) << "-k from the environment";
    EXPECT_EQ(level(readFile(path("f.qk2"))), '9') << "the later command-line flag wins";

    // QUENK2 words precede QUENK words: -d then -z compresses.
    o.env = {"QUENK2=-d", "QUENK=-z -3"};
    // The input f is still there because the first run kept it through -k.
    r = runHere({"-c", "f"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(level(r.out), '3');

    // A file name from the environment is processed like one on the command line.
    writeFile(path("g"), "from the environment");
    o.env = {"QUENK=g"};
    // With no words on the command line, g from the variable is what keeps the program from
    // turning to standard input.
    r = runHere({}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("g.qk2")));
    EXPECT_FALSE(exists(path("g")));
}

TEST_F(Cli, InvokedNameSelectsTheOperation)
{
    const std::string data = "named by the program\n";
    writeFile(path("x"), data);
    ASSERT_EQ(runHere({"-k", "x"}).status, 0);
    const std::string compressed = readFile(path("x.qk2"));
    // Moves the original aside, so that decompressing x.qk2 can create x again, and keeps it as
    // input for the compression checks further down.
    ASSERT_EQ(rename(path("x").c_str(), path("orig").c_str()), 0);

    // The links built beside the program.
    RunOptions o;
    o.program = programDir() + "/unquenk2";
    Result r = runHere({"-k", "x.qk2"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("x")), data);
    // x has to go before the later runs, which create it anew or check that it is absent.
    ASSERT_EQ(unlink(path("x").c_str()), 0);

    o.program = programDir() + "/qkcat";
    // The cat name implies both decompression and standard output: the two results are joined and
    // x.qk2 stays, although -k is not given.
    r = runHere({"x.qk2", "x.qk2"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, data + data);
    EXPECT_TRUE(exists(path("x.qk2")));
    o.stdinData = compressed;
    r = runHere({}, o);
    EXPECT_EQ(r.out, data);
    // The options object is reused, so input left in it would be fed to the following runs too.
    o.stdinData.clear();

    // quenk2, the name the help and advice texts use, compresses.
    o.program = programDir() + "/quenk2";
    r = runHere({"-c", "orig"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == compressed);
    r = runHere({"-h"}, o);
    EXPECT_EQ(r.err, usageText("quenk2"));

    // Any name containing the words, in either case; messages use the base name.
    const struct {
        const char *name;
        bool toStdout;
    } names[] = {
        {"UNQUENK2", false}, {"my-unquenk", false}, {"QK2CAT", true}, {"xqk2catx", true}, {"QKCAT", true}};
    for (const auto &n : names) {
        const std::string link = path(n.name);
        // The link lies in the test's own directory and points at the real program, so the name it
        // is started by is all that differs.
        ASSERT_EQ(symlink(programPath().c_str(), link.c_str()), 0);
        o.program = link;
        r = runHere({"-k", "x.qk2"}, o);
        EXPECT_EQ(r.status, 0) << n.name << r.err;
        if (n.toStdout) {
            EXPECT_EQ(r.out, data) << n.name;
            EXPECT_FALSE(exists(path("x")));
        } else {
            EXPECT_EQ(readFile(path("x")), data) << n.name;
            // Clears the way for the next name; the cat cases also rely on x being absent.
            unlink(path("x").c_str());
        }
        // A bad flag is a quick way to get a message that begins with the program name. For
        // UNQUENK2 the compared prefix is 8 + 2 = 10 characters, the name with its colon and
        // blank.
        r = runHere({"-y"}, o);
        EXPECT_EQ(r.err.substr(0, std::string(n.name).size() + 2), std::string(n.name) + ": ");
    }

    // A flag overrides the name.
    o.program = programDir() + "/unquenk2";
    r = runHere({"-z", "orig"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("orig.qk2")));
}

TEST_F(Cli, LicenceIsPrintedAndTheOperationGoesOn)
{
    for (const std::string flag : {"-L", "-V", "--license", "--version"}) {
        const Result r = compressStdin({flag}, "after the notice\n");
        EXPECT_EQ(r.status, 0) << r.err;
        // The version comes from the library, so the expected line follows it without an edit
        // here.
        const std::string first =
            std::string("quenk2, a block-sorting file compressor.  Version ") + QK2_qklibVersion() + ".\n";
        EXPECT_EQ(r.err.substr(0, first.size()), first) << flag;
        // Without this stop a shorter text would make the subtraction below wrap round and substr
        // throw.
        ASSERT_GE(r.err.size(), 5u);
        EXPECT_EQ(r.err.substr(r.err.size() - 5), "\n   \n") << "ends with a line of three blanks";
        EXPECT_EQ(decompress(r.out), "after the notice\n");
    }
}

TEST_F(Cli, RedundantOptionsAreAnnouncedAndIgnored)
{
    for (const std::string word : {"--repetitive-best", "--repetitive-fast"}) {
        const Result r = compressStdin({word}, "x\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, prog + ": " + word + " is redundant in versions 0.9.5 and above\n");
        EXPECT_EQ(decompress(r.out), "x\n");
    }
    // Here the status and the round trip are checked, not the messages.
    const Result r = compressStdin({"--exponential"}, pseudoText(10000));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(decompress(r.out), pseudoText(10000));
}

TEST_F(Cli, LongOptionsActLikeTheirShortFlags)
{
    writeFile(path("f"), "long options\n");
    Result r = runHere({"--keep", "--verbose", "f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("f")));
    // The name is padded so that the texts line up: "f" is followed by seven blanks after its
    // colon, where "(stdin)" is followed by one.
    EXPECT_NE(r.err.find("  f:       "), std::string::npos) << r.err;
    // The steps build on each other. The first run kept f and left f.qk2, so this one needs
    // --force; it then removes f, which lets the last step recreate it.
    r = runHere({"--force", "--compress", "--quiet", "f"});  // replaces f.qk2
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(path("f")));
    r = runHere({"--test", "f.qk2"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = runHere({"--stdout", "--decompress", "f.qk2"});
    EXPECT_EQ(r.out, "long options\n");
    r = runHere({"--decompress", "f.qk2"});
    EXPECT_EQ(readFile(path("f")), "long options\n");
}

}  // namespace

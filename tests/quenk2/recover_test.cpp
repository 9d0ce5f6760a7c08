// SPDX-License-Identifier: MIT
// Tests of the recovery program quenk2recover, run as a user would in a
// temporary directory: files with damaged, truncated or false blocks give
// back every intact block exactly; files with nothing in them give nothing;
// concatenated streams keep their block sizes; existing files are never
// overwritten and an interrupted piece is removed. The fixtures are made with
// the library and damaged here, and the blocks are found by a plain bit search
// of the test's own, so that no result is taken from the program under test.
#include "harness.h"

#include "qklib.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

using namespace qt;
namespace fs = std::filesystem;

namespace {

const std::string recoverProg = QUENK2RECOVER_PROG;

// Text with no byte repeated next to itself, so the run-length stage leaves it
// alone and a level-1 stream cuts it into blocks of exactly 99981 bytes.
constexpr size_t LEVEL1_BLOCK = 100000 - 19;

std::string runFreeText(size_t bytes, unsigned seed,
                        const std::string &alphabet = "abcdefghijklmnopqrstuvwxyz")
{
    std::string s;
    uint32_t x = seed * 2654435761u + 7u;
    while (s.size() < bytes) {
        x = x * 1103515245u + 12345u;
        const char c = alphabet[(x >> 16) % alphabet.size()];
        if (s.empty() || s.back() != c) s += c;
    }
    return s;
}

// The byte values whose byte maps (ranges 1 to 3, 16 bits each, the lowest
// value first) spell the block signature: every block of such data holds the
// signature right after its range map, at bit 121 of the block.
std::string signatureSpellingAlphabet()
{
    const uint16_t maps[3] = {0x3141, 0x5926, 0x5359};
    std::string alphabet;
    for (int k = 0; k < 3; ++k)
        for (int m = 0; m < 16; ++m)
            if ((maps[k] >> (15 - m)) & 1) alphabet += char(16 * (k + 1) + m);
    return alphabet;
}

std::string compress(const std::string &data, int level)
{
    std::string out(data.size() + data.size() / 50 + 1000, '\0');
    unsigned length = unsigned(out.size());
    EXPECT_EQ(QK2_qkBuffToBuffCompress(out.data(), &length, data.data(), unsigned(data.size()), level, 0, 0),
              QK_OK);
    out.resize(length);
    return out;
}

// The first stream of `stream` decoded, or "(fails)".
std::string decompress(const std::string &stream)
{
    std::string out(4 * LEVEL1_BLOCK * 10, '\0');
    unsigned length = unsigned(out.size());
    if (QK2_qkBuffToBuffDecompress(out.data(), &length, stream.data(), unsigned(stream.size()), 0, 0) !=
        QK_OK)
        return "(fails)";
    out.resize(length);
    return out;
}

bool bitAt(const std::string &s, size_t bit) { return (uint8_t(s[bit / 8]) >> (7 - bit % 8)) & 1; }

void setBit(std::string &s, size_t bit, bool value)
{
    const uint8_t mask = uint8_t(0x80 >> (bit % 8));
    s[bit / 8] = char(value ? uint8_t(s[bit / 8]) | mask : uint8_t(s[bit / 8]) & ~mask);
}

// Bit offsets of the block signature 0x314159265359, tried at every bit.
std::vector<size_t> blockStarts(const std::string &s)
{
    const uint64_t signature = 0x314159265359;
    std::vector<size_t> starts;
    uint64_t window = 0;  // the last 48 bits, the newest lowest
    for (size_t bit = 0; bit < s.size() * 8; ++bit) {
        window = (window << 1 | uint64_t(bitAt(s, bit))) & ((uint64_t{1} << 48) - 1);
        if (bit >= 47 && window == signature) starts.push_back(bit - 47);
    }
    return starts;
}

// The report line of block `number`.
std::string reportLine(const std::string &err, size_t number)
{
    const std::string head = "quenk2recover: block " + std::to_string(number) + ": ";
    const size_t at = err.find(head);
    return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
}

class Recover : public TempDirTest {
  protected:
    Result recover(const std::vector<std::string> &args, RunOptions opt = {}) const
    {
        opt.program = recoverProg;
        return runHere(args, opt);
    }
    // Names in the directory that begin with "rec", in sorted order.
    std::vector<std::string> pieces() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("rec", 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A level-1 stream of five blocks (four full, one short) and the data of each.
struct FiveBlocks {
    explicit FiveBlocks(const std::string &alphabet = "abcdefghijklmnopqrstuvwxyz") : alphabet(alphabet) {}
    std::string alphabet;
    std::string data = runFreeText(4 * LEVEL1_BLOCK + 30000, 11, alphabet);
    std::string stream = compress(data, 1);
    std::vector<size_t> starts = blockStarts(stream);
    std::string block(size_t i) const { return data.substr(i * LEVEL1_BLOCK, LEVEL1_BLOCK); }
};

TEST_F(Recover, EveryIntactBlockComesBackExactly)
{
    const FiveBlocks f, spelling(signatureSpellingAlphabet());
    ASSERT_EQ(f.starts.size(), 5u);
    ASSERT_EQ(f.starts[0], 32u);
    ASSERT_EQ(spelling.starts.size(), 10u);
    ASSERT_EQ(spelling.starts[1], 32u + 121u);
    // A few bits of a second stream's first block, signature, CRC and the
    // fields after it, stored at an odd bit offset inside block 2's data.
    const std::string other = compress(runFreeText(5000, 12), 1);
    const auto falseStart = [&](std::string s) {
        const size_t at = (f.starts[1] + f.starts[2]) / 2 | 1;
        for (size_t i = 0; i < 160; ++i) setBit(s, at + i, bitAt(other, 32 + i));
        return s;
    };
    const auto same = [](std::string s) { return s; };
    const struct {
        const char *name;
        std::function<std::string(std::string)> damage;
        std::vector<int> blockOfPiece;  // the data block each piece holds; -1: damaged
        int status;
        const char *says;
        const FiveBlocks *fixture = nullptr;  // the plain one when absent
        size_t startStride = 1;               // signatures found per piece
    } cases[] = {
        {"intact", same, {0, 1, 2, 3, 4}, 0, "5 blocks found, 5 check, 0 damaged"},
        {"one bit flipped in block 3",
         [&](std::string s) {
             const size_t bit = (f.starts[2] + f.starts[3]) / 2;
             setBit(s, bit, !bitAt(s, bit));
             return s;
         },
         {0, 1, -1, 3, 4},
         2,
         "5 blocks found, 4 check, 1 damaged"},
        {"truncated inside block 4",
         [&](std::string s) { return s.substr(0, (f.starts[3] + f.starts[4]) / 16); },
         {0, 1, 2, -1},
         2,
         "the file is truncated"},
        {"truncated in the end signature",
         [&](std::string s) { return s.substr(0, s.size() - 8); },
         {0, 1, 2, 3, 4},
         2,
         "the file is truncated"},
        {"block 3's signature damaged",
         [&](std::string s) {
             setBit(s, f.starts[2] + 20, !bitAt(s, f.starts[2] + 20));
             return s;
         },
         {0, 1, 3, 4},
         2,
         "after block 2 hold no block that checks: data lost there"},
        {"block 3 cut out, signature and all",
         [&](std::string s) {
             std::string cut = s;
             for (size_t bit = f.starts[3]; bit < s.size() * 8; ++bit)
                 setBit(cut, bit - (f.starts[3] - f.starts[2]), bitAt(s, bit));
             return cut.substr(0, s.size() - (f.starts[3] - f.starts[2]) / 8);
         },
         {0, 1, 3, 4},
         2,
         "but its 4 blocks found give"},
        {"block signatures in the byte maps of whole blocks",
         same,
         {0, 1, 2, 3, 4},
         0,
         "the block signature at bit 153 lies inside block 1: not a start",
         &spelling,
         2},
        {"a false block signature inside block 2",
         falseStart,
         {0, -1, -1, 2, 3, 4},
         2,
         "6 blocks found, 4 check"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const FiveBlocks &fixture = c.fixture != nullptr ? *c.fixture : f;
        const std::string file = c.damage(fixture.stream);
        writeFile(path("x.qk2"), file);
        const Result r = recover({"x.qk2"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        std::vector<std::string> want;
        for (size_t i = 0; i < c.blockOfPiece.size(); ++i) {
            char number[32];
            snprintf(number, sizeof number, "rec%05zu", i + 1);
            want.push_back(std::string(number) + "x.qk2" + (c.blockOfPiece[i] < 0 ? ".damaged" : ""));
        }
        const std::vector<std::string> found = pieces();
        EXPECT_EQ(found, want) << r.err;
        if (found != want) {
            for (const std::string &name : found) remove(path(name).c_str());
            continue;
        }
        std::string joined;
        for (size_t i = 0; i < want.size(); ++i) {
            const std::string piece = readFile(path(want[i]));
            EXPECT_EQ(piece.substr(0, 4), "QKh1") << want[i];
            const std::string got = decompress(piece);
            const std::string line = reportLine(r.err, i + 1);
            EXPECT_NE(line.find("bits " + std::to_string(blockStarts(file)[i * c.startStride]) + " to "),
                      std::string::npos)
                << line;
            if (c.blockOfPiece[i] < 0) {
                EXPECT_EQ(got, "(fails)") << want[i];
                EXPECT_NE(line.find("damaged"), std::string::npos) << line;
            } else {
                EXPECT_TRUE(got == fixture.block(size_t(c.blockOfPiece[i]))) << want[i];
                EXPECT_NE(line.find("checks, " + std::to_string(got.size()) + " bytes"), std::string::npos)
                    << line;
                joined += got;
            }
            EXPECT_EQ(remove(path(want[i]).c_str()), 0);
        }
        if (c.status == 0) {
            EXPECT_TRUE(joined == fixture.data);
        }
    }
}

TEST_F(Recover, NothingToRecover)
{
    const struct {
        const char *name;
        std::string content;
    } cases[] = {
        {"an empty file", ""},
        {"plain text", runFreeText(20000, 3)},
        {"a stream without blocks", compress("", 9)},
        {"a stream header alone", "QKh9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("x.qk2"), c.content);
        const Result r = recover({"x.qk2"});
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find("quenk2recover: x.qk2 holds no block signature: nothing to recover."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(pieces(), std::vector<std::string>{});
    }
}

// Each piece carries the block size of the stream its block came from, and
// block size 9 when that stream's header is lost; blocks are numbered through
// the streams, and the names follow the input's suffix.
TEST_F(Recover, ConcatenatedStreamsKeepTheirBlockSizes)
{
    const std::string a = runFreeText(LEVEL1_BLOCK + 1000, 5), b = runFreeText(3000, 6);
    const std::string both = compress(a, 1) + compress(b, 2);
    std::string headless = both;
    headless.replace(0, 4, "QKh0");
    const struct {
        const char *name;
        std::string input, file;
        std::string digits;
        const char *says;
    } cases[] = {
        {"two streams", "data.tqk2", both, "112", "3 blocks found, 3 check, 0 damaged"},
        {"the first header lost", "data.tqk2", headless, "992", "block 1: no stream header before it"},
        {"a name without a compressed suffix", "data.bin", both, "112", "3 blocks found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(c.input), c.file);
        const Result r = recover({c.input});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Said once for the stretch without a header, not once per block.
        size_t notes = 0;
        for (size_t at = r.err.find("no stream header"); at != std::string::npos;
             at = r.err.find("no stream header", at + 1))
            ++notes;
        EXPECT_EQ(notes, c.digits.find('9') != std::string::npos ? 1u : 0u) << r.err;
        const std::string base = c.input == std::string("data.bin") ? "data.bin.qk2" : c.input;
        const std::vector<std::string> want = {"rec00001" + base, "rec00002" + base, "rec00003" + base};
        ASSERT_EQ(pieces(), want) << r.err;
        std::string joined;
        for (size_t i = 0; i < want.size(); ++i) {
            const std::string piece = readFile(path(want[i]));
            EXPECT_EQ(piece.substr(0, 4), std::string("QKh") + c.digits[i]) << want[i];
            joined += decompress(piece);
            EXPECT_EQ(remove(path(want[i]).c_str()), 0);
        }
        EXPECT_TRUE(joined == a + b);
    }
}

// An existing file is never overwritten: that piece is skipped with a
// message and status 1, the others are written; complete pieces get the
// input's permission bits.
TEST_F(Recover, AnExistingPieceIsNotOverwritten)
{
    const FiveBlocks f;
    writeFile(path("x.qk2"), f.stream);
    ASSERT_EQ(chmod(path("x.qk2").c_str(), 0640), 0);
    writeFile(path("rec00002x.qk2"), "mine");
    ASSERT_EQ(symlink("elsewhere", path("rec00004x.qk2").c_str()), 0);
    const Result r = recover({"x.qk2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("quenk2recover: Output file rec00002x.qk2 already exists; not overwriting it.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Output file rec00004x.qk2 already exists"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(path("rec00002x.qk2")), "mine");
    EXPECT_FALSE(exists(path("elsewhere")));
    for (int i : {1, 3, 5}) {
        const std::string name = path("rec0000" + std::to_string(i) + "x.qk2");
        EXPECT_TRUE(decompress(readFile(name)) == f.block(size_t(i - 1))) << name;
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    }
}

// A signal while a piece is written removes that piece; the pieces completed
// before it stay. A piece that cannot be created ends the run with status 1.
TEST_F(Recover, AnInterruptedOrFailedPieceIsRemoved)
{
    const FiveBlocks f;
    const struct {
        const char *name;
        Injection injection;
        const char *says;
    } cases[] = {
        {"signal after the create", {"create", "rec00003x.qk2", "signal:15", 1, true}, "interrupted"},
        {"create fails",
         {"create", "rec00003x.qk2", "fail:28", 1, false},
         "Can't create output file rec00003x.qk2: No space left on device."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("x.qk2"), f.stream);
        RunOptions o = injected(dir, c.injection);
        const Result r = recover({"x.qk2"}, o);
        EXPECT_TRUE(injectionFired(dir));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        ASSERT_EQ(pieces(), (std::vector<std::string>{"rec00001x.qk2", "rec00002x.qk2"})) << r.err;
        for (int i : {1, 2}) {
            const std::string name = path("rec0000" + std::to_string(i) + "x.qk2");
            EXPECT_TRUE(decompress(readFile(name)) == f.block(size_t(i - 1))) << name;
            EXPECT_EQ(remove(name.c_str()), 0);
        }
    }
}

TEST_F(Recover, UsageAndInputErrors)
{
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    writeFile(path("-x.qk2"), compress("dash", 1));
    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{}, 1, "usage: quenk2recover FILE"},
        {{"-h"}, 0, "usage: quenk2recover FILE"},
        {{"--help"}, 0, "Exit status: 0 every piece checks"},
        {{"-z"}, 1, "quenk2recover: Bad flag `-z'"},
        {{"a", "b"}, 1, "quenk2recover: only one file at a time."},
        {{"missing.qk2"}, 1, "quenk2recover: Can't open input file missing.qk2: No such file or directory."},
        {{"d"}, 1, "quenk2recover: Input file d is a directory."},
        {{"fifo"}, 1, "quenk2recover: Input file fifo is not a normal file."},
        {{"--", "-x.qk2"}, 0, "1 blocks found, 1 check, 0 damaged; 1 pieces written."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
        const Result r = recover(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(decompress(readFile(path("rec00001-x.qk2"))), "dash");
}

}  // namespace

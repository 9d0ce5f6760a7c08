// SPDX-License-Identifier: MIT
// Output identity: the SHA-256 digests of the compressed bytes, compared with
// stored tables. Optimisations of the coder and the decoder must leave every
// output byte as it was, so any change of a digest is a fault, not a new
// baseline. Two tables:
//
// - Inputs this file makes itself (text-like, binary-like, long runs, periodic,
//   blocks exactly at the level's limit, flushed blocks of 2 to 6 tables), at
//   levels 1, 5 and 9. They need nothing beside the repository, so a fault in
//   an encoder choice fails in every clone. Made with the library of commit
//   c2343c6 through the stream interface (workFactor 0), each stream checked
//   by the plain reader of stream_reference.h before its digest was stored.
// - The shared corpus at levels 1 to 9, and the bytes the level-9 stream
//   decodes to in fast and small mode. That table was made with the library
//   of commit 3f026349eb9f (before the speed work of the compressing side):
//   each file compressed once per level with QK2_qkBuffToBuffCompress
//   (verbosity 0, workFactor 0, that is 30); the input digests equal the
//   corpus's own SHA256SUMS. Skips cleanly when the corpus is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "qklib.h"
#include "sha256.h"

namespace {

namespace fs = std::filesystem;

// ---- Inputs made here ----

using Bytes = std::vector<uint8_t>;

// A fixed 64-bit linear congruential generator (Knuth's MMIX constants), its
// high half as the output: the inputs are the same with every standard library.
class Lcg {
  public:
    // The seed is the whole state, so two generators with equal seeds give the same sequence. Each
    // maker below builds its own from a fixed seed, and no input depends on another input or on
    // the order in which the tests run.
    explicit Lcg(uint64_t seed) : state_(seed) {}
    uint32_t next()
    {
        // Unsigned arithmetic wraps modulo 2^64, which is the modulus the generator relies on. The
        // wrap is defined behaviour and gives the same state on each platform.
        state_ = state_ * 6364136223846793005u + 1442695040888963407u;
        // The low bits of a generator with a power-of-two modulus repeat after short periods, so
        // the upper 32 bits are handed out. With the low half, below() for small n would show
        // visible patterns.
        return static_cast<uint32_t>(state_ >> 32);
    }
    // Gives 0 to n - 1, and n must not be zero. The remainder favours small values by a tiny
    // amount, which is harmless here, but another reduction would change every generated input and
    // so its stored digest.
    uint32_t below(uint32_t n) { return next() % n; }

  private:
    uint64_t state_;
};

// Prose-like text: a skewed choice from 48 words, sentences and lines.
Bytes textLike(size_t n, uint64_t seed)
{
    // Both the words and their order are part of the input: the choice below is an index into this
    // table, so adding, removing or moving a word changes the text and its digests.
    static const char *const kWords[] = {
        "the",   "of",  "and",  "to",    "in",   "a",    "is",   "that", "for",   "it",    "as",   "was",
        "with",  "be",  "by",   "on",    "not",  "he",   "this", "are",  "or",    "his",   "from", "at",
        "which", "but", "have", "an",    "had",  "they", "you",  "were", "their", "one",   "all",  "we",
        "can",   "her", "has",  "there", "been", "if",   "more", "when", "will",  "would", "who",  "so"};
    constexpr uint32_t kCount = sizeof kWords / sizeof kWords[0];
    Lcg rng(seed);
    std::string text;
    bool capital = true;
    while (text.size() < n) {
        // The smaller of two draws favours the front of the table: index 0 comes up in 95 of 2304
        // pairs, index 47 in just one. The compiler may evaluate the two draws in either order,
        // but the minimum is the same both ways, so the text stays reproducible.
        std::string word = kWords[std::min(rng.below(kCount), rng.below(kCount))];
        if (capital) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        text += word;
        // One draw of 24 values picks the separator: 0 ends a sentence, 1 gives a comma, 2 a line
        // break, and the other 21 a plain space. Only 0 makes the next word start with a capital,
        // so a new line alone does not.
        const uint32_t p = rng.below(24);
        capital = p == 0;
        text += p == 0 ? ". " : p == 1 ? ", " : p == 2 ? "\n" : " ";
    }
    // The loop stops at the first length of at least n, so the text may overshoot by part of a
    // word and its separator. The cut gives exactly n bytes and may end inside a word.
    text.resize(n);
    return Bytes(text.begin(), text.end());
}

// Binary-like: 16-byte records (a rising little-endian address, a type, a
// short length, a word that is mostly zero) between stretches of noise.
Bytes binaryLike(size_t n, uint64_t seed)
{
    Lcg rng(seed);
    Bytes out;
    uint32_t address = 0x400000;
    while (out.size() < n) {
        // About one turn in 64 puts in noise instead of a record. The address does not move in
        // such a turn, so the next record carries on from the one before the noise.
        if (rng.below(64) == 0) {
            // The length is drawn once, when k is set, and lies between 64 and 575. The bytes are
            // drawn after it, so swapping the two would change everything that follows.
            for (uint32_t k = 64 + rng.below(512); k > 0; k--)
                out.push_back(static_cast<uint8_t>(rng.next()));
            continue;
        }
        // The step comes before the write, so the first record holds 0x400010, stored low byte
        // first as 10 00 40 00. Shifting by 0, 8, 16 and 24 bits makes the layout independent of
        // the byte order of the machine.
        address += 16;
        for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(address >> (8 * i)));
        static const uint8_t kTypes[] = {1, 2, 3, 8, 17};
        out.push_back(kTypes[rng.below(5)]);
        out.push_back(0);
        // The value is 0 to 299, so its high byte is 0 or 1. For example 299 is 0x12B and is
        // written as 2B 01.
        const uint32_t length = rng.below(300);
        out.push_back(static_cast<uint8_t>(length));
        out.push_back(static_cast<uint8_t>(length >> 8));
        // Three records in four end in eight zero bytes. Those take no draws from the generator,
        // while a non-zero word takes eight, so this choice also decides which numbers the next
        // record gets.
        const bool zero = rng.below(4) != 0;
        for (int i = 0; i < 8; i++) out.push_back(zero ? 0 : static_cast<uint8_t>(rng.next()));
    }
    // Records and noise are added whole, so the last one may pass n and is cut here, possibly in
    // the middle of a record.
    out.resize(n);
    return out;
}

// Runs of a few byte values, mostly short, now and then up to 2000 long (so
// pieces of 4, 255 and 256 bytes and longer all occur), then zeros to the end.
Bytes longRuns(size_t n, uint64_t seed)
{
    static const uint8_t kValues[] = {0x00, 0xFF, 0x20, 0x41, 0x0A};
    Lcg rng(seed);
    Bytes out;
    // Runs fill the first three quarters and the rest is left to the zeros below. With n = 800000
    // the loop ends at 600000 bytes or up to 1999 more, which leaves a tail of at least 198001
    // zeros.
    while (out.size() < n * 3 / 4) {
        // One run in four has an arbitrary byte value, the others one of the five fixed ones.
        // Neighbouring runs can draw the same value and then join into a longer run.
        const uint8_t b = rng.below(4) == 0 ? static_cast<uint8_t>(rng.next()) : kValues[rng.below(5)];
        // A run has at least one byte, so the loop always moves forward. One in 64 is 1 to 2000
        // bytes long; the others take the smaller of two draws and so are 1 to 24 bytes, with
        // short ones the most frequent.
        const uint32_t length =
            1 + (rng.below(64) == 0 ? rng.below(2000) : std::min(rng.below(24), rng.below(24)));
        out.insert(out.end(), length, b);
    }
    out.resize(n, 0);
    return out;
}

// A 250-byte pattern without equal neighbours, repeated: a block holding whole
// periods has equal rotations, one cut elsewhere very long common prefixes.
Bytes periodic(size_t n, uint64_t seed)
{
    Lcg rng(seed);
    Bytes pattern(250);
    // The do loop is the whole body of the for loop: it redraws a letter from 'a' to 't' until it
    // differs from its left neighbour. The test i > 0 keeps the first letter from reading before
    // the start of the pattern.
    for (size_t i = 0; i < pattern.size(); i++) do
            pattern[i] = static_cast<uint8_t>('a' + rng.below(20));
        while (i > 0 && pattern[i] == pattern[i - 1]);
    Bytes out(n);
    // With n = 200000 this is exactly 800 periods, so a block that holds all of it has sets of 800
    // equal rotations. A block cut at 99981 bytes ends 231 bytes into a period instead, and its
    // rotations differ only after very long common prefixes.
    for (size_t i = 0; i < n; i++) out[i] = pattern[i % pattern.size()];
    return out;
}

// Text in which no byte equals the one before it, so every byte is one
// run-length coded byte.
Bytes withoutRuns(size_t n, uint64_t seed)
{
    Bytes out = textLike(n, seed);
    // Going from left to right, each byte is compared with a neighbour that already has its final
    // value, so a replacement cannot leave a new pair behind it. For example "been" becomes
    // "be_n". The '~' is for a pair of underscores, where '_' would change nothing.
    for (size_t i = 1; i < n; i++)
        if (out[i] == out[i - 1]) out[i] = out[i] == '_' ? '~' : '_';
    return out;
}

// Compresses through the stream interface, flushing after each given offset
// (each flush ends a block), with all output room given at once.
Bytes compressFlushed(const Bytes &input, int level, const std::vector<size_t> &flushes)
{
    QkStream stream;
    // Clears every field first, so those that are not set below reach the library as zero instead
    // of as leftover stack contents.
    std::memset(&stream, 0, sizeof stream);
    EXPECT_EQ(QK2_qkCompressInit(&stream, level, 0, 0), QK_OK);
    // Room for the input plus 2 percent plus 4096 bytes, for example 106096 for 100000 bytes.
    // Nothing below hands the stream more room, so this must hold the complete output, including
    // what small flushed blocks add.
    Bytes out(input.size() + input.size() / 50 + 4096);
    stream.nextOut = reinterpret_cast<char *>(out.data());
    stream.availOut = static_cast<unsigned>(out.size());
    size_t at = 0;
    bool ok = true;
    // The offsets must rise and stay within the input, since end - at is unsigned and would wrap.
    // For 12000 bytes and the offsets 100, 700, 2000 and 5000 the pieces are 100, 600, 1300 and
    // 3000 bytes, and the final step takes the remaining 7000.
    for (size_t end : flushes) {
        stream.nextIn = reinterpret_cast<const char *>(input.data() + at);
        stream.availIn = static_cast<unsigned>(end - at);
        int rc;
        // QK_FLUSH_OK means the flush is still going on, so the same request is repeated. The
        // stream keeps its own position in nextIn and availIn, which is why they are set once for
        // each piece and not inside the loop.
        while ((rc = QK2_qkCompress(&stream, QK_FLUSH)) == QK_FLUSH_OK) {
        }
        // A finished flush reports QK_RUN_OK: the block is closed and the stream takes input
        // again. Results are gathered in ok, so a failure at any step gives one message at the
        // end.
        ok = ok && rc == QK_RUN_OK;
        at = end;
    }
    // Whatever follows the last flush goes in with the finishing call. Without flush offsets, at
    // is still 0 and this is the whole input.
    stream.nextIn = reinterpret_cast<const char *>(input.data() + at);
    stream.availIn = static_cast<unsigned>(input.size() - at);
    int rc;
    while ((rc = QK2_qkCompress(&stream, QK_FINISH)) == QK_FINISH_OK) {
    }
    // Only QK_STREAM_END shows that the stream was completed; any other code that leaves the loop
    // is counted as a failure.
    ok = ok && rc == QK_STREAM_END;
    EXPECT_TRUE(ok) << "compression failed";
    // availOut is the room still left, so the difference is the number of bytes written. Without
    // this cut the digest would also cover the unused tail of the buffer.
    out.resize(out.size() - stream.availOut);
    // The checks above are EXPECTs, which do not return, so the stream's memory is released after
    // a failed compression as well.
    QK2_qkCompressEnd(&stream);
    return out;
}

// The position of a level here is also its index in the digest arrays of GeneratedInput, so the
// order and the number of entries must match them.
constexpr int kGeneratedLevels[] = {1, 5, 9};

// One row of the table: how to make an input, where to flush it and what to expect. The digests of
// the input are kept beside those of the output so that a changed generator can be told from a
// changed coder.
struct GeneratedInput {
    const char *name;
    // A plain function pointer, so the lambdas in the table must not capture anything. Only the
    // two limit rows use the level; the others ignore it and return the same bytes each time.
    Bytes (*make)(int level);
    // In rising order and no greater than the input size, as compressFlushed needs. Empty means
    // that the whole input goes in with the finishing call.
    std::vector<size_t> flushes;             // offsets after which the stream is flushed
    // Three equal entries where the input does not depend on the level, three different ones where
    // its size follows the block limit.
    std::array<const char *, 3> input;       // digests of the input at levels 1, 5 and 9
    std::array<const char *, 3> compressed;  // digests of its stream at levels 1, 5 and 9
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would print the raw bytes of the record, including pointer values
// that differ between runs.
void PrintTo(const GeneratedInput &generated, std::ostream *os) { *os << generated.name; }

// What each row reaches: text, binary and periodic input several blocks at
// level 1 and one at 5 and 9; runs a block past the capacity (a run completes
// there) and a block of zero-run pieces only; periodic a block of whole
// periods (equal rotations) at 5 and 9; the two limit rows a block of exactly
// level x 100000 - 19 run-length coded bytes, cut once as full (two bytes
// follow in a second block) and once as the final block; flushed five blocks
// with 94, 466, 923, 2070 and 4569 symbols, so 2, 3, 4, 5 and 6 tables.
// clang-format off
const GeneratedInput kGenerated[] = {
    {"text_like", [](int) { return textLike(250000, 1); }, {},
     {"ae0f2611b50090772ef6a24624bfa3f7533a4c23354054ff2f781b5fdf2bf181",
      "ae0f2611b50090772ef6a24624bfa3f7533a4c23354054ff2f781b5fdf2bf181",
      "ae0f2611b50090772ef6a24624bfa3f7533a4c23354054ff2f781b5fdf2bf181"},
     {"9a0c41ce92c054ffcd0874060647a7534970ff16a7aee085c1b32b582ab62201",
      "15579de61d111d3802b61342b5a593ecdd0ada620296eb06eeefffcd19f3cdb7",
      "9e00021887a59852c53bf806436226ed0c525e8209f661292c0311574e278a25"}},
    {"binary_like", [](int) { return binaryLike(200000, 2); }, {},
     {"6ef967dcc3a94afd3bfc41874bd40afaebe86e9667a9426aeda21d84b2dd398c",
      "6ef967dcc3a94afd3bfc41874bd40afaebe86e9667a9426aeda21d84b2dd398c",
      "6ef967dcc3a94afd3bfc41874bd40afaebe86e9667a9426aeda21d84b2dd398c"},
     {"964edfb872d4c144a1b494a8037f8608fea496ec084537b9a5ca64da69eac0ee",
      "e733e05f9653359ea2dbccac9e367be143c74ebcb5dc5431858087e8fd5fa7e7",
      "e872644f1d5b3a5d22116d029ccd5e0f9144bf27a9a810c975c5e3acdcdc3477"}},
    {"long_runs", [](int) { return longRuns(800000, 3); }, {},
     {"549b48d73c0bcf2be6957e68298a7259b6c4a9743607cac1b1067d748498152e",
      "549b48d73c0bcf2be6957e68298a7259b6c4a9743607cac1b1067d748498152e",
      "549b48d73c0bcf2be6957e68298a7259b6c4a9743607cac1b1067d748498152e"},
     {"004363da9b26011abbf619e34bed1fb9be3e882f25663be24a957ebd7e7adf08",
      "5d5dbf6ccc596952e0dba6f45968f5d0c546fd1ec7e9bd35ed355fdcf3e893fd",
      "0778e863f3543abf40bf91874ed71208d125566b5cb1a697378388b7ce200651"}},
    {"periodic", [](int) { return periodic(200000, 4); }, {},
     {"83dba5f0dc07b902e9b055d6f49f5519728207455a7db4624389afb98c718b19",
      "83dba5f0dc07b902e9b055d6f49f5519728207455a7db4624389afb98c718b19",
      "83dba5f0dc07b902e9b055d6f49f5519728207455a7db4624389afb98c718b19"},
     {"ffa9247235cd58e28ee8ddeca34f8bc65fea33313afa03c0e2ff5cb038584fbf",
      "5fa4a5add14c265cbaefd6ac95f9c628bb7190757432862c7abdbe304609a1df",
      "5ca1feaa235f41d8bbf77828eaf8673750deaf75ecf9ca52339ae9f0abc8042f"}},
    {"full_block_at_the_limit", [](int level) { return withoutRuns(size_t(level) * 100000 - 19 + 2, 5); }, {},
     {"7f26859ffef2f0343efba1bbb56c6d69bcf1c1b22290f369e47627efa6266a3e",
      "07bfe04e8408c8b801c56961f766a022cd1553a04b76a59d200d47cf1e078e37",
      "1c25fd3480190fb8932c37480fd545ddc0a2cece16b61683cc20d34bd5447dd4"},
     {"017dfbf7e5183d9662e4948306da5f01fc54d2015d2a256f39766f2e4ce5e9b0",
      "f9d4c532d7ccdc590721f9240f7d276453c37470bc53a6d52964faa02d6a26f8",
      "1e77ddc1e7db1d5368bc079decfc9fdc4359a75b17af9b9016528fd40056a3db"}},
    {"final_block_at_the_limit", [](int level) { return withoutRuns(size_t(level) * 100000 - 19, 6); }, {},
     {"dae81464488992a09144d649ed96e419a85e74be71fafdf00b4155c1e2e945c0",
      "bdd2cfbd906bc36854d35c927703144f84821ad0f4271c44bcbe7c39cc2c16ef",
      "adc2cc43af59fbf3d68040bfbd7297a365819678571b4cc0610bf5af04042141"},
     {"5163bca14e8ed30698474572d6aad54bf5a2ea344b5e2344945d34d354c63845",
      "a56fd494539551ed0f163b5fd6a0a92881860bc103f308948f5715382427047a",
      "1e324eb212aaa862aee8125f644735c591acb30a4eeff0aa8a4319af2a5a3168"}},
    {"flushed_two_to_six_tables", [](int) { return textLike(12000, 7); }, {100, 700, 2000, 5000},
     {"0e3584ca26e558946d4bf37b8cf475f6221a3f3f2721dea41d7410cf34202062",
      "0e3584ca26e558946d4bf37b8cf475f6221a3f3f2721dea41d7410cf34202062",
      "0e3584ca26e558946d4bf37b8cf475f6221a3f3f2721dea41d7410cf34202062"},
     {"201e438067b700fb9c30037b2b259a17f138da3954bfa2e6971ff65ef3bd6e76",
      "cc34508e5dd379d3251a4d916465e9ca5d5dea62b216c6289fb0c88e8d5e9213",
      "14e07d14d140b94687766872f610ddde871bd15d4b929d50642cb56228e12824"}},
};
// clang-format on

class GeneratedDigests : public ::testing::TestWithParam<GeneratedInput> {};

// For each level the input is made, checked against its own digest, compressed and checked again.
// The order matters: a digest of the compressed bytes says something about the coder only once the
// input is known to be right.
TEST_P(GeneratedDigests, CompressedBytesUnchanged)
{
    const GeneratedInput &generated = GetParam();
    for (size_t i = 0; i < std::size(kGeneratedLevels); i++) {
        const int level = kGeneratedLevels[i];
        SCOPED_TRACE("level " + std::to_string(level));
        // Made anew for each level because the limit rows grow with it: full_block_at_the_limit is
        // 99983 bytes at level 1, 499983 at level 5 and 899983 at level 9.
        const Bytes input = generated.make(level);
        // A different input means the generator changed, not the coder.
        ASSERT_EQ(qktest::sha256Hex(input.data(), input.size()), generated.input[i]);
        const Bytes packed = compressFlushed(input, level, generated.flushes);
        // An EXPECT, so the remaining levels still run and the report shows whether one level or
        // all of them changed. The packed size in the message helps to tell a different length
        // from different contents.
        EXPECT_EQ(qktest::sha256Hex(packed.data(), packed.size()), generated.compressed[i])
            << packed.size() << " bytes";
    }
}

// Each row becomes a test of its own, named after the row instead of numbered, so a single input
// can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Generated, GeneratedDigests, ::testing::ValuesIn(kGenerated),
                         [](const ::testing::TestParamInfo<GeneratedInput> &info) {
                             // Used as it stands, so row names must be unique and consist of
                             // letters, digits and underscores, the characters GoogleTest accepts
                             // in a test name.
                             return info.param.name;
                         });

// ---- The shared corpus ----

struct GoldenFile {
    // Both the file name inside the corpus directory and, after testNameOf, the name of the test.
    const char *name;
    const char *input;                       // digest of the file, and of every decoded stream
    std::array<const char *, 9> compressed;  // levels 1 to 9
};

// Test names and failure messages show the file, not the record's bytes.
void PrintTo(const GoldenFile &golden, std::ostream *os) { *os << golden.name; }

// clang-format off
const GoldenFile kGolden[] = {
    {"commons-lang3-3.12.0.jar",
     "eb2667f24a588f6c87f4875fed97e5aa7303eb6cfa4f32d0691dfd2ed4cf64d2",
     {"5e0a4e9d6e6e98c1cf0059c3b5ae3ed908670b4e418ab4cbef898277de864c59",
      "60845d2f389c91fdc18a89d9dcf7cc71a0e785411f2ce3c4757cc898f1fee0a7",
      "0c22ed2b3ba869ceea45cbadbd67439d8e2f79944d4267846aab4a6e689542e6",
      "54716ebf1dcdaad1f6972fa0342169ae6d17ad7dc1012dc5e3e47b185128ffdf",
      "de516b2b8470cdb8f03cda1c57f030fea5ab125d960a3882a0091997407c9e8a",
      "e125ee4ecbde61937aee9cac488d6dda120c7d55139aba74ac3adb228195cdd9",
      "83a87ff48c5068d9e91415df5c6a7545c5dc99510ab715c84590a1c6c1110518",
      "8d715386558fc698baac4f26a115004c78196a70b324284b0cf76d708d8af012",
      "21c57322013f6f7cd197a733c9bb346095c9400c145064d76dbaa16cf3692a49"}},
    {"debconf-templates.txt",
     "3ecc1c9e645da86d9415fe603d22c8ee07fb60cfff7a0f462bff9fb7c4d2e3b9",
     {"297531f5c928aa2df86aba234ad47bea2267864765556983adfc92b930444bd5",
      "15c76f828f7ec04bcf2ab427eb32b171451de5b7aae81c16cfdca459ab1bd24e",
      "36f06f4fe2b1103cc420aaa4b7f37e511ee3aa1db1e95bbd8f4c931b48935dc2",
      "05d38edd3d8530c16120a59b1b2b796761c8f9d10247d0899a2b884621af4d7e",
      "105231b992f4c4432184f12aeeff9b560592e15c75ace99bfeaeaa7d16b7eec8",
      "6dcd30984921d12bd4126a1f91446f7d303a7e040207e3cfce2bd3987f5d1da9",
      "209bdc7b20d5a91e9c15440632c1cbbd5833984e6ba0e1c55688e7891b0aea1c",
      "a34e06b2fd1e6694d307b3acf704a04d3e897f323918643ddba032b056669b64",
      "a8d157300164bbfa19bad8d6b24f9a446e79a185a11618a819207028e61674b5"}},
    {"freedesktop-mime.xml",
     "1622ebf478039e5441b2655133262c301d6ab995fb121cbb4a959087b53674c9",
     {"500a9934868ff5900d990fdbf385de53ef4a51720a6cff23ca15d3496b9f013b",
      "a3955433fc12066b4838d10b2afae11dda686db99b9470267f7db95edf6115ff",
      "eba3f28ca75b8051db5affbb8eb5dcb1a8ce071f121e97c6c4677ce8fed2a023",
      "62e2071a8aadef23a68c8870ff2c0b9d30869217d2d05734379c3e271fffdb42",
      "5e55134b514f8e30de58b0a7ca2e3af2a2d8f70549125432a22ebf4abe89f492",
      "aad004de018120a009e8f29c5b4ed0aead5afab79c7eba77ebd4675876b9637c",
      "1b64a5c718d827b5e8968eceb608c8a0212cc9f51fd718e736db06d820127009",
      "f7e02b027b5cddba660ff0df88d64d0e7605c21302e51bb57efd2f8a65aea777",
      "dc3e374fa810755d72e83cbe0fc1682501da33ffa75df93bf31614755f7ecd91"}},
    {"gnu-manuals.txt",
     "82145afef1b69b7f9d3f73af81ea217a47dc07dc00a8db86e2ff548d4232bb62",
     {"9b077fc1dc5ef4dcfc783d0ea52499e16afa2a7dc43e9f469f22b32c19fd5b4a",
      "11c23e5a6b566f211c8868ffca3a1eaa3ab93a00886b65928e9c153b02c1ee9d",
      "da0f1ae740eac15e44342249cb789b311eac63da8bb1bd56a032ca7e2ad4536e",
      "3707b35c447aa82a68f66411a6c0b5c92272de518040b803414c1c67916d495f",
      "32b93227651dacf335d7e294ac6630c1a4616f74b858d76ca826eedd69e2fede",
      "6c215cc9eb754a9aaedcd121efa85b494248d324bb9e1838cc451dc117e39cca",
      "5e2cf8ef5b75f4b88a152a4acfded252955de5bfd616b74b24a910561850b56d",
      "72bcd45e2fcb440a3c740b0b629522eac0e58bb84afc4bc164da8ce07be29c5b",
      "5a3ffe788debeb6c938d5c82f318388d8da681b9623c96b07f86f75a2a205eee"}},
    {"libxml2.so",
     "c05750a6f1c9a90c254df313a9dda9b4c958c0a768b0faf4c15e04b3515c7d93",
     {"4a4dfca5ef9640489e99751c83a48fbd2eb97359291a2191d48b459d7d20e887",
      "96988ecc96622658902a15b621e6550130c41129c11a9cd7556de9adb08306b9",
      "5c60b423535525ab835ddd75be5f5cb71bbe98e5073fe3c8c13ff5251d3dac15",
      "03ede0b3072960e7fb163a0dd21b34ddbbc1f21adb05046de4ad331363735baa",
      "367fbc909323303b97c0012da9f281f848ce3ef451922e10805719762a2e1c9a",
      "2fc9c0c4a3a26be32dfbeb344d17b7a2997c2d5c8539bade291bb3561eb9d653",
      "29b473eb1ac6c3b893449119a28a83abdfa6a74b05df3d58318e29b9cb1a3089",
      "d9011e2365e2777eb2e37e31e2850b35052a6040a0f9c09c1dafd83abac71b8e",
      "5ad4f7b6d395767c2ea9c6fb3c137285c18c1f714c91034a5013cfaba30ff2b4"}},
    {"licenses.txt",
     "e702fc128a22ec5f42b88d701ba068de1515b336f5af4e0d6e144a3795587db2",
     {"a9e9d9f4118549264be4f6cba6eaa010f9e7f2394ac6effc9f7027032aeca6ec",
      "5dbdfa44999c02a0c70274792f62bc1b25d36102a224a73b3e6fdffdbf3db11c",
      "19cab7999cbaf5b00b89070d3bf69999b9be5da1a3ebca862098491702a7c991",
      "ebad4f5940cbebac322ce4485f5f69b7d60fad4d40769bc7eb8db681f88a8052",
      "0f762a3f21887a498165634dbf3ba6d6b05d57d04c11ecbaacce04a59059859e",
      "19a30853b256aee7747f79c8271d189be63c5114f749c0ebd0f7ca2896961c38",
      "f1d5ccb0e80c6d02911cad56bbc7a870cee0d3635675df24e1d4a8154b07d81a",
      "0d96d98954f223fb13bc79a145537e22647c552a777da0faf66cf440ddfb5750",
      "f868aa9df23f45b94f6b02606fc02090c9c50859489db64ffe222ba3ca68ba23"}},
    {"linux-headers.tar",
     "a0145b7a5052c40a357f37b56255d0172a041f926b7f467f4f434a01bf8b52ed",
     {"fd109ce5cb18edac2a75f6b17c3d7d7fbe643a4300688d88034cbc114201390f",
      "7321b28996226b3e2868cc6b733746f669b86298e37222f723ce66d87c086ed2",
      "8084ae052c874198076ee52851264cef0ed5bd0179133dd621531011bf9d8428",
      "2fc2443bf9923a3e4c8f8eec97728508c5557a60a30b3f82713c86de1b2ec71f",
      "5b7926fed33be633f7acff55a8baf32ec99dbd8e60c1f154ce540cb9f05bc280",
      "8f3da513804a7c0c09ecedd120134850c9ba146ac88188f094986b12a21f397a",
      "373c88e74fed41ed00514a6b829a043a1a68fa39515f5ddd6aa97e08e19a1ed0",
      "9773f12b8c16afb79a321cf6a8183af33cede2a2c1b2c8ee934e61aa90b3384d",
      "5a3b66e3cb4c1408a6b5d92d75dfaa74b15f1ec0ca396a937be248091eee4086"}},
    {"llvm-tblgen.elf",
     "6d0497c33173cbb775d8216930390e97281301cbee4d743ebf17f2a14f6221db",
     {"c3b594b28eef51a42df14807ce2d1be0c85169ffcf5a303fa44a52f9c04bda30",
      "c502da76f24baefbe1cb51a126c2244c3225a5972ef3d0477cfcac5810668dbb",
      "ebce8cf690302dbb2b114e10aee4c0b7f615929a2bbc45930e5260fd3b40de57",
      "b932c8723baf44e389836de31b4ecca91811b78aab04f8f3742f749e2ba8082c",
      "99bc5f6328a332c4a74011945adcf25a864e7012d6e01daf6256f4589585e04b",
      "8941496d575ddf34559f67a33999ddef756146aee2a4768875ea24f6ee67c67d",
      "d994b1f095e2215c59c29a297728ba520266bada4e7ebe2328bfc1fc25966cf1",
      "b05b546744c972502e50ca5c91ca615f24ae990f3eff87bdf3c8720dd74260d4",
      "3bfc1f96f862fadd4c0cd16f14d0c44efb00e790a6a75b7aa9948d27953cffe6"}},
    {"nettle-manual.html",
     "1942e00ca583738d96803eb9ed7ddcca941e44aba83f21b405638aa2b25b0930",
     {"7eb5a32442ac68841ac1fa8c222cc9d935f5b2e66402d78ef926227055a6ddab",
      "6e26159a3aa32433f6b3156c44eb135ce79f0237ce197ce9632a5ae2f243e44b",
      "cfb139ba50acac8eaf34f48e416e7a64658a03ba8f62992d734b1bff213ba192",
      "db024c632c562d0d78836c68670a57f4184c2796421f957ab6e63187f4e29ff2",
      "14536708538a2b11902d4cee02ccece529b00e5e632ecfd5d4c627c8d2109b5b",
      "6a793e7fc69f76ff0a4d66dec53de44c8d9dfd5b9804fed757fe4487da68af2f",
      "7472c917906cb3d74fc2b81a2d81f87afc52f6da3aa3a4f05acfbbeebb708b5a",
      "ba99a37410941f49f4658f3ea72953039c06dc1cfcd0964d363cdc26b427c8ae",
      "ac5d4fd5eca7e5a42e152c30ebd216baeefb4e8ef1ddb599dc299eb63880690c"}},
    {"python-stdlib.py",
     "583630d17ad427b07349dcc0e78286178686802728721bea0adbc08e50b693fb",
     {"2bf433cfda04b2f19598ca3a0edbd78afe503989c7248a1d8cbf79cce877f559",
      "c07aed3dd04761ea8eca488f506726960a37ddbaa63b40343ed71d3ed326f82c",
      "4ebad055cc435cf2ce4373efebc71484bd9170a11c73d7ee6e615816fb73e087",
      "c64b66812e79ddb834dff4ef3397588993abfbd5acb8acd50b00c1e837515258",
      "2a19df4aa2d4ec4f3d417efa18203c5c93e698fddaa30634f609ffd7d36300ff",
      "41212a68ad2b8b51117ac5364c3a65dedf750a22ac7b302777750044aef4a78f",
      "8ea13261626a3d9edbd2905d5c0407f1ed8bf2b72ddad16630b8bcbdfa574a10",
      "dfc7624410806cd6437c54c47e1704cb60e8c53919371cd7f6770ad709a2e94b",
      "02a256ab540862a0596e58fb32086eafa00a92bf9e3bcd22942e58a39161b71e"}},
    {"random.bin",
     "2363081316f22aab8854013f94baa2701992e23394fa431e306d9c1c64a6186d",
     {"fb9e001057daf95e542fc34d6185d94bce608e97a0cef50e406a1dbd43b24fb1",
      "d91711aef431aa0cde360286f88506ce0316439b5c43366add73cf6d87c0ebc3",
      "9349007a1a6f512678f83aa7bfe663bc45502521ce1bec128270ebffcfd657f5",
      "2d6228021eb8ef40a94545bd6438779f6b663481c88eabcf6da269a0e9bb13ba",
      "a1067b0ab3b66e53ad60ef9c918828f217e8c68578a783305e8726f296f66b92",
      "9685f47737d08411391187eef79d4b8e4f78a0eabc61d820ac226bbc114bd3bf",
      "2258944229b27d615f093cdbdfa18affc67450b3c05bd2e4c741742ed3ec0149",
      "b038f2e5e88cf302e5df192dee3fde9134053127311436b1e89315d95f9624c3",
      "678f48e38ede39036032afcf371c30d68b3606383965d95e1d719e2528bc2464"}},
    {"repeat-patterns.bin",
     "58fab3a9203528e64fe4b936a085f54457d4deb492a88944b22f4a72ce8af11e",
     {"2fb64646b446836e623ca8b4b9ff580f4aa83d771f32989b98160a649f62abc0",
      "8756a86a1a0662762d45e9c8fef20f9ef6a9f7b4b55c5a646e6098ae80596389",
      "434eb71aee014d3155788c369bd7d6705dd64dacdfb123ec9f07557931ebfea1",
      "d4b89abaafb6e17531c4afa6530d3ce59de75ea15ec96687d50e74ab975cf641",
      "4eb6d5d670670cac7f0640acf2d4a36f91b0a66321110b647d11e59d0f1c736f",
      "8826a60bbf8a6e93885df26b29baf5f1259c7ec82a2bbd74a5b3da26e290daac",
      "314f266db595de123d3c4ac50357b05b78aecc26751a779da190330523d01376",
      "e404045cfb93165550e58ffec77cdfb48548013747d0d111d7f8856800369af9",
      "9e2030e2ed0c1a1ab4c181030f5425a5fec8787eeac84258abbfe1493c8dc259"}},
    {"repeat-runs.bin",
     "c2fad80463549371e61fa54a45e5d42b660521abc397b7779f2d7ab1092bafa0",
     {"f37a0091e5d12663e6161c6c7c2b6d56491da8a1e65e0e22374e062a22392910",
      "182a716869ae7565ffa1988da5c5ac329b06792d9e626947cac7ec173734a585",
      "058ab2c610320b5d2ee6f0ff3f9824055b0e3f95fec8353d7b9372f4e189d13e",
      "83a08fb9f3063e96210b2e08d1968dea9473b8fc2946e9f9a2e6b5af09991aeb",
      "c2bf83580dc55cf3d2dfe99de75dd8fbcdeec164bd24456ead8a341a07501fea",
      "7ca87073aa25cc195df95fb1c8edb1cd4e417a9ad2077022c6afb51543155d7c",
      "5c1fc2b7b85ef516355ed74aaf0e1e438d6fbc2a46ccc32af1944cd1cd957691",
      "2b4f2baee2796cab53c94c18417d37865ba0b725e746f5ce72a637a91445b161",
      "b905e762e1c7f5610cbb5dc4216f79064e65a1a97132c744c739707ce8c10730"}},
    {"tz-transitions.csv",
     "137f9ba7b24a3c169ed7be2276c74c3e22b073b76963caa8b8019aedfd0363b8",
     {"04824881d7c5cb399fd805779e3ff9f315a13ab8ae26b0f9013eea6b7787d4eb",
      "02e742c93186d46e1dac94883e23d7f7cdc8745f8924092cad7bd0e1c754821b",
      "71e15925c92349eb173638aba3561a1eb94a8ec6e659f44d6e3cb2211dfa9128",
      "3ecf596359ddab0d8668a3a4d647fd9c46faea688e7b0f5b58ec4b875ee4cb52",
      "958ff87d98b087e56b6d373a4322873350365066d53cf87798e5ebb7d24da519",
      "c77c0509af3729fbc20573a5e97da35e868992a076fa63857c6e3e374e4e0b80",
      "4cd349db68bd840f1e72805f56e0e390d73e1ac553fce5571ef1e47c0658e61e",
      "f2e190ca98a58bbc17b66b98051380fd579f31a2c6853f6402c9f33685588562",
      "19e610ef817b22e3b428b1b6098fd69735714a2a7cf9f6e626147b35a99ddf94"}},
    {"unicode-14.sqlite",
     "66a7cf8ce96a0bcffd2ce306f29ac18b3bd87ae78bb29d1bf65bf0e306c39a79",
     {"e356b7ea5dc3d5ab4f2ea5705f6b1dce8c4c143315bdfe9b80afc3d3958fb7c7",
      "46fbb514fb5c08fc28e6d28d20b6586051713ed990ebb915f898a1b05de11a9e",
      "723ca5fad92c80ca0a16c8b237b333fbe2245654d54578bc277a8623298d65bc",
      "ebb32160a212addf41ac3f4a9375328974326adb221b8fca7e6d89d6d04035a0",
      "036bb2b7feffe61a1412b2a02cce5d7f051d6b1f0a81ab70ab31113dbeb61258",
      "780029f97c2a8af96d1f7332cf5b714f140cc9d43a61bef198d15bdc1a25808b",
      "907075d9999eb8e42fb9cd3bb90c57baff96bd7bf8acd987372c3e1221799131",
      "64fdc0e82c5fe95300a02daa1feec98085950cec145dd92b5a5fd16f8c1b3460",
      "f3daa68384cc28c2455b089b3594e7c1d5de1ac0ab983c867550518cde5650ab"}},
    {"zeros.bin",
     "13aea96040f2133033d103008d5d96cfe98b3361f7202d77bea97b2424a7a6cd",
     {"335594af48d709aa80166a412c94c6e8fcfe4fa5b32488fd98ecac033eb3df74",
      "b40ada8a872728ec7be60130136ecf7c8ede6f150039badec0f20c71d475750a",
      "4706d6b7c256d3ed2db094206f89432ad8f8d3a9d615a32190a96224780a6e39",
      "70e2e2f6e25b0806ef6af5e1ada2c20c4a87578bc6688cf98d179f514cd64b25",
      "0b558ecd2c97f7f9c3ec3c01e205616c273c3b1daa56924301e8a3c1a73c754e",
      "da3428542f84098ba8c483e4c43a2c1fabd34392c9e39b01273ebd0ee92d03ee",
      "5df80c0badd1b2c693a6d07ee8ee2c0b87aa86556da0d09cc2a874d57c862590",
      "7b9adb72ff6d1b7cdb224b282403c61c1ddd517a828449e95cb8e368bfb11f42",
      "8fccffcccf622174e1ed99f85c0699c746ee00965bad5dcc5e988de986ef7fb6"}},
};
// clang-format on

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the address sanitizer with the macro tested above, Clang through __has_feature.
// The call sits in an #if of its own because a preprocessor without __has_feature could not parse
// it on the same line as the defined() test.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Under the sanitizers the optimized build has already proved identity over
// the whole table; there a sample keeps the run short but still runs the
// sorters, both decoders and the fallback sort (repeat-runs.bin) on real data.
constexpr size_t kSanitizedSizeLimit = 1100000;
// Level 9 has to stay in this list: decoding is tested only on the level-9 stream, so without it a
// sanitized run would not reach either decoder.
constexpr int kSanitizedLevels[] = {1, 9};
constexpr int kAllLevels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// Takes the length separately because the buffers are larger than their contents: packed has spare
// room, and bytes of an earlier level may lie behind the current stream. n must not exceed the
// size of the vector.
std::string hexOf(const std::vector<char> &bytes, size_t n)
{
    return qktest::sha256Hex(reinterpret_cast<const uint8_t *>(bytes.data()), n);
}

// All other tests here trust sha256Hex, so it is checked against known digests first. If this test
// fails, mismatches in the others say nothing about the compressor.
TEST(GoldenDigestHash, MatchesPublishedVectors)
{
    struct Case {
        std::string message;
        const char *digest;
    };
    // The lengths reach different paths of the padding. At 56 bytes the marker and the 8-byte
    // length no longer fit into the same 64-byte block, so a second one is needed; a million bytes
    // are exactly 15625 blocks, so the padding fills a block alone.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qktest::sha256Hex(reinterpret_cast<const uint8_t *>(c.message.data()), c.message.size()),
                  c.digest)
            << c.message.size() << "-byte message";

    // Fed in uneven pieces, the digest is that of the whole.
    const std::string &million = cases[3].message;
    // One object takes all the pieces, so what is tested is the carrying of a partly filled block
    // from one update to the next, which the single calls above do not show.
    qktest::Sha256 pieces;
    size_t at = 0;
    // The steps run 1, 4, 13, 40, 121, 364, 93, 280, 841, 524 and so on. They stay between 1 and
    // 1000, so the loop always advances, and pieces shorter than, longer than and out of line with
    // a 64-byte block all occur.
    for (size_t step = 1; at < million.size(); step = step * 3 % 1000 + 1) {
        // The last piece is shortened to what is left, so the reads stay inside the message.
        const size_t n = std::min(step, million.size() - at);
        pieces.update(reinterpret_cast<const uint8_t *>(million.data() + at), n);
        at += n;
    }
    EXPECT_EQ(pieces.hexDigest(), cases[3].digest);
}

class GoldenDigests : public ::testing::TestWithParam<GoldenFile> {};

// One test for each corpus file: the conditions for running come first, then each level is
// compressed and compared, and the level-9 stream is decoded in both modes. A skip affects only
// its own file.
TEST_P(GoldenDigests, CompressedAndDecodedBytesUnchanged)
{
    const GoldenFile &golden = GetParam();
    const fs::path corpus = fs::path(QK_SHARED_DIR) / "corpus";
    const fs::path path = corpus / golden.name;
    // The directory is tested before the file, so the message tells an absent corpus from one that
    // lacks a single file.
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no shared corpus at " << corpus;
    if (!fs::is_regular_file(path)) GTEST_SKIP() << "corpus has no " << golden.name;
    // This has to follow the test for a regular file, because file_size throws when the path does
    // not exist.
    if (kSanitized && fs::file_size(path) > kSanitizedSizeLimit)
        GTEST_SKIP() << "large file: checked by the optimized build";

    // Binary mode keeps platforms that translate line ends from changing the bytes, which would
    // alter the digest.
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration. Stream buffer iterators pass on each byte, white space included.
    const std::vector<char> input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(file.bad());
    // A skip, unlike the ASSERT for the generated inputs: the corpus lies outside the repository,
    // so a different file there means that the stored digests do not apply, not that this code
    // changed.
    if (hexOf(input, input.size()) != golden.input)
        GTEST_SKIP() << golden.name << " is not the file the table was made from";

    // The library takes lengths as unsigned int, so a corpus file must be smaller than 4 GiB where
    // that type has 32 bits.
    const unsigned inputLength = static_cast<unsigned>(input.size());
    std::vector<char> packed(input.size() + input.size() / 50 + 4096);
    // Exactly the size of the input, with no spare byte: a correct stream fills it completely.
    std::vector<char> decoded(input.size());
    // The two arrays have different lengths and so different types, which the conditional operator
    // cannot join; as spans they have one. The arrays have static storage, so the span stays valid
    // for the whole loop.
    for (int level : kSanitized ? std::span<const int>(kSanitizedLevels) : std::span<const int>(kAllLevels)) {
        SCOPED_TRACE("level " + std::to_string(level));
        // Goes in as the room available and comes back as the bytes written. It is set again for
        // each level, because otherwise a level would be offered only as much room as the stream
        // before it had used.
        unsigned packedLength = static_cast<unsigned>(packed.size());
        ASSERT_EQ(
            QK2_qkBuffToBuffCompress(packed.data(), &packedLength, input.data(), inputLength, level, 0, 0),
            QK_OK);
        // Level 1 is at index 0, hence level - 1. Levels are used directly here, so the sanitized
        // sample {1, 9} picks entries 0 and 8 without a table of its own.
        EXPECT_EQ(hexOf(packed, packedLength), golden.compressed[level - 1]) << packedLength << " bytes";
        // From here on packed holds the level-9 stream, and both decoding modes read it before the
        // buffer is used again.
        if (level != 9) continue;

        // The flag chooses between the two decoders, 0 for the fast one and 1 for the one that
        // needs less memory. Both must give back the same bytes.
        for (int small : {0, 1}) {
            SCOPED_TRACE(small ? "small mode" : "fast mode");
            // Again room on the way in and length on the way out, so it is set anew for each mode.
            unsigned decodedLength = inputLength;
            ASSERT_EQ(QK2_qkBuffToBuffDecompress(decoded.data(), &decodedLength, packed.data(), packedLength,
                                                 small, 0),
                      QK_OK);
            EXPECT_EQ(decodedLength, inputLength);
            // Compared with the digest of the input, so no second table is needed for the decoded
            // bytes. Both modes write into the same buffer, and each is checked before the next
            // one overwrites it.
            EXPECT_EQ(hexOf(decoded, decodedLength), golden.input);
        }
    }
}

// Turns a file name into a valid test name, for example commons-lang3-3.12.0.jar into
// commons_lang3_3_12_0_jar. Two files whose names differ only in punctuation would get the same
// name, which GoogleTest rejects.
std::string testNameOf(const ::testing::TestParamInfo<GoldenFile> &info)
{
    std::string name = info.param.name;
    // Works in place through the reference. The cast matters because std::isalnum is undefined for
    // negative values, which a plain char can have outside ASCII.
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, GoldenDigests, ::testing::ValuesIn(kGolden), testNameOf);

}  // namespace

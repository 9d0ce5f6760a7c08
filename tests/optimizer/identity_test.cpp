// SPDX-License-Identifier: MIT
// Output identity: rovan_prog's whole standard output and its "rovan.out" on a
// fixed set of generator instances (every shape, from a dozen trips to a few
// thousand), compared with stored texts and SHA-256 digests. The algorithm fixes
// every entering arc, tie, refresh and checksum, so work on the optimizer's
// speed must leave each of these bytes as it was: a changed digest is a fault,
// never a new baseline. The larger instances (10,000 and 20,000 trips, and the
// 2,500-trip chain whose candidates outnumber the free slots) are checked the
// same way by the tests that already run them.
//
// Made with the rovan_prog of commit 3f026349eb9f (the last change of the
// optimizer before its speed work), built Release: for each row,
//   gen_timetable ARGS --out in.txt && rovan_prog in.txt > out.txt
// then sha256sum of in.txt, out.txt and rovan.out.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace rovan_test {
namespace {

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A dozen trips of three shapes, small enough to keep whole: the report after
// the banner and the solution file.
struct Tiny {
    const char *args;
    const char *report;
    const char *solution;
};

const Tiny TINY[] = {
    {"--trips 12",
     "nodes                      : 12\n"
     "active arcs                : 52\n"
     "simplex iterations         : 39\n"
     "objective value            : 50000598\n"
     "new implicit arcs          : 51\n"
     "active arcs                : 103\n"
     "simplex iterations         : 62\n"
     "objective value            : 40000354\n"
     "erased arcs                : 35\n"
     "checksum                   : 26\n"
     "done\n",
     "()\n4\n***\n8\n***\n11\n()\n3\n***\n5\n()\n2\n()\n1\n***\n6\n7\n***\n9\n***\n10\n***\n12\n"},
    {"--trips 12 --shape chain",
     "nodes                      : 12\n"
     "active arcs                : 36\n"
     "simplex iterations         : 36\n"
     "objective value            : 120000360\n"
     "new implicit arcs          : 66\n"
     "active arcs                : 102\n"
     "simplex iterations         : 76\n"
     "objective value            : 10000360\n"
     "erased arcs                : 46\n"
     "checksum                   : 33\n"
     "done\n",
     "()\n1\n***\n2\n***\n3\n***\n4\n***\n5\n***\n6\n***\n7\n***\n8\n***\n9\n***\n10\n***\n11\n***\n12\n"},
    {"--trips 12 --shape tight",
     "nodes                      : 12\n"
     "active arcs                : 47\n"
     "simplex iterations         : 39\n"
     "objective value            : 70000440\n"
     "new implicit arcs          : 46\n"
     "active arcs                : 93\n"
     "simplex iterations         : 59\n"
     "objective value            : 40000327\n"
     "erased arcs                : 33\n"
     "checksum                   : 31\n"
     "done\n",
     "()\n6\n***\n7\n9\n***\n12\n()\n5\n***\n8\n()\n2\n3\n***\n10\n11\n()\n1\n***\n4\n"},
};

TEST(RovanIdentityText, TinyInstancesWhole)
{
    for (const Tiny &t : TINY) {
        SCOPED_TRACE(t.args);
        TempDir dir;
        const fs::path path = generate(dir.path, words(t.args), "in.txt");
        const RunResult r = run(rovan_prog(), {path.string()}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, banner() + t.report);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir.file("rovan.out")), t.solution);
    }
}

struct Golden {
    const char *args;
    OutputDigests digests;
};

// Test names and failure messages show the generator's arguments.
void PrintTo(const Golden &golden, std::ostream *os) { *os << golden.args; }

// Rows: arguments of gen_timetable; digests of the instance, of the standard
// output and of rovan.out.
const Golden GOLDEN[] = {
    {"--trips 300",
     {"9a39fb61d933a4dac5f795bab4e061b540163d9023178f2bc8ddc6c635e0b363",
      "b73d4f123db31a9c8b27164ba0b595967072b4b98caabec202eebab18e52a4df",
      "df362cf1e51041a098c4a1d47587565942fd3030df19cf30a11ab1498dbe3882"}},
    {"--trips 1000",
     {"58aca3b0a9701cf402f9fb263aa3c85f62b5990163e7f30bafb7619c2b391433",
      "7cb99a729eef50377465eccab0e6a80cbe16079f419fba1213b7bc07bd4c3771",
      "e8ce92695a0028c4b168ee499929adbb0a6056b24fa073b295edcc6c1fa10444"}},
    // Grows the arc array.
    {"--trips 3000 --seed 7",
     {"7845f739f7390cca462ff5f7198c4f29d8a72971fdeb22049679ec165f619981",
      "2717155e00ffdcf7fbc0b731f61e314ca4374b30c5d62bed098c2a60775f7add",
      "35ae71f5a54f8dce888b65cfabda69e6c1066ba0ff307ba79599f61663587b0f"}},
    // Arcs erased, then generated again in later passes.
    {"--trips 400 --seed 31 --shape tight",
     {"37f9ec1ef9a40354d7b344bc5e91b0ff823023cf57a212838315b1476d72e804",
      "5abd20af3647e290e075f5093b274808a7522f1ba2f2cf309d6fed927c8baa22",
      "88a42332ffbcdc1d3d19fee69db22c83c30d6c179e7294cb8a470bc1ed4652ea"}},
    {"--trips 1000 --shape tight",
     {"7c788495f0e4845f457a8e0e9dfc3ac72d2e9807f6242e23c050970da2abd888",
      "97c2ed2de2f846d17d1d6ff0fa4f0903bc8c7c3aebd97fd03fe0fdbe7235dab3",
      "83c2e2b33429a21059c70c38ed22d80a43cd1c910d8f2c66110d402aec66b169"}},
    {"--trips 3000 --shape tight",
     {"cca6908a8ac365169ef714698c29b70ae0a6e72f7e694aaf4f80f4b69366f078",
      "cbdb61e2281cb58c2515247cfa3310aa3b7abf90f4a2e5b55f1c1d1c004473c8",
      "75cc594f6de700573ea669f4c669c955b41e27c5951d9e82f0b88ec63b4084e0"}},
    {"--trips 300 --shape shuffled",
     {"00264c24cf4c07cefe440fd71ee9193bbf8be08129375c2b0ca741ae4bc76a98",
      "8389bc1497a3ca1f837678420227986eaa67d357c37f306dcb0ce039000ea03e",
      "ff227503575d4eb7d7cd43ac00bb2e5a9eaf60a2fa62d49eca9b28fed9705c64"}},
    {"--trips 1000 --seed 3 --shape shuffled",
     {"e345faf41a180eb1e3bd43edddeb807b09e413d7bd61d47245c9807f58858939",
      "4668c78598282b13d042c3d0f6a05e8e4010120e4f2390920815d6c742fb3c5d",
      "91030a16e2e10df6273502cc94244672d219748e37b72c5f3f06edcf44fc497d"}},
    {"--trips 3000 --shape shuffled",
     {"5a963a2bdf0903fd2e8e582b2f919aa4b072a8238cbca284d2785d77dbc59f48",
      "8b576fe5727c1d78ca59c9b2ee5de1cf0364c190729c89e729e9ed7486992c81",
      "f197dc86b4834d6cd60655492bd630778dddacd42a1a94caaa46ed7c521b5755"}},
    // Every trip can follow every earlier one: deep trees, long scans.
    {"--trips 200 --shape chain",
     {"49a7d56470627cdd37151043b0134ef32dbd5d8d7aafa139818d7c3ddb9fb7cd",
      "910b3b018bdd6b21089993a1166b40796075722e48cfed885e95243ef1ddb1c6",
      "08113fc176e1705a5dff76449f478c970fb8573356f92282b973c386cab4bb25"}},
    {"--trips 500 --shape chain",
     {"7b38b57144a574727a349279f6c1375b0110096ce61fb364a1ffd9d4140fb7d9",
      "76a417b6194c8fb47d61b3b57e0c1e443527987ed44645f22a348df327f593b5",
      "c5816a6760d0381ec2d3dd9862e82d039f44b2ef095ddfcf94e72ff77e29525c"}},
    // Costs from the whole 32-bit range: potentials beyond 32 bits.
    {"--trips 200 --shape extreme",
     {"a244a77819439d750d91c0bee8456d1cb316de1c707b0e115648a40ed69ad8de",
      "c4b5956e029b2620ece9b5d5b943b45b7daad8326a631d5dbf9c417eae8561f7",
      "e27861c76f770b75c34b12cd4ae7c15e94c32cc872ee68bcaa2f460b65785509"}},
    {"--trips 1000 --shape extreme",
     {"9eb2bd679fc8fd0ca4a7d29b03cee2cf1721714e3958711ab6d0e1405ea0f958",
      "a8de0f5fceeca9fb7d2ce97b90809e2a01bea7fe4ef536651577144279146ed3",
      "83cf6c3fc097f8f6e9cadadc6781eee9120fce28dc596f51b9a204a17bae7fb8"}},
    {"--trips 3000 --shape extreme",
     {"15471f2484e9b1d151aec9760a42efdc2a0c13849772df3039f38af7899b73ea",
      "53f6429c56bda6249d424066cbc93ec7cf6615c19c227aaefe595df9a52b1f9a",
      "c8d834decca3334a9d27da41ed14fc17a5d460a093e71ad8745bad0c33d0e566"}},
    // Few listed connections in a short window: most of the work is generated.
    {"--trips 2000 --density 4 --window 60",
     {"019ba8959c25f46bd15290f29e4dc57e91c73097ec672fe55774495d41d18c60",
      "fb623fb1e60af9672f7d83185d98e1efeff8988c4fd7b55cc8c248691c996d5e",
      "467e2b75cfb14b4d0d99ec6c74dac60c1e87c7e4498e35450e3395e832a0316b"}},
    // Every pass generates arcs: six simplex runs, then the checksum.
    {"--trips 1500 --density 60 --window 300",
     {"6825cbdaf1b1812243cab54c07bd198fb39c83eb5284198784e1c2821dde4ba1",
      "66f84d0c3107d053446d0f4e085c105cee8cefb710aafc05459001cbb3ca605d",
      "655a815e2b7c4b836f43697938ac3b61a2e954bbdf6ab98a7f1ad7b6c781c173"}},
};

class RovanIdentity : public ::testing::TestWithParam<Golden> {};

TEST_P(RovanIdentity, SameBytesAsTheStoredDigests)
{
    const Golden &golden = GetParam();
    TempDir dir;
    const fs::path path = generate(dir.path, words(golden.args), "in.txt");
    const RunResult r = run(rovan_prog(), {path.string()}, dir.path);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_digests(path, r, dir.path, golden.digests);
}

std::string case_name(const ::testing::TestParamInfo<Golden> &info)
{
    std::string name;
    for (const std::string &w : words(info.param.args)) {
        if (w.rfind("--", 0) == 0) {
            name += name.empty() ? "" : "_";
            name += w.substr(2);
        } else {
            name += w;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Generator, RovanIdentity, ::testing::ValuesIn(GOLDEN), case_name);

}  // namespace
}  // namespace rovan_test

// SPDX-License-Identifier: MIT
// The compression driver: Init checks, the mode/action state machine, window
// slicing, flushes, totals, allocation through the caller's allocator, and the
// internal-error report.
#include <gtest/gtest.h>

#include <random>

#include "compress_helpers.h"
#include "qklib_private.h"
#include "stream_reference.h"

using namespace qk2;

using qktest::Bytes;
using qktest::StreamGuard;

namespace {

// Drives the stream compressor through its public calls and checks return codes, window counters
// and coded bytes. The stream tests start from a zeroed stream, initialise it, point its windows
// with the two helpers here and call QK2_qkCompress. Where the data matters, the coded bytes are
// read back by qkref::readStream or compared with another run. A StreamGuard ends the stream in
// most tests; those that count releases or make Init fail use a bare QkStream. The helpers store
// plain pointers, so a vector must outlive the calls that use it.
void setInput(QkStream &s, const Bytes &in)
{
    s.nextIn = reinterpret_cast<const char *>(in.data());
    s.availIn = static_cast<unsigned>(in.size());
}

// Rewinds to the start of the vector and offers its full size again, so bytes of an earlier call
// must be copied out before the next one.
void setOutput(QkStream &s, std::vector<char> &out)
{
    s.nextOut = out.data();
    s.availOut = static_cast<unsigned>(out.size());
}

TEST(CompressInit, RejectsBadArguments)
{
    // Zeroed, so `state` is null from the start and the check after the loops shows that no
    // refused call left a state behind.
    QkStream s{};
    EXPECT_EQ(QK2_qkCompressInit(nullptr, 9, 0, 0), QK_PARAM_ERROR);
    // Levels 1 to 9 are accepted; 0 and 10 lie just outside either end.
    for (int level : {0, 10, -1}) EXPECT_EQ(QK2_qkCompressInit(&s, level, 0, 0), QK_PARAM_ERROR) << level;
    for (int wf : {-1, 251}) EXPECT_EQ(QK2_qkCompressInit(&s, 9, 0, wf), QK_PARAM_ERROR) << wf;
    EXPECT_EQ(s.state, nullptr);

    // Both ends of the accepted range, 0 and 250; -1 and 251 were refused above.
    for (int wf : {0, 1, 250}) {
        StreamGuard g;
        EXPECT_EQ(QK2_qkCompressInit(&g.stream, 1, 0, wf), QK_OK) << wf;
        EXPECT_NE(g.stream.state, nullptr);
        EXPECT_NE(g.stream.allocFn, nullptr);  // defaults filled in
        EXPECT_NE(g.stream.freeFn, nullptr);
    }
}

TEST(CompressInit, ZeroesTotalsAndKeepsWindows)
{
    StreamGuard g;
    char in[4] = {1, 2, 3, 4};
    g.stream.nextIn = in;
    g.stream.availIn = 4;
    // Nonzero beforehand, so the zeros found after Init can only come from Init.
    g.stream.totalInLo32 = g.stream.totalInHi32 = g.stream.totalOutLo32 = g.stream.totalOutHi32 = 77;
    ASSERT_EQ(QK2_qkCompressInit(&g.stream, 5, 0, 0), QK_OK);
    // The OR of the four is 0 only if each of them is 0.
    EXPECT_EQ(g.stream.totalInLo32 | g.stream.totalInHi32 | g.stream.totalOutLo32 | g.stream.totalOutHi32,
              0u);
    EXPECT_EQ(g.stream.nextIn, in);
    EXPECT_EQ(g.stream.availIn, 4u);
}

// ---- Caller allocator ----

TEST(CompressInit, AllMemoryAtInitThroughTheCallersAllocator)
{
    qktest::CountingAllocator alloc;
    QkStream s{};
    alloc.attach(s);
    ASSERT_EQ(QK2_qkCompressInit(&s, 2, 0, 0), QK_OK);
    EXPECT_EQ(alloc.allocations, 4);  // the state and three work arrays
    // Comes to 1862148 bytes. A lower bound, not an exact figure, so the test does not pin the
    // full size of what Init asks for.
    EXPECT_GE(alloc.bytes, 2LL * 400000 * 2 + 262148);

    // Several blocks, flushes and a finish allocate nothing more.
    const Bytes data = qktest::textBytes(450000, 3);
    // More room than the 450000 input bytes need, so the flush loop and the finish below run
    // without the window being renewed.
    std::vector<char> out(600000);
    setInput(s, data);
    setOutput(s, out);
    // Cuts the window set above to its first 100000 bytes; the rest is offered after the flush.
    s.availIn = 100000;
    EXPECT_EQ(QK2_qkCompress(&s, QK_RUN), QK_RUN_OK);
    while (QK2_qkCompress(&s, QK_FLUSH) == QK_FLUSH_OK) {
    }
    // Offers the other 350000 bytes. nextIn is not set again: the compressor has moved it past the
    // first 100000 itself.
    s.availIn = static_cast<unsigned>(data.size() - 100000);
    EXPECT_EQ(QK2_qkCompress(&s, QK_FINISH), QK_STREAM_END);
    EXPECT_EQ(alloc.allocations, 4);
    EXPECT_EQ(alloc.releases, 0);

    EXPECT_EQ(QK2_qkCompressEnd(&s), QK_OK);
    EXPECT_EQ(alloc.releases, 4);
    EXPECT_EQ(s.state, nullptr);
}

TEST(CompressInit, AllocationFailureReleasesEverything)
{
    // Runs over the four allocations counted in the test above; if Init comes to make more or
    // fewer, both loops here must follow.
    for (int failAt = 1; failAt <= 4; failAt++) {
        qktest::CountingAllocator alloc;
        alloc.failAt = failAt;
        QkStream s{};
        // Set by hand because attach() would fill in freeFn as well. The default release fits
        // these blocks, since allocate() gets them from malloc.
        s.allocFn = qktest::CountingAllocator::allocate;
        s.opaque = &alloc;  // freeFn left null: the default is filled in...
        EXPECT_EQ(QK2_qkCompressInit(&s, 1, 0, 0), QK_MEM_ERROR) << failAt;
        EXPECT_EQ(s.state, nullptr);
        EXPECT_NE(s.freeFn, nullptr);  // ...and stays even though Init failed
        // Every successful allocation was released: the state, and all arrays
        // but the failed one (the default release is plain free).
        s.freeFn = qktest::CountingAllocator::release;
        // The record's count keeps rising, so a number already passed cannot match again; 0
        // switches the failure off in any case.
        alloc.failAt = 0;
        ASSERT_EQ(QK2_qkCompressInit(&s, 1, 0, 0), QK_OK);  // may be initialised again
        EXPECT_EQ(QK2_qkCompressEnd(&s), QK_OK);
    }
    // With a counting release from the start, the count shows what was freed.
    for (int failAt = 1; failAt <= 4; failAt++) {
        qktest::CountingAllocator alloc;
        alloc.failAt = failAt;
        QkStream s{};
        alloc.attach(s);
        EXPECT_EQ(QK2_qkCompressInit(&s, 1, 0, 0), QK_MEM_ERROR);
        // The failed request is counted as an allocation but has nothing to release, hence the
        // minus one. This holds whether Init stops at the failure or asks for the rest first: 2
        // requests with 1 release passes, and so does 4 with 3.
        EXPECT_EQ(alloc.releases, alloc.allocations - 1) << failAt;
    }
}

// ---- State record checks ----

TEST(CompressStream, NullMissingAndForeignStatesAreRefused)
{
    EXPECT_EQ(QK2_qkCompress(nullptr, QK_RUN), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkCompressEnd(nullptr), QK_PARAM_ERROR);
    QkStream empty{};
    EXPECT_EQ(QK2_qkCompress(&empty, QK_FINISH), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkCompressEnd(&empty), QK_PARAM_ERROR);

    StreamGuard g;
    ASSERT_EQ(QK2_qkCompressInit(&g.stream, 1, 0, 0), QK_OK);
    // The copy carries the same state pointer but lies at another address. Its refusal, while the
    // original still works, shows that a state is tied to the stream it was set up for, so a
    // QkStream must not be copied or moved while in use.
    QkStream copy = g.stream;
    std::vector<char> out(100);
    setOutput(copy, out);
    EXPECT_EQ(QK2_qkCompress(&copy, QK_FINISH), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkCompressEnd(&copy), QK_PARAM_ERROR);
    EXPECT_EQ(copy.availOut, 100u);  // nothing changed

    // The original is still usable, and End works once.
    setOutput(g.stream, out);
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FINISH), QK_STREAM_END);
    EXPECT_EQ(QK2_qkCompressEnd(&g.stream), QK_OK);
    // The first End set `state` to null, so this call is refused like one on an empty stream, and
    // the guard's destructor does nothing.
    EXPECT_EQ(QK2_qkCompressEnd(&g.stream), QK_PARAM_ERROR);
}

// ---- Empty input ----

TEST(CompressStream, EmptyInputIsFourteenBytes)
{
    for (int level = 1; level <= 9; level++) {
        StreamGuard g;
        ASSERT_EQ(QK2_qkCompressInit(&g.stream, level, 0, 0), QK_OK);
        // Room for exactly the expected bytes: the last byte and QK_STREAM_END must come from the
        // same call.
        std::vector<char> out(14);
        setOutput(g.stream, out);
        ASSERT_EQ(QK2_qkCompress(&g.stream, QK_FINISH), QK_STREAM_END);
        EXPECT_EQ(g.stream.availOut, 0u);
        EXPECT_EQ(g.stream.totalOutLo32, 14u);
        // Only the fourth byte depends on the level: '0' + level, so 0x31 for level 1 and 0x39 for
        // level 9.
        const Bytes expected = {
            0x51, 0x4B, 0x68, static_cast<uint8_t>('0' + level), 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0,
            0,    0,    0};
        EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
    }
}

// ---- The state machine ----

TEST(CompressStream, RunWithNothingToDoIsAParamErrorAndHarmless)
{
    StreamGuard g;
    ASSERT_EQ(QK2_qkCompressInit(&g.stream, 1, 0, 0), QK_OK);
    std::vector<char> out(100);
    setOutput(g.stream, out);
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_RUN), QK_PARAM_ERROR);  // no input
    const Bytes data = {1, 2, 3};
    setInput(g.stream, data);
    g.stream.availOut = 0;
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_RUN), QK_RUN_OK);  // input taken with no output room
    // The three bytes are already inside the state, so this call has neither input to take nor
    // output to give, and a QK_RUN without progress is a parameter error.
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_RUN), QK_PARAM_ERROR);
    setOutput(g.stream, out);
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FINISH), QK_STREAM_END);
    const auto info = qkref::readStream(Bytes(out.begin(), out.end() - g.stream.availOut));
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.output, data);
}

TEST(CompressStream, UnknownActions)
{
    StreamGuard g;
    ASSERT_EQ(QK2_qkCompressInit(&g.stream, 1, 0, 0), QK_OK);
    const Bytes data = qktest::randomBytes(1000, 1);
    setInput(g.stream, data);
    // Ten bytes cannot hold 1000 coded random bytes, so the flush and the finish below stop half
    // way and leave the stream in that mode for the next check.
    std::vector<char> out(10);
    setOutput(g.stream, out);
    EXPECT_EQ(QK2_qkCompress(&g.stream, 3), QK_PARAM_ERROR);  // running
    EXPECT_EQ(QK2_qkCompress(&g.stream, -1), QK_PARAM_ERROR);
    EXPECT_EQ(g.stream.availIn, 1000u);

    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FLUSH), QK_FLUSH_OK);  // flushing
    // The same action that was a parameter error while running is a sequence error now: with a
    // flush open, anything but QK_FLUSH is out of order.
    EXPECT_EQ(QK2_qkCompress(&g.stream, 3), QK_SEQUENCE_ERROR);
    std::vector<char> big(5000);
    setOutput(g.stream, big);
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FLUSH), QK_RUN_OK);

    setInput(g.stream, data);
    setOutput(g.stream, out);
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FINISH), QK_FINISH_OK);  // finishing
    EXPECT_EQ(QK2_qkCompress(&g.stream, 3), QK_SEQUENCE_ERROR);
}

TEST(CompressStream, FlushProtocol)
{
    StreamGuard g;
    ASSERT_EQ(QK2_qkCompressInit(&g.stream, 1, 0, 0), QK_OK);
    const Bytes data = qktest::textBytes(20000, 5);
    setInput(g.stream, data);
    std::vector<char> out(64);
    setOutput(g.stream, out);
    Bytes coded;
    // Keeps the bytes written by the last call and offers the whole window again. It has to run
    // between two calls that write, or the second overwrites the first.
    auto collect = [&]() {
        coded.insert(coded.end(), out.begin(), out.end() - g.stream.availOut);
        setOutput(g.stream, out);
    };

    ASSERT_EQ(QK2_qkCompress(&g.stream, QK_FLUSH), QK_FLUSH_OK);
    collect();
    // While flushing: other actions and a changed input window are refused.
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_RUN), QK_SEQUENCE_ERROR);
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FINISH), QK_SEQUENCE_ERROR);
    // An open flush expects the input count it left behind. One byte more is refused, and putting
    // the count back lets the flush go on, so the refusal does no lasting harm.
    g.stream.availIn += 1;
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FLUSH), QK_SEQUENCE_ERROR);
    g.stream.availIn -= 1;
    EXPECT_EQ(g.stream.availOut, out.size());  // refused calls gave nothing

    int rc;
    while ((rc = QK2_qkCompress(&g.stream, QK_FLUSH)) == QK_FLUSH_OK) collect();
    EXPECT_EQ(rc, QK_RUN_OK);
    // The loop stops on the final code before collecting, so the bytes of that last call are still
    // in the window.
    collect();
    EXPECT_EQ(g.stream.availIn, 0u);

    // The stream accepts QK_RUN again, and flushing with nothing pending
    // completes at once.
    const Bytes more = qktest::randomBytes(3000, 6);
    setInput(g.stream, more);
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_RUN), QK_RUN_OK);
    EXPECT_EQ(g.stream.availIn, 0u);
    while ((rc = QK2_qkCompress(&g.stream, QK_FLUSH)) == QK_FLUSH_OK) collect();
    EXPECT_EQ(rc, QK_RUN_OK);
    collect();
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FLUSH), QK_RUN_OK);
    // Means no output only because collect() had just restored the full window.
    EXPECT_EQ(g.stream.availOut, out.size());  // an empty flush writes nothing

    while ((rc = QK2_qkCompress(&g.stream, QK_FINISH)) == QK_FINISH_OK) collect();
    EXPECT_EQ(rc, QK_STREAM_END);
    collect();

    // A flushed stream is a valid stream: two blocks, all the data.
    const auto info = qkref::readStream(coded);
    ASSERT_TRUE(info.ok) << info.error;
    Bytes all = data;
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(info.output, all);
    // The two flushes that had data closed one block each; the empty flush and the finish added
    // none.
    ASSERT_EQ(info.blocks.size(), 2u);
    EXPECT_EQ(info.blocks[0].output, data);
    EXPECT_NE(info.blocks[1].startBit % 8, 0u);  // blocks are not byte-aligned
    // The reader used up every byte, so nothing trails the end of the stream.
    EXPECT_EQ(info.bytesUsed, coded.size());
}

TEST(CompressStream, FinishProtocol)
{
    StreamGuard g;
    ASSERT_EQ(QK2_qkCompressInit(&g.stream, 1, 0, 0), QK_OK);
    const Bytes data = qktest::textBytes(5000, 9);
    setInput(g.stream, data);
    std::vector<char> out(16);
    setOutput(g.stream, out);
    Bytes coded;
    auto collect = [&]() {
        coded.insert(coded.end(), out.begin(), out.end() - g.stream.availOut);
        setOutput(g.stream, out);
    };

    ASSERT_EQ(QK2_qkCompress(&g.stream, QK_FINISH), QK_FINISH_OK);
    collect();
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_RUN), QK_SEQUENCE_ERROR);
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FLUSH), QK_SEQUENCE_ERROR);
    g.stream.availIn = 1;  // a different window
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FINISH), QK_SEQUENCE_ERROR);
    // Zero is the right count to restore because the first finish call took all 5000 bytes,
    // although it had only 16 bytes of output room.
    g.stream.availIn = 0;

    // No output room: nothing can be taken or given.
    g.stream.availOut = 0;
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FINISH), QK_SEQUENCE_ERROR);
    setOutput(g.stream, out);

    int rc;
    while ((rc = QK2_qkCompress(&g.stream, QK_FINISH)) == QK_FINISH_OK) collect();
    EXPECT_EQ(rc, QK_STREAM_END);
    collect();

    // After the end every action is a sequence error.
    for (int action : {QK_RUN, QK_FLUSH, QK_FINISH, 7})
        EXPECT_EQ(QK2_qkCompress(&g.stream, action), QK_SEQUENCE_ERROR);

    const auto info = qkref::readStream(coded);
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.output, data);
}

TEST(CompressStream, FinishWithoutOutputRoomCodesTheBlockAndWaits)
{
    StreamGuard g;
    ASSERT_EQ(QK2_qkCompressInit(&g.stream, 1, 0, 0), QK_OK);
    const Bytes data = qktest::textBytes(3000, 4);
    setInput(g.stream, data);
    std::vector<char> out(20000);
    g.stream.nextOut = out.data();
    g.stream.availOut = 0;
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_RUN), QK_RUN_OK);
    // Here the code reports a call that could move nothing, not a broken stream: the same request
    // completes below once there is room. QK_RUN reports the same situation as QK_PARAM_ERROR.
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FINISH), QK_SEQUENCE_ERROR);
    EXPECT_EQ(g.stream.totalOutLo32, 0u);
    setOutput(g.stream, out);
    EXPECT_EQ(QK2_qkCompress(&g.stream, QK_FINISH), QK_STREAM_END);
    const auto info = qkref::readStream(Bytes(out.begin(), out.end() - g.stream.availOut));
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.output, data);
}

// ---- Slicing invariance ----

TEST(CompressStream, OutputDoesNotDependOnWindowSlicing)
{
    // Level 1 and three blocks: text, then long runs across the last block end.
    Bytes data = qktest::textBytes(220000, 11);
    const Bytes runs = qktest::runBytes(100000, 12);
    data.insert(data.end(), runs.begin(), runs.end());
    // Made in one call with ample room; the sliced runs below must match it byte for byte.
    const Bytes reference = qktest::compressWhole(data, 1);
    const auto info = qkref::readStream(reference);
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.output, data);
    EXPECT_GE(info.blocks.size(), 3u);

    auto one = []() -> size_t { return 1; };
    EXPECT_EQ(qktest::compressSliced(data, 1, one, one), reference);

    std::mt19937 rng(99);
    // Sizes from 1 to 7000. The 1 + matters: an empty output window during the finish would bring
    // QK_SEQUENCE_ERROR and end the sliced run early.
    auto random = [&rng]() -> size_t { return 1 + rng() % 7000; };
    EXPECT_EQ(qktest::compressSliced(data, 1, random, random), reference);
    EXPECT_EQ(qktest::compressSliced(data, 1, one, random), reference);
    // A window of 1048576 bytes is larger than the whole output, which leaves the input slices as
    // the only thing that varies.
    auto big = []() -> size_t { return 1 << 20; };
    EXPECT_EQ(qktest::compressSliced(data, 1, random, big), reference);
}

TEST(CompressStream, TotalsCarryIntoTheHighHalf)
{
    StreamGuard g;
    ASSERT_EQ(QK2_qkCompressInit(&g.stream, 1, 0, 0), QK_OK);
    // Set after Init, which zeroes the totals. The low halves start 16 and 6 below 2^32, so a few
    // bytes are enough to wrap them.
    g.stream.totalInLo32 = 0xFFFFFFF0u;
    g.stream.totalOutLo32 = 0xFFFFFFFAu;
    const Bytes data = qktest::randomBytes(100, 2);
    setInput(g.stream, data);
    std::vector<char> out(1000);
    setOutput(g.stream, out);
    ASSERT_EQ(QK2_qkCompress(&g.stream, QK_FINISH), QK_STREAM_END);
    EXPECT_EQ(g.stream.totalInHi32, 1u);
    // 2^32 - 16 + 100 leaves 84 in the low half and carries 1 into the high half.
    EXPECT_EQ(g.stream.totalInLo32, 100u - 16u);
    const unsigned produced = static_cast<unsigned>(out.size()) - g.stream.availOut;
    EXPECT_EQ(g.stream.totalOutHi32, 1u);
    EXPECT_EQ(g.stream.totalOutLo32, produced - 6u);
}

// ---- Internal-error report ----

TEST(InternalErrorDeathTest, ReportsAndExitsWithThree)
{
    // The call ends the process, so gtest runs it in a child and matches the pattern against the
    // child's stderr. The pattern is not anchored and may match anywhere in the report.
    EXPECT_EXIT(QK2_qk__AssertH__fail(3004), testing::ExitedWithCode(3),
                "internal error number 3004.\nThis is a bug in quenk2/libquenk2, 1.0.3, 15-Feb-2005.");
    EXPECT_EXIT(QK2_qk__AssertH__fail(1007), testing::ExitedWithCode(3),
                "special note about internal error number 1007");
}

// The pattern is anchored at both ends, so any text after the closing line breaks fails it; the
// unanchored patterns of the test above would let such text pass.
TEST(InternalErrorDeathTest, OnlyErrorSevenHasTheMemoryNote)
{
    // The report of any other number ends with the signature and two line
    // breaks, nothing after it.
    EXPECT_EXIT(QK2_qk__AssertH__fail(1006), testing::ExitedWithCode(3),
                "^\n\nquenk2/libquenk2: internal error number 1006\\..*Thanks\\.\n[^\n]*\n\n$");
}

// The same text is part of the report matched in ReportsAndExitsWithThree, so a new version string
// has to be changed in both places.
TEST(Version, Text) { EXPECT_STREQ(QK2_qklibVersion(), "1.0.3, 15-Feb-2005"); }

}  // namespace

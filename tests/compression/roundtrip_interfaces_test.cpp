// SPDX-License-Identifier: MIT
// The file-handle interface, the buffer-to-buffer calls and the convenience
// layer: round trips through real files, the read-ahead hand-over between
// handles for concatenated streams, argument and sequence checks, the error
// codes and texts, and the 64-bit totals of QK2_qkWriteClose64.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "compress_helpers.h"
#include "qklib.h"
#include "qklib_private.h"

using namespace qk2;

namespace {

using qktest::Bytes;

// Owns one unnamed temporary stream, which the C library deletes when it is closed. The library
// handles only borrow the FILE, so a test closes its handle first and this destructor then closes
// the stream. Keep one owner per stream, because a copy would close it twice.
struct TempFile {
    FILE *file = std::tmpfile();
    // tmpfile returns null when it cannot create a file, and fclose must not be given null.
    ~TempFile()
    {
        if (file != nullptr) std::fclose(file);
    }
};

// Collects the whole file from the start, whatever the current position, and leaves the position
// at the start again. The first rewind also provides the repositioning that C requires when a
// stream switches from writing to reading.
Bytes fileBytes(FILE *f)
{
    std::rewind(f);
    Bytes b;
    // Held as int so that EOF stays distinct from a data byte of 0xFF.
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back(uint8_t(c));
    std::rewind(f);
    return b;
}

// Fills a fresh file and rewinds it, so that a reading handle opened next begins at the first
// byte.
void putBytes(FILE *f, const Bytes &b)
{
    // An empty vector may have a null data pointer, so nothing is passed to fwrite in that case.
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::rewind(f);
}

// Writes `data` through a writing handle in pieces of `piece` bytes.
void writeCompressed(FILE *f, const Bytes &data, int level, size_t piece = 5000)
{
    // Appending lets repeated calls build a file of several streams, and lets a call follow one
    // that left the position elsewhere.
    std::fseek(f, 0, SEEK_END);
    // The handle counts only its own stream, so the closing check compares its output total with
    // the growth of the file and not with its full length.
    const long before = std::ftell(f);
    // 99 is a value the open call is not expected to set, so the check for QK_OK shows that the
    // call really stored a result.
    int error = 99;
    QkFileHandle *h = QK2_qkWriteOpen(&error, f, level, 0, 30);
    // A fatal assertion in a void helper returns from the helper only. The calling test goes on
    // with whatever the file then holds.
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(error, QK_OK);
    for (size_t at = 0; at < data.size(); at += piece) {
        // The last piece is cut to what remains: 300000 bytes in pieces of 65536 give four full
        // pieces and one of 37856.
        const int n = int(std::min(piece, data.size() - at));
        QK2_qkWrite(&error, h, data.data() + at, n);
        ASSERT_EQ(error, QK_OK);
    }
    unsigned in = 0, out = 0;
    // The third argument 0 asks for a finished stream. The totals are compared after this call
    // because closing writes the output still held back.
    QK2_qkWriteClose(&error, h, 0, &in, &out);
    EXPECT_EQ(error, QK_OK);
    EXPECT_EQ(in, data.size());
    EXPECT_EQ(long(out), std::ftell(f) - before);
}

// Reads one stream through a reading handle in pieces of `piece` bytes; the
// last result and the bytes read.
int readCompressed(QkFileHandle *h, Bytes &out, int piece = 4096)
{
    // The piece size must be at least 1: a zero-length read succeeds with QK_OK, so the loop below
    // would never end.
    std::vector<uint8_t> buffer(size_t(piece), 0);
    int error = QK_OK;
    do {
        const int n = QK2_qkRead(&error, h, buffer.data(), piece);
        // The call that reports QK_STREAM_END can still deliver the final bytes, so its count is
        // appended too. With any other result the count must be 0.
        if (error == QK_OK || error == QK_STREAM_END)
            out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        else
            EXPECT_EQ(n, 0);
    } while (error == QK_OK);
    return error;
}

// Crosses both decoder variants with several piece sizes, down to one byte per read, so that block
// and buffer boundaries fall at many different places within the calls.
TEST(FileHandle, RoundTripThroughAFile)
{
    const Bytes data = qktest::textBytes(300000, 1);
    for (int small = 0; small <= 1; small++) {
        for (int piece : {1, 333, 5000, 65536}) {
            SCOPED_TRACE(std::to_string(small) + " " + std::to_string(piece));
            TempFile t;
            // The piece size 1 is meant for the reading side; writing then uses 777 bytes a call.
            writeCompressed(t.file, data, 2, piece == 1 ? 777 : size_t(piece));
            // The writer leaves the position at the end of its stream, while a reading handle
            // starts from the current position.
            std::rewind(t.file);
            int error = 99;
            QkFileHandle *h = QK2_qkReadOpen(&error, t.file, 0, small, nullptr, 0);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(error, QK_OK);
            Bytes out;
            EXPECT_EQ(readCompressed(h, out, piece), QK_STREAM_END);
            EXPECT_TRUE(out == data);
            QK2_qkReadClose(&error, h);
            EXPECT_EQ(error, QK_OK);
        }
    }
}

// Several streams in one file: after each stream end the handle hands over
// the bytes it read past the end (at most 5000), and a new handle seeded with
// them goes on, as the command-line program does.
TEST(FileHandle, ConcatenatedStreamsThroughReadAhead)
{
    // The one-byte and the empty stream are far shorter than the read-ahead limit. One hand-over
    // can therefore hold several whole streams, and a handle may find its entire input in the seed
    // bytes.
    const std::vector<std::pair<int, Bytes>> parts = {
        {1, qktest::textBytes(120000, 2)}, {9, Bytes{'x'}}, {3, {}}, {7, qktest::randomBytes(20000, 3)}};
    TempFile t;
    for (const auto &[level, data] : parts) writeCompressed(t.file, data, level);
    // Trailing bytes after the last stream are left to the caller.
    std::fputs("trailing", t.file);

    for (int small = 0; small <= 1; small++) {
        std::rewind(t.file);
        // Starts empty for each decoder variant, because the file has been rewound and no bytes
        // have been read ahead yet. The first open thus passes a count of 0.
        Bytes unused;
        for (const auto &[level, data] : parts) {
            int error = 99;
            QkFileHandle *h = QK2_qkReadOpen(&error, t.file, 0, small, unused.data(), int(unused.size()));
            ASSERT_NE(h, nullptr);
            Bytes out;
            EXPECT_EQ(readCompressed(h, out, 1000), QK_STREAM_END);
            EXPECT_TRUE(out == data) << level;
            void *rest = nullptr;
            // Preset above the limit, so a call that left it untouched would fail the check
            // against QK_MAX_UNUSED.
            unsigned count = 99999;
            // Allowed only once the stream has ended, and it has to come before the close, which
            // ends the life of the handle.
            QK2_qkReadGetUnused(&error, h, &rest, &count);
            EXPECT_EQ(error, QK_OK);
            EXPECT_LE(count, unsigned(QK_MAX_UNUSED));
            // Copied while the handle is still open, so the next round does not depend on the
            // returned pointer outliving it.
            unused.assign(static_cast<uint8_t *>(rest), static_cast<uint8_t *>(rest) + count);
            QK2_qkReadClose(&error, h);
        }
        // What is left: the garbage, partly handed over, partly still in the file.
        Bytes tail = unused;
        // Bytes already handed over come earlier in the file than those still unread, so the
        // remainder of the file is appended after them.
        int c;
        while ((c = std::fgetc(t.file)) != EOF) tail.push_back(uint8_t(c));
        EXPECT_EQ(std::string(tail.begin(), tail.end()), "trailing");
    }
}

TEST(FileHandle, OpenArguments)
{
    TempFile t;
    int error = 0;
    EXPECT_EQ(QK2_qkWriteOpen(&error, nullptr, 9, 0, 0), nullptr);
    EXPECT_EQ(error, QK_PARAM_ERROR);
    // Each tuple spoils one argument and keeps the others valid: levels 0 and 10, verbosity 5 and
    // -1, work factors 251 and -1. A refusal can then be traced to that single check.
    for (auto [level, verbosity, wf] :
         {std::tuple{0, 0, 0}, {10, 0, 0}, {9, 5, 0}, {9, -1, 0}, {9, 0, 251}, {9, 0, -1}}) {
        // Reset each time, so that the error of the previous round cannot satisfy the check.
        error = 0;
        EXPECT_EQ(QK2_qkWriteOpen(&error, t.file, level, verbosity, wf), nullptr);
        EXPECT_EQ(error, QK_PARAM_ERROR) << level << " " << verbosity << " " << wf;
    }
    // The error pointer is optional: null is accepted and the returned handle alone shows success.
    QkFileHandle *w = QK2_qkWriteOpen(nullptr, t.file, 9, 4, 0);  // work factor 0 means 30
    ASSERT_NE(w, nullptr);
    // A nonzero third argument abandons the stream, and the pointers for the totals may be null.
    QK2_qkWriteClose(&error, w, 1, nullptr, nullptr);
    EXPECT_EQ(error, QK_OK);

    // One byte longer than the limit, so even the count that must be refused describes memory that
    // exists.
    const char ahead[QK_MAX_UNUSED + 1] = {};
    struct ReadArgs {
        int verbosity, small;
        const void *ahead;
        int count;
        int expected;
    };
    // A null pointer is accepted with a count of 0 but not with 1, and a count of 0 is fine with a
    // non-null pointer too. The count may reach QK_MAX_UNUSED exactly; one more is refused.
    for (const ReadArgs &a :
         {ReadArgs{0, 0, ahead, QK_MAX_UNUSED, QK_OK},
          ReadArgs{0, 0, ahead, QK_MAX_UNUSED + 1, QK_PARAM_ERROR},
          ReadArgs{0, 0, nullptr, 1, QK_PARAM_ERROR}, ReadArgs{0, 0, ahead, -1, QK_PARAM_ERROR},
          ReadArgs{0, 0, nullptr, 0, QK_OK}, ReadArgs{0, 2, nullptr, 0, QK_PARAM_ERROR},
          ReadArgs{5, 0, nullptr, 0, QK_PARAM_ERROR}, ReadArgs{4, 1, ahead, 0, QK_OK}}) {
        error = 99;
        QkFileHandle *r = QK2_qkReadOpen(&error, t.file, a.verbosity, a.small, a.ahead, a.count);
        EXPECT_EQ(error, a.expected) << a.verbosity << " " << a.small << " " << a.count;
        EXPECT_EQ(r != nullptr, a.expected == QK_OK);
        // Runs for the refused cases as well, where r is null and the close does nothing. The
        // accepted handles are released here.
        QK2_qkReadClose(nullptr, r);
    }
    EXPECT_EQ(QK2_qkReadOpen(&error, nullptr, 0, 0, nullptr, 0), nullptr);
    EXPECT_EQ(error, QK_PARAM_ERROR);
}

// The number of threads must not show in the output: the file has to match, byte for byte, what
// the one-threaded compressor makes of the same data at the same level.
TEST(FileHandle, ThreadedWriterWritesTheOneThreadedFile)
{
    const Bytes data = qktest::textBytes(450000, 8);  // several blocks at level 1
    // Computed once, outside the loop, as the reference for every thread count.
    const Bytes expected = qktest::compressWhole(data, 1);
    for (int threads : {0, 1, 2, 5}) {
        TempFile t;
        int error = 99;
        QkFileHandle *w = QK2_qkWriteOpenThreads(&error, t.file, 1, 0, 0, threads);
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(error, QK_OK);
        for (size_t at = 0; at < data.size(); at += 5000)
            QK2_qkWrite(&error, w, data.data() + at, int(std::min<size_t>(5000, data.size() - at)));
        EXPECT_EQ(error, QK_OK);
        unsigned in = 0, out = 0;
        QK2_qkWriteClose(&error, w, 0, &in, &out);
        EXPECT_EQ(error, QK_OK);
        EXPECT_EQ(in, data.size());
        EXPECT_EQ(out, expected.size());
        EXPECT_TRUE(fileBytes(t.file) == expected) << threads << " threads";
    }
    TempFile t;
    int error = 0;
    // A negative thread count is refused, and the level is still checked when the thread count is
    // valid.
    EXPECT_EQ(QK2_qkWriteOpenThreads(&error, t.file, 9, 0, 0, -1), nullptr);
    EXPECT_EQ(error, QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkWriteOpenThreads(&error, t.file, 10, 0, 0, 2), nullptr);
    EXPECT_EQ(error, QK_PARAM_ERROR);
}

// Both handles share one FILE. That does no harm here, because the calls on them are refused, have
// zero length or abandon the stream, so no data passes through the file.
TEST(FileHandle, WrongKindAndOrder)
{
    TempFile t;
    int error = 0;
    char buffer[16] = {};
    QkFileHandle *w = QK2_qkWriteOpen(&error, t.file, 1, 0, 0);
    QkFileHandle *r = QK2_qkReadOpen(&error, t.file, 0, 0, nullptr, 0);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(r, nullptr);

    QK2_qkWrite(&error, r, buffer, 4);
    EXPECT_EQ(error, QK_SEQUENCE_ERROR);
    EXPECT_EQ(QK2_qkRead(&error, w, buffer, 4), 0);
    EXPECT_EQ(error, QK_SEQUENCE_ERROR);
    // Even with null result pointers the answer is QK_SEQUENCE_ERROR and not QK_PARAM_ERROR, so
    // the kind of handle is judged before those pointers.
    QK2_qkReadGetUnused(&error, w, nullptr, nullptr);
    EXPECT_EQ(error, QK_SEQUENCE_ERROR);
    void *rest = nullptr;
    unsigned count = 0;
    QK2_qkReadGetUnused(&error, r, &rest, &count);  // the stream has not ended
    EXPECT_EQ(error, QK_SEQUENCE_ERROR);
    QK2_qkReadGetUnused(&error, nullptr, &rest, &count);
    EXPECT_EQ(error, QK_PARAM_ERROR);
    // A close of the wrong kind must leave the handle intact, since w and r are both used further
    // below and released at the end by the matching calls.
    QK2_qkReadClose(&error, w);
    EXPECT_EQ(error, QK_SEQUENCE_ERROR);
    QK2_qkWriteClose(&error, r, 0, nullptr, nullptr);
    EXPECT_EQ(error, QK_SEQUENCE_ERROR);

    // Zero-length calls do nothing and succeed; bad arguments are refused.
    QK2_qkWrite(&error, w, buffer, 0);
    EXPECT_EQ(error, QK_OK);
    EXPECT_EQ(QK2_qkRead(&error, r, buffer, 0), 0);
    EXPECT_EQ(error, QK_OK);
    QK2_qkWrite(&error, w, nullptr, 4);
    EXPECT_EQ(error, QK_PARAM_ERROR);
    QK2_qkWrite(&error, w, buffer, -1);
    EXPECT_EQ(error, QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkRead(&error, r, buffer, -1), 0);
    EXPECT_EQ(error, QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkRead(&error, nullptr, buffer, 1), 0);
    EXPECT_EQ(error, QK_PARAM_ERROR);

    // Absent handles: the close calls succeed doing nothing.
    QK2_qkReadClose(&error, nullptr);
    EXPECT_EQ(error, QK_OK);
    QK2_qkWriteClose(&error, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(error, QK_OK);

    // Abandoned rather than finished, so that no stream is written into the file that r also
    // refers to.
    QK2_qkWriteClose(&error, w, 1, nullptr, nullptr);
    EXPECT_EQ(error, QK_OK);
    QK2_qkReadClose(&error, r);
    EXPECT_EQ(error, QK_OK);
}

TEST(FileHandle, ReadFailures)
{
    const Bytes data = qktest::textBytes(20000, 4);
    const Bytes stream = qktest::compressWhole(data, 1);
    struct Case {
        const char *name;
        Bytes file;
        int expected;
    };
    Bytes damaged = stream;
    // Only the stored checksum changes and the coded data stays intact, so the failure comes from
    // comparing checksums and not from undecodable input.
    damaged[10] ^= 0x04;  // the block CRC
    const std::vector<Case> cases = {
        {"empty file", {}, QK_UNEXPECTED_EOF},
        {"truncated", Bytes(stream.begin(), stream.end() - 3), QK_UNEXPECTED_EOF},
        {"damaged", damaged, QK_DATA_ERROR},
        {"not compressed", Bytes{'h', 'e', 'l', 'l', 'o', '!'}, QK_DATA_ERROR_MAGIC},
    };
    // The cases run through both decoder variants, which must agree on the error code.
    for (const Case &c : cases) {
        for (int small = 0; small <= 1; small++) {
            SCOPED_TRACE(std::string(c.name) + (small ? " small" : " fast"));
            TempFile t;
            putBytes(t.file, c.file);
            int error = 0;
            QkFileHandle *h = QK2_qkReadOpen(&error, t.file, 0, small, nullptr, 0);
            ASSERT_NE(h, nullptr);
            Bytes out;
            EXPECT_EQ(readCompressed(h, out), c.expected);
            int number = 0;
            // The handle remembers the failure of its last call, so the code and text can still be
            // fetched after the read loop has ended.
            const char *text = QK2_qkerror(h, &number);
            EXPECT_EQ(number, c.expected);
            static const char *const kNames[] = {"OK",        "SEQUENCE_ERROR", "PARAM_ERROR",
                                                 "MEM_ERROR", "DATA_ERROR",     "DATA_ERROR_MAGIC",
                                                 "IO_ERROR",  "UNEXPECTED_EOF"};
            // Error codes are zero or negative, so the negated code is the index. DATA_ERROR_MAGIC
            // at index 5 matches only if its code is -5, which ties the order of this table to the
            // numbering of the codes.
            EXPECT_STREQ(text, kNames[-c.expected]);
            QK2_qkReadClose(&error, h);
        }
    }
}

TEST(FileHandle, IoErrorsFromTheFile)
{
    // A stream opened for reading only: writing to it sets its error flag.
    char path[] = "/tmp/qk_handle_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is used to create the file under a unique name; the test needs the name and opens
    // its own stream on it.
    close(fd);
    FILE *f = std::fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    int error = 0;
    QkFileHandle *w = QK2_qkWriteOpen(&error, f, 1, 0, 0);
    ASSERT_NE(w, nullptr);
    // Random bytes do not shrink, so a good deal of output is due and the failure shows in the
    // write call itself rather than at the close.
    const Bytes data = qktest::randomBytes(200000, 5);  // more than one block: output during writes
    QK2_qkWrite(&error, w, data.data(), int(data.size()));
    EXPECT_EQ(error, QK_IO_ERROR);
    EXPECT_TRUE(std::ferror(f));
    // With the error flag set, every call fails, and a writer cannot be
    // released until the caller clears the flag.
    QK2_qkWrite(&error, w, data.data(), 1);
    EXPECT_EQ(error, QK_IO_ERROR);
    QK2_qkWriteClose(&error, w, 1, nullptr, nullptr);
    EXPECT_EQ(error, QK_IO_ERROR);
    EXPECT_EQ(QK2_qkWriteOpen(&error, f, 1, 0, 0), nullptr);
    EXPECT_EQ(error, QK_IO_ERROR);
    EXPECT_EQ(QK2_qkReadOpen(&error, f, 0, 0, nullptr, 0), nullptr);
    EXPECT_EQ(error, QK_IO_ERROR);
    std::clearerr(f);
    // With the flag cleared the handle can be released. It is still abandoned, since finishing
    // would try to write to the read-only stream again.
    QK2_qkWriteClose(&error, w, 1, nullptr, nullptr);
    EXPECT_EQ(error, QK_OK);
    std::fclose(f);
    std::remove(path);
}

TEST(FileHandle, WriteCloseReportsTotals)
{
    TempFile t;
    const Bytes data = qktest::runBytes(123456, 6);
    int error = 0;
    QkFileHandle *w = QK2_qkWriteOpen(&error, t.file, 3, 0, 0);
    QK2_qkWrite(&error, w, data.data(), int(data.size()));
    // Preset to 7 so that a total the call fails to store is noticed, above all the high halves
    // that should come out as 0.
    unsigned inLo = 7, inHi = 7, outLo = 7, outHi = 7;
    QK2_qkWriteClose64(&error, w, 0, &inLo, &inHi, &outLo, &outHi);
    EXPECT_EQ(error, QK_OK);
    EXPECT_EQ(inLo, data.size());
    EXPECT_EQ(inHi, 0u);
    EXPECT_EQ(outLo, fileBytes(t.file).size());
    EXPECT_EQ(outHi, 0u);

    // Abandoning writes no trailer.
    TempFile t2;
    w = QK2_qkWriteOpen(&error, t2.file, 3, 0, 0);
    QK2_qkWrite(&error, w, data.data(), 100);
    QK2_qkWriteClose64(&error, w, 1, &inLo, &inHi, &outLo, &outHi);
    EXPECT_EQ(error, QK_OK);
    // The 100 bytes are counted as input when they are accepted, although they are too few to fill
    // a block and none of them reaches the file.
    EXPECT_EQ(inLo, 100u);
    EXPECT_EQ(outLo, 0u);
    EXPECT_TRUE(fileBytes(t2.file).empty());

    // The high halves without writing 4 GiB: the handle's counters start where
    // that much input and output would have left them, a little below a wrap.
    for (const bool whole : {false, true}) {
        TempFile t3;
        w = QK2_qkWriteOpen(&error, t3.file, 3, 0, 0);
        ASSERT_NE(w, nullptr);
        // The counters are set after opening and before the first write. Input starts 1000 bytes
        // below the wrap, so 123456 bytes carry the high half from 4 to 5 and leave 122456 in the
        // low half. Output starts 10 bytes below, so the high half goes from 2 to 3 and the low
        // half ends at the file size minus 10.
        w->stream.totalInHi32 = 4;
        w->stream.totalInLo32 = 0xFFFFFFFFu - 999;  // wraps at the 1000th byte
        w->stream.totalOutHi32 = 2;
        w->stream.totalOutLo32 = 0xFFFFFFFFu - 9;
        QK2_qkWrite(&error, w, data.data(), int(data.size()));
        // Reset for each round: the 32-bit close does not receive the high halves, so they must
        // still read 7 afterwards.
        inLo = inHi = outLo = outHi = 7;
        if (whole)
            QK2_qkWriteClose64(&error, w, 0, &inLo, &inHi, &outLo, &outHi);
        else
            QK2_qkWriteClose(&error, w, 0, &inLo, &outLo);
        EXPECT_EQ(error, QK_OK);
        EXPECT_EQ(inLo, data.size() - 1000);
        EXPECT_EQ(outLo, fileBytes(t3.file).size() - 10);
        EXPECT_EQ(inHi, whole ? 5u : 7u);
        EXPECT_EQ(outHi, whole ? 3u : 7u);
    }
}

// 5 000 000 000 input bytes, compressed and read back: over a minute, so only
// with QK_LONG_TESTS=1 in the environment. The test above reaches the same
// high halves from counters started near the wrap.
TEST(FileHandle, WriteClose64TotalsAboveFourGigabytes)
{
    const char *flag = std::getenv("QK_LONG_TESTS");
    // Any value other than exactly 1 skips the test, as does an unset variable.
    if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "set QK_LONG_TESTS=1 to run";
    TempFile t;
    int error = 0;
    QkFileHandle *w = QK2_qkWriteOpen(&error, t.file, 9, 0, 0);
    ASSERT_NE(w, nullptr);
    // Runs of varied bytes and lengths: quick to code, yet not one long run.
    Bytes piece;
    // Run lengths lie between 60 and 249: k = 0 gives 60 bytes of 0, k = 1 gives 97 bytes of 11, k
    // = 2 gives 134 bytes of 22. The last run may pass 1 MiB, and the resize cuts the piece to
    // exactly that size.
    for (uint32_t k = 0; piece.size() < (1u << 20); k++)
        piece.insert(piece.end(), 60 + (k * 37) % 190, uint8_t(k * 11));
    piece.resize(1 << 20);
    const uint64_t total = 5000000000ull;
    for (uint64_t done = 0; done < total;) {
        // The minimum is taken in 64 bits before narrowing to int. There are 4768 full pieces and
        // a last one of 389632 bytes.
        const int n = int(std::min<uint64_t>(piece.size(), total - done));
        QK2_qkWrite(&error, w, piece.data(), n);
        ASSERT_EQ(error, QK_OK);
        done += uint64_t(n);
    }
    unsigned inLo = 0, inHi = 0, outLo = 0, outHi = 0;
    QK2_qkWriteClose64(&error, w, 0, &inLo, &inHi, &outLo, &outHi);
    ASSERT_EQ(error, QK_OK);
    EXPECT_EQ(inHi, 1u);
    // 5000000000 minus 4294967296, with the one wrap held in the high half.
    EXPECT_EQ(inLo, 705032704u);
    std::fseek(t.file, 0, SEEK_END);
    const uint64_t fileSize = uint64_t(std::ftell(t.file));
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ((uint64_t(outHi) << 32) | outLo, fileSize);

    // Reading it back: the decompressing totals pass 2^32 as well.
    std::rewind(t.file);
    QkFileHandle *r = QK2_qkReadOpen(&error, t.file, 0, 0, nullptr, 0);
    ASSERT_NE(r, nullptr);
    std::vector<char> buffer(1 << 20);
    uint64_t read = 0;
    bool same = true;
    do {
        // Each call overwrites the buffer from its start, so the comparison has to happen before
        // the next read.
        const int n = QK2_qkRead(&error, r, buffer.data(), int(buffer.size()));
        // Samples every 4099th byte to keep the check cheap, about 256 positions per full buffer.
        // The position in the whole output, modulo the piece size, gives the expected byte, so
        // read must be advanced only after this loop.
        for (int i = 0; i < n && same; i += 4099)
            same = uint8_t(buffer[size_t(i)]) == piece[size_t((read + uint64_t(i)) % piece.size())];
        read += uint64_t(n);
    } while (error == QK_OK);
    EXPECT_EQ(error, QK_STREAM_END);
    EXPECT_EQ(read, total);
    EXPECT_TRUE(same);
    QK2_qkReadClose(&error, r);
}

// ---- Buffer-to-buffer ----

// The documented worst case holds where compression gains least: random bytes
// (every block's tables and selectors on top of data that does not shrink),
// a short last block with the most coding tables, and runs of four equal
// bytes, which the run-length stage lengthens by a quarter.
TEST(BuffToBuff, CompressBoundHoldsForIncompressibleData)
{
    for (int level = 1; level <= 9; level++) {
        // The input size that fills one block at this level: 99981 bytes at level 1 and 899981 at
        // level 9.
        const size_t block = size_t(level) * 100000 - 19;
        struct Case {
            const char *name;
            Bytes data;
        } cases[] = {
            {"empty", {}},
            {"one byte", Bytes{0xA5}},
            {"short block with six tables", qktest::randomBytes(2500, 11)},
            {"full block and a short one", qktest::randomBytes(block + 2500, 12)},
        };
        // The array is moved into a vector so that level 1 can add its extra cases.
        std::vector<Case> all(std::make_move_iterator(std::begin(cases)),
                              std::make_move_iterator(std::end(cases)));
        // Kept to level 1, where blocks are smallest: three blocks and the tail come to 300720
        // bytes. The 60000 random bytes, each repeated four times, make 240000, which the
        // run-length stage lengthens to roughly 300000.
        if (level == 1) {
            all.push_back({"three blocks and a tail", qktest::randomBytes(3 * block + 777, 13)});
            Bytes fours;
            for (uint8_t b : qktest::randomBytes(60000, 14)) fours.insert(fours.end(), 4, b);
            all.push_back({"runs of four", fours});
        }
        for (const Case &c : all) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            const unsigned long long bound = QK2_COMPRESS_BOUND(c.data.size());
            // Exactly as large as the bound, so a bound that is too low shows up as
            // QK_OUTBUFF_FULL.
            std::vector<char> comp(bound);
            unsigned compLength = unsigned(bound);
            // The data pointer of an empty vector may be null, so a literal supplies a valid
            // address for the empty input.
            const char *source = c.data.empty() ? "" : reinterpret_cast<const char *>(c.data.data());
            ASSERT_EQ(QK2_qkBuffToBuffCompress(comp.data(), &compLength, source, unsigned(c.data.size()),
                                               level, 0, 0),
                      QK_OK);
            EXPECT_LE(compLength, bound);
        }
    }
    // The bound is computed wide: the largest unsigned input does not wrap it.
    EXPECT_GT(QK2_COMPRESS_BOUND(0xFFFFFFFFu), 0xFFFFFFFFull);
}

TEST(BuffToBuff, RoundTripAndSizes)
{
    const Bytes data = qktest::textBytes(50000, 7);
    std::vector<char> comp(60000);
    // The length works both ways: it holds the room available on entry and the bytes produced on
    // success.
    unsigned compLength = unsigned(comp.size());
    ASSERT_EQ(QK2_qkBuffToBuffCompress(comp.data(), &compLength, reinterpret_cast<const char *>(data.data()),
                                       unsigned(data.size()), 4, 0, 0),
              QK_OK);
    const Bytes expected = qktest::compressWhole(data, 4);
    EXPECT_EQ(Bytes(comp.begin(), comp.begin() + compLength), expected);

    // One byte less than needed. The failed call must leave the length as it was given, which the
    // next check confirms.
    unsigned tooSmall = compLength - 1;
    EXPECT_EQ(QK2_qkBuffToBuffCompress(comp.data(), &tooSmall, reinterpret_cast<const char *>(data.data()),
                                       unsigned(data.size()), 4, 0, 0),
              QK_OUTBUFF_FULL);
    EXPECT_EQ(tooSmall, compLength - 1);
    // No room at all, also for an empty input (whose stream is 14 bytes).
    unsigned none = 0;
    EXPECT_EQ(QK2_qkBuffToBuffCompress(comp.data(), &none, reinterpret_cast<const char *>(data.data()),
                                       unsigned(data.size()), 4, 0, 0),
              QK_OUTBUFF_FULL);
    EXPECT_EQ(QK2_qkBuffToBuffCompress(comp.data(), &none, "", 0, 4, 0, 0), QK_OUTBUFF_FULL);
    // 13 and 14 sit on either side of the size of an empty stream, so the limit is tested to the
    // byte.
    unsigned thirteen = 13;
    EXPECT_EQ(QK2_qkBuffToBuffCompress(comp.data(), &thirteen, "", 0, 4, 0, 0), QK_OUTBUFF_FULL);
    unsigned fourteen = 14;
    EXPECT_EQ(QK2_qkBuffToBuffCompress(comp.data(), &fourteen, "", 0, 4, 0, 0), QK_OK);
    EXPECT_EQ(fourteen, 14u);
    // Besides testing an exact fit, this call puts the full stream back into comp, which the calls
    // above have overwritten. The decompression below depends on it.
    unsigned exact = compLength;
    EXPECT_EQ(QK2_qkBuffToBuffCompress(comp.data(), &exact, reinterpret_cast<const char *>(data.data()),
                                       unsigned(data.size()), 4, 0, 0),
              QK_OK);

    for (int small = 0; small <= 1; small++) {
        std::vector<char> out(data.size());
        unsigned outLength = unsigned(out.size());  // exactly enough
        EXPECT_EQ(QK2_qkBuffToBuffDecompress(out.data(), &outLength, comp.data(), compLength, small, 0),
                  QK_OK);
        EXPECT_EQ(outLength, data.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
        // The decompressor has to report the one missing byte rather than return shortened output
        // as success.
        outLength = unsigned(data.size() - 1);
        EXPECT_EQ(QK2_qkBuffToBuffDecompress(out.data(), &outLength, comp.data(), compLength, small, 0),
                  QK_OUTBUFF_FULL);
        // Truncated: with room to spare the input is seen to run out; with
        // the output exactly full the call cannot tell and reports that.
        std::vector<char> roomy(data.size() + 1);
        outLength = unsigned(roomy.size());
        EXPECT_EQ(QK2_qkBuffToBuffDecompress(roomy.data(), &outLength, comp.data(), compLength - 1, small, 0),
                  QK_UNEXPECTED_EOF);
        outLength = unsigned(out.size());
        EXPECT_EQ(QK2_qkBuffToBuffDecompress(out.data(), &outLength, comp.data(), compLength - 1, small, 0),
                  QK_OUTBUFF_FULL);
        comp[10] ^= 0x10;  // the block CRC
        EXPECT_EQ(QK2_qkBuffToBuffDecompress(out.data(), &outLength, comp.data(), compLength, small, 0),
                  QK_DATA_ERROR);
        // Undoes the change, so the second round of the loop starts from an intact stream again.
        comp[10] ^= 0x10;
    }
}

// The first group spoils one argument per call. Using buf as both source and destination is fine
// there because the calls are refused, and length must come through all of them unchanged.
TEST(BuffToBuff, Arguments)
{
    char buf[64] = {};
    unsigned length = sizeof buf;
    EXPECT_EQ(QK2_qkBuffToBuffCompress(nullptr, &length, buf, 1, 9, 0, 0), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkBuffToBuffCompress(buf, nullptr, buf, 1, 9, 0, 0), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkBuffToBuffCompress(buf, &length, nullptr, 1, 9, 0, 0), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkBuffToBuffCompress(buf, &length, buf, 1, 0, 0, 0), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkBuffToBuffCompress(buf, &length, buf, 1, 9, 5, 0), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkBuffToBuffCompress(buf, &length, buf, 1, 9, 0, 251), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkBuffToBuffDecompress(nullptr, &length, buf, 1, 0, 0), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkBuffToBuffDecompress(buf, nullptr, buf, 1, 0, 0), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkBuffToBuffDecompress(buf, &length, nullptr, 1, 0, 0), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkBuffToBuffDecompress(buf, &length, buf, 1, 2, 0), QK_PARAM_ERROR);
    EXPECT_EQ(QK2_qkBuffToBuffDecompress(buf, &length, buf, 1, 0, 5), QK_PARAM_ERROR);
    EXPECT_EQ(length, sizeof buf);

    // Only the first stream counts; what follows it is ignored.
    const Bytes one = qktest::compressWhole(Bytes{'a', 'b'}, 1);
    Bytes two = one;
    two.insert(two.end(), one.begin(), one.end());
    EXPECT_EQ(QK2_qkBuffToBuffDecompress(buf, &length, reinterpret_cast<const char *>(two.data()),
                                         unsigned(two.size()), 0, 0),
              QK_OK);
    EXPECT_EQ(length, 2u);
    // The successful call has reduced the length to 2, so the full room is restored before the
    // next call.
    length = sizeof buf;
    // The fourth header byte is the level digit, and 0 is not a valid level, so the header itself
    // is rejected.
    EXPECT_EQ(QK2_qkBuffToBuffDecompress(buf, &length, "QKh0", 4, 0, 0), QK_DATA_ERROR_MAGIC);
}

// ---- Convenience layer ----

std::string tempPath()
{
    char path[] = "/tmp/qk_conv_XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    return path;
}

TEST(Convenience, OpenWriteReadClose)
{
    const Bytes data = qktest::textBytes(40000, 8);
    const std::string path = tempPath();
    // The modes share one path, and each writing open replaces the previous contents. They cover a
    // default level, a digit of 0, a digit after another letter, and unknown letters around the
    // known ones.
    for (const char *mode : {"w", "w1", "w0", "wb5", "xw7y"}) {
        QkFileHandle *w = QK2_qkopen(path.c_str(), mode);
        ASSERT_NE(w, nullptr) << mode;
        EXPECT_EQ(QK2_qkwrite(w, data.data(), int(data.size())), int(data.size()));
        int number = 1;
        EXPECT_STREQ(QK2_qkerror(w, &number), "OK");
        EXPECT_EQ(number, 0);
        EXPECT_EQ(QK2_qkflush(w), 0);
        // Closing finishes the stream, so the file is examined only after this call.
        QK2_qkclose(w);

        FILE *f = std::fopen(path.c_str(), "rb");
        const Bytes stored = fileBytes(f);
        std::fclose(f);
        const std::string m = mode;
        // The level the header should carry: 9 when no digit is given, and 1 for the digit 0,
        // which is raised to the lowest valid level.
        const char digit = m == "w" ? '9' : m == "w1" || m == "w0" ? '1' : m == "wb5" ? '5' : '7';
        // Fatal, because the next line reads the fourth byte.
        ASSERT_GT(stored.size(), 4u);
        EXPECT_EQ(stored[3], digit) << mode;

        // Reading is the default: a mode without w opens for reading even when it is empty or
        // holds only s.
        for (const char *readMode : {"r", "rs", "", "s"}) {
            QkFileHandle *r = QK2_qkopen(path.c_str(), readMode);
            ASSERT_NE(r, nullptr) << readMode;
            Bytes out(data.size() + 10);
            int got = 0, n;
            while ((n = QK2_qkread(r, out.data() + got, 1000)) > 0) got += n;
            EXPECT_EQ(n, 0);
            EXPECT_EQ(got, int(data.size()));
            out.resize(size_t(got));
            EXPECT_TRUE(out == data);
            int number = 99;
            EXPECT_STREQ(QK2_qkerror(r, &number), "OK");  // QK_STREAM_END is positive
            EXPECT_EQ(number, 0);
            EXPECT_EQ(QK2_qkread(r, out.data(), 10), 0);  // after the end: nothing, no file access
            QK2_qkclose(r);
        }
    }
    // A failed write is reported as -1 and through the error text; the
    // stream is then not finished by the close.
    QkFileHandle *w = QK2_qkopen(path.c_str(), "w");
    // A negative length makes the call fail without touching the data.
    EXPECT_EQ(QK2_qkwrite(w, data.data(), -1), -1);
    int number = 1;
    EXPECT_STREQ(QK2_qkerror(w, &number), "PARAM_ERROR");
    EXPECT_EQ(number, QK_PARAM_ERROR);
    QK2_qkclose(w);

    EXPECT_EQ(QK2_qkopen(path.c_str(), nullptr), nullptr);
    // The directory does not exist, so the file cannot be opened in either mode and the result is
    // null.
    EXPECT_EQ(QK2_qkopen("/nonexistent-dir/x.qk2", "w"), nullptr);
    EXPECT_EQ(QK2_qkopen("/nonexistent-dir/x.qk2", "r"), nullptr);
    QK2_qkclose(nullptr);
    std::remove(path.c_str());
}

TEST(Convenience, DamagedDataThroughRead)
{
    const std::string path = tempPath();
    Bytes stream = qktest::compressWhole(qktest::textBytes(10000, 9), 1);
    stream[12] ^= 0x01;  // the block CRC
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(stream.data(), 1, stream.size(), f);
    std::fclose(f);
    QkFileHandle *r = QK2_qkopen(path.c_str(), "r");
    ASSERT_NE(r, nullptr);
    char buffer[20000];
    int n;
    // Reads until the count is no longer positive, since some data may be delivered before the
    // damage is noticed. Only the last count matters: -1 for a failure, where 0 would mean a
    // normal end.
    while ((n = QK2_qkread(r, buffer, sizeof buffer)) > 0) {
    }
    EXPECT_EQ(n, -1);
    int number = 0;
    EXPECT_STREQ(QK2_qkerror(r, &number), "DATA_ERROR");
    EXPECT_EQ(number, QK_DATA_ERROR);
    QK2_qkclose(r);
    std::remove(path.c_str());
}

TEST(Convenience, ByDescriptorAndStandardStreams)
{
    const Bytes data = qktest::randomBytes(3000, 10);
    const std::string path = tempPath();
    // There is no O_CREAT because tempPath has already created the file.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // The handle takes over the descriptor, so the test does not close fd itself; the number could
    // by then belong to another file.
    QkFileHandle *w = QK2_qkdopen(fd, "w2");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(QK2_qkwrite(w, data.data(), int(data.size())), int(data.size()));
    QK2_qkclose(w);  // closes the stream made from the descriptor

    // An empty path writes to standard output, and closing leaves it open.
    fflush(stdout);
    // A duplicate of the real standard output, kept so that descriptor 1 can be pointed back to
    // it.
    const int savedOut = dup(1);
    const std::string outPath = tempPath();
    const int outFd = open(outPath.c_str(), O_WRONLY | O_TRUNC);
    // Descriptor 1 now refers to the temporary file, so the original descriptor is no longer
    // needed.
    dup2(outFd, 1);
    close(outFd);
    // Nothing is reported while standard output is redirected.
    w = QK2_qkopen("", "w");
    const bool opened = w != nullptr;
    const int written = opened ? QK2_qkwrite(w, data.data(), int(data.size())) : -1;
    QK2_qkclose(w);
    // The empty string adds nothing to the compressed stream. The flush pushes any buffered bytes
    // into the temporary file, and it must come before descriptor 1 is switched back.
    const bool stillOpen = std::fputs("", stdout) >= 0 && fflush(stdout) == 0;
    dup2(savedOut, 1);
    close(savedOut);
    // A fatal check is possible only now: an early return before the restore would leave standard
    // output redirected for the rest of the program.
    ASSERT_TRUE(opened);
    EXPECT_EQ(written, int(data.size()));
    EXPECT_TRUE(stillOpen);

    // Both files hold the same 3000 bytes, written once through a descriptor and once through
    // standard output, so one loop verifies the two.
    for (const std::string &p : {path, outPath}) {
        fd = open(p.c_str(), O_RDONLY);
        QkFileHandle *r = QK2_qkdopen(fd, "rs");
        ASSERT_NE(r, nullptr);
        Bytes out(data.size());
        // A single call asking for the exact size must return all the data, not just a part of it.
        EXPECT_EQ(QK2_qkread(r, out.data(), int(out.size())), int(out.size()));
        EXPECT_TRUE(out == data);
        QK2_qkclose(r);
        std::remove(p.c_str());
    }
}

}  // namespace

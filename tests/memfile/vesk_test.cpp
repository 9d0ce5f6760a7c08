// SPDX-License-Identifier: MIT
// Tests of the in-memory file layer: loading with repetition, random fill,
// the read calls at the end of data, step-back, writes, and the misuse exits.
#include "vesk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A file that is unlinked as soon as it is written and reached through its
// descriptor, so that nothing is left behind even by a death test's child,
// which may run the test body again and leave through exit().
struct TempFile {
    int fd = -1;
    std::string path;
    explicit TempFile(const std::string &content)
    {
        char name[] = "/tmp/vesk_test_XXXXXX";
        fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        unlink(name);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~TempFile() { close(fd); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
};

// The layer never releases its buffers; the tests do, so that one test's
// buffers are not leaked by the next initialisation.
void initWithCapacity(int32_t capacity)
{
    for (auto &f : vesk_fd) {
        std::free(f.data);
        f.data = nullptr;
        f.capacity = capacity;
    }
    vesk_init();
}

class Vesk : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dbglvl = 0;  // keep standard output clean; trace tests set their own level
        seedi = 1;
        initWithCapacity(4096);
    }
    void TearDown() override { initWithCapacity(0); }
};

TEST_F(Vesk, LoadRepeatsShortFileUpToSize)
{
    const TempFile file("abc");
    dbglvl = 4;
    testing::internal::CaptureStdout();
    vesk_load(0, file.path.c_str(), 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Duplicating 3 bytes\nDuplicating 4 bytes\n");
    EXPECT_EQ(vesk_fd[0].length, 10);
    EXPECT_EQ(vesk_fd[0].position, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(vesk_fd[0].data), 10), "abcabcabca");
}

TEST_F(Vesk, LoadOfEmptyFileEndsAndStaysEmpty)
{
    const TempFile file("");
    EXPECT_EQ(vesk_load(1, file.path.c_str(), 100), 0);
    EXPECT_EQ(vesk_fd[1].length, 0);
    char c;
    EXPECT_EQ(vesk_read(1, &c, 1), -1);
}

TEST_F(Vesk, ReadsReportEndOfDataAsMinusOne)
{
    vesk_write(0, "0123456789", 10);
    vesk_rewind(0);
    char buf[16] = {};
    EXPECT_EQ(vesk_read(0, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(vesk_read(0, buf, 100), 6);  // clipped to what is left
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(vesk_read(0, buf, 1), -1);
    EXPECT_EQ(vesk_getc(0), -1);
    EXPECT_EQ(vesk_fread(buf, 1, 1, 0), -1);
}

TEST_F(Vesk, FreadReturnsOnlyWholeElements)
{
    vesk_write(2, "0123456789", 10);
    vesk_rewind(2);
    char buf[64];
    EXPECT_EQ(vesk_fread(buf, 4, 16, 2), 2);
    EXPECT_EQ(vesk_fd[2].position, 8);
    EXPECT_EQ(vesk_fread(buf, 4, 1, 2), 0);
    EXPECT_EQ(vesk_fd[2].position, 8);
    EXPECT_EQ(vesk_getc(2), '8');
}

TEST_F(Vesk, GetcUngetcAndPutc)
{
    EXPECT_EQ(vesk_putc(0x1FF, 0), 0xFF);  // only the low byte is stored and returned
    EXPECT_EQ(vesk_putc('x', 0), 'x');
    EXPECT_EQ(vesk_fd[0].length, 2);
    vesk_rewind(0);
    EXPECT_EQ(vesk_getc(0), 0xFF);
    EXPECT_EQ(vesk_ungetc(0xFF, 0), 0xFF);
    EXPECT_EQ(vesk_fd[0].position, 0);
    EXPECT_EQ(vesk_getc(0), 0xFF);
    EXPECT_EQ(vesk_getc(0), 'x');
}

TEST_F(Vesk, FwriteAndResetClearTheData)
{
    const int32_t words[3] = {1, 2, 3};
    EXPECT_EQ(vesk_fwrite(words, 4, 3, 1), 3);
    EXPECT_EQ(vesk_fd[1].length, 12);
    EXPECT_EQ(vesk_fd[1].position, 12);
    vesk_reset(1);
    EXPECT_EQ(vesk_fd[1].length, 0);
    EXPECT_EQ(vesk_fd[1].position, 0);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(vesk_fd[1].data[i], 0);
}

TEST_F(Vesk, TraceLinesAboveLevelFour)
{
    dbglvl = 5;
    char buf[4];
    testing::internal::CaptureStdout();
    vesk_write(0, "ab", 2);
    vesk_rewind(0);
    vesk_read(0, buf, 2);
    vesk_read(0, buf, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("vesk_write: 0, "), std::string::npos) << out;
    EXPECT_NE(out.find(", 2 = 2\nvesk_read: 0, "), std::string::npos) << out;
    EXPECT_NE(out.find(", 2 = EOF\n"), std::string::npos) << out;
}

// Reference of the fill: the minimal-standard generator by plain 64-bit
// modular multiplication, 32 chunks of bytes, then one chunk pick per block.
std::vector<unsigned char> referenceFill(int32_t seed, int blocks)
{
    int64_t s = seed;
    auto next = [&s] {
        s = s * 16807 % 2147483647;
        return static_cast<double>(static_cast<float>(s) / 2147483648.0f);
    };
    std::vector<unsigned char> chunks(size_t(VESK_CHUNKS) * VESK_CHUNK);
    for (auto &b : chunks) b = static_cast<unsigned char>(static_cast<int>(next() * 256.0));
    std::vector<unsigned char> out;
    for (int i = 0; i < blocks; ++i) {
        const int k = std::min(static_cast<int>(next() * 32.0), VESK_CHUNKS - 1);
        out.insert(out.end(), chunks.begin() + size_t(k) * VESK_CHUNK,
                   chunks.begin() + size_t(k + 1) * VESK_CHUNK);
    }
    return out;
}

TEST_F(Vesk, RandomLoadMatchesReferenceAndSetsFixedLength)
{
    initWithCapacity(2 * VESK_CHUNK + 1);  // three blocks, the last one running past capacity
    seedi = 42;
    vesk_fd[0].position = 5;
    vesk_random_load(0);
    EXPECT_EQ(vesk_fd[0].length, 1048576);
    EXPECT_EQ(vesk_fd[0].position, 5);
    const auto expected = referenceFill(42, 3);
    EXPECT_EQ(std::memcmp(expected.data(), vesk_fd[0].data, expected.size()), 0);
}

TEST_F(Vesk, RandomLoadLengthIsFixedEvenWhenCapacityIsLarger)
{
    initWithCapacity(2 * 1048576);
    vesk_random_load(2);
    EXPECT_EQ(vesk_fd[2].length, 1048576);
}

TEST(VeskRan, MinimalStandardSequenceAndZeroState)
{
    seedi = 1;
    ran();
    EXPECT_EQ(seedi, 16807);
    ran();
    EXPECT_EQ(seedi, 282475249);
    seedi = 0;
    ran();
    EXPECT_EQ(seedi, 2147483647);
    EXPECT_EQ(ran(), 1.0);  // the state stays and rounds to exactly 1.0 in single precision
    EXPECT_EQ(seedi, 2147483647);
}

TEST_F(Vesk, ChunkNumberStaysInRangeWhenRanGivesOne)
{
    // With the stuck state every draw is 1.0: every byte is 256 & 0xFF = 0,
    // and every pick must still be a valid chunk.
    initWithCapacity(2 * VESK_CHUNK);
    seedi = 0;
    vesk_random_load(0);
    EXPECT_EQ(vesk_fd[0].length, 1048576);
    EXPECT_EQ(std::vector<unsigned char>(2 * VESK_CHUNK, 0),
              std::vector<unsigned char>(vesk_fd[0].data, vesk_fd[0].data + 2 * VESK_CHUNK));
}

using VeskDeath = Vesk;

TEST_F(VeskDeath, MisuseEndsWithStatusZeroAndAMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[4];
    EXPECT_EXIT(vesk_read(3, buf, 1), testing::ExitedWithCode(0), "vesk_read: fd=3, > MAX_VESK_FD!");
    EXPECT_EXIT(vesk_getc(-1), testing::ExitedWithCode(0), "vesk_read: fd=-1, > MAX_VESK_FD!");
    EXPECT_EXIT(vesk_fread(buf, 1, 1, 7), testing::ExitedWithCode(0), "vesk_fread: fd=7, > MAX_VESK_FD!");
    EXPECT_EXIT(vesk_putc('a', 3), testing::ExitedWithCode(0), "vesk_write: fd=3, > MAX_VESK_FD!");
    EXPECT_EXIT(vesk_fwrite(buf, 1, 1, 3), testing::ExitedWithCode(0), "vesk_fwrite: fd=3, > MAX_VESK_FD!");
    EXPECT_EXIT(vesk_rewind(5), testing::ExitedWithCode(0), "fd=5");
    EXPECT_EXIT(vesk_ungetc('a', 0), testing::ExitedWithCode(0), "vesk_ungetc: pos 0 <= 0");
    EXPECT_EXIT(vesk_load(0, "/nonexistent/file", 1), testing::ExitedWithCode(0),
                "Can't open file /nonexistent/file: ");
}

TEST_F(VeskDeath, UngetcOfAnotherByteEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vesk_write(0, "a", 1);
    vesk_rewind(0);
    vesk_getc(0);
    EXPECT_EXIT(vesk_ungetc('b', 0), testing::ExitedWithCode(0), "can't unget something");
}

TEST_F(VeskDeath, WritesAndLoadsPastTheBufferAreRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // capacity 4096 + 1 MiB slack: one byte more than that is refused, and so
    // is a load size beyond the capacity.
    std::vector<char> big(4096 + VESK_SLACK + 1, 'z');
    EXPECT_EXIT(vesk_write(0, big.data(), static_cast<int>(big.size())), testing::ExitedWithCode(0),
                "would pass the end of the buffer");
    EXPECT_EQ(vesk_write(0, big.data(), static_cast<int>(big.size()) - 1), static_cast<int>(big.size()) - 1);
    EXPECT_EXIT(vesk_putc('a', 0), testing::ExitedWithCode(0), "would pass the end of the buffer");
    // Rewinding does not let length grow past the buffer either.
    vesk_rewind(0);
    EXPECT_EXIT(vesk_write(0, "a", 1), testing::ExitedWithCode(0), "would pass the end of the buffer");
    const TempFile file("abc");
    EXPECT_EXIT(vesk_load(1, file.path.c_str(), 4097), testing::ExitedWithCode(0), "does not fit the buffer");
    EXPECT_EXIT(vesk_read(1, big.data(), -1), testing::ExitedWithCode(0), "negative count");
}

}  // namespace

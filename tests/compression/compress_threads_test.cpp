// SPDX-License-Identifier: MIT
// Threaded compression against the one-threaded stream: for the same input
// and the same sequence of calls (whole windows, one-byte windows, flushes at
// awkward places) the bytes handed out must be the same, in total and at every
// completed flush, for several thread counts; and the corpus files, where the
// shared corpus is present.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <unistd.h>

#include "compress_helpers.h"
#include "qklib.h"

namespace {

using qktest::Bytes;
namespace fs = std::filesystem;

using qktest::kSanitized;

// One step of a call sequence: the next `bytes` of input handed in with
// `action` (QK_RUN, QK_FLUSH or QK_FINISH), repeated until that request is done.
struct Step {
    size_t bytes;
    int action;
};

struct Outcome {
    Bytes out;
    std::vector<uint64_t> totalsAtFlush;  // bytes handed out when each flush completed
};

// Runs the steps on a stream made with `threads` (0: QK2_qkCompressInit), with
// output windows of `outWindow` bytes.
Outcome runSteps(const Bytes &input, int level, int threads, const std::vector<Step> &steps, size_t outWindow)
{
    qktest::StreamGuard g;
    const int rc = threads == 0 ? QK2_qkCompressInit(&g.stream, level, 0, 0)
                                : QK2_qkCompressInitThreads(&g.stream, level, 0, 0, threads);
    EXPECT_EQ(rc, QK_OK);
    Outcome result;
    std::vector<char> window(outWindow);
    size_t offset = 0;
    for (const Step &step : steps) {
        g.stream.nextIn = reinterpret_cast<const char *>(input.data() + offset);
        g.stream.availIn = static_cast<unsigned>(step.bytes);
        offset += step.bytes;
        for (int calls = 0;; calls++) {
            g.stream.nextOut = window.data();
            g.stream.availOut = static_cast<unsigned>(window.size());
            const int code = QK2_qkCompress(&g.stream, step.action);
            result.out.insert(result.out.end(), window.begin(),
                              window.begin() + (window.size() - g.stream.availOut));
            if (code == QK_STREAM_END) return result;
            if (step.action == QK_RUN && code == QK_RUN_OK && g.stream.availIn == 0) break;
            if (step.action == QK_FLUSH && code == QK_RUN_OK) {
                result.totalsAtFlush.push_back(uint64_t{g.stream.totalOutHi32} << 32 | g.stream.totalOutLo32);
                break;
            }
            const int expected = step.action == QK_RUN     ? QK_RUN_OK
                                 : step.action == QK_FLUSH ? QK_FLUSH_OK
                                                           : QK_FINISH_OK;
            EXPECT_EQ(code, expected);
            if (code != expected || calls > 50000000) return result;
        }
    }
    ADD_FAILURE() << "the steps end without QK_FINISH";
    return result;
}

void expectSameAsOneThread(const Bytes &input, int level, const std::vector<Step> &steps, size_t outWindow)
{
    const Outcome serial = runSteps(input, level, 0, steps, outWindow);
    ASSERT_GT(serial.out.size(), 10u);
    for (int threads : {1, 2, 3, 8}) {
        const Outcome threaded = runSteps(input, level, threads, steps, outWindow);
        EXPECT_TRUE(threaded.out == serial.out) << threads << " threads: " << threaded.out.size()
                                                << " bytes, " << serial.out.size() << " expected";
        EXPECT_EQ(threaded.totalsAtFlush, serial.totalsAtFlush) << threads << " threads";
    }
}

// Level 1 cuts a block every 99981 stored bytes; the inputs below cross
// several such cuts, runs straddle them and flushes fall just before, on and
// after them.
constexpr size_t kCut = 99981;

struct Case {
    const char *name;
    Bytes input;
    int level;
    std::vector<Step> steps;
    size_t outWindow;
};

std::vector<Case> cases()
{
    const Bytes text = qktest::textBytes(7 * kCut + 12345, 5);
    const Bytes runs = qktest::runBytes(5 * kCut + 77, 9);
    const Bytes mixed = [] {
        Bytes b = qktest::randomBytes(2 * kCut, 3);
        const Bytes r = qktest::runBytes(2 * kCut, 4);
        b.insert(b.end(), r.begin(), r.end());
        return b;
    }();
    const Bytes small = qktest::textBytes(3 * 2000, 8);
    return {
        {"text in one finish", text, 1, {{text.size(), QK_FINISH}}, 1 << 20},
        {"text at level 9", text, 9, {{text.size(), QK_FINISH}}, 1 << 20},
        {"runs across cuts", runs, 1, {{runs.size() - 1000, QK_RUN}, {1000, QK_FINISH}}, 1 << 16},
        {"random then runs", mixed, 2, {{mixed.size(), QK_FINISH}}, 4096},
        {"flushes around cuts",
         text,
         1,
         {{kCut - 1, QK_FLUSH},
          {1, QK_FLUSH},
          {0, QK_FLUSH},
          {kCut, QK_RUN},
          {3, QK_FLUSH},
          {2 * kCut + 7, QK_RUN},
          {kCut, QK_FLUSH},
          {text.size() - 5 * kCut - 18, QK_FINISH}},
         7},
        {"flush of an empty first block", small, 1, {{0, QK_FLUSH}, {small.size(), QK_FINISH}}, 1 << 16},
        {"empty input", Bytes{}, 9, {{0, QK_FINISH}}, 1 << 10},
        {"one-byte windows", small, 1, {{2000, QK_RUN}, {2000, QK_FLUSH}, {2000, QK_FINISH}}, 1},
        {"one-byte windows across cuts", runs, 1, {{runs.size(), QK_FINISH}}, 1},
    };
}

TEST(ThreadedCompression, SameBytesAsOneThread)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        expectSameAsOneThread(c.input, c.level, c.steps, c.outWindow);
    }
}

// One-byte input windows: a cut can fall inside any QK_RUN call.
TEST(ThreadedCompression, OneByteInputWindows)
{
    const Bytes input = qktest::runBytes(2 * kCut + 500, 12);
    std::vector<Step> steps(input.size(), Step{1, QK_RUN});
    steps.push_back({0, QK_FINISH});
    expectSameAsOneThread(input, 1, steps, 1 << 16);
}

TEST(ThreadedCompression, CorpusSameBytesAsOneThread)
{
    const fs::path corpus = fs::path(QK_SHARED_DIR) / "corpus";
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no shared corpus at " << corpus;
    for (const auto &entry : fs::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        if (kSanitized && entry.file_size() > (1u << 20)) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const Bytes input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(file.bad());
        SCOPED_TRACE(entry.path().filename().string());
        expectSameAsOneThread(input, 9, {{input.size(), QK_FINISH}}, 1 << 20);
    }
}

// All memory of a threaded stream comes from the stream's allocator and goes
// back to it at the end; a failed allocation anywhere in its set-up is
// reported and leaks nothing.
TEST(ThreadedCompression, MemoryThroughTheStreamsAllocator)
{
    const Bytes input = qktest::textBytes(3 * kCut, 21);
    qktest::CountingAllocator whole;
    {
        qktest::StreamGuard g;
        whole.attach(g.stream);
        ASSERT_EQ(QK2_qkCompressInitThreads(&g.stream, 1, 0, 0, 3), QK_OK);
    }
    ASSERT_GT(whole.allocations, 10);
    EXPECT_EQ(whole.releases, whole.allocations);
    for (int failAt = 1; failAt <= whole.allocations; failAt++) {
        qktest::CountingAllocator a;
        a.failAt = failAt;
        QkStream stream;
        std::memset(&stream, 0, sizeof stream);
        a.attach(stream);
        EXPECT_EQ(QK2_qkCompressInitThreads(&stream, 1, 0, 0, 3), QK_MEM_ERROR) << "allocation " << failAt;
        EXPECT_EQ(stream.state, nullptr);
        EXPECT_EQ(a.releases, a.allocations - 1) << "allocation " << failAt;
    }
}

// The threads of this process, by id.
std::set<std::string> taskIds()
{
    std::set<std::string> ids;
    for (const auto &entry : fs::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
    return ids;
}

// The blocked-signal mask of thread `id`, from its status file.
unsigned long long blockedSignals(const std::string &id)
{
    std::ifstream status("/proc/self/task/" + id + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
    ADD_FAILURE() << "no SigBlk line for thread " << id;
    return 0;
}

// Workers leave the signals sent to the process to the caller's thread, but
// a fault a worker raises itself must reach the program's fault handler, not
// kill the process past it.
TEST(ThreadedCompression, WorkersBlockSignalsButNotTheirOwnFaults)
{
    if (!fs::exists("/proc/self/task")) GTEST_SKIP() << "no /proc/self/task on this machine";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts a thread of its own and takes over signal delivery";
#endif
    const std::set<std::string> before = taskIds();
    qktest::StreamGuard g;
    ASSERT_EQ(QK2_qkCompressInitThreads(&g.stream, 1, 0, 0, 3), QK_OK);
    const auto bit = [](int signal) { return 1ull << (signal - 1); };
    int workers = 0;
    for (const std::string &id : taskIds()) {
        if (before.count(id) != 0) continue;
        workers++;
        // A new thread runs with every signal blocked until its start-up has
        // set the mask it inherits; give it a moment to get there.
        unsigned long long mask = blockedSignals(id);
        for (int wait = 0; wait < 2000 && (mask & bit(SIGSEGV)) != 0; wait++) {
            usleep(1000);
            mask = blockedSignals(id);
        }
        for (int blocked : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            EXPECT_NE(mask & bit(blocked), 0u) << "thread " << id << ", signal " << blocked;
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
            EXPECT_EQ(mask & bit(fault), 0u) << "thread " << id << ", signal " << fault;
    }
    EXPECT_EQ(workers, 3);
}

}  // namespace

// SPDX-License-Identifier: MIT
// Replays the instance reader's fuzz seeds and every past finding
// (fuzz/seeds/reader, fuzz/findings/reader) through the checks the fuzz target
// runs, so that a fixed fault stays fixed without a fuzzer build. A file named
// valid-* must be accepted and one named bad-* refused; findings carry no such
// promise beyond the checks themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../fuzz/reader_harness.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz";

std::vector<fs::path> readerInputs()
{
    std::vector<fs::path> files;
    for (const char *kind : {"seeds", "findings"}) {
        const fs::path dir = kFuzzDir / kind / "reader";
        if (!fs::is_directory(dir)) continue;
        for (const auto &entry : fs::directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool startsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

TEST(ReaderReplay, SeedsAndFindings)
{
    const auto files = readerInputs();
    ASSERT_FALSE(files.empty()) << "no seeds under " << kFuzzDir;
    int valid = 0;
    int bad = 0;
    for (const fs::path &f : files) {
        SCOPED_TRACE(f.string());
        const rovanfuzz::ReaderOutcome outcome = rovanfuzz::readerChecks(f.c_str());
        EXPECT_EQ(outcome.failure, "");
        const std::string name = f.filename().string();
        if (startsWith(name, "valid-")) {
            EXPECT_TRUE(outcome.accepted);
            ++valid;
        } else if (startsWith(name, "bad-")) {
            EXPECT_FALSE(outcome.accepted);
            ++bad;
        }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(bad, 0);
}

// The network checks must notice a network that differs from its file in any
// one of the ways a faulty reader could get it wrong.
TEST(ReaderReplay, NetworkChecksCatchAWrongNetwork)
{
    const fs::path file = kFuzzDir / "seeds" / "reader" / "valid-generated-normal";
    const rovanfuzz::ReferenceInstance ref = rovanfuzz::referenceRead(file.c_str());
    ASSERT_TRUE(ref.accepted);
    ASSERT_GE(ref.connections.size(), 2u);

    const struct {
        const char *name;
        std::function<void(Network &)> spoil;
    } faults[] = {
        {"a trip's end time", [](Network &n) { n.node_array[n.trip_count + 1].event_time += 1; }},
        {"a connection's cost", [](Network &n) { n.arc_array[3 * n.trip_count].cost ^= 1; }},
        {"a connection's head", [](Network &n) { n.arc_array[3 * n.trip_count].head += 1; }},
        {"room left in a small instance's array", [](Network &n) { n.arc_room = 1; }},
    };
    const auto readSeed = [&file] {
        auto net = std::make_unique<Network>();
        std::strcpy(net->instance_name, file.c_str());
        net->vehicle_cost = VEHICLE_COST;
        EXPECT_EQ(read_min(net.get()), 0);
        return net;
    };
    {
        auto net = readSeed();
        EXPECT_EQ(rovanfuzz::checkNetwork(*net, ref), "");
        getfree(net.get());
    }
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.name);
        auto net = readSeed();
        fault.spoil(*net);
        EXPECT_NE(rovanfuzz::checkNetwork(*net, ref), "");
        getfree(net.get());
    }
}

}  // namespace

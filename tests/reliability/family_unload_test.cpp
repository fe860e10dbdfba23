// Unloading the library with many connections open by id, against a peer that never answers a
// close: every connection sends its close 1000, and the closes wait for their answers at the
// same time, so the unload takes about one close's bound (1 s), not one per connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "child_process.h"
#include "loopback_server.h"
#include "peer_process.h"

using namespace integration;
using namespace reliability;

namespace {

// One close's bound, and generous room for starting the closes and the joins; closing one after
// another would take a second per connection.
constexpr auto unloadBound = 5s;

TEST(FamilyUnloadTest, ManyConnectionsWhosePeerNeverAnswersEndInParallel) {
    const int connections = sanitized ? 64 : 256;
    PeerProcess peer("raw_peer.py", {"--lifetime", "300"});
    const ChildResult probe = runChild({FAMILY_UNLOAD_PROBE, LIBRARY_PATH,
                                        std::to_string(peer.port()), std::to_string(connections)},
                                       120s);
    ASSERT_TRUE(probe.exited) << probe.output;
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    long long unloadMs = -1;
    ASSERT_EQ(std::sscanf(probe.output.c_str(), "unloaded %*d connections in %lld ms", &unloadMs),
              1)
        << probe.output;
    std::printf("%s", probe.output.c_str());
    EXPECT_LT(unloadMs, std::chrono::milliseconds(unloadBound).count());
    // Each connection sent its close 1000 (RFC 6455 5.5.1: a client's frames are masked; the
    // peer prints them unmasked).
    const auto closes = [&] {
        const std::vector<std::string> lines = peer.lines();
        return std::count(lines.begin(), lines.end(), "frame 8 2 03e8");
    };
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (closes() < connections && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(closes(), connections);
}

}  // namespace

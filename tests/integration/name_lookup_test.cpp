// The name lookup, inside a network and mount namespace of the test's own (test_network.h) whose
// resolver configuration names one name server, a silent one (silent_name_server.h): a lookup
// there is never answered, as when the name servers are down or the network drops their packets.
// Such a lookup must not hold the host: a stop made during it returns at once, the handshake gives
// up on it within the connect bound, and unloading the library leaves it behind safely. The hosts
// file and address literals still resolve with no query at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "bridge_client.h"
#include "child_process.h"
#include "peer_process.h"
#include "silent_name_server.h"
#include "test_network.h"

namespace {

using namespace integration;
using Clock = std::chrono::steady_clock;

// Each test asks for names of its own: a lookup an earlier test left behind may still be asking.
constexpr const char* unansweredName = "server.unanswered.test";
constexpr const char* unansweredProxy = "http://proxy.unanswered.test:3128";
constexpr const char* unansweredProxyName = "proxy.unanswered.test";
constexpr const char* unloadName = "unload.unanswered.test";
constexpr auto stopDelay = 300ms;   // how far into the lookup the stop comes
constexpr auto stopBound = 1500ms;  // a stop during a lookup returns within this
constexpr auto lookupBound = 10s;   // the connect bound, which the lookup shares
constexpr auto lookupSlack = 2500ms;
constexpr auto childLimit = 60s;

const std::string hostsFile =
    "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 v4.hosts.test\n::1 v6.hosts.test\n";

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The server's lookup, or its proxy's: with the proxy, the server is an address (not loopback, so
// the proxy applies) and only the proxy's name is looked up here.
struct LookupCase {
    const char* what;
    const char* proxy;  // http_proxy, or null
    const char* server;
    const char* lookedUp;  // the name the name server is asked for
};

constexpr LookupCase lookupCases[] = {
    {"the server's name", nullptr, unansweredName, unansweredName},
    {"the proxy's name", unansweredProxy, remoteAddress, unansweredProxyName},
};

class NameLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!inTestNetwork()) GTEST_SKIP() << "no user, network and mount namespaces here";
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
        nameServer_.emplace();
        ASSERT_TRUE(nameServer_->listening());
    }
    void TearDown() override {
        WsDisconnect();
        ::unsetenv("http_proxy");
    }

    void useProxy(const char* proxy) {
        if (proxy) ::setenv("http_proxy", proxy, 1);
    }

    // Starts a connection and waits until its lookup has reached the name server.
    void connectIntoLookup(const LookupCase& lookup) {
        useProxy(lookup.proxy);
        const std::u16string server = utf16(lookup.server);
        ASSERT_EQ(WsConnect(server.c_str(), 80, u"/", 0), 1);
        std::this_thread::sleep_for(stopDelay);
        ASSERT_EQ(WsGetStatus(), 1) << "still in the handshake";
        ASSERT_FALSE(nameServer_->queriesFor(lookup.lookedUp).empty())
            << "the lookup has asked the name server";
    }

    std::optional<SilentNameServer> nameServer_;
};

TEST_F(NameLookupTest, WsDisconnectDuringALookupReturnsAtOnce) {
    for (const LookupCase& lookup : lookupCases) {
        SCOPED_TRACE(lookup.what);
        connectIntoLookup(lookup);
        const auto start = Clock::now();
        WsDisconnect();
        const auto took = since(start);
        std::printf("WsDisconnect during %s's lookup took %lld ms\n", lookup.what,
                    static_cast<long long>(took.count()));
        EXPECT_LT(took, stopBound);
        EXPECT_EQ(WsGetStatus(), 0);
        ::unsetenv("http_proxy");
    }
}

// The connection the new WsConnect starts is not held up by the lookup left behind.
TEST_F(NameLookupTest, WsConnectDuringALookupStartsTheNextConnectionAtOnce) {
    PeerProcess peer("ws_peer.py", {});
    connectIntoLookup(lookupCases[0]);
    const auto start = Clock::now();
    ASSERT_EQ(WsConnect(u"127.0.0.1", peer.port(), u"/", 0), 1);
    EXPECT_LT(since(start), stopBound);
    EXPECT_TRUE(waitForStatus(2)) << lastErrorText();
}

TEST_F(NameLookupTest, AnUnansweredLookupFailsTheHandshakeWithinTheConnectBound) {
    for (const LookupCase& lookup : lookupCases) {
        SCOPED_TRACE(lookup.what);
        useProxy(lookup.proxy);
        const auto start = Clock::now();
        EXPECT_EQ(connectAndWait(lookup.server, 80), 3);
        const auto took = since(start);
        // The C library would go on for longer: queryTimeout * queryAttempts.
        EXPECT_GE(took, lookupBound - 500ms);
        EXPECT_LT(took, lookupBound + lookupSlack);
        EXPECT_EQ(lastErrorText(), std::string("WinHttpSendRequest to '") + lookup.server +
                                       "' failed (Error 12007)");
        WsDisconnect();
        ::unsetenv("http_proxy");
    }
}

// The hosts file, IPv4 and IPv6, and address literals: connected, and the name server never asked.
TEST_F(NameLookupTest, HostsFileNamesAndAddressLiteralsResolveWithoutAQuery) {
    PeerProcess peer4("ws_peer.py", {});
    PeerProcess peer6("ws_peer.py", {"--host", "::1"});
    const struct {
        const char* host;
        const PeerProcess& peer;
    } hosts[] = {
        {"v4.hosts.test", peer4}, {"v6.hosts.test", peer6}, {"127.0.0.1", peer4}, {"::1", peer6}};
    for (const auto& [host, peer] : hosts) {
        EXPECT_EQ(connectAndWait(host, peer.port()), 2) << host << ": " << lastErrorText();
        WsDisconnect();
    }
    for (const char* name : {"v4.hosts.test", "v6.hosts.test"}) {
        EXPECT_TRUE(nameServer_->queriesFor(name).empty()) << name;
    }
}

// dlclose during a lookup returns at once, and nothing of the lookup is left running: the name
// server hears no retry after the unload, through the time the resolver would have gone on
// trying, which the process lives through.
TEST_F(NameLookupTest, UnloadDuringALookupLeavesItBehindSafely) {
    const auto lookupEnd = queryTimeout * queryAttempts;
    const auto survive = std::chrono::duration_cast<std::chrono::seconds>(lookupEnd) + 1s;
    const auto start = Clock::now();
    const reliability::ChildResult child =
        reliability::runChild({UNLOAD_PROBE, LIBRARY_PATH, "unload-lookup", "80", unloadName,
                               std::to_string(survive.count())},
                              childLimit);
    std::printf("%s", child.output.c_str());
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exitCode, 0);
    long long unloadMs = -1;
    EXPECT_EQ(std::sscanf(child.output.c_str(), "dlclose took %lld ms", &unloadMs), 1);
    EXPECT_LT(std::chrono::milliseconds(unloadMs), stopBound);
    EXPECT_GE(child.took, survive);
    const auto queries = nameServer_->queriesFor(unloadName);
    ASSERT_FALSE(queries.empty());
    EXPECT_LT(queries.back() - start, queryTimeout) << "no retry after the unload";
}

}  // namespace

int main(int argc, char** argv) {
    if (integration::enterTestNetwork(argv) &&
        !(integration::replaceSystemFile("/etc/resolv.conf", integration::silentResolverConfig()) &&
          integration::replaceSystemFile("/etc/hosts", hostsFile) &&
          integration::replaceSystemFile("/etc/nsswitch.conf", "hosts: files dns\n"))) {
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// How connections to real peers end, as a waiting host sees it: the wait ends with the
// connection, and WsGetCloseStatus gives the server's close code and reason, or 1006.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_client.h"
#include "peer_process.h"

using namespace integration;

namespace {

class ConnectionEndTest : public ::testing::Test {
  protected:
    void TearDown() override { WsDisconnect(); }
};

// A reason of the longest size a close frame carries: 123 bytes of UTF-8.
std::string utf8Reason() {
    std::string reason;
    for (int i = 0; i < 41; ++i) reason += "\xE2\x9C\x93";  // U+2713, 3 bytes each: 123 in all
    return reason;
}

// A peer, told how to end the connection or to answer ours, and the close status that follows.
struct PeerEnding {
    const char* name;
    const char* script;
    std::vector<std::string> arguments;
    CloseStatus expected;
};

// Waits as a host does until the connection has ended; the messages are read and dropped.
void waitUntilEnded() {
    const auto deadline = std::chrono::steady_clock::now() + messageLimit;
    while (WsWaitForMessage(static_cast<int>(messageLimit.count() * 1000)) &&
           std::chrono::steady_clock::now() < deadline) {
        waitForMessage(0ms);
    }
}

}  // namespace

TEST_F(ConnectionEndTest, TheServerEndingTheConnectionGivesItsCloseOr1006) {
    const PeerEnding endings[] = {
        {"close 1000", "ws_peer.py", {"text=5", "close=1000"}, {1000, ""}},
        {"close 4000 with a reason", "ws_peer.py", {"close=4000:bye now"}, {4000, "bye now"}},
        {"a reason of 123 bytes",
         "ws_peer.py",
         {"close=4999:" + utf8Reason()},
         {4999, utf8Reason()}},
        {"a close frame without a code", "raw_peer.py", {"8800"}, {1005, ""}},
        // A close payload of 126 bytes: no control frame may be that long (RFC 6455 5.5).
        {"an oversized reason",
         "raw_peer.py",
         {"887e007e03e8" + hexOf(std::string(124, 'r'))},
         {1006, ""}},
        {"reset", "ws_peer.py", {"text=5", "reset"}, {1006, ""}},
        {"dropped", "ws_peer.py", {"drop"}, {1006, ""}},
        {"a hostile frame", "raw_peer.py", {"c10161"}, {1006, ""}},
    };
    for (const PeerEnding& ending : endings) {
        SCOPED_TRACE(ending.name);
        PeerProcess peer(ending.script, ending.arguments);
        ASSERT_NE(connectAndWait("127.0.0.1", peer.port()), WS_STATUS_ERROR) << lastErrorText();
        waitUntilEnded();
        ASSERT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED) << "the wait ended with the connection";
        EXPECT_EQ(closeStatus(), ending.expected);
        WsDisconnect();
        EXPECT_EQ(closeStatus(), ending.expected) << "WsDisconnect afterwards changes nothing";
    }
}

TEST_F(ConnectionEndTest, AfterWsDisconnectTheServersAnswerCounts) {
    const PeerEnding answers[] = {
        {"python3-websockets answers", "ws_peer.py", {"hold"}, {1000, ""}},
        {"the raw peer answers", "raw_peer.py", {"--answer-close"}, {1000, ""}},
        {"nobody answers within the close bound", "raw_peer.py", {}, {1006, ""}},
    };
    for (const PeerEnding& answer : answers) {
        SCOPED_TRACE(answer.name);
        PeerProcess peer(answer.script, answer.arguments);
        ASSERT_EQ(connectAndWait("127.0.0.1", peer.port()), WS_STATUS_CONNECTED) << lastErrorText();
        EXPECT_EQ(closeStatus(), (CloseStatus{0, ""})) << "still open";
        WsDisconnect();
        EXPECT_EQ(closeStatus(), answer.expected);
    }
}

TEST_F(ConnectionEndTest, AFailedHandshakeGives1006AndTheNextConnectResetsIt) {
    PeerProcess refusing("ws_peer.py", {"--status", "403"});
    ASSERT_EQ(connectAndWait("127.0.0.1", refusing.port()), WS_STATUS_ERROR);
    EXPECT_EQ(closeStatus(), (CloseStatus{1006, ""}));
    PeerProcess holding("ws_peer.py", {"hold"});
    ASSERT_EQ(connectAndWait("127.0.0.1", holding.port()), WS_STATUS_CONNECTED);
    EXPECT_EQ(closeStatus(), (CloseStatus{0, ""}));
}

// The default connection at its real times: a server that completes the upgrade and then reads
// without ever answering gets a ping after 20 s of silence and is taken for gone 20 s after it.
// (Shortened times set through the options, and a server that answers, are the transport's own
// tests.)
TEST_F(ConnectionEndTest, AServerThatNeverAnswersEndsTheConnectionWithinFortyFiveSeconds) {
    PeerProcess silent("raw_peer.py", {});
    ASSERT_EQ(connectAndWait("127.0.0.1", silent.port()), WS_STATUS_CONNECTED) << lastErrorText();
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent.waitForLine("frame 9 ", 30s)) << "a ping after the interval";
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 19s) << "and not before it";
    EXPECT_EQ(WsGetStatus(), WS_STATUS_CONNECTED);
    ASSERT_TRUE(waitForStatus(WS_STATUS_DISCONNECTED, 30s));
    const auto noticed = std::chrono::steady_clock::now() - connected;
    EXPECT_GE(noticed, 39s);
    EXPECT_LT(noticed, 45s);
    EXPECT_EQ(lastErrorText(), "WebSocketReceive failed (Error 12002)");
    EXPECT_EQ(closeStatus(), (CloseStatus{1006, ""}));
    ASSERT_TRUE(silent.waitForLine("eof")) << "the connection is shut";
    for (const std::string& line : silent.lines()) {
        EXPECT_NE(line.rfind("frame 8 ", 0), 0u) << "no close frame to a server taken for gone";
    }
}

// Connections opened by id against python3-websockets on loopback: several at once, binary
// echo, exact-length text, a server close that ends only its own connection, and 256 connections
// exchanging messages at the same time.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "family_client.h"
#include "peer_process.h"

using namespace integration;

namespace {

// Every id the fixture opens is kept, so TearDown closes them even when an assertion ends the test
// early.
class FamilyPeerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const std::int32_t id : opened_) WsClose(id);
    }

    // Only ids above 0 are recorded, because openAndWait has already closed a failed attempt.
    std::int32_t open(int port, const std::u16string& options = u"binary=1") {
        const std::int32_t id = openAndWait("127.0.0.1", port, "/", options);
        if (id > 0) opened_.push_back(id);
        return id;
    }

    std::vector<std::int32_t> opened_;
};

// The 256 byte values 0 to 255 in order, so a binary echo is checked for every value, zero
// included.
std::string allByteValues() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    return bytes;
}

TEST_F(FamilyPeerTest, SeveralConnectionsEchoBothTypesExactly) {
    PeerProcess peer("ws_peer.py", {});
    const std::vector<std::int32_t> ids = {open(peer.port()), open(peer.port()), open(peer.port())};
    for (const std::int32_t id : ids) ASSERT_GT(id, 0);
    // Type 1 is text and 2 binary; the list covers a text with a zero byte inside, empty messages
    // of both types, 100000 zero bytes and multi-byte UTF-8.
    const std::vector<Message> messages = {
        {2, allByteValues()},
        {1, std::string("a\0b", 3)},
        {1, ""},
        {2, ""},
        {2, std::string(100'000, '\0')},
        {1, "Grüße, 世界"},
    };
    // Each connection sends every message, its own number in front where there is room for it,
    // so that a message that went to the wrong connection shows.
    for (std::size_t c = 0; c < ids.size(); ++c) {
        for (const Message& message : messages) {
            // Each message goes out with the send call its type needs; 1 is the success result
            // this test asserts.
            const int sent = message.type == 1
                                 ? WsSendText(ids[c], message.bytes.data(),
                                              static_cast<std::int32_t>(message.bytes.size()))
                                 : WsSendBinary(ids[c], message.bytes.data(),
                                                static_cast<std::int32_t>(message.bytes.size()));
            ASSERT_EQ(sent, 1);
        }
        // A length of 1 holds because c is 0, 1 or 2, one digit each.
        ASSERT_EQ(WsSendText(ids[c], std::to_string(c).data(), 1), 1);
    }
    for (std::size_t c = 0; c < ids.size(); ++c) {
        // Each connection's echoes must come back in the order it sent them, its own number last.
        for (const Message& message : messages) EXPECT_EQ(waitForMessageOn(ids[c]), message);
        EXPECT_EQ(waitForMessageOn(ids[c]), (Message{1, std::to_string(c)}));
    }
    // The byte 0xC3 opens a two-byte UTF-8 sequence that never finishes, so WsSendText refuses it
    // and returns 0.
    EXPECT_EQ(WsSendText(ids[0], "\xC3", 1), 0) << "ill-formed UTF-8 is not sent";
}

TEST_F(FamilyPeerTest, AServerCloseEndsOnlyItsOwnConnection) {
    PeerProcess closing("ws_peer.py", {"say=bye soon", "close=4000:bye"});
    PeerProcess echoing("ws_peer.py", {});
    // It may end before it is seen connected: opened without waiting.
    const std::int32_t ended = WsOpen(u"127.0.0.1", closing.port(), u"/", 0, nullptr, nullptr);
    // Recorded before the assertions below, so TearDown closes it whether or not they pass.
    opened_.push_back(ended);
    const std::int32_t going = open(echoing.port());
    ASSERT_GT(ended, 0);
    ASSERT_GT(going, 0);
    ASSERT_TRUE(waitForEndOf(ended));
    EXPECT_EQ(closeStatusOf(ended), (CloseStatus{4000, "bye"}));
    EXPECT_EQ(WsStatus(ended), WS_STATUS_DISCONNECTED);
    EXPECT_EQ(errorOf(ended), "Server closed WebSocket connection");
    // A message that arrived before the server's close can still be read once the connection has
    // ended.
    EXPECT_EQ(waitForMessageOn(ended), (Message{1, "bye soon"})) << "still readable";
    EXPECT_EQ(WsStatus(going), WS_STATUS_CONNECTED);
    ASSERT_EQ(WsSendText(going, "still here", 10), 1);
    EXPECT_EQ(waitForMessageOn(going), (Message{1, "still here"}));
    // A close code of 0 means the echoing connection is still open.
    EXPECT_EQ(closeStatusOf(going).code, 0);
}

TEST_F(FamilyPeerTest, AMessageOverTheLimitEndsTheConnectionWithOurClose1009) {
    PeerProcess peer("ws_peer.py", {"text=1000", "text=300000/65536", "hold"});
    const std::int32_t id =
        WsOpen(u"127.0.0.1", peer.port(), u"/", 0, nullptr, u"max_message_size=100000");
    opened_.push_back(id);
    ASSERT_TRUE(waitForEndOf(id));
    EXPECT_EQ(closeStatusOf(id).code, 1009);
    EXPECT_EQ(WsStatus(id), WS_STATUS_DISCONNECTED);
    EXPECT_EQ(errorOf(id), "Message larger than max_message_size");
    EXPECT_TRUE(peer.waitForLine("close 1009")) << "the server got our close 1009";
    // Both reads use 0ms because whatever arrived before the end is already queued: the 1000-byte
    // message comes out, and the oversized one is never delivered.
    EXPECT_EQ(waitForMessageOn(id, 0ms), (Message{1, patternBytes(1000)})) << "the one before";
    EXPECT_EQ(waitForMessageOn(id, 0ms), std::nullopt);
}

// Every connection sends its messages at once from a few threads, and one thread collects every
// echo with WsWait over all of them. Figures: build/tests/integration/family_peer_test
// --gtest_filter='*256*' prints them.
TEST_F(FamilyPeerTest, TwoHundredFiftySixConnectionsExchangeAtOnce) {
    // 256 connections times 20 messages of 1024 bytes gives 5120 messages each way, sent by 4
    // threads.
    constexpr int connections = 256;
    constexpr int perConnection = 20;
    constexpr std::size_t size = 1024;
    constexpr int senders = 4;
    PeerProcess peer("ws_peer.py", {"--lifetime", "300"});
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::int32_t> ids;
    for (int c = 0; c < connections; ++c) {
        // A limit of 4096 leaves room for the 1024-byte messages.
        ids.push_back(open(peer.port(), u"binary=1;max_message_size=4096"));
        ASSERT_GT(ids.back(), 0) << "connection " << c << ": " << errorOf(ids.back());
    }
    const auto opened = std::chrono::steady_clock::now();
    // A message names its connection and its number: "<c>:<m>:" then padding to `size`.
    const auto messageOf = [&](int c, int m) {
        std::string text = std::to_string(c) + ":" + std::to_string(m) + ":";
        // The padding letter follows c + m: for c = 3 and m = 1 the text is "3:1:" and then 1020
        // copies of 'e'.
        text.resize(size, static_cast<char>('a' + (c + m) % 26));
        return text;
    };
    std::vector<std::thread> sending;
    for (int s = 0; s < senders; ++s) {
        // Sender s takes connections s, s + 4, s + 8 and so on, so all messages of one connection
        // come from one thread in the order m = 0 to 19, which the receiver relies on.
        sending.emplace_back([&, s] {
            for (int m = 0; m < perConnection; ++m) {
                for (int c = s; c < connections; c += senders) {
                    const std::string text = messageOf(c, m);
                    // Even numbers go as text and odd ones as binary; the receiver checks the type
                    // from the same m % 2.
                    const int sent = m % 2 ? WsSendBinary(ids[c], text.data(), size)
                                           : WsSendText(ids[c], text.data(), size);
                    EXPECT_EQ(sent, 1);
                }
            }
        });
    }
    // A missing id starts at 0 through operator[].
    std::map<std::int32_t, int> next;  // per id, the number of the next message expected
    std::map<std::int32_t, int> indexOf;
    for (int c = 0; c < connections; ++c) indexOf[ids[c]] = c;
    int received = 0;
    std::vector<char> buffer(size + 1);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (received < connections * perConnection && std::chrono::steady_clock::now() < deadline) {
        // One wait covers all 256 ids, with up to 10 s per message; a result of 0 or below fails
        // the test.
        const std::int32_t id = WsWait(ids.data(), connections, 10'000);
        ASSERT_GT(id, 0) << "after " << received << " messages";
        // The id is mapped back to its index so the expected text can be rebuilt.
        const int c = indexOf[id];
        const int m = next[id]++;
        ASSERT_EQ(WsNextType(id), m % 2 ? 2 : 1);
        // The buffer is one byte longer than a message, and the read must return exactly 1024.
        ASSERT_EQ(WsRead(id, buffer.data(), static_cast<std::int32_t>(buffer.size())),
                  static_cast<int>(size));
        ASSERT_EQ(std::string(buffer.data(), size), messageOf(c, m)) << "connection " << c;
        ++received;
    }
    // The senders run while the messages are collected and are joined only after the loop.
    for (std::thread& thread : sending) thread.join();
    const auto done = std::chrono::steady_clock::now();
    EXPECT_EQ(received, connections * perConnection);
    for (const std::int32_t id : ids) EXPECT_EQ(WsStatus(id), WS_STATUS_CONNECTED);
    const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::printf("%d connections opened in %lld ms; %d messages of %zu bytes each way in %lld ms\n",
                connections, static_cast<long long>(ms(opened - start)), received, size,
                static_cast<long long>(ms(done - opened)));
}

}  // namespace

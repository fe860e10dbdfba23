#include "tests/fake/bridge_fixture.h"

using fake::HandleKind;
using Messages = std::vector<std::string>;

namespace {

class ReceiveLoopTest : public BridgeTest {};

struct ReceiveCase {
    const char* name;
    std::vector<fake::ReceiveStep> steps;  // followed by the end the case names
    Messages expected;
};

std::string bytes(std::size_t count, char fill) {
    return std::string(count, fill);
}

}  // namespace

TEST_F(ReceiveLoopTest, BuffersBecomeWholeTextMessages) {
    const std::string big = bytes(65536, 'a') + bytes(65536, 'b') + bytes(65536, 'c');
    const ReceiveCase cases[] = {
        {"five-byte text", {fake::text("hello")}, {"hello"}},
        {"empty text", {fake::text("")}, {""}},
        {"zero byte inside", {fake::text(std::string("a\0b", 3))}, {std::string("a\0b", 3)}},
        {"three fragments",
         {fake::textFragment(bytes(65536, 'a')), fake::textFragment(bytes(65536, 'b')),
          fake::text(bytes(65536, 'c'))},
         {big}},
        {"order kept",
         {fake::text("one"), fake::text("two"), fake::text("three")},
         {"one", "two", "three"}},
        {"binary then text keeps the text intact",
         {fake::binary("\x01\x02\x03\x04"), fake::text("x")},
         {"x"}},
        {"binary fragments never queued",
         {fake::binaryFragment("ab"), fake::binary("cd"), fake::textFragment("t"), fake::text("u")},
         {"tu"}},
        {"only binary", {fake::binary("\x01\x02")}, {}},
    };
    // Message by message (the platform refuses the buffered query), and in batches.
    for (const bool batches : {false, true}) {
        for (const ReceiveCase& row : cases) {
            SCOPED_TRACE(std::string(row.name) + (batches ? ", in batches" : ""));
            fake::Script script;
            script.receives = row.steps;
            script.receives.push_back(fake::closeBuffer());
            script.answersMessageBuffered = batches;
            connectWith(script);
            ASSERT_TRUE(waitForWorkerEnd());
            EXPECT_EQ(drainMessages(), row.expected);
            EXPECT_EQ(lastError(), "Server closed WebSocket connection");
            // Every receive is offered one buffer's worth, however large the message grows.
            for (const DWORD size : fake().record().receiveSizes) EXPECT_EQ(size, 65536u);
        }
    }
}

// While the transport holds the next message whole, completed messages wait for it and go to the
// queue together; none may be held back when the next receive has to wait, nor be lost when the
// connection ends behind them.
TEST_F(ReceiveLoopTest, MessagesHandedOverInBatchesAreNeverHeldBack) {
    const Messages sent{"a", "b", "c"};
    struct End {
        const char* name;
        std::optional<fake::ReceiveStep> step;  // none: the next receive waits
        const char* text;
    };
    const End ends[] = {
        {"the next receive waits", std::nullopt, "Connected"},
        {"the server's close", fake::closeBuffer(), "Server closed WebSocket connection"},
        {"a failure", fake::failure(12030), "WebSocketReceive failed (Error 12030)"},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        fake::Script script;
        for (const std::string& text : sent) script.receives.push_back(fake::text(text));
        if (end.step) script.receives.push_back(*end.step);
        script.answersMessageBuffered = true;
        connectWith(script);
        if (end.step) {
            ASSERT_TRUE(waitForWorkerEnd());
        } else {
            ASSERT_TRUE(
                fake().waitUntil([](const fake::Record& r) { return r.receiveCalls == 4; }));
            ASSERT_TRUE(waitForMessages());
            EXPECT_EQ(WsGetStatus(), WS_STATUS_CONNECTED);
        }
        EXPECT_EQ(drainMessages(), sent);
        EXPECT_EQ(lastError(), end.text);
        EXPECT_GE(fake().record().bufferedAnswers, 2) << "handed over as one batch";
        WsDisconnect();
    }
}

// However many large messages the transport holds whole, a batch is handed over once it holds
// 256 KiB: the host does not wait for the whole stream, here the fifth message the worker is held
// on.
TEST_F(ReceiveLoopTest, ABatchOfLargeMessagesIsHandedOverAt256KiB) {
    fake::Script script;
    const Messages sent{bytes(65536, 'a'), bytes(65536, 'b'), bytes(65536, 'c'),
                        bytes(65535, 'd'), bytes(1, 'e'),     bytes(65536, 'f')};
    for (const std::string& text : sent) script.receives.push_back(fake::text(text));
    script.answersMessageBuffered = true;
    script.alwaysBuffered = true;  // and then the next receive waits: the batch must go before
    connectWith(script);
    ASSERT_TRUE(fake().waitUntil([](const fake::Record& r) { return r.receiveCalls == 7; }));
    ASSERT_TRUE(waitForMessages());
    EXPECT_EQ(drainMessages(), Messages(sent.begin(), sent.begin() + 5)) << "the first 256 KiB";
    WsDisconnect();
}

TEST_F(ReceiveLoopTest, NothingIsQueuedBeforeTheLastBufferOfAMessage) {
    connectWith(fake::Script{});
    ASSERT_TRUE(waitForStatus(WS_STATUS_CONNECTED));
    fake().pushReceive(fake::textFragment(bytes(65536, 'a')));
    fake().pushReceive(fake::textFragment(bytes(65536, 'b')));
    // Both fragments have been taken in once the loop waits in its third receive.
    ASSERT_TRUE(fake().waitUntil([](const fake::Record& r) { return r.receiveCalls == 3; }));
    EXPECT_EQ(WsHasMessages(), 0);
    fake().pushReceive(fake::text("c"));
    ASSERT_TRUE(waitForMessages());
    const Messages messages = drainMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].size(), 2u * 65536 + 1);
}

TEST_F(ReceiveLoopTest, ServerCloseEndsDisconnectedWithTransportClosedAndQueueReadable) {
    fake::Script script;
    script.receives = {fake::text("kept"), fake::closeBuffer()};
    connectWith(script);
    ASSERT_TRUE(waitForWorkerEnd());
    EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
    EXPECT_EQ(lastError(), "Server closed WebSocket connection");
    EXPECT_EQ(fake().record().closeStatuses, std::vector<USHORT>{1000});
    EXPECT_EQ(closedKinds(),
              (std::vector<HandleKind>{HandleKind::Request, HandleKind::WebSocket,
                                       HandleKind::Connection, HandleKind::Session}));
    EXPECT_EQ(drainMessages(), Messages{"kept"});
    EXPECT_EQ(WsDisconnect(), WS_STATUS_DISCONNECTED);
}

TEST_F(ReceiveLoopTest, ReceiveFailureEndsDisconnectedWithItsCode) {
    fake::Script script;
    script.receives = {fake::textFragment("lost"), fake::failure(12030)};
    connectWith(script);
    ASSERT_TRUE(waitForWorkerEnd());
    EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
    EXPECT_EQ(lastError(), "WebSocketReceive failed (Error 12030)");
    EXPECT_EQ(WsHasMessages(), 0) << "an unfinished message is lost";
}

TEST_F(ReceiveLoopTest, ACountBeyondTheBufferIsNotTrusted) {
    fake::ReceiveStep lying = fake::text("abc");
    lying.reportedCount = 1u << 20;
    fake::Script script;
    script.receives = {lying, fake::closeBuffer()};
    connectWith(script);
    ASSERT_TRUE(waitForWorkerEnd());
    const Messages messages = drainMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].size(), 65536u);
}

TEST_F(ReceiveLoopTest, StopSeenAtTheTopOfAPassKeepsConnected) {
    // The pending receive returns data as the disconnect closes the handle; the loop then finds
    // the stop request and ends without another receive and without a new text.
    fake::ReceiveStep lastData = fake::text("last");
    lastData.untilClosed = true;
    fake::Script script;
    script.receives = {lastData};
    connectWith(script);
    ASSERT_TRUE(fake().waitUntil([](const fake::Record& r) { return r.receiveCalls == 1; }));
    EXPECT_EQ(WsDisconnect(), WS_STATUS_DISCONNECTED);
    EXPECT_EQ(lastError(), "Connected");
    EXPECT_EQ(fake().record().receiveCalls, 1);
    EXPECT_EQ(drainMessages(), Messages{"last"});
}

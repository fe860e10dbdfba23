// The connections opened by id over the fake transport: ids, messages of both types, exact-length
// sends, the message limit, the ping options handed to the transport, and the independence of the
// default connection and these.
#include <cstring>
#include <functional>

#include "bridge/bridge_state.h"
#include "tests/fake/family_fixture.h"

namespace {

using namespace std::chrono_literals;
using Read = FamilyTest::Read;

// What each id-taking function answers for an id it does not know.
void expectUnknown(std::int32_t id) {
    SCOPED_TRACE(id);
    char buffer[8];
    // Filled with 'z' so the empty-string checks prove each call wrote a terminator into the room
    // it had.
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(WsStatus(id), -1);
    EXPECT_EQ(WsError(id, buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "") << "an empty text where there is room";
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(WsCloseStatus(id, buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(WsSendText(id, "x", 1), 0);
    EXPECT_EQ(WsSendBinary(id, "x", 1), 0);
    EXPECT_EQ(WsNextLength(id), -1);
    EXPECT_EQ(WsNextType(id), -1);
    EXPECT_EQ(WsRead(id, buffer, sizeof buffer), -1);
    EXPECT_EQ(WsRead(id, nullptr, 0), -1) << "the unknown id comes before every other check";
    EXPECT_EQ(WsWait(&id, 1, 1000), 0) << "at once: nothing can come";
    EXPECT_EQ(WsClose(id), 0);
}

TEST_F(FamilyTest, IdsAreDistinctNeverReusedAndUnknownOnceClosed) {
    fake().reset(scriptFor({u"a.test", u"b.test"}));
    // 0, -1 and 1 << 30 are never given out, so they answer as unknown before any open.
    for (const std::int32_t never : {0, -1, 1 << 30}) expectUnknown(never);
    const std::int32_t a = open(u"a.test");
    const std::int32_t b = open(u"b.test");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    ASSERT_TRUE(waitForStatusOf(a, WS_STATUS_CONNECTED));
    // Closing a connected id answers 1 and makes the id unknown to every call at once.
    EXPECT_EQ(WsClose(a), 1);
    expectUnknown(a);
    EXPECT_TRUE(waitForStatusOf(b, WS_STATUS_CONNECTED)) << "closing one leaves the other";
    // A closed connection sent its close 1000 and released its handles.
    EXPECT_EQ(fake().record().closeStatuses, std::vector<USHORT>{1000});
    const std::int32_t c = open(u"a.test");
    EXPECT_GT(c, b) << "a closed id is not given out again";
    // An id that ended by itself stays held until WsClose.
    fake().pushReceiveFor(u"b.test", fake::closeBuffer());
    ASSERT_TRUE(waitForEnd(b));
    // After the server's close buffer b reports close status 1006; a null buffer with capacity 0
    // still gets the status.
    EXPECT_EQ(WsCloseStatus(b, nullptr, 0), 1006);
    EXPECT_EQ(WsClose(b), 1);
    // The first WsClose freed b, so the second finds it unknown.
    EXPECT_EQ(WsClose(b), 0);
}

TEST_F(FamilyTest, BinaryMessagesAreQueuedOrDroppedAsTheOptionSays) {
    // The fragment "\0\1" and the final "\2\0" form one 4-byte binary message, and an empty binary
    // message still counts as a message.
    const std::vector<fake::ReceiveStep> steps = {fake::text("one"),
                                                  fake::binaryFragment(std::string("\0\1", 2)),
                                                  fake::binary(std::string("\2\0", 2)),
                                                  fake::binary(""),
                                                  fake::text("two"),
                                                  fake::closeBuffer()};
    fake::Script script;
    script.receivesByHost[u"kept.test"] = steps;
    script.receivesByHost[u"dropped.test"] = steps;
    fake().reset(script);
    const std::int32_t kept = open(u"kept.test", u"binary=1");
    // Spaces around the name, the '=' and the trailing ';' are allowed.
    const std::int32_t dropped = open(u"dropped.test", u" binary = 0 ;");
    ASSERT_TRUE(waitForEnd(kept));
    ASSERT_TRUE(waitForEnd(dropped));
    // Reads answer type 1 for text, 2 for binary and -1 once the queue is empty; with binary=0 the
    // binary messages are dropped and only the two texts remain.
    const std::vector<Read> expectKept = {
        {1, "one"}, {2, std::string("\0\1\2\0", 4)}, {2, ""}, {1, "two"}, {-1, ""}};
    for (const Read& expected : expectKept) EXPECT_EQ(readNext(kept), expected);
    for (const Read& expected : std::vector<Read>{{1, "one"}, {1, "two"}, {-1, ""}}) {
        EXPECT_EQ(readNext(dropped), expected);
    }
}

TEST_F(FamilyTest, SendsTakeExactLengthsAndRefuseWhatIsNotATextMessage) {
    fake::Script held = scriptFor({u"a.test"});
    // The held handshake keeps the connection connecting, so the first send is refused until
    // release.
    held.holdHandshake = true;
    fake().reset(held);
    const std::int32_t id = open(u"a.test");
    EXPECT_EQ(WsSendText(id, "early", 5), 0) << "not connected yet";
    fake().releaseHandshake();
    ASSERT_TRUE(waitUntilReceiving(id));
    struct Send {
        const char* name;
        bool binary;
        const char* bytes;
        std::int32_t length;
        int result;
    };
    // Text sends must be valid UTF-8 of exactly the given length: a NUL inside counts, while
    // overlong forms, surrogates, code points above U+10FFFF, cut sequences and stray continuation
    // bytes are refused. Binary sends skip that check. A negative length is refused for either,
    // and a null pointer with a nonzero length is refused for text.
    const Send sends[] = {
        {"NUL inside", false, "a\0b", 3, 1},
        {"empty", false, nullptr, 0, 1},
        {"four-byte sequence", false, "\xF0\x9F\x98\x80", 4, 1},
        {"overlong slash", false, "\xC0\xAF", 2, 0},
        {"surrogate", false, "\xED\xA0\x80", 3, 0},
        {"above U+10FFFF", false, "\xF4\x90\x80\x80", 4, 0},
        {"cut sequence", false, "\xE2\x82", 2, 0},
        {"stray continuation", false, "\x80", 1, 0},
        {"negative length", false, "a", -1, 0},
        {"null with a length", false, nullptr, 1, 0},
        {"binary, not UTF-8", true, "\xFF\0", 2, 1},
        {"binary, empty", true, nullptr, 0, 1},
        {"binary, negative length", true, "a", -1, 0},
    };
    std::vector<std::pair<WINHTTP_WEB_SOCKET_BUFFER_TYPE, std::string>> expected;
    for (const Send& send : sends) {
        SCOPED_TRACE(send.name);
        const int result = send.binary ? WsSendBinary(id, send.bytes, send.length)
                                       : WsSendText(id, send.bytes, send.length);
        EXPECT_EQ(result, send.result);
        if (send.result == 1) {
            // Only accepted sends are expected at the transport, with a null pointer of length 0
            // recorded as an empty string.
            expected.emplace_back(
                send.binary ? WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE
                            : WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                std::string(send.bytes ? send.bytes : "", static_cast<std::size_t>(send.length)));
        }
    }
    EXPECT_EQ(fake().record().sends, expected) << "refused sends reach no transport";
}

TEST_F(FamilyTest, AMessageOverTheLimitEndsTheConnectionWith1009) {
    constexpr std::uint32_t limit = 200'000;  // about three receives' worth
    const std::string piece(65536, 'p');
    struct Case {
        const char* name;
        const char16_t* options;
        std::size_t size;
        bool binary;
        bool fits;
    };
    // Splits a message into 64 KiB fragments plus a final piece: 200001 bytes become three full
    // fragments and a last one of 3393.
    const auto pieces = [&](std::size_t total, bool binary) {
        std::vector<fake::ReceiveStep> steps;
        for (; total > piece.size(); total -= piece.size()) {
            steps.push_back(binary ? fake::binaryFragment(piece) : fake::textFragment(piece));
        }
        steps.push_back(binary ? fake::binary(piece.substr(0, total))
                               : fake::text(piece.substr(0, total)));
        return steps;
    };
    // The limit allows exactly 200000 bytes; 0 turns the check off, and binary messages are
    // measured whether kept or dropped.
    const Case cases[] = {
        {"below", u"max_message_size=200000", limit - 1, false, true},
        {"at", u"max_message_size=200000", limit, false, true},
        {"above", u"max_message_size=200000", limit + 1, false, false},
        {"above, binary kept", u"max_message_size=200000;binary=1", limit + 1, true, false},
        {"above, binary dropped", u"max_message_size=200000", limit + 1, true, false},
        {"no limit", u"max_message_size=0", limit + 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No close frame is scripted: the close status 1009 is ours, not the server's answer.
        fake::Script script = scriptFor({u"a.test"});
        const std::vector<fake::ReceiveStep> message = pieces(c.size, c.binary);
        script.receivesByHost[u"a.test"] = message;
        script.receivesByHost[u"a.test"].push_back(fake::text("after"));
        fake().reset(script);
        const std::int32_t id = open(u"a.test", c.options);
        ASSERT_GT(id, 0);
        const auto steps = static_cast<int>(message.size());
        if (c.fits) {
            // Both messages are queued once the worker waits in the receive after them.
            ASSERT_TRUE(fake().waitUntil(
                [&](const fake::Record& r) { return r.receiveCalls == steps + 2; }));
            EXPECT_EQ(WsStatus(id), WS_STATUS_CONNECTED);
            EXPECT_EQ(readNext(id), (Read{1, std::string(c.size, 'p')}));
            EXPECT_EQ(readNext(id), (Read{1, "after"}));
        } else {
            ASSERT_TRUE(waitForEnd(id));
            EXPECT_EQ(errorOf(id), "Message larger than max_message_size");
            char reason[8];
            EXPECT_EQ(WsCloseStatus(id, reason, sizeof reason), 1009);
            const fake::Record record = fake().record();
            EXPECT_EQ(record.closeStatuses, std::vector<USHORT>{1009}) << "our close: 1009";
            // The worker stopped at the receive that went past the limit: it kept at most the
            // limit and one receive's worth, and read nothing after.
            EXPECT_EQ(record.receivesReturned, steps);
            EXPECT_EQ(readNext(id), (Read{-1, ""})) << "nothing of it is queued";
        }
        WsClose(id);
    }
}

TEST_F(FamilyTest, AHugeAnnouncedMessageCostsNoMoreThanTheLimit) {
    // The server keeps sending pieces of one message: the worker reads only up to the limit.
    fake::Script script = scriptFor({u"a.test"});
    for (int i = 0; i < 200; ++i) {
        script.receivesByHost[u"a.test"].push_back(fake::binaryFragment(std::string(65536, 'x')));
    }
    fake().reset(script);
    const std::int32_t id = open(u"a.test", u"max_message_size=1048576;binary=1");
    ASSERT_TRUE(waitForEnd(id));
    // Sixteen 64 KiB pieces fill the 1 MiB limit exactly; the seventeenth passes it, so 17 of the
    // 200 scripted receives return.
    EXPECT_EQ(fake().record().receivesReturned, 1048576 / 65536 + 1);
    EXPECT_EQ(WsCloseStatus(id, nullptr, 0), 1009);
}

TEST_F(FamilyTest, PingOptionsGoToTheWebSocketAndARefusalLeavesTheConnection) {
    struct Case {
        const char16_t* options;
        bool refused;
        std::vector<std::pair<DWORD, DWORD>> set;
    };
    const DWORD interval = WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL;
    const DWORD timeout = WSBRIDGE_OPTION_WEB_SOCKET_PING_TIMEOUT;
    // With no option text both values are 20000; when the fake refuses the options both calls are
    // still made and the connection stays connected.
    const Case cases[] = {
        {nullptr, false, {{interval, 20000}, {timeout, 20000}}},
        {u"ping_interval_ms=250;ping_timeout_ms=0", false, {{interval, 250}, {timeout, 0}}},
        {u"ping_interval_ms=0", true, {{interval, 0}, {timeout, 20000}}},
    };
    for (const Case& c : cases) {
        fake::Script script = scriptFor({u"a.test"});
        script.refuseWebSocketOptions = c.refused;
        fake().reset(script);
        const std::int32_t id = open(u"a.test", c.options);
        ASSERT_TRUE(waitUntilReceiving(id));
        EXPECT_EQ(fake().record().webSocketOptions, c.set);
        EXPECT_EQ(WsStatus(id), WS_STATUS_CONNECTED);
        WsClose(id);
    }
    // The default connection makes no such call.
    connectWith(fake::Script{});
    ASSERT_TRUE(waitForStatus(WS_STATUS_CONNECTED));
    EXPECT_TRUE(fake().record().webSocketOptions.empty());
}

TEST_F(FamilyTest, TheDefaultConnectionAndTheFamilyLeaveEachOtherAlone) {
    fake::Script script = scriptFor({u"family.test"});
    script.receivesByHost[u"family.test"] = {fake::text("family")};
    script.receives = {fake::text("default")};
    fake().reset(script);
    ASSERT_EQ(WsConnect(u"default.test", 443, u"/", 1), 1);
    const std::int32_t id = open(u"family.test");
    ASSERT_TRUE(waitForStatus(WS_STATUS_CONNECTED));
    ASSERT_TRUE(waitForStatusOf(id, WS_STATUS_CONNECTED));
    ASSERT_TRUE(waitForMessages());
    // WsWait answers with the id that has a message waiting.
    ASSERT_EQ(WsWait(&id, 1, 5000), id);

    // The family's calls leave the default connection's queue, status and text alone.
    ASSERT_EQ(readNext(id), (Read{1, "family"}));
    EXPECT_EQ(WsSendText(id, "to family", 9), 1);
    EXPECT_EQ(WsHasMessages(), 1);
    // 7 is the length of the queued "default" message, untouched by the family's read.
    EXPECT_EQ(WsGetMessageLength(), 7);
    // And the other way round: the default's reads, WsDisconnect and a new WsConnect.
    EXPECT_EQ(drainMessages(), std::vector<std::string>{"default"});
    // A send on the default connection goes to default.test, not to the family's host.
    EXPECT_EQ(WsSendMessage(u"to default"), 1);
    WsDisconnect();
    ASSERT_EQ(WsConnect(u"default.test", 443, u"/", 1), 1);
    // The family connection stays connected through the default's disconnect and reconnect, and
    // its last error is still "Connected".
    EXPECT_EQ(WsStatus(id), WS_STATUS_CONNECTED);
    EXPECT_EQ(errorOf(id), "Connected");
    // Each send reached the transport of its own host, in the order the sends were made.
    EXPECT_EQ(fake().record().sendHosts,
              (std::vector<std::u16string>{u"family.test", u"default.test"}));
    EXPECT_EQ(WsClose(id), 1);
    EXPECT_TRUE(waitForStatus(WS_STATUS_CONNECTED)) << "WsClose leaves the default one";
}

TEST_F(FamilyTest, UnloadingEndsEveryConnectionWithItsClose) {
    fake().reset(scriptFor({u"a.test", u"b.test", u"c.test"}));
    ASSERT_EQ(WsConnect(u"default.test", 443, u"/", 1), 1);
    const std::vector<std::int32_t> ids = {open(u"a.test"), open(u"b.test"), open(u"c.test")};
    for (const std::int32_t id : ids) ASSERT_TRUE(waitForStatusOf(id, WS_STATUS_CONNECTED));
    ASSERT_TRUE(waitForStatus(WS_STATUS_CONNECTED));
    // The unload sends close 1000 for the three family connections and the default one, four in
    // all, and leaves every family id unknown.
    wsbridge::onLibraryUnload(DLL_PROCESS_DETACH);
    EXPECT_EQ(fake().record().closeStatuses, std::vector<USHORT>(4, 1000));
    for (const std::int32_t id : ids) expectUnknown(id);
    EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
}

}  // namespace

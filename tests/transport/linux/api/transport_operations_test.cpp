// The transport operations called directly, below the bridge: the handle table's rules and the
// WebSocket behaviours the bridge cannot show (piece sizes, a receive after the close, a close
// or a handle close from another thread while an operation is pending).
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "loopback_sockets.h"
#include "peer_process.h"
#include "transport/winhttp_api.h"

using namespace integration;

namespace {

// How long a cancelled operation may take to finish before the test counts it as hung.
inline constexpr auto promptly = 3s;
// A value the tests expect the handle table never to have handed out; it is only passed to the API
// to reach the unknown-handle path.
HINTERNET const neverIssued = reinterpret_cast<HINTERNET>(0x7fffffffffffULL);

// Owns one handshake's handles so that a failed ASSERT still closes them. Whoever closes a handle
// by hand sets its field to null, since closing it again would fail with ERROR_INVALID_HANDLE.
struct Handles {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    HINTERNET webSocket = nullptr;
    // Closes in the reverse order of opening, WebSocket first and session last.
    ~Handles() {
        for (HINTERNET handle : {webSocket, request, connection, session}) {
            if (handle) WinHttpCloseHandle(handle);
        }
    }
};

// The bridge's handshake sequence; stops at the first failure, leaving the last error set.
bool openWebSocket(Handles& handles, int port) {
    handles.session =
        WinHttpOpen(u"transport-test", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    handles.connection =
        WinHttpConnect(handles.session, u"127.0.0.1", static_cast<INTERNET_PORT>(port), 0);
    handles.request =
        WinHttpOpenRequest(handles.connection, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    // The short-circuit stops at the first failing step. GetLastError afterwards then belongs to
    // that step, and the request handle stays open for the caller to look at.
    if (!handles.request ||
        !WinHttpSetOption(handles.request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0) ||
        !WinHttpSendRequest(handles.request, nullptr, 0, nullptr, 0, 0, 0) ||
        !WinHttpReceiveResponse(handles.request, nullptr)) {
        return false;
    }
    // The request is closed and nulled right after the upgrade, whether or not it gave a handle. A
    // null request afterwards therefore means the upgrade was tried.
    handles.webSocket = WinHttpWebSocketCompleteUpgrade(handles.request, 0);
    WinHttpCloseHandle(handles.request);
    handles.request = nullptr;
    return handles.webSocket != nullptr;
}

// The outcome of one receive; data is filled only on success, cut to the byte count the call
// reported.
struct Received {
    DWORD error = 0;
    DWORD bytes = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
    std::string data;
};

// Receives once into a fresh buffer of size bytes, so size bounds what a single call may deliver.
Received receive(HINTERNET webSocket, DWORD size = 65536) {
    Received got;
    std::string buffer(size, '\0');
    got.error = WinHttpWebSocketReceive(webSocket, buffer.data(), size, &got.bytes, &got.type);
    if (got.error == 0) got.data = buffer.substr(0, got.bytes);
    return got;
}

// Each call is tried with three bad handles: a value never issued, one issued and then closed, and
// null. Calls returning a handle or BOOL must report ERROR_INVALID_HANDLE through the last error,
// the WebSocket calls through their return value.
TEST(HandleTableTest, UnknownAndClosedHandlesFailWithInvalidHandle) {
    HINTERNET session =
        WinHttpOpen(u"agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(WinHttpCloseHandle(session));
    for (HINTERNET handle : {neverIssued, session, static_cast<HINTERNET>(nullptr)}) {
        SetLastError(0);
        EXPECT_EQ(WinHttpConnect(handle, u"localhost", 80, 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(WinHttpCloseHandle(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        DWORD bytes = 0;
        auto type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
        char buffer[8];
        EXPECT_EQ(WinHttpWebSocketReceive(handle, buffer, sizeof buffer, &bytes, &type),
                  ERROR_INVALID_HANDLE);
        EXPECT_EQ(
            WinHttpWebSocketSend(handle, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, buffer, 1),
            ERROR_INVALID_HANDLE);
        EXPECT_EQ(WinHttpWebSocketClose(handle, 1000, nullptr, 0), ERROR_INVALID_HANDLE);
    }
}

TEST(HandleTableTest, HandleValuesAreNeverReusedAndKindsAreChecked) {
    std::set<HINTERNET> seen;
    // A thousand open-and-close cycles. No closed handle's value may come back, so a stale value
    // can only be refused, never taken for a newer handle.
    for (int i = 0; i < 1000; ++i) {
        HINTERNET session = WinHttpOpen(u"agent", 0, nullptr, nullptr, 0);
        ASSERT_TRUE(seen.insert(session).second) << "handle value handed out twice";
        WinHttpCloseHandle(session);
    }
    HINTERNET session = WinHttpOpen(u"agent", 0, nullptr, nullptr, 0);
    // Port 0 is accepted because connecting only records the target; nothing is contacted until a
    // request is sent.
    HINTERNET connection = WinHttpConnect(session, u"localhost", 0, 0);
    ASSERT_NE(connection, nullptr);
    // A request must be opened on a connection; passing the session is refused by kind, not as an
    // unknown handle.
    EXPECT_EQ(WinHttpOpenRequest(session, u"GET", u"/", nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    char buffer[8];
    EXPECT_EQ(
        WinHttpWebSocketSend(connection, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, buffer, 1),
        ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
}

TEST(HandleTableTest, RecordingOperationsValidateWithoutNetworkWork) {
    HINTERNET session = WinHttpOpen(u"agent", 0, nullptr, nullptr, 0);
    // A user agent with a line break is refused, and so is an empty host name, with
    // ERROR_WINHTTP_INVALID_URL.
    EXPECT_EQ(WinHttpOpen(u"bad\r\nagent", 0, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(WinHttpConnect(session, u"", 80, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_URL);
    // A name nobody could resolve is still only recorded here.
    HINTERNET connection = WinHttpConnect(session, u"no-such-host.test", 0, 0);
    ASSERT_NE(connection, nullptr);
    // A path holding an unpaired high surrogate cannot be converted, so the request is refused as
    // an invalid URL.
    const char16_t unpaired[] = {u'/', 0xD800, 0};
    EXPECT_EQ(WinHttpOpenRequest(connection, u"GET", unpaired, nullptr, nullptr, nullptr, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_URL);
    // A space and a query in the path, and the secure flag, are all accepted at this stage.
    HINTERNET request = WinHttpOpenRequest(connection, u"GET", u"/a b?c", nullptr, nullptr, nullptr,
                                           WINHTTP_FLAG_SECURE);
    ASSERT_NE(request, nullptr);
    // An unknown option number is refused; the upgrade option takes no buffer and a length of 0.
    EXPECT_FALSE(WinHttpSetOption(request, 99, nullptr, 0));
    EXPECT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0));
    for (HINTERNET handle : {request, connection, session}) EXPECT_TRUE(WinHttpCloseHandle(handle));
}

// Each case starts a peer that fails the handshake in one way. responseReceived tells whether the
// failure came from the response itself or later, from the upgrade.
TEST(HandshakeOperationsTest, ResponseAndUpgradeFailuresCarryTheirErrorNumbers) {
    struct Case {
        const char* script;
        std::vector<std::string> arguments;
        bool responseReceived;  // else WinHttpReceiveResponse fails
        DWORD error;
    };
    // A 404 status and a bad accept value still give a response but fail the upgrade. A reply that
    // is not HTTP fails the response with the same error, and a reset connection fails it with
    // ERROR_WINHTTP_CONNECTION_ERROR.
    const Case cases[] = {
        {"ws_peer.py", {"--status", "404"}, true, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        {"raw_peer.py", {"--reply", "bad-accept"}, true, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        {"raw_peer.py", {"--reply", "not-http"}, false, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        {"raw_peer.py", {"--reply", "reset"}, false, ERROR_WINHTTP_CONNECTION_ERROR},
    };
    for (const Case& c : cases) {
        // The trace names the second argument, the value that tells the cases apart.
        SCOPED_TRACE(c.arguments[1]);
        PeerProcess peer(c.script, c.arguments);
        Handles handles;
        EXPECT_FALSE(openWebSocket(handles, peer.port()));
        EXPECT_EQ(GetLastError(), c.error);
        // openWebSocket nulls the request only after calling WinHttpWebSocketCompleteUpgrade, so a
        // still-open request means the response step failed.
        EXPECT_EQ(handles.request == nullptr, c.responseReceived)
            << "the request is closed only once the upgrade was tried";
    }
}

TEST(WebSocketOperationsTest, ReceiveDeliversAtMostTheBufferSizePerCall) {
    PeerProcess peer("ws_peer.py", {"text=2500", "text=0", "hold"});
    Handles handles;
    ASSERT_TRUE(openWebSocket(handles, peer.port())) << GetLastError();
    // The peer sends a 2500-byte text message, then an empty one. With a 1000-byte buffer the
    // first arrives as two 1000-byte fragments and a final 500 bytes marked as the message end,
    // then the empty message arrives as 0 bytes.
    const std::array<std::pair<DWORD, WINHTTP_WEB_SOCKET_BUFFER_TYPE>, 4> expected{{
        {1000, WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE},
        {1000, WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE},
        {500, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE},
        {0, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE},
    }};
    std::string joined;
    for (const auto& [bytes, type] : expected) {
        const Received got = receive(handles.webSocket, 1000);
        ASSERT_EQ(got.error, 0u);
        EXPECT_EQ(got.bytes, bytes);
        EXPECT_EQ(got.type, type);
        joined += got.data;
    }
    // The pieces joined in order must equal the whole message, so no byte is lost or repeated at a
    // piece boundary.
    EXPECT_EQ(joined, patternBytes(2500));
}

TEST(WebSocketOperationsTest, AfterTheCloseBufferAReceiveIsAnInvalidOperation) {
    PeerProcess peer("ws_peer.py", {"close=1000"});
    Handles handles;
    ASSERT_TRUE(openWebSocket(handles, peer.port())) << GetLastError();
    // Once the peer's close has been delivered as a close buffer, every further receive is an
    // invalid operation. Our own close can still be sent, and the peer sees it as the reply.
    EXPECT_EQ(receive(handles.webSocket).type, WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE);
    EXPECT_EQ(receive(handles.webSocket).error, ERROR_INVALID_OPERATION);
    EXPECT_EQ(WinHttpWebSocketClose(handles.webSocket, 1000, nullptr, 0), 0u);
    EXPECT_TRUE(peer.waitForLine("close 1000")) << "the reply close went out";
}

TEST(WebSocketOperationsTest, ClosingFromAnotherThreadCancelsThePendingReceive) {
    // Runs once cancelling with WinHttpWebSocketClose and once with WinHttpCloseHandle, each
    // against a peer that keeps the connection open.
    for (const bool closeTheHandle : {false, true}) {
        SCOPED_TRACE(closeTheHandle ? "WinHttpCloseHandle" : "WinHttpWebSocketClose");
        PeerProcess peer("ws_peer.py", {"hold"});
        Handles handles;
        ASSERT_TRUE(openWebSocket(handles, peer.port())) << GetLastError();
        auto pending = std::async(std::launch::async, [&] { return receive(handles.webSocket); });
        // The receive must still be pending after 200 ms; otherwise the close below would not be
        // cancelling anything.
        ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "the receive blocks";
        if (closeTheHandle) {
            EXPECT_TRUE(WinHttpCloseHandle(handles.webSocket));
        } else {
            EXPECT_EQ(WinHttpWebSocketClose(handles.webSocket, 1000, nullptr, 0), 0u);
        }
        ASSERT_EQ(pending.wait_for(promptly), std::future_status::ready);
        EXPECT_EQ(pending.get().error, ERROR_WINHTTP_OPERATION_CANCELLED);
        // After WinHttpWebSocketClose the handle still exists, so later receives report the
        // cancellation again. After WinHttpCloseHandle it is gone and is refused as unknown.
        const DWORD after =
            closeTheHandle ? ERROR_INVALID_HANDLE : ERROR_WINHTTP_OPERATION_CANCELLED;
        EXPECT_EQ(receive(handles.webSocket).error, after) << "and fails at once afterwards";
        // Nulled so that Handles does not close it a second time.
        if (closeTheHandle) handles.webSocket = nullptr;
        EXPECT_TRUE(peer.waitForLine("done"));
    }
}

TEST(WebSocketOperationsTest, SendAfterOurCloseIsRefusedAndCloseGoesOutOnce) {
    PeerProcess peer("raw_peer.py", {"--answer-close"});
    Handles handles;
    ASSERT_TRUE(openWebSocket(handles, peer.port())) << GetLastError();
    char text[] = "hi";
    // A binary "hi", then a text message sent as the fragment "h" followed by its end "i". The
    // expected frame lines below follow this order, with opcodes 2, 1, 0 and then the close 8.
    EXPECT_EQ(WinHttpWebSocketSend(handles.webSocket, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE,
                                   text, 2),
              0u);
    EXPECT_EQ(WinHttpWebSocketSend(handles.webSocket, WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE,
                                   text, 1),
              0u);
    EXPECT_EQ(WinHttpWebSocketSend(handles.webSocket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                   text + 1, 1),
              0u);
    EXPECT_EQ(WinHttpWebSocketClose(handles.webSocket, 1000, nullptr, 0), 0u);
    // A second close succeeds but sends nothing; the frame list below holds exactly one close
    // frame.
    EXPECT_EQ(WinHttpWebSocketClose(handles.webSocket, 1000, nullptr, 0), 0u);
    EXPECT_EQ(WinHttpWebSocketSend(handles.webSocket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                   text, 2),
              ERROR_INVALID_OPERATION);
    // Waits until the peer has seen the end of the connection, so every frame it will print is
    // already among its lines.
    ASSERT_TRUE(peer.waitForLine("eof"));
    std::vector<std::string> frames;
    for (const std::string& line : peer.lines()) {
        if (line.rfind("frame", 0) == 0) frames.push_back(line);
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"frame 2 2 6869", "frame 1 1 68", "frame 0 1 69",
                                                "frame 8 2 03e8"}));
}

TEST(WebSocketOperationsTest, ClosingTheRequestCancelsAConnectInProgress) {
    FullListener listener;
    Handles handles;
    handles.session = WinHttpOpen(u"agent", 0, nullptr, nullptr, 0);
    handles.connection = WinHttpConnect(handles.session, u"127.0.0.1",
                                        static_cast<INTERNET_PORT>(listener.port()), 0);
    handles.request =
        WinHttpOpenRequest(handles.connection, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(
        WinHttpSetOption(handles.request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0));
    auto sending = std::async(std::launch::async, [&] {
        const BOOL sent = WinHttpSendRequest(handles.request, nullptr, 0, nullptr, 0, 0, 0);
        return sent ? ERROR_SUCCESS : GetLastError();
    });
    // The connection to this listener does not complete, so the send blocks in the connect.
    // Closing the request from this thread must make it return.
    ASSERT_EQ(sending.wait_for(300ms), std::future_status::timeout) << "the connect hangs";
    EXPECT_TRUE(WinHttpCloseHandle(handles.request));
    handles.request = nullptr;
    ASSERT_EQ(sending.wait_for(promptly), std::future_status::ready);
    // GetLastError ran on the sending thread inside the lambda, so this is the send's own error.
    EXPECT_EQ(sending.get(), ERROR_WINHTTP_OPERATION_CANCELLED);
}

// The handshake up to the response, with extra headers added before the request is sent.
bool receiveResponseWithHeaders(Handles& handles, int port, const char16_t* headers) {
    handles.session = WinHttpOpen(u"transport-test", 0, nullptr, nullptr, 0);
    handles.connection =
        WinHttpConnect(handles.session, u"127.0.0.1", static_cast<INTERNET_PORT>(port), 0);
    handles.request =
        WinHttpOpenRequest(handles.connection, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    // Headers are added after the upgrade option and before the send. A length of -1 means the
    // text is read up to its terminator.
    return handles.request &&
           WinHttpSetOption(handles.request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0) &&
           WinHttpAddRequestHeaders(handles.request, headers, static_cast<DWORD>(-1),
                                    WINHTTP_ADDREQ_FLAG_ADD) &&
           WinHttpSendRequest(handles.request, nullptr, 0, nullptr, 0, 0, 0) &&
           WinHttpReceiveResponse(handles.request, nullptr);
}

TEST(HandshakeOperationsTest, AddRequestHeadersRefusesWhatCouldBreakTheRequest) {
    Handles handles;
    handles.session = WinHttpOpen(u"agent", 0, nullptr, nullptr, 0);
    // Port 9 is never contacted; only adding headers is tested, and nothing is sent.
    handles.connection = WinHttpConnect(handles.session, u"127.0.0.1", 9, 0);
    handles.request =
        WinHttpOpenRequest(handles.connection, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    ASSERT_NE(handles.request, nullptr);
    // Refused cases: a header without a colon, a second header after CRLF or after a bare LF, a
    // Host header, a protocol value with a space, and a name with a non-ASCII character.
    for (const char16_t* refused : {u"X-A", u"X-A: 1\r\nX-B", u"X-A: 1\nX-B: 2", u"Host: other",
                                    u"Sec-WebSocket-Protocol: a b", u"X-\u00e9: 1"}) {
        // Narrows each unit to a char for the trace only.
        SCOPED_TRACE(std::string(refused, refused + std::char_traits<char16_t>::length(refused)));
        EXPECT_FALSE(WinHttpAddRequestHeaders(handles.request, refused, static_cast<DWORD>(-1),
                                              WINHTTP_ADDREQ_FLAG_ADD));
        EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_HEADER);
    }
    // Any flag other than WINHTTP_ADDREQ_FLAG_ADD, here 0x80000000, is refused.
    EXPECT_FALSE(WinHttpAddRequestHeaders(handles.request, u"X-A: 1", 6, 0x80000000));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "only adding is implemented";
    // The length counts code units; the rest of the text is not looked at.
    EXPECT_TRUE(WinHttpAddRequestHeaders(handles.request, u"X-A: 1\r\nHost: other", 6,
                                         WINHTTP_ADDREQ_FLAG_ADD));
}

TEST(HandshakeOperationsTest, AddedHeadersGoOutAndResponseHeadersCanBeQueried) {
    PeerProcess peer("raw_peer.py", {"--protocol", "chat"});
    Handles handles;
    ASSERT_TRUE(receiveResponseWithHeaders(handles, peer.port(),
                                           u"Sec-WebSocket-Protocol: chat\r\nX-Id: 7\r\n"))
        << GetLastError();
    // Both added headers must reach the peer, which prints each header name in lower case.
    EXPECT_TRUE(peer.waitForLine("header sec-websocket-protocol chat"));
    EXPECT_TRUE(peer.waitForLine("header x-id 7"));
    // Headers are refused once the request has been sent.
    EXPECT_FALSE(WinHttpAddRequestHeaders(handles.request, u"X-Late: 1", static_cast<DWORD>(-1),
                                          WINHTTP_ADDREQ_FLAG_ADD));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_OPERATION) << "too late once the request is sent";

    char16_t value[16] = {};
    // bytes carries the buffer size in and the value's length out, both in bytes. index picks
    // which header of that name is wanted and is advanced past the one found.
    DWORD bytes = sizeof value;
    DWORD index = 0;
    ASSERT_TRUE(WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_CUSTOM,
                                    u"sec-websocket-protocol", value, &bytes, &index));
    EXPECT_EQ(std::u16string(value), u"chat");
    // "chat" is 4 units, so 8 bytes without the terminator.
    EXPECT_EQ(bytes, 4 * sizeof(char16_t)) << "the length without the terminator";
    EXPECT_EQ(index, 1u) << "the index moves to the next header of that name";
    bytes = sizeof value;
    // With index now 1 there is no second header of that name, so the lookup fails as not found.
    EXPECT_FALSE(WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_CUSTOM,
                                     u"Sec-WebSocket-Protocol", value, &bytes, &index));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
    // With no index pointer the lookup starts from the first header and finds it again, but 2
    // bytes are too few. It reports 10 bytes: 4 units plus the terminator.
    bytes = 2;
    EXPECT_FALSE(WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_CUSTOM,
                                     u"Sec-WebSocket-Protocol", value, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(bytes, 5 * sizeof(char16_t)) << "the size needed, terminator included";

    // The upgrade succeeds because the subprotocol the server selected was among those the request
    // offered.
    handles.webSocket = WinHttpWebSocketCompleteUpgrade(handles.request, 0);
    EXPECT_NE(handles.webSocket, nullptr) << "the selected subprotocol was offered";
}

TEST(WebSocketOperationsTest, QueryCloseStatusGivesTheServersCloseOnceItCame) {
    // The peer waits for one message, then closes with code 4001 and the reason "done here".
    PeerProcess peer("ws_peer.py", {"await=1", "close=4001:done here"});
    Handles handles;
    ASSERT_TRUE(openWebSocket(handles, peer.port())) << GetLastError();
    USHORT code = 0;
    char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH];
    DWORD length = 0;
    // Before any close has arrived the query is an invalid operation.
    EXPECT_EQ(
        WinHttpWebSocketQueryCloseStatus(handles.webSocket, &code, reason, sizeof reason, &length),
        ERROR_INVALID_OPERATION)
        << "no close yet";
    char go[] = "go";
    ASSERT_EQ(
        WinHttpWebSocketSend(handles.webSocket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, go, 2),
        0u);
    EXPECT_EQ(receive(handles.webSocket).type, WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE);
    ASSERT_EQ(
        WinHttpWebSocketQueryCloseStatus(handles.webSocket, &code, reason, sizeof reason, &length),
        0u);
    EXPECT_EQ(code, 4001);
    EXPECT_EQ(std::string(reason, length), "done here");
    // The 9-byte reason does not fit in 4 bytes, so the call fails with ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(WinHttpWebSocketQueryCloseStatus(handles.webSocket, &code, reason, 4, &length),
              ERROR_INSUFFICIENT_BUFFER);
    // The code pointer is required.
    EXPECT_EQ(WinHttpWebSocketQueryCloseStatus(handles.webSocket, nullptr, reason, sizeof reason,
                                               &length),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WinHttpWebSocketClose(handles.webSocket, 1000, nullptr, 0), 0u);
    // The server's close status stays readable after our reply close has gone out.
    EXPECT_EQ(
        WinHttpWebSocketQueryCloseStatus(handles.webSocket, &code, reason, sizeof reason, &length),
        0u)
        << "still there after our reply";
    EXPECT_EQ(code, 4001);
}

// The receive and the send find their handle again without the table's lock while no handle has
// been closed; a closed, unknown or foreign handle must still be refused in between.
TEST(WebSocketOperationsTest, RepeatedOperationsStillRefuseClosedAndForeignHandles) {
    // Three messages of 3, 4 and 5 bytes. One is read between each kind of probe, so a refused
    // handle cannot disturb the next lookup.
    PeerProcess peer("ws_peer.py", {"text=3", "text=4", "text=5", "hold"});
    Handles handles;
    ASSERT_TRUE(openWebSocket(handles, peer.port())) << GetLastError();
    ASSERT_EQ(receive(handles.webSocket).bytes, 3u);
    // In between, a session handle is refused by kind and a never-issued value as unknown.
    EXPECT_EQ(receive(handles.session).error, ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    EXPECT_EQ(receive(neverIssued).error, ERROR_INVALID_HANDLE);
    ASSERT_EQ(receive(handles.webSocket).bytes, 4u) << "the right handle works again";
    // Closing another handle in between: the next lookup goes to the table, and still finds it.
    HINTERNET other = WinHttpOpen(u"agent", 0, nullptr, nullptr, 0);
    ASSERT_TRUE(WinHttpCloseHandle(other));
    ASSERT_EQ(receive(handles.webSocket).bytes, 5u);
    // Once it is closed, the same value is refused by both receive and send.
    ASSERT_TRUE(WinHttpCloseHandle(handles.webSocket));
    EXPECT_EQ(receive(handles.webSocket).error, ERROR_INVALID_HANDLE);
    char text[] = "x";
    EXPECT_EQ(WinHttpWebSocketSend(handles.webSocket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                   text, 1),
              ERROR_INVALID_HANDLE);
    handles.webSocket = nullptr;
}

// The one option of our own numbering that is queried; the answer's rules are the channel's test.
TEST(WebSocketOperationsTest, QueryOptionAnswersWhetherAMessageIsBuffered) {
    PeerProcess peer("ws_peer.py", {"hold"});
    Handles handles;
    ASSERT_TRUE(openWebSocket(handles, peer.port())) << GetLastError();
    // value starts at 7, so the 0 checked below must have been written by the call.
    DWORD value = 7;
    DWORD length = sizeof value;
    ASSERT_TRUE(WinHttpQueryOption(handles.webSocket, WSBRIDGE_OPTION_WEB_SOCKET_MESSAGE_BUFFERED,
                                   &value, &length))
        << GetLastError();
    EXPECT_EQ(value, 0u) << "nothing has arrived";
    EXPECT_EQ(length, sizeof value);
    struct Refused {
        const char* name;
        HINTERNET handle;
        DWORD option;
        DWORD length;
        DWORD error;
    };
    const Refused refused[] = {
        {"a short buffer", handles.webSocket, WSBRIDGE_OPTION_WEB_SOCKET_MESSAGE_BUFFERED, 2,
         ERROR_INSUFFICIENT_BUFFER},
        {"another option", handles.webSocket, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, 4,
         ERROR_WINHTTP_INVALID_OPTION},
        {"a session handle", handles.session, WSBRIDGE_OPTION_WEB_SOCKET_MESSAGE_BUFFERED, 4,
         ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
        {"an unknown handle", neverIssued, WSBRIDGE_OPTION_WEB_SOCKET_MESSAGE_BUFFERED, 4,
         ERROR_INVALID_HANDLE},
    };
    // Each refused row uses a wrong size, option, handle kind or handle. The last error is reset
    // first so each row's error is its own.
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.name);
        length = row.length;
        SetLastError(0);
        EXPECT_FALSE(WinHttpQueryOption(row.handle, row.option, &value, &length));
        EXPECT_EQ(GetLastError(), row.error);
        // A short buffer also reports through length the 4 bytes needed.
        if (row.error == ERROR_INSUFFICIENT_BUFFER) {
            EXPECT_EQ(length, sizeof value) << "the size needed";
        }
    }
}

// The ping interval and timeout, set per WebSocket handle as a DWORD of milliseconds.
TEST(WebSocketOperationsTest, PingOptionsAreTakenOnlyOnAWebSocketHandleAsADword) {
    PeerProcess peer("ws_peer.py", {"hold"});
    Handles handles;
    ASSERT_TRUE(openWebSocket(handles, peer.port())) << GetLastError();
    DWORD milliseconds = 500;
    struct Call {
        const char* name;
        DWORD option;
        LPVOID buffer;
        DWORD length;
        bool taken;
    };
    // The interval and the timeout are each taken as a 4-byte DWORD. A wrong length, a null
    // buffer, or an option a WebSocket handle does not take are each refused with
    // ERROR_INVALID_PARAMETER.
    const Call calls[] = {
        {"interval", WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &milliseconds, 4, true},
        {"timeout", WSBRIDGE_OPTION_WEB_SOCKET_PING_TIMEOUT, &milliseconds, 4, true},
        {"a buffer of the wrong size", WSBRIDGE_OPTION_WEB_SOCKET_PING_TIMEOUT, &milliseconds, 8,
         false},
        {"no buffer", WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, nullptr, 4, false},
        {"an option of a request", WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0, false},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        // Resetting the last error lets a success be checked to leave it at 0.
        SetLastError(0);
        EXPECT_EQ(WinHttpSetOption(handles.webSocket, call.option, call.buffer, call.length),
                  call.taken ? TRUE : FALSE);
        EXPECT_EQ(GetLastError(), call.taken ? 0u : ERROR_INVALID_PARAMETER);
    }
    // On a session handle the same option fails by kind instead.
    HINTERNET session = WinHttpOpen(u"agent", 0, nullptr, nullptr, 0);
    EXPECT_FALSE(WinHttpSetOption(session, WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL,
                                  &milliseconds, sizeof milliseconds));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    WinHttpCloseHandle(session);
}

// Real peers, with the times shortened through the options: python3-websockets answers our
// pings; the raw peer completes the upgrade and then reads without ever answering.
TEST(WebSocketOperationsTest, AServerThatNeverAnswersAPingEndsTheReceiveWithATimeOut) {
    constexpr DWORD interval = 300;
    constexpr DWORD timeout = 300;
    // 600 ms is the earliest a silent peer can end the receive: one interval before the ping goes
    // out and one timeout waiting for its answer.
    constexpr auto both = std::chrono::milliseconds(interval + timeout);
    struct Peer {
        const char* script;
        std::vector<std::string> arguments;
        bool answers;
    };
    const Peer peers[] = {{"ws_peer.py", {"hold"}, true}, {"raw_peer.py", {}, false}};
    for (const Peer& server : peers) {
        SCOPED_TRACE(server.script);
        PeerProcess peer(server.script, server.arguments);
        Handles handles;
        ASSERT_TRUE(openWebSocket(handles, peer.port())) << GetLastError();
        DWORD value = interval;
        ASSERT_TRUE(WinHttpSetOption(
            handles.webSocket, WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &value, sizeof value));
        value = timeout;
        ASSERT_TRUE(WinHttpSetOption(handles.webSocket, WSBRIDGE_OPTION_WEB_SOCKET_PING_TIMEOUT,
                                     &value, sizeof value));
        const auto start = std::chrono::steady_clock::now();
        auto pending = std::async(std::launch::async, [&] { return receive(handles.webSocket); });
        // Against the answering peer the receive must outlast three times that span, 1.8 s,
        // showing its pings are answered. Closing the handle then ends the receive as cancelled.
        if (server.answers) {
            EXPECT_EQ(pending.wait_for(3 * both), std::future_status::timeout) << "still open";
            EXPECT_TRUE(WinHttpCloseHandle(handles.webSocket));
            handles.webSocket = nullptr;
            ASSERT_EQ(pending.wait_for(promptly), std::future_status::ready);
            EXPECT_EQ(pending.get().error, ERROR_WINHTTP_OPERATION_CANCELLED);
            continue;
        }
        // The silent peer must end the receive with ERROR_WINHTTP_TIMEOUT within 600 ms plus the 3
        // s margin, and not before 580 ms.
        ASSERT_EQ(pending.wait_for(both + promptly), std::future_status::ready);
        EXPECT_EQ(pending.get().error, ERROR_WINHTTP_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, both - 20ms);
        EXPECT_TRUE(peer.waitForLine("frame 9 1 31")) << "our ping, its payload \"1\"";
    }
}

}  // namespace

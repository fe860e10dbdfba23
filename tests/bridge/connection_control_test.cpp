/*
 * Tests the default connection's control calls (WsConnect, WsDisconnect, WsGetStatus,
 * WsGetLastError) against a fake transport that plays a fake::Script and keeps a Record of its
 * calls and closed handles. Each test resets the fake with a script, starts a connection, then
 * waits for a status or a Record condition before asserting on call order, close statuses and the
 * last error text. countOf and indexOf find operations in the recorded call list. The resource
 * tests are skipped under ASan and TSan. They run their body in a death-test child whose address
 * space may grow only a little, so starting a thread or allocating fails.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>

#include "bridge/bridge_state.h"
#include "tests/fake/bridge_fixture.h"

using fake::HandleKind;
using fake::Operation;

namespace {

class ConnectionControlTest : public BridgeTest {};

std::size_t countOf(const std::vector<Operation>& calls, Operation operation) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), operation));
}

// Index of the n-th (from 0) occurrence of the operation in the calls, or the size if absent.
std::size_t indexOf(const std::vector<Operation>& calls, Operation operation, int n = 0) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // n is counted down only on matches, so with n = 1 the first match takes it from 1 to 0
        // and the second match, seeing 0, returns its index.
        if (calls[i] == operation && n-- == 0) return i;
    }
    return calls.size();
}

}  // namespace

TEST_F(ConnectionControlTest, DisconnectWithNothingRunningIsHarmlessTwice) {
    // Ends whatever an earlier test left, then resets the fake so the record holds only the calls
    // of the two disconnects, which must be none.
    WsDisconnect();
    fake().reset(fake::Script{});
    EXPECT_EQ(WsDisconnect(), WS_STATUS_DISCONNECTED);
    EXPECT_EQ(WsDisconnect(), WS_STATUS_DISCONNECTED);
    EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
    EXPECT_TRUE(fake().record().calls.empty());
}

TEST_F(ConnectionControlTest, DisconnectWhileConnectedClosesWith1000AndJoins) {
    struct Row {
        bool closeBuffer;
        const char* text;
    };
    const Row rows[] = {{false, "WebSocketReceive failed (Error 12017)"},
                        {true, "Server closed WebSocket connection"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        fake::Script script;
        // The row decides whether the fake ends the pending receive with a close buffer or with a
        // failure once the close is sent, and so which text the worker leaves behind.
        script.closeEndsWithCloseBuffer = row.closeBuffer;
        connectWith(script);
        // The worker is inside its first receive, so the disconnect meets a connected worker
        // blocked on the transport.
        ASSERT_TRUE(fake().waitUntil([](const fake::Record& r) { return r.receiveCalls == 1; }));
        EXPECT_EQ(WsDisconnect(), WS_STATUS_DISCONNECTED);
        const fake::Record record = fake().record();
        EXPECT_EQ(record.closeStatuses, std::vector<USHORT>{1000});
        EXPECT_EQ(record.receivesReturned, 1) << "the worker has ended";
        // Handles close from the innermost out: request, WebSocket, connection, then session.
        EXPECT_EQ(closedKinds(),
                  (std::vector<HandleKind>{HandleKind::Request, HandleKind::WebSocket,
                                           HandleKind::Connection, HandleKind::Session}));
        EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
        EXPECT_EQ(lastError(), row.text);
    }
}

TEST_F(ConnectionControlTest, DisconnectWhileConnectingWaitsForTheHandshake) {
    fake::Script script;
    script.holdHandshake = true;
    connectWith(script);
    ASSERT_TRUE(waitForStatus(WS_STATUS_CONNECTING));
    // Runs on another thread because the disconnect should block until the held handshake is
    // released; the 100 ms timeout checks that it did.
    auto disconnect = std::async(std::launch::async, [] { return WsDisconnect(); });
    EXPECT_EQ(disconnect.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    fake().releaseHandshake();
    ASSERT_EQ(disconnect.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(disconnect.get(), WS_STATUS_DISCONNECTED);
    EXPECT_EQ(lastError(), "Connected") << "the handshake succeeded before the stop took effect";
    EXPECT_EQ(fake().record().receiveCalls, 0) << "the stop was seen before any receive";
    EXPECT_EQ(fake().record().closeStatuses, std::vector<USHORT>{1000});
}

TEST_F(ConnectionControlTest, ConnectWhileConnectedReplacesTheConnection) {
    fake::Script script;
    script.receives = {fake::text("old")};
    connectWith(script, u"first.test");
    // Two receive calls mean the scripted "old" message was queued and the worker now waits in the
    // next receive.
    ASSERT_TRUE(fake().waitUntil([](const fake::Record& r) { return r.receiveCalls == 2; }));
    ASSERT_EQ(WsHasMessages(), 1);

    ASSERT_EQ(WsConnect(u"second.test", 443, u"/", 1), 1);
    EXPECT_EQ(WsHasMessages(), 0) << "messages of the old connection are discarded";
    ASSERT_TRUE(waitForStatus(WS_STATUS_CONNECTED));
    const fake::Record record = fake().record();
    EXPECT_EQ(record.host, u"second.test");
    EXPECT_EQ(countOf(record.calls, Operation::Open), 2u);
    // The old WebSocket was closed and its session let go before the new session was opened.
    ASSERT_GE(record.closedHandles.size(), 4u);
    // The fourth closed handle being the session shows all four old handles were closed, and the
    // WebSocket close precedes the second Open in the call list.
    EXPECT_EQ(record.closedHandles[3].kind, HandleKind::Session);
    EXPECT_LT(indexOf(record.calls, Operation::WebSocketClose),
              indexOf(record.calls, Operation::Open, 1));
}

TEST_F(ConnectionControlTest, QuickSecondConnectJoinsTheFirstWorkerFirst) {
    // Repeated because the two connects race; each round starts from an empty record.
    for (int round = 0; round < 20; ++round) {
        WsDisconnect();
        fake().reset(fake::Script{});
        ASSERT_EQ(WsConnect(u"a.test", 1, u"/", 0), 1);
        ASSERT_EQ(WsConnect(u"b.test", 2, u"/", 0), 1);
        ASSERT_TRUE(waitForStatus(WS_STATUS_CONNECTED));
        ASSERT_TRUE(fake().waitUntil([](const fake::Record& r) {
            return std::count(r.calls.begin(), r.calls.end(), Operation::Receive) >= 1 &&
                   std::count(r.calls.begin(), r.calls.end(), Operation::Open) == 2;
        }));
        const fake::Record record = fake().record();
        // Every handle of the first worker is closed before the second one opens a session.
        const std::size_t secondOpen = indexOf(record.calls, Operation::Open, 1);
        // secondOpen is a real index since the wait saw two Opens; at least four CloseHandle calls
        // before it account for the first worker's handles.
        EXPECT_GE(countOf({record.calls.begin(), record.calls.begin() + secondOpen},
                          Operation::CloseHandle),
                  4u);
        EXPECT_EQ(record.host, u"b.test");
    }
}

TEST_F(ConnectionControlTest, ConnectAfterServerCloseOrFailureNeedsNoDisconnect) {
    // Three connections in a row with no WsDisconnect: one the server closes, one whose transport
    // Connect fails, then one that succeeds.
    fake::Script closing;
    closing.receives = {fake::closeBuffer()};
    connectWith(closing);
    ASSERT_TRUE(waitForWorkerEnd());
    fake::Script failing;
    failing.failAt = Operation::Connect;
    fake().reset(failing);
    ASSERT_EQ(WsConnect(u"server.test", 443, u"/", 1), 1);
    ASSERT_TRUE(waitForStatus(WS_STATUS_ERROR));
    fake().reset(fake::Script{});
    ASSERT_EQ(WsConnect(u"server.test", 443, u"/", 1), 1);
    EXPECT_TRUE(waitForStatus(WS_STATUS_CONNECTED));
}

TEST_F(ConnectionControlTest, SetLastErrorTextKeeps511Bytes) {
    const std::string long_text(600, 'x');
    wsbridge::bridgeState().defaultConnection.setLastErrorText(long_text.c_str());
    // Of the 600 characters only the first 511 are kept.
    EXPECT_EQ(lastError(), std::string(511, 'x'));
}

TEST_F(ConnectionControlTest, LastErrorCapacityRules) {
    wsbridge::bridgeState().defaultConnection.setLastErrorText("Connected");
    char buffer[16];
    std::memset(buffer, 'z', sizeof buffer);
    // Capacity counts the terminator: 5 yields "Conn", and the return value is the count without
    // it.
    EXPECT_EQ(WsGetLastError(buffer, 5), 4);
    EXPECT_STREQ(buffer, "Conn");
    EXPECT_EQ(WsGetLastError(buffer, 1), 0);
    EXPECT_EQ(buffer[0], '\0');
    buffer[0] = 'z';
    EXPECT_EQ(WsGetLastError(buffer, 0), 0);
    EXPECT_EQ(WsGetLastError(nullptr, 16), 0);
    // Capacity 0 or a null buffer writes nothing and returns 0, as buffer[0] still holding 'z'
    // shows.
    EXPECT_EQ(buffer[0], 'z') << "nothing written for a bad capacity";
    EXPECT_EQ(WsGetLastError(buffer, 16), 9);
    // The rest of the buffer is zeroed: positions 10 to 15, still 'z' from the memset, are all NUL
    // now.
    EXPECT_EQ(std::string(buffer, 16), std::string("Connected\0\0\0\0\0\0\0", 16));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// Runs the body in a freshly started child process (the death-test machinery re-executes the
// test binary, so no thread stacks are cached from earlier tests) whose address space may grow
// only by the given amount; the child's exit code is the body's result.
void runWithAddressSpaceLeft(std::size_t bytesLeft, int (*body)()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto limited = [&] {
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        // statm's first field is the total size in pages; the limit is that size in bytes plus
        // bytesLeft.
        const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + bytesLeft;
        const rlimit bound{limit, limit};
        setrlimit(RLIMIT_AS, &bound);
        std::exit(body());
    };
    EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

TEST_F(ConnectionControlTest, ConnectThatCannotStartAThreadReturnsZeroWithAText) {
    // With 1 MiB of growth allowed the worker cannot start, so the connect must return 0 and leave
    // the error status and text; each failed check exits with its own code.
    runWithAddressSpaceLeft(1 << 20, [] {
        if (WsConnect(u"server.test", 443, u"/", 1) != 0) return 1;
        if (WsGetStatus() != WS_STATUS_ERROR) return 2;
        if (lastError() != "WsConnect failed: could not start worker thread") return 3;
        return 0;
    });
}

TEST_F(ConnectionControlTest, WorkerOutOfMemoryEndsLikeAReceiveFailure) {
    fake::Script script;
    fake::ReceiveStep fragment = fake::textFragment("");
    fragment.reportedCount = 65536;          // 64 KiB of the receive buffer, per step
    script.receives.assign(4096, fragment);  // 256 MiB in all
    fake().reset(script);
    // 256 MiB of fragments against 64 MiB of allowed growth, so buffering the message runs out of
    // memory first.
    runWithAddressSpaceLeft(64 << 20, [] {
        if (WsConnect(u"server.test", 443, u"/", 1) != 1) return 1;
        if (!fake().waitUntil([](const fake::Record& r) {
                // The session handle closing last marks the worker's cleanup as finished.
                return !r.closedHandles.empty() &&
                       r.closedHandles.back().kind == HandleKind::Session;
            })) {
            return 2;
        }
        if (!waitForStatus(WS_STATUS_DISCONNECTED)) return 3;
        if (lastError() != "WebSocketReceive failed: out of memory") return 4;
        if (fake().record().closeStatuses != std::vector<USHORT>{1000}) return 5;
        // After the end the queue is empty and sends are refused.
        if (WsHasMessages() != 0 || WsSendMessage(u"x") != 0) return 6;
        return 0;
    });
}
#endif

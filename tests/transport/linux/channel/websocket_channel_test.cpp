// The channel's I/O over a socket pair, with its time limits shortened: an idle connection waits
// in poll at no CPU cost and pings a silent server when the interval has passed; a server that
// then sends nothing ends the pending receive with a time-out; a close waits for the server's
// close no longer than its bound. (The rules behind them, with the real times and on a clock the
// test moves, are the connection's table tests.)
#include "transport/linux/channel/websocket_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <future>
#include <optional>
#include <string>

#include "peer_frames.h"

namespace wsbridge::transport {
namespace {

using namespace std::chrono_literals;

static_assert(ChannelTiming{}.pingInterval == 20s, "the ping interval the README gives");
static_assert(ChannelTiming{}.pingTimeout == 20s, "the ping timeout the README gives");
static_assert(ChannelTiming{}.unacknowledged == 10s, "the bound on unacknowledged data");
static_assert(ChannelTiming{}.closeWait == 1s, "the close bound the README gives");

constexpr auto pingInterval = 400ms;
constexpr auto pingTimeout = 300ms;
constexpr auto closeBound = 300ms;
constexpr auto promptly = 5s;  // a generous bound, to catch a hang

std::chrono::microseconds processCpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec;
    const auto micros = usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    return std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
}

// A channel on one end of a socket pair; the test is the server on the other.
class ChannelOverSocketPair : public ::testing::Test {
  protected:
    void SetUp() override { open(closeBound); }

    void open(std::chrono::milliseconds closeWait) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        server_ = UniqueFd(ends[1]);
        ChannelTiming timing;
        timing.pingInterval = pingInterval;
        timing.pingTimeout = pingTimeout;
        timing.closeWait = closeWait;
        channel_ = std::make_shared<WebSocketChannel>(makePlainStream(UniqueFd(ends[0])),
                                                      std::vector<std::uint8_t>{}, timing);
    }

    void TearDown() override {
        if (pending_.valid()) {
            channel_->onHandleClosed();
            pending_.wait();
        }
    }

    // A receive that stays pending on another thread, as the worker's does; it returns when
    // something is delivered or the connection ends.
    void startReceive() {
        pending_ = std::async(std::launch::async, [this] {
            DWORD bytes = 0;
            auto type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
            return channel_->receive(buffer_, sizeof buffer_, bytes, type);
        });
    }

    // The next frame the channel wrote, within `limit`.
    std::optional<peers::ClientFrame> readFrame(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto frame = reader_.next()) return frame;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{server_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t got = ::recv(server_.get(), chunk, sizeof chunk, 0);
            if (got <= 0) return std::nullopt;
            reader_.feed(chunk, static_cast<std::size_t>(got));
        }
    }

    void serverSends(const std::string& bytes) {
        ASSERT_EQ(::send(server_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    UniqueFd server_;
    std::shared_ptr<WebSocketChannel> channel_;
    std::future<DWORD> pending_;
    char buffer_[1024]{};
    peers::ClientFrameReader reader_;
};

// A server that answers each ping keeps the connection for as long as it does; between pings the
// receive sleeps in poll.
TEST_F(ChannelOverSocketPair, AnAnsweringServerKeepsTheConnectionAndTheWaitsCostNoCpu) {
    constexpr int rounds = 5;
    startReceive();
    const auto cpuBefore = processCpuTime();
    auto last = std::chrono::steady_clock::now();
    for (int round = 1; round <= rounds; ++round) {
        const auto ping = readFrame(pingInterval + promptly);
        ASSERT_TRUE(ping) << "round " << round;
        const auto now = std::chrono::steady_clock::now();
        EXPECT_GE(now - last, pingInterval - 20ms) << "not before the interval of silence";
        last = now;
        EXPECT_EQ(ping->opcode, peers::opPing);
        EXPECT_TRUE(ping->masked);
        EXPECT_EQ(ping->payload, std::to_string(round)) << "a payload of our own";
        serverSends(peers::frame(peers::opPong, ping->payload));  // its pong
    }
    // A busy wait would burn the whole time (over 2 s); a blocked poll costs next to nothing.
    EXPECT_LT(processCpuTime() - cpuBefore, 500ms);
    EXPECT_EQ(pending_.wait_for(0s), std::future_status::timeout) << "the receive goes on";
    EXPECT_EQ(channel_->close(1000, nullptr, 0), ERROR_SUCCESS);
    const auto close = readFrame(promptly);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, peers::opClose);
    EXPECT_EQ(close->payload, std::string("\x03\xe8", 2));
    EXPECT_EQ(pending_.get(), ERROR_WINHTTP_OPERATION_CANCELLED);
}

TEST_F(ChannelOverSocketPair, AServerThatAnswersNothingEndsThePendingReceiveWithATimeOut) {
    const auto start = std::chrono::steady_clock::now();
    startReceive();
    const auto ping = readFrame(pingInterval + promptly);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, peers::opPing);
    ASSERT_EQ(pending_.wait_for(pingTimeout + promptly), std::future_status::ready);
    EXPECT_EQ(pending_.get(), ERROR_WINHTTP_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, pingInterval + pingTimeout - 20ms);
    DWORD bytes = 0;
    auto type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
    EXPECT_EQ(channel_->receive(buffer_, sizeof buffer_, bytes, type), ERROR_WINHTTP_TIMEOUT)
        << "the connection stays failed";
    EXPECT_NE(channel_->send(WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, "x", 1), ERROR_SUCCESS);
    EXPECT_EQ(channel_->close(1000, nullptr, 0), ERROR_SUCCESS);
    EXPECT_FALSE(readFrame(promptly)) << "shut, with no close frame to a server taken for gone";
}

// Any frame is life: a server that sends messages more often than the interval is never pinged.
TEST_F(ChannelOverSocketPair, MessagesFromTheServerPutThePingOff) {
    constexpr int messages = 4;
    for (int sent = 0; sent < messages; ++sent) {
        startReceive();
        EXPECT_FALSE(readFrame(pingInterval / 2)) << "no ping after message " << sent;
        serverSends(peers::frame(peers::opText, "tick"));
        ASSERT_EQ(pending_.wait_for(promptly), std::future_status::ready);
        ASSERT_EQ(pending_.get(), ERROR_SUCCESS);
        EXPECT_EQ(std::string(buffer_, 4), "tick");
    }
    startReceive();
    const auto ping = readFrame(pingInterval + promptly);
    ASSERT_TRUE(ping) << "once the messages stop";
    EXPECT_EQ(ping->opcode, peers::opPing);
}

TEST(ChannelSocket, UnacknowledgedDataIsBoundedOnATcpSocket) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int fd = client.get();
    ChannelTiming timing;
    timing.unacknowledged = 1234ms;
    WebSocketChannel channel(makePlainStream(std::move(client)), {}, timing);
    unsigned int set = 0;
    socklen_t size = sizeof set;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &set, &size), 0);
    EXPECT_EQ(set, 1234u);
}

TEST_F(ChannelOverSocketPair, CloseWaitsForTheServersCloseNoLongerThanItsBound) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel_->close(1000, nullptr, 0), ERROR_SUCCESS);  // the server never answers
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, closeBound - 10ms);
    EXPECT_LT(took, closeBound + promptly);
    ASSERT_TRUE(readFrame(promptly));
    EXPECT_FALSE(readFrame(promptly)) << "the connection is shut after the close";
}

TEST_F(ChannelOverSocketPair, AnAnsweredCloseEndsAtOnce) {
    constexpr auto longBound = 5s;
    open(longBound);
    serverSends(peers::closeFrame(1000));
    DWORD bytes = 0;
    auto type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
    ASSERT_EQ(channel_->receive(buffer_, sizeof buffer_, bytes, type), ERROR_SUCCESS);
    EXPECT_EQ(type, WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel_->close(1000, nullptr, 0), ERROR_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, longBound);
    const auto answer = readFrame(promptly);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, peers::opClose);
}

// What a receiver that hands messages on in batches asks before each hand-over: whether the next
// receive completes a message from what is already read. A false "yes" would make it wait with
// messages it has not handed on; a false "no" only costs a hand-over.
TEST_F(ChannelOverSocketPair, MessageBufferedSaysWhetherTheNextReceiveCompletesAMessage) {
    using peers::frame;
    struct Step {
        const char* name;
        std::string sent;    // by the server before the receive
        bool bufferedAfter;  // after the receive
    };
    const std::string cutFrame = std::string("\x81\x05") + "ab";  // 2 of its 5 bytes
    const std::string fragments = std::string("\x01\x01") + "g" + std::string("\x80\x01") + "h";
    const Step steps[] = {
        {"two messages in one write", frame(peers::opText, "a") + frame(peers::opText, "b"), true},
        {"the second of them", "", false},
        {"a message, then part of the next", frame(peers::opText, "c") + cutFrame, false},
        {"the part read (its rest still unread)", "cde", false},
        {"the rest", "", false},
        {"a message and a ping", frame(peers::opText, "d") + frame(peers::opPing, "p"), false},
        {"past the ping", frame(peers::opText, "e"), false},
        {"a message, then fragments", frame(peers::opText, "f") + fragments, false},
        {"the first fragment", "", false},
        {"the last fragment", "", false},
        {"a message and a longer one",
         frame(peers::opText, "i") + frame(peers::opText, std::string(1000, 'j')), true},
        {"the longer one", "", false},
    };
    DWORD bytes = 0;
    auto type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
    EXPECT_FALSE(channel_->messageBuffered()) << "nothing read yet";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.sent.empty()) serverSends(step.sent);
        ASSERT_EQ(channel_->receive(buffer_, sizeof buffer_, bytes, type), ERROR_SUCCESS);
        EXPECT_EQ(channel_->messageBuffered(), step.bufferedAfter);
    }
    serverSends(peers::closeFrame(1000));
    for (int pieces = 0; pieces < 100 && type != WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE; ++pieces) {
        ASSERT_EQ(channel_->receive(buffer_, sizeof buffer_, bytes, type), ERROR_SUCCESS);
    }
    EXPECT_EQ(type, WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE);
    EXPECT_FALSE(channel_->messageBuffered()) << "nothing more after the close";
}

}  // namespace
}  // namespace wsbridge::transport

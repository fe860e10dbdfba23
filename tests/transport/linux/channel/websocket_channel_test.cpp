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
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
        clientFd_ = ends[0];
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
    int clientFd_ = -1;  // the channel's end, owned by its stream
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

// For a large message the bytes still in the socket count too: the rest of the message must all
// be there. Asked after the piece that ends the message before it, as the worker asks.
TEST_F(ChannelOverSocketPair, MessageBufferedCountsWhatTheSocketHoldsOfALargeMessage) {
    const std::string first = peers::frame(peers::opText, std::string(40000, 'a'));
    const std::string large = peers::frame(peers::opText, std::string(50000, 'b'));
    const std::string small = peers::frame(peers::opText, std::string(100, 'c'));
    struct Step {
        const char* name;
        std::string sent;    // by the server before the receives
        bool bufferedAfter;  // after the receives up to the end of the next message
    };
    const Step steps[] = {
        {"a message and a large one, whole", first + large, true},
        {"the large one", "", false},
        {"a message and a large one but its last byte", first + large.substr(0, large.size() - 1),
         false},
        {"the last byte and another large one", large.substr(large.size() - 1) + large, true},
        {"the other large one", "", false},
        {"a message and a large one but its last byte, again",
         first + large.substr(0, large.size() - 1), false},
        {"the last byte and a small message, not counted before it is read",
         large.substr(large.size() - 1) + small, false},
        {"the small message", "", false},
    };
    std::vector<char> buffer(65536);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.sent.empty()) serverSends(step.sent);
        DWORD bytes = 0;
        auto type = WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE;
        for (int pieces = 0; pieces < 10 && type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE;
             ++pieces) {
            ASSERT_EQ(
                channel_->receive(buffer.data(), static_cast<DWORD>(buffer.size()), bytes, type),
                ERROR_SUCCESS);
        }
        ASSERT_EQ(type, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE);
        EXPECT_EQ(channel_->messageBuffered(), step.bufferedAfter);
    }
}

// A large frame's payload is read straight into the receiver's buffer, and its last read takes
// the next frame's header with it. Whatever the cuts in what the server writes (each write waits
// until the channel has read everything before it, so every read ends at a cut), the messages
// come out whole, in order, with their types, and the pings are answered.
class ChannelLargeFrames : public ChannelOverSocketPair {
  protected:
    struct Received {
        WINHTTP_WEB_SOCKET_BUFFER_TYPE type;
        std::string bytes;
        bool operator==(const Received&) const = default;
    };

    // Writes `stream` on another thread, cut at `cuts` (ascending offsets).
    std::thread writeCut(const std::string& stream, std::vector<std::size_t> cuts) {
        cuts.push_back(stream.size());
        return std::thread([this, &stream, cuts] {
            const auto deadline = std::chrono::steady_clock::now() + promptly;
            std::size_t at = 0;
            for (const std::size_t cut : cuts) {
                int unread = 1;
                while (::ioctl(clientFd_, FIONREAD, &unread) == 0 && unread > 0 &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
                while (at < cut && std::chrono::steady_clock::now() < deadline) {
                    const ssize_t sent =
                        ::send(server_.get(), stream.data() + at, cut - at, MSG_NOSIGNAL);
                    if (sent > 0) {
                        at += static_cast<std::size_t>(sent);
                    } else {
                        pollfd writable{server_.get(), POLLOUT, 0};
                        ::poll(&writable, 1, 10);
                    }
                }
            }
            if (at < stream.size()) ::shutdown(server_.get(), SHUT_RDWR);  // ends the receives
        });
    }

    // Receives until the server's close, joining pieces into messages.
    std::vector<Received> receiveAll(std::size_t bufferSize) {
        std::vector<Received> messages;
        std::vector<char> buffer(bufferSize);
        std::string message;
        for (int calls = 0; calls < 1'000'000; ++calls) {
            DWORD bytes = 0;
            auto type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
            if (channel_->receive(buffer.data(), static_cast<DWORD>(buffer.size()), bytes, type) !=
                    ERROR_SUCCESS ||
                type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
                break;
            }
            message.append(buffer.data(), bytes);
            if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
                type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
                messages.push_back({type, std::exchange(message, {})});
            }
        }
        return messages;
    }
};

std::string patterned(std::size_t size, char first) {
    std::string bytes(size, ' ');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i % 23);
    return bytes;
}

TEST_F(ChannelLargeFrames, MessagesComeOutTheSameWhereverTheStreamIsCut) {
    using peers::finBit;
    using peers::frame;
    const auto text = WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
    const auto binary = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
    const std::string fragments[] = {patterned(33000, 'a'), patterned(40000, 'b'),
                                     patterned(33001, 'c')};
    // Frame by frame: its bytes, and the message it completes, if any.
    const std::vector<std::pair<std::string, std::optional<Received>>> frames = {
        {frame(peers::opText, patterned(40000, 'A')), Received{text, patterned(40000, 'A')}},
        {frame(peers::opText, patterned(100000, 'B')), Received{text, patterned(100000, 'B')}},
        {frame(peers::opPing, "p"), std::nullopt},
        {peers::serverFrame<std::string>(peers::opText, fragments[0]), std::nullopt},
        {frame(peers::opPing, "q"), std::nullopt},
        {peers::serverFrame<std::string>(peers::opContinuation, fragments[1]), std::nullopt},
        {peers::serverFrame<std::string>(finBit | peers::opContinuation, fragments[2]),
         Received{text, fragments[0] + fragments[1] + fragments[2]}},
        {frame(peers::opText, "s"), Received{text, "s"}},
        {frame(peers::opBinary, patterned(70000, 'C')), Received{binary, patterned(70000, 'C')}},
        {frame(peers::opText, patterned(32768, 'D')), Received{text, patterned(32768, 'D')}},
        {frame(peers::opText, patterned(65536, 'E')), Received{text, patterned(65536, 'E')}},
        {peers::closeFrame(1000), std::nullopt},
    };
    std::string stream;
    std::vector<std::size_t> frameStarts;
    std::vector<Received> expected;
    for (const auto& [bytes, completes] : frames) {
        frameStarts.push_back(stream.size());
        stream += bytes;
        if (completes) expected.push_back(*completes);
    }
    // Every offset from 11 before to 11 after each frame's start, all header lengths included.
    std::set<std::size_t> aroundStarts;
    for (const std::size_t start : frameStarts) {
        for (std::size_t at = start > 11 ? start - 11 : 1; at <= start + 11; ++at) {
            if (at < stream.size()) aroundStarts.insert(at);
        }
    }
    struct Cuts {
        std::string name;
        std::vector<std::size_t> at;
    };
    std::vector<Cuts> table = {
        {"one write", {}},
        {"byte by byte around every frame's start", {aroundStarts.begin(), aroundStarts.end()}}};
    // Random cuts, at most this far apart.
    for (const std::size_t longest : {std::size_t{300}, std::size_t{9000}, std::size_t{70000}}) {
        std::mt19937 random(static_cast<unsigned>(longest));
        std::uniform_int_distribution<std::size_t> step(1, longest);
        Cuts cuts{"random cuts at most " + std::to_string(longest) + " apart", {}};
        for (std::size_t at = step(random); at < stream.size(); at += step(random)) {
            cuts.at.push_back(at);
        }
        table.push_back(std::move(cuts));
    }
    for (const std::size_t bufferSize : {std::size_t{65536}, std::size_t{50000}}) {
        for (const Cuts& cuts : table) {
            SCOPED_TRACE(cuts.name + ", buffer of " + std::to_string(bufferSize));
            open(closeBound);
            reader_ = {};
            std::thread writer = writeCut(stream, cuts.at);
            EXPECT_EQ(receiveAll(bufferSize), expected);
            writer.join();
            for (const char* ping : {"p", "q"}) {
                const auto pong = readFrame(promptly);
                ASSERT_TRUE(pong);
                EXPECT_EQ(pong->opcode, peers::opPong);
                EXPECT_EQ(pong->payload, ping);
            }
        }
    }
}

}  // namespace
}  // namespace wsbridge::transport

// The family host benchmark: our library measured through its id-based functions, used the way a
// host with several connections uses them: asleep in WsWait until one of its connections has a
// message, then WsRead into a buffer of SIZE + 1 bytes. Every count and length is checked, and the
// content is sampled; a wrong result ends the run with a nonzero exit.
//
//   family_bench stream --port P --count N --size S [--tls 1]    one connection
//   family_bench echo --port P --count N --size S [--warmup W]   one connection, round trips
//   family_bench aggregate --port P --connections C --count N --size S
//       C connections at once, each receiving N messages of S bytes from the stream server
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "command_line.h"
#include "payload_pattern.h"
#include "wsbridge.h"

namespace loopback {
namespace {

using std::chrono::milliseconds;

inline constexpr WsChar16 loopbackHost[] = u"127.0.0.1";
inline constexpr WsChar16 rootPath[] = u"/";
inline constexpr auto connectLimit = std::chrono::seconds(10);
inline constexpr auto streamLimit = std::chrono::seconds(120);
inline constexpr auto closeLimit = std::chrono::seconds(10);
// A waiting host wakes at least this often to look at its deadline.
inline constexpr std::int32_t waitSliceMs = 100;
inline constexpr std::int32_t normalClosure = 1000;  // RFC 6455 7.4.1
inline constexpr std::uint64_t mostConnections = 256;

struct Options {
    std::string mode;
    int port = 0;
    std::uint64_t count = 0;
    std::size_t size = 0;
    std::uint64_t warmup = 0;
    std::uint64_t connections = 1;
    bool tls = false;
};

int failure(const std::string& text) {
    std::fprintf(stderr, "family_bench: %s\n", text.c_str());
    return 1;
}

std::string statusText(std::int32_t id) {
    char text[512];
    WsError(id, text, sizeof text);
    return text;
}

// Opens a connection with the default options, as a host that needs nothing else does.
std::int32_t open(const Options& o) {
    return WsOpen(loopbackHost, o.port, rootPath, o.tls ? 1 : 0, nullptr, nullptr);
}

bool waitUntilConnected(std::int32_t id) {
    const auto deadline = BenchClock::now() + connectLimit;
    while (WsStatus(id) != WS_STATUS_CONNECTED) {
        if (BenchClock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// After its last message the server closes: nothing more may be queued, and the connection must
// have ended with the server's 1000. Then the id is freed.
int checkServerClose(std::int32_t id) {
    const auto deadline = BenchClock::now() + closeLimit;
    while (WsCloseStatus(id, nullptr, 0) == 0) {
        if (BenchClock::now() > deadline) return failure("no close after stream");
        std::this_thread::sleep_for(milliseconds(1));
    }
    if (WsNextLength(id) >= 0) return failure("more messages than were sent");
    if (WsCloseStatus(id, nullptr, 0) != normalClosure) return failure(statusText(id));
    WsClose(id);
    return 0;
}

// One connection's stream, read by sequence number, with its own checker.
struct Receiver {
    std::int32_t id;
    MessageChecker checker;
    std::uint64_t received = 0;
};

// Reads every message queued on the receiver's connection. False when one was wrong.
bool drain(Receiver& receiver, std::vector<char>& buffer, std::uint64_t count) {
    const auto capacity = static_cast<std::int32_t>(buffer.size());
    while (receiver.received < count && WsNextLength(receiver.id) >= 0) {
        const std::int32_t length = WsRead(receiver.id, buffer.data(), capacity);
        if (length < 0 || !receiver.checker.check(buffer.data(), static_cast<std::size_t>(length),
                                                  receiver.received))
            return false;
        ++receiver.received;
    }
    return true;
}

// C connections (one for stream): asleep in WsWait on all that still expect messages, the list
// turned after each wake-up so that no connection's queue waits behind another's.
int receiveStreams(const Options& o) {
    std::vector<char> buffer(o.size + 1);
    std::vector<Receiver> receivers;
    const auto start = BenchClock::now();
    const auto deadline = start + streamLimit;
    for (std::uint64_t i = 0; i < o.connections; ++i) {
        const std::int32_t id = open(o);
        if (id <= 0) return failure("WsOpen refused");
        receivers.push_back({id, MessageChecker(o.size, o.count)});
    }
    std::vector<std::int32_t> waiting;
    for (std::size_t turn = 0;; ++turn) {
        waiting.clear();
        for (std::size_t k = 0; k < receivers.size(); ++k) {
            const Receiver& receiver = receivers[(turn + k) % receivers.size()];
            if (receiver.received < o.count) waiting.push_back(receiver.id);
        }
        if (waiting.empty()) break;
        const std::int32_t ready =
            WsWait(waiting.data(), static_cast<std::int32_t>(waiting.size()), waitSliceMs);
        if (ready == 0) {
            // 0 at once when every listed connection has ended with nothing queued.
            if (BenchClock::now() > deadline ||
                std::none_of(waiting.begin(), waiting.end(),
                             [](std::int32_t id) { return WsCloseStatus(id, nullptr, 0) == 0; }))
                return failure("the streams ended early: " + statusText(waiting.front()));
            continue;
        }
        auto receiver = std::find_if(receivers.begin(), receivers.end(),
                                     [&](const Receiver& r) { return r.id == ready; });
        if (receiver == receivers.end() || !drain(*receiver, buffer, o.count))
            return failure("a message is wrong");
    }
    const double seconds = secondsSince(start);
    for (const Receiver& receiver : receivers) {
        if (const int bad = checkServerClose(receiver.id)) return bad;
    }
    reportStream(seconds, o.count * o.connections, o.count * o.connections * o.size);
    return 0;
}

int runEcho(const Options& o) {
    std::int32_t id = open(o);
    if (id <= 0 || !waitUntilConnected(id)) {
        const std::string text = statusText(id);
        WsClose(id);  // harmless for 0
        return failure("no connection: " + text);
    }
    const std::string message = expectedMessage(o.size, 0);
    std::vector<char> buffer(o.size + 1);
    const auto capacity = static_cast<std::int32_t>(buffer.size());
    std::vector<double> roundTrips;
    roundTrips.reserve(o.count);
    const auto deadline = BenchClock::now() + streamLimit;
    for (std::uint64_t i = 0; i < o.warmup + o.count; ++i) {
        const auto sent = BenchClock::now();
        if (WsSendText(id, message.data(), static_cast<std::int32_t>(message.size())) != 1)
            return failure("WsSendText failed");
        while (WsWait(&id, 1, waitSliceMs) != id) {
            if (BenchClock::now() > deadline || WsStatus(id) != WS_STATUS_CONNECTED)
                return failure("no echo");
        }
        const std::int32_t length = WsRead(id, buffer.data(), capacity);
        const double micros = secondsSince(sent) * 1e6;
        if (length < 0 || std::string(buffer.data(), static_cast<std::size_t>(length)) != message)
            return failure("echo is wrong");
        if (i >= o.warmup) roundTrips.push_back(micros);
    }
    WsClose(id);
    reportRoundTrips(roundTrips);
    return 0;
}

int run(int argc, char** argv) {
    CommandLine options(argc, argv, {"port", "count", "size", "warmup", "connections", "tls"});
    Options o;
    o.mode = options.mode();
    o.port = static_cast<int>(options.number("port", 0));
    o.count = options.number("count", 0);
    o.size = options.number("size", 0);
    o.warmup = options.number("warmup", 0);
    o.connections = options.number("connections", 1);
    o.tls = options.number("tls", 0) != 0;
    if (!options.valid() || o.connections < 1 || o.connections > mostConnections) return 2;
    if (o.mode == "stream") {
        o.connections = 1;
        return receiveStreams(o);
    }
    if (o.mode == "aggregate") return receiveStreams(o);
    if (o.mode == "echo") return runEcho(o);
    std::fprintf(stderr, "usage: family_bench stream|echo|aggregate [--option value]...\n");
    return 2;
}

}  // namespace
}  // namespace loopback

int main(int argc, char** argv) {
    return loopback::run(argc, argv);
}

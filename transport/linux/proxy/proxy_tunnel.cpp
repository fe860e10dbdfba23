/*
 * Opens the connection the upgrade travels over: direct TCP, or a CONNECT tunnel through an HTTP
 * proxy. connectToServer reads the environment once and picks the route. throughTunnel connects to
 * the proxy, writes CONNECT through a plain stream, and feeds replies to a parser until it has a
 * whole head. The result is an error, a refusal, or a socket with any bytes that followed the
 * head.
 */
#include "transport/linux/proxy/proxy_tunnel.h"

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "transport/linux/proxy/proxy_environment.h"
#include "transport/linux/stream/stream_exchange.h"
#include "transport/linux/stream/tcp_connect.h"
#include "transport/linux/stream/time_limits.h"
#include "transport/protocol/connect_request.h"
#include "transport/protocol/connect_response.h"

namespace wsbridge::transport {
namespace {

// Reads of the proxy's answer; what a read brings beyond the answer's head is kept for the next
// layer, so the size only decides how many reads a long head takes.
inline constexpr std::size_t answerReadSize = std::size_t{4} * 1024;

ServerConnection failed(DWORD error) {
    ServerConnection connection;
    connection.error = error;
    return connection;
}

ServerConnection throughTunnel(const ProxyServer& proxy, const ServerAddress& server,
                               const WakeEvent& cancel) {
    TcpConnectResult tcp = connectTcp(proxy.host, proxy.port, cancel);
    if (tcp.error != ERROR_SUCCESS) return failed(tcp.error);
    std::optional<std::string_view> credentials;
    if (proxy.credentials) credentials = *proxy.credentials;
    // The server's host and the user agent were checked when they were recorded.
    const std::string request =
        protocol::buildConnectRequest({server.host, server.port, server.userAgent, credentials});

    const std::unique_ptr<ByteStream> stream = makePlainStream(std::move(tcp.socket));
    // One deadline covers the write and every read, so the whole exchange, not each step, is
    // bounded by the response limit.
    const Deadline deadline = deadlineAfter(timeLimit::response);
    if (const DWORD error = writeWhole(*stream, request, cancel, deadline);
        error != ERROR_SUCCESS) {
        return failed(error);
    }
    protocol::ConnectResponseParser parser;
    std::array<std::uint8_t, answerReadSize> chunk{};
    for (;;) {  // each pass reads at least one byte, until the deadline
        std::size_t got = 0;
        if (const DWORD error = readSome(*stream, chunk, got, cancel, deadline);
            error != ERROR_SUCCESS) {
            return failed(error);
        }
        const std::span<const std::uint8_t> input(chunk.data(), got);
        const protocol::ParseResult parsed = parser.feed(input);
        // An incomplete head just reads again; a read error or the passed deadline ends the loop
        // through readSome.
        if (parsed.status == protocol::ParseStatus::NeedMore) continue;
        ServerConnection connection;
        if (parsed.status == protocol::ParseStatus::Failed) {
            // A refusal leaves error at ERROR_SUCCESS and hands on no socket; the socket stays in
            // the stream.
            connection.refusal = parsed.error;
            return connection;
        }
        // Bytes of this read past the head came through the tunnel and are kept as read-ahead. The
        // socket is then taken back out of the plain stream for the next layer.
        const auto rest = input.subspan(parsed.consumed);
        connection.readAhead = ReadAhead(std::vector<std::uint8_t>(rest.begin(), rest.end()));
        connection.socket = stream->releaseSocket();
        return connection;
    }
}

}  // namespace

ServerConnection connectToServer(const ServerAddress& server, bool useProxy,
                                 const WakeEvent& cancel) {
    if (useProxy) {
        const ProxyChoice choice = chooseProxy(readProxyEnvironment(), server.secure, server.host);
        // An unusable proxy variable fails the attempt instead of falling back to a direct
        // connection.
        if (choice.error != ERROR_SUCCESS) return failed(choice.error);
        if (choice.proxy) return throughTunnel(*choice.proxy, server, cancel);
    }
    TcpConnectResult tcp = connectTcp(server.host, server.port, cancel);
    ServerConnection connection;
    connection.error = tcp.error;
    connection.socket = std::move(tcp.socket);
    return connection;
}

}  // namespace wsbridge::transport

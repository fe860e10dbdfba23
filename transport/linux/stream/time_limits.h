// Every time limit of the socket transport, in one place. Only the ping interval and timeout can
// be changed, per WebSocket handle (WinHttpSetOption); these are their defaults.
#pragma once

#include <chrono>

namespace wsbridge::transport {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

namespace timeLimit {

// One TCP connect attempt, per resolved address; the next address gets a fresh bound.
inline constexpr std::chrono::milliseconds connect{10'000};
// One name lookup (the server's, or its proxy's), the same as a connect attempt: a name the
// resolver has not answered by then is taken as not resolved.
inline constexpr std::chrono::milliseconds nameLookup{10'000};
// The TLS handshake, from the first ClientHello to the verified certificate.
inline constexpr std::chrono::milliseconds tlsHandshake{10'000};
// Writing the upgrade request, and then reading the whole response header block.
inline constexpr std::chrono::milliseconds response{10'000};
// One WebSocket send: a server that stops reading cannot hold the sender longer than this.
inline constexpr std::chrono::milliseconds send{10'000};
// The whole of WinHttpWebSocketClose: writing our close frame, then waiting for the server's
// close, before the socket is shut. (The platform waits up to 10 s; we are quicker.)
inline constexpr std::chrono::milliseconds closeWait{1'000};
// A server silent for this long gets a ping (RFC 6455 5.5.2), sent from within the pending
// receive.
inline constexpr std::chrono::milliseconds pingInterval{20'000};
// After that ping, nothing at all from the server for this long fails the connection: the
// pending receive returns ERROR_WINHTTP_TIMEOUT.
inline constexpr std::chrono::milliseconds pingTimeout{20'000};
// Once the WebSocket is open, data we wrote that the server's TCP does not acknowledge for this
// long fails the socket (TCP_USER_TIMEOUT), where the kernel would otherwise retransmit for
// about 15 minutes (tcp_retries2): the order of the send bound.
inline constexpr std::chrono::milliseconds unacknowledged{10'000};

}  // namespace timeLimit

inline Deadline deadlineAfter(std::chrono::milliseconds limit) {
    return Clock::now() + limit;
}

}  // namespace wsbridge::transport

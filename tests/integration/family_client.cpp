/*
 * Test helpers over the id-based connection calls, each waiting no longer than a bound.
 * openAndWait and waitForEndOf poll every millisecond, and both read a nonzero WsCloseStatus as
 * "this connection has ended", so they rely on it staying 0 while the connection is open or still
 * connecting. waitForMessageOn lets WsWait do the waiting and then reads the next message's type
 * and length before reading its bytes.
 */
#include "family_client.h"

#include <thread>
#include <vector>

namespace integration {

std::int32_t openAndWait(const std::string& host, int port, const std::string& path,
                         const std::u16string& options) {
    // Empty options are passed as null rather than as an empty string.
    const std::int32_t id = WsOpen(utf16(host).c_str(), port, utf16(path).c_str(), 0, nullptr,
                                   options.empty() ? nullptr : options.c_str());
    // An id of 0 or below means WsOpen refused, and nothing needs closing.
    if (id <= 0) return 0;
    const auto deadline = std::chrono::steady_clock::now() + handshakeLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (WsStatus(id) == WS_STATUS_CONNECTED) return id;
        if (WsCloseStatus(id, nullptr, 0) != 0) break;  // ended without connecting
        std::this_thread::sleep_for(1ms);
    }
    // Reached on a timeout or a failed handshake: the id is closed here, so a caller given 0 has
    // nothing to close.
    WsClose(id);
    return 0;
}

bool waitForEndOf(std::int32_t id, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (WsCloseStatus(id, nullptr, 0) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::optional<Message> waitForMessageOn(std::int32_t id, std::chrono::milliseconds limit) {
    // WsWait over a one-id array returns that id only when a message is ready; a timeout or the
    // connection's end gives anything else.
    if (WsWait(&id, 1, static_cast<std::int32_t>(limit.count())) != id) return std::nullopt;
    Message message;
    const int length = WsNextLength(id);
    message.type = WsNextType(id);
    // The buffer has one byte more than the message; a read count other than the length gives
    // nullopt.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    const int read = WsRead(id, buffer.data(), length + 1);
    if (read != length) return std::nullopt;
    message.bytes.assign(buffer.data(), static_cast<std::size_t>(read));
    return message;
}

std::string errorOf(std::int32_t id) {
    char text[600];
    const int length = WsError(id, text, sizeof text);
    // A negative length from WsError gives an empty string.
    return length < 0 ? std::string() : std::string(text, static_cast<std::size_t>(length));
}

CloseStatus closeStatusOf(std::int32_t id) {
    // 124 bytes hold the longest close reason, 123 bytes, and one byte more.
    char reason[124];
    const int code = WsCloseStatus(id, reason, sizeof reason);
    return {code, reason};
}

}  // namespace integration

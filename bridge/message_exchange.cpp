// Moving text messages between the host and the default connection.
#include <cstdint>
#include <vector>

#include "bridge/bridge_state.h"
#include "wsbridge.h"

namespace wsbridge {
namespace {

// Every call in this file works on this one connection from bridgeState(); none of them takes an
// id.
Connection& defaultConnection() {
    return bridgeState().defaultConnection;
}

// handleLock is held from the handle check through the send, so the handle cannot be closed
// between the check and WinHttpWebSocketSend.
std::int32_t sendMessage(const WsChar16* text) {
    if (!text) return 0;
    Connection& connection = defaultConnection();
    const std::lock_guard<std::mutex> lock(connection.handleLock);  // excludes closeTransport
    if (!connection.webSocketHandle) return 0;
    if (connection.status != ConnectionStatus::Connected) return 0;
    const auto* wide = reinterpret_cast<const WCHAR*>(text);
    // The size counts the terminating null: "hi" gives 3 and sends 2 bytes, so a result below 2
    // means empty text or a failed conversion.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size < 2) return 0;  // empty text, or a conversion that failed
    std::vector<char> utf8(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), size, nullptr, nullptr);
    const DWORD result = WinHttpWebSocketSend(connection.webSocketHandle,
                                              WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                              utf8.data(), static_cast<DWORD>(size - 1));
    // WinHttpWebSocketSend returns 0 on success, so 1 means sent and every error gives 0.
    return result == 0 ? 1 : 0;
}

}  // namespace
}  // namespace wsbridge

extern "C" {

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsSendMessage(const WsChar16* text) {
    try {
        return wsbridge::sendMessage(text);
    } catch (...) {
        return 0;
    }
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsHasMessages(void) {
    try {
        return wsbridge::defaultConnection().inboundQueue.hasMessage() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsReadMessage(char* buffer, std::int32_t capacity) {
    try {
        // A capacity of at least 1 is needed because read() writes buffer[0] and reserves room for
        // the null.
        if (!buffer || capacity <= 0) return 0;
        return wsbridge::defaultConnection().inboundQueue.read(buffer, capacity);
    } catch (...) {
        return 0;
    }
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsWaitForMessage(std::int32_t timeoutMs) {
    try {
        return wsbridge::defaultConnection().waitForMessage(timeoutMs);
    } catch (...) {
        return 0;
    }
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsGetMessageLength(void) {
    try {
        // -1 both when nothing is queued and when anything is thrown.
        return wsbridge::defaultConnection().inboundQueue.nextLength();
    } catch (...) {
        return -1;
    }
}

}  // extern "C"

// Starting, stopping and observing the default connection.
#include <new>
#include <optional>
#include <utility>

#include "bridge/bridge_state.h"
#include "bridge/request_headers.h"
#include "bridge/status_texts.h"
#include "wsbridge.h"

namespace wsbridge {
namespace {

Utf16Text textOrEmpty(const WsChar16* text) {
    return text ? Utf16Text(reinterpret_cast<const WCHAR*>(text)) : Utf16Text();
}

// Runs under controlLock. The worker is stopped even when the status is Disconnected or Error but
// the thread is still joinable, because start() requires that no worker be running.
std::int32_t connect(const WsChar16* host, std::int32_t port, const WsChar16* path,
                     std::int32_t secure, RequestHeaders headers) {
    BridgeState& state = bridgeState();
    Connection& connection = state.defaultConnection;
    const std::lock_guard<std::mutex> control(state.controlLock);
    const ConnectionStatus current = connection.status;
    if (current == ConnectionStatus::Connected || current == ConnectionStatus::Connecting ||
        connection.workerThread.joinable()) {
        connection.stopWorker();
    }
    // Cleared before the new worker starts. Otherwise that worker would see the previous stop and
    // quit at once.
    connection.stopRequested = false;
    // The string copies can throw bad_alloc. In that case the connection ends with status 3 and
    // this text, rather than starting with half-set parameters.
    try {
        connection.serverHost = textOrEmpty(host);
        connection.serverPort = port;
        connection.resourcePath = textOrEmpty(path);
        connection.useTls = secure != 0;
        connection.requestHeaders = std::move(headers);
    } catch (const std::bad_alloc&) {
        connection.setLastErrorText(statusText::connectOutOfMemory);
        connection.endConnection(ConnectionStatus::Error);
        return 0;
    }
    return connection.start() ? 1 : 0;
}

Connection& defaultConnection() {
    return bridgeState().defaultConnection;
}

}  // namespace
}  // namespace wsbridge

extern "C" {

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsConnect(const WsChar16* host, std::int32_t port,
                                                  const WsChar16* path, std::int32_t secure) {
    try {
        return wsbridge::connect(host, port, path, secure, wsbridge::RequestHeaders{});
    } catch (...) {
        return 0;
    }
}

// A non-null header text is checked before controlLock is taken.
WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsConnectWithHeaders(const WsChar16* host,
                                                             std::int32_t port,
                                                             const WsChar16* path,
                                                             std::int32_t secure,
                                                             const WsChar16* headers) {
    try {
        std::optional<wsbridge::RequestHeaders> checked = wsbridge::checkRequestHeaders(headers);
        // Refused headers return 0 here, before connect runs, so a running connection is left as
        // it was.
        if (!checked) return 0;  // refused before anything changed
        return wsbridge::connect(host, port, path, secure, std::move(*checked));
    } catch (...) {
        return 0;
    }
}

// Returns the status that stood before the stop, for example 2 when the connection was up. If
// anything throws, the status then current is returned instead.
WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsDisconnect(void) {
    try {
        const std::lock_guard<std::mutex> control(wsbridge::bridgeState().controlLock);
        return static_cast<std::int32_t>(wsbridge::defaultConnection().stopWorker());
    } catch (...) {
        return static_cast<std::int32_t>(wsbridge::defaultConnection().status.load());
    }
}

// A plain atomic load with no lock, so it can be polled from any thread.
WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsGetStatus(void) {
    return static_cast<std::int32_t>(wsbridge::defaultConnection().status.load());
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsGetLastError(char* buffer, std::int32_t capacity) {
    return wsbridge::defaultConnection().copyLastErrorText(buffer, capacity);
}

// Returns 0 while a connection is under way. After it ends, the code is the server's, or 1006 or
// 1009.
WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsGetCloseStatus(char* reason, std::int32_t capacity) {
    try {
        return wsbridge::defaultConnection().copyCloseStatus(reason, capacity);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"

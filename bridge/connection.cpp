#include "bridge/connection.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "bridge/status_texts.h"
#include "bridge/worker_exit.h"
#include "worker/connection_worker.h"

namespace wsbridge {
namespace {

// How long threads woken in a wait are given to leave it before the connection they wait on is
// destroyed: they need only the queue lock, which nobody holds for long.
inline constexpr auto waitersLeaveLimit = std::chrono::seconds(1);

// After our close (and so after the server's answer to it, or the close bound): the server's
// close code and reason, or 1006 when no close frame came. Asked before the handle is closed,
// which would take the answer with it.
CloseStatus queryCloseStatus(HINTERNET webSocket) {
    CloseStatus closed;
    USHORT code = 0;
    DWORD length = 0;
    // A code of 0 is no close code at all (Wine reports it, with success, for a close that
    // failed): no close frame came.
    if (WinHttpWebSocketQueryCloseStatus(webSocket, &code, closed.reason.data(),
                                         static_cast<DWORD>(closed.reason.size()), &length) != 0 ||
        code == 0) {
        closed.code = closeAbnormal;
        return closed;
    }
    closed.code = code;
    closed.reasonLength = std::min<std::size_t>(length, closed.reason.size());
    return closed;
}

Utf16Text textOrEmpty(const WsChar16* text) {
    return text ? Utf16Text(reinterpret_cast<const WCHAR*>(text)) : Utf16Text();
}

void runWorker(void* connection) {
    runConnectionWorker(*static_cast<Connection*>(connection));
}

}  // namespace

void abandonNameLookup(HINTERNET request) {
    // WinHTTP refuses an option of our numbering; its own resolver then bounds the lookup.
    WinHttpSetOption(request, WSBRIDGE_OPTION_ABANDON_NAME_LOOKUP, nullptr, 0);
}

void Connection::setTarget(const WsChar16* host, std::int32_t port, const WsChar16* path,
                           std::int32_t secure, RequestHeaders headers) {
    serverHost = textOrEmpty(host);
    serverPort = port;
    resourcePath = textOrEmpty(path);
    useTls = secure != 0;
    requestHeaders = std::move(headers);
}

bool Connection::start() {
    // From here on the new connection is under way: waits wait for it, and its close status is
    // not known yet.
    inboundQueue.discardAll([&] {
        connectionActive = true;
        closeStatus = CloseStatus{};
    });
    if (!workerThread.start(runWorker, this)) {
        setLastErrorText(statusText::workerNotStarted);
        endConnection(ConnectionStatus::Error);
        return false;
    }
    return true;
}

void Connection::setLastErrorText(const char* text) {
    const std::lock_guard<std::mutex> lock(queueLock);
    std::strncpy(lastErrorText, text, lastErrorTextSize - 1);
    lastErrorText[lastErrorTextSize - 1] = '\0';
}

void Connection::endConnection(ConnectionStatus final) {
    bool waiting = false;
    {
        const std::lock_guard<std::mutex> lock(queueLock);
        if (connectionActive) {
            connectionActive = false;
            ++connectionsEnded;
            if (closeStatus.code == 0) closeStatus.code = closeAbnormal;
        }
        // Stored under the lock: a host that reads this status and then asks for the close
        // status or waits takes the lock after this section, so it sees the end as well.
        status = final;
        waiting = inboundQueue.waiterCountLocked() > 0;
        inboundQueue.wakeAnnouncedLocked();
    }
    if (waiting) inboundQueue.wakeWaiters();
}

void Connection::recordCloseStatus(const CloseStatus& closed) {
    const std::lock_guard<std::mutex> lock(queueLock);
    closeStatus = closed;
}

void Connection::closeTransport(USHORT status) {
    std::optional<CloseStatus> closed;
    {
        const std::lock_guard<std::mutex> lock(handleLock);
        if (webSocketHandle) {
            WinHttpWebSocketClose(webSocketHandle, status, nullptr, 0);
            closed = queryCloseStatus(webSocketHandle);
            WinHttpCloseHandle(webSocketHandle);
            webSocketHandle = nullptr;
        }
        if (connectionHandle) {
            WinHttpCloseHandle(connectionHandle);
            connectionHandle = nullptr;
        }
        if (sessionHandle) {
            WinHttpCloseHandle(sessionHandle);
            sessionHandle = nullptr;
        }
    }
    if (closed) recordCloseStatus(*closed);  // after handleLock: never both locks at once
}

std::int32_t Connection::send(WINHTTP_WEB_SOCKET_BUFFER_TYPE type, const void* bytes,
                              DWORD length) {
    const std::lock_guard<std::mutex> lock(handleLock);  // excludes closeTransport
    if (!webSocketHandle) return 0;
    if (status != ConnectionStatus::Connected) return 0;
    // The transport is never handed a null buffer, even for an empty message.
    static char noBytes = 0;
    void* buffer = bytes ? const_cast<void*>(bytes) : &noBytes;
    return WinHttpWebSocketSend(webSocketHandle, type, buffer, length) == 0 ? 1 : 0;
}

void Connection::endForMessageTooBig() {
    setLastErrorText(statusText::messageTooBig);
    closeTransport(closeMessageTooBig);
    // Whatever the server answered, the connection ended for our reason.
    CloseStatus ours;
    ours.code = closeMessageTooBig;
    recordCloseStatus(ours);
    endConnection(ConnectionStatus::Disconnected);
}

ConnectionStatus Connection::stopWorker() {
    stopRequested = true;
    {
        // After stopRequested: a worker that lends its request later sees the stop (handshake.cpp).
        const std::lock_guard<std::mutex> lock(handleLock);
        if (handshakeRequest) abandonNameLookup(handshakeRequest);
    }
    closeTransport();
    if (workerThread.joinable()) joinWorkerThread(workerThread);
    const ConnectionStatus before = status;
    endConnection(ConnectionStatus::Disconnected);
    return before;
}

std::int32_t Connection::copyLastErrorText(char* buffer, std::int32_t capacity) {
    if (!buffer || capacity < 1) return 0;
    const auto limit = static_cast<std::size_t>(capacity) - 1;
    const std::lock_guard<std::mutex> lock(queueLock);
    // lastErrorText is always terminated, so strncpy stops there and zero-fills the rest.
    std::strncpy(buffer, lastErrorText, limit);
    buffer[limit] = '\0';
    return static_cast<std::int32_t>(std::strlen(buffer));
}

std::int32_t Connection::copyCloseStatus(char* reason, std::int32_t capacity) {
    const std::lock_guard<std::mutex> lock(queueLock);
    // Until the connection under way has ended, there is no close status yet.
    const CloseStatus none;
    const CloseStatus& closed = connectionActive ? none : closeStatus;
    if (reason && capacity >= 1) {
        const std::size_t count =
            std::min(closed.reasonLength, static_cast<std::size_t>(capacity) - 1);
        std::memcpy(reason, closed.reason.data(), count);
        reason[count] = '\0';
    }
    return closed.code;
}

std::int32_t Connection::waitForMessage(std::int32_t timeoutMs) {
    if (inboundQueue.hasMessage()) return 1;  // no lock while messages are queued
    std::unique_lock<std::mutex> lock(queueLock);
    if (inboundQueue.hasMessage()) return 1;
    if (timeoutMs == 0 || !connectionActive) return 0;
    // The connection this wait is for has ended once the count moves, even if a new one has
    // already been started.
    const std::uint64_t endedBefore = connectionsEnded;
    inboundQueue.waitLocked(lock, timeoutMs, [&] {
        return inboundQueue.hasMessage() || connectionsEnded != endedBefore;
    });
    return inboundQueue.hasMessage() ? 1 : 0;
}

void Connection::awaitWaitersLeaving() {
    std::unique_lock<std::mutex> lock(queueLock);
    inboundQueue.awaitWaitersLeavingLocked(lock, waitersLeaveLimit);
}

}  // namespace wsbridge

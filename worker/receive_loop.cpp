// The second half of the worker: join the transport's buffers into whole text messages and queue
// them until a stop request, a receive failure or a close from the server.
#include <algorithm>
#include <cstdio>
#include <new>
#include <span>

#include "bridge/connection.h"
#include "bridge/status_texts.h"
#include "worker/connection_worker.h"

namespace wsbridge {
namespace {

inline constexpr int receiveFailedTextSize = 128;

void recordReceiveFailure(Connection& connection, DWORD code) {
    char text[receiveFailedTextSize];
    std::snprintf(text, sizeof text, statusText::receiveFailedFormat,
                  static_cast<unsigned long>(code));
    connection.setLastErrorText(text);
}

bool isBinary(WINHTTP_WEB_SOCKET_BUFFER_TYPE type) {
    return type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
           type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE;
}

// Makes room at the end of pendingMessage for the next receive: one receive buffer's worth, the
// size every receive is given, growing the storage to at least twice its size so that a long
// message is moved only a few times. The room is not zero-filled.
std::span<char> receiveRoom(Message& pendingMessage) {
    const std::size_t size = pendingMessage.size();
    if (pendingMessage.capacity() - size < receiveBufferSize) {
        pendingMessage.reserve(std::max(2 * pendingMessage.capacity(), size + receiveBufferSize));
    }
    pendingMessage.resize(size + receiveBufferSize);
    return {pendingMessage.data() + size, receiveBufferSize};
}

// One receive, straight into the message in progress, and what follows from it. Returns false
// when the loop must end.
bool receiveOnce(Connection& connection, HINTERNET webSocket, Message& pendingMessage) {
    const std::size_t size = pendingMessage.size();
    const std::span<char> room = receiveRoom(pendingMessage);
    DWORD byteCount = 0;
    auto type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
    const DWORD code = WinHttpWebSocketReceive(webSocket, room.data(),
                                               static_cast<DWORD>(room.size()), &byteCount, &type);
    // Never trust a count beyond the room; binary data is never queued: if its bytes were kept
    // they would corrupt the next text message, so they are dropped here.
    const bool text = code == 0 && !isBinary(type) && type != WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
    pendingMessage.resize(size + (text ? std::min<std::size_t>(byteCount, room.size()) : 0));
    if (code != 0) {
        recordReceiveFailure(connection, code);
        return false;
    }
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        connection.setLastErrorText(statusText::serverClosed);
        return false;
    }
    if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
        connection.inboundQueue.put(pendingMessage);
    }
    return true;
}

}  // namespace

void runReceiveLoop(Connection& connection, HINTERNET webSocket) {
    try {
        Message pendingMessage;
        while (!connection.stopRequested) {
            if (!receiveOnce(connection, webSocket, pendingMessage)) break;
        }
    } catch (const std::bad_alloc&) {
        // Ends like a broken connection: the caller closes the transport and sets Disconnected.
        connection.setLastErrorText(statusText::receiveOutOfMemory);
    }
}

}  // namespace wsbridge

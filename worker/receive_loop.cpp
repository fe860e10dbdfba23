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

// Whether the transport already holds the next message whole, so that the receive for it will not
// wait: then the message just completed waits for it, and both go to the queue in one hand-over.
// The option is of our own numbering: the platform's transport refuses it, and from then on every
// message is handed over as it completes.
class BufferedQuery {
  public:
    explicit BufferedQuery(HINTERNET webSocket) : webSocket_(webSocket) {}

    bool nextMessageBuffered() {
        if (!supported_) return false;
        DWORD buffered = 0;
        DWORD length = sizeof buffered;
        if (!WinHttpQueryOption(webSocket_, WSBRIDGE_OPTION_WEB_SOCKET_MESSAGE_BUFFERED, &buffered,
                                &length)) {
            supported_ = false;
            return false;
        }
        return buffered != 0;
    }

  private:
    HINTERNET webSocket_;
    bool supported_ = true;
};

// One receive, straight into the message in progress, and what follows from it. Returns false
// when the loop must end, with the messages received handed over first.
bool receiveOnce(Connection& connection, HINTERNET webSocket, Message& pendingMessage,
                 BufferedQuery& buffered) {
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
        connection.inboundQueue.publishStaged();
        recordReceiveFailure(connection, code);
        return false;
    }
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        connection.inboundQueue.publishStaged();
        connection.setLastErrorText(statusText::serverClosed);
        return false;
    }
    if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
        connection.inboundQueue.put(pendingMessage, buffered.nextMessageBuffered());
    }
    return true;
}

}  // namespace

void runReceiveLoop(Connection& connection, HINTERNET webSocket) {
    try {
        Message pendingMessage;
        BufferedQuery buffered(webSocket);
        while (!connection.stopRequested) {
            if (!receiveOnce(connection, webSocket, pendingMessage, buffered)) break;
        }
        connection.inboundQueue.publishStaged();  // a stop seen between two receives of a batch
    } catch (const std::bad_alloc&) {
        // Ends like a broken connection: the caller closes the transport and sets Disconnected.
        // What was received whole still goes to the queue if memory allows.
        try {
            connection.inboundQueue.publishStaged();
        } catch (const std::bad_alloc&) {
            // Lost with the connection, as a message being received is.
        }
        connection.setLastErrorText(statusText::receiveOutOfMemory);
    }
}

}  // namespace wsbridge

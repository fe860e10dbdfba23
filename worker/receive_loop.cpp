// The second half of the worker: join the transport's buffers into whole messages and queue them
// until a stop request, a receive failure, a close from the server or a message over the limit.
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
// A batch is handed over once it holds this many bytes, however many more messages are buffered
// whole: the transport may hold many large messages in its socket, and the host is not kept
// waiting for them all (nor is more storage received into than the host hands back).
inline constexpr std::size_t batchBytesLimit = std::size_t{256} * 1024;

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

// The message in progress: its bytes so far, and the bytes of a binary message that is dropped,
// which count against the message limit all the same.
struct IncomingMessage {
    Message bytes;
    std::uint64_t droppedBytes = 0;
    std::size_t stagedBytes = 0;  // of the messages staged for the next hand-over
};

// Makes room at the end of the message in progress for the next receive: one receive buffer's
// worth, the size every receive is given, growing the storage to at least twice its size so that
// a long message is moved only a few times, but never past the limit plus one receive: a message
// that reaches the limit ends the connection, so nothing more is kept. The room is not
// zero-filled.
std::span<char> receiveRoom(Message& pendingMessage, std::uint32_t limit) {
    const std::size_t size = pendingMessage.size();
    if (pendingMessage.capacity() - size < receiveBufferSize) {
        std::size_t grown = std::max(2 * pendingMessage.capacity(), size + receiveBufferSize);
        if (limit > 0)
            grown = std::min(grown, std::max<std::size_t>(limit, size) + receiveBufferSize);
        pendingMessage.reserve(grown);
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

enum class ReceiveOutcome { Continue, End, MessageTooBig };

// One receive, straight into the message in progress, and what follows from it. Before the loop
// ends, the messages received whole are handed over.
ReceiveOutcome receiveOnce(Connection& connection, HINTERNET webSocket, IncomingMessage& incoming,
                           BufferedQuery& buffered) {
    const ConnectionOptions& options = connection.options;
    Message& pendingMessage = incoming.bytes;
    const std::size_t size = pendingMessage.size();
    const std::span<char> room = receiveRoom(pendingMessage, options.maxMessageSize);
    DWORD byteCount = 0;
    auto type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
    const DWORD code = WinHttpWebSocketReceive(webSocket, room.data(),
                                               static_cast<DWORD>(room.size()), &byteCount, &type);
    // Never trust a count beyond the room. Binary data is kept only when the connection queues
    // binary messages: if its bytes were kept otherwise they would corrupt the next text message.
    const std::size_t received = std::min<std::size_t>(byteCount, room.size());
    const bool binary = isBinary(type);
    const bool kept = code == 0 && type != WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE &&
                      (!binary || options.keepBinary);
    pendingMessage.resize(size + (kept ? received : 0));
    if (code != 0) {
        connection.inboundQueue.publishStaged();
        recordReceiveFailure(connection, code);
        return ReceiveOutcome::End;
    }
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        connection.inboundQueue.publishStaged();
        connection.setLastErrorText(statusText::serverClosed);
        return ReceiveOutcome::End;
    }
    if (!kept) incoming.droppedBytes += received;
    if (options.maxMessageSize > 0 &&
        pendingMessage.size() + incoming.droppedBytes > options.maxMessageSize) {
        return ReceiveOutcome::MessageTooBig;
    }
    const bool complete = type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
                          type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
    if (complete) {
        if (kept) incoming.stagedBytes += pendingMessage.size();
        const bool more = incoming.stagedBytes < batchBytesLimit && buffered.nextMessageBuffered();
        if (!more) incoming.stagedBytes = 0;
        if (kept) {
            connection.inboundQueue.put(pendingMessage,
                                        binary ? MessageType::Binary : MessageType::Text, more);
        } else if (!more) {
            // A dropped message ends a batch too: the messages staged before it go now.
            connection.inboundQueue.publishStaged();
        }
        incoming.droppedBytes = 0;
    }
    return ReceiveOutcome::Continue;
}

}  // namespace

bool runReceiveLoop(Connection& connection, HINTERNET webSocket) {
    try {
        IncomingMessage incoming;
        BufferedQuery buffered(webSocket);
        while (!connection.stopRequested) {
            switch (receiveOnce(connection, webSocket, incoming, buffered)) {
                case ReceiveOutcome::Continue:
                    break;
                case ReceiveOutcome::End:
                    return false;
                case ReceiveOutcome::MessageTooBig:
                    // The messages before the one over the limit stay readable.
                    connection.inboundQueue.publishStaged();
                    return true;
            }
        }
        connection.inboundQueue.publishStaged();  // a stop seen between two receives of a batch
    } catch (const std::bad_alloc&) {
        // Ends like a broken connection: the caller closes the transport and sets Disconnected.
        // What was received whole still goes to the queue (publishing allocates nothing).
        connection.inboundQueue.publishStaged();
        connection.setLastErrorText(statusText::receiveOutOfMemory);
    }
    return false;
}

}  // namespace wsbridge

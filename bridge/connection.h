// One connection: its parameters, its status and status text, its worker, its transport handles
// and its queue of received messages. The default connection the eleven functions act on is one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/connection_options.h"
#include "bridge/message_queue.h"
#include "bridge/worker_thread.h"
#include "transport/winhttp_api.h"

namespace wsbridge {

enum class ConnectionStatus : std::int32_t {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
    Error = 3,
};

using Utf16Text = std::basic_string<WCHAR>;

inline constexpr std::size_t lastErrorTextSize = 512;

// RFC 6455 7.4.1: the code that stands for a connection that ended without a close frame.
inline constexpr std::uint16_t closeAbnormal = 1006;
// RFC 6455 7.4.1: the code we close with when a message is larger than we can take.
inline constexpr std::uint16_t closeMessageTooBig = 1009;
// RFC 6455 5.5: a close payload is at most 125 bytes, 2 of them the code.
inline constexpr std::size_t closeReasonSize = 123;

// How a connection ended, as the server's close frame said: fixed size, so that recording it
// never allocates.
struct CloseStatus {
    std::uint16_t code = 0;  // 0: the connection has not ended
    std::array<char, closeReasonSize> reason{};
    std::size_t reasonLength = 0;
};

// The extra request headers a connection was given, already checked.
struct RequestHeaders {
    Utf16Text text;                             // CR LF separated lines, as the host wrote them
    std::vector<std::string> offeredProtocols;  // the Sec-WebSocket-Protocol values offered
};

// Members are declared in the order they must be built; they are destroyed in reverse.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Takes the parameters of the next attempt: host and path are copied (null: empty), the port
    // is used as its low 16 bits. Throws bad_alloc when the copies find no memory.
    void setTarget(const WsChar16* host, std::int32_t port, const WsChar16* path,
                   std::int32_t secure, RequestHeaders headers);

    // Starts a connection attempt with what is in serverHost ... requestHeaders: discards what is
    // queued, marks the connection as under way and starts the worker. No worker may be running.
    // False, with status 3 and the reason as the status text, when nothing could be started.
    bool start();

    // The one writer of lastErrorText: at most 511 bytes, always terminated.
    void setLastErrorText(const char* text);

    // Closes the published handles (the WebSocket with `status` first, after which the server's
    // close status is recorded) and clears them.
    void closeTransport(USHORT status = WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS);

    // Sends one message of `type` on the calling thread while connected: 1 when the transport
    // took it whole, else 0. A send excludes closeTransport for as long as it takes.
    std::int32_t send(WINHTTP_WEB_SOCKET_BUFFER_TYPE type, const void* bytes, DWORD length);

    // Ends the connection for a message larger than options.maxMessageSize: our close 1009 to
    // the server, the status text saying why, and 1009 as the close status.
    void endForMessageTooBig();

    // The one way a connection attempt ends: records that it ended (with 1006 as its close code
    // unless the server's close was recorded), stores the final status and wakes every waiter.
    void endConnection(ConnectionStatus final);

    // Ends the worker: asks it to stop, abandons a name lookup under way, closes the transport,
    // joins it, and stores Disconnected. Returns the status that stood just before that final
    // store.
    ConnectionStatus stopWorker();

    // Copies lastErrorText as WsGetLastError does; the close status as WsGetCloseStatus does.
    std::int32_t copyLastErrorText(char* buffer, std::int32_t capacity);
    std::int32_t copyCloseStatus(char* reason, std::int32_t capacity);

    // Waits as WsWaitForMessage does: 1 when a message is queued, 0 on time-out or once the
    // connection under way when the wait began has ended.
    std::int32_t waitForMessage(std::int32_t timeoutMs);

    // Gives threads woken in waitForMessage up to a second to leave it, before the connection goes.
    void awaitWaitersLeaving();

    // Whether the connection is under way, for a waiter: one that has ended, or that a host
    // closed, brings no more messages. Under queueLock.
    bool isLiveLocked() const { return connectionActive && !closedByHost; }

    std::atomic<ConnectionStatus> status{ConnectionStatus::Disconnected};
    std::atomic<bool> stopRequested{false};
    WorkerThread workerThread;

    // Guards inboundQueue's waiters and handed-back storage, lastErrorText and the fields up to
    // handleLock.
    std::mutex queueLock;
    MessageQueue inboundQueue{queueLock};
    char lastErrorText[lastErrorTextSize] = {};
    bool connectionActive = false;       // from start() until that connection has ended
    std::uint64_t connectionsEnded = 0;  // a waiter wakes when this moves
    CloseStatus closeStatus;             // what the last connection's end recorded
    bool closedByHost = false;           // WsClose took it out of the table

    std::mutex handleLock;  // guards the handles below and every host-side use of the WebSocket
    HINTERNET sessionHandle = nullptr;
    HINTERNET connectionHandle = nullptr;
    HINTERNET webSocketHandle = nullptr;
    // The handshake's request while the worker sends it, so that a stop can tell the transport to
    // give up a name lookup no name server answers (abandonNameLookup). The worker keeps owning
    // and closing it; it sets and clears this field, under handleLock.
    HINTERNET handshakeRequest = nullptr;

    // Written only while no worker runs; read only by the worker then started.
    Utf16Text serverHost;
    Utf16Text resourcePath;
    std::int32_t serverPort = 443;
    bool useTls = true;
    RequestHeaders requestHeaders;
    ConnectionOptions options;

  private:
    void recordCloseStatus(const CloseStatus& closed);
};

// During a handshake: tells the transport to stop waiting for the name lookup of the request the
// worker sends, so that the worker, and so a stop, need not wait for the resolver. The worker
// calls it itself when the stop came before it lent the request.
void abandonNameLookup(HINTERNET request);

}  // namespace wsbridge

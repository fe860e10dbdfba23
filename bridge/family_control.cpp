// Opening, closing and observing the connections a host opens by id (WsOpen and its family).
// Independent of the default connection: nothing here touches it.
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "bridge/bridge_state.h"
#include "bridge/connection_options.h"
#include "bridge/family_call.h"
#include "bridge/request_headers.h"
#include "wsbridge.h"

namespace wsbridge {
namespace {

// Checks the headers and options first, then builds the connection before reserving an id, so a
// failed check or allocation returns 0 without touching the table. The reservation is held through
// start(), and a reserved-only id is not found by find(), so no call reaches the connection before
// it runs.
std::int32_t openConnection(const WsChar16* host, std::int32_t port, const WsChar16* path,
                            std::int32_t secure, const WsChar16* headers,
                            const WsChar16* optionText) {
    std::optional<RequestHeaders> checked = checkRequestHeaders(headers);
    if (!checked) return 0;
    const std::optional<ConnectionOptions> options = parseConnectionOptions(optionText);
    if (!options) return 0;
    std::shared_ptr<Connection> connection;
    try {
        connection = std::make_shared<Connection>();
        connection->setTarget(host, port, path, secure, std::move(*checked));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    connection->options = *options;
    ConnectionTable& table = bridgeState().connections;
    const std::int32_t id = table.reserve();
    if (id == 0) return 0;
    if (!connection->start()) {
        // The connection never started, so giving the reservation up is all that is left to undo.
        table.release(id);
        return 0;
    }
    // A false publish leaves the connection out of the table: this call still owns it, so it stops
    // the worker itself, and the connection is freed with the last shared_ptr.
    if (!table.publish(id, connection)) {  // the library is being unloaded
        connection->stopWorker();
        return 0;
    }
    return id;
}

// remove() makes the id unknown first, so a second or racing WsClose gets null and returns 0,
// while calls that already hold the connection finish on it.
std::int32_t closeConnection(std::int32_t id) {
    const std::shared_ptr<Connection> connection = bridgeState().connections.remove(id);
    if (!connection) return 0;
    {
        // Threads waiting on it see it gone, as if its id were unknown.
        const std::lock_guard<std::mutex> lock(connection->queueLock);
        // The flag is set and the waiters are woken under the same queueLock that waiters take to
        // announce and look, so each waiter either sees the flag or is woken.
        connection->closedByHost = true;
        connection->inboundQueue.wakeAnnouncedLocked();
    }
    connection->stopWorker();
    // Queued messages are discarded only after the worker has been stopped.
    connection->inboundQueue.discardAll([] {});
    return 1;
}

// The result for an unknown id comes with an empty text written where there is room.
std::int32_t withEmptyTextIfUnknown(std::int32_t result, char* buffer, std::int32_t capacity) {
    // A negative result writes the empty text only where there is room: WsError(7, buf, 0) returns
    // -1 and leaves buf untouched.
    if (result < 0 && buffer && capacity >= 1) buffer[0] = '\0';
    return result;
}

}  // namespace
}  // namespace wsbridge

using wsbridge::guarded;
using wsbridge::onConnection;

extern "C" {

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsOpen(const WsChar16* host, std::int32_t port,
                                               const WsChar16* path, std::int32_t secure,
                                               const WsChar16* headers, const WsChar16* options) {
    return guarded(
        0, [&] { return wsbridge::openConnection(host, port, path, secure, headers, options); });
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsClose(std::int32_t id) {
    return guarded(0, [&] { return wsbridge::closeConnection(id); });
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsStatus(std::int32_t id) {
    // An unknown id and a thrown exception both give -1.
    return onConnection(id, -1, -1, [](wsbridge::Connection& connection) {
        return static_cast<std::int32_t>(connection.status.load());
    });
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsError(std::int32_t id, char* buffer,
                                                std::int32_t capacity) {
    const std::int32_t result = onConnection(id, -1, -1, [&](wsbridge::Connection& connection) {
        return connection.copyLastErrorText(buffer, capacity);
    });
    return wsbridge::withEmptyTextIfUnknown(result, buffer, capacity);
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsCloseStatus(std::int32_t id, char* reason,
                                                      std::int32_t capacity) {
    const std::int32_t result = onConnection(id, -1, -1, [&](wsbridge::Connection& connection) {
        return connection.copyCloseStatus(reason, capacity);
    });
    return wsbridge::withEmptyTextIfUnknown(result, reason, capacity);
}

}  // extern "C"

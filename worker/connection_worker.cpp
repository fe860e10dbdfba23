// One connection's life on its own thread: handshake, publish, receive, close.
#include "worker/connection_worker.h"

#include <new>

#include "bridge/connection.h"
#include "bridge/status_texts.h"
#include "bridge/worker_exit.h"

namespace wsbridge {
namespace {

void publishHandles(Connection& connection, const OpenedConnection& opened) {
    const std::lock_guard<std::mutex> lock(connection.handleLock);
    connection.sessionHandle = opened.session;
    connection.connectionHandle = opened.connection;
    connection.webSocketHandle = opened.webSocket;
}

bool openConnection(Connection& connection, OpenedConnection& opened) {
    try {
        return performHandshake(connection, opened);
    } catch (const std::bad_alloc&) {
        connection.setLastErrorText(statusText::handshakeOutOfMemory);
        return false;
    }
}

void runConnection(Connection& connection) {
    connection.status = ConnectionStatus::Connecting;
    OpenedConnection opened;
    if (!openConnection(connection, opened)) {
        // Last, once the text and the closes are done.
        connection.endConnection(ConnectionStatus::Error);
        return;
    }
    publishHandles(connection, opened);
    connection.status = ConnectionStatus::Connected;
    connection.setLastErrorText(statusText::connected);
    runReceiveLoop(connection, opened.webSocket);
    connection.closeTransport();
    connection.endConnection(ConnectionStatus::Disconnected);
}

}  // namespace

void runConnectionWorker(Connection& connection) {
    try {
        runConnection(connection);
    } catch (...) {
        // Nothing may escape the thread; a worker that ends never leaves Connected behind.
        connection.endConnection(ConnectionStatus::Disconnected);
    }
    finishWorkerThread();
}

}  // namespace wsbridge

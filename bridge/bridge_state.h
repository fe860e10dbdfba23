// The process-wide part shared by the exported functions: the default connection the eleven
// functions act on, and what unloading the library ends.
#pragma once

#include <mutex>

#include "bridge/connection.h"
#include "transport/winhttp_api.h"

namespace wsbridge {

// Members are declared in the order they must be built at load; they are destroyed in reverse.
struct BridgeState {
    // Serialises WsConnect, WsDisconnect and the unload hook, the only users of the default
    // connection's workerThread, so that hosts calling them from two threads at once cannot join
    // one thread twice. Always taken first and never by a worker, so no lock cycle can form with
    // the connection's locks.
    std::mutex controlLock;
    Connection defaultConnection;
};

BridgeState& bridgeState();

// The library's load and unload notification; acts only on DLL_PROCESS_DETACH.
BOOL onLibraryUnload(DWORD reason);

}  // namespace wsbridge

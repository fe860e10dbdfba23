#include "bridge/bridge_state.h"

#include "bridge/worker_exit.h"

namespace wsbridge {
namespace {

BridgeState state;

#if !defined(_WIN32)
// Defined after the state in the same file, so it is destroyed first: the connection is ended
// while the state still stands, at dlclose and at process exit alike. On Windows DllMain calls
// the hook instead.
struct UnloadHook {
    UnloadHook() = default;
    UnloadHook(const UnloadHook&) = delete;
    UnloadHook& operator=(const UnloadHook&) = delete;
    ~UnloadHook() { onLibraryUnload(DLL_PROCESS_DETACH); }
} unloadHook;
#endif

}  // namespace

BridgeState& bridgeState() {
    return state;
}

BOOL onLibraryUnload(DWORD reason) {
    if (reason != DLL_PROCESS_DETACH) return TRUE;
    try {
        const std::lock_guard<std::mutex> control(state.controlLock);
        state.defaultConnection.stopWorker();
        // Threads woken in WsWaitForMessage by the stop leave before the state goes.
        if (otherThreadsRunAtUnload()) state.defaultConnection.awaitWaitersLeaving();
    } catch (...) {
        // A join that cannot be made leaves nothing better to do at unload than to go on.
    }
    return TRUE;
}

}  // namespace wsbridge

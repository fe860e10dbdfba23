#include "bridge/bridge_state.h"

#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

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

// How long threads woken in WsWait by the unload are given to leave it; they need only the locks
// of the connections they wait on, which nobody holds for long.
inline constexpr auto waitersLeaveLimit = std::chrono::seconds(1);
inline constexpr auto waitersLeavePoll = std::chrono::milliseconds(1);

// Ends every connection as WsClose does, all at once, `here` on this thread: each close waits up
// to its bound for the server's answer, so one after another they would take the sum of those
// waits.
void stopInParallel(const std::vector<std::shared_ptr<Connection>>& connections, Connection& here) {
#if defined(_WIN32)
    // During FreeLibrary a thread started now could not run before the loader lock is released,
    // after this returns: here the closes are made one after another.
    for (const auto& connection : connections) connection->stopWorker();
    here.stopWorker();
#else
    std::vector<std::thread> helpers;
    helpers.reserve(connections.size());
    for (const auto& connection : connections) {
        try {
            helpers.emplace_back([&connection] { connection->stopWorker(); });
        } catch (const std::exception&) {
            connection->stopWorker();  // no thread for it: this one closes it
        }
    }
    here.stopWorker();
    for (std::thread& helper : helpers) helper.join();
#endif
}

void awaitFamilyWaitersLeaving() {
    const auto deadline = std::chrono::steady_clock::now() + waitersLeaveLimit;
    while (state.threadsWaiting.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(waitersLeavePoll);
    }
}

}  // namespace

BridgeState& bridgeState() {
    return state;
}

BOOL onLibraryUnload(DWORD reason) {
    if (reason != DLL_PROCESS_DETACH) return TRUE;
    try {
        const std::lock_guard<std::mutex> control(state.controlLock);
        std::vector<std::shared_ptr<Connection>> opened;
        try {
            opened = state.connections.removeAll();
        } catch (const std::bad_alloc&) {
            // Without room to list them the connections opened by id stay as they are.
        }
        stopInParallel(opened, state.defaultConnection);
        // Threads woken in WsWaitForMessage or WsWait by the stop leave before the state goes.
        if (otherThreadsRunAtUnload()) {
            state.defaultConnection.awaitWaitersLeaving();
            awaitFamilyWaitersLeaving();
        }
    } catch (...) {
        // A join that cannot be made leaves nothing better to do at unload than to go on.
    }
    return TRUE;
}

}  // namespace wsbridge

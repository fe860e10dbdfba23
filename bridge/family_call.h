// How each function of the family by id is called from the C interface: nothing escapes it, and
// a call that names a connection holds it (found by id) for as long as it runs, so that a WsClose
// on another thread cannot take it away mid-call.
#pragma once

#include <cstdint>

#include "bridge/bridge_state.h"

namespace wsbridge {

// Runs action(); anything thrown becomes onFailure.
template <typename Action>
std::int32_t guarded(std::int32_t onFailure, Action action) noexcept {
    try {
        return action();
    } catch (...) {
        return onFailure;
    }
}

// Runs action(connection) on the connection with this id: `unknown` when there is none, onFailure
// when anything is thrown.
template <typename Action>
std::int32_t onConnection(std::int32_t id, std::int32_t unknown, std::int32_t onFailure,
                          Action action) noexcept {
    return guarded(onFailure, [&] {
        const ConnectionTable::Held connection = bridgeState().connections.find(id);
        return connection ? action(*connection) : unknown;
    });
}

}  // namespace wsbridge

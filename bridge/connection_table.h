// The connections a host opened with WsOpen, by id. A connection lives as long as the table or a
// call in progress holds it, so a call racing WsClose on another thread completes on the
// connection it found or finds none; never another connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "bridge/connection.h"

namespace wsbridge {

// The most connections open through WsOpen at once (the header says so too).
inline constexpr std::size_t maxOpenConnections = 1024;

class ConnectionTable {
  public:
    // Reserves the next id and a place for its connection: 0 when the table is full, when every
    // id has been given out (ids are never reused while the library stays loaded), or when no
    // memory was left.
    std::int32_t reserve() noexcept;
    // Gives up a reservation whose connection could not be started.
    void release(std::int32_t id) noexcept;
    // Puts the started connection in its reserved place; allocates nothing. False when the place
    // is gone (the unload emptied the table meanwhile): the caller still owns the connection.
    bool publish(std::int32_t id, const std::shared_ptr<Connection>& connection) noexcept;

    // The connection with this id; null for an id that is unknown, reserved only, or closed.
    std::shared_ptr<Connection> find(std::int32_t id) const;
    // Takes the connection out: from then on the id is unknown. Null when it was not there.
    std::shared_ptr<Connection> remove(std::int32_t id);
    // Takes every connection out, for the unload.
    std::vector<std::shared_ptr<Connection>> removeAll();

  private:
    mutable std::mutex lock_;
    std::unordered_map<std::int32_t, std::shared_ptr<Connection>> connections_;
    std::int32_t lastId_ = 0;
};

}  // namespace wsbridge

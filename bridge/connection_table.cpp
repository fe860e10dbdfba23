#include "bridge/connection_table.h"

#include <limits>
#include <new>
#include <utility>

namespace wsbridge {

std::int32_t ConnectionTable::reserve() noexcept {
    const std::lock_guard<std::mutex> lock(lock_);
    if (connections_.size() >= maxOpenConnections) return 0;
    if (lastId_ == std::numeric_limits<std::int32_t>::max()) return 0;
    try {
        // The place is made now, so that publishing cannot fail.
        connections_.emplace(lastId_ + 1, nullptr);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return ++lastId_;
}

void ConnectionTable::release(std::int32_t id) noexcept {
    const std::lock_guard<std::mutex> lock(lock_);
    connections_.erase(id);
}

bool ConnectionTable::publish(std::int32_t id,
                              const std::shared_ptr<Connection>& connection) noexcept {
    const std::lock_guard<std::mutex> lock(lock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    found->second = connection;
    return true;
}

std::shared_ptr<Connection> ConnectionTable::find(std::int32_t id) const {
    const std::lock_guard<std::mutex> lock(lock_);
    const auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : found->second;
}

std::shared_ptr<Connection> ConnectionTable::remove(std::int32_t id) {
    const std::lock_guard<std::mutex> lock(lock_);
    const auto found = connections_.find(id);
    if (found == connections_.end() || !found->second) return nullptr;
    std::shared_ptr<Connection> connection = std::move(found->second);
    connections_.erase(found);
    return connection;
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::removeAll() {
    std::vector<std::shared_ptr<Connection>> all;
    const std::lock_guard<std::mutex> lock(lock_);
    all.reserve(connections_.size());
    for (auto& [id, connection] : connections_) {
        if (connection) all.push_back(std::move(connection));
    }
    connections_.clear();
    return all;
}

}  // namespace wsbridge

#include "bridge/connection_table.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace wsbridge {

// Acquire: a caller that sees its connection published sees the connection the publisher stored
// before it (the publish is a release).
std::uint64_t ConnectionTable::enter(Slot& slot) noexcept {
    return slot.state.fetch_add(oneCaller, std::memory_order_acquire) + oneCaller;
}

// Release: what the caller did with the connection happens before whoever empties the place
// drops it. Acquire: the one that empties it sees every earlier caller's use finished. The place
// is emptied once: the compare-exchange that sets `emptying` succeeds for one thread only, and
// while it is set no one else tries; clearing it keeps the count of calls that entered meanwhile
// (they saw the place being taken out and leave again at once).
void ConnectionTable::leave(Slot& slot) noexcept {
    std::uint64_t now = slot.state.fetch_sub(oneCaller, std::memory_order_acq_rel) - oneCaller;
    while ((now & (closing | emptying)) == closing && (now >> callerShift) == 0) {
        if (slot.state.compare_exchange_weak(now, now | emptying, std::memory_order_acq_rel)) {
            slot.connection.reset();
            slot.state.fetch_and(~(idMask | flagMask), std::memory_order_release);
            return;
        }
    }
}

bool ConnectionTable::markClosing(Slot& slot) noexcept {
    return (slot.state.fetch_or(closing, std::memory_order_acq_rel) & closing) == 0;
}

ConnectionTable::Held& ConnectionTable::Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        if (slot_) leave(*slot_);
        slot_ = other.slot_;
        other.slot_ = nullptr;
    }
    return *this;
}

ConnectionTable::Held::~Held() {
    if (slot_) leave(*slot_);
}

std::int32_t ConnectionTable::reserve() noexcept {
    const std::lock_guard<std::mutex> lock(lock_);
    // The next ids map to every place in turn: when none of them is free, the table is full, and
    // no id is used up by trying.
    constexpr std::int64_t lastPossible = std::numeric_limits<std::int32_t>::max();
    const std::int64_t end =
        std::min<std::int64_t>(lastId_ + static_cast<std::int64_t>(slots_.size()), lastPossible);
    for (std::int64_t next = std::int64_t{lastId_} + 1; next <= end; ++next) {
        const auto id = static_cast<std::int32_t>(next);
        Slot& slot = slotOf(id);
        std::uint64_t now = slot.state.load(std::memory_order_relaxed);
        // A free place may count callers passing through; they are kept.
        while ((now & (idMask | flagMask)) == 0) {
            // The reservation is a caller of its own, so the place stays this id's until
            // publish() or release().
            const std::uint64_t taken = now + static_cast<std::uint64_t>(id) + oneCaller;
            if (slot.state.compare_exchange_weak(now, taken, std::memory_order_acquire)) {
                lastId_ = id;  // the ids skipped on the way are never given out either
                return id;
            }
        }
    }
    return 0;
}

void ConnectionTable::release(std::int32_t id) noexcept {
    Slot& slot = slotOf(id);
    markClosing(slot);
    leave(slot);
}

bool ConnectionTable::publish(std::int32_t id,
                              const std::shared_ptr<Connection>& connection) noexcept {
    Slot& slot = slotOf(id);
    slot.connection = connection;  // no call reads it before `published` is set
    std::uint64_t now = slot.state.load(std::memory_order_relaxed);
    bool done = false;
    while ((now & closing) == 0 && !done) {
        done = slot.state.compare_exchange_weak(now, now | published, std::memory_order_release,
                                                std::memory_order_relaxed);
    }
    leave(slot);  // revoked: the place is emptied here, and the slot's copy with it
    return done;
}

ConnectionTable::Held ConnectionTable::find(std::int32_t id) noexcept {
    if (id <= 0) return {};
    Slot& slot = slotOf(id);
    Held held(&slot);
    const std::uint64_t now = enter(slot);
    if ((now & idMask) != static_cast<std::uint64_t>(id) ||
        (now & (published | closing)) != published)
        return {};  // `held` leaves again
    return held;
}

std::shared_ptr<Connection> ConnectionTable::remove(std::int32_t id) noexcept {
    Held held = find(id);
    if (!held) return nullptr;
    std::shared_ptr<Connection> connection = held.slot_->connection;
    if (!markClosing(*held.slot_)) return nullptr;  // another thread is taking it out
    return connection;
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::removeAll() {
    std::vector<std::shared_ptr<Connection>> all;
    all.reserve(slots_.size());
    const std::lock_guard<std::mutex> lock(lock_);
    for (Slot& slot : slots_) {
        const std::uint64_t now = enter(slot);
        if ((now & idMask) != 0 && (now & flagMask) == published) {
            std::shared_ptr<Connection> connection = slot.connection;
            if (markClosing(slot)) all.push_back(std::move(connection));
        } else if ((now & idMask) != 0 && (now & flagMask) == 0) {
            markClosing(slot);  // reserved only: its publish() fails
        }
        leave(slot);
    }
    return all;
}

}  // namespace wsbridge

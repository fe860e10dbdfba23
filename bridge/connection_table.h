// The connections a host opened with WsOpen, by id. A connection lives as long as the table or a
// call in progress holds it, so a call racing WsClose on another thread completes on the
// connection it found or finds none; never another connection.
//
// Finding a connection takes no lock: a host that reads message after message from one id pays
// two atomic operations per call for the lookup, on a word no other connection's calls touch.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/connection.h"

namespace wsbridge {

// The most connections open through WsOpen at once (the header says so too).
inline constexpr std::size_t maxOpenConnections = 1024;

class ConnectionTable {
    struct Slot;

  public:
    // A connection found by id, held for as long as this lives: the table does not let it go (nor
    // its place to another id) before. Empty when the id was unknown.
    class Held {
      public:
        Held() = default;
        Held(Held&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
        Held& operator=(Held&& other) noexcept;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held();

        explicit operator bool() const noexcept { return slot_ != nullptr; }
        Connection& operator*() const noexcept { return *slot_->connection; }
        Connection* operator->() const noexcept { return slot_->connection.get(); }

      private:
        friend class ConnectionTable;
        explicit Held(Slot* slot) noexcept : slot_(slot) {}
        Slot* slot_ = nullptr;
    };

    // Reserves the next id and a place for its connection: 0 when the table is full, when every
    // id has been given out (ids are never reused while the library stays loaded; an id whose
    // place is still taken is skipped), or when no memory was left. The reservation ends with
    // publish() or release().
    std::int32_t reserve() noexcept;
    // Gives up a reservation whose connection could not be started.
    void release(std::int32_t id) noexcept;
    // Puts the started connection in its reserved place; allocates nothing. False when the place
    // was revoked (the unload emptied the table meanwhile): the caller still owns the connection.
    bool publish(std::int32_t id, const std::shared_ptr<Connection>& connection) noexcept;

    // The connection with this id; empty for an id that is unknown, reserved only, or closed.
    Held find(std::int32_t id) noexcept;
    // Takes the connection out: from then on the id is unknown. Null when it was not there (or
    // another thread took it out first).
    std::shared_ptr<Connection> remove(std::int32_t id) noexcept;
    // Takes every connection out, for the unload, and revokes every reservation.
    std::vector<std::shared_ptr<Connection>> removeAll();

  private:
    // One word says who is in a place, so that a lookup is one atomic add: the id (low 32 bits),
    // whether the connection is published, whether it is being taken out, whether its place is
    // being emptied, and how many calls are inside (the high bits). A place is emptied by the
    // last one to leave it once it is being taken out, never while a call is inside.
    static constexpr std::uint64_t idMask = 0xFFFF'FFFFULL;
    static constexpr std::uint64_t published = 1ULL << 32;
    static constexpr std::uint64_t closing = 1ULL << 33;
    static constexpr std::uint64_t emptying = 1ULL << 34;
    static constexpr std::uint64_t flagMask = published | closing | emptying;
    static constexpr unsigned callerShift = 35;
    static constexpr std::uint64_t oneCaller = 1ULL << callerShift;

    struct alignas(64) Slot {
        std::atomic<std::uint64_t> state{0};
        // Written only by the reservation's holder before it publishes, and by whoever empties
        // the place: never while a call that found it published is inside.
        std::shared_ptr<Connection> connection;
    };

    Slot& slotOf(std::int32_t id) noexcept {
        return slots_[static_cast<std::size_t>(id) % slots_.size()];
    }
    // Enters the place of this id: a call counted inside, whatever the place holds now. The word
    // as it was, with the caller counted in.
    static std::uint64_t enter(Slot& slot) noexcept;
    // Leaves the place, emptying it when this was the last call inside one being taken out.
    static void leave(Slot& slot) noexcept;
    // Marks the place of an entered caller as being taken out; false when another did first.
    static bool markClosing(Slot& slot) noexcept;

    // Serialises reserve and removeAll; no lookup takes it.
    std::mutex lock_;
    std::int32_t lastId_ = 0;
    std::array<Slot, maxOpenConnections> slots_;
};

}  // namespace wsbridge

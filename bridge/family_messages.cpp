// Moving messages between the host and the connections it opened by id, and waiting on several.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge/family_call.h"
#include "bridge/waiter.h"
#include "transport/protocol/utf8_validator.h"
#include "wsbridge.h"

namespace wsbridge {
namespace {

ConnectionTable::Held find(std::int32_t id) {
    return bridgeState().connections.find(id);
}

std::int32_t sendBytes(std::int32_t id, WINHTTP_WEB_SOCKET_BUFFER_TYPE type, const void* bytes,
                       std::int32_t length) {
    if (length < 0 || (!bytes && length > 0)) return 0;
    const auto size = static_cast<std::size_t>(length);
    // RFC 6455 8.1: a text message's payload is UTF-8, so ill-formed text is refused unsent.
    if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE &&
        !protocol::isValidUtf8({static_cast<const std::uint8_t*>(bytes), size})) {
        return 0;
    }
    const auto connection = find(id);
    if (!connection) return 0;
    return connection->send(type, bytes, static_cast<DWORD>(length));
}

// Counts a thread inside WsWait for the unload, for as long as the call runs.
class WaitingThread {
  public:
    WaitingThread() { ++bridgeState().threadsWaiting; }
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;
    ~WaitingThread() { --bridgeState().threadsWaiting; }
};

using Listed = std::vector<ConnectionTable::Held>;

// A waiter announced on every listed connection for as long as it exists. Announcing also notes
// which listed connections were still under way then.
class Announcement {
  public:
    Announcement(const Listed& listed, Waiter& waiter)
        : listed_(listed), waiter_(waiter), live_(listed.size(), false) {
        for (std::size_t i = 0; i < listed_.size(); ++i) {
            if (!listed_[i]) continue;
            const std::lock_guard<std::mutex> lock(listed_[i]->queueLock);
            listed_[i]->inboundQueue.announceLocked(waiter_);
            live_[i] = listed_[i]->isLiveLocked();
        }
    }
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;
    ~Announcement() {
        for (const auto& connection : listed_) {
            if (!connection) continue;
            const std::lock_guard<std::mutex> lock(connection->queueLock);
            connection->inboundQueue.withdrawLocked(waiter_);
        }
    }

    bool anyWasLive() const { return std::find(live_.begin(), live_.end(), true) != live_.end(); }

    // Whether a connection under way at the announcement has ended (or was closed) since.
    bool anyEnded() const {
        for (std::size_t i = 0; i < listed_.size(); ++i) {
            if (!live_[i]) continue;
            const std::lock_guard<std::mutex> lock(listed_[i]->queueLock);
            if (!listed_[i]->isLiveLocked()) return true;
        }
        return false;
    }

  private:
    const Listed& listed_;
    Waiter& waiter_;
    std::vector<bool> live_;
};

// The index of the first listed connection with a message queued; nullopt when none has.
std::optional<std::size_t> firstWithMessage(const Listed& listed) {
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (listed[i] && listed[i]->inboundQueue.hasMessage()) return i;
    }
    return std::nullopt;
}

// The waiter is announced on every listed connection before it looks at them again, and only
// then sleeps: a message queued or an end after the announcement wakes it, one before it is seen
// by the look. Nothing is polled.
std::int32_t waitForAny(const std::int32_t* ids, std::int32_t count, std::int32_t timeoutMs) {
    if (count < 0 || (count > 0 && !ids)) return -1;
    if (count == 0) return 0;
    const WaitingThread counted;
    // A message already queued is answered without building the list: a host that reads as fast
    // as messages come finds one there nearly every time.
    for (std::int32_t i = 0; i < count; ++i) {
        const auto connection = find(ids[i]);
        if (connection && connection->inboundQueue.hasMessage()) return ids[i];
    }
    if (timeoutMs == 0) return 0;
    Listed listed(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < listed.size(); ++i) listed[i] = find(ids[i]);
    std::optional<Waiter::Clock::time_point> deadline;
    if (timeoutMs > 0) deadline = Waiter::Clock::now() + std::chrono::milliseconds(timeoutMs);
    Waiter waiter;
    const Announcement announced(listed, waiter);
    if (!announced.anyWasLive()) {  // every one had ended (or was unknown) already
        const auto found = firstWithMessage(listed);
        return found ? ids[*found] : 0;
    }
    while (true) {
        if (const auto found = firstWithMessage(listed)) return ids[*found];
        if (announced.anyEnded()) return 0;
        if (!waiter.sleep(deadline)) break;
    }
    const auto found = firstWithMessage(listed);
    return found ? ids[*found] : 0;
}

}  // namespace
}  // namespace wsbridge

using wsbridge::guarded;
using wsbridge::onConnection;

extern "C" {

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsSendText(std::int32_t id, const char* utf8,
                                                   std::int32_t length) {
    return guarded(0, [&] {
        return wsbridge::sendBytes(id, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, utf8, length);
    });
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsSendBinary(std::int32_t id, const void* data,
                                                     std::int32_t length) {
    return guarded(0, [&] {
        return wsbridge::sendBytes(id, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, data, length);
    });
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsWait(const std::int32_t* ids, std::int32_t count,
                                               std::int32_t timeoutMs) {
    return guarded(0, [&] { return wsbridge::waitForAny(ids, count, timeoutMs); });
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsNextLength(std::int32_t id) {
    return onConnection(id, -1, -1, [](wsbridge::Connection& connection) {
        return connection.inboundQueue.nextLength();
    });
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsNextType(std::int32_t id) {
    return onConnection(id, -1, -1, [](wsbridge::Connection& connection) {
        const auto type = connection.inboundQueue.nextType();
        return type ? static_cast<std::int32_t>(*type) : -1;
    });
}

WSBRIDGE_API std::int32_t WSBRIDGE_CALL WsRead(std::int32_t id, void* buffer,
                                               std::int32_t capacity) {
    return onConnection(id, -1, 0, [&](wsbridge::Connection& connection) {
        if (!buffer || capacity < 1) return 0;
        return connection.inboundQueue.read(static_cast<char*>(buffer), capacity);
    });
}

}  // extern "C"

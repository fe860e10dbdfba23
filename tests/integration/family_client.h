// The functions of connections opened by id as a test uses them, with bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bridge_client.h"
#include "wsbridge.h"

namespace integration {

// WsOpen to host:port/path without headers, then waits until the handshake has ended: the id
// (above 0) once connected, else 0 (the attempt failed, or WsOpen refused).
std::int32_t openAndWait(const std::string& host, int port, const std::string& path = "/",
                         const std::u16string& options = u"");

// Waits until the connection has ended (its close status is known); true if it did in time.
bool waitForEndOf(std::int32_t id, std::chrono::milliseconds limit = messageLimit);

struct Message {
    int type = -1;  // 1 text, 2 binary
    std::string bytes;
    bool operator==(const Message&) const = default;
};
// Waits (WsWait) for a message on id and reads it whole; nullopt at the limit or at the end.
std::optional<Message> waitForMessageOn(std::int32_t id,
                                        std::chrono::milliseconds limit = messageLimit);

std::string errorOf(std::int32_t id);
CloseStatus closeStatusOf(std::int32_t id);

}  // namespace integration

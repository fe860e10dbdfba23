// The options a host gives WsOpen, as text: checked and read in full before anything is created.
#pragma once

#include <cstdint>
#include <optional>

#include "wsbridge.h"

namespace wsbridge {

// What a connection does beyond the handshake. The default connection's values are the members'
// defaults; a connection opened through WsOpen starts from familyDefaults().
struct ConnectionOptions {
    bool keepBinary = false;           // binary messages are queued (else dropped)
    std::uint32_t maxMessageSize = 0;  // bytes; 0: no limit
    bool setPingOptions = false;       // pass the two values below to the transport
    std::uint32_t pingIntervalMs = 0;  // 0: no ping
    std::uint32_t pingTimeoutMs = 0;   // 0: a ping awaits no answer
};

inline constexpr std::uint32_t defaultMaxMessageSize = 64 * 1024 * 1024;
inline constexpr std::uint32_t defaultPingIntervalMs = 20000;
inline constexpr std::uint32_t defaultPingTimeoutMs = 20000;

ConnectionOptions familyDefaults();

// Text of `name=value` pairs separated by ';', spaces around names and values allowed; null or
// empty: every default. Nullopt for an unknown or repeated name, a value that is not decimal
// digits or out of its range, or a non-empty pair without '='. An empty pair is ignored.
std::optional<ConnectionOptions> parseConnectionOptions(const WsChar16* text);

}  // namespace wsbridge

// The one connection a run of wsbridge-cli talks through: the library's default connection (the
// eleven functions, as a host that knows only them would call them), or, with --binary, one
// connection of the id-based family, which also receives binary messages and sends texts of
// exactly the bytes given. The session reads the same whichever it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge_library.h"
#include "server_url.h"

namespace cli {

inline constexpr int statusTextCapacity = 512;   // the library keeps at most 511 bytes
inline constexpr int closeReasonCapacity = 124;  // a close reason is at most 123 bytes

class BridgeConnection {
  public:
    virtual ~BridgeConnection() = default;

    // Starts connecting. 1 once the worker has started; 0 when it was not, with status() then 3
    // if the library could not start it, else because the headers were refused.
    virtual std::int32_t start(const ServerUrl& url, const std::u16string& headers) = 0;
    virtual std::int32_t status() const = 0;
    virtual std::string statusText() const = 0;
    // Why a text (UTF-8, as typed) is not handed to the library at all, or nothing.
    virtual std::optional<std::string> unsendable(const std::string& utf8) const = 0;
    // 1 when the transport took the whole message.
    virtual std::int32_t send(const std::string& utf8) = 0;
    virtual bool hasMessage() const = 0;
    virtual std::int32_t read(char* buffer, std::int32_t capacity) = 0;
    virtual void wait(std::int32_t milliseconds) = 0;
    // The close code (0 while open), with the reason written into reason.
    virtual std::int32_t closeStatus(char* reason, std::int32_t capacity) const = 0;
    // Ends the connection with a close 1000.
    virtual void end() = 0;
};

std::unique_ptr<BridgeConnection> defaultConnection(const BridgeFunctions& bridge);

// Needs bridge.family; options is the library's options text ("binary=1").
std::unique_ptr<BridgeConnection> familyConnection(const BridgeFunctions& bridge,
                                                   std::u16string options);

}  // namespace cli

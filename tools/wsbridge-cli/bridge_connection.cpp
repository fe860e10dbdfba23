/*
 * Adapts the wsbridge library's exported functions to the BridgeConnection interface in two ways.
 * DefaultConnection forwards each call to the plain single-connection functions and converts host,
 * path, headers and texts to UTF-16. FamilyConnection keeps the id returned by the family's open
 * call and passes it to every later call; an id_ of 0 or less means not started or already ended.
 * Before it closes the id, end() saves the status, status text, close code and reason, and the
 * getters return those saved values afterwards. The two factory functions at the bottom are how
 * callers get either class out of the anonymous namespace.
 */
#include "bridge_connection.h"

#include <algorithm>
#include <limits>

#include "utf8_to_utf16.h"

namespace cli {
namespace {

inline constexpr std::int32_t unknownId = -1;  // what the family returns for an id it lacks

// Reinterprets the char16_t data as the library's WsChar16. The pointer stays valid only while
// text lives, which for a temporary argument is to the end of the full expression that makes the
// library call.
const WsChar16* asWide(const std::u16string& text) {
    return reinterpret_cast<const WsChar16*>(text.c_str());
}

// Calls read with a stack buffer of statusTextCapacity bytes and builds a string of the returned
// length. A zero or negative return, such as -1, gives an empty string instead of a negative size.
template <typename Read>
std::string readText(Read read) {
    char buffer[statusTextCapacity];
    const std::int32_t length = read(buffer, statusTextCapacity);
    return std::string(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
}

// The eleven functions, as a host that knows only them calls them: without --header the plain
// WsConnect; texts go out as UTF-16, so an empty one or one with a NUL cannot.
class DefaultConnection final : public BridgeConnection {
  public:
    explicit DefaultConnection(const BridgeFunctions& bridge) : bridge_(bridge) {}

    std::int32_t start(const ServerUrl& url, const std::u16string& headers) override {
        const std::u16string host = utf8ToUtf16(url.host);
        const std::u16string path = utf8ToUtf16(url.path);
        // Empty headers choose the plain WsConnect, so without headers the library sees the same
        // call a host that knows only the plain functions makes. Otherwise the whole header block
        // goes through WsConnectWithHeaders.
        return headers.empty() ? bridge_.connect(asWide(host), url.port, asWide(path), url.secure)
                               : bridge_.connectWithHeaders(asWide(host), url.port, asWide(path),
                                                            url.secure, asWide(headers));
    }
    std::int32_t status() const override { return bridge_.getStatus(); }
    std::string statusText() const override {
        return readText([&](char* buffer, std::int32_t capacity) {
            return bridge_.getLastError(buffer, capacity);
        });
    }
    // These texts are refused before conversion because send hands the library a NUL-terminated
    // pointer. An empty text would arrive as nothing, and a text with a NUL would be cut at that
    // NUL.
    std::optional<std::string> unsendable(const std::string& utf8) const override {
        if (utf8.empty()) return "empty line not sent: the library sends no empty messages";
        if (utf8.find('\0') != std::string::npos) {
            return "line with a NUL character not sent: the library's text ends at the first NUL"
                   " (--binary sends it)";
        }
        return std::nullopt;
    }
    std::int32_t send(const std::string& utf8) override {
        return bridge_.sendMessage(asWide(utf8ToUtf16(utf8)));
    }
    bool hasMessage() const override { return bridge_.hasMessages() != 0; }
    std::int32_t read(char* buffer, std::int32_t capacity) override {
        return bridge_.readMessage(buffer, capacity);
    }
    void wait(std::int32_t milliseconds) override { bridge_.waitForMessage(milliseconds); }
    std::int32_t closeStatus(char* reason, std::int32_t capacity) const override {
        return bridge_.getCloseStatus(reason, capacity);
    }
    void end() override { bridge_.disconnect(); }

  private:
    // This is a reference, not a copy, of the function table, so the BridgeLibrary that owns it
    // must outlive this connection.
    const BridgeFunctions& bridge_;
};

// One connection of the id-based family. WsClose frees the id, and with it the status and the
// close status: after end() the ones read just before it stand.
class FamilyConnection final : public BridgeConnection {
  public:
    FamilyConnection(const BridgeFunctions& bridge, std::u16string options)
        : bridge_(bridge), options_(std::move(options)) {}
    // Frees the id only if end() never ran; end() sets id_ to 0, so the id is never closed twice.
    ~FamilyConnection() override {
        if (id_ > 0) bridge_.family.close(id_);
    }
    // Copying is deleted because two copies would close the same id.
    FamilyConnection(const FamilyConnection&) = delete;
    FamilyConnection& operator=(const FamilyConnection&) = delete;

    std::int32_t start(const ServerUrl& url, const std::u16string& headers) override {
        const std::u16string host = utf8ToUtf16(url.host);
        const std::u16string path = utf8ToUtf16(url.path);
        // The headers are always passed, even when empty. A positive result is the id; a result of
        // 0 or less is stored anyway, and every later call then takes the ended branch.
        id_ = bridge_.family.open(asWide(host), url.port, asWide(path), url.secure, asWide(headers),
                                  asWide(options_));
        return id_ > 0 ? 1 : 0;
    }
    std::int32_t status() const override {
        // Before a successful start or after end(), returns the value end() saved, which starts
        // out as disconnected.
        if (id_ <= 0) return endedStatus_;
        const std::int32_t status = bridge_.family.status(id_);
        // The family answers unknownId for an id it does not know, and that is reported as
        // disconnected rather than as -1.
        return status == unknownId ? WS_STATUS_DISCONNECTED : status;
    }
    std::string statusText() const override {
        if (id_ <= 0) return endedText_;
        return readText([&](char* buffer, std::int32_t capacity) {
            return bridge_.family.error(id_, buffer, capacity);
        });
    }
    std::optional<std::string> unsendable(const std::string&) const override {
        return std::nullopt;  // empty texts and NUL characters go out as they are
    }
    std::int32_t send(const std::string& utf8) override {
        // RFC 6455 8.1: a text message is UTF-8; ill-formed input goes out with U+FFFD, as
        // through the default connection.
        const std::string text = wellFormedUtf8(utf8);
        // A size above INT32_MAX cannot be passed as the int32 length, so the text is refused with
        // 0 instead of being truncated.
        if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            return 0;
        // The explicit length lets NUL bytes and empty texts go out unchanged.
        return bridge_.family.sendText(id_, text.data(), static_cast<std::int32_t>(text.size()));
    }
    // A length of 0 counts as a waiting message because it is an empty one; only a negative length
    // means nothing is waiting.
    bool hasMessage() const override { return id_ > 0 && bridge_.family.nextLength(id_) >= 0; }
    std::int32_t read(char* buffer, std::int32_t capacity) override {
        const std::int32_t length = bridge_.family.read(id_, buffer, capacity);
        return length > 0 ? length : 0;
    }
    // wait takes an array of ids, and this passes the single id with a count of 1.
    void wait(std::int32_t milliseconds) override { bridge_.family.wait(&id_, 1, milliseconds); }
    std::int32_t closeStatus(char* reason, std::int32_t capacity) const override {
        if (id_ <= 0) {
            // After end(), the saved reason is copied, cut to capacity-1 bytes and NUL-terminated.
            // For example, a 200-byte reason with a capacity of 124 gives 123 bytes plus the NUL.
            // With a null buffer or a capacity of 0, only the code is returned.
            if (reason && capacity > 0) {
                const std::size_t length =
                    std::min(endedReason_.size(), static_cast<std::size_t>(capacity - 1));
                endedReason_.copy(reason, length);
                reason[length] = '\0';
            }
            return endedCloseCode_;
        }
        const std::int32_t code = bridge_.family.closeStatus(id_, reason, capacity);
        // An unknown id reads as close code 0, the same as a connection that is still open.
        return code == unknownId ? 0 : code;
    }
    void end() override {
        // Returns early when not started or already ended, so a second end() keeps the values
        // saved the first time.
        if (id_ <= 0) return;
        // The order is needed: all four values are read while the id is still valid, and only then
        // is it closed. From then on id_ of 0 routes the getters to these saved copies.
        endedStatus_ = status();
        endedText_ = statusText();
        char reason[closeReasonCapacity];
        endedCloseCode_ = closeStatus(reason, closeReasonCapacity);
        // The reason buffer is kept only when a close code was returned; with code 0 the saved
        // reason is empty.
        endedReason_ = endedCloseCode_ > 0 ? reason : "";
        bridge_.family.close(id_);
        id_ = 0;
    }

  private:
    const BridgeFunctions& bridge_;
    std::u16string options_;
    std::int32_t id_ = 0;
    std::int32_t endedStatus_ = WS_STATUS_DISCONNECTED;
    std::string endedText_;
    std::int32_t endedCloseCode_ = 0;
    std::string endedReason_;
};

}  // namespace

std::unique_ptr<BridgeConnection> defaultConnection(const BridgeFunctions& bridge) {
    return std::make_unique<DefaultConnection>(bridge);
}

std::unique_ptr<BridgeConnection> familyConnection(const BridgeFunctions& bridge,
                                                   std::u16string options) {
    return std::make_unique<FamilyConnection>(bridge, std::move(options));
}

}  // namespace cli

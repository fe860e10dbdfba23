/*
 * Turns the host's option text into ConnectionOptions. parseConnectionOptions starts from
 * familyDefaults, splits the text at each ';' and passes every non-blank pair to applyPair.
 * applyPair matches the trimmed name against optionRules, refuses a name already seen, reads the
 * value with decimal up to that rule's largest, and stores it through the rule's function. One
 * refused pair makes the whole result nullopt, so a connection never gets options applied only in
 * part.
 */
#include "bridge/connection_options.h"

#include <array>
#include <limits>
#include <string_view>

namespace wsbridge {
namespace {

using Text = std::u16string_view;

// 2147483647, so every accepted value also fits a signed 32-bit int.
inline constexpr std::uint32_t largestValue = std::numeric_limits<std::int32_t>::max();

struct OptionRule {
    Text name;
    std::uint32_t largest;
    void (*apply)(ConnectionOptions& options, std::uint32_t value);
};

// The seen flags in applyPair use this table's indexes. A largest of 1 limits binary to 0 or 1.
const std::array<OptionRule, 4> optionRules{{
    {u"binary", 1, [](ConnectionOptions& o, std::uint32_t v) { o.keepBinary = v != 0; }},
    {u"max_message_size", largestValue,
     [](ConnectionOptions& o, std::uint32_t v) { o.maxMessageSize = v; }},
    {u"ping_interval_ms", largestValue,
     [](ConnectionOptions& o, std::uint32_t v) { o.pingIntervalMs = v; }},
    {u"ping_timeout_ms", largestValue,
     [](ConnectionOptions& o, std::uint32_t v) { o.pingTimeoutMs = v; }},
}};

// Only spaces are trimmed: a tab around a name or value stays, and the pair is refused.
Text trimmed(Text text) {
    while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
    return text;
}

// Decimal digits only, no sign; nullopt when empty, not digits, or above `largest`.
std::optional<std::uint32_t> decimal(Text text, std::uint32_t largest) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char16_t unit : text) {
        if (unit < u'0' || unit > u'9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(unit - u'0');
        // Checked after each digit, so the 64-bit value cannot overflow. With largest 2147483647,
        // "9999999999" fails at its tenth digit. Leading zeros pass: "007" gives 7.
        if (value > largest) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Applies one non-empty pair; false when it is refused.
bool applyPair(Text pair, ConnectionOptions& options, std::array<bool, optionRules.size()>& seen) {
    const std::size_t equals = pair.find(u'=');
    if (equals == Text::npos) return false;
    // The value is everything after the first '=', so "binary=1=1" reaches decimal as "1=1" and is
    // refused.
    const Text name = trimmed(pair.substr(0, equals));
    for (std::size_t i = 0; i < optionRules.size(); ++i) {
        if (optionRules[i].name != name) continue;
        if (seen[i]) return false;
        seen[i] = true;
        const auto value = decimal(trimmed(pair.substr(equals + 1)), optionRules[i].largest);
        if (!value) return false;
        optionRules[i].apply(options, *value);
        return true;
    }
    return false;
}

}  // namespace

ConnectionOptions familyDefaults() {
    ConnectionOptions options;
    options.maxMessageSize = defaultMaxMessageSize;
    // Only options built from these defaults hand ping values to the transport; a
    // default-constructed ConnectionOptions leaves that flag false.
    options.setPingOptions = true;
    options.pingIntervalMs = defaultPingIntervalMs;
    options.pingTimeoutMs = defaultPingTimeoutMs;
    return options;
}

std::optional<ConnectionOptions> parseConnectionOptions(const WsChar16* text) {
    ConnectionOptions options = familyDefaults();
    if (!text) return options;
    Text rest(reinterpret_cast<const char16_t*>(text));
    std::array<bool, optionRules.size()> seen{};
    while (true) {
        // Example: "binary=1;;" yields the pair "binary=1", then two empty pairs, which are
        // skipped. The last find returns npos and ends the loop.
        const std::size_t end = rest.find(u';');
        const Text pair = rest.substr(0, end);
        if (!trimmed(pair).empty() && !applyPair(pair, options, seen)) return std::nullopt;
        if (end == Text::npos) return options;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace wsbridge

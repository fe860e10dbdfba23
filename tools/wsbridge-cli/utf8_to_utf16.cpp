/*
 * Decodes UTF-8 one sequence at a time into UTF-16, putting one U+FFFD in place of each maximal
 * ill-formed subsequence. classifyLead says how long a sequence its lead byte starts and where the
 * first continuation byte must fall. appendCodePoint writes one UTF-16 unit or a surrogate pair.
 * wellFormedUtf8 runs the same decoder and encodes its result back to UTF-8, so both functions
 * reject exactly the same input.
 */
#include "utf8_to_utf16.h"

#include <cstdint>

namespace cli {
namespace {

inline constexpr char16_t replacementCharacter = 0xFFFD;
inline constexpr char32_t firstSupplementaryCodePoint = 0x10000;
inline constexpr char16_t highSurrogateBase = 0xD800;
inline constexpr char16_t lowSurrogateBase = 0xDC00;

// What a lead byte announces: how many continuation bytes follow, the bits it carries, and the
// range the first continuation byte must fall in so that the sequence is neither overlong, nor a
// surrogate, nor above U+10FFFF (RFC 3629 4, the UTF8-2/3/4 rules).
struct LeadByte {
    int continuationCount = -1;  // -1: not a lead byte
    char32_t bits = 0;
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xBF;
};

// Bytes 0x80 to 0xC1 and 0xF5 to 0xFF fall through to the not-a-lead result. Example: for E0 80,
// the 0x80 is below 0xA0, so E0 alone becomes U+FFFD, and the 0x80 then becomes a second U+FFFD as
// a stray byte.
LeadByte classifyLead(std::uint8_t byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {1, byte & 0x1Fu};
    if (byte == 0xE0) return {2, byte & 0x0Fu, 0xA0, 0xBF};
    if (byte == 0xED) return {2, byte & 0x0Fu, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {2, byte & 0x0Fu};
    if (byte == 0xF0) return {3, byte & 0x07u, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {3, byte & 0x07u};
    if (byte == 0xF4) return {3, byte & 0x07u, 0x80, 0x8F};
    return {};
}

void appendCodePoint(std::u16string& out, char32_t codePoint) {
    if (codePoint < firstSupplementaryCodePoint) {
        out.push_back(static_cast<char16_t>(codePoint));
        return;
    }
    // Example: U+1F600 gives offset 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and the low
    // unit is 0xDC00 + 0x200 = 0xDE00.
    const char32_t offset = codePoint - firstSupplementaryCodePoint;
    out.push_back(static_cast<char16_t>(highSurrogateBase + (offset >> 10)));
    out.push_back(static_cast<char16_t>(lowSurrogateBase + (offset & 0x3FF)));
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // This is an upper bound, since no byte yields more than one unit: a four-byte sequence gives
    // two units, and each U+FFFD consumes at least one byte.
    out.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[index++]);
        if (lead < 0x80) {
            out.push_back(lead);
            continue;
        }
        const LeadByte kind = classifyLead(lead);
        if (kind.continuationCount < 0) {
            out.push_back(replacementCharacter);
            continue;
        }
        // Each accepted continuation byte shifts the value left by six bits and adds its low six
        // bits. Only the first continuation byte has the narrower range, so the bounds widen to
        // 0x80 to 0xBF after it.
        char32_t codePoint = kind.bits;
        int remaining = kind.continuationCount;
        std::uint8_t low = kind.secondLow;
        std::uint8_t high = kind.secondHigh;
        while (remaining > 0 && index < text.size()) {
            const auto byte = static_cast<std::uint8_t>(text[index]);
            if (byte < low || byte > high) break;  // not consumed: it may start the next sequence
            codePoint = (codePoint << 6) | (byte & 0x3Fu);
            ++index;
            --remaining;
            low = 0x80;
            high = 0xBF;
        }
        // One U+FFFD covers the lead byte and every continuation byte taken so far. Example: E2 82
        // 41 gives U+FFFD, then 'A'.
        if (remaining == 0) {
            appendCodePoint(out, codePoint);
        } else {
            out.push_back(replacementCharacter);
        }
    }
    return out;
}

std::string wellFormedUtf8(std::string_view text) {
    // Through UTF-16, which holds only well-formed text: every surrogate in it is half of a pair
    // that utf8ToUtf16 made.
    const std::u16string utf16 = utf8ToUtf16(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < utf16.size(); ++index) {
        char32_t codePoint = utf16[index];
        // Only a high surrogate starts a pair here. The ++index takes its low partner, which the
        // decoder always put right after it.
        if (codePoint >= highSurrogateBase && codePoint < lowSurrogateBase) {
            codePoint = firstSupplementaryCodePoint + ((codePoint - highSurrogateBase) << 10) +
                        (utf16[++index] - lowSurrogateBase);
        }
        // U+FFFD re-encodes as three bytes, so a single stray byte grows to three. The reserve
        // above is only a starting size.
        if (codePoint < 0x80) {
            out.push_back(static_cast<char>(codePoint));
        } else if (codePoint < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        } else if (codePoint < firstSupplementaryCodePoint) {
            out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        }
    }
    return out;
}

}  // namespace cli

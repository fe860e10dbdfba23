/*
 * Converts NUL-terminated UTF-16 text to UTF-8 one code point at a time. nextCodePoint joins a
 * surrogate pair or flags a lone surrogate, and encodeUtf8 writes one to four bytes. utf8FromUtf16
 * chains the two and gives up on the first unpaired surrogate.
 */
#include "transport/linux/api/utf16_to_utf8.h"

namespace wsbridge::transport {
namespace {

inline constexpr char32_t replacementCharacter = 0xFFFD;
inline constexpr char32_t firstHighSurrogate = 0xD800;
inline constexpr char32_t firstLowSurrogate = 0xDC00;
inline constexpr char32_t pastLowSurrogate = 0xE000;
// A pair decodes as firstSupplementary + ((high - 0xD800) << 10) + (low - 0xDC00): D83D DE00 gives
// 0x10000 + 0xF400 + 0x200 = 0x1F600.
inline constexpr char32_t firstSupplementary = 0x10000;
inline constexpr int surrogateShift = 10;
// The largest code point of each UTF-8 length (RFC 3629 3).
inline constexpr char32_t maxOneByte = 0x7F;
inline constexpr char32_t maxTwoBytes = 0x7FF;
inline constexpr char32_t maxThreeBytes = 0xFFFF;
inline constexpr int continuationBits = 6;
inline constexpr char32_t continuationMask = 0x3F;
inline constexpr unsigned char continuationTag = 0x80;
inline constexpr unsigned char twoByteTag = 0xC0;
inline constexpr unsigned char threeByteTag = 0xE0;
inline constexpr unsigned char fourByteTag = 0xF0;

bool isHighSurrogate(char32_t unit) {
    return unit >= firstHighSurrogate && unit < firstLowSurrogate;
}
bool isLowSurrogate(char32_t unit) {
    return unit >= firstLowSurrogate && unit < pastLowSurrogate;
}

// Takes the six bits of codePoint starting at bit shift and marks them 10xxxxxx, the form of every
// byte after the first.
char continuationByte(char32_t codePoint, int shift) {
    return static_cast<char>(continuationTag | ((codePoint >> shift) & continuationMask));
}

}  // namespace

CodePoint nextCodePoint(const WCHAR* text, std::size_t length, std::size_t& index) {
    const char32_t unit = text[index++];
    if (!isHighSurrogate(unit) && !isLowSurrogate(unit)) return {unit, false};
    // Only a high unit followed, within length, by a low unit forms a pair. A low unit first, a
    // high unit at the end, or a high unit before a non-low unit falls through.
    if (isHighSurrogate(unit) && index < length && isLowSurrogate(text[index])) {
        const char32_t low = text[index++];
        return {firstSupplementary + ((unit - firstHighSurrogate) << surrogateShift) +
                    (low - firstLowSurrogate),
                false};
    }
    // index has moved past the lone unit only, so the unit after it is read afresh on the next
    // call.
    return {replacementCharacter, true};
}

std::size_t encodeUtf8(char32_t codePoint, char* out) {
    if (codePoint <= maxOneByte) {
        out[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint <= maxTwoBytes) {
        // For example, 0xE9 gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | 0x29 = 0xA9.
        out[0] = static_cast<char>(twoByteTag | (codePoint >> continuationBits));
        out[1] = continuationByte(codePoint, 0);
        return 2;
    }
    if (codePoint <= maxThreeBytes) {
        out[0] = static_cast<char>(threeByteTag | (codePoint >> (2 * continuationBits)));
        out[1] = continuationByte(codePoint, continuationBits);
        out[2] = continuationByte(codePoint, 0);
        return 3;
    }
    // nextCodePoint yields at most 0x10FFFF, whose first byte here is 0xF0 | 4 = 0xF4.
    out[0] = static_cast<char>(fourByteTag | (codePoint >> (3 * continuationBits)));
    out[1] = continuationByte(codePoint, 2 * continuationBits);
    out[2] = continuationByte(codePoint, continuationBits);
    out[3] = continuationByte(codePoint, 0);
    return 4;
}

std::optional<std::string> utf8FromUtf16(LPCWSTR text) {
    std::string out;
    // Null yields an empty string, not nullopt.
    if (!text) return out;
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    for (std::size_t index = 0; index < length;) {
        const CodePoint codePoint = nextCodePoint(text, length, index);
        // One unpaired surrogate anywhere refuses the whole text; no partial result is returned.
        if (codePoint.unpaired) return std::nullopt;
        char encoded[maxUtf8Size];
        out.append(encoded, encodeUtf8(codePoint.value, encoded));
    }
    return out;
}

}  // namespace wsbridge::transport

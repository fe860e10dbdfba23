#include "bridge/utf8_check.h"

namespace wsbridge {
namespace {

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the sequence a lead byte starts, and the range its second byte must lie in
// (RFC 3629 section 4), which rules out overlong forms, surrogates and values above U+10FFFF.
struct Lead {
    std::size_t length;
    unsigned char secondLowest;
    unsigned char secondHighest;
};

Lead leadOf(unsigned char byte) {
    if (byte < 0x80) return {1, 0, 0};
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};  // 0x80-0xC1 and 0xF5-0xFF never start a sequence
}

}  // namespace

bool isWellFormedUtf8(const unsigned char* bytes, std::size_t length) {
    std::size_t at = 0;
    while (at < length) {
        if (bytes[at] < 0x80) {  // ASCII runs, the usual case, one test a byte
            ++at;
            continue;
        }
        const Lead lead = leadOf(bytes[at]);
        if (lead.length == 0 || length - at < lead.length) return false;
        const unsigned char second = bytes[at + 1];
        if (second < lead.secondLowest || second > lead.secondHighest) return false;
        for (std::size_t i = 2; i < lead.length; ++i) {
            if (!isContinuation(bytes[at + i])) return false;
        }
        at += lead.length;
    }
    return true;
}

}  // namespace wsbridge

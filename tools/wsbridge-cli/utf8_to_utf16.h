// UTF-8 (as typed on standard input or the command line) to the UTF-16 the library takes, or to
// the well-formed UTF-8 its id-based functions take.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// Decodes text as UTF-8. Each maximal ill-formed subsequence (a stray continuation byte, a
// truncated sequence, an overlong form, an encoded surrogate, a value above U+10FFFF) becomes one
// U+FFFD, the practice Unicode recommends (Unicode 15, section 3.9, "U+FFFD Substitution of
// Maximal Subparts"). Code points above U+FFFF become surrogate pairs.
std::u16string utf8ToUtf16(std::string_view text);

// The same text as well-formed UTF-8: each maximal ill-formed subsequence replaced by U+FFFD as
// above, everything else kept byte for byte.
std::string wellFormedUtf8(std::string_view text);

}  // namespace cli

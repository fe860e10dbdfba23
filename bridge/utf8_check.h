// Whether bytes a host hands over as a text message are UTF-8: RFC 6455 8.1 makes a text
// message's payload UTF-8, so ill-formed text is refused before it is sent.
#pragma once

#include <cstddef>

namespace wsbridge {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF. NUL bytes are well-formed.
bool isWellFormedUtf8(const unsigned char* bytes, std::size_t length);

}  // namespace wsbridge

// The CONNECT request: its exact text for names, IPv6 literals and credentials.
#include "transport/protocol/connect_request.h"

#include <gtest/gtest.h>

namespace wsbridge::protocol {
namespace {

constexpr std::string_view agent = "Velmoro_Tindlex/2.0";

TEST(ConnectRequest, WritesTheTargetInAuthorityForm) {
    struct Case {
        ConnectTarget target;
        std::string text;
    };
    const Case cases[] = {
        {{"example.com", 443, agent, std::nullopt},
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
         "User-Agent: Velmoro_Tindlex/2.0\r\n\r\n"},
        {{"10.200.0.1", 80, agent, std::nullopt},
         "CONNECT 10.200.0.1:80 HTTP/1.1\r\nHost: 10.200.0.1:80\r\n"
         "User-Agent: Velmoro_Tindlex/2.0\r\n\r\n"},
        {{"fd00::1", 8443, agent, std::nullopt},
         "CONNECT [fd00::1]:8443 HTTP/1.1\r\nHost: [fd00::1]:8443\r\n"
         "User-Agent: Velmoro_Tindlex/2.0\r\n\r\n"},
        // RFC 7617 2: base64 of "user:password"; the example's own pair.
        {{"example.com", 443, agent, "Aladdin:open sesame"},
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
         "User-Agent: Velmoro_Tindlex/2.0\r\n"
         "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
        // Decoded credentials may hold any byte, CR and LF included: base64 keeps them in line.
        {{"example.com", 443, agent, std::string_view("u\r\n:p\xc3\xa9", 7)},
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
         "User-Agent: Velmoro_Tindlex/2.0\r\nProxy-Authorization: Basic dQ0KOnDDqQ==\r\n\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(buildConnectRequest(c.target), c.text);
}

}  // namespace
}  // namespace wsbridge::protocol

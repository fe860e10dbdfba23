// Proxy URLs as the environment gives them: a table of the forms that name a proxy and of those
// that cannot be used, with the error each gets.
#include "transport/linux/proxy/proxy_url.h"

#include <gtest/gtest.h>

namespace wsbridge::transport {
namespace {

struct UrlCase {
    const char* text;
    DWORD error;
    const char* host = "";
    std::uint16_t port = 0;
    std::optional<std::string> credentials = std::nullopt;
};

TEST(ProxyUrl, TableOfForms) {
    const DWORD badUrl = ERROR_WINHTTP_INVALID_URL;
    const DWORD badScheme = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    const std::vector<UrlCase> cases = {
        {"http://proxy.example:3128", ERROR_SUCCESS, "proxy.example", 3128},
        {"HTTP://Proxy.Example:3128/", ERROR_SUCCESS, "Proxy.Example", 3128},
        {"proxy.example:8080", ERROR_SUCCESS, "proxy.example", 8080},
        {"proxy.example", ERROR_SUCCESS, "proxy.example", defaultProxyPort},
        {"http://proxy.example", ERROR_SUCCESS, "proxy.example", defaultProxyPort},
        {"http://proxy.example:", ERROR_SUCCESS, "proxy.example", defaultProxyPort},
        {"  http://10.0.0.1:3128/ignored/path?q#f  ", ERROR_SUCCESS, "10.0.0.1", 3128},
        {"http://[fd00::1]:3128", ERROR_SUCCESS, "fd00::1", 3128},
        {"[::1]", ERROR_SUCCESS, "::1", defaultProxyPort},
        {"http://user:pass@proxy:3128", ERROR_SUCCESS, "proxy", 3128, "user:pass"},
        {"http://us%65r:p%40ss%3a%25@proxy:3128", ERROR_SUCCESS, "proxy", 3128, "user:p@ss:%"},
        {"http://user:p@ss@proxy:3128", ERROR_SUCCESS, "proxy", 3128, "user:p@ss"},
        {"http://user@proxy", ERROR_SUCCESS, "proxy", defaultProxyPort, "user:"},
        {"http://:secret@[fd00::2]:1", ERROR_SUCCESS, "fd00::2", 1, ":secret"},
        {"https://proxy:3128", badScheme},
        {"socks5://proxy:1080", badScheme},
        {"socks5h://proxy", badScheme},
        {"socks4://proxy", badScheme},
        {"ftp://proxy", badScheme},
        {"", badUrl},
        {"http://", badUrl},
        {"http://:3128", badUrl},
        {"http://proxy:0", badUrl},
        {"http://proxy:65536", badUrl},
        {"http://proxy:31x8", badUrl},
        {"http://proxy:-1", badUrl},
        {"http://fd00::1:3128", badUrl},
        {"http://[fd00::1", badUrl},
        {"http://[fd00::1]x", badUrl},
        {"http://[proxy]:3128", badUrl},
        {"http://pro xy:3128", badUrl},
        {"http://user:%zz@proxy", badUrl},
        {"http://user:%4@proxy", badUrl},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.text);
        const ProxyUrlResult result = parseProxyUrl(c.text);
        EXPECT_EQ(result.error, c.error);
        ASSERT_EQ(result.server.has_value(), c.error == ERROR_SUCCESS);
        if (!result.server) continue;
        EXPECT_EQ(result.server->host, c.host);
        EXPECT_EQ(result.server->port, c.port);
        EXPECT_EQ(result.server->credentials, c.credentials);
    }
}

}  // namespace
}  // namespace wsbridge::transport

// Turning a host into addresses to connect to: an address literal at once, a name through a
// resolver that runs in the calling thread, waited for with a bound and given up when asked.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "transport/linux/api/winhttp_decls.h"
#include "transport/linux/stream/time_limits.h"
#include "transport/linux/stream/wake_event.h"

namespace wsbridge::transport {

// One address to open a TCP connection to, its port included.
struct ResolvedAddress {
    int family = AF_UNSPEC;
    sockaddr_storage address{};
    socklen_t length = 0;
};

struct LookupResult {
    std::vector<ResolvedAddress> addresses;  // IPv4 and IPv6 alike, in the resolver's order
    DWORD error = ERROR_SUCCESS;
};

// host is a name or an IPv4/IPv6 literal (without brackets). A literal is converted without any
// lookup. A name is looked up in /etc/hosts and with the name servers of /etc/resolv.conf, in
// the order the hosts line of /etc/nsswitch.conf gives (files, then DNS, by default). Errors:
// name not resolved (no such name, or no answer by the deadline), operation cancelled (one of
// abandon was raised, which ends the wait at once). Nothing of a lookup outlives the call.
LookupResult lookUpHost(const std::string& host, std::uint16_t port,
                        std::initializer_list<const WakeEvent*> abandon, Deadline deadline);

}  // namespace wsbridge::transport

// Turning a host into addresses to connect to: an address literal at once, a name through the C
// library's resolver, waited for with a bound and given up when asked, the lookup left behind.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "transport/linux/api/winhttp_decls.h"
#include "transport/linux/stream/time_limits.h"
#include "transport/linux/stream/wake_event.h"

namespace wsbridge::transport {

struct AddressListDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

struct LookupResult {
    AddressList addresses;  // IPv4 and IPv6 alike, in the resolver's order, when error is success
    DWORD error = ERROR_SUCCESS;
};

// host is a name or an IPv4/IPv6 literal (without brackets). A literal is converted without any
// lookup. A name is looked up as every program on the system looks it up (getaddrinfo: the name
// service switch, so /etc/hosts, DNS and whatever else /etc/nsswitch.conf lists). Errors: name
// not resolved (no such name, or no answer by the deadline), operation cancelled (one of
// abandon was raised). The wait ends at the deadline, or within 20 ms of a raise; a lookup given
// up goes on in the C library until its own time-outs end it (name_lookup.cpp says what it
// keeps).
LookupResult lookUpHost(const std::string& host, std::uint16_t port,
                        std::initializer_list<const WakeEvent*> abandon, Deadline deadline);

}  // namespace wsbridge::transport

#include "transport/linux/stream/tcp_connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "transport/linux/stream/name_lookup.h"
#include "transport/linux/stream/readiness.h"
#include "transport/linux/stream/time_limits.h"

namespace wsbridge::transport {
namespace {

// Frames are written whole, so there is nothing to gain from delaying small segments.
void disableNagle(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

DWORD connectOne(const ResolvedAddress& address, const WakeEvent& cancel, UniqueFd& connected) {
    UniqueFd fd(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return ERROR_WINHTTP_CANNOT_CONNECT;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
        0) {
        if (errno != EINPROGRESS) return ERROR_WINHTTP_CANNOT_CONNECT;
        const Readiness ready = waitUntilReady(fd.get(), Direction::Write, {&cancel},
                                               deadlineAfter(timeLimit::connect));
        if (ready != Readiness::Ready) return readinessError(ready, ERROR_WINHTTP_CANNOT_CONNECT);
        int socketError = 0;
        socklen_t length = sizeof socketError;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &socketError, &length) != 0 ||
            socketError != 0) {
            return ERROR_WINHTTP_CANNOT_CONNECT;
        }
    }
    disableNagle(fd.get());
    connected = std::move(fd);
    return ERROR_SUCCESS;
}

}  // namespace

TcpConnectResult connectTcp(const std::string& host, std::uint16_t port, const WakeEvent& cancel,
                            const WakeEvent& abandonLookup) {
    TcpConnectResult result;
    const LookupResult lookup =
        lookUpHost(host, port, {&cancel, &abandonLookup}, deadlineAfter(timeLimit::nameLookup));
    if (lookup.error != ERROR_SUCCESS) {
        result.error = lookup.error;
        return result;
    }
    result.error = ERROR_WINHTTP_CANNOT_CONNECT;
    for (const ResolvedAddress& address : lookup.addresses) {
        result.error = connectOne(address, cancel, result.socket);
        if (result.error == ERROR_SUCCESS || result.error == ERROR_WINHTTP_OPERATION_CANCELLED) {
            break;
        }
    }
    return result;
}

}  // namespace wsbridge::transport

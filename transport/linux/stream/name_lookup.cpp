// Why c-ares. getaddrinfo cannot be cancelled or bounded, so a name no name server answers held
// the handshake, and so every stop and the unload, for as long as the C library's resolver kept
// trying (timeout x attempts per name server). c-ares resolves in the calling thread, through
// sockets it hands us to wait on: the worker waits on them beside its abandon events and its
// deadline, and a lookup given up is destroyed on the spot, its sockets closed, with nothing left
// running and nothing left allocated. glibc's getaddrinfo_a, the other candidate, keeps the name
// service switch, but it leaves a lookup given up running on a thread the C library starts
// itself, and such threads crash every ThreadSanitizer-built process that resolves a name (the
// sanitizer's allocator does not know them): our own suite, and any host built that way. What
// c-ares does not consult is named in the header (no mDNS or other NSS modules).
#include "transport/linux/stream/name_lookup.h"

#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace wsbridge::transport {
namespace {

// c-ares asks for this once per process before any channel. Built before, and so destroyed
// after, every object of default priority: the bridge's state, whose destruction stops the
// worker, goes first.
class ResolverLibrary {
  public:
    ResolverLibrary() : ready_(::ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS) {}
    ResolverLibrary(const ResolverLibrary&) = delete;
    ResolverLibrary& operator=(const ResolverLibrary&) = delete;
    ~ResolverLibrary() {
        if (ready_) ::ares_library_cleanup();
    }
    bool ready() const { return ready_; }

  private:
    bool ready_;
};

ResolverLibrary resolverLibrary __attribute__((init_priority(101)));

struct ChannelDeleter {
    void operator()(ares_channel channel) const { ::ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

struct AnswerDeleter {
    void operator()(ares_addrinfo* answer) const { ::ares_freeaddrinfo(answer); }
};
using Answer = std::unique_ptr<ares_addrinfo, AnswerDeleter>;

// What the answer callback leaves; it outlives the channel, whose destruction may still call it.
struct Outcome {
    bool answered = false;
    int status = ARES_ENOTFOUND;
    Answer answer;
};

void takeAnswer(void* outcome, int status, int /*timeouts*/, ares_addrinfo* answer) {
    auto& into = *static_cast<Outcome*>(outcome);
    into.answered = true;
    into.status = status;
    into.answer.reset(answer);
}

void append(std::vector<ResolvedAddress>& addresses, int family, const sockaddr* address,
            socklen_t length) {
    ResolvedAddress resolved;
    if (!address || length > sizeof resolved.address) return;
    resolved.family = family;
    std::memcpy(&resolved.address, address, length);
    resolved.length = length;
    addresses.push_back(resolved);
}

// An address literal, converted without a lookup; empty when host is a name.
std::vector<ResolvedAddress> literalAddresses(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::vector<ResolvedAddress> addresses;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
        return addresses;
    }
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        append(addresses, entry->ai_family, entry->ai_addr, entry->ai_addrlen);
    }
    ::freeaddrinfo(list);
    return addresses;
}

// One wait for the channel's sockets, the abandon events and the next time-out of the channel
// or of the lookup; then the channel reads, writes or retries. False once an abandon event is
// raised.
bool waitAndProcess(ares_channel channel, std::initializer_list<const WakeEvent*> abandon,
                    Deadline deadline) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
    const int interest = ::ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
    std::array<pollfd, ARES_GETSOCK_MAXNUM + 4> waits{};
    std::size_t count = 0;
    for (const WakeEvent* event : abandon) waits[count++] = {event->fd(), POLLIN, 0};
    const std::size_t firstSocket = count;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(interest, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(interest, i)) events |= POLLOUT;
        if (events != 0 && count < waits.size()) waits[count++] = {sockets[i], events, 0};
    }
    const auto untilDeadline =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - Clock::now(), {}));
    timeval longest{static_cast<time_t>(untilDeadline.count() / 1000),
                    static_cast<suseconds_t>(untilDeadline.count() % 1000 * 1000)};
    timeval next{};
    const timeval* channelNext = ::ares_timeout(channel, &longest, &next);
    const auto timeout =
        static_cast<int>(channelNext->tv_sec * 1000 + (channelNext->tv_usec + 999) / 1000);
    const int ready = ::poll(waits.data(), count, timeout);
    if (std::any_of(abandon.begin(), abandon.end(),
                    [](const WakeEvent* event) { return event->raised(); })) {
        return false;
    }
    if (ready <= 0) {
        ::ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its time-outs
        return true;
    }
    for (std::size_t i = firstSocket; i < count; ++i) {
        const short happened = waits[i].revents;
        if (happened == 0) continue;
        const bool readable = (happened & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (happened & POLLOUT) != 0;
        ::ares_process_fd(channel, readable ? waits[i].fd : ARES_SOCKET_BAD,
                          writable ? waits[i].fd : ARES_SOCKET_BAD);
    }
    return true;
}

}  // namespace

LookupResult lookUpHost(const std::string& host, std::uint16_t port,
                        std::initializer_list<const WakeEvent*> abandon, Deadline deadline) {
    LookupResult result;
    result.addresses = literalAddresses(host, port);
    if (!result.addresses.empty()) return result;
    result.error = ERROR_WINHTTP_NAME_NOT_RESOLVED;
    if (!resolverLibrary.ready()) return result;

    Outcome outcome;  // declared before the channel: the channel's end may still answer into it
    ares_channel opened = nullptr;
    // The system's configuration, read afresh for every lookup.
    if (::ares_init(&opened) != ARES_SUCCESS) return result;
    const Channel channel(opened);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;  // IPv4 and IPv6 alike
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    ::ares_getaddrinfo(channel.get(), host.c_str(), std::to_string(port).c_str(), &hints,
                       takeAnswer, &outcome);
    // Each pass waits until something happens or the deadline passes, so the loop ends by then.
    while (!outcome.answered) {
        if (Clock::now() >= deadline) return result;  // as an unanswered lookup always ended
        if (!waitAndProcess(channel.get(), abandon, deadline)) {
            result.error = ERROR_WINHTTP_OPERATION_CANCELLED;
            return result;
        }
    }
    if (outcome.status != ARES_SUCCESS || !outcome.answer) return result;
    for (const ares_addrinfo_node* node = outcome.answer->nodes; node; node = node->ai_next) {
        append(result.addresses, node->ai_family, node->ai_addr, node->ai_addrlen);
    }
    if (!result.addresses.empty()) result.error = ERROR_SUCCESS;
    return result;
}

}  // namespace wsbridge::transport

// Why getaddrinfo_a. getaddrinfo cannot be cancelled or bounded, so a name no name server answers
// held the handshake, and so every stop and the unload, for as long as the resolver kept trying
// (glibc: timeout x attempts per name server). The lookup runs instead as a request of glibc's
// getaddrinfo_a, which does the same getaddrinfo, with the same name service switch and the same
// answers, on a thread of the C library's own; the worker waits for it with a deadline and can
// walk away from it. A resolver library that runs in the caller's thread (c-ares) could be
// cancelled outright, but it reads /etc/hosts and DNS only, not the name service switch (mDNS,
// systemd-resolved's module, LDAP, a container's own modules would all stop working), and it is
// one more run-time dependency for every host.
//
// What a lookup given up leaves behind: the request stays with the C library's thread until its
// own time-outs end it; the thread runs the C library's code only, never ours (no completion
// callback is asked for), and writes only into the request block below, which is kept for it: a
// few hundred bytes per request, freed by the next lookup once the request has ended. Requests
// still running when the library is unloaded keep their blocks for good, as a deliberate leak.
#include "transport/linux/stream/name_lookup.h"

#include <algorithm>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define WSBRIDGE_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define WSBRIDGE_LEAK_CHECKER 1
#endif
#endif

namespace wsbridge::transport {
namespace {

// How often a wait for the resolver looks at its abandon events: the C library wakes
// gai_suspend for a finished request or a signal only, and a library must not send signals into
// its host's threads. Waiting in slices costs a wake-up per slice, during a lookup only.
constexpr std::chrono::milliseconds abandonCheckInterval{20};

// One request, with everything the C library reads or writes while it works on it: it stays in
// place until the request has ended, also after its caller has given up on it.
struct LookupRequest {
    LookupRequest(const std::string& host, std::uint16_t port)
        : name(host), service(std::to_string(port)) {
        hints.ai_family = AF_UNSPEC;  // IPv4 and IPv6 alike
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        request.ar_name = name.c_str();
        request.ar_service = service.c_str();
        request.ar_request = &hints;
    }
    LookupRequest(const LookupRequest&) = delete;
    LookupRequest& operator=(const LookupRequest&) = delete;
    ~LookupRequest() {
        if (request.ar_result) ::freeaddrinfo(request.ar_result);
    }

    bool ended() { return ::gai_error(&request) != EAI_INPROGRESS; }

    const std::string name;
    const std::string service;
    addrinfo hints{};
    gaicb request{};
};

// The requests given up while the C library still works on them. Built before, and so destroyed
// after, every object of default priority (the bridge's state among them, whose destruction
// stops the worker): a stop during the unload still finds it.
class LeftOvers {
  public:
    LeftOvers() = default;
    LeftOvers(const LeftOvers&) = delete;
    LeftOvers& operator=(const LeftOvers&) = delete;
    // At unload or exit: the requests that ended are freed, the others left to the C library.
    ~LeftOvers() {
        freeEnded();
        for (std::unique_ptr<LookupRequest>& running : requests_) leaveForGood(running.release());
    }

    void add(std::unique_ptr<LookupRequest> request) {
        const std::lock_guard<std::mutex> lock(lock_);
        freeEndedLocked();
        requests_.push_back(std::move(request));
    }

    void freeEnded() {
        const std::lock_guard<std::mutex> lock(lock_);
        freeEndedLocked();
    }

  private:
    void freeEndedLocked() {
        std::erase_if(requests_, [](const std::unique_ptr<LookupRequest>& request) {
            return request->ended();
        });
    }

    // The block is the C library's to write into until its request ends; nothing of ours will
    // free it then, by design. The leak checker is told so.
    static void leaveForGood([[maybe_unused]] LookupRequest* request) {
#if defined(WSBRIDGE_LEAK_CHECKER)
        __lsan_ignore_object(request);
#endif
    }

    std::mutex lock_;
    std::vector<std::unique_ptr<LookupRequest>> requests_;
};

LeftOvers leftOvers __attribute__((init_priority(101)));

// An address literal, converted without a lookup; null when host is a name.
AddressList literalAddresses(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
        return nullptr;
    }
    return AddressList(list);
}

bool anyRaised(std::initializer_list<const WakeEvent*> events) {
    return std::any_of(events.begin(), events.end(),
                       [](const WakeEvent* event) { return event->raised(); });
}

// Walks away from a request: one still queued is taken back, one that ended is freed, one under
// way is left to the C library.
void giveUp(std::unique_ptr<LookupRequest> request) {
    if (::gai_cancel(&request->request) == EAI_NOTCANCELED) leftOvers.add(std::move(request));
}

}  // namespace

LookupResult lookUpHost(const std::string& host, std::uint16_t port,
                        std::initializer_list<const WakeEvent*> abandon, Deadline deadline) {
    LookupResult result;
    result.addresses = literalAddresses(host, port);
    if (result.addresses) return result;
    leftOvers.freeEnded();

    auto request = std::make_unique<LookupRequest>(host, port);
    gaicb* requests[] = {&request->request};
    // No notification: the C library's thread then runs none of our code.
    if (::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) {
        result.error = ERROR_WINHTTP_NAME_NOT_RESOLVED;  // no thread or memory for it
        return result;
    }
    // Each pass waits at most one slice, so the loop ends by the deadline.
    for (;;) {
        if (request->ended()) break;
        if (anyRaised(abandon)) {
            giveUp(std::move(request));
            result.error = ERROR_WINHTTP_OPERATION_CANCELLED;
            return result;
        }
        const Deadline now = Clock::now();
        if (now >= deadline) {
            giveUp(std::move(request));
            result.error = ERROR_WINHTTP_NAME_NOT_RESOLVED;  // as an unanswered lookup always was
            return result;
        }
        const auto slice = std::min<Clock::duration>(abandonCheckInterval, deadline - now);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(slice);
        const timespec wait{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(slice - seconds).count())};
        const gaicb* const waitFor[] = {&request->request};
        ::gai_suspend(waitFor, 1, &wait);  // returns early when the request ends
    }
    if (::gai_error(&request->request) != 0) {
        result.error = ERROR_WINHTTP_NAME_NOT_RESOLVED;
        return result;
    }
    result.addresses.reset(std::exchange(request->request.ar_result, nullptr));
    return result;
}

}  // namespace wsbridge::transport

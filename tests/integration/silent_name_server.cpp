#include "silent_name_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace integration {
namespace {

constexpr std::uint16_t nameServerPort = 53;
// The reader wakes this often to see whether it should stop; it lives no longer than lifetime.
constexpr int pollMilliseconds = 50;
constexpr auto lifetime = std::chrono::minutes(5);
constexpr std::size_t headerSize = 12;  // RFC 1035 4.1.1

// The question's name (RFC 1035 4.1.2: length-prefixed labels up to a zero length), dotted.
std::string questionName(const char* message, std::size_t size) {
    std::string name;
    for (std::size_t at = headerSize; at < size;) {
        const auto length = static_cast<unsigned char>(message[at]);
        if (length == 0 || at + 1 + length > size) break;
        if (!name.empty()) name += '.';
        name.append(message + at + 1, length);
        at += 1 + length;
    }
    return name;
}

}  // namespace

SilentNameServer::SilentNameServer() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(nameServerPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure socket_ stays -1, so listening() is false and no reader thread starts.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "the silent name server cannot listen on 127.0.0.1:53";
        if (fd >= 0) ::close(fd);
        return;
    }
    socket_ = fd;
    // socket_ is set before the thread starts, because the thread reads it.
    reader_ = std::thread([this] { swallow(); });
}

SilentNameServer::~SilentNameServer() {
    stopping_ = true;
    // The thread is joined before the socket is closed, so it never polls a closed descriptor.
    if (reader_.joinable()) reader_.join();
    if (socket_ >= 0) ::close(socket_);
}

std::vector<SilentNameServer::Clock::time_point> SilentNameServer::queriesFor(
    const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<Clock::time_point> arrivals;
    for (const Query& query : queries_) {
        if (query.name == name) arrivals.push_back(query.arrived);
    }
    return arrivals;
}

void SilentNameServer::swallow() {
    const auto end = Clock::now() + lifetime;
    std::array<char, 2048> query{};
    while (!stopping_ && Clock::now() < end) {
        pollfd readable{socket_, POLLIN, 0};
        // A timeout or a poll error just loops back to check stopping_ and the lifetime.
        if (::poll(&readable, 1, pollMilliseconds) <= 0) continue;
        const ssize_t got = ::recv(socket_, query.data(), query.size(), 0);
        // A failed receive is skipped and not recorded.
        if (got < 0) continue;
        std::string name = questionName(query.data(), static_cast<std::size_t>(got));
        std::lock_guard<std::mutex> lock(lock_);
        queries_.push_back({Clock::now(), std::move(name)});
    }
}

std::string silentResolverConfig() {
    return "nameserver 127.0.0.1\noptions timeout:" + std::to_string(queryTimeout.count()) +
           " attempts:" + std::to_string(queryAttempts) + "\n";
}

}  // namespace integration

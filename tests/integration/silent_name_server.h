// A name server that hears every query and answers none, as a resolver sees a name server that is
// down or a network that drops its packets: a lookup sent to it goes on until the resolver's own
// time-outs end it. It listens on UDP 127.0.0.1:53, so it is run inside the test network
// (test_network.h), whose /etc/resolv.conf names it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace integration {

class SilentNameServer {
  public:
    using Clock = std::chrono::steady_clock;

    // Fails the calling test (and listens nowhere) when the port cannot be bound.
    SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    ~SilentNameServer();

    bool listening() const { return socket_ >= 0; }
    // When each query for `name` arrived, in order. (A lookup left behind by an earlier test may
    // still ask for its own name.)
    std::vector<Clock::time_point> queriesFor(const std::string& name);

  private:
    void swallow();

    int socket_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    struct Query {
        Clock::time_point arrived;
        std::string name;
    };
    std::vector<Query> queries_;  // guarded by lock_
    std::thread reader_;
};

// The resolver configuration that sends every query to the silent server: each query waits
// queryTimeout for an answer and is tried queryAttempts times, so that the C library gives up on
// a name after queryTimeout * queryAttempts.
inline constexpr auto queryTimeout = std::chrono::seconds(5);
inline constexpr int queryAttempts = 3;
std::string silentResolverConfig();

}  // namespace integration

// Drives the connections opened by id over the fake transport: each test's connections are
// closed after it, and each host name gets receives of its own (fake::Script::receivesByHost).
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake/bridge_fixture.h"

class FamilyTest : public BridgeTest {
  public:
    // A message read whole, with its type; {-1, ""} when none was queued.
    struct Read {
        int type;
        std::string bytes;
        bool operator==(const Read&) const = default;
    };

  protected:
    void TearDown() override {
        fake().releaseHandshake();
        for (const std::int32_t id : opened_) WsClose(id);
        BridgeTest::TearDown();
    }

    // Opens a connection to `host` and remembers it for the tear-down; returns WsOpen's result.
    std::int32_t open(const char16_t* host, const char16_t* options = nullptr,
                      const char16_t* headers = nullptr) {
        const std::int32_t id = WsOpen(host, 443, u"/feed", 1, headers, options);
        if (id > 0) opened_.push_back(id);
        return id;
    }

    // A script in which each of `hosts` takes only its own receives (none yet: they block).
    static fake::Script scriptFor(std::initializer_list<const char16_t*> hosts) {
        fake::Script script;
        for (const char16_t* host : hosts) script.receivesByHost[host] = {};
        return script;
    }

    static bool waitForStatusOf(std::int32_t id, int status,
                                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (WsStatus(id) != status) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Waits (bounded) until the connection has ended: its close status is known. (Its status alone
    // cannot tell: right after WsOpen it may still read 0.)
    static bool waitForEnd(std::int32_t id,
                           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (WsCloseStatus(id, nullptr, 0) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Waits (bounded) until the connection has received into its first receive.
    static bool waitUntilReceiving(std::int32_t id) {
        return waitForStatusOf(id, WS_STATUS_CONNECTED) &&
               fake().waitUntil([](const fake::Record& r) { return r.receiveCalls > 0; });
    }

    static Read readNext(std::int32_t id) {
        const int length = WsNextLength(id);
        if (length < 0) return {-1, ""};
        const int type = WsNextType(id);
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
        const int read = WsRead(id, buffer.data(), static_cast<int>(buffer.size()));
        return {type, std::string(buffer.data(), static_cast<std::size_t>(read))};
    }

    static std::string errorOf(std::int32_t id) {
        char buffer[600];
        const int length = WsError(id, buffer, sizeof buffer);
        return length < 0 ? std::string("<unknown>") : std::string(buffer, length);
    }

    std::vector<std::int32_t> opened_;
};

// Connections opened by id under concurrent use: threads send, wait, read and observe ids while
// others close them and open new ones. Every call must give a result its contract allows, a
// message read on an id must be one sent on that id, and nothing may crash or hang (and, under
// TSan, race). Bounded in count and time; sanitized builds run 1/10 of the cycles.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "family_client.h"
#include "loopback_server.h"

using namespace integration;
using namespace reliability;

namespace {

// Echoes every text and binary frame, answers the close. Without Nagle's algorithm: the answer
// to a close right after echoes would otherwise wait for the client's delayed ACK (40 ms).
void echoUntilClose(ServerConnection& connection) {
    const int noDelay = 1;
    setsockopt(connection.fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (!connection.acceptUpgrade()) return;
    while (std::optional<ClientFrame> received = connection.readFrame(30s)) {
        if (received->opcode == opClose) {
            connection.send(frame(opClose, received->payload));
            break;
        }
        if (received->opcode == opText || received->opcode == peers::opBinary) {
            if (!connection.send(frame(received->opcode, received->payload))) break;
        }
    }
    connection.waitForClientEnd();
}

constexpr std::size_t slotCount = 8;
constexpr auto runLimit = 60s;

TEST(FamilyStressTest, ThreadsUseIdsWhileOthersCloseAndReopenThem) {
    LoopbackServer server(echoUntilClose);
    const std::u16string host = utf16("127.0.0.1");
    const int reopenings = scaled(3'000);
    std::array<std::atomic<std::int32_t>, slotCount> slots{};
    const auto openOne = [&] {
        return WsOpen(host.c_str(), server.port(), u"/", 0, nullptr, u"binary=1");
    };
    for (auto& slot : slots) slot = openOne();
    const auto deadline = std::chrono::steady_clock::now() + runLimit;
    std::atomic<bool> stop{false};
    std::atomic<int> badResults{0};
    std::atomic<int> foreignMessages{0};
    std::atomic<std::uint64_t> messagesRead{0};

    // Each user sends "<id>:<n>" on the id it picked; the echo must come back on that id only.
    const auto use = [&](unsigned seed) {
        std::vector<char> buffer(64);
        for (unsigned n = seed; !stop; n += 7) {
            const std::int32_t id = slots[n % slotCount].load();
            const std::string text = std::to_string(id) + ":" + std::to_string(n);
            const int sent = n % 3 ? WsSendText(id, text.data(), static_cast<int>(text.size()))
                                   : WsSendBinary(id, text.data(), static_cast<int>(text.size()));
            const int status = WsStatus(id);
            const int waited = WsWait(&id, 1, static_cast<int>(n % 2));
            const int type = WsNextType(id);
            const int read = WsRead(id, buffer.data(), static_cast<int>(buffer.size()));
            char reason[124];
            const int code = WsCloseStatus(id, reason, sizeof reason);
            if (sent < 0 || sent > 1 || status < -1 || status > 3 ||
                (waited != 0 && waited != id) || type < -1 || type > 2 || read < -1 ||
                read >= static_cast<int>(buffer.size()) || code < -1) {
                ++badResults;
            }
            if (read > 0) {
                ++messagesRead;
                const std::string prefix = std::to_string(id) + ":";
                if (std::string(buffer.data(), static_cast<std::size_t>(read)).rfind(prefix, 0) !=
                    0) {
                    ++foreignMessages;
                }
            }
        }
    };
    // One thread waits on every slot at once, with what it finds read by others meanwhile.
    const auto waitOnAll = [&] {
        while (!stop) {
            std::array<std::int32_t, slotCount> ids{};
            for (std::size_t i = 0; i < slotCount; ++i) ids[i] = slots[i].load();
            const int result = WsWait(ids.data(), slotCount, 5);
            if (result < 0 ||
                (result > 0 && std::find(ids.begin(), ids.end(), result) == ids.end())) {
                ++badResults;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 3; ++t) threads.emplace_back(use, t);
    threads.emplace_back(waitOnAll);

    int reopened = 0;
    for (; reopened < reopenings && std::chrono::steady_clock::now() < deadline; ++reopened) {
        const std::int32_t old = slots[reopened % slotCount].exchange(openOne());
        if (WsClose(old) != 1) ++badResults;
        if (reopened % 50 == 0) std::this_thread::sleep_for(1ms);  // let some connect and echo
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    for (auto& slot : slots) EXPECT_EQ(WsClose(slot.load()), 1);

    EXPECT_EQ(reopened, reopenings) << "bounded by time before the count was reached";
    EXPECT_EQ(badResults.load(), 0);
    EXPECT_EQ(foreignMessages.load(), 0) << "a message read on an id it was not sent on";
    EXPECT_GT(messagesRead.load(), 0u);
    EXPECT_TRUE(server.waitForClientsEnded(server.accepted(), 30s))
        << "every connection the server accepted was ended by the client";
}

}  // namespace

// The table of connections by id on its own: ids are never reused, a place still in use is not
// given to a new id, a connection found stays whole while another thread takes it out, exactly
// one remover gets it, and the unload revokes what is only reserved. The lookups take no lock, so
// the last test races them against removal and reopening (run under TSan by `./dev sanitize
// thread`).
#include "bridge/connection_table.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using wsbridge::Connection;
using wsbridge::ConnectionTable;
using wsbridge::maxOpenConnections;

// Opens a place as WsOpen does: reserve, then publish.
std::int32_t openOne(ConnectionTable& table, std::shared_ptr<Connection>* made = nullptr) {
    const std::int32_t id = table.reserve();
    if (id == 0) return 0;
    auto connection = std::make_shared<Connection>();
    EXPECT_TRUE(table.publish(id, connection));
    if (made) *made = connection;
    return id;
}

TEST(ConnectionTableTest, IdsGrowAreNeverReusedAndATakenPlaceIsSkipped) {
    auto table = std::make_unique<ConnectionTable>();
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < maxOpenConnections; ++i) ids.push_back(openOne(*table));
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), static_cast<std::int32_t>(maxOpenConnections));
    EXPECT_EQ(table->reserve(), 0) << "full";
    EXPECT_EQ(table->reserve(), 0) << "trying again uses up no id";

    // The place of id 5 is free again once it is closed; the next id that maps to it is 1029.
    // A call still holding id 9 keeps its place taken after the remove.
    ASSERT_NE(table->remove(5), nullptr);
    ConnectionTable::Held stillInside = table->find(9);
    ASSERT_TRUE(stillInside);
    ASSERT_NE(table->remove(9), nullptr);
    EXPECT_FALSE(table->find(9)) << "unknown at once, held or not";
    EXPECT_EQ(openOne(*table), 1029);
    EXPECT_EQ(table->reserve(), 0) << "id 9's place is still in use";
    stillInside = {};
    EXPECT_EQ(openOne(*table), 1033) << "id 9's place, under a new id";

    for (const std::int32_t unknown : {0, -1, 5, 9, 1025, 1 << 30}) {
        EXPECT_FALSE(table->find(unknown)) << unknown;
        EXPECT_EQ(table->remove(unknown), nullptr) << unknown;
    }
}

TEST(ConnectionTableTest, AFoundConnectionOutlivesItsRemovalAndOnlyOneRemoverGetsIt) {
    auto table = std::make_unique<ConnectionTable>();
    std::shared_ptr<Connection> made;
    const std::int32_t id = openOne(*table, &made);
    std::weak_ptr<Connection> watched = made;
    made.reset();

    ConnectionTable::Held held = table->find(id);
    ASSERT_TRUE(held);
    std::shared_ptr<Connection> removed = table->remove(id);
    EXPECT_EQ(removed.get(), &*held);
    EXPECT_EQ(table->remove(id), nullptr) << "a second remover gets nothing";
    removed.reset();
    EXPECT_FALSE(watched.expired()) << "the call that found it still holds it";
    held = {};
    EXPECT_TRUE(watched.expired()) << "and lets it go when it returns";
}

TEST(ConnectionTableTest, AReservationIsUnknownUntilPublishedAndTheUnloadRevokesIt) {
    auto table = std::make_unique<ConnectionTable>();
    const std::int32_t open = openOne(*table);
    const std::int32_t reserved = table->reserve();
    ASSERT_GT(reserved, open);
    EXPECT_FALSE(table->find(reserved));
    EXPECT_EQ(table->remove(reserved), nullptr);

    const auto all = table->removeAll();
    EXPECT_EQ(all.size(), 1U) << "only the published one";
    EXPECT_FALSE(table->publish(reserved, std::make_shared<Connection>()));
    EXPECT_FALSE(table->find(open));
    EXPECT_FALSE(table->find(reserved));

    // A released reservation frees its place, and its id is not given out again.
    const std::int32_t next = table->reserve();
    table->release(next);
    EXPECT_GT(openOne(*table), next);
}

// Readers look ids up and check they get the connection published under that id (its port field
// carries the id here), while another thread removes connections and opens new ones in their
// places. Bounded in count and time.
TEST(ConnectionTableTest, LookupsRacingRemovalAndReopeningFindOnlyTheirOwnConnection) {
    constexpr std::size_t places = 16;
    constexpr int reopenings = 20'000;
    constexpr auto limit = std::chrono::seconds(30);
    auto table = std::make_unique<ConnectionTable>();
    std::array<std::atomic<std::int32_t>, places> current{};
    const auto openAt = [&](std::size_t place) {
        const std::int32_t id = table->reserve();
        ASSERT_GT(id, 0);
        auto connection = std::make_shared<Connection>();
        connection->serverPort = id;
        ASSERT_TRUE(table->publish(id, connection));
        current[place] = id;
    };
    for (std::size_t place = 0; place < places; ++place) openAt(place);

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<std::uint64_t> found{0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::thread> readers;
    for (unsigned r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            for (std::size_t i = r; !stop; ++i) {
                const std::int32_t id = current[i % places];
                const ConnectionTable::Held held = table->find(id);
                if (!held) continue;
                ++found;
                // Under ASan a connection freed while held shows here too.
                if (held->serverPort != id) ++wrong;
            }
        });
    }
    for (int i = 0; i < reopenings && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::size_t place = static_cast<std::size_t>(i) % places;
        EXPECT_NE(table->remove(current[place]), nullptr);
        openAt(place);
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(found.load(), 0U);
}

}  // namespace

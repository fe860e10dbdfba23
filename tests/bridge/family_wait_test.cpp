// WsWait over several connections opened by id: list order, the answers that come at once, what
// wakes a waiter, and several threads waiting on overlapping lists.
#include <time.h>

#include <future>

#include "tests/fake/family_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr auto promptly = 5s;  // generous: only a hang fails

class FamilyWaitTest : public FamilyTest {
  protected:
    // Two connections, to a.test and b.test, each waiting in its first receive.
    void openTwo() {
        fake().reset(scriptFor({u"a.test", u"b.test"}));
        a_ = open(u"a.test");
        b_ = open(u"b.test");
        ASSERT_TRUE(waitForStatusOf(a_, WS_STATUS_CONNECTED));
        ASSERT_TRUE(waitForStatusOf(b_, WS_STATUS_CONNECTED));
        ASSERT_TRUE(fake().waitUntil([](const fake::Record& r) { return r.receiveCalls >= 2; }));
    }

    // Starts WsWait on its own thread; returns once the call is under way (it may not sleep yet:
    // every case below is correct whether the event comes before or after it sleeps).
    static std::future<std::int32_t> waitOn(std::vector<std::int32_t> ids, int timeoutMs = -1) {
        return std::async(std::launch::async, [ids = std::move(ids), timeoutMs] {
            return WsWait(ids.data(), static_cast<std::int32_t>(ids.size()), timeoutMs);
        });
    }

    static std::int32_t resultOf(std::future<std::int32_t>& waiting) {
        if (waiting.wait_for(promptly) != std::future_status::ready) return -100;  // hangs
        return waiting.get();
    }

    static double threadCpuSeconds() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }

    std::int32_t a_ = 0;
    std::int32_t b_ = 0;
};

TEST_F(FamilyWaitTest, ArgumentsAndAnswersThatComeAtOnce) {
    openTwo();
    const std::int32_t ids[] = {a_, b_};
    EXPECT_EQ(WsWait(nullptr, 1, 0), -1);
    EXPECT_EQ(WsWait(ids, -1, 0), -1);
    EXPECT_EQ(WsWait(nullptr, 0, -1), 0) << "count 0: at once";
    EXPECT_EQ(WsWait(ids, 2, 0), 0) << "timeout 0 never blocks";
    // The time-out is honoured by sleeping, not spinning.
    const auto start = std::chrono::steady_clock::now();
    const double cpuBefore = threadCpuSeconds();
    EXPECT_EQ(WsWait(ids, 2, 300), 0);
    const double cpu = threadCpuSeconds() - cpuBefore;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_LT(cpu, 0.05) << cpu << " s of CPU in a 300 ms wait";

    // Both have a message: the first in list order, whichever came first.
    fake().pushReceiveFor(u"b.test", fake::text("b"));
    ASSERT_EQ(WsWait(&b_, 1, 5000), b_);
    fake().pushReceiveFor(u"a.test", fake::text("a"));
    ASSERT_EQ(WsWait(&a_, 1, 5000), a_);
    EXPECT_EQ(WsWait(ids, 2, 0), a_);
    const std::int32_t reversed[] = {b_, a_};
    EXPECT_EQ(WsWait(reversed, 2, 0), b_);
    ASSERT_EQ(readNext(a_), (Read{1, "a"}));
    EXPECT_EQ(WsWait(ids, 2, -1), b_);

    // Once every listed connection has ended (or is unknown) with nothing queued: 0 at once,
    // without a time limit too. An ended connection's queued message is still returned.
    fake().pushReceiveFor(u"a.test", fake::closeBuffer());
    ASSERT_TRUE(waitForEnd(a_));
    WsClose(b_);
    const std::int32_t endedAndUnknown[] = {a_, b_, 1 << 30};
    EXPECT_EQ(WsWait(endedAndUnknown, 3, -1), 0);
}

TEST_F(FamilyWaitTest, AMessageAnEndOrACloseOnAnotherThreadWakesTheWaiter) {
    struct Wake {
        const char* name;
        std::function<void(std::int32_t a, std::int32_t b)> act;
        bool returnsB;  // else 0
    };
    const Wake wakes[] = {
        {"a message", [](auto, auto) { fake().pushReceiveFor(u"b.test", fake::text("m")); }, true},
        {"a server close",
         [](auto, auto) { fake().pushReceiveFor(u"b.test", fake::closeBuffer()); }, false},
        {"a receive failure",
         [](auto, auto) { fake().pushReceiveFor(u"b.test", fake::failure(12030)); }, false},
        {"WsClose", [](auto, std::int32_t b) { WsClose(b); }, false},
    };
    for (const Wake& wake : wakes) {
        SCOPED_TRACE(wake.name);
        openTwo();
        auto waiting = waitOn({a_, b_});
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "nothing yet";
        wake.act(a_, b_);
        EXPECT_EQ(resultOf(waiting), wake.returnsB ? b_ : 0);
        EXPECT_EQ(WsStatus(a_), WS_STATUS_CONNECTED) << "the other one goes on";
        WsClose(a_);
        WsClose(b_);
    }
}

TEST_F(FamilyWaitTest, ThreadsOnOverlappingListsAllWake) {
    openTwo();
    constexpr int threads = 4;
    std::vector<std::future<std::int32_t>> onBoth;
    std::vector<std::future<std::int32_t>> onA;
    for (int i = 0; i < threads; ++i) {
        onBoth.push_back(waitOn({a_, b_}));
        onA.push_back(waitOn({b_, a_}));
    }
    std::this_thread::sleep_for(20ms);  // most of them asleep; the rest see the message at once
    fake().pushReceiveFor(u"a.test", fake::text("one"));
    for (auto& waiting : onBoth) EXPECT_EQ(resultOf(waiting), a_);
    for (auto& waiting : onA) EXPECT_EQ(resultOf(waiting), a_);
}

TEST_F(FamilyWaitTest, NoWakeUpIsMissedWhenMessagesRaceTheWait) {
    openTwo();
    constexpr int rounds = 300;
    const std::int32_t ids[] = {a_, b_};
    for (int round = 0; round < rounds; ++round) {
        const char16_t* host = round % 2 ? u"a.test" : u"b.test";
        const std::int32_t expected = round % 2 ? a_ : b_;
        auto sender = std::async(std::launch::async, [host, round] {
            fake().pushReceiveFor(host, fake::text(std::to_string(round)));
        });
        ASSERT_EQ(WsWait(ids, 2, 10'000), expected) << "round " << round;
        ASSERT_EQ(readNext(expected), (Read{1, std::to_string(round)}));
        sender.get();
    }
}

}  // namespace

/*
 * Checks the in-process side of the remote API: the bounded broadcast channel, shared snapshot
 * builds, the gate on meter events, the JSON envelope around events, and the client list. Tests
 * subscribe first, send, then empty the receiver with drain and compare whole strings, so order
 * and exact text are both pinned. The gate tests run on a step clock they move by hand, so no real
 * time has to pass. The shared-build test is the one that starts threads, and it orders them with
 * a mutex and condition variable rather than sleeps.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/broadcast.hpp"
#include "remote/hub.hpp"
#include "support.hpp"

namespace {

using namespace bnk;
using namespace bnk::remote;
using namespace std::chrono_literals;

SharedText text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// try_recv has three outcomes: a loss count, a message, or neither, and the last one ends the
// loop. A loss report is followed by the messages still held, so stopping there would miss them.
// Counts are added to what lost already holds, so the caller must start it at zero.
std::vector<std::string> drain(BroadcastReceiver& rx, std::uint64_t* lost = nullptr) {
    std::vector<std::string> out;
    for (;;) {
        auto item = rx.try_recv();
        if (item.lost) {
            if (lost) *lost += item.lost;
            continue;
        }
        if (!item.message) break;
        out.push_back(*item.message);
    }
    return out;
}

TEST(Broadcast, NobodyListeningDropsLateSubscribersSeeOnlyNewMessages) {
    BroadcastChannel ch(4);
    // send returns how many receivers the text reached. With none it is dropped, not kept for the
    // next subscriber, so "early" is missing from both lists below.
    EXPECT_EQ(ch.send(text("early")), 0u);
    auto a = ch.subscribe();
    EXPECT_EQ(ch.send(text("one")), 1u);
    auto b = ch.subscribe();
    EXPECT_EQ(ch.send(text("two")), 2u);
    EXPECT_EQ(drain(*a), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(drain(*b), (std::vector<std::string>{"two"}));
    // Letting go of the handle is what unsubscribes; the count falls from 2 to 1.
    b.reset();
    EXPECT_EQ(ch.receiver_count(), 1u);
}

TEST(Broadcast, SlowReceiverLosesTheOldestAndIsToldHowMany) {
    BroadcastChannel ch(3);
    auto slow = ch.subscribe();
    auto fast = ch.subscribe();
    for (int i = 0; i < 5; ++i) {
        ch.send(text(std::to_string(i)));
        // Emptying one receiver must not consume anything for the other, so slow still builds up
        // its own backlog.
        drain(*fast);
    }
    std::uint64_t lost = 0;
    // Capacity 3 and five texts: "0" and "1" are pushed out, "2" to "4" remain, and the loss is
    // reported as 2.
    EXPECT_EQ(drain(*slow, &lost), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(lost, 2u);
}

TEST(Broadcast, TextsAreSharedNotCopiedAndNotifyFires) {
    BroadcastChannel ch(8);
    int pokes = 0;
    auto a = ch.subscribe([&] { ++pokes; });
    auto b = ch.subscribe();
    auto msg = text("x");
    ch.send(msg);
    // The callback has run by the time send returns, once for the one message.
    EXPECT_EQ(pokes, 1);
    // Pointers are compared because equal text would also pass if the channel had made a copy.
    EXPECT_EQ(a->try_recv().message.get(), msg.get());
    EXPECT_EQ(b->try_recv().message.get(), msg.get());
}

// Calls that come while a snapshot is being built share the next one, which begins after
// they came: a burst costs two builds, not one a call, and nobody gets a snapshot begun
// before it asked. Calls one after another each get a build of their own.
TEST(SharedBuild, CallsDuringABuildShareTheNextOneAndNoneGetsAnOlderOne) {
    SharedBuild shared;
    std::mutex m;
    std::condition_variable cv;
    bool first_may_end = false;
    int builds = 0;
    // The number a build returns tells which build a caller got. Build 1 blocks until it is let
    // go, and its wait releases m, so the test can read builds and later builds can enter.
    auto build = [&]() -> ApiResult {
        std::unique_lock lk(m);
        const int n = ++builds;
        cv.notify_all();
        if (n == 1) cv.wait(lk, [&] { return first_may_end; });
        return nlohmann::json(n);
    };
    std::thread first([&] { EXPECT_EQ(shared.get(build).value(), 1); });
    {
        // Build 1 must have begun before the later threads start, or one of them could take its
        // place and rightly get 1.
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return builds == 1; });
    }
    // Asked while the first is being built: none may have it.
    constexpr int kLater = 12;
    // Sized before the threads start, so each writes its own slot without a lock and nothing is
    // reallocated.
    std::vector<int> got(kLater, 0);
    std::vector<std::thread> later;
    for (int i = 0; i < kLater; ++i)
        later.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = shared.get(build).value().get<int>(); });
    while (shared.waiting() < kLater) std::this_thread::yield();
    {
        // Build 1 is let go after all twelve calls are counted as waiting. Released sooner, a slow
        // thread could arrive once build 2 had begun and need a third.
        std::lock_guard g(m);
        first_may_end = true;
        cv.notify_all();
    }
    // After these joins no other thread touches got or builds, so both are read without the lock.
    first.join();
    for (auto& t : later) t.join();
    for (int v : got) EXPECT_EQ(v, 2);
    EXPECT_EQ(builds, 2);
    // One after another, each its own build.
    const int before = builds;
    // With no build under way there is nothing to share: before is 2, so the two calls give 3 and
    // 4.
    EXPECT_EQ(shared.get(build).value(), before + 1);
    EXPECT_EQ(shared.get(build).value(), before + 2);
}

TEST(MetersGate, FirstOfBurstPassesThenEveryHundredMilliseconds) {
    test::StepClock clock;
    ApiChannels ch;
    ch.meters.clock = &clock;
    auto rx = ch.events.subscribe();
    // 0 ms passes, 40 ms dropped, 110 ms passes; other names never gated.
    forward_event_text(ch, "engine:meters", "1");
    clock.now += 40ms;
    forward_event_text(ch, "engine:meters", "2");
    for (int i = 0; i < 5; ++i) broadcast_api_event(ch, "engine:status", nlohmann::json{{"i", i}});
    // Now 110 ms after the event that passed. The one dropped at 40 ms must not restart the
    // interval, or these 70 ms would be too short.
    clock.now += 70ms;
    broadcast_api_event(ch, "engine:meters", 3);
    const auto got = drain(*rx);
    // One meter, five status events and one more meter make 7; payload 2 is the one missing.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], R"({"type":"event","name":"engine:meters","payload":1})");
    EXPECT_EQ(got[6], R"({"type":"event","name":"engine:meters","payload":3})");
}

TEST(MetersGate, MetersWithoutAnyClientStillRestartTheInterval) {
    test::StepClock clock;
    ApiChannels ch;
    ch.meters.clock = &clock;
    forward_event_text(ch, "engine:meters", "1");  // nobody listens, the gate still moves
    auto rx = ch.events.subscribe();
    clock.now += 50ms;
    // 50 ms after an event nobody received, still inside the interval, so the new subscriber gets
    // nothing.
    forward_event_text(ch, "engine:meters", "2");
    EXPECT_TRUE(drain(*rx).empty());
    // A clock that steps back counts as no time passed.
    clock.now -= 80ms;
    // The clock now reads 30 ms before the first event. That negative gap must not turn into a
    // huge unsigned one, which would open the gate.
    forward_event_text(ch, "engine:meters", "3");
    EXPECT_TRUE(drain(*rx).empty());
}

TEST(EventFanOut, ValuesComeOutInKeyOrderTextsAsEmitted) {
    ApiChannels ch;
    auto rx = ch.events.subscribe();
    // A parsed object keeps its keys sorted, so "a" comes first; the text route below puts the
    // payload in as it stands, without parsing it.
    broadcast_api_event(ch, "mixer:state", nlohmann::json::parse(R"({"b":1,"a":2})"));
    forward_event_text(ch, "mixer:state", R"({"b":1,"a":2})");
    EXPECT_EQ(drain(*rx), (std::vector<std::string>{R"({"type":"event","name":"mixer:state","payload":{"a":2,"b":1}})",
                                                    R"({"type":"event","name":"mixer:state","payload":{"b":1,"a":2}})"}));
}

TEST(EventFanOut, ReactiveFramesOnlyForSubscribers) {
    ApiChannels ch;
    auto events = ch.events.subscribe();
    // The two channels count their receivers apart: a listener on events does not make the
    // reactive sink wanted.
    EXPECT_EQ(reactive_sink_has_listeners(ch), 0u);
    // Sent while nobody listens, so 0.5 must not turn up later in the new receiver.
    send_reactive_frame(ch, nlohmann::json{{"level", 0.5}});
    auto rx = ch.reactive.subscribe();
    EXPECT_EQ(reactive_sink_has_listeners(ch), 1u);
    send_reactive_frame(ch, nlohmann::json{{"level", 0.25}});
    EXPECT_EQ(drain(*rx), (std::vector<std::string>{R"({"type":"event","name":"reactive","payload":{"level":0.25}})"}));
    EXPECT_TRUE(drain(*events).empty());
}

TEST(ClientList, ChangesReachTheCallbackAndRemovalFiresTheCloseSignal) {
    auto hub = ApiHub::create(std::make_shared<ApiContext>(), std::string(64, 'a'), "remote");
    std::vector<std::vector<ApiClient>> seen;
    // Set before the first client is added, so each change is recorded. The callback gets the
    // whole current list, copied here because it is passed by reference.
    hub->clients->on_change = [&](const std::vector<ApiClient>& c) { seen.push_back(c); };
    auto s1 = std::make_shared<CloseSignal>();
    auto s2 = std::make_shared<CloseSignal>();
    add_api_client(*hub, {{1, "192.168.1.20:5000", "phone", "t1"}, s1});
    add_api_client(*hub, {{2, "[::1]:6000", "", "t2"}, s2});
    int watched = 0;
    s2->watch([&] { ++watched; });
    remove_api_client(*hub, 2);
    EXPECT_TRUE(s2->fired());
    EXPECT_EQ(watched, 1);
    EXPECT_FALSE(s1->fired());
    // Two additions and one removal give lists of 1, 2 and 1 clients.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].size(), 2u);
    EXPECT_EQ(seen[2].size(), 1u);
    EXPECT_EQ(api_clients_text(seen[1]),
              R"([{"id":1,"peer":"192.168.1.20:5000","userAgent":"phone","connectedAt":"t1"},)"
              R"({"id":2,"peer":"[::1]:6000","userAgent":"","connectedAt":"t2"}])");
    close_all_api_clients(*hub);
    EXPECT_TRUE(s1->fired());
    // A watcher set after the signal fired runs at once.
    int late = 0;
    s1->watch([&] { ++late; });
    EXPECT_EQ(late, 1);
}

}  // namespace

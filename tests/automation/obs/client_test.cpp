#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "automation/obs/fake_obs.hpp"
#include "automation/obs/protocol.hpp"
#include "automation/obs/support.hpp"
#include "platform/sim/sim_clock.hpp"
#include "support/log_capture.hpp"

namespace bnk::automation::obs {
namespace {

using nlohmann::json;
using test::FakeObs;
using testing::Client;
using namespace std::chrono_literals;
using testing::eventually;
using Text = std::optional<std::string>;

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
    FakeObs probe;
    return probe.port();
}

TEST(ObsClient, GreetsAsksForTheStateAndForwardsRequests) {
    FakeObs obs;
    obs.set_script([](const std::string& type, const json&) -> std::optional<FakeObs::Answer> {
        if (type == "GetCurrentProgramScene") return FakeObs::Answer{true, {}, {{"sceneName", "Intro"}}};
        if (type == "GetSceneList")
            return FakeObs::Answer{true, {}, {{"scenes", {{{"sceneName", "A"}, {"sceneIndex", 0}}, {{"sceneName", "C"}, {"sceneIndex", 2}}, {{"sceneName", "B"}, {"sceneIndex", 1}}}}}};
        if (type == "GetInputList")
            return FakeObs::Answer{true, {}, {{"inputs", {{{"inputName", "b"}}, {{"inputName", "A"}}, {{"nope", 1}}, {{"inputName", "c"}}}}}};
        if (type == "SetCurrentProgramScene") return FakeObs::Answer{};
        if (type == "Refused") return FakeObs::Answer{false, {}, nullptr};
        if (type == "RefusedWhy") return FakeObs::Answer{false, "No source was found", nullptr};
        return FakeObs::Answer{true, {}, {{"outputActive", false}}};
    });
    Client c(obs.port());
    c.start();
    ASSERT_TRUE(eventually([&] { return c.status().connected; }));
    EXPECT_EQ(c.status().obsVersion, "5.4.2");
    ASSERT_TRUE(eventually([&] { return c.status().scene == std::optional<std::string>("Intro"); }));

    ASSERT_TRUE(obs.wait([&] { return obs.received().size() >= 4; }));
    const auto got = obs.received();
    EXPECT_EQ(got[0].dump(), R"({"d":{"eventSubscriptions":69,"rpcVersion":1},"op":1})");
    EXPECT_EQ(got[1]["d"]["requestId"], "init-scene");
    EXPECT_EQ(got[1]["d"]["requestType"], "GetCurrentProgramScene");
    EXPECT_EQ(got[2]["d"]["requestId"], "init-record");
    EXPECT_EQ(got[3]["d"]["requestId"], "init-stream");

    EXPECT_EQ(obs_scene_names(*c.state).value(), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(obs_input_names(*c.state).value(), (std::vector<std::string>{"A", "b", "c"}));
    EXPECT_TRUE(obs_request_set_scene(*c.state, "  Outro "));
    EXPECT_EQ(obs.requests().back()["requestData"], (json{{"sceneName", "Outro"}}));
    EXPECT_EQ(obs_request_set_scene(*c.state, "   ").error(), "Name the OBS scene to switch to");
    EXPECT_EQ(obs_request(*c.state, "Refused", std::nullopt).error(), "OBS refused the request");
    EXPECT_EQ(obs_request(*c.state, "RefusedWhy", std::nullopt).error(), "No source was found");
    // The forwarded ones count from 1 on this connection.
    std::vector<std::string> ids;
    for (const json& r : obs.requests())
        if (r["requestId"].get<std::string>().starts_with("bnk-")) ids.push_back(r["requestId"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"bnk-1", "bnk-2", "bnk-3", "bnk-4", "bnk-5"}));
}

TEST(ObsClient, AnswersGoBackToTheirOwnRequestersInAnyOrder) {
    FakeObs obs;
    obs.set_script([](const std::string& type, const json&) -> std::optional<FakeObs::Answer> {
        if (type == "Held") return std::nullopt;
        return FakeObs::Answer{true, {}, {{"outputActive", false}}};
    });
    Client c(obs.port());
    c.start();
    ASSERT_TRUE(eventually([&] { return c.status().connected; }));
    auto first = std::async(std::launch::async, [&] { return obs_request(*c.state, "Held", json{{"n", 1}}); });
    ASSERT_TRUE(obs.wait([&] { return obs.requests().size() == 4; }));
    auto second = std::async(std::launch::async, [&] { return obs_request(*c.state, "Held", json{{"n", 2}}); });
    ASSERT_TRUE(obs.wait([&] { return obs.requests().size() == 5; }));
    obs.answer("bnk-2", FakeObs::Answer{true, {}, {{"for", 2}}});
    obs.answer("bnk-1", FakeObs::Answer{true, {}, nullptr});
    EXPECT_EQ(second.get().value(), (json{{"for", 2}}));
    EXPECT_TRUE(first.get().value().is_null());

    // An answer that never comes: the requester gives up after 3 s; the late one is dropped.
    auto late = obs_request(*c.state, "Held", std::nullopt);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "OBS did not answer in time");
    obs.answer("bnk-3", FakeObs::Answer{});
    // An answer nobody asked for goes to the rules (and changes nothing).
    obs.answer("made-up", FakeObs::Answer{});
    EXPECT_TRUE(obs.wait([&] { return false; }, 100ms) || c.status().connected);
}

// An answer that lands while the client is still writing a long request is kept:
// OBS answers the first request while the second is only part-way out.
TEST(ObsClient, AnAnswerThatArrivesDuringAWriteIsNotLost) {
    FakeObs obs;
    obs.set_script([](const std::string& type, const json&) -> std::optional<FakeObs::Answer> {
        // Not reading meanwhile, so the long request behind it fills the socket.
        if (type == "Slow") std::this_thread::sleep_for(300ms);
        return FakeObs::Answer{true, {}, {{"type", type}}};
    });
    // The answers' 3 s run on a simulated clock: moving 15 MB through a loaded machine took
    // longer than that in real time, and what counts here is only that no answer is lost.
    auto clock = std::make_shared<platform::sim::SimClock>();
    Client c(obs.port(), clock);
    c.start();
    ASSERT_TRUE(eventually([&] { return c.status().connected; }));
    auto slow = std::async(std::launch::async, [&] { return obs_request(*c.state, "Slow", std::nullopt); });
    ASSERT_TRUE(obs.wait([&] { return obs.requests().size() == 4; }));
    const std::string filler(15 * 1024 * 1024, 'x');
    auto long_call = std::async(std::launch::async, [&] { return obs_request(*c.state, "Long", json{{"pad", filler}}); });
    const bool answered =
        long_call.wait_for(60s) == std::future_status::ready && slow.wait_for(60s) == std::future_status::ready;
    if (!answered) clock->advance(3s);  // a lost answer: the requesters give up and end
    const auto long_one = long_call.get();
    const auto first = slow.get();
    ASSERT_TRUE(answered) << "an answer was lost";
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->at("type"), "Slow");
    ASSERT_TRUE(long_one) << long_one.error();
    EXPECT_EQ(long_one->at("type"), "Long");
}

TEST(ObsClient, AuthenticatesOrSaysWhy) {
    FakeObs::Options auth;
    auth.password = "supersecretpassword";
    {
        FakeObs obs(auth);
        Client c(obs.port());
        ASSERT_TRUE(store_obs_password(*c.state, "supersecretpassword"));
        c.start();
        ASSERT_TRUE(eventually([&] { return c.status().connected; }));
        EXPECT_EQ(obs.received()[0]["d"]["authentication"], "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
    }
    {
        FakeObs obs(auth);
        Client c(obs.port());
        c.start();
        ASSERT_TRUE(eventually([&] { return c.status().error.has_value(); }));
        EXPECT_EQ(c.status().error,
                  Text("OBS asks for a password. Enter it in Settings \u203a OBS (OBS \u203a Tools \u203a WebSocket Server "
                  "Settings \u203a Show Connect Info)."));
        EXPECT_TRUE(obs.received().empty());  // no Identify went out
    }
    {
        FakeObs obs(auth);
        Client c(obs.port());
        ASSERT_TRUE(store_obs_password(*c.state, "wrong"));
        c.start();
        ASSERT_TRUE(eventually([&] { return c.status().error.has_value(); }));
        EXPECT_EQ(c.status().error, Text(obs_close_text(4009)));
    }
}

TEST(ObsClient, GreetingFailuresBecomeTheStatusError) {
    struct Case {
        std::function<void(FakeObs::Options&)> setup;
        std::string error;
    } cases[] = {
        {[](FakeObs::Options& o) { o.closeOnIdentify = 4008; }, std::string(*obs_close_text(4008))},
        {[](FakeObs::Options& o) { o.closeOnIdentify = 4010; }, std::string(*obs_close_text(4010))},
        {[](FakeObs::Options& o) { o.closeOnIdentify = 4011; }, std::string(*obs_close_text(4011))},
        {[](FakeObs::Options& o) { o.closeOnIdentify = 1008; }, "OBS closed the connection (code 1008)"},
        {[](FakeObs::Options& o) { o.wrongGreeting = true; }, "OBS did not greet as obs-websocket v5 (OBS 28 or newer is needed)"},
        // A greeting no obs-websocket sends: no hash of the password goes back to it.
        {[](FakeObs::Options& o) {
             o.password = "supersecretpassword";
             o.challenge = std::string(100 * 1024, 'A');
         },
         "OBS sent a greeting larger than 64 KiB, which obs-websocket never does; the connection was closed"},
    };
    for (auto& k : cases) {
        FakeObs::Options o;
        k.setup(o);
        FakeObs obs(o);
        Client c(obs.port());
        if (o.password) {
            ASSERT_TRUE(store_obs_password(*c.state, *o.password));
        }
        c.start();
        ASSERT_TRUE(eventually([&] { return c.status().error.has_value(); })) << k.error;
        EXPECT_EQ(c.status().error, Text(k.error));
        EXPECT_FALSE(c.status().connected);
        EXPECT_EQ(obs.identified(), 0);
    }
}

TEST(ObsClient, ClosesOnceConnectedEndTheConnection) {
    for (std::uint16_t code : {4009, 4011, 1001}) {
        FakeObs obs;
        Client c(obs.port());
        c.start();
        ASSERT_TRUE(eventually([&] { return c.status().connected; }));
        obs.close(code);
        // The error lasts only until the reconnection a second later, so a late look reads
        // what the client published.
        const Text want = code == 1001 ? Text("OBS closed the connection") : Text(obs_close_text(code));
        EXPECT_TRUE(c.published([&](const ObsStatus& st) { return st.error == want; })) << *want;
    }
}

// Time limits and back-off on the simulated clock: nothing waits in real time.
TEST(ObsClient, SilenceAndBackOffFollowTheSimulatedClock) {
    test::capture_logs();
    auto clock = std::make_shared<platform::sim::SimClock>();
    // No Hello after the handshake (the WebSocket is open), or no answer to the Identify:
    // each says which.
    struct Silence {
        std::function<void(FakeObs::Options&)> setup;
        std::function<bool(FakeObs&)> reached;
        std::string error;
    } silences[] = {
        {[](FakeObs::Options& o) { o.sayHello = false; }, [](FakeObs& f) { return f.connections() == 1; },
         "OBS opened the WebSocket connection but sent no Hello within 4 s"},
        {[](FakeObs::Options& o) { o.answerIdentify = false; },
         [](FakeObs& f) { return !f.received().empty() && f.received().back().value("op", -1) == 1; },
         "OBS greeted Brannock but did not answer its identification in time"},
    };
    for (auto& k : silences) {
        FakeObs::Options o;
        k.setup(o);
        FakeObs obs(o);
        Client c(obs.port(), clock);
        c.start();
        ASSERT_TRUE(obs.wait([&] { return k.reached(obs); })) << k.error;
        std::this_thread::sleep_for(100ms);  // a spell for a wrong time-out to show
        EXPECT_FALSE(c.status().error);  // 4 s have not passed on the clock
        clock->advance(4s);
        ASSERT_TRUE(eventually([&] { return c.status().error.has_value(); }));
        EXPECT_EQ(c.status().error, Text(k.error));
    }
    const std::uint16_t port = closed_port();
    Client c(port, clock);
    c.start();
    // The count shows whole seconds left plus one: 1 s to go reads 2 until a moment passes.
    for (std::uint64_t wait : {1, 2, 5, 10, 30, 30}) {
        ASSERT_TRUE(eventually([&] { return c.status().retryInS == std::optional<std::uint64_t>(wait + 1); })) << wait;
        clock->advance(1ms);
        EXPECT_EQ(c.status().retryInS, std::optional<std::uint64_t>(wait));
        clock->advance(std::chrono::seconds(wait) - 2ms);
        std::this_thread::sleep_for(20ms);  // a spell for an early retry to show
        EXPECT_EQ(c.status().retryInS, std::optional<std::uint64_t>(1));
        clock->advance(1ms);
    }
    EXPECT_EQ(c.status().error, Text("OBS is not running, or its WebSocket server is off (OBS \u203a Tools \u203a WebSocket "
                                     "Server Settings), at 127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(test::logged_starting("obs: OBS is not running").size(), 1u);

    // Off in the settings: no error shown, no retry, requests answered at once.
    ASSERT_TRUE(obs_configure(*c.state, false, std::nullopt, std::nullopt));
    EXPECT_FALSE(c.status().error);
    EXPECT_FALSE(c.status().retryInS);
    EXPECT_EQ(obs_request(*c.state, "GetSceneList", std::nullopt).error(),
              "The OBS connection is off. Turn it on in Settings \u203a OBS.");
}

// OBS takes the connection and never answers the WebSocket handshake: the limit on the
// clock ends the attempt with its error, and the exit ends it at once. Either way the
// handshake's own completion runs before the attempt's frame is gone (a sanitizer build
// reports its write to a dead stack frame otherwise).
TEST(ObsClient, AnUnansweredHandshakeEndsAtItsLimitOrAtTheExit) {
    for (const bool atExit : {false, true}) {
        auto clock = std::make_shared<platform::sim::SimClock>();
        FakeObs::Options silent;
        silent.answerHandshake = false;
        FakeObs obs(silent);
        Client c(obs.port(), clock);
        c.start();
        ASSERT_TRUE(obs.wait([&] { return obs.unanswered() == 1; })) << atExit;
        if (atExit) {
            obs_stop(*c.state);
            EXPECT_FALSE(c.status().error) << c.status().to_json();
        } else {
            // The request can reach the server before the client has set its limit, so the
            // clock moves on in steps until the attempt gives up.
            ASSERT_TRUE(eventually([&] {
                clock->advance(1s);
                return c.status().error.has_value();
            }));
            EXPECT_EQ(c.status().error, Text("OBS refused the WebSocket connection: no answer to the handshake within 4 s"));
        }
        EXPECT_FALSE(c.status().connected);
    }
}

// A server that fails the same way after every greeting (here: a message past the
// 16 MiB limit right after Identified) gets the whole back-off, 1, 2, 5, 10, 30 s, with
// one connection per attempt, not a new one every second or two for ever.
TEST(ObsClient, AServerThatFailsAfterEveryGreetingIsBackedOff) {
    auto clock = std::make_shared<platform::sim::SimClock>();
    FakeObs::Options o;
    o.messageAfterIdentified = 17u << 20;
    FakeObs obs(o);
    Client c(obs.port(), clock);
    c.start();
    int attempts = 0;
    for (std::uint64_t wait : {1, 2, 5, 10, 30, 30}) {
        ASSERT_TRUE(eventually([&] { return c.status().retryInS == std::optional<std::uint64_t>(wait + 1); }, 20s))
            << wait;
        ++attempts;
        EXPECT_EQ(obs.identified(), attempts);
        EXPECT_EQ(obs.connections(), attempts);
        ASSERT_TRUE(c.status().error);
        EXPECT_TRUE(c.status().error->starts_with("OBS connection lost: ")) << *c.status().error;
        // It listens, so the wait is the whole back-off and the count is when it tries again.
        EXPECT_FALSE(c.status().looking);
        clock->advance(std::chrono::seconds(wait));
    }
}

// OBS that stops and starts again: while nobody listens the client looks every second,
// so OBS listening again is connected to within a second however long the back-off had
// grown; a connection that then lasts longer than the longest wait starts it again.
TEST(ObsClient, ObsStartedAgainIsConnectedWithinASecondOfListening) {
    auto clock = std::make_shared<platform::sim::SimClock>();
    const std::uint16_t port = closed_port();
    Client c(port, clock);
    c.start();
    for (std::uint64_t wait : {1, 2, 5, 10}) {
        ASSERT_TRUE(eventually([&] { return c.status().retryInS == std::optional<std::uint64_t>(wait + 1); })) << wait;
        // The status says it is looking every second, not only counting down to the attempt.
        EXPECT_TRUE(c.status().looking) << wait;
        EXPECT_EQ(c.status().to_value()["looking"], true);
        clock->advance(std::chrono::seconds(wait));
    }
    // Deep in the fifth wait (30 s), with the client asleep in it.
    ASSERT_TRUE(eventually([&] { return c.status().retryInS == std::optional<std::uint64_t>(31) && clock->sleepers() > 0; }));
    FakeObs::Options o;
    o.port = port;
    FakeObs obs(o);
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return c.status().connected; }));
    EXPECT_FALSE(c.status().error);
    EXPECT_FALSE(c.status().looking);
    EXPECT_EQ(obs.connections(), 1);  // the look itself opens no WebSocket

    clock->advance(30s);
    obs.close(1001);
    ASSERT_TRUE(eventually([&] { return c.status().retryInS.has_value(); }));
    EXPECT_EQ(c.status().retryInS, std::optional<std::uint64_t>(2));
    EXPECT_EQ(c.status().error, std::optional<std::string>("OBS closed the connection"));
}

// OBS that goes away again soon after it came back (it quits, or the link drops), however
// long the back-off had grown before: OBS listening again is connected to within a
// second. The waits after a short connection look for OBS too, and OBS found back starts
// the back-off afresh.
TEST(ObsClient, ObsBackAfterAShortConnectionIsConnectedWithinASecond) {
    auto clock = std::make_shared<platform::sim::SimClock>();
    // Nobody listening through waits of 1, 2, 5, 10 and 30 s: the clock follows the waits.
    clock->set_auto_advance(true);
    const std::uint16_t port = closed_port();
    Client c(port, clock);
    c.start();
    const auto started = clock->steady_now();
    ASSERT_TRUE(eventually([&] { return clock->steady_now() - started > 60s; }));
    FakeObs::Options o;
    o.port = port;
    auto obs = std::make_unique<FakeObs>(o);
    const auto listening = clock->steady_now();
    ASSERT_TRUE(eventually([&] { return c.status().connected; }));
    EXPECT_LE(clock->steady_now() - listening, 1100ms);
    // From here the clock moves only when told to.
    clock->set_auto_advance(false);
    // One second on the clock, and the client's work at its end done.
    const auto tick = [&] {
        const std::uint64_t before = clock->sleeps_begun();
        clock->advance(1s);
        return eventually([&] { return clock->sleeps_begun() > before; });
    };
    for (const char* how : {"quits", "drops"}) {
        SCOPED_TRACE(how);
        if (how == std::string_view("quits")) {
            obs->event("ExitStarted", json::object());
            ASSERT_TRUE(c.published([](const ObsStatus& st) { return st.error == Text("OBS was closed"); }));
        }
        obs.reset();
        ASSERT_TRUE(eventually([&] { return !c.status().connected && c.status().retryInS && clock->sleepers() > 0; }));
        // A second later nobody listens; OBS listens again the next.
        ASSERT_TRUE(tick());
        obs = std::make_unique<FakeObs>(o);
        clock->advance(1s);
        ASSERT_TRUE(eventually([&] { return c.status().connected; }));
        EXPECT_EQ(obs->connections(), 1);
    }
}

TEST(ObsClient, ASwitchedOffClientLooksAgainEverySecond) {
    auto clock = std::make_shared<platform::sim::SimClock>();
    FakeObs obs;
    Client c(obs.port(), clock);
    {
        std::lock_guard g(c.settings_state->mutex);
        c.settings_state->settings.obsEnabled = false;
    }
    c.start();
    // Off, it waits on the clock for the next look.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
    // Switched on by another writer of the settings: no generation, no wake.
    {
        std::lock_guard g(c.settings_state->mutex);
        c.settings_state->settings.obsEnabled = true;
    }
    std::this_thread::sleep_for(50ms);  // a spell for a wrong early look to show
    EXPECT_EQ(obs.connections(), 0);
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return c.status().connected; }));
}

// The exit sends its close frame (without a code) and lets it go out, so OBS logs a
// clean end rather than a lost connection.
TEST(ObsClient, TheExitClosesTheConnectionCleanly) {
    FakeObs obs;
    Client c(obs.port());
    c.start();
    ASSERT_TRUE(eventually([&] { return c.status().connected; }));
    obs_stop(*c.state);
    ASSERT_TRUE(obs.wait([&] { return !obs.client_closes().empty(); }));
    EXPECT_EQ(obs.client_closes(), std::vector<int>{1005});
}

TEST(ObsClient, MirrorsTheMicMuteOnTheSource) {
    FakeObs obs;
    Client c(obs.port());
    c.state->rules.muteSource = "Mic/Aux";
    c.start();
    auto mutes = [&] {
        std::vector<json> out;
        for (const json& r : obs.requests())
            if (r["requestId"] == "mute") out.push_back(r["requestData"]);
        return out;
    };
    ASSERT_TRUE(obs.wait([&] { return mutes().size() == 1; })) << nlohmann::json(obs.received()).dump() << c.status().to_json();
    EXPECT_EQ(mutes()[0], (json{{"inputMuted", false}, {"inputName", "Mic/Aux"}}));
    c.recorder.muted = true;
    ASSERT_TRUE(obs.wait([&] { return mutes().size() == 2; }));
    EXPECT_EQ(mutes()[1]["inputMuted"], true);
    {
        std::lock_guard g(c.state->rules_m);
        c.state->rules.muteSource = "Desktop";
    }
    ASSERT_TRUE(obs.wait([&] { return mutes().size() == 3; }));
    EXPECT_EQ(mutes()[2], (json{{"inputMuted", true}, {"inputName", "Desktop"}}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(mutes().size(), 3u);  // an unchanged state sends nothing

    obs.set_script([](const std::string&, const json&) { return std::optional(FakeObs::Answer{false, {}, nullptr}); });
    c.recorder.muted = false;
    ASSERT_TRUE(eventually([&] { return c.status().lastRule.has_value(); }));
    EXPECT_EQ(c.status().lastRule, Text("Could not mute the OBS source \u201cDesktop\u201d: OBS refused"));
}

TEST(ObsClient, ReconnectsAtOnceWhenTheSettingsChange) {
    FakeObs first, second;
    Client c(first.port());
    c.start();
    ASSERT_TRUE(eventually([&] { return c.status().connected; }));
    auto st = obs_configure(*c.state, std::nullopt, std::nullopt, second.port());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->port, second.port());
    ASSERT_TRUE(second.wait([&] { return second.identified() == 1; }));
    ASSERT_TRUE(eventually([&] { return c.status().connected; }));
    EXPECT_FALSE(c.status().error);

    // A refused value saves nothing, the host given before it included.
    auto bad = obs_configure(*c.state, std::nullopt, "10.0.0.1", 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "obsPort must be between 1 and 65535");
    EXPECT_EQ(c.settings_state->snapshot().obsHost, "127.0.0.1");

    // A new password reconnects too.
    ASSERT_TRUE(obs_set_password(*c.state, "pw"));
    EXPECT_TRUE(c.status().passwordSet);
    ASSERT_TRUE(second.wait([&] { return second.identified() == 2; }));
    ASSERT_TRUE(obs_set_password(*c.state, ""));
    EXPECT_FALSE(c.status().passwordSet);
    EXPECT_FALSE(c.backend->stored("obs-websocket"));
    ASSERT_TRUE(obs_set_password(*c.state, ""));  // none stored counts as removed
}

// A change saved just as the client takes its settings: the connection made with the new
// settings belongs to the new generation and stays, rather than being dropped at once
// (requests on it answered "OBS disconnected") and made again.
TEST(ObsClient, AChangeAsTheClientReadsItsSettingsKeepsItsConnection) {
    for (const bool switchedOn : {false, true}) {
        FakeObs before, after;
        Client c(before.port());
        if (switchedOn) {
            std::lock_guard g(c.settings_state->mutex);
            c.settings_state->settings.obsEnabled = false;
        }
        std::atomic<int> reads{0};
        std::optional<Result<ObsStatus>> configured;
        // Another thread saves the change while `bnk-obs` waits at its first read.
        c.state->before_settings_read = [&] {
            if (reads.fetch_add(1) > 0) return;
            configured = std::async(std::launch::async, [&] {
                             return obs_configure(*c.state, true, std::nullopt, after.port());
                         }).get();
        };
        c.start();
        ASSERT_TRUE(eventually([&] { return obs_request(*c.state, "GetVersion", std::nullopt).has_value(); }))
            << switchedOn;
        ASSERT_TRUE(configured && *configured) << switchedOn;
        EXPECT_EQ(before.connections(), 0) << switchedOn;
        EXPECT_EQ(after.connections(), 1) << switchedOn;
        EXPECT_TRUE(after.client_closes().empty()) << switchedOn;
    }
}

// Without a reachable keyring the password still works for this run: it is set, the
// status says it is kept for this run only, and OBS is asked with it at once.
TEST(ObsClient, APasswordTheKeyringCannotTakeIsSetForThisRun) {
    FakeObs::Options auth;
    auth.password = "supersecretpassword";
    FakeObs obs(auth);
    Client c(obs.port());
    c.backend->set_unavailable("no keyring (Secret Service) runs in this session");
    c.start();
    ASSERT_TRUE(eventually([&] { return c.status().error.has_value(); }));
    EXPECT_FALSE(c.status().passwordSet);

    auto set = obs_set_password(*c.state, "supersecretpassword");
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(set->passwordSet);
    EXPECT_EQ(set->passwordRunOnly, "System keyring unavailable: " +
                                        platform::run_only_text("no keyring (Secret Service) runs in this session"));
    EXPECT_EQ(set->to_value()["passwordRunOnly"], *set->passwordRunOnly);
    ASSERT_TRUE(eventually([&] { return c.status().connected; }));
    EXPECT_FALSE(c.backend->stored("obs-websocket"));

    // Removing it drops the run's copy; the store's refusal is still the answer.
    auto removed = obs_set_password(*c.state, "");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "System keyring unavailable: no keyring (Secret Service) runs in this session");
    EXPECT_FALSE(c.status().passwordSet);
    EXPECT_FALSE(c.status().passwordRunOnly);

    // Once the keyring answers again, a saved password is no longer a run-only one.
    c.backend->set_unavailable(std::nullopt);
    ASSERT_TRUE(obs_set_password(*c.state, "supersecretpassword"));
    EXPECT_TRUE(c.status().passwordSet);
    EXPECT_FALSE(c.status().passwordRunOnly);
    EXPECT_EQ(c.backend->stored("obs-websocket"), "supersecretpassword");
}

TEST(ObsClient, OutputsAreHandedBackWhenObsClosesNotWhenTheLinkDrops) {
    // Before the server: its thread may still answer a request while the test ends.
    bool recording = true;
    std::mutex m;
    FakeObs obs;
    obs.set_script([&](const std::string& type, const json&) -> std::optional<FakeObs::Answer> {
        std::lock_guard g(m);
        if (type == "GetRecordStatus") return FakeObs::Answer{true, {}, {{"outputActive", recording}}};
        return FakeObs::Answer{true, {}, {{"outputActive", false}}};
    });
    Client c(obs.port());
    c.state->rules.onRecord.recordEverything = true;
    // The account of the rules follows their actions well behind, so a look at it right
    // after an action is seen has to wait for it.
    c.recorder.command_delay_ms = 50;
    c.start();
    ASSERT_TRUE(eventually([&] { return c.recorder.actions() == std::vector<std::string>{"record.start"}; }));
    EXPECT_TRUE(eventually([&] { return c.status().lastRule == Text("OBS started recording: started record everything"); }))
        << c.status().to_json();

    // The link drops: nothing is stopped; the recording still runs when it comes back.
    obs.close(1001);
    ASSERT_TRUE(obs.wait([&] { return obs.identified() == 2; }, 8s));
    std::this_thread::sleep_for(200ms);  // a spell for a wrong stop to show
    EXPECT_EQ(c.recorder.actions(), std::vector<std::string>{"record.start"});
    // It dropped again and OBS stopped recording meanwhile: the next connection hands back.
    {
        std::lock_guard g(m);
        recording = false;
    }
    obs.close(1001);
    ASSERT_TRUE(eventually([&] { return c.recorder.actions().size() == 2; }, 8s));
    EXPECT_EQ(c.recorder.actions()[1], "record.stop");

    // OBS closing stops what it ran, so the rules hand back at once.
    {
        std::lock_guard g(m);
        recording = true;
    }
    obs.close(1001);
    ASSERT_TRUE(eventually([&] { return c.recorder.actions().size() == 3; }, 8s));
    obs.event("ExitStarted", json::object());
    ASSERT_TRUE(eventually([&] { return c.recorder.actions().size() >= 4; }));
    EXPECT_EQ(c.recorder.actions()[3], "record.stop");
    // The next connection, a second later, starts the recording again.
    EXPECT_TRUE(c.published([](const ObsStatus& st) {
        return st.error == Text("OBS was closed") && st.lastRule == Text("OBS stopped recording: stopped record everything");
    })) << c.status().to_json();
}

}  // namespace
}  // namespace bnk::automation::obs

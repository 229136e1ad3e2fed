// The control API's actions end to end over the loopback local API on the full `sim`
// back end: each row's reply (status and body), its effect on the real module, and the
// event a subscribed WebSocket client sees.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "automation/localapi.hpp"
#include "client.hpp"
#include "compare/api.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine_core/engine_fixture.hpp"
#include "harness.hpp"
#include "mixer/mod.hpp"
#include "platform/sim/sim_audio.hpp"
#include "remote/dispatch.hpp"
#include "remote/server.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
using nlohmann::json;

struct ApiLoopback : ::testing::Test {
    test::Backend be;
    std::shared_ptr<automation::LocalApiState> api;
    std::uint16_t port = 0;
    test::WsClient ws;
    // Every event the subscribed client receives, gathered by its reader thread.
    std::mutex events_m;
    std::condition_variable events_cv;
    std::vector<json> events;
    std::thread reader;

    void SetUp() override {
        // An application playing on headphones, for the mixer's per-app rows.
        be.sim_audio().add_endpoint(platform::sim::SimEndpointSetup::headphones("{0.0.0.00000000}.{api-cans}", "Cans"));
        be.sim_audio().add_process(4100, "C:\\Apps\\Spotify.exe");
        be.sim_audio().play(4100, platform::sim::sine_source(440.0, 0.3f), "{0.0.0.00000000}.{api-cans}");
        if (auto m = be.app().try_state<mixer::MixerShared>()) (void)mixer::mixer_request(*m, mixer::req::Refresh{});
        api = be.app().try_state<automation::LocalApiState>();
        ASSERT_TRUE(api);
        port = test::free_port();
        ASSERT_TRUE(automation::configure_local_api(*api, true, port));
        ASSERT_TRUE(ws.connect(port, "/v1/ws", bearer()));
        auto hello = ws.read();
        ASSERT_TRUE(hello && json::parse(*hello)["type"] == "hello");
        // A read that times out gives the connection up, so the reader waits long; the
        // server's stop ends it.
        reader = std::thread([this] {
            while (auto m = ws.read(std::chrono::minutes(5))) {
                auto v = json::parse(*m, nullptr, false);
                if (!v.is_object() || v["type"] != "event") continue;
                std::lock_guard g(events_m);
                events.push_back(std::move(v));
                events_cv.notify_all();
            }
        });
    }
    void TearDown() override {
        if (api) remote::stop_api_server(*api);
        if (reader.joinable()) reader.join();
    }

    test::Headers bearer() { return {{"Authorization", "Bearer " + api->hub->token()}}; }
    engine::EngineShared& engine() { return *api->hub->context->engine; }
    json param(std::string_view path) { return engine::engine_read_param_path(engine(), path).value_or(json("<absent>")); }

    struct Reply {
        unsigned status = 0;
        json body;
    };
    // POST /v1/cmd with the action and its arguments, while the simulated devices run.
    Reply post(std::string_view name, const json& args) {
        const std::string body = json{{"cmd", name}, {"args", args}}.dump();
        auto r = test::while_time_moves(be.sim_audio(),
                                        [&] { return test::http_request(port, "POST", "/v1/cmd", body, bearer()); });
        return {r.status, json::parse(r.body, nullptr, false)};
    }
    json ok(std::string_view name, const json& args = json::object()) {
        auto r = post(name, args);
        EXPECT_EQ(r.status, 200u) << name << " " << args.dump() << ": " << r.body.dump();
        return r.body;
    }
    // The events received so far (taken out), once one named `name` has come (or
    // `wait` passed), plus a short while for any that follow it.
    std::vector<json> drain(std::string_view name = {}, std::chrono::milliseconds wait = 3s) {
        std::unique_lock g(events_m);
        auto has = [&] {
            return std::any_of(events.begin(), events.end(), [&](const json& e) { return e["name"] == name; });
        };
        if (!name.empty()) events_cv.wait_for(g, wait, has);
        events_cv.wait_for(g, 300ms, [] { return false; });
        return std::exchange(events, {});
    }
    // The payloads of the named event among those received.
    std::vector<json> events_named(std::string_view name, std::chrono::milliseconds wait = 500ms) {
        std::vector<json> out;
        for (auto& e : drain(name, wait))
            if (e["name"] == name) out.push_back(e["payload"]);
        return out;
    }
};

// Refusals over HTTP: the Part's status and text, and nothing changed in the engine.
TEST_F(ApiLoopback, RefusalsAnswerTheirTextsAndChangeNothing) {
    struct Case {
        std::string_view action;
        json args;
        unsigned status;
        std::string error;  // empty: any text
    };
    const Case cases[] = {
        {"nope.nope", json::object(), 404, "unknown command \"nope.nope\""},
        {"mute.set", json{{"muted", "true"}}, 400, "\"muted\" must be true or false"},
        {"mute.set", json::object(), 400, "missing \"muted\""},
        {"engine.set", json{{"path", "no.such.path"}, {"value", 1}}, 400, ""},
        {"engine.set", json{{"path", "gain.db"}}, 400, ""},
        {"voice.step", json{{"delta", 2.0}}, 400, "\"delta\" must be a whole number"},
        {"voice.step", json{{"delta", "1"}}, 400, "\"delta\" must be a whole number"},
        {"cohost.mute", json{{"mic", 5}}, 400, "\"mic\" must be 1 to 4"},
        {"cohost.mute", json{{"mic", 0}}, 400, "\"mic\" must be 1 to 4"},
        {"cohost.mute", json{{"mic", -1}}, 400, "\"mic\" must be a whole number"},
        {"cohost.mute", json{{"mic", 1.5}}, 400, "\"mic\" must be a whole number"},
        {"cohost.mute", json{{"mic", 2.0}}, 400, "\"mic\" must be a whole number"},
        {"cohost.mute", json::object(), 400, "missing \"mic\""},
        // Numbers narrowed to 32 bits before their range check: 1.01 stays out of range.
        {"mixer.chatmix", json{{"mix", 1.01}}, 400, ""},
        {"mixer.app.volume", json{{"exe", "spotify.exe"}, {"volume", 1.01}}, 400, "volume must be between 0 and 1 (got 1.01)"},
        {"midi.unmap", json{{"id", 4294967296ull + 424242}}, 400, "There is no mapping 424242"},
        {"doubler.set", json{{"mix", 0.1}, {"copies", 9}}, 400, ""},
        {"harmony.voice", json{{"voice", 2}, {"pan", -0.5}, {"levelDb", 99}}, 400, ""},
        {"unmask.set", json{{"depthDb", 6}, {"attackMs", 9999}}, 400, ""},
        {"modulators.slot", json{{"slot", 1}, {"rateHz", 5}, {"depth", 7}}, 400, ""},
        {"volume.step", json{{"target", "mic"}, {"delta", "up"}}, 400, "\"delta\" must be a number"},
        {"volume.set", json{{"target", "nowhere"}, {"value", 1}}, 400,
         "Unknown volume target \"nowhere\" (use mic, speakers or app:<name>, e.g. app:spotify)"},
        {"compare.copy", json{{"block", "eq"}}, 400, "missing \"from\": \"a\" or \"b\""},
        {"compare.copy", json{{"block", "eq"}, {"from", nullptr}}, 400, "missing \"from\": \"a\" or \"b\""},
        {"compare.copy", json{{"block", "eq"}, {"from", "c"}}, 400, "\"from\" must be \"a\" or \"b\""},
        {"compare.toggle", json{{"slot", "c"}}, 400, "\"slot\" must be \"a\" or \"b\""},
        {"compare.keep", json{{"block", 7}}, 400, "No A/B open"},
        {"midi.clock", json{{"follow", "yes"}}, 400, "\"follow\" must be true or false"},
        {"action.run", json{{"action", "tuneToggle"}, {"mode", "Press"}}, 400, "\"mode\" is press, hold or toggle"},
        {"action.run", json{{"action", "tuneToggle"}, {"pressed", 1}}, 400, "\"pressed\" must be true or false"},
        {"speak.say", json{{"text", "hi"}, {"raw", "yes"}}, 400, "\"raw\" must be true or false"},
    };
    const json before = engine::engine_params_snapshot(engine()).to_value();
    for (const auto& c : cases) {
        auto r = post(c.action, c.args);
        EXPECT_EQ(r.status, c.status) << c.action << " " << c.args.dump() << ": " << r.body.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.action << " " << c.args.dump();
        }
    }
    EXPECT_EQ(engine::engine_params_snapshot(engine()).to_value(), before);
    EXPECT_TRUE(events_named("tune").empty());
}

// Every argument that names a stored file refuses a path that climbs out or goes down.
TEST_F(ApiLoopback, NamesThatLookLikePathsAreRefused) {
    const std::pair<std::string_view, std::string_view> named[] = {
        {"voice.load", "name"},         {"profile.load", "name"}, {"device.profile.load", "name"},
        {"output.mode.load", "name"},   {"scene.apply", "name"},  {"vmics.preset.apply", "preset"},
        {"snapshot.load", "name"},      {"snapshot.delete", "name"},
    };
    const json before = engine::engine_params_snapshot(engine()).to_value();
    for (const auto& [action, key] : named)
        for (const char* bad : {"../x", "a/b", "..\\x"}) {
            auto r = post(action, json{{key, bad}});
            EXPECT_EQ(r.status, 400u) << action << " " << bad << ": " << r.body.dump();
            EXPECT_TRUE(r.body["error"].is_string()) << action;
        }
    EXPECT_EQ(engine::engine_params_snapshot(engine()).to_value(), before);
    EXPECT_FALSE(std::filesystem::exists(be.data_dir() / "x"));
    EXPECT_FALSE(std::filesystem::exists(be.data_dir() / "x.json"));
}

// Served actions: their effect on the module, their reply and the local API's event.
TEST_F(ApiLoopback, ServedActionsChangeTheirModuleAnswerAndAnnounce) {
    struct Case {
        std::string_view action;
        json args;
        std::function<void(const json& reply)> check;  // the reply and the module after it
        std::string_view event;                        // a local API event it causes; empty: none checked
    };
    const bool muted = param("muted").get<bool>();
    const bool tune_on = param("tune.enabled").get<bool>();
    auto mic_muted = [&](std::size_t n) { return engine::engine_params_snapshot(engine()).cohost.mics.at(n - 1).muted; };
    const bool mic2 = mic_muted(2);
    const bool automix = param("cohost.automix.enabled").get<bool>();
    const Case cases[] = {
        {"mute.toggle", json::object(),
         [&](const json& r) {
             EXPECT_EQ(r, (json{{"muted", !muted}}));
             EXPECT_EQ(param("muted"), !muted);
         },
         "mute"},
        {"mute.toggle", json::object(), [&](const json& r) { EXPECT_EQ(r["muted"], muted); }, "mute"},
        {"tune.toggle", json::object(),
         [&](const json& r) {
             EXPECT_EQ(r["tune"]["enabled"], !tune_on);
             EXPECT_EQ(param("tune.enabled"), !tune_on);
         },
         "tune"},
        {"harmony.toggle", json::object(),
         [&](const json& r) { EXPECT_EQ(r["harmony"]["enabled"], param("harmony.enabled")); }, "harmony"},
        {"monitorFx.toggle", json::object(),
         [&](const json& r) { EXPECT_EQ(r["settings"]["enabled"], param("monitorFx.enabled")); }, "monitorFx"},
        // The master switch is not part of the modulators' summary: no event.
        {"modulators.toggle", json::object(), [&](const json& r) { EXPECT_TRUE(r.contains("targets")); }, ""},
        {"music.follow", json{{"on", true}},
         [&](const json&) { EXPECT_EQ(param("music.source"), "followMusic"); }, "tune"},
        {"music.follow", json{{"on", false}}, [&](const json&) { EXPECT_EQ(param("music.source"), "manual"); }, "tune"},
        {"dmca.toggle", json{{"on", true}}, [&](const json& r) { EXPECT_EQ(r["settings"]["enabled"], true); }, ""},
        {"voice.load", json{{"name", "Clean"}},
         [&](const json& r) {
             EXPECT_EQ(r["voice"]["preset"], "Clean");
             EXPECT_EQ(param("voice.preset"), "Clean");
         },
         ""},
        // A double that narrows to 1.0f is in range.
        {"mixer.chatmix", json{{"mix", 1.00000001}}, [&](const json& r) { EXPECT_TRUE(r.is_object()); }, ""},
        {"mixer.app.volume", json{{"exe", "spotify.exe"}, {"volume", 1.00000001}},
         [&](const json& r) { EXPECT_TRUE(r.contains("apps")); }, ""},
        {"tune.set", json{{"speedMs", 50}, {"mix", 0.5}},
         [&](const json& r) {
             EXPECT_TRUE(r.contains("latencyMs"));
             EXPECT_EQ(param("tune.speedMs"), 50.0);
         },
         ""},
        {"cohost.state", json::object(),
         [&](const json& r) {
             ASSERT_EQ(r["mics"].size(), 4u);
             EXPECT_TRUE(r.contains("automix") && r.contains("hostName"));
             // The chain has not run: no co-host meters yet.
             EXPECT_TRUE(r["meters"].is_null());
         },
         ""},
        {"cohost.mute", json{{"mic", 2}},
         [&](const json& r) {
             EXPECT_EQ(r, (json{{"mic", 2}, {"muted", !mic2}}));
             EXPECT_EQ(mic_muted(2), !mic2);
         },
         "cohost"},
        // A muted that is not a boolean flips too.
        {"cohost.mute", json{{"mic", 2}, {"muted", "yes"}},
         [&](const json& r) { EXPECT_EQ(r, (json{{"mic", 2}, {"muted", mic2}})); }, "cohost"},
        {"cohost.mute", json{{"mic", 3}, {"muted", true}},
         [&](const json& r) { EXPECT_EQ(mic_muted(3), true) << r; }, ""},
        {"cohost.automix", json{{"on", 1}},
         [&](const json& r) {
             EXPECT_EQ(r, (json{{"automix", !automix}}));
             EXPECT_EQ(param("cohost.automix.enabled"), !automix);
         },
         ""},
        {"cohost.automix", json{{"on", automix}}, [&](const json& r) { EXPECT_EQ(r["automix"], automix); }, ""},
        {"unmask.set", json{{"lowHz", 500}, {"highHz", 2000}, {"depthDb", 9}},
         [&](const json& r) {
             EXPECT_EQ(r["settings"]["lowHz"], 500.0);
             EXPECT_EQ(r["settings"]["highHz"], 2000.0);
             EXPECT_EQ(r["settings"]["depthDb"], 9.0);
         },
         "unmask"},
        {"volume.step", json{{"target", "mic"}, {"delta", 1000}},
         [&](const json& r) {
             EXPECT_EQ(r["value"], 24.0);
             EXPECT_EQ(param("gain.db"), 24.0);
         },
         ""},
        // At the top it stays there.
        {"volume.step", json{{"target", "mic"}, {"delta", 3}}, [&](const json& r) { EXPECT_EQ(r["value"], 24.0); }, ""},
        {"volume.step", json{{"target", "mic"}, {"delta", -1000}},
         [&](const json& r) { EXPECT_EQ(r["value"], -24.0); }, ""},
        {"volume.step", json{{"target", "mic"}, {"delta", -0.5}},
         [&](const json& r) { EXPECT_EQ(r["value"], -24.0); }, ""},
        {"snapshot.list", json::object(), [&](const json& r) { EXPECT_TRUE(r.is_array()); }, ""},
        {"snapshot.save", json{{"name", "Loopback"}},
         [&](const json& r) { EXPECT_EQ(r["snapshots"][0]["name"], "Loopback"); }, ""},
        {"snapshot.load", json{{"name", "loopback"}, {"crossfadeMs", 9000}},
         [&](const json& r) { EXPECT_EQ(r, (json{{"crossfadeMs", 5000}, {"name", "Loopback"}})); }, ""},
        {"snapshot.load", json{{"name", "LOOPBACK"}, {"crossfadeMs", 250.5}},
         [&](const json& r) { EXPECT_TRUE(r.contains("blocks")); }, ""},
        {"compare.state", json::object(), [&](const json& r) { EXPECT_TRUE(r.contains("available")); }, ""},
        {"midi.clock", json{{"follow", false}}, [&](const json& r) { EXPECT_TRUE(r.contains("clockFollow")); }, ""},
        {"meters.reset", json::object(), [&](const json& r) { EXPECT_TRUE(r.is_object()); }, ""},
    };
    drain();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.args.dump());
        auto r = post(c.action, c.args);
        ASSERT_EQ(r.status, 200u) << r.body.dump();
        c.check(r.body);
        auto events = drain(c.event);
        if (!c.event.empty()) {
            const auto n = std::count_if(events.begin(), events.end(), [&](const json& e) { return e["name"] == c.event; });
            EXPECT_EQ(n, 1) << json(events).dump().substr(0, 600);
        }
    }
}

// The hotkey actions' three modes through "action.run", and a reply over the WebSocket.
TEST_F(ApiLoopback, ActionRunPressesHoldsAndLatches) {
    const bool tune_on = param("tune.enabled").get<bool>();
    auto run = [&](const json& args) { return ok("action.run", args); };
    EXPECT_EQ(run(json{{"action", "tuneToggle"}}), (json{{"action", "tuneToggle"}, {"mode", "press"}, {"pressed", true}}));
    EXPECT_EQ(param("tune.enabled"), !tune_on);
    // Momentary: on while held, back on release; a second press while held does nothing.
    run(json{{"action", "tuneToggle"}, {"mode", "hold"}, {"pressed", true}});
    EXPECT_EQ(param("tune.enabled"), tune_on);
    run(json{{"action", "tuneToggle"}, {"mode", "hold"}, {"pressed", true}});
    EXPECT_EQ(param("tune.enabled"), tune_on);
    run(json{{"action", "tuneToggle"}, {"mode", "hold"}, {"pressed", false}});
    EXPECT_EQ(param("tune.enabled"), !tune_on);
    // Latch: a hold action stays on after one press, goes off at the next.
    const bool hard = param("tune.hardTune").is_boolean() ? param("tune.hardTune").get<bool>() : false;
    run(json{{"action", "hearRaw"}, {"mode", "toggle"}});
    EXPECT_EQ(param("monitorRaw"), true);
    run(json{{"action", "hearRaw"}, {"mode", "toggle"}, {"pressed", false}});
    EXPECT_EQ(param("monitorRaw"), true);
    run(json{{"action", "hearRaw"}, {"mode", "toggle"}});
    EXPECT_EQ(param("monitorRaw"), false);
    (void)hard;

    // The same dispatcher over a WebSocket: a reply with the request's id.
    test::WsClient caller;
    ASSERT_TRUE(caller.connect(port, "/v1/ws", bearer()));
    caller.send(json{{"type", "cmd"}, {"id", 7}, {"cmd", "mute.get"}}.dump());
    std::optional<json> reply;
    for (int i = 0; i < 50 && !reply; ++i)
        if (auto m = caller.read(5s)) {
            auto v = json::parse(*m);
            if (v["type"] == "reply") reply = v;
        }
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], 7);
    EXPECT_EQ((*reply)["ok"], true);
    EXPECT_EQ((*reply)["result"], (json{{"muted", param("muted")}}));
}

// "voice.step" wraps around the list both ways.
TEST_F(ApiLoopback, VoiceStepWraps) {
    auto presets = ok("voice.presets");
    ASSERT_GE(presets.size(), 2u);
    const std::string first = presets.front()["name"], last = presets.back()["name"];
    ok("voice.load", json{{"name", last}});
    EXPECT_EQ(ok("voice.step", json{{"delta", 1}})["voice"]["preset"], first);
    EXPECT_EQ(ok("voice.step", json{{"delta", -1}})["voice"]["preset"], last);
    EXPECT_EQ(param("voice.preset"), last);
}

// Two quick flips from two clients never both read the old value.
TEST_F(ApiLoopback, ConcurrentFlipsEachCount) {
    for (std::string_view action : {"mute.toggle", "tune.toggle", "cohost.automix"}) {
        const std::string path = action == "mute.toggle" ? "muted" : action == "tune.toggle" ? "tune.enabled"
                                                                                              : "cohost.automix.enabled";
        const bool before = param(path).get<bool>();
        std::vector<std::thread> clients;
        for (int i = 0; i < 6; ++i)
            clients.emplace_back([&] { (void)remote::dispatch_command(api->hub, action, json::object()); });
        for (auto& t : clients) t.join();
        EXPECT_EQ(param(path), before) << action << ": six flips end where they began";
    }
}

// A stored co-host list shorter than four: the missing mic is refused, never read.
TEST_F(ApiLoopback, CohostMuteOfAMissingMicIsRefused) {
    {
        std::lock_guard g(engine().lock);
        engine().core.params.cohost.mics.resize(2);
    }
    for (const json& args : {json{{"mic", 3}}, json{{"mic", 3}, {"muted", true}}, json{{"mic", 4}, {"muted", false}}}) {
        auto r = post("cohost.mute", args);
        EXPECT_EQ(r.status, 400u) << args.dump();
        const int n = args["mic"];
        EXPECT_EQ(r.body["error"], "cohost.mics." + std::to_string(n) + ".muted: there is no co-host mic " +
                                       std::to_string(n));
    }
    EXPECT_EQ(ok("cohost.mute", json{{"mic", 2}, {"muted", true}}), (json{{"mic", 2}, {"muted", true}}));
    EXPECT_EQ(engine::engine_params_snapshot(engine()).cohost.mics.size(), 2u);
}

// Typed speech from the API is held to 20 a minute.
TEST_F(ApiLoopback, SpeakSayIsLimitedToTwentyAMinute) {
    int refused = 0, answered = 0;
    std::string last_error;
    for (int i = 0; i < 21; ++i) {
        auto r = post("speak.say", json{{"text", "hello " + std::to_string(i)}});
        if (r.status == 200u) ++answered;
        else {
            ++refused;
            last_error = r.body["error"].get<std::string>();
        }
    }
    EXPECT_EQ(last_error, "Typed speech from the phone or the API is limited to 20 a minute; wait a moment");
    EXPECT_EQ(refused, 21 - answered);
    ok("speak.stop");
}

// Without the A/B module: the state is a plain refusal, the list and a timed load work,
// "from" is checked first, the rest answer the module's 503.
TEST_F(ApiLoopback, ABActionsWithoutTheModule) {
    ok("snapshot.save", json{{"name", "Kept"}});
    compare::register_compare_api(nullptr);
    struct Case {
        std::string_view action;
        json args;
        unsigned status;
        std::string error;  // empty: success
    };
    const std::string absent = "A/B is not available in this process";
    const Case cases[] = {
        {"compare.state", json::object(), 400, absent},
        {"snapshot.list", json::object(), 200, ""},
        {"snapshot.load", json{{"name", "kept"}, {"crossfadeMs", 100}}, 200, ""},
        {"snapshot.load", json{{"name", "kept"}}, 503, absent},
        {"compare.copy", json{{"block", "eq"}}, 400, "missing \"from\": \"a\" or \"b\""},
        {"compare.copy", json{{"block", "eq"}, {"from", "a"}}, 503, absent},
        {"compare.toggle", json{{"slot", "c"}}, 503, absent},
        {"compare.keep", json::object(), 503, absent},
        {"snapshot.save", json{{"name", "x"}}, 503, absent},
        {"snapshot.compare", json::object(), 503, absent},
        {"snapshot.delete", json{{"name", "Kept"}}, 503, absent},
    };
    for (const auto& c : cases) {
        auto r = post(c.action, c.args);
        EXPECT_EQ(r.status, c.status) << c.action << " " << c.args.dump() << ": " << r.body.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.action;
        }
    }
    auto list = ok("snapshot.list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Kept");
}

}  // namespace

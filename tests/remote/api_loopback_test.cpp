// The control API's actions end to end over the loopback local API on the full `sim`
// back end: each row's reply (status and body), its effect on the real module, and the
// event a subscribed WebSocket client sees.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "automation/localapi.hpp"
#include "client.hpp"
#include "beacn/sim/sim_bus.hpp"
#include "compare/api.hpp"
#include "device/sim_mic.hpp"
#include "device/thread.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine_core/engine_fixture.hpp"
#include "harness.hpp"
#include "mixer/api.hpp"
#include "lights/module.hpp"
#include "mixer/mod.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_platform.hpp"
#include "remote/catalogue.hpp"
#include "remote/dispatch.hpp"
#include "remote/server.hpp"
#include "replay/wav.hpp"
#include "soundboard/library.hpp"
#include "soundboard/mod.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
using nlohmann::json;

// Shared by the endpoint that SetUp adds and the mixer.endpoint rows that address it, so both must
// use this one string.
constexpr const char* kCans = "{0.0.0.00000000}.{api-cans}";

// Gives each test its own back end, a local API server on a free port and one subscribed WebSocket
// client. post() goes in over HTTP, while param() reads the engine directly, so a test can hold
// the reply against what the engine really stores. The reader thread and the test's thread share
// `events`, guarded by `events_m`; once SetUp is done, `ws` is read by the reader thread alone.
struct ApiLoopback : ::testing::Test {
    // Held by pointer so that TearDown can destroy the back end at a moment it chooses. `be`
    // refers into it and must come after it here, since members are initialised in the order they
    // are declared; after the reset in TearDown `be` is no longer valid.
    std::unique_ptr<test::Backend> owner = std::make_unique<test::Backend>();
    test::Backend& be = *owner;
    std::shared_ptr<automation::LocalApiState> api;
    std::uint16_t port = 0;
    test::WsClient ws;
    // Every event the subscribed client receives, gathered by its reader thread.
    std::mutex events_m;
    // Signalled after each event is stored; waiters test their condition again with `events_m`
    // held.
    std::condition_variable events_cv;
    // Grows until drain() or forget_events() empties it; next_event() only looks. Read or change
    // it with `events_m` held.
    std::vector<json> events;
    // Must be joined before the fixture goes away: destroying a thread that is still joinable ends
    // the process.
    std::thread reader;

    // Runs in a fixed order: the simulated devices and the playing app, the mixer's refresh that
    // picks them up, the server, the client, and the reader thread last. The mixer rows need the
    // app to be listed, and the thread needs a connected client.
    void SetUp() override {
        // An application playing on headphones, for the mixer's per-app rows.
        be.sim_audio().add_endpoint(platform::sim::SimEndpointSetup::headphones(kCans, "Cans"));
        // A microphone and the product's own devices, so the chain can start.
        platform::sim::add_standard_endpoints(be.sim_audio());
        // The path's file name is what the mixer rows use, in lower case: "spotify.exe".
        be.sim_audio().add_process(4100, "C:\\Apps\\Spotify.exe");
        be.sim_audio().play(4100, platform::sim::sine_source(440.0, 0.3f), kCans);
        // Has the mixer look again now that the app plays; the answer is not needed, and without a
        // mixer the step is skipped.
        if (auto m = be.app().try_state<mixer::MixerShared>()) (void)mixer::mixer_request(*m, mixer::req::Refresh{});
        // A shared owner, so TearDown can still stop the server through it before letting it go.
        api = be.app().try_state<automation::LocalApiState>();
        ASSERT_TRUE(api);
        // The buffer's own tuning raises its margin whenever a loaded machine makes the chain
        // glitch, between any two reads of the parameters: off, so only the actions change them.
        ASSERT_TRUE(engine::set_engine_param(engine(), "buffer.autoTune", json(false), true));
        // The port is fixed before the server starts because the client and every later request
        // connect to it.
        port = test::free_port();
        ASSERT_TRUE(automation::configure_local_api(*api, true, port));
        ASSERT_TRUE(ws.connect(port, "/v1/ws", bearer()));
        // The greeting is taken on the test's thread, while no other thread reads `ws` yet.
        auto hello = ws.read();
        ASSERT_TRUE(hello && json::parse(*hello)["type"] == "hello");
        // A read that times out gives the connection up, so the reader waits long; the
        // server's stop ends it.
        reader = std::thread([this] {
            while (auto m = ws.read(std::chrono::minutes(5))) {
                // Parsing without exceptions gives a discarded value for text that is no JSON; it
                // is no object, so it is passed over like replies and other message types. An
                // exception escaping this thread would end the process.
                auto v = json::parse(*m, nullptr, false);
                if (!v.is_object() || v["type"] != "event") continue;
                // Taken per message, after the wait in read(), so the test can get at `events`
                // while the client is idle.
                std::lock_guard g(events_m);
                events.push_back(std::move(v));
                events_cv.notify_all();
            }
        });
    }
    void TearDown() override {
        // Stopping the server comes first because it ends the client's read, which lets the
        // reader's loop finish and the join below return. Joined the other way round, the test
        // could sit in a read for up to five minutes.
        if (api) remote::stop_api_server(*api);
        if (reader.joinable()) reader.join();
        api.reset();
        // A running chain's device threads wait on the simulated devices: their time
        // moves while the back end stops.
        auto audio = std::dynamic_pointer_cast<platform::sim::SimAudio>(be.sim_platform().audio_ptr());
        // `audio` holds its own reference, so the simulated devices live on while the back end is
        // destroyed, and their time keeps moving until the reset returns.
        if (audio) test::while_time_moves(*audio, [&] { owner.reset(); });
    }

    // Both the WebSocket handshake and each POST carry this header; the token is read from the hub
    // at every call.
    test::Headers bearer() { return {{"Authorization", "Bearer " + api->hub->token()}}; }
    engine::EngineShared& engine() { return *api->hub->context->engine; }
    // Bypasses the API. A path that does not exist gives the text "<absent>", so a comparison
    // fails with a readable value instead of reading an empty result.
    json param(std::string_view path) { return engine::engine_read_param_path(engine(), path).value_or(json("<absent>")); }

    // `body` is a discarded JSON value when the server's answer does not parse, so post() itself
    // does not throw over it.
    struct Reply {
        unsigned status = 0;
        json body;
    };
    // POST /v1/cmd with the action and its arguments, while the simulated devices run.
    Reply post(std::string_view name, const json& args) {
        const std::string body = json{{"cmd", name}, {"args", args}}.dump();
        // The request blocks this thread until its reply comes, so the simulated time is moved
        // alongside it; an action that waits for the audio devices could not finish otherwise.
        auto r = test::while_time_moves(be.sim_audio(),
                                        [&] { return test::http_request(port, "POST", "/v1/cmd", body, bearer()); });
        return {r.status, json::parse(r.body, nullptr, false)};
    }
    // For calls that must succeed. A status other than 200 is reported but does not stop the test,
    // and the body comes back either way; row checks and waits also use it to read state.
    json ok(std::string_view name, const json& args = json::object()) {
        auto r = post(name, args);
        EXPECT_EQ(r.status, 200u) << name << " " << args.dump() << ": " << r.body.dump();
        return r.body;
    }
    // The events received so far (taken out), once one named `name` has come (or
    // `wait` passed), plus a short while for any that follow it.
    std::vector<json> drain(std::string_view name = {}, std::chrono::milliseconds wait = 3s) {
        // The waits below give this lock up while they sleep, so the reader can add events
        // meanwhile.
        std::unique_lock g(events_m);
        auto has = [&] {
            return std::any_of(events.begin(), events.end(), [&](const json& e) { return e["name"] == name; });
        };
        // With no name there is nothing to wait for, and only the short pause below applies.
        if (!name.empty()) events_cv.wait_for(g, wait, has);
        // The condition is never true, so this is a pause of the full 300 ms that new events
        // cannot cut short.
        events_cv.wait_for(g, 300ms, [] { return false; });
        // Hands the gathered events over and leaves an empty list, so the next call sees only
        // later ones.
        return std::exchange(events, {});
    }
    // Waits (moving the simulated time) until `done` holds.
    bool until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        // The limit runs on the real clock, while each turn moves the simulated devices 10 ms and
        // sleeps 1 ms. Past the limit the condition is reported as not met, so the test does not
        // hang.
        const auto end = std::chrono::steady_clock::now() + limit;
        // Checked before anything moves, so a condition that already holds costs no time.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            be.sim_audio().advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // The payload of the first event of that name received from now on, if one comes.
    std::optional<json> next_event(std::string_view name, std::chrono::seconds limit = 15s) {
        // Events gathered since the list was last emptied count too, because the condition is
        // checked before the first sleep. So one that came while the caller was still looking at
        // the reply is found. The list is left as it is.
        std::unique_lock g(events_m);
        std::optional<json> found;
        events_cv.wait_for(g, limit, [&] {
            for (const auto& e : events)
                if (e["name"] == name) {
                    // Copied while the lock is held; after this call the reader may grow the list
                    // and move its elements.
                    found = e["payload"];
                    return true;
                }
            return false;
        });
        return found;
    }
    // Draws the line before a request: what next_event() finds afterwards arrived after this
    // point.
    void forget_events() {
        std::lock_guard g(events_m);
        events.clear();
    }
    // The payloads of the named event among those received.
    std::vector<json> events_named(std::string_view name, std::chrono::milliseconds wait = 500ms) {
        std::vector<json> out;
        // Built on drain(), so events with other names are taken out and dropped too.
        for (auto& e : drain(name, wait))
            if (e["name"] == name) out.push_back(e["payload"]);
        return out;
    }
};

// Refusals over HTTP: the Part's status and text, and nothing changed in the engine.
TEST_F(ApiLoopback, RefusalsAnswerTheirTextsAndChangeNothing) {
    // The whole body is compared as an object holding just "error", so an additional member in a
    // refusal would fail as well. Rows with an empty text check the status alone.
    struct Case {
        std::string_view action;
        json args;
        unsigned status;
        std::string error;  // empty: any text
    };
    // Numbers with a fraction part are refused by how they are written: 2.0 travels as "2.0" and
    // is no whole number. The id of midi.unmap is cut to 32 bits: 4294967296 is 2^32, so adding
    // 424242 leaves 424242 in the low half, and that is the mapping the refusal names. Rows such
    // as doubler.set pair one value with another that is out of range (copies 9): the request must
    // fail as a whole, without storing the first.
    const Case cases[] = {
        {"nope.nope", json::object(), 404, "unknown command \"nope.nope\""},
        // Names match exactly: no case folding, trimming or prefixes.
        {"Ping", json::object(), 404, "unknown command \"Ping\""},
        {"ping ", json::object(), 404, "unknown command \"ping \""},
        {"ping.x", json::object(), 404, "unknown command \"ping.x\""},
        {"mute.toggle.now", json::object(), 404, "unknown command \"mute.toggle.now\""},
        // A number written with a fraction part is no whole number.
        {"sound.play", json{{"id", 2.0}}, 400, "\"id\" must be a whole number"},
        {"plugins.remove", json{{"rack", "micPre"}, {"key", 1.0}}, 400, "\"key\" must be a whole number"},
        {"history", json{{"from", 1.0}, {"to", 5}}, 400, "\"from\" must be a whole number"},
        {"takes.job", json{{"id", 3.0}}, 400, "missing \"id\" (a job number)"},
        {"midi.unmap", json{{"id", 2.0}}, 400, "missing \"id\" (from midi.state's mappings)"},
        {"chop.play", json{{"id", 3.0}}, 400, "missing \"id\" (a chop pad's sound id)"},
        {"producer.undo", json{{"actionId", 3.0}}, 400, "\"actionId\" must be a whole number"},
        {"looper.select", json{{"track", 5}}, 400, "There is no track 5 (1 to 4)"},
        // Wrong types.
        {"engine.set", json{{"path", 5}, {"value", 1}}, 400, "\"path\" must be a string"},
        {"voice.load", json{{"name", nullptr}}, 400, "missing \"name\""},
        {"tune.set", json{{"speedMs", "fast"}}, 400, ""},
        {"mixer.channel", json{{"id", "game"}, {"volume", "0.5"}}, 400, "\"volume\" must be a number (0..1)"},
        {"gamemode.set", json{{"on", "yes"}}, 400, "\"on\" must be true, false or null"},
        {"hpcal.toggle", json{{"on", "yes"}}, 400, "\"on\" must be true or false"},
        {"plugins.bypass", json{{"rack", "speakers"}, {"on", 1}}, 400, "\"on\" must be true or false"},
        {"reference.voice", json{{"source", "Replay"}}, 400, "\"source\" is capture or replay, not \"Replay\""},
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
        {"speak.say", json{{"text", "hi"}, {"voice", 5}}, 400, "\"voice\" must be a voice name or id (see speak.voices)"},
    };
    // One snapshot covers the table: a row that stored anything shows up as a difference at the
    // end, whichever row it was.
    const json before = engine::engine_params_snapshot(engine()).to_value();
    for (const auto& c : cases) {
        auto r = post(c.action, c.args);
        EXPECT_EQ(r.status, c.status) << c.action << " " << c.args.dump() << ": " << r.body.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.action << " " << c.args.dump();
        }
    }
    EXPECT_EQ(engine::engine_params_snapshot(engine()).to_value(), before);
    // Leaves half a second for a late event, and none may come: the refused tune.set and hotkey
    // actions must not have announced a change.
    EXPECT_TRUE(events_named("tune").empty());
}

// Every argument that names a stored item (a file, a take, a model, a profile) refuses a
// name that climbs out of its folder or goes down into another one, and nothing appears
// outside the folders.
TEST_F(ApiLoopback, NamesThatLookLikePathsAreRefused) {
    using Args = std::function<json(const std::string& bad)>;
    // These makers turn a bad name into a request's arguments, so each table row states only where
    // its action takes the name: under a plain key, after a take's kind, or as the value stored at
    // a path. They keep pointers to string literals, which live as long as the program.
    auto key = [](const char* k) -> Args { return [k](const std::string& bad) { return json{{k, bad}}; }; };
    auto take = [](const char* kind) -> Args {
        // The kind stays valid, so only the part after the colon can be at fault: "recording:" and
        // "../x" give "recording:../x".
        return [kind](const std::string& bad) { return json{{"take", std::string(kind) + bad}}; };
    };
    auto setting = [](const char* path) -> Args {
        return [path](const std::string& bad) { return json{{"path", path}, {"value", bad}}; };
    };
    const std::pair<std::string_view, Args> named[] = {
        {"voice.load", key("name")},
        {"profile.load", key("name")},
        {"device.profile.load", key("name")},
        {"output.mode.load", key("name")},
        {"scene.apply", key("name")},
        {"scene.save", key("name")},
        {"scene.delete", key("name")},
        {"vmics.preset.apply", key("preset")},
        {"snapshot.load", key("name")},
        {"snapshot.compare", key("name")},
        {"snapshot.delete", key("name")},
        {"reference.select", key("name")},
        {"reference.delete", key("name")},
        {"reference.import", key("path")},
        {"ducking.preset.apply", key("name")},
        {"hpcal.remove", key("device")},
        {"takes.download", key("model")},
        {"karaoke.download", key("model")},
        {"song.start", key("open")},
        {"takes.transcript", take("recording:")},
        {"takes.master", take("replay:")},
        {"takes.stems", take("file:")},
        {"karaoke.set", setting("player.file")},
        {"karaoke.set", setting("waveformPath")},
        {"instrument.set", setting("model")},
        {"instrument.set", setting("cab")},
        {"engine.set", setting("voice.ambience.file")},
        {"engine.set", setting("voice.preset")},
    };
    const json before = engine::engine_params_snapshot(engine()).to_value();
    // Three shapes for each action: one that climbs out, one that goes down, and one that climbs
    // with a backslash, which separates folders on Windows but has to be refused wherever the test
    // runs.
    for (const auto& [action, args] : named)
        for (const char* bad : {"../x", "a/b", "..\\x"}) {
            auto r = post(action, args(bad));
            EXPECT_EQ(r.status, 400u) << action << " " << args(bad).dump() << ": " << r.body.dump();
            // The texts differ from action to action, so only the presence of one is demanded.
            EXPECT_TRUE(r.body["error"].is_string()) << action;
        }
    EXPECT_EQ(engine::engine_params_snapshot(engine()).to_value(), before);
    // Where a stray "../x" would land from a folder directly inside one of these, with and without
    // the extension a store might add.
    for (const auto& dir : {be.data_dir(), be.home(), be.home() / "Music"}) {
        EXPECT_FALSE(std::filesystem::exists(dir / "x")) << dir;
        EXPECT_FALSE(std::filesystem::exists(dir / "x.json")) << dir;
    }
}

// The hotkey actions' three modes through "action.run", and a reply over the WebSocket.
TEST_F(ApiLoopback, ActionRunPressesHoldsAndLatches) {
    // The starting value is read, not assumed; the steps below are stated relative to it.
    const bool tune_on = param("tune.enabled").get<bool>();
    auto run = [&](const json& args) { return ok("action.run", args); };
    // Neither mode nor pressed is given, so the reply also shows their defaults: press and true.
    EXPECT_EQ(run(json{{"action", "tuneToggle"}}), (json{{"action", "tuneToggle"}, {"mode", "press"}, {"pressed", true}}));
    EXPECT_EQ(param("tune.enabled"), !tune_on);
    // Momentary: on while held, back on release; a second press while held does nothing.
    run(json{{"action", "tuneToggle"}, {"mode", "hold"}, {"pressed", true}});
    EXPECT_EQ(param("tune.enabled"), tune_on);
    // If this press counted, the value would flip again while still held.
    run(json{{"action", "tuneToggle"}, {"mode", "hold"}, {"pressed", true}});
    EXPECT_EQ(param("tune.enabled"), tune_on);
    run(json{{"action", "tuneToggle"}, {"mode", "hold"}, {"pressed", false}});
    EXPECT_EQ(param("tune.enabled"), !tune_on);
    // Latch: a hold action stays on after one press, goes off at the next.
    const bool hard = param("tune.hardTune").is_boolean() ? param("tune.hardTune").get<bool>() : false;
    run(json{{"action", "hearRaw"}, {"mode", "toggle"}});
    EXPECT_EQ(param("monitorRaw"), true);
    // The release must not undo the latch; only the next press does.
    run(json{{"action", "hearRaw"}, {"mode", "toggle"}, {"pressed", false}});
    EXPECT_EQ(param("monitorRaw"), true);
    run(json{{"action", "hearRaw"}, {"mode", "toggle"}});
    EXPECT_EQ(param("monitorRaw"), false);
    (void)hard;

    // The same dispatcher over a WebSocket: a reply with the request's id.
    test::WsClient caller;
    // A client of its own, because the reader thread consumes everything that arrives on `ws`.
    ASSERT_TRUE(caller.connect(port, "/v1/ws", bearer()));
    caller.send(json{{"type", "cmd"}, {"id", 7}, {"cmd", "mute.get"}}.dump());
    std::optional<json> reply;
    // The greeting and status events may come before the reply, so up to 50 messages are looked
    // through for the one of type "reply".
    for (int i = 0; i < 50 && !reply; ++i)
        if (auto m = caller.read(5s)) {
            auto v = json::parse(*m);
            if (v["type"] == "reply") reply = v;
        }
    ASSERT_TRUE(reply);
    // The server hands back the caller's own number, which is how a client matches replies to
    // requests on a shared connection.
    EXPECT_EQ((*reply)["id"], 7);
    EXPECT_EQ((*reply)["ok"], true);
    EXPECT_EQ((*reply)["result"], (json{{"muted", param("muted")}}));
}

// "voice.step" wraps around the list both ways.
TEST_F(ApiLoopback, VoiceStepWraps) {
    auto presets = ok("voice.presets");
    // With a single preset first and last would be the same, and the wrap would show nothing.
    ASSERT_GE(presets.size(), 2u);
    const std::string first = presets.front()["name"], last = presets.back()["name"];
    ok("voice.load", json{{"name", last}});
    // From the last entry one step forward lands on the first, and one step back from there lands
    // on the last again.
    EXPECT_EQ(ok("voice.step", json{{"delta", 1}})["voice"]["preset"], first);
    EXPECT_EQ(ok("voice.step", json{{"delta", -1}})["voice"]["preset"], last);
    EXPECT_EQ(param("voice.preset"), last);
}

// Two quick flips from two clients never both read the old value.
TEST_F(ApiLoopback, ConcurrentFlipsEachCount) {
    for (std::string_view action : {"mute.toggle", "tune.toggle", "cohost.automix"}) {
        // Where each action's flag lives among the engine's parameters.
        const std::string path = action == "mute.toggle" ? "muted" : action == "tune.toggle" ? "tune.enabled"
                                                                                              : "cohost.automix.enabled";
        // Each flag may start either way; only the return to this value matters.
        const bool before = param(path).get<bool>();
        std::vector<std::thread> clients;
        // Calls the dispatcher directly from six threads so that the flips can overlap. Six is
        // even: if every flip counts, the flag ends at its starting value. Should two threads read
        // the same old value, one flip is lost and five leave the flag reversed.
        for (int i = 0; i < 6; ++i)
            clients.emplace_back([&] { (void)remote::dispatch_command(api->hub, action, json::object()); });
        // The threads use this turn's variables by reference, so they must end inside the loop,
        // and before the flag is read.
        for (auto& t : clients) t.join();
        EXPECT_EQ(param(path), before) << action << ": six flips end where they began";
    }
}

// A stored co-host list shorter than four: the missing mic is refused, never read.
TEST_F(ApiLoopback, CohostMuteOfAMissingMicIsRefused) {
    {
        // The list is shortened directly in the engine and not through an action, so the engine's
        // lock is needed; the block releases it before the first request goes out.
        std::lock_guard g(engine().lock);
        engine().core.params.cohost.mics.resize(2);
    }
    // A flip and both explicit values, since each may reach the missing entry by its own way.
    for (const json& args : {json{{"mic", 3}}, json{{"mic", 3}, {"muted", true}}, json{{"mic", 4}, {"muted", false}}}) {
        auto r = post("cohost.mute", args);
        EXPECT_EQ(r.status, 400u) << args.dump();
        const int n = args["mic"];
        // Mics are counted from 1 in the message: with two stored, 3 is the first one missing.
        EXPECT_EQ(r.body["error"], "cohost.mics." + std::to_string(n) + ".muted: there is no co-host mic " +
                                       std::to_string(n));
    }
    EXPECT_EQ(ok("cohost.mute", json{{"mic", 2}, {"muted", true}}), (json{{"mic", 2}, {"muted", true}}));
    // Neither the refusals nor the accepted call may have filled the list up to four again.
    EXPECT_EQ(engine::engine_params_snapshot(engine()).cohost.mics.size(), 2u);
}

// Typed speech from the API is held to 20 a minute.
TEST_F(ApiLoopback, SpeakSayIsLimitedToTwentyAMinute) {
    int refused = 0, answered = 0;
    std::string last_error;
    // One request more than the limit, so the last one goes over it as long as the loop ends
    // within a minute.
    for (int i = 0; i < 21; ++i) {
        auto r = post("speak.say", json{{"text", "hello " + std::to_string(i)}});
        if (r.status == 200u) ++answered;
        else {
            ++refused;
            // Keeps the latest refusal; the request that goes over the limit comes last, so its
            // text is the one compared.
            last_error = r.body["error"].get<std::string>();
        }
    }
    EXPECT_EQ(last_error, "Typed speech from the phone or the API is limited to 20 a minute; wait a moment");
    EXPECT_EQ(refused, 21 - answered);
    // Ends what is still being said or queued, and shows that stopping is not held to the limit.
    ok("speak.stop");
}

// Without the A/B module: the state is a plain refusal, the list and a timed load work,
// "from" is checked first, the rest answer the module's 503.
TEST_F(ApiLoopback, ABActionsWithoutTheModule) {
    // Saved while the module is still there, because snapshot.save answers 503 without it.
    ok("snapshot.save", json{{"name", "Kept"}});
    compare::register_compare_api(nullptr);
    struct Case {
        std::string_view action;
        json args;
        unsigned status;
        std::string error;  // empty: success
    };
    const std::string absent = "A/B is not available in this process";
    // The order of the checks shows here. A copy without "from" gets its 400 before the module is
    // looked for, but a wrong "slot" gets the 503. A load with a crossfade works without the
    // module and one without a crossfade does not. "kept" finds "Kept": the name's case does not
    // matter.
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
    // The refused save of "x" and the refused delete of "Kept" must both have left the store
    // alone, so exactly one name remains.
    auto list = ok("snapshot.list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Kept");
}

// Without the Speakers mixer its actions check their arguments first, then answer the
// mixer's 503; the ready-made ducking rules need no mixer.
TEST_F(ApiLoopback, MixerActionsWithoutTheMixer) {
    // From here on the mixer's actions find no mixer to talk to.
    mixer::publish_mixer_actions(nullptr);
    const std::string absent = "the Speakers mixer is not running in this process";
    struct Case {
        std::string_view action;
        json args;
        unsigned status;
        std::string error;  // empty: success
    };
    // Pairs of rows show which check comes first: mixer.pin without "pinned" gets 400, and with
    // everything given gets 503. The volume "loud" is refused by type before the mixer is needed,
    // while 1.01 gets 503, because the range is judged only after the mixer has been found.
    const Case cases[] = {
        {"mixer.pin", json::object(), 400, "missing \"exe\""},
        {"mixer.pin", json{{"exe", "spotify.exe"}}, 400, "missing \"pinned\""},
        {"mixer.pin", json{{"exe", "spotify.exe"}, {"pinned", true}}, 503, absent},
        {"mixer.app.volume", json{{"exe", "spotify.exe"}, {"volume", "loud"}}, 400, "\"volume\" must be a number"},
        {"mixer.app.volume", json{{"exe", "spotify.exe"}, {"volume", 1.01}}, 503, absent},
        {"mixer.channel", json{{"id", "game"}}, 400, "nothing to change: give \"volume\", \"mute\" or \"output\""},
        {"mixer.channel.assign", json{{"exe", "spotify.exe"}}, 400,
         "missing \"channel\" (game, chat, media, aux, or null to take the app out)"},
        {"mixer.chatmix", json::object(), 400, "missing \"mix\""},
        {"ducking.set", json{{"rule", 5}}, 400, ""},
        {"ducking.enable", json{{"enabled", "no"}}, 400, "\"enabled\" must be true or false"},
        {"scene.apply", json::object(), 400, "missing \"name\""},
        {"mixer.state", json::object(), 503, absent},
        {"scene.list", json::object(), 503, absent},
        {"ducking.list", json::object(), 503, absent},
        {"ducking.preset.apply", json{{"name", "Talk over music"}}, 503, absent},
        {"ducking.presets", json::object(), 200, ""},
    };
    for (const auto& c : cases) {
        auto r = post(c.action, c.args);
        EXPECT_EQ(r.status, c.status) << c.action << " " << c.args.dump() << ": " << r.body.dump().substr(0, 300);
        // An empty text on a 400 row means the wording is left open; on a 200 row there is no
        // error to compare.
        if (c.status != 200 && !c.error.empty()) {
            EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.action;
        }
    }
}

// ---- every accepted action, one row each (some have more) ----

using Check = std::function<void(const json& reply)>;

// One request and what must follow from it. Refusals use `status` and `error`; served rows use
// `check` and `event`. The functions below fill the members by position, so a new or moved member
// has to be matched in each of them.
struct Row {
    std::string_view action;
    json args;
    unsigned status = 200;
    std::string error;            // the refusal's text (empty: any text)
    Check check;                  // the reply, and the module after it
    std::string_view event;       // the status event the local API sends for it
    std::function<json()> later;  // arguments known only once earlier rows ran
};

// Without a check or an event the row still demands status 200.
Row served(std::string_view action, json args, Check check = {}, std::string_view event = {}) {
    return {action, std::move(args), 200, {}, std::move(check), event, {}};
}
// The arguments are built by the loop just before the request goes out, for ids and names that
// exist only once earlier rows have run. The null in `args` is not sent.
Row served_later(std::string_view action, std::function<json()> args, Check check = {}, std::string_view event = {}) {
    return {action, json(nullptr), 200, {}, std::move(check), event, std::move(args)};
}
// The loop compares the engine's parameters before and after for these rows. An empty `error`
// accepts any text, but the reply must hold an error string.
Row refused(std::string_view action, json args, std::string error, unsigned status = 400) {
    return {action, std::move(args), status, std::move(error), {}, {}, {}};
}
// For refusals that need something real to point at, such as a finished take.
Row refused_later(std::string_view action, std::function<json()> args, std::string error, unsigned status = 400) {
    return {action, json(nullptr), status, std::move(error), {}, {}, std::move(args)};
}

// Checks that keys are present, not what they hold. The names are copied into strings that the
// returned check owns, because the list's array does not outlive the call.
Check has(std::initializer_list<const char*> keys) {
    std::vector<std::string> want(keys.begin(), keys.end());
    return [want](const json& r) {
        // The reply must be an object before contains() is asked; long replies are cut to 300
        // characters in the message.
        for (const auto& k : want) EXPECT_TRUE(r.is_object() && r.contains(k)) << "no \"" << k << "\" in " << r.dump().substr(0, 300);
    };
}

// One row per action of the dispatcher: its status and text, its reply, what the real
// module shows after it and the local API's status event. A refusal leaves the chain's
// parameters as they were.
TEST_F(ApiLoopback, EveryActionAnswersAsItsPartSays) {
    // A sound in the library, a BEACN Mic on the USB bus, a WAV in the home folder for
    // the reference import, and the lights' scans kept on this machine.
    auto board = be.app().try_state<soundboard::SoundboardState>();
    ASSERT_TRUE(board);
    // Lies in the back end's home folder because reference.import refuses files outside the
    // folders it may read, as its /etc/passwd row shows.
    const auto wav = be.home() / "tone.wav";
    {
        // One second of mono 220 Hz sine at 48000 samples a second, peaking at 0.3.
        std::vector<float> s(48000);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(2.0 * M_PI * 220.0 * i / 48000.0);
        ASSERT_TRUE(replay::write_wav_file(wav, 1, s));
    }
    auto sound = soundboard::import_sound_file(*board, wav);
    // Stops here on failure, because the id below is read from the result.
    ASSERT_TRUE(sound) << sound.error();
    // The sound and chop rows below address this id, and sid + 100 stands for one that does not
    // exist.
    const std::uint32_t sid = sound->id;
    auto usb = be.app().try_state<device::DeviceBackend>();
    ASSERT_TRUE(usb && usb->sim_bus);
    usb->sim_bus->attach(device::make_sim_mic(1, "SIM0001", "1.3.0.0", device::plausible_state("1.3.0.0")));
    // The mic need not show as connected the moment attach() returns, so the device rows wait
    // until the API itself reports it.
    ASSERT_TRUE(until([&] { return ok("device.state")["connected"] == true; }));
    // Called as a back-end command, not through the API; the profile rows below list and load this
    // one.
    ASSERT_TRUE(be.call("profile_save", {{"name", "Talk"}}).ok);
    auto lights = be.app().try_state<lights::LightsModule>();
    ASSERT_TRUE(lights);
    lights->endpoints.govee_group = "127.0.0.1";
    // Free ports on the loopback address, so the scans and the pairing below reach no real light
    // and find nobody there.
    lights->endpoints.govee_scan_port = static_cast<std::uint16_t>(test::free_port());
    lights->endpoints.govee_answer_port = 0;
    // The discover row waits this long for answers that do not come, so it is kept short.
    lights->endpoints.govee_listen = 300ms;
    lights->endpoints.hue_port = static_cast<std::uint16_t>(test::free_port());

    auto p = [&](std::string_view path) { return param(path); };
    // The newest take of a kind ("recording" or "replay"), once its mixes are made.
    auto take = [&](std::string_view kind = "recording") {
        // Filled in from the first take of that kind in the list. The wait goes on while there is
        // none or while it is busy, since the take rows start work on a finished take.
        json id;
        EXPECT_TRUE(until([&] {
            const json list = ok("takes.list");
            for (const auto& t : list["takes"])
                if (t["kind"] == std::string(kind)) {
                    id = t["id"];
                    // Judges the first match only; a busy one means another try, not an older
                    // take.
                    return t["busy"] == false;
                }
            return false;
        }));
        return id;
    };
    // The rows run from top to bottom on one back end, and each starts from what the earlier ones
    // left. Mute, for example, goes true by set, false by toggle, true by toggle, false by set.
    // Moving or dropping a row can change what later ones must expect. The checks capture locals
    // of this test by reference, so they have to run inside it.
    std::vector<Row> rows = {
        // the frame
        served("ping", json::array(), [](const json& r) {
            EXPECT_EQ(r["pong"], true);
            EXPECT_TRUE(r["serverTimeMs"].is_number_unsigned());
        }),
        served("api.version", json::object(), [](const json& r) { EXPECT_EQ(r["apiVersion"], "1.17"); }),
        served("commands", json::object(), [](const json& r) {
            // Pins the size of the list and its two ends, so an action added, removed or moved
            // past an end has to be entered here too.
            ASSERT_EQ(r.size(), 207u);
            EXPECT_EQ(r.front()["name"], "ping");
            EXPECT_EQ(r.back()["name"], "audio.setup.speakersDefault");
        }),
        served("status", json::object(), [&](const json& r) {
            // The version stands in the api.version row as well; both change together.
            EXPECT_EQ(r["apiVersion"], "1.17");
            EXPECT_EQ(r["muted"], p("muted"));
        }),
        // The chain has not run yet.
        served("meters", json::object(), [](const json& r) { EXPECT_TRUE(r.is_null()); }),
        served("state", json::object(), [&](const json& r) {
            EXPECT_EQ(r["engine"]["params"], engine::engine_params_snapshot(engine()).to_value());
            // The fixture's `ws` is the one client; HTTP requests do not count as clients.
            EXPECT_EQ(r["clients"].size(), 1u);
        }),
        served("clients", json::object(), [](const json& r) {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0]["id"], 1);
        }),
        served("history", json{{"from", 0}, {"to", 10}, {"stepS", 0}}, [](const json& r) { EXPECT_LE(r.size(), 11u); }),
        refused("history", json{{"from", 10}, {"to", 0}}, "`to` must not be before `from`"),

        // mute, engine, device, profiles, voice presets
        served("mute.get", json::object(), [&](const json& r) { EXPECT_EQ(r, (json{{"muted", p("muted")}})); }),
        served("mute.set", json{{"muted", true}}, [&](const json& r) {
            // The reply and the engine are checked apart: a reply could name the new value without
            // the engine having taken it.
            EXPECT_EQ(r, (json{{"muted", true}}));
            EXPECT_EQ(p("muted"), true);
        }, "mute"),
        served("mute.toggle", json::object(), [&](const json& r) {
            EXPECT_EQ(r, (json{{"muted", false}}));
            EXPECT_EQ(p("muted"), false);
        }, "mute"),
        served("mute.toggle", json::object(), [&](const json& r) { EXPECT_EQ(r["muted"], true); }, "mute"),
        served("mute.set", json{{"muted", false}}, {}, "mute"),
        served("engine.params", json::object(), [&](const json& r) {
            EXPECT_EQ(r, engine::engine_params_snapshot(engine()).to_value());
        }),
        served("engine.set", json{{"path", "voice.enabled"}, {"value", true}}, [&](const json& r) {
            // The reply is the parameter tree, so the changed value is found under its own path.
            EXPECT_EQ(r["voice"]["enabled"], true);
            EXPECT_EQ(p("voice.enabled"), true);
        }, "voice"),
        refused("engine.set", json{{"path", "gain.db"}}, "gain.db needs a number"),
        refused("engine.set", json{{"path", "no.such.path"}, {"value", 1}}, ""),
        served("engine.status", json::object(), [](const json& r) { EXPECT_EQ(r["running"], false); }),
        served("device.state", json::object(), [](const json& r) { EXPECT_EQ(r["connected"], true); }),
        served("device.set", json{{"path", "micGain"}, {"value", 5}}, [&](const json& r) {
            EXPECT_EQ(r["micGain"], 5);
            // A second request shows that the value was kept and not just echoed.
            EXPECT_EQ(ok("device.state")["micGain"], 5);
        }),
        served("device.refresh", json::object(), [](const json& r) { EXPECT_EQ(r["micGain"], 5); }),
        served("profile.list", json::object(), [](const json& r) {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0]["name"], "Talk");
        }),
        served("device.profiles", json::object(), [](const json& r) { EXPECT_EQ(r.size(), 1u); }),
        served("profile.load", json{{"name", "Talk"}}, [](const json& r) { EXPECT_EQ(r["connected"], true); }, "profile"),
        served("device.profile.load", json{{"name", "Talk"}}, has({"micGain"})),
        refused("profile.load", json{{"name", "Nope"}}, "no profile named \"Nope\""),
        served("voice.presets", json::object(), [](const json& r) {
            ASSERT_GE(r.size(), 2u);
            EXPECT_EQ(r[0]["builtIn"], true);
        }),
        served("voice.load", json{{"name", "Clean"}}, [&](const json& r) {
            EXPECT_EQ(r["voice"]["preset"], "Clean");
            EXPECT_EQ(p("voice.preset"), "Clean");
        }, "voice"),
        refused("voice.load", json{{"name", "Nope"}}, ""),
        served("voice.step", json{{"delta", 5}}, [&](const json& r) { EXPECT_NE(r["voice"]["preset"], "Clean"); }, "voice"),
        served("voice.status", json::object(), has({"neuralState", "held", "tuneLatencyMs"})),
        refused("voice.step", json{{"delta", 1.5}}, "\"delta\" must be a whole number"),
    };
    // (continued below)
    std::vector<Row> more = {
        // hotkey actions
        served("action.list", json::object(), [](const json& r) {
            // Fixed counts: a new hotkey action changes the first number, and the second as well
            // if it can be held.
            ASSERT_EQ(r.size(), 82u);
            EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const json& a) { return a["hold"] == true; }), 10);
        }),
        served("action.run", json{{"action", "tuneToggle"}}, [&](const json& r) {
            // The tuner is off when this row starts, so the press turns it on and tune.toggle
            // below turns it off again.
            EXPECT_EQ(r, (json{{"action", "tuneToggle"}, {"mode", "press"}, {"pressed", true}}));
            EXPECT_EQ(p("tune.enabled"), true);
        }, "tune"),
        refused("action.run", json{{"action", "sound"}}, "\"sound\" needs a \"soundId\" (a whole number from sound.list)"),

        // Live Tune, music, harmony, doubler, echo
        served("tune.state", json::object(), has({"tune", "music", "summary", "latencyMs", "tuner", "scales"})),
        served("tune.toggle", json::object(), [&](const json& r) {
            EXPECT_EQ(r["tune"]["enabled"], false);
            EXPECT_EQ(p("tune.enabled"), false);
        }, "tune"),
        served("tune.set", json{{"speedMs", 50}, {"mix", 0.5}, {"enabled", true}}, [&](const json& r) {
            EXPECT_TRUE(r.contains("latencyMs"));
            EXPECT_EQ(p("tune.speedMs"), 50.0);
            EXPECT_EQ(p("tune.mix"), 0.5);
        }, "tune"),
        refused("tune.set", json{{"speedMs", 500}}, ""),
        served("music.set", json{{"key", "A"}, {"scale", "minor"}, {"tempo", 100}}, [&](const json& r) {
            // Keys are stored as semitones above C: C is 0, so A is 9.
            EXPECT_EQ(r["music"]["key"], 9);
            EXPECT_EQ(p("music.tempo"), 100.0);
        }, "tune"),
        served("music.tap", json::object(), [](const json& r) { EXPECT_EQ(r["taps"], 1); }),
        served("harmony.state", json::object(), has({"harmony", "doubler", "pattern", "presets", "units"})),
        served("harmony.toggle", json::object(), [&](const json& r) {
            EXPECT_EQ(r["harmony"]["enabled"], true);
            EXPECT_EQ(p("harmony.enabled"), true);
        }, "harmony"),
        served("harmony.set", json{{"preset", "fifth"}}, [&](const json& r) { EXPECT_EQ(r["harmony"]["preset"], "fifth"); },
               "harmony"),
        served("harmony.voice", json{{"voice", 2.0}, {"pan", -0.5}}, [&](const json&) {
            // Voices count from 1 in the request and from 0 in the path, so voice 2 is voices.1.
            // It is sent as 2.0, which this action takes; 2.5 in the next row is refused.
            EXPECT_EQ(p("harmony.voices.1.pan"), -0.5);
        }, "harmony"),
        refused("harmony.voice", json{{"voice", 2.5}, {"pan", 0}}, "voice must be 1, 2, 3 or 4"),
        served("doubler.toggle", json::object(), [&](const json& r) {
            EXPECT_EQ(r["doubler"]["enabled"], true);
            EXPECT_EQ(p("doubler.enabled"), true);
        }, "harmony"),
        served("doubler.set", json{{"copies", 3}, {"mix", 0.5}}, [&](const json&) { EXPECT_EQ(p("doubler.copies"), 3); }),
        served("tune.pattern", json{{"enabled", true}, {"kind", "trill"}}, [&](const json& r) {
            // The pattern is stored under the tuner but is announced with the harmony's event.
            EXPECT_EQ(r["pattern"]["kind"], "trill");
            EXPECT_EQ(p("tune.pattern.enabled"), true);
        }, "harmony"),
        served("music.state", json::object(), has({"summary", "music", "echo"})),
        served("music.analyser", json{{"enabled", true}, {"listen", "playing"}}, [&](const json&) {
            EXPECT_EQ(p("music.analyser.enabled"), true);
        }),
        served("music.follow", json{{"on", true}}, [&](const json&) { EXPECT_EQ(p("music.source"), "followMusic"); }, "tune"),
        served("music.follow", json{{"on", false}}, [&](const json&) { EXPECT_EQ(p("music.source"), "manual"); }, "tune"),
        served("music.lockKey", json::object(), [&](const json&) { EXPECT_EQ(p("music.analyser.lockKey"), true); }),
        refused("music.lockKey", json{{"on", "yes"}}, "\"on\" must be true or false"),
        served("echo.toggle", json::object(), [&](const json&) { EXPECT_EQ(p("voice.echo.enabled"), true); }),
        served("echo.set", json{{"division", "1/8d"}, {"feedback", 0.5}}, [&](const json&) {
            EXPECT_EQ(p("voice.echo.division"), "1/8d");
        }),

        // modulators, monitor effects, unmask
        served("modulators.state", json::object(), has({"settings", "summary", "live", "targets"})),
        served("modulators.toggle", json::object(), [&](const json& r) {
            // Compared with the engine instead of a fixed value, so the row holds whatever the
            // switch started at.
            EXPECT_EQ(r["summary"]["enabled"], p("modulators.enabled"));
        }, "modulators"),
        served("modulators.set", json{{"enabled", true}}, [&](const json&) { EXPECT_EQ(p("modulators.enabled"), true); },
               "modulators"),
        served_later("modulators.slot",
                     [&] {
                         // The target comes from the list the module itself offers, so the row
                         // does not depend on any one path's name. Slot 3 in the request is
                         // slots.2 in the parameters.
                         return json{{"slot", 3},
                                     {"enabled", true},
                                     {"target", ok("modulators.state")["targets"][0]["path"]},
                                     {"depth", 0.5}};
                     },
                     [&](const json& r) {
                         // Slot 3 is the only one switched on so far.
                         EXPECT_EQ(r["summary"]["active"], 1);
                         EXPECT_EQ(p("modulators.slots.2.target"), r["targets"][0]["path"]);
                     },
                     "modulators"),
        refused("modulators.slot", json{{"slot", 1}, {"rateHz", 5}, {"depth", 7}}, ""),
        served("monitorFx.state", json::object(), has({"summary", "settings", "status", "divisions", "wetTo"})),
        served("monitorFx.toggle", json::object(), [&](const json& r) {
            EXPECT_EQ(r["settings"]["enabled"], p("monitorFx.enabled"));
        }, "monitorFx"),
        served("monitorFx.set", json{{"wetTo", "record"}}, [&](const json&) { EXPECT_EQ(p("monitorFx.wetTo"), "record"); },
               "monitorFx"),
        served("monitorFx.reverb", json{{"enabled", false}, {"decay", 2}}, [&](const json&) {
            EXPECT_EQ(p("monitorFx.reverb.decay"), 2.0);
        }, "monitorFx"),
        refused("monitorFx.reverb", json{{"decay", 10}}, ""),
        served("monitorFx.delay", json{{"enabled", true}, {"division", "1/4"}}, [&](const json&) {
            EXPECT_EQ(p("monitorFx.delay.division"), "1/4");
        }, "monitorFx"),
        served("unmask.state", json::object(), has({"summary", "settings", "dippingDb", "rules"})),
        served("unmask.toggle", json::object(), [](const json& r) { EXPECT_EQ(r["settings"]["enabled"], true); }, "unmask"),
        served("unmask.set", json{{"lowHz", 500}, {"highHz", 2000}, {"depthDb", 9}}, [&](const json& r) {
            EXPECT_EQ(r["settings"]["lowHz"], 500.0);
            EXPECT_EQ(r["settings"]["highHz"], 2000.0);
            // Asked for again, so the depth is seen in the stored settings and not only in the
            // reply.
            EXPECT_EQ(ok("unmask.state")["settings"]["depthDb"], 9.0);
        }, "unmask"),

        // co-hosts and the instrument
        served("cohost.state", json::object(), [](const json& r) {
            ASSERT_EQ(r["mics"].size(), 4u);
            EXPECT_TRUE(r.contains("automix") && r.contains("hostName"));
            // No meter values yet: the chain is started much further down the table.
            EXPECT_TRUE(r["meters"].is_null());
        }),
        served("cohost.mute", json{{"mic", 2}}, [&](const json& r) {
            // Without "muted" the call flips, from false to true here. Mic 2 is cohost.mics.1,
            // since the path counts from 0.
            EXPECT_EQ(r, (json{{"mic", 2}, {"muted", true}}));
            EXPECT_EQ(p("cohost.mics.1.muted"), true);
        }, "cohost"),
        // A muted that is not a boolean flips too.
        served("cohost.mute", json{{"mic", 2}, {"muted", "yes"}}, [](const json& r) { EXPECT_EQ(r["muted"], false); }, "cohost"),
        served("cohost.mute", json{{"mic", 3}, {"muted", true}}, [&](const json& r) {
            EXPECT_EQ(r, (json{{"mic", 3}, {"muted", true}}));
            EXPECT_EQ(p("cohost.mics.2.muted"), true);
        }),
        served("cohost.automix", json{{"on", 1}}, [&](const json& r) {
            // A number is not a boolean, so "on" is passed over and the call flips: automix was on
            // and goes off. The next row sends true itself, which sets it.
            EXPECT_EQ(r, (json{{"automix", false}}));
            EXPECT_EQ(p("cohost.automix.enabled"), false);
        }, "cohost"),
        served("cohost.automix", json{{"on", true}}, [](const json& r) { EXPECT_EQ(r["automix"], true); }, "cohost"),
        served("instrument.state", json::object(), has({"enabled", "running", "settings", "engineRunning"})),
        served("instrument.set", json{{"path", "gateDb"}, {"value", -50}}, [](const json& r) {
            EXPECT_EQ(r["settings"]["gateDb"], -50.0);
        }),
        refused("instrument.set", json{{"path", "gateDb"}}, "missing \"value\""),
        served("instrument.toggle", json::object(), [](const json& r) { EXPECT_EQ(r["enabled"], true); }),
        served("instrument.toggle", json{{"on", false}}, [](const json& r) { EXPECT_EQ(r["enabled"], false); }),

        // the Speakers mixer, scenes and ducking
        served("mixer.state", json::object(), [](const json& r) {
            // The app that SetUp made play; without it the rows that follow would have no volume
            // to change.
            ASSERT_TRUE(r["apps"].is_array());
            EXPECT_EQ(r["apps"][0]["exe"], "spotify.exe");
        }),
        served("mixer.app.volume", json{{"exe", "spotify.exe"}, {"volume", 0.5}}, [&](const json& r) {
            EXPECT_EQ(r["apps"][0]["volume"], 0.5);
        }),
        // A double that narrows to 1.0f is in range.
        served("mixer.app.volume", json{{"exe", "spotify.exe"}, {"volume", 1.00000001}},
               [](const json& r) { EXPECT_EQ(r["apps"][0]["volume"], 1.0); }),
        refused("mixer.app.volume", json{{"exe", "spotify.exe"}, {"volume", 1.01}}, "volume must be between 0 and 1 (got 1.01)"),
        served("mixer.app.mute", json{{"exe", "spotify.exe"}, {"mute", true}}, [](const json& r) {
            EXPECT_EQ(r["apps"][0]["mute"], true);
        }),
        served("mixer.app.mute", json{{"exe", "spotify.exe"}, {"mute", false}}),
        served("mixer.app.output", json{{"exe", "spotify.exe"}, {"target", "default"}}, has({"apps"})),
        served("mixer.pin", json{{"exe", "spotify.exe"}, {"pinned", true}}, [](const json& r) {
            EXPECT_EQ(r["apps"][0]["pinned"], true);
        }),
        served("mixer.endpoint.volume", json{{"id", kCans}, {"volume", 0.5}}, has({"endpoints"})),
        served("mixer.endpoint.mute", json{{"id", kCans}, {"mute", false}}, has({"endpoints"})),
        served("mixer.output", json{{"id", 5}}, has({"output"})),
        served("mixer.channel", json{{"id", "game"}, {"volume", 0.5}}, has({"channels"})),
        refused("mixer.channel", json{{"id", "game"}}, "nothing to change: give \"volume\", \"mute\" or \"output\""),
        refused("mixer.channel", json{{"id", "Game"}, {"volume", 0.5}}, "no channel \"Game\" (game, chat, media, aux)"),
        served("mixer.channel.assign", json{{"exe", "spotify.exe"}, {"channel", "media"}}, has({"channels"})),
        served("mixer.chatmix", json{{"mix", 1.00000001}}, has({"channels"})),
        refused("mixer.chatmix", json{{"mix", 1.01}}, "ChatMix must be -1..1, got 1.01"),
        served("scene.save", json{{"name", "Loopback"}}, [](const json& r) { EXPECT_EQ(r["name"], "Loopback"); }),
        served("scene.list", json::object(), [](const json& r) {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0]["name"], "Loopback");
        }),
        served("scene.apply", json{{"name", "Loopback"}}, has({"state", "applied", "skipped", "errors"}), "scene"),
        served("scene.delete", json{{"name", "Loopback"}}, [&](const json& r) {
            // Deleting answers null, so the list is asked for to see that the scene is gone.
            EXPECT_TRUE(r.is_null());
            EXPECT_EQ(ok("scene.list"), json::array());
        }),
        served("ducking.list", json::object(), has({"enabled", "rules"})),
        served("ducking.enable", json{{"enabled", false}}, [](const json& r) { EXPECT_EQ(r["enabled"], false); }, "ducking"),
        served("ducking.presets", json::object(), [](const json& r) {
            // The list of ready-made rules is open-ended, so one entry with a "rule" is enough.
            ASSERT_GE(r.size(), 1u);
            EXPECT_TRUE(r[0].contains("rule"));
        }),
        served("ducking.preset.apply", json{{"name", "Talk over music"}}, [](const json& r) {
            // Applying a preset switches ducking on again: the ducking.enable row above had set it
            // to false.
            EXPECT_EQ(r["enabled"], true);
            EXPECT_EQ(r["rules"].size(), 1u);
        }, "ducking"),
        served_later("ducking.set", [&] {
            // Starts from the stored rule, id and all, so that only the amount differs from what
            // the module holds.
            json rule = ok("ducking.list")["rules"][0];
            rule["amountDb"] = 12.0;
            return json{{"rule", rule}};
        }, [](const json& r) { EXPECT_EQ(r["rules"][0]["amountDb"], 12.0); }),
        served_later("ducking.delete", [&] { return json{{"id", ok("ducking.list")["rules"][0]["id"]}}; },
                     [](const json& r) { EXPECT_EQ(r["rules"], json::array()); }),
    };
    rows.insert(rows.end(), more.begin(), more.end());
    // This part starts the chain partway through. Rows ahead of engine.start rely on it being
    // stopped, such as the calibrations refused for that reason, and the meter, replay and
    // recording rows after it rely on it running. engine.stop ends the table.
    std::vector<Row> rest = {
        // volumes, output modes, virtual mics, game mode, the DMCA guard, anti-cheat
        served("volume.get", json{{"target", " MIC "}}, [&](const json& r) {
            // Unlike an action's name, a target may have spaces around it and capitals: " MIC " is
            // read as "mic".
            EXPECT_EQ(r["target"], "mic");
            EXPECT_EQ(r["value"], p("gain.db"));
        }),
        served("volume.set", json{{"target", "mic"}, {"value", 3}}, [&](const json& r) {
            EXPECT_EQ(r["value"], 3.0);
            // The mic's volume is the gain in dB, so 3 goes to gain.db as it is.
            EXPECT_EQ(p("gain.db"), 3.0);
        }),
        refused("volume.set", json{{"target", "mic"}, {"value", 30}}, "Mic gain must be between -24 and 24 dB"),
        // A dial stops at the ends.
        served("volume.step", json{{"target", "mic"}, {"delta", 1000}}, [&](const json& r) {
            // A step stops at the limit where a set is refused: 3 + 1000 gives 24, while setting
            // 30 gets a 400.
            EXPECT_EQ(r["value"], 24.0);
            EXPECT_EQ(p("gain.db"), 24.0);
        }),
        served("volume.step", json{{"target", "mic"}, {"delta", 3}}, [](const json& r) { EXPECT_EQ(r["value"], 24.0); }),
        served("volume.step", json{{"target", "mic"}, {"delta", -1000}}, [](const json& r) { EXPECT_EQ(r["value"], -24.0); }),
        served("volume.step", json{{"target", "mic"}, {"delta", -0.5}}, [&](const json& r) {
            // Already at the lower end: -24 - 0.5 stays at -24.
            EXPECT_EQ(r["value"], -24.0);
            EXPECT_EQ(p("gain.db"), -24.0);
        }),
        served("volume.step", json{{"target", "speakers"}, {"delta", 5}}, [](const json& r) {
            // The speakers count in percent and not in dB; only the unit and the upper end are
            // checked, so the starting volume does not matter.
            EXPECT_EQ(r["unit"], "%");
            EXPECT_LE(r["value"].get<double>(), 100.0);
        }),
        served("volume.mute", json{{"target", "app:spotify.exe"}, {"mute", "yes"}}, [](const json& r) {
            // "yes" is no boolean, so the call flips; an earlier row left the app unmuted, so it
            // ends up muted.
            EXPECT_EQ(r["muted"], true);
        }),
        served("volume.mute", json{{"target", "app:spotify.exe"}, {"mute", false}}),
        served("output.mode.list", json::object(), [](const json& r) {
            ASSERT_GE(r.size(), 8u);
            EXPECT_EQ(r[0]["name"], "Flat");
        }),
        served("output.mode.load", json{{"name", "Music"}}, [](const json& r) { EXPECT_EQ(r["mode"], "Music"); }),
        served("vmics.state", json::object(), has({"mixMinus", "notice", "engineRunning"})),
        served("vmics.presets", json::object(), [](const json& r) {
            ASSERT_EQ(r.size(), 3u);
            EXPECT_EQ(r[0]["id"], "streamer");
        }),
        served("vmics.preset.apply", json{{"preset", "reset"}}, has({"mixMinus"})),
        served("gamemode.state", json::object(), has({"gameMode", "settings"})),
        served("gamemode.set", json{{"on", true}}, [](const json& r) { EXPECT_EQ(r["gameMode"]["active"], true); }, "gameMode"),
        served("gamemode.toggle", json::object(), [](const json& r) { EXPECT_EQ(r["gameMode"]["active"], false); },
               "gameMode"),
        served("gamemode.set", json{{"on", nullptr}}, [](const json& r) { EXPECT_TRUE(r["gameMode"]["manual"].is_null()); }),
        refused("gamemode.set", json::object(), "missing \"on\" (true, false or null)"),
        served("dmca.state", json::object(), has({"settings", "music", "excluded"})),
        served("dmca.toggle", json{{"on", true}}, [](const json& r) { EXPECT_EQ(r["settings"]["enabled"], true); }, "dmca"),
        served("dmca.set", json{{"path", "warn"}, {"value", false}}, [&](const json& r) {
            EXPECT_EQ(r["settings"]["warn"], false);
            // A second request, to tell a stored setting from one that was only echoed.
            EXPECT_EQ(ok("dmca.state")["settings"]["warn"], false);
        }),
        refused("dmca.set", json{{"path", "warn"}}, "missing \"value\""),
        served("anticheat.state", json::object(), has({"mode", "active"})),
        served("anticheat.safeMode", json{{"mode", "always"}}, [](const json& r) { EXPECT_EQ(r["mode"], "always"); },
               "antiCheat"),
        served("anticheat.safeMode", json::object(), [](const json& r) { EXPECT_EQ(r["mode"], "off"); }, "antiCheat"),
        refused("anticheat.safeMode", json{{"mode", 1}}, "\"mode\" must be \"off\", \"auto\" or \"always\""),

        // audio set-up and headphone calibration
        served("audio.setup.state", json::object(), [](const json& r) {
            // The four rows must be there by name, and the summary must have as many entries.
            for (const char* row : {"mic", "headphones", "bnkMic", "bnkSpeakers"}) EXPECT_TRUE(r["rows"].contains(row)) << row;
            EXPECT_EQ(r["summary"].size(), 4u);
        }),
        served("audio.setup.set", json{{"path", "route.mixer"}}, has({"follow"})),
        refused("audio.setup.set", json{{"path", 5}},
                "missing \"path\" (mic, headphones, alsoDefault, speakersMode, speakersDefault, route.monitor, "
                "route.speakers, route.mixer)"),
        served("audio.setup.test", json{{"step", 1}}, [](const json& r) { EXPECT_EQ(r["step"], "tone"); }),
        served("audio.setup.name", json::object(), has({"bnkMic"})),
        served("audio.setup.restoreNames", json::object(), has({"bnkMic"})),
        served("audio.setup.speakersDefault", json{{"on", false}}, has({"rows", "speakers"})),
        served("hpcal.state", json::object(), has({"enabled", "active", "curve", "profiles", "autoeqUrl"})),
        served("hpcal.import", json{{"text", "Preamp: -3 dB\nFilter 1: ON PK Fc 100 Hz Gain 3.0 dB Q 1.41"}, {"name", "Cans"}},
               [](const json& r) {
                   // An import switches the calibration on by itself; the toggle row below then
                   // turns it off.
                   EXPECT_EQ(r["enabled"], true);
                   EXPECT_EQ(r["profiles"].size(), 1u);
               }),
        refused("hpcal.import", json{{"text", "Preamp: -3 dB"}},
                "No filters found: paste AutoEq's ParametricEQ.txt (lines like \"Filter 1: ON PK Fc 100 Hz Gain 3.0 dB Q "
                "1.41\")"),
        served("hpcal.toggle", json::object(), [](const json& r) { EXPECT_EQ(r["enabled"], false); }),
        served_later("hpcal.remove", [&] { return json{{"device", ok("hpcal.state")["profiles"][0]["device"]}}; },
                     [](const json& r) { EXPECT_EQ(r["profiles"], json::array()); }),
        refused("hpcal.remove", json::object(), "missing \"device\" (\"\" = the system default)"),

        // the AI producer
        served("producer.state", json::object(), has({"settings", "autoGain"})),
        served("producer.set", json{{"path", "slowEnabled"}, {"value", false}}, [](const json& r) {
            EXPECT_EQ(r["settings"]["slowEnabled"], false);
        }),
        // The producer's own moves stay off while the chain runs below.
        served("producer.set", json{{"path", "auto.noise"}, {"value", false}}),
        served("producer.set", json{{"path", "auto.sibilance"}, {"value", false}}),
        served("producer.set", json{{"path", "auto.plosives"}, {"value", false}}),
        served("producer.set", json{{"path", "auto.proximity"}, {"value", false}}),
        served("producer.set", json{{"path", "auto.headroom"}, {"value", false}}),
        refused("producer.set", json{{"path", "slowEnabled"}}, ""),
        served("producer.log", json{{"limit", "5"}}, [](const json& r) { EXPECT_TRUE(r.is_array()); }),
        refused("producer.ask", json{{"text", " "}}, "Type what you want changed first"),
        refused("producer.undo", json{{"actionId", 3.0}}, "\"actionId\" must be a whole number"),
        refused("producer.undo", json{{"actionId", 999}}, "No producer action #999 in the log"),
        refused("producer.calibrate.start", json::object(), "Start the engine (Chain page) before calibrating"),
        refused("producer.calibrate.apply", json::object(), "No calibration result to apply"),
        served("producer.calibrate.cancel", json::object(), [](const json& r) { EXPECT_TRUE(r.is_null()); }),

        // the assistant, references and the gain calibration
        served("assistant.state", json::object(), has({"macros", "centred", "references", "match", "gainCal"})),
        served("assistant.macro", json{{"macro", "warmth"}, {"value", 0.5}, {"delta", 0.2}}, [](const json& r) {
            // Moving one macro is enough to leave the centred state; assistant.centre below
            // restores it.
            EXPECT_EQ(r["centred"], false);
        }, "assistant"),
        refused("assistant.macro", json{{"macro", "warmth"}, {"value", "0.5"}}, "give \"value\" (-1..1) or \"delta\""),
        served("assistant.centre", json::object(), [](const json& r) { EXPECT_EQ(r["centred"], true); }, "assistant"),
        served("assistant.keep", json::object(), has({"macros"})),
        served("reference.list", json::object(), [](const json& r) {
            // Pins the number of members in the reply; the references themselves may grow, so only
            // one is demanded.
            EXPECT_EQ(r.size(), 4u);
            EXPECT_GE(r["references"].size(), 1u);
        }),
        served_later("reference.select", [&] { return json{{"name", ok("reference.list")["references"][0]["name"]}}; },
                     [](const json& r) { EXPECT_FALSE(r["selected"].is_null()); }, "assistant"),
        refused_later("reference.delete", [&] { return json{{"name", ok("reference.list")["references"][0]["name"]}}; },
                      "Built-in references cannot be deleted"),
        refused("reference.select", json{{"name", "Nope"}}, "No reference called \"Nope\""),
        refused("reference.match", json{{"amount", "half"}}, "\"amount\" must be a number (0..1)"),
        refused("reference.match", json{{"enabled", true}}, ""),
        refused("reference.apply", json::object(), ""),
        refused("reference.voice", json{{"source", "Replay"}}, "\"source\" is capture or replay, not \"Replay\""),
        refused("reference.voice", json::object(), "Start the chain (Chain page) before measuring your voice"),
        refused("reference.capture", json{{"app", ""}}, ""),
        refused("reference.import", json{{"path", "/etc/passwd"}}, "That file is not in a folder this action may read."),
        served("reference.import", json{{"path", wav.string()}, {"name", "Tone"}}, [](const json& r) {
            // Shows only that the import has started as a job; the row does not wait for it to
            // finish.
            EXPECT_FALSE(r["job"].is_null());
        }),
        served("reference.cancel", json::object(), has({"job"})),
        served("gaincal.state", json::object(), [](const json& r) {
            EXPECT_EQ(r.size(), 2u);
            EXPECT_TRUE(r.contains("gainCal") && r.contains("gainCalAt"));
        }),
        refused("gaincal.start", json::object(), "Start the chain (Chain page) before calibrating the gain"),
        served("gaincal.cancel", json::object(), [](const json& r) { EXPECT_EQ(r["message"], "Cancelled"); }),
        refused("gaincal.apply", json::object(), "The gain calibration has not finished"),

        // the chain running from here on
        served("engine.start", json::object(), [](const json& r) { EXPECT_EQ(r["running"], true); }, "engine"),
        served("meters", json::object(), [&](const json&) {
            // The first reading may come only after some audio has gone through, so the reply to
            // this row is passed over and meters is asked again until it has one.
            EXPECT_TRUE(until([&] { return ok("meters").contains("inputDb"); }));
        }),
        // sounds, speech, replay, recording
        served("sound.list", json::object(), [&](const json& r) {
            // Just the tone imported at the start of the test; replay.toSoundboard below adds the
            // second.
            ASSERT_EQ(r["sounds"].size(), 1u);
            EXPECT_EQ(r["sounds"][0]["id"], sid);
        }),
        served("sound.play", json{{"id", sid}}, has({"playing"})),
        refused("sound.play", json{{"id", 2.5}}, "\"id\" must be a whole number"),
        refused("sound.play", json{{"id", sid + 100}}, "No sound with id " + std::to_string(sid + 100)),
        served("sound.stop", json{{"id", sid}}, has({"playing"})),
        served("sound.random", json::object(), [&](const json& r) { EXPECT_EQ(r["id"], sid); }),
        served("sound.stopAll", json::object(), has({"playing"})),
        served("speak.say", json{{"text", "hello"}, {"voice", nullptr}}, has({"phase", "queued"}), "speaking"),
        // Once it is said: the replay buffer then holds a voice.
        served_later("speak.state", [&] {
            // Waits here, in the arguments, because the rows that follow need speech in the replay
            // buffer. Idle alone is not enough: the phase could also be idle before the speech
            // starts, so the history must hold an entry as well.
            EXPECT_TRUE(until([&] {
                auto st = ok("speak.state");
                return st["phase"] == "idle" && !st["history"].empty();
            }));
            return json::object();
        }, [](const json& r) { EXPECT_EQ(r["history"][0], "hello"); }),
        served("replay.playBack", json::object(), has({"playing"})),
        served("replay.toSoundboard", json::object(), [&](const json& r) {
            EXPECT_TRUE(r["id"].is_number_unsigned());
            // The saved replay joins the imported tone, which makes two.
            EXPECT_EQ(ok("sound.list")["sounds"].size(), 2u);
        }),
        served("chop.grab", json::object(), [](const json& r) { EXPECT_TRUE(r["chop"].is_object()); }),
        served("speak.stop", json::object(), [](const json& r) { EXPECT_EQ(r["queued"], 0); }),
        served("speak.voices", json::object(), [](const json& r) { EXPECT_GE(r["voices"].size(), 1u); }),
        served("replay.state", json::object(), has({"buffer", "recording", "settings"})),
        served("replay.save", json::object(), [](const json& r) { EXPECT_EQ(r["kind"], "replay"); }, "replaySaved"),
        served("record.start", json::object(), [](const json& r) { EXPECT_TRUE(r["recording"].is_object()); }, "recording"),
        refused("record.start", json::object(), "Already recording"),
        served("record.stop", json::object(), [](const json& r) { EXPECT_FALSE(r["recording"].is_object()); }, "recording"),
        refused("record.stop", json::object(), "Not recording"),
        // Once the last recording's mixes are made.
        served_later("record.toggle", [&] {
            // The mixes of the recording just stopped may still be in the making, so this row
            // waits for them before it starts another one.
            EXPECT_TRUE(until([&] { return ok("replay.state")["mixing"] == false; }));
            return json::object();
        }, [](const json& r) { EXPECT_TRUE(r["recording"].is_object()); }, "recording"),
        served("record.toggle", json::object(), [](const json& r) { EXPECT_FALSE(r["recording"].is_object()); }, "recording"),

        // OBS (set up but switched off)
        served("obs.state", json::object(), [](const json& r) { EXPECT_EQ(r["enabled"], false); }),
        refused("obs.scenes", json::object(), "The OBS connection is off. Turn it on in Settings › OBS."),
        refused("obs.scene.set", json{{"scene", "Live"}}, "The OBS connection is off. Turn it on in Settings › OBS."),
        refused("obs.scene.set", json::object(), "missing \"scene\""),

        // MIDI
        served("midi.state", json::object(), has({"enabled", "devices", "mappings", "notes"})),
        served("midi.set", json{{"enabled", false}}, [](const json& r) { EXPECT_EQ(r["enabled"], false); }, "midi"),
        served("midi.set", json{{"enabled", true}}, {}, "midi"),
        served("midi.map", json{{"id", 0}, {"source", {{"type", "cc"}, {"number", 7}}},
                                {"target", {{"kind", "param"}, {"path", "gate.threshold"}}}},
               [](const json& r) {
                   // Sent with id 0, the mapping gets the first real id, 1. The unmap row then
                   // sends 2^32 + 1, which cut to 32 bits is 1 and removes it, so the plain 1
                   // after that finds nothing.
                   ASSERT_EQ(r["mappings"].size(), 1u);
                   EXPECT_EQ(r["mappings"][0]["id"], 1);
               }, "midi"),
        served("midi.unmap", json{{"id", 4294967296ull + 1}}, [](const json& r) { EXPECT_EQ(r["mappings"], json::array()); },
               "midi"),
        refused("midi.unmap", json{{"id", 1}}, "There is no mapping 1"),
        served("midi.learn", json{{"target", {{"kind", "param"}, {"path", "gain.db"}}}},
               [](const json& r) { EXPECT_FALSE(r["learn"].is_null()); }, "midi"),
        refused("midi.learn", json{{"target", {{"kind", "param"}, {"path", "gain.db"}}}, {"mode", "latch"}},
                "mode is press, hold or toggle"),
        served("midi.learn.cancel", json::object(), [](const json& r) { EXPECT_TRUE(r["learn"].is_null()); }, "midi"),
        served("midi.notes", json{{"velocity", false}}, [](const json& r) {
            EXPECT_EQ(r["notes"]["velocity"], false);
            // Not sent, so it must keep its value.
            EXPECT_EQ(r["notes"]["to"], "harmony");
        }),
        refused("midi.notes", json{{"to", "bass"}}, "notes go to harmony, tune, both"),
        served("midi.clock", json{{"follow", true}}, [&](const json& r) {
            EXPECT_EQ(r["clockFollow"], true);
            // Following the clock is the same setting as the music source: on gives midiClock, and
            // the next row's off gives manual.
            EXPECT_EQ(p("music.source"), "midiClock");
        }, "tune"),
        served("midi.clock", json{{"follow", false}}, [&](const json&) { EXPECT_EQ(p("music.source"), "manual"); }, "tune"),
        served("midi.targets", json::object(), has({"actions"})),
        served("midi.panic", json::object(), [](const json& r) { EXPECT_EQ(r["held"], json::array()); }),

        // plug-in racks (none scanned)
        served("plugins.state", json::object(), has({"summary", "state", "meters"})),
        served("plugins.catalog", json::object(), [](const json& r) { EXPECT_EQ(r, json::array()); }),
        served("plugins.scan", json{{"full", "yes"}}, has({"state"})),
        refused("plugins.add", json{{"rack", "MicPre"}, {"uid", "x"}}, "\"rack\" is micPre, micPost or speakers, not \"MicPre\""),
        refused("plugins.add", json{{"rack", "micPre"}, {"uid", "x"}}, "No scanned plugin \"x\"; scan for plugins first"),
        refused("plugins.remove", json{{"rack", "micPre"}, {"key", 1}}, "No plugin in slot 1"),
        refused("plugins.move", json{{"rack", "micPre"}, {"key", 2}}, "missing \"index\""),
        served("plugins.bypass", json{{"rack", "speakers"}}, [](const json& r) {
            // Racks stand in the order micPre, micPost, speakers, so index 2 is the speakers.
            // Without "on" the call flips the bypass.
            EXPECT_EQ(r["state"]["racks"][2]["bypass"], true);
        }, "plugins"),
        refused("plugins.bypass", json{{"rack", "speakers"}, {"on", "yes"}}, "\"on\" must be true or false"),
        served("plugins.configure", json{{"rack", "micPost"}, {"budgetMs", 2}, {"fold", 3}}, has({"state"})),
        refused("plugins.configure", json{{"rack", "micPost"}}, "nothing to change: give fold, mode or budgetMs"),
        refused("plugins.retry", json{{"rack", "micPre"}, {"key", 1}}, "No plugin in slot 1"),
        refused("plugins.params", json{{"rack", "micPre"}, {"key", 1}}, ""),
        refused("plugins.setParam", json{{"rack", "micPre"}, {"key", 1}, {"param", 0}}, "missing \"value\""),
        refused("plugins.setParam", json{{"rack", "micPre"}, {"key", 1}, {"param", 0}, {"value", 0.5}}, ""),
        refused("plugins.editor", json{{"rack", "micPre"}, {"key", 1}}, ""),

        // meters
        served("meters.suite", json{{"spectrum", "true"}}, [](const json& r) {
            ASSERT_EQ(r["points"].size(), 4u);
            // The text "true" is not the boolean true, so no spectrum is included.
            EXPECT_FALSE(r["points"][0].contains("spectrum"));
            EXPECT_EQ(r["bandEdges"].size(), 65u);
        }),
        served("meters.loudness", json::object(), [](const json& r) {
            // As many points as the refusal of meters.reset below names: micRaw, micOut, speakers
            // and recorder.
            ASSERT_EQ(r["points"].size(), 4u);
            EXPECT_TRUE(r["points"][0]["integrated"].is_null());
        }),
        served("meters.reset", json{{"point", 3}}, has({"points", "target"})),
        refused("meters.reset", json{{"point", "MicRaw"}}, "point must be one of micRaw, micOut, speakers, recorder"),
        served("meters.target", json{{"target", "youtube"}}, [&](const json&) { EXPECT_EQ(p("meters.target"), "youtube"); }),
        refused("meters.target", json{{"target", "stream"}, {"truePeak", 3}}, ""),

        // A/B and snapshots
        served("compare.state", json::object(), has({"focus", "blocks", "available", "snapshots"})),
        served("compare.toggle", json{{"block", "eq"}}, [](const json& r) { EXPECT_EQ(r["blocks"][0]["active"], "b"); },
               "compare"),
        served("compare.toggle", json{{"slot", "A"}}, [](const json& r) { EXPECT_EQ(r["blocks"][0]["active"], "a"); },
               "compare"),
        served("compare.copy", json{{"block", "eq"}, {"from", "a"}}, has({"blocks"})),
        served("compare.keep", json{{"block", 7}}, [](const json& r) { EXPECT_EQ(r["blocks"], json::array()); }, "compare"),
        served("snapshot.save", json{{"name", "Loopback"}}, [](const json& r) { EXPECT_EQ(r["snapshots"][0]["name"], "Loopback"); }),
        served("snapshot.list", json::object(), [](const json& r) {
            // One snapshot is stored at this point. The loads that follow find it as "loopback"
            // and "LOOPBACK", and a crossfade of 9000 ms is cut to 5000.
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0]["name"], "Loopback");
        }),
        served("snapshot.load", json{{"name", "loopback"}, {"crossfadeMs", 9000}},
               [](const json& r) { EXPECT_EQ(r, (json{{"crossfadeMs", 5000}, {"name", "Loopback"}})); }),
        served("snapshot.load", json{{"name", "LOOPBACK"}, {"crossfadeMs", 250.5}}, has({"blocks"})),
        served("snapshot.compare", json{{"name", "Loopback"}}, [](const json& r) {
            // Earlier comparisons were closed by compare.keep, so the snapshot's own block,
            // "chain", is alone in the list.
            ASSERT_EQ(r["blocks"].size(), 1u);
            EXPECT_EQ(r["blocks"][0]["id"], "chain");
        }, "compare"),
        served("compare.keep", json::object(), {}, "compare"),
        served("snapshot.delete", json{{"name", "Loopback"}}, [](const json& r) { EXPECT_EQ(r["snapshots"], json::array()); }),
        refused("snapshot.delete", json{{"name", "Loopback"}}, "No snapshot called \"Loopback\""),

        // the looper and the chop pads
        served("looper.state", json::object(), has({"settings", "tracks", "selected"})),
        served("looper.set", json{{"path", "feedback"}, {"value", 0.5}}, [](const json& r) { EXPECT_TRUE(r.is_object()); }),
        refused("looper.set", json{{"path", "instrument.gain"}, {"value", 1}}, "instrument settings go through instrument.set"),
        refused("looper.set", json{{"path", "quantize"}}, "missing \"value\""),
        refused("looper.action", json{{"op", "Play"}},
                "unknown op \"Play\" (cycle, release, record, overdub, play, stop, undo, redo, clear)"),
        refused("looper.action", json{{"op", "record"}}, "Switch the looper on first (Looper page)."),
        refused("looper.all", json{{"what", "stopall"}},
                "Unknown looper command \"stopall\" (stopAll, playAll, undoAll, redoAll, clearAll)"),
        served("looper.select", json{{"step", -1}}, [](const json& r) { EXPECT_EQ(r["selected"], 4); }, "looper"),
        refused("looper.select", json{{"track", 5}}, "There is no track 5 (1 to 4)"),
        served("looper.devices", json::object(), has({"inputs", "midiOutputs"})),
        served("chop.set", json{{"id", sid}, {"chop", true}}, [](const json& r) { EXPECT_TRUE(r["chop"].is_object()); }),
        served("chop.play", json{{"id", sid}}, [](const json& r) { EXPECT_EQ(r, (json{{"ok", true}})); }),
        refused("chop.play", json{{"id", sid}, {"degree", 22}}, "degree must be between -14 and 21"),
        refused("chop.set", json{{"id", 2.5}}, "missing \"id\" (a sound id from sound.list)"),

        // karaoke; Sing mode is not in this process yet
        served("karaoke.state", json::object(), has({"apps", "download"})),
        refused("karaoke.toggle", json{{"on", "yes"}}, "\"on\" must be true or false"),
        refused("karaoke.toggle", json::object(), "Start the Speakers output first (Speakers › Modes): karaoke plays through it."),
        served("karaoke.set", json{{"path", "bleed"}, {"value", 40}}, [](const json& r) { EXPECT_EQ(r["settings"]["bleed"], 40); }),
        refused("karaoke.set", json{{"path", 5}, {"value", 1}}, "missing \"path\" (e.g. bleed, transpose, model, player.tempo)"),
        refused("karaoke.player", json{{"op", "seek"}}, "seek needs a position in seconds"),
        refused("karaoke.player", json{{"op", "rewind"}}, "Unknown player operation \"rewind\" (play, pause, stop, seek)"),
        refused("karaoke.download", json{{"model", "center"}},
                "Only Spleeter can be downloaded (\"center\" is your own file or built in)"),
        served("karaoke.singing", json::object(), has({"running", "melody", "streak"})),
        served("karaoke.score.reset", json::object(), [](const json& r) { EXPECT_EQ(r["notes"], 0); }),
        // Sing mode with no song open
        served("song.state", json::object(), [](const json& r) {
            // No song has been opened, and the "Pick your song first" refusals below rest on that.
            EXPECT_TRUE(r["song"].is_null());
            EXPECT_TRUE(r["recording"].is_null());
        }),
        served("song.list", json::object(), [](const json& r) { EXPECT_EQ(r, json::array()); }),
        refused("song.start", json{{"open", "My song"}},
                (be.home() / "Music" / "Brannock" / "My song").string() + " is not a Brannock song (no project.json)"),
        refused("song.start", json{{"source", 5}}, ""),
        refused("song.record", json::object(), "Pick your song first"),
        refused("song.stop", json::object(), "Nothing is recording"),
        refused("song.keep", json{{"take", 2.5}}, "Which take?"),
        refused("song.makePro", json::object(), "Pick your song first"),
        refused("song.adjust", json{{"voice", 0.5}}, "Pick your song first"),
        refused("song.save", json::object(), "Pick your song first"),
        served("song.cancel", json::object(), [](const json& r) {
            EXPECT_TRUE(r["job"].is_null());
            EXPECT_TRUE(r["song"].is_null());
        }),

        // take tools (over the recordings made above)
        served("takes.list", json::object(), [](const json& r) { EXPECT_GE(r["takes"].size(), 2u); }),
        served("takes.jobs", json::object(), has({"jobs", "running"})),
        served("takes.masterLast", json{{"target", 5}}, [](const json& r) { EXPECT_TRUE(r["job"].is_number_unsigned()); }),
        served("takes.job", json{{"id", 1}}, [](const json& r) { EXPECT_EQ(r["id"], 1); }),
        refused("takes.job", json{{"id", 77}}, "There is no job 77", 404),
        refused("takes.job", json{{"id", "3"}}, "missing \"id\" (a job number)"),
        refused("takes.cancel", json{{"id", 77}}, ""),
        served_later("takes.master", [&] { return json{{"take", take("replay")}, {"target", "spotify"}}; },
                     [](const json& r) { EXPECT_TRUE(r["job"].is_number_unsigned()); }),
        refused_later("takes.transcribe", [&] { return json{{"take", take()}, {"model", 5}}; }, ""),
        refused("takes.download", json::object(), "missing \"model\" (tiny.en, tiny, base.en, base, small.en, small)"),
        served_later("takes.transcript", [&] { return json{{"take", take()}, {"q", "  HELLO "}}; },
                     [](const json& r) { EXPECT_TRUE(r.is_null()); }),
        refused_later("takes.chapters", [&] { return json{{"take", take()}}; },
                      "Transcribe the take first: chapters live in its transcript"),
        refused_later("takes.playAt", [&] { return json{{"take", take()}, {"at", "12"}}; }, "missing \"at\" (seconds)"),
        served_later("takes.stems", [&] { return json{{"take", take()}}; },
                     [](const json& r) { EXPECT_TRUE(r["job"].is_number_unsigned()); }),
        served_later("takes.dawproject", [&] { return json{{"take", take()}, {"markers", 3}}; },
                     [](const json& r) { EXPECT_TRUE(r["job"].is_number_unsigned()); }),

        // lights and data out
        served("lights.state", json::object(), has({"settings", "osc", "hue", "govee", "addresses"})),
        served("lights.set", json{{"path", "osc.targets"}, {"value", {"127.0.0.1:9"}}}, has({"settings"})),
        refused("lights.set", json{{"path", "lights.enabled"}}, "missing \"value\""),
        served("lights.toggle", json::object(), [](const json& r) { EXPECT_EQ(r["settings"]["lights"]["enabled"], true); },
               "lights"),
        refused("lights.toggle", json{{"on", 1}}, "\"on\" must be true or false"),
        refused("lights.hue.discover", json::object(), ""),
        refused("lights.hue.pair", json{{"ip", "127.0.0.1"}}, ""),
        refused("lights.hue.refresh", json::object(), "Pair a Hue bridge first"),
        served("lights.govee.discover", json::object(), [](const json& r) {
            // Finding no device still answers 200; the text travels in the state, not as a
            // refusal.
            EXPECT_EQ(r["goveeError"],
                      "No Govee device answered. Turn on LAN Control for it in the Govee Home app, or add its IP address by "
                      "hand.");
        }),
        served("osc.test", json::object(), [](const json& r) { EXPECT_EQ(r, (json{{"sent", {"127.0.0.1:9"}}})); }),
        served("reactive.frame", json::object(), has({"frame", "out"})),

        // the system default microphone
        served("defaultmic.get", json::object(), has({"console", "multimedia", "communications", "isBrannock"})),
        served("defaultmic.set", json{{"target", "Brannock Microphone (Brannock Virtual Audio)"}},
               [](const json& r) { EXPECT_EQ(r["isBrannock"], true); }),
        refused("defaultmic.set", json{{"target", "Nowhere"}}, "That capture device was not found."),

        served("engine.stop", json::object(), [](const json& r) { EXPECT_EQ(r["running"], false); }, "engine"),
    };
    // Appended to the same list, so the order of the three parts is the order in which they run,
    // and the catalogue check at the end sees all rows.
    rows.insert(rows.end(), rest.begin(), rest.end());

    for (const Row& row : rows) {
        // Worked out before the snapshot and before the events are cleared, because a `later`
        // function may send requests of its own; their effects must not be counted as this row's.
        const json args = row.later ? row.later() : row.args;
        // Names the action and its arguments in each failure below, so one bad row among many can
        // be found.
        SCOPED_TRACE(std::string(row.action) + " " + args.dump());
        // Taken anew for each row, since served rows change the parameters.
        const json before = engine::engine_params_snapshot(engine()).to_value();
        // An earlier row's event of the same name would otherwise pass for this one's.
        forget_events();
        auto r = post(row.action, args);
        EXPECT_EQ(r.status, row.status) << r.body.dump().substr(0, 400);
        // A wrong status is reported once, and the row's other checks, which assume the expected
        // status, are left out. The table goes on with the next row.
        if (r.status != row.status) continue;
        if (row.status != 200) {
            // This one ends the whole test if it fails, since the lines below read the error's
            // text.
            ASSERT_TRUE(r.body.is_object() && r.body["error"].is_string()) << r.body.dump();
            if (!row.error.empty()) {
                EXPECT_EQ(r.body["error"], row.error);
            }
            // Covers the engine's parameters only, not the state of the other modules.
            EXPECT_EQ(engine::engine_params_snapshot(engine()).to_value(), before) << "a refusal changes nothing";
            continue;
        }
        // May send further requests. The event is looked for afterwards and can still be found,
        // since next_event() also searches what has already come in.
        if (row.check) row.check(r.body);
        if (!row.event.empty()) {
            // Only the event's arrival counts here; its payload is not looked at.
            EXPECT_TRUE(next_event(row.event)) << "no \"" << row.event << "\" event";
        }
    }

    // Every accepted name has its row.
    std::set<std::string_view> accepted, tried;
    // The catalogue's names and the hidden ones together make up what the API accepts.
    for (const auto& c : remote::API_ACTION_CATALOGUE) accepted.insert(c.name);
    for (auto n : remote::hidden_action_names()) accepted.insert(n);
    for (const auto& row : rows) tried.insert(row.action);
    std::vector<std::string_view> missing;
    // Both inputs must be sorted alike, which the two sets provide. The result is the accepted
    // names without a row, so an action added to the catalogue fails here until a row is written
    // for it.
    std::set_difference(accepted.begin(), accepted.end(), tried.begin(), tried.end(), std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << json(missing).dump();
}

}  // namespace

/*
 * Runs named actions through dispatch_command against a running test backend and compares the
 * replies, error statuses and error texts with pinned values. A small fixture owns the backend and
 * reaches its two hubs: actions run on the local API hub, while the phone remote's hub is used to
 * watch forwarded events and client lists. Some tests replace process-wide module slots, such as
 * status parts and the default microphone handlers, and call clear_module_slots when done. The
 * argument readers, the file check and the co-host record conversion are tested directly, without
 * a backend.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "automation/localapi.hpp"
#include "harness.hpp"
#include "device/api.hpp"
#include "device/manager.hpp"
#include "history/history.hpp"
#include "json/writer.hpp"
#include "plugins/mod.hpp"
#include "plugins/state.hpp"
#include "remote/catalogue.hpp"
#include "remote/dispatch.hpp"
#include "shell/api_parts.hpp"
#include "remote/mod.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

namespace {

using namespace bnk;
using namespace bnk::remote;
using nlohmann::json;
namespace fs = std::filesystem;

// Empties the receiver without waiting. An item with neither a message nor a loss mark means that
// nothing is queued. A loss mark alone is skipped but keeps the loop going, because messages may
// still follow it: message, lost, message gives two strings.
std::vector<std::string> drain(BroadcastReceiver& rx) {
    std::vector<std::string> out;
    for (auto item = rx.try_recv(); item.message || item.lost; item = rx.try_recv())
        if (item.message) out.push_back(*item.message);
    return out;
}

// Each test gets its own fixture object and so its own backend. The hub getters dereference the
// looked-up state at once, so the backend must have registered both states by the time its
// constructor returns. Without an argument, run passes JSON null, which is how a call with no
// arguments looks to the dispatcher.
struct Dispatch : ::testing::Test {
    test::Backend backend;
    std::shared_ptr<ApiHub> remote_hub() { return backend.app().try_state<RemoteState>()->hub; }
    std::shared_ptr<ApiHub> api_hub() { return backend.app().try_state<automation::LocalApiState>()->hub; }
    ApiResult run(std::string_view name, const json& args = nullptr) { return dispatch_command(api_hub(), name, args); }
};

TEST_F(Dispatch, NamesMatchExactly) {
    // Near misses of real names: another case, a trailing space, a prefix ("pin"), and a real name
    // with something added. The lookup must neither trim, fold case nor accept a partial match,
    // and the refused name is quoted back unchanged.
    for (std::string_view name : {"Status", "status ", "", "ping.x", "pin", "commands.", "audio.setup.speakersDefaultX"}) {
        auto r = run(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().status, 404);
        EXPECT_EQ(r.error().message, "unknown command \"" + std::string(name) + "\"");
    }
    // The "commands" reply lists 207 rows, so at least 35 of these 242 names are accepted without
    // being listed. Adding or removing an action changes this number.
    EXPECT_EQ(accepted_action_count(), 242u);
    for (const auto& row : API_ACTION_CATALOGUE) EXPECT_TRUE(action_accepted(row.name)) << row.name;
    for (auto name : hidden_action_names()) EXPECT_TRUE(action_accepted(name)) << name;
}

TEST_F(Dispatch, FrameActionsIgnoreTheirArguments) {
    // None, an array and an object: the reply has to be the same kind for all three, so these
    // actions must not run the argument readers. The time is checked by type since its value moves
    // between calls.
    for (const json& args : {json(nullptr), json::array({1}), json{{"x", 1}}}) {
        auto r = run("ping", args);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["pong"], true);
        EXPECT_EQ((*r)["version"], api_hub()->context->version);
        EXPECT_TRUE((*r)["serverTimeMs"].is_number_unsigned());
    }
    EXPECT_EQ(run("api.version").value(), (json{{"apiVersion", "1.17"}, {"version", api_hub()->context->version}}));
}

TEST_F(Dispatch, TheCatalogueListsItsRowsInOrder) {
    auto r = run("commands");
    ASSERT_TRUE(r);
    // Both the length and the two ends are pinned, so a row that is added, dropped or moved to an
    // end shows up here.
    ASSERT_EQ(r->size(), 207u);
    EXPECT_EQ((*r)[0], (json{{"name", "ping"}, {"args", "{}"}, {"summary", "Liveness check"}}));
    EXPECT_EQ(r->back()["name"], "audio.setup.speakersDefault");
    // Object keys come out sorted, so "args" precedes "name" and "summary" whatever order the row
    // was built in.
    EXPECT_TRUE(r->at(0).dump().starts_with(R"({"args")"));
    for (const auto& row : *r) {
        EXPECT_NE(row["name"], "state");
        EXPECT_NE(row["name"], "producer.ask");
    }
    // Left out of the listing does not mean refused: "state" still answers.
    EXPECT_TRUE(run("state"));
}

TEST_F(Dispatch, ModulesThatRunAnswerTheirActions) {
    // The producer's actions read their arguments first.
    auto ask = run("producer.ask", json{{"id", 1}});
    // A 400 about the argument, not a 503, shows that the action was reached and that its
    // arguments are read before anything else is decided.
    ASSERT_FALSE(ask);
    EXPECT_EQ(ask.error().status, 400);
    EXPECT_EQ(ask.error().message, "missing \"text\"");
    // The OBS client runs in every process: its state answers, switched off.
    auto obs = run("obs.state");
    ASSERT_TRUE(obs);
    EXPECT_EQ((*obs)["enabled"], false);
    // Lights and data out run in the program and answer.
    auto lights = run("lights.state", json::object());
    ASSERT_TRUE(lights) << lights.error().message;
    EXPECT_EQ((*lights)["presets"].size(), 4u);
}

// Actions whose module did not start in this process: its 503 text, except where the
// action's own answer differs (no OBS connection reads as null; a missing scene is still
// the caller's error).
TEST_F(Dispatch, ActionsOfAbsentModules) {
    // The backend has filled the slots while starting, so they must be emptied first; otherwise
    // the running modules would answer and no row below would see its 503.
    clear_module_slots();
    struct Case {
        std::string_view action;
        json args;
        // JSON null and nothing are different here: an engaged optional holding null expects a
        // successful reply of null, while nullopt expects a refusal with the status and text that
        // follow.
        std::optional<json> reply;  // nothing: refused
        unsigned status;
        std::string error;
    };
    const std::string no_obs = "the OBS connection is not available in this process";
    const std::string no_looper = "The looper is not available in this process";
    // The rows also pin which check comes first. "obs.scene.set" reads its argument before it
    // looks for the connection, so an empty object gives 400 and a valid scene gives 503.
    // "instrument.toggle" looks for its module first, so the wrongly typed "yes" still gives 503.
    const Case cases[] = {
        {"obs.state", json::object(), json(nullptr), 200, ""},
        {"obs.scenes", json::object(), std::nullopt, 503, no_obs},
        {"obs.scene.set", json::object(), std::nullopt, 400, "missing \"scene\""},
        {"obs.scene.set", json{{"scene", "Live"}}, std::nullopt, 503, no_obs},
        {"instrument.state", json::object(), std::nullopt, 503, no_looper},
        {"instrument.toggle", json{{"on", "yes"}}, std::nullopt, 503, no_looper},
        {"song.state", json::object(), std::nullopt, 503, "Sing mode is not available in this process"},
        {"lights.state", json::object(), std::nullopt, 503, "Lights and data out are not available in this process"},
    };
    for (const auto& c : cases) {
        auto r = run(c.action, c.args);
        if (c.reply) {
            ASSERT_TRUE(r) << c.action << ": " << r.error().message;
            EXPECT_EQ(*r, *c.reply) << c.action;
            // A successful result holds no error, so the checks below must not run for it.
            continue;
        }
        ASSERT_FALSE(r) << c.action;
        EXPECT_EQ(r.error().status, c.status) << c.action;
        EXPECT_EQ(r.error().message, c.error) << c.action;
    }
}

TEST(ArgumentReaders, TypesAndTheirTexts) {
    // One member for each kind of value. "big" is 2^64 - 1, the largest unsigned 64-bit number,
    // which parses as an integer but does not fit a signed one.
    const json args = json::parse(R"({"s":"x","n":5,"neg":-2,"f":1.5,"big":18446744073709551615,"b":true,"z":null})");
    EXPECT_EQ(arg_str(args, "s").value(), "x");
    EXPECT_EQ(arg_str(args, "n").error().message, "\"n\" must be a string");
    // A null member reads as a missing one, not as one of the wrong type. Arguments that are not
    // an object have no members, so any name is missing there too.
    EXPECT_EQ(arg_str(args, "z").error().message, "missing \"z\"");
    EXPECT_EQ(arg_str(json::array(), "s").error().message, "missing \"s\"");
    EXPECT_EQ(arg_i64(args, "neg").value(), -2);
    EXPECT_EQ(arg_i64(args, "f").error().message, "\"f\" must be a whole number");
    // 18446744073709551615 is above the signed limit of 9223372036854775807. The reader has to
    // refuse it instead of wrapping it to -1; the unsigned reader below takes the same value
    // whole.
    EXPECT_EQ(arg_i64(args, "big").error().message, "\"big\" must be a whole number");
    EXPECT_EQ(arg_u64(args, "big").value(), 18446744073709551615ull);
    EXPECT_EQ(arg_u64(args, "neg").error().message, "\"neg\" must be a whole number");
    // The optional reader reports no error: a value of the wrong kind, here a negative number,
    // reads as absent.
    EXPECT_EQ(arg_opt_u64(args, "neg"), std::nullopt);
    EXPECT_EQ(arg_opt_u64(args, "n"), 5u);
    // Whole numbers are accepted where a fraction is allowed, but not the other way round, as "f"
    // shows for arg_i64.
    EXPECT_EQ(arg_f64(args, "n").value(), 5.0);
    EXPECT_EQ(arg_f64(args, "s").error().message, "\"s\" must be a number");
    EXPECT_EQ(arg_bool(args, "s").error().message, "\"s\" must be true or false");
    EXPECT_EQ(arg_value(args, "z").error().message, "missing \"z\"");
    EXPECT_EQ(arg_value(args, "f").value(), 1.5);
    EXPECT_EQ(arg_bool(args, "missing").error().status, 400);
}

TEST_F(Dispatch, StatusHasEveryPartWithAbsentModulesNull) {
    auto r = run("status");
    ASSERT_TRUE(r);
    // The compact text is checked as well as the tree, because the order of the parts can be seen
    // only in the text.
    const std::string text = bnk::json::dump(*r, bnk::json::Layout::Compact);
    // Anti-cheat runs: its part leads, in automatic mode and not engaged.
    EXPECT_TRUE(text.starts_with(R"({"antiCheat":{"active":false,"mode":"auto","reason":null},"apiVersion":"1.17",)"))
        << text.substr(0, 80);
    EXPECT_NE(text.rfind(R"(,"voice":{"enabled":)"), std::string::npos);
    // Counted before the lookups below: operator[] on a JSON object that is not const inserts a
    // null for a key it does not find, which would change the size.
    EXPECT_EQ(r->size(), 34u);
    for (const char* key : {"recording", "meters", "profile", "scene"})
        EXPECT_TRUE((*r)[key].is_null()) << key;
    EXPECT_EQ((*r)["obs"]["connected"], false);
    // Game mode runs and is off.
    EXPECT_EQ((*r)["gameMode"], (json{{"active", false}, {"game", nullptr}, {"reason", nullptr}}));
    EXPECT_EQ((*r)["midi"]["enabled"], true);
    // The A/B publishes its part once the setup hook started it.
    EXPECT_TRUE((*r)["compare"].is_object());
    EXPECT_EQ((*r)["replay"]["active"].is_boolean(), true);
    EXPECT_EQ((*r)["engineRunning"], false);
    EXPECT_EQ((*r)["pushToTalk"], false);
    // The running modules publish their parts: each virtual mic, the looper, the co-host
    // runtime's flag and the plug-in racks.
    ASSERT_EQ((*r)["vmics"].size(), 3u);
    // The condition names five members and the size is five, so an extra member fails as well as a
    // missing one.
    for (const auto& v : (*r)["vmics"]) {
        EXPECT_TRUE(v["id"].is_string() && v["label"].is_string() && v["enabled"].is_boolean() &&
                    v["running"].is_boolean() && v.contains("capture"))
            << v.dump();
        EXPECT_EQ(v.size(), 5u);
    }
    EXPECT_EQ((*r)["looper"]["enabled"].is_boolean(), true) << (*r)["looper"].dump();
    EXPECT_TRUE((*r)["looper"]["tracks"].is_array());
    EXPECT_EQ((*r)["cohost"]["active"], false);
    EXPECT_EQ((*r)["plugins"].size(), 3u) << (*r)["plugins"].dump();
    EXPECT_EQ((*r)["tune"]["keyName"], "C");
    EXPECT_EQ((*r)["music"]["status"], "off");
    EXPECT_EQ((*r)["cohost"]["mics"].size(), 4u);
    EXPECT_EQ((*r)["modulators"]["slots"].size(), 8u);
    // Keys wrap around the twelve notes in both directions: 13 is 12 + 1 and gives C#, -1 is 12 -
    // 1 = 11 and gives B. A plain remainder of -1 would be a negative index.
    EXPECT_EQ(key_name(13), "C#");
    EXPECT_EQ(key_name(-1), "B");
    // A module that publishes its part is read from then on.
    shell::set_status_part("obs", [] { return std::optional<json>(json{{"connected", false}}); });
    EXPECT_EQ(run("status").value()["obs"], (json{{"connected", false}}));
    // The profile was null above. The next status must show the new name, so the part is read anew
    // for each call.
    set_current_profile("Podcast");
    EXPECT_EQ(run("status").value()["profile"], "Podcast");
    // The part and the profile set above belong to the process, not to this backend, and could
    // otherwise reach later tests.
    clear_module_slots();
}

TEST_F(Dispatch, StateSnapshotAndClients) {
    auto s1 = std::make_shared<CloseSignal>();
    // The client is entered by hand, with no socket behind it: id, peer, user agent and connection
    // time, plus the signal that a real connection would share with the hub.
    add_api_client(*api_hub(), {{7, "127.0.0.1:1", "ua", "now"}, s1});
    auto r = run("state");
    ASSERT_TRUE(r);
    for (const char* key : {"version", "serverTimeMs", "hwWritesEnabled", "engine", "voice", "presets", "device",
                            "profiles", "soundboard", "producer", "producerLog", "calibration", "clients", "mixer",
                            "scenes", "replay", "speak", "music", "plugins", "loudness", "compare"})
        EXPECT_TRUE(r->contains(key)) << key;
    EXPECT_EQ((*r)["engine"]["status"]["running"], false);
    EXPECT_TRUE((*r)["engine"]["params"].contains("gate"));
    // The engine's own voice status: no neural voice is loaded.
    EXPECT_EQ((*r)["voice"]["neural"], nullptr);
    EXPECT_NE((*r)["voice"]["neuralState"], "loaded");
    EXPECT_TRUE((*r)["voice"]["stageLatencyMs"].is_number());
    // The voice part of the state and the separate action must give the same tree, so the two
    // cannot drift apart in their fields.
    EXPECT_EQ(run("voice.status").value(), (*r)["voice"]);
    EXPECT_EQ((*r)["scenes"], json::array());
    const json client{{"connectedAt", "now"}, {"id", 7}, {"peer", "127.0.0.1:1"}, {"userAgent", "ua"}};
    EXPECT_EQ((*r)["clients"], json::array({client}));
    EXPECT_EQ(run("clients").value(), json::array({client}));
    // With no engine running there are no meters. That is a successful reply of null, not an
    // error.
    EXPECT_EQ(run("meters").value(), nullptr);
}

// The state's parameters follow every change, whatever was asked for before, and are
// the parameters' own value tree: a change to a value and back, and from 0.0 to -0.0.
TEST_F(Dispatch, StateParametersFollowEachChange) {
    const auto params = [&] { return run("state").value()["engine"]["params"]; };
    const json before = params();
    EXPECT_EQ(before, run("engine.params").value());
    // The last value is the threshold read at the start, so the loop ends where it began and the
    // whole tree can be compared with `before`. The step from 0.0 to -0.0 is a change that a plain
    // comparison of numbers would miss.
    for (const json& v : {json(-31.5), json(0.0), json(-0.0), json(before["gate"]["threshold"])}) {
        ASSERT_TRUE(run("engine.set", {{"path", "gate.threshold"}, {"value", v}})) << v;
        const json now = params();
        EXPECT_EQ(now, run("engine.params").value()) << v;
        // 0.0 and -0.0 compare equal as JSON values, so the check above cannot tell them apart.
        // Their texts, "0.0" and "-0.0", can.
        EXPECT_EQ(now.dump(), run("engine.params").value().dump()) << v;
    }
    EXPECT_EQ(params(), before);
}

// What the servers send for "state" is the dump of its tree, byte for byte, with every
// module's part in it: signed zeros, texts that need escapes, keys of every part in order.
TEST_F(Dispatch, StateTextIsItsTreesDump) {
    ASSERT_TRUE(run("engine.set", {{"path", "gate.threshold"}, {"value", -0.0}}));
    ASSERT_TRUE(run("engine.set", {{"path", "gain.db"}, {"value", 0.1}}));
    auto s1 = std::make_shared<CloseSignal>();
    // The user agent holds quotes, a line break and a two-byte UTF-8 character, so the text needs
    // escapes for some characters and must pass others through.
    add_api_client(*api_hub(), {{7, "127.0.0.1:1", "a \"quoted\" agent\n\xc3\xa9", "now"}, s1});
    // Every module's part is there once the mixer and the loudness meters have published
    // their first states (either may come last).
    ASSERT_TRUE(bnk::test::eventually([&] {
        // Reading through a const value does not insert keys, so both must be in the state from
        // the start, holding null until their module has published.
        const json s = run("state").value();
        return !s["mixer"].is_null() && !s["loudness"].is_null();
    }));
    auto text = dispatch_command_text(api_hub(), "state", nullptr);
    ASSERT_TRUE(text);
    json tree = run("state").value();
    // The two were made a moment apart.
    const auto at = text->find("\"serverTimeMs\":");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 15 characters long, with its quotes and colon, so the substring begins
    // at the first digit and stoull stops at the comma or brace after the number. Putting the sent
    // time into the tree leaves the rest to be compared byte for byte.
    tree["serverTimeMs"] = std::stoull(text->substr(at + 15));
    EXPECT_EQ(*text, bnk::json::dump(tree, bnk::json::Layout::Compact));
    EXPECT_EQ(json::parse(*text), tree);
    // Parts written straight into the text hold what their modules' own values hold,
    // numbers as their compact texts read back.
    const json parsed = json::parse(*text);
    auto dm = backend.app().try_state<device::DeviceManager>();
    ASSERT_TRUE(dm);
    // Texts are compared, not values, so that a difference in number type shows too: 1 and 1.0 are
    // equal as JSON values but print differently.
    EXPECT_EQ(parsed["device"].dump(), device::device_state_value(device::device_state_snapshot(*dm)).dump());
    auto plugins = plugins::plugin_manager();
    ASSERT_TRUE(plugins);
    EXPECT_EQ(parsed["plugins"].dump(), plugins::plugins_state_value(plugins->snapshot()).dump());
}

TEST_F(Dispatch, VoiceStatusIsTheEnginesOwn) {
    // These changes go through the application's own command instead of a remote action, so the
    // status below has to come from the engine and not from something the remote side remembered.
    for (auto [path, value] : {std::pair<const char*, json>{"voice.enabled", true},
                               {"voice.neural.model", "identity"},
                               {"voice.neural.enabled", true}})
        ASSERT_TRUE(backend.call("engine_set", {{"path", path}, {"value", value}}).ok) << path;
    json s;
    // The model is loaded in the background, so the status is polled: up to 2000 rounds of 5 ms,
    // at least ten seconds in all. The last status is kept for the message if the state never
    // becomes "loaded".
    for (int i = 0; i < 2000; ++i) {
        s = run("voice.status").value();
        if (s["neuralState"] == "loaded") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(s["neuralState"], "loaded") << s.dump();
    EXPECT_EQ(s["neural"]["name"], "identity");
    EXPECT_EQ(run("state").value()["voice"]["neuralState"], "loaded");
}

TEST_F(Dispatch, EngineActionsChangeTheParametersAndAnnounceThroughTheTaps) {
    // Both receivers subscribe before the first change, so that the events of every change below
    // are waiting when they are drained at the end.
    auto api_rx = api_hub()->channels->events.subscribe();
    auto remote_rx = remote_hub()->channels->events.subscribe();
    ASSERT_TRUE(api_hub()->channels->tapInstalled.load());
    ASSERT_TRUE(remote_hub()->channels->tapInstalled.load());

    EXPECT_EQ(run("mute.get").value(), (json{{"muted", false}}));
    EXPECT_EQ(run("mute.toggle").value(), (json{{"muted", true}}));
    EXPECT_EQ(run("mute.set", json{{"muted", false}}).value(), (json{{"muted", false}}));
    // The text "true" is not converted to a boolean. Refused calls like this one must not change
    // the mute state or announce anything, or the counts at the end would be off.
    EXPECT_EQ(run("mute.set", json{{"muted", "true"}}).error().message, "\"muted\" must be true or false");
    EXPECT_EQ(run("mute.set").error().message, "missing \"muted\"");

    auto set = run("engine.set", json{{"path", "gate.threshold"}, {"value", -40}});
    ASSERT_TRUE(set) << set.error().message;
    // The reply to a change is the full parameter tree, not just the changed value.
    EXPECT_EQ((*set)["gate"]["threshold"], -40.0);
    auto bad = run("engine.set", json{{"path", "no.such.path"}, {"value", 1}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    // With "value" left out the change is refused, so a missing value cannot reset a parameter
    // unnoticed.
    auto null_value = run("engine.set", json{{"path", "gate.threshold"}});
    ASSERT_FALSE(null_value);
    EXPECT_EQ(null_value.error().status, 400);

    // Three changes: the phone remote hears what the engine emitted (forwarded by name),
    // the local API only the automation tap's status events: the two flips of "mute".
    auto count = [](const std::vector<std::string>& v, std::string_view name) {
        // The closing quote is part of the search, so "mute" does not match a longer name that
        // starts with it.
        const std::string key = "\"name\":\"" + std::string(name) + "\"";
        return std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.find(key) != s.npos; });
    };
    // Draining empties the receiver, so the events are kept in a list that can be counted twice.
    const auto api_events = drain(*api_rx);
    EXPECT_EQ(count(api_events, "engine:params"), 0);
    EXPECT_EQ(count(api_events, "mute"), 2);
    // One each for the toggle, the mute set back to false and the threshold. The four refused
    // calls in between add none.
    EXPECT_EQ(count(drain(*remote_rx), "engine:params"), 3);
    const auto params = run("engine.params").value();
    EXPECT_EQ(params["gate"]["threshold"], -40.0);
    EXPECT_EQ(run("engine.status").value()["running"], false);
}

TEST_F(Dispatch, HistoryChecksItsRange) {
    // "from" is read first, so it is the one reported even though "to" is there.
    EXPECT_EQ(run("history", json{{"to", 5}}).error().message, "missing \"from\"");
    // The bounds may be equal, as a later test uses, but not reversed.
    auto back = run("history", json{{"from", 100}, {"to", 50}});
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message, "`to` must not be before `from`");
    EXPECT_EQ(back.error().status, 400);
    // One row per second over 100,000 seconds is refused for its size. The same range passes below
    // because a step of 60 needs only about 1,667 rows.
    auto many = run("history", json{{"from", 0}, {"to", 100000}, {"stepS", 1}});
    ASSERT_FALSE(many);
    EXPECT_TRUE(many.error().message.starts_with("that range needs ")) << many.error().message;
    // A negative step reads as absent (60), zero as one second.
    EXPECT_TRUE(run("history", json{{"from", 0}, {"to", 100000}, {"stepS", -5}}));
    EXPECT_TRUE(run("history", json{{"from", 0}, {"to", 10}, {"stepS", 0}}).value().is_array());
}

TEST_F(Dispatch, HistoryWritesNonFiniteValuesAsNull) {
    auto store = api_hub()->context->history;
    ASSERT_TRUE(store && store->folder());
    fs::create_directories(*store->folder());
    // Noon of a day, so the row lies in that local day's file in every time zone.
    const std::int64_t t = 1'700'000'000 - 1'700'000'000 % 86400 + 43200;
    // 1,700,000,000 lies 80,000 seconds into its UTC day, so t is 1,699,920,000 + 43,200 =
    // 1,699,963,200. The local date of that moment gives the name of the file that the store will
    // look in.
    const std::time_t tt = t;
    std::tm tm{};
    ASSERT_TRUE(localtime_r(&tt, &tm));
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d.jsonl", &tm);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the action reads it. The two values of 1e39 exceed the largest 32-bit float, about
    // 3.4e38.
    std::ofstream(*store->folder() / name)
        << R"({"t":)" << t
        << R"(,"lufsShort":-1e39,"lufsIntegrated":-21,"noiseFloorDb":-70,"gainDb":1e39,"speech":1,"spectralTilt":0,"sibilance":0,"peakIn":-12.5})"
        << "\n";
    // Both ends of the range are included: with "from" equal to "to" the one row at t is still
    // found.
    auto r = run("history", json{{"from", t}, {"to", t}, {"stepS", 1}});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u) << r->dump();
    const json& row = (*r)[0];
    EXPECT_EQ(row["t"], t);
    // Values too large for a 32-bit float are infinite: null, never a floor value.
    EXPECT_TRUE(row["lufsShort"].is_null()) << row.dump();
    EXPECT_TRUE(row["gainDb"].is_null()) << row.dump();
    EXPECT_EQ(row["lufsIntegrated"], -21.0);
    EXPECT_EQ(row["peakIn"], -12.5);
    // Starting one second later leaves the row out. A range without data gives an empty array, not
    // an error.
    EXPECT_EQ(run("history", json{{"from", t + 1}, {"to", t + 5}, {"stepS", 1}}).value(), json::array());
}

TEST_F(Dispatch, DefaultMicActionsAnswerTheMachinesDefaults) {
    auto got = run("defaultmic.get");
    ASSERT_TRUE(got) << got.error().message;
    for (const char* key : {"console", "multimedia", "communications", "brannock", "beacn", "isBrannock"})
        EXPECT_TRUE(got->contains(key)) << key;
    // An unknown target must be refused before any default is touched, which the comparison with
    // the first reply confirms.
    auto refused = run("defaultmic.set", json{{"target", "no such microphone"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().message, "That capture device was not found.");
    EXPECT_EQ(run("defaultmic.get").value(), *got);  // nothing changed
}

TEST_F(Dispatch, DefaultMicActionsGoThroughTheRoutingModule) {
    // Asked while the backend's own handlers are still in place: a missing target is refused by
    // the action itself.
    EXPECT_EQ(run("defaultmic.set").error().message, "missing \"target\"");
    std::vector<std::string> asked;
    set_default_mic_ops({[] { return Result<json>(json{{"isBrannock", false}}); },
                         [&](const std::string& t) -> Result<json> {
                             asked.push_back(t);
                             // The handler returns just a text; the caller sees it unchanged,
                             // together with status 400.
                             if (t == "nope") return fail("That capture device was not found.");
                             return json{{"isBrannock", true}};
                         }});
    EXPECT_EQ(run("defaultmic.get").value(), (json{{"isBrannock", false}}));
    EXPECT_EQ(run("defaultmic.set", json{{"target", "brannock"}}).value(), (json{{"isBrannock", true}}));
    auto r = run("defaultmic.set", json{{"target", "nope"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "That capture device was not found.");
    // Both targets arrived unaltered, once each and in order, the refused one included.
    EXPECT_EQ(asked, (std::vector<std::string>{"brannock", "nope"}));
    // The setter holds a reference to the local `asked`, so it must not stay installed after this
    // test returns.
    clear_module_slots();
}

TEST(ActionFiles, OnlyRealFilesInsideTheActionsFolders) {
    test::TempDir dir;
    const fs::path inside = dir.path() / "refs";
    const fs::path outside = dir.path() / "other";
    fs::create_directories(inside);
    fs::create_directories(outside);
    std::ofstream(inside / "a.wav") << "x";
    std::ofstream(outside / "b.wav") << "x";
    // The link's own path lies in the allowed folder while its target does not, so a check of the
    // path text alone would let it through.
    fs::create_symlink(outside / "b.wav", inside / "link.wav");
    const std::vector<fs::path> folders{inside};
    EXPECT_TRUE(action_file_in((inside / "a.wav").string(), folders));
    EXPECT_FALSE(action_file_in((outside / "b.wav").string(), folders));
    EXPECT_FALSE(action_file_in((inside / "link.wav").string(), folders));
    // This path starts with the allowed folder but leads out of it through "..", so it has to be
    // resolved before it is compared.
    EXPECT_FALSE(action_file_in((inside / ".." / "other" / "b.wav").string(), folders));
    // Relative paths are refused, since what they name depends on the working directory. The
    // folder itself and a name with no file behind it are refused as well.
    EXPECT_FALSE(action_file_in("refs/a.wav", folders));
    EXPECT_FALSE(action_file_in(inside.string(), folders));
    EXPECT_FALSE(action_file_in((inside / "missing.wav").string(), folders));
}

}  // namespace

namespace {

TEST(SharedRecords, CohostMicsWithNonFiniteNumbersAsNull) {
    bnk::remote::CohostMicStatus m;
    m.index = 2;
    m.name = "Guest";
    // JSON has no form for NaN, so it must come out as null, while the finite 1.5 beside it stays
    // a number.
    m.driftPpm = std::numeric_limits<float>::quiet_NaN();
    m.deviceOffsetMs = 1.5f;
    const auto v = bnk::remote::cohost_mic_status_value(std::span<const bnk::remote::CohostMicStatus>(&m, 1));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_TRUE(v[0]["driftPpm"].is_null());
    EXPECT_EQ(v[0]["deviceOffsetMs"], 1.5);
    // This member was never set here, so its default must also read as null and not as a measured
    // zero.
    EXPECT_TRUE(v[0]["acousticMs"].is_null());
    EXPECT_EQ(v[0]["index"], 2);
    EXPECT_EQ(v[0].size(), 16u);
}

}  // namespace

namespace {

TEST_F(Dispatch, PhoneClientsAreShownToTheFrontEndLocalApiClientsAreNot) {
    // Events from the backend's start are dropped, so that the wait below can be met only by what
    // this test causes.
    backend.clear_events();
    auto signal = std::make_shared<bnk::remote::CloseSignal>();
    add_api_client(*remote_hub(), {{1, "192.168.1.9:4000", "phone", "now"}, signal});
    auto shown = backend.wait_event("remote:clients");
    ASSERT_TRUE(shown);
    // The event's text keeps the record's own member order, id first, unlike the "state" reply,
    // whose keys are sorted. It is compared as text to hold that order.
    EXPECT_EQ(shown->payload, R"([{"id":1,"peer":"192.168.1.9:4000","userAgent":"phone","connectedAt":"now"}])");
    // Without this, the wait could return the earlier event, with the client still listed, instead
    // of the one that the removal causes.
    backend.clear_events();
    remove_api_client(*remote_hub(), 1);
    shown = backend.wait_event("remote:clients");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->payload, "[]");
    backend.clear_events();
    add_api_client(*api_hub(), {{2, "127.0.0.1:1", "", "now"}, signal});
    // Nothing should arrive, so the full 200 ms pass. The events were cleared just before, since
    // one left from the phone client would look like a failure.
    EXPECT_FALSE(backend.wait_event("remote:clients", std::chrono::milliseconds(200)));
}

}  // namespace

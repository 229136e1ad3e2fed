/*
 * Feeds application events, as names with json payloads, into a status mirror and checks which
 * smaller status events come out. The mirror remembers values between feeds, so for most statuses
 * a repeated payload gives nothing, and the steps of a test build on the slots that earlier feeds
 * filled. Engine parameters can reach it as a value tree, a typed record or the record's text, and
 * these routes have to agree. Some frequent events are also held back by a clock, which the
 * fixture moves by hand. The later tests go through the tap, on_app_event, and read what a hub's
 * subscribers receive.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "automation/events.hpp"
#include "automation/localapi.hpp"
#include "engine/engine.hpp"
#include "engine/params/params.hpp"
#include "harness.hpp"
#include "remote/hub.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

namespace {

using namespace bnk;
using namespace bnk::automation;
using nlohmann::json;
using namespace std::chrono_literals;

// One mirror and a clock; `feed` answers the status events of one app event as
// [name, payload] pairs.
struct Mirror : ::testing::Test {
    StatusMirror mirror;
    // Stands still unless a test adds to it, so the time gates are tried at exact distances
    // without sleeping.
    platform::SteadyTime now{};
    // The status events by name (one app event never sends a name twice).
    json feed(std::string_view name, const json& payload) {
        // Keyed by name, this loses the order; names() below keeps it. Either call moves the
        // mirror on, so the same payload given to one after the other yields nothing new the
        // second time.
        json out = json::object();
        for (auto& e : update_status_mirror(mirror, name, payload, now)) out[std::string(e.name)] = e.payload;
        return out;
    }
    std::vector<std::string> names(std::string_view event, const json& payload) {
        std::vector<std::string> out;
        for (auto& e : update_status_mirror(mirror, event, payload, now)) out.emplace_back(e.name);
        return out;
    }
};

json params_value() { return engine::EngineParams{}.to_value(); }

TEST_F(Mirror, EngineParamsProducesSevenKindsInOrder) {
    json p = params_value();
    EXPECT_EQ(names("engine:params", p),
              (std::vector<std::string>{"mute", "voice", "cohost", "tune", "harmony", "modulators", "monitorFx"}));
    EXPECT_EQ(feed("engine:params", p), json::object());  // nothing changed
    p["muted"] = true;
    // Keys count semitones from C and wrap at twelve: 14 - 12 = 2, which is D. The key lives under
    // "music" but is reported in the tune status, so the two changes give exactly mute and tune.
    p["music"]["key"] = 14;
    auto out = feed("engine:params", p);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out["mute"], (json{{"muted", true}}));
    EXPECT_EQ(out["tune"]["keyName"], "D");
    EXPECT_FALSE(out["tune"].contains("hard"));
    // Without "harmony" no harmony status, even when a readable "tune" changed; a
    // payload the record reader refuses skips only the steps that read it whole.
    json no_harmony = p;
    no_harmony.erase("harmony");
    no_harmony["tune"]["enabled"] = true;
    EXPECT_EQ(names("engine:params", no_harmony), std::vector<std::string>{"tune"});
    json no_music = p;
    no_music.erase("music");
    no_music["tune"]["enabled"] = false;
    // Tune and voice both differ from the mirror now. Tune needs the whole record, which can't be
    // read without "music", so it is skipped; voice is taken from its own member and still comes
    // through.
    no_music["voice"]["enabled"] = !p["voice"]["enabled"].get<bool>();
    EXPECT_EQ(names("engine:params", no_music), std::vector<std::string>{"voice"});
}

// The whole record read as a record gives the same status events as its value tree,
// change for change (the tap reads the engine's own announcements that way).
TEST_F(Mirror, AWholeRecordMirrorsAsItsValueTree) {
    // A second mirror, because sharing one would let the first route's events silence the
    // second's.
    StatusMirror typed;
    auto record_events = [&](const engine::EngineParams& p) {
        json out = json::object();
        for (auto& e : params_status_events(typed, p)) out[std::string(e.name)] = e.payload;
        return out;
    };
    engine::EngineParams p = engine::EngineParams::defaults();
    EXPECT_EQ(record_events(p), feed("engine:params", p.to_value()));
    p.muted = true;
    p.voice.preset = "Deep";
    p.modulators.enabled = !p.modulators.enabled;
    p.cohost.mics.at(1).muted = true;
    p.harmony.enabled = true;
    p.monitorFx.wetTo = "record";
    p.music.key = 3;
    const json changed = record_events(p);
    EXPECT_EQ(changed.size(), 7u) << changed.dump();
    EXPECT_EQ(changed, feed("engine:params", p.to_value()));
    EXPECT_EQ(changed["modulators"]["enabled"], p.modulators.enabled);
    EXPECT_EQ(record_events(p), json::object());
}

// Read from its text member by member, a record gives the events of the record read
// whole, change for change; a text without a summarised member is left to the whole read.
TEST_F(Mirror, ARecordTextMirrorsAsTheRecord) {
    StatusMirror by_text;
    auto as_map = [](const std::vector<StatusEvent>& events) {
        json out = json::object();
        for (const auto& e : events) out[std::string(e.name)] = e.payload;
        return out;
    };
    engine::EngineParams p = engine::EngineParams::defaults();
    // The steps add up in one record. The first does nothing, so the two empty mirrors are
    // compared on the defaults; each later step checks that both readers notice the same changes.
    std::vector<std::function<void()>> steps = {
        [] {},
        [&] {
            p.muted = !p.muted;
            p.cohost.mics.at(1).muted = true;
        },
        [&] { p.gate.threshold -= 3.0f; },
        [&] { p.voice.preset = "Deep"; },
        [&] {
            p.harmony.enabled = !p.harmony.enabled;
            p.music.key = 5;
            p.modulators.enabled = !p.modulators.enabled;
        },
        [&] { p.monitorFx.wetTo = "record"; },
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i]();
        const auto text = params_status_events_text(by_text, p.to_json_compact());
        // Fatal, as the value is dereferenced next. No value means that the text wasn't summarised
        // and the record has to be read whole.
        ASSERT_TRUE(text) << i;
        EXPECT_EQ(as_map(*text), as_map(params_status_events(mirror, p))) << i;
    }
    json no_cohost = p.to_value();
    no_cohost.erase("cohost");
    // No value is not the same as an empty list: the first asks for the whole read, the second
    // says that nothing changed.
    EXPECT_FALSE(params_status_events_text(by_text, no_cohost.dump()));
    EXPECT_FALSE(params_status_events_text(by_text, "[1,2]"));
}

// A whole record skips the sections equal to the last one's, but a partial payload in
// between moves the slots: the next record is summarised in full again.
TEST_F(Mirror, AWholeRecordAfterAPartialOneIsSummarisedAgain) {
    // Typed records and value-tree payloads go into the same mirror here, unlike in the tests
    // above, since the subject is how the one disturbs the other.
    auto record_events = [&](const engine::EngineParams& p) {
        json out = json::object();
        for (auto& e : params_status_events(mirror, p)) out[std::string(e.name)] = e.payload;
        return out;
    };
    engine::EngineParams p = engine::EngineParams::defaults();
    (void)record_events(p);
    engine::EngineParams q = p;
    q.cohost.mics.at(0).muted = !q.cohost.mics.at(0).muted;
    q.modulators.enabled = !q.modulators.enabled;
    // Holds two sections with q's values, so the mirror's cohost and modulators slots move while
    // the last whole record it has seen is still p.
    json partial = json::object();
    partial["cohost"] = q.to_value()["cohost"];
    partial["modulators"] = q.to_value()["modulators"];
    const auto moved = feed("engine:params", partial);
    ASSERT_TRUE(moved.contains("cohost") && moved.contains("modulators")) << moved.dump();
    // p equals the last whole record. Compared with that alone, its sections would be skipped and
    // the slots would stay at q's values, so both moved sections must be sent again.
    const json back = record_events(p);
    ASSERT_EQ(back.size(), 2u) << back.dump();
    EXPECT_NE(back["cohost"], moved["cohost"]);
    EXPECT_EQ(back["modulators"]["enabled"], p.modulators.enabled);
    EXPECT_EQ(record_events(p), json::object());
}

// Each row is fed twice and then followed by a payload without the member: the first is sent, the
// repeat isn't, and a missing member isn't taken as a change to false or null.
TEST_F(Mirror, LastSeenFlags) {
    struct Case {
        std::string_view event, status;
        json payload, expected;
    };
    const Case cases[] = {
        {"engine:status", "engine", {{"running", false}}, {{"running", false}}},
        {"perf:state", "gameMode", {{"gameMode", {{"active", true}, {"reason", "game.exe"}}}},
         {{"active", true}, {"reason", "game.exe"}}},
        {"mixer:state", "ducking", {{"duckingEnabled", true}, {"apps", json::array()}}, {{"enabled", true}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(feed(c.event, c.payload), (json{{c.status, c.expected}})) << c.event;
        EXPECT_EQ(feed(c.event, c.payload), json::object()) << c.event;
        EXPECT_EQ(feed(c.event, json{{"other", 1}}), json::object()) << c.event;
    }
}

TEST_F(Mirror, GatedMetersAndMidiActivity) {
    // An integer such as -18 is taken as a level, a level that isn't a number becomes -120, and
    // the missing gain reduction becomes 0.
    const json meters = {{"rmsIn", -30.0}, {"peakIn", -20.0}, {"rmsOut", -18}, {"peakOut", "x"}, {"lufsShort", -23.0},
                         {"gateOpen", true}};
    auto out = feed("engine:meters", meters);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out["meters"], (json{{"inputDb", -30.0}, {"inputPeakDb", -20.0}, {"outputDb", -18.0}, {"outputPeakDb", -120.0},
                               {"lufsShort", -23.0}, {"gainReductionDb", 0.0}, {"gateOpen", true}}));
    now += 100ms;
    EXPECT_EQ(feed("engine:meters", meters), json::object());
    // This is 250 ms after the first meters event, against 100 ms above, so the gate has opened.
    // Even an empty payload is sent, with -120 for the missing input level.
    now += 150ms;
    EXPECT_EQ(feed("engine:meters", json::object())["meters"]["inputDb"], -120.0);

    const json activity = {{"device", "Pad"}, {"kind", "cc"}, {"channel", 1}, {"number", 7}, {"value", 64}};
    EXPECT_EQ(feed("midi:activity", activity)["midiActivity"]["mapped"], json::array());
    EXPECT_EQ(feed("midi:activity", activity), json::object());
}

TEST_F(Mirror, LoudnessChangedAndGated) {
    const json a = {{"readout", "out"}, {"lufs", -20.0}};
    const json b = {{"readout", "out"}, {"lufs", -21.0}};
    const json c = {{"readout", "out"}, {"lufs", -22.0}};
    EXPECT_EQ(feed("meters:loudness", a), (json{{"loudness", a}}));
    now += 10s;
    EXPECT_EQ(feed("meters:loudness", a), json::object());  // the same, however long ago
    // b comes 10.1 s after the last event sent. Feeding the unchanged a just before didn't restart
    // the gate, or b, only 100 ms later, would be held back as c is below.
    now += 100ms;
    EXPECT_EQ(feed("meters:loudness", b), (json{{"loudness", b}}));
    now += 100ms;
    EXPECT_EQ(feed("meters:loudness", c), json::object());  // too early, not remembered
    now += 200ms;
    // c is now 300 ms after b and passes. Had the early attempt stored c in the slot, this one
    // would count as unchanged and the value would not go out.
    EXPECT_EQ(feed("meters:loudness", c), (json{{"loudness", c}}));
}

TEST_F(Mirror, ProfileAndSceneSkipNulls) {
    EXPECT_EQ(feed("automation:current", {{"profile", nullptr}, {"scene", "Night"}}),
              (json{{"scene", {{"name", "Night"}}}}));
    EXPECT_EQ(feed("automation:current", {{"profile", "Loud"}, {"scene", "Night"}}),
              (json{{"profile", {{"name", "Loud"}}}}));
}

TEST_F(Mirror, ReplayRecordingAndSaveMarker) {
    auto saved = [](std::uint64_t at) { return json{{"lastSaved", {{"atMs", at}, {"kind", "replay"}, {"path", "/x"}}}}; };
    // The first state sends the recording status but no replaySaved: a save already there when the
    // mirror starts isn't news.
    EXPECT_EQ(names("replay:state", saved(1000)), std::vector<std::string>{"recording"});
    auto out = feed("replay:state", saved(2000));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out["replaySaved"], (json{{"kind", "replay"}, {"message", nullptr}, {"path", "/x"}, {"atMs", 2000}}));
    EXPECT_EQ(feed("replay:state", saved(2000)), json::object());
    // Sends nothing but forgets the save marker, as the next check shows: the same atMs of 2000 is
    // then announced again.
    EXPECT_EQ(feed("replay:state", json::object()), json::object());
    EXPECT_EQ(names("replay:state", saved(2000)), std::vector<std::string>{"replaySaved"});
    auto rec = feed("replay:state", json{{"recording", {{"name", "Take"}, {"folder", "/m"}}}});
    EXPECT_EQ(rec["recording"], (json{{"recording", true}, {"name", "Take"}, {"folder", "/m"}, {"startedAtMs", nullptr}}));
}

// Rows run in order on one mirror, so some depend on the row before. The second obs:state differs
// only in lastRule and sends nothing, although the first one passed lastRule on. midi:learn is
// sent twice for equal payloads.
TEST_F(Mirror, OnChangeEventsByPayload) {
    struct Case {
        std::string_view event;
        json payload;
        json expected;  // {name: payload}
    };
    // Filled in because a music state that lacks members is refused, as the later row with "ts"
    // alone shows.
    const json music = {{"ts", 1},        {"enabled", true}, {"listen", "playing"}, {"lockKey", false}, {"follow", false},
                        {"status", "off"}, {"heardS", 0},    {"needsS", 6},         {"levelDb", -100},  {"cpuPercent", 0},
                        {"carrier", false}, {"sources", json::array()}};
    // Several results are derived, not copied. In lights:state hue is 0 since it is not paired, in
    // spite of two chosen lights; govee is 1, the one enabled device of two; osc is 0 since it is
    // disabled, though a target is enabled. In speak:state a phase that isn't a string counts as
    // "idle", while "Idle" with a capital does not, so speaking is true. For midi:state mappings
    // becomes its length, 2. A gainCal step of "idle" becomes null.
    const Case cases[] = {
        {"soundboard:playing", json::object(), {{"sounds", {{"playing", json::array()}}}}},
        {"soundboard:playing", {{"ids", {3}}}, {{"sounds", {{"playing", {3}}}}}},
        {"obs:state", {{"connected", true}, {"scene", "A"}, {"lastRule", 1}},
         {{"obs", {{"connected", true}, {"scene", "A"}, {"lastRule", 1}}}}},
        {"obs:state", {{"connected", true}, {"scene", "A"}, {"lastRule", 2}}, json::object()},
        {"speak:state", {{"phase", 3}}, {{"speaking", {{"speaking", false}, {"phase", "idle"}, {"text", nullptr}}}}},
        {"speak:state", {{"phase", "Idle"}, {"text", "hi"}}, {{"speaking", {{"speaking", true}, {"phase", "Idle"}, {"text", "hi"}}}}},
        {"anticheat:state", {{"mode", "auto"}}, {{"antiCheat", {{"active", false}, {"mode", "auto"}, {"reason", nullptr}}}}},
        {"music:state", music,
         {{"music", {{"enabled", true}, {"status", "off"}, {"follow", false}, {"lockKey", false}, {"key", nullptr},
                     {"keyName", nullptr}, {"scale", nullptr}, {"tempo", nullptr}, {"echo", false}}}}},
        {"music:state", {{"ts", 1}}, json::object()},  // refused: the slot keeps its value
        {"plugins:state", json::object(), {{"plugins", json::array()}}},
        {"plugins:crash", {{"rack", "micPre"}, {"key", 2}},
         {{"pluginCrash", {{"rack", "micPre"}, {"key", 2}, {"name", nullptr}, {"reason", nullptr},
                           {"quarantined", nullptr}, {"retryInMs", nullptr}}}}},
        {"compare:state", {{"blocks", json::array()}, {"available", json::array()}, {"snapshots", json::array()}},
         {{"compare", {{"focus", nullptr}, {"active", nullptr}, {"open", json::array()}, {"trimDb", 0.0}}}}},
        {"assistant:state", {{"macros", {{{"id", "shape"}, {"value", 0.5}}}}, {"gainCal", {{"step", "idle"}}}},
         {{"assistant", {{"shape", 0.5}, {"intensity", 0.0}, {"presence", 0.0}, {"warmth", 0.0}, {"reference", nullptr},
                         {"match", false}, {"matchAmount", nullptr}, {"gainCal", nullptr}}}}},
        {"output:params", {{"unmask", nullptr}}, json::object()},
        {"output:params",
         {{"unmask", {{"enabled", true}, {"lowHz", 1000}, {"highHz", 4000}, {"depthDb", 6}, {"attackMs", 30},
                      {"releaseMs", 300}, {"thresholdDb", -50}}}},
         {{"unmask", {{"enabled", true}, {"depthDb", 6.0}, {"lowHz", 1000.0}, {"highHz", 4000.0}}}}},
        {"midi:state", {{"learn", nullptr}, {"devices", {{{"name", "Pad"}, {"connected", true}}}}, {"mappings", {1, 2}}},
         {{"midi", {{"enabled", false}, {"devices", {"Pad"}}, {"mappings", 2}, {"learning", false}, {"notes", false},
                    {"clockBpm", nullptr}}}}},
        {"midi:learn", {{"target", nullptr}, {"mapping", {{"cc", 7}}}},
         {{"midiLearn", {{"armed", false}, {"mapping", {{"cc", 7}}}}}}},
        {"midi:learn", {{"target", nullptr}, {"mapping", {{"cc", 7}}}},
         {{"midiLearn", {{"armed", false}, {"mapping", {{"cc", 7}}}}}}},
        {"lights:state",
         {{"hue", {{"paired", false}}},
          {"oscIn", {{"listening", "0.0.0.0:9000"}}},
          {"settings", {{"lights", {{"enabled", true}, {"hue", {{"lights", {1, 2}}}},
                                    {"govee", {{"devices", {{{"enabled", true}}, {{"enabled", false}}}}}}}},
                        {"osc", {{"enabled", false}, {"targets", {{{"enabled", true}}}}}}}}},
         {{"lights", {{"enabled", true}, {"preset", nullptr}, {"safe", nullptr}, {"hue", 0}, {"govee", 1}, {"osc", 0},
                      {"oscIn", true}, {"reactive", nullptr}}}}},
        {"dmca:state", {{"enabled", true}}, json::object()},
        {"no:such", json::object(), json::object()},
    };
    for (const auto& c : cases) {
        auto out = feed(c.event, c.payload);
        if (std::string_view(c.event) == "dmca:state") {
            // This row's expected value in the table is not used: the number and name of the
            // statuses are checked, not what the summary holds.
            EXPECT_EQ(out.size(), 1u);  // the music guard's own summary
            EXPECT_TRUE(out.contains("dmca"));
            continue;
        }
        EXPECT_EQ(out, c.expected) << c.event << " " << c.payload.dump();
    }
}

TEST_F(Mirror, ModuleSummariesWhenTheirModulesLendThem) {
    // Summaries belong to the process and not to the mirror, so a new fixture doesn't clear them.
    set_payload_summary("looper:state", {});  // a looper started by an earlier test lent its own
    EXPECT_EQ(feed("looper:state", json::object()), json::object());
    for (auto [event, status] : {std::pair{"looper:state", "looper"}, {"karaoke:state", "karaoke"},
                                 {"takes:state", "takes"}, {"sing:state", "song"}}) {
        set_payload_summary(event, [](const json& p) { return json{{"seen", p.value("n", 0)}}; });
        EXPECT_EQ(feed(event, {{"n", 1}}), (json{{status, {{"seen", 1}}}})) << event;
        EXPECT_EQ(feed(event, {{"n", 1}}), json::object()) << event;
        // Taken back at once, or later tests in this process would get the stub's summary.
        set_payload_summary(event, {});
    }
}

// The tap on a real back end: the local API's subscribers get status events only.
TEST(EventTap, SubscribersSeeStatusEventsOfTheEngine) {
    test::Backend backend;
    auto hub = backend.app().try_state<automation::LocalApiState>()->hub;
    ASSERT_TRUE(hub->channels->tapInstalled.load());
    auto rx = hub->channels->events.subscribe();
    auto engine = backend.app().try_state<engine::EngineShared>();
    ASSERT_TRUE(engine::set_engine_param(*engine, "muted", json(true), false));
    std::vector<json> got;
    // Polls for up to 20 seconds instead of reading once, since the event need not have reached
    // the subscriber when set_engine_param returns.
    EXPECT_TRUE(bnk::test::eventually([&] {
        for (auto item = rx->try_recv(); item.message; item = rx->try_recv()) got.push_back(json::parse(*item.message));
        return !got.empty();
    }, std::chrono::seconds(20)));
    ASSERT_FALSE(got.empty());
    bool saw_mute = false;
    for (const auto& m : got) {
        EXPECT_NE(m["name"], "engine:params");
        if (m["name"] == "mute") saw_mute = m["payload"] == json{{"muted", true}};
    }
    EXPECT_TRUE(saw_mute);
}

// The replay state comes every second: the tap reads only the members its summaries
// follow, and sends what reading the whole state sends.
TEST(EventTap, ReplayStateReadByItsFollowedMembersSummarisesAsTheWholeState) {
    auto hub = remote::ApiHub::create(nullptr, "t", "api");
    auto rx = hub->channels->events.subscribe();
    StatusMirror by_text, by_value;
    auto state = [](double filled, const json& recording, const json& saved) {
        return json{{"buffer", {{"active", true}, {"filledS", filled}}},
                    {"recording", recording},
                    {"lastSaved", saved},
                    {"error", nullptr}};
    };
    const json rec = {{"name", "Take"}, {"folder", "/m"}, {"startedAtMs", 5}, {"elapsedS", 0.25}};
    json rec_later = rec;
    // Differs in elapsedS alone, which isn't part of the recording status, so the step that uses
    // it has nothing new to report.
    rec_later["elapsedS"] = 0.5;
    const json saved = {{"kind", "replay"}, {"message", nullptr}, {"path", "/x"}, {"atMs", 1000}};
    json saved_again = saved;
    saved_again["atMs"] = 2000;
    // In turn: a filling buffer, a recording that starts, runs on and ends together with a save,
    // the same save again, a newer one, the marker gone, and a state with neither member.
    const json steps[] = {state(1, nullptr, nullptr), state(2, nullptr, nullptr), state(3, rec, nullptr),
                          state(3, rec_later, nullptr), state(4, nullptr, saved), state(5, nullptr, saved),
                          state(5, nullptr, saved_again), state(6, nullptr, nullptr), json{{"buffer", nullptr}}};
    // Counted because two empty lists are equal too: without a lower bound the loop would pass if
    // neither route ever sent anything.
    std::size_t sent = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        on_app_event(*hub, by_text, "replay:state", steps[i].dump());
        std::vector<json> got, want;
        for (auto item = rx->try_recv(); item.message; item = rx->try_recv()) {
            const json m = json::parse(*item.message);
            got.push_back({{"name", m["name"]}, {"payload", m["payload"]}});
        }
        for (auto& e : update_status_mirror(by_value, "replay:state", steps[i], platform::SteadyTime{}))
            want.push_back({{"name", std::string(e.name)}, {"payload", e.payload}});
        EXPECT_EQ(got, want) << "step " << i;
        sent += got.size();
    }
    EXPECT_GE(sent, 4u);  // the recording's start and end, the save, and the next save
}

// The mixer's state comes several times a second with its whole app list: only its
// top-level ducking flag is read, whatever the members around it hold.
TEST(EventTap, MixerStateReadByItsDuckingFlag) {
    auto hub = remote::ApiHub::create(nullptr, "t", "api");
    auto rx = hub->channels->events.subscribe();
    StatusMirror mirror;
    auto state = [](bool ducking) {
        // An app's own member of the same name, ahead of the state's flag, is not the flag.
        const json app = {{"exe", "spotify"}, {"duckingEnabled", !ducking}, {"peaks", {0.5, -1e-3}}, {"name", "a \"}\""}};
        // json writes object members in sorted order, so "apps" stands before "duckingEnabled" in
        // the text. The app's name holds an escaped quote and a closing brace, which a reader that
        // skips members must not take for the end of the string or the object.
        return json{{"apps", json::array({app, app})}, {"duckingEnabled", ducking}, {"rules", json::array()}}.dump();
    };
    auto sent = [&] {
        std::vector<json> got;
        for (auto item = rx->try_recv(); item.message; item = rx->try_recv()) {
            const json m = json::parse(*item.message);
            got.push_back({{"name", m["name"]}, {"payload", m["payload"]}});
        }
        return got;
    };
    const json ducking_on = {{"name", "ducking"}, {"payload", {{"enabled", true}}}};
    const json ducking_off = {{"name", "ducking"}, {"payload", {{"enabled", false}}}};
    on_app_event(*hub, mirror, "mixer:state", state(true));
    EXPECT_EQ(sent(), std::vector<json>{ducking_on});
    on_app_event(*hub, mirror, "mixer:state", state(true));
    EXPECT_EQ(sent(), std::vector<json>{});
    // Without the flag, or not an object at all: nothing is sent and the flag is kept.
    for (const char* odd : {R"({"apps":[]})", R"({"duckingEnabled":"yes"})", "[true]", "{not json"}) {
        on_app_event(*hub, mirror, "mixer:state", odd);
        EXPECT_EQ(sent(), std::vector<json>{}) << odd;
    }
    // The stored flag is still true after the odd payloads, so false counts as a change. Had one
    // of them reset it to false, nothing would be sent here.
    on_app_event(*hub, mirror, "mixer:state", state(false));
    EXPECT_EQ(sent(), std::vector<json>{ducking_off});
}

TEST(EventTap, WithoutSubscribersMetersCostOnlyTheCount) {
    auto hub = remote::ApiHub::create(nullptr, "t", "api");
    StatusMirror mirror;
    on_app_event(*hub, mirror, "engine:meters", R"({"rmsIn":-10})");
    EXPECT_FALSE(mirror.meters_timer.last);  // not parsed, the gate untouched
    // Meters can be dropped while nobody listens, but this state must be remembered, because a
    // later change is judged against the slot.
    on_app_event(*hub, mirror, "obs:state", R"({"connected":true})");
    EXPECT_TRUE(mirror.slot("obs"));  // mirrored all the same
    on_app_event(*hub, mirror, "obs:state", "{not json");
    EXPECT_EQ((*mirror.slot("obs"))["connected"], true);
    auto rx = hub->channels->events.subscribe();
    on_app_event(*hub, mirror, "engine:meters", R"({"rmsIn":-10})");
    // The gate hasn't started yet, so the first meters event after subscribing passes at once.
    auto item = rx->try_recv();
    ASSERT_TRUE(item.message);
    EXPECT_EQ(json::parse(*item.message)["name"], "meters");
}

}  // namespace

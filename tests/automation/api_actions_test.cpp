// The control APIs' module actions through the dispatcher: their argument and module
// refusals (text and status), the state they change, and their own events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/localapi.hpp"
#include "engine_core/engine_fixture.hpp"
#include "engine/engine.hpp"
#include "harness.hpp"
#include "remote/broadcast.hpp"
#include "remote/catalogue.hpp"
#include "remote/dispatch.hpp"
#include "shell/app.hpp"

namespace {

using namespace bnk;
using nlohmann::json;

// GoogleTest builds this fixture anew for each test, so a test starts with its own back end.
// Within one test the steps share that back end, and later expectations build on what earlier
// actions left behind.
struct ApiActions : ::testing::Test {
    test::Backend backend;
    std::shared_ptr<remote::ApiHub> hub() { return backend.app().try_state<automation::LocalApiState>()->hub; }
    remote::ApiResult run(std::string_view name, const json& args = json::object()) {
        return remote::dispatch_command(hub(), name, args);
    }
    // Reads the engine itself and not an action's reply, so a reply that merely claims a change
    // doesn't pass. A path that can't be read gives a marker string, which then shows up in the
    // failed comparison.
    json param(std::string_view path) {
        return engine::engine_read_param_path(*hub()->context->engine, path).value_or(json("<absent>"));
    }
    // The value, or a failure naming the action and its error.
    json ok(std::string_view name, const json& args = json::object()) {
        auto r = run(name, args);
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and
        // can't stand in a function that returns json.
        EXPECT_TRUE(r) << name << " " << args.dump() << ": " << (r ? "" : r.error().message);
        // Null after a failure lets callers go on: looking up a string key in a null json makes an
        // empty object, so a chain such as ["voice"]["preset"] ends in null and fails its
        // comparison instead of throwing.
        return r ? *r : json(nullptr);
    }
};

// Sends the rows of one table through the dispatcher on a single back end. That works only while
// every row is refused, since an accepted one could change the state that later rows meet.
TEST_F(ApiActions, RefuseBadArgumentsAndAbsentModulesWithTheirTexts) {
    struct Case {
        std::string_view action;
        json args;
        int status;
        std::string message;  // empty: any text
    };
    // Three shapes of argument end in this text: an empty object, an object whose one known field
    // is null, and an array. A null field counts as not given, and the unknown member "other" is
    // passed over without being named in the reply.
    const std::string fields_tune =
        R"(nothing to change: give one of "enabled", "speedMs", "humanize", "formant", "mix", "tuner")";
    const std::string fields_meters = R"(nothing to change: give one of "target", "customLufs", "truePeak", "readout")";
    // Expected once the slot number itself has been accepted: with {"slot": 3} nothing is left to
    // change. The text lists the settings and leaves out the slot, which only picks the row.
    const std::string slot_keys =
        "nothing to change: give one of enabled, kind, shape, rateHz, sync, depth, target, glide, attackMs, "
        "releaseMs, steps";
    // Number handling differs between actions, and the rows pin it down. For modulators.slot, 0 is
    // read as a number and gets the range text, while -1, 2.5 and 3.0 count as missing, so it
    // takes non-negative integers only. harmony.voice gives 0 and 2.5 the same range text. Names
    // are matched by exact case: "MicRaw", "MicPre", "Play" and "Auto" are refused. For
    // instrument.set a null gateDb is a value of the wrong type, not a missing one.
    const Case cases[] = {
        {"tune.set", json::object(), 400, fields_tune},
        {"tune.set", json{{"speedMs", nullptr}, {"other", 1}}, 400, fields_tune},
        {"tune.set", json::array({1}), 400, fields_tune},
        {"tune.set", json{{"speedMs", 500}}, 400, ""},
        {"echo.set", json::object(), 400,
         R"(nothing to change: give one of "enabled", "division", "feedback", "toneHz", "mix")"},
        {"harmony.voice", json{{"pan", 0}}, 400, "missing \"voice\""},
        {"harmony.voice", json{{"voice", 0}, {"pan", 0}}, 400, "voice must be 1, 2, 3 or 4"},
        {"harmony.voice", json{{"voice", 2.5}, {"pan", 0}}, 400, "voice must be 1, 2, 3 or 4"},
        {"music.lockKey", json{{"on", "yes"}}, 400, "\"on\" must be true or false"},
        {"modulators.set", json::object(), 400, "missing \"enabled\" (true or false)"},
        {"modulators.set", json{{"enabled", 1}}, 400, "\"enabled\" must be true or false"},
        {"modulators.slot", json{{"slot", 0}, {"depth", 0}}, 400, "slot is 1..8"},
        {"modulators.slot", json{{"slot", -1}}, 400, "missing \"slot\" (1..8)"},
        {"modulators.slot", json{{"slot", 2.5}}, 400, "missing \"slot\" (1..8)"},
        {"modulators.slot", json{{"slot", 3.0}}, 400, "missing \"slot\" (1..8)"},
        {"modulators.slot", json{{"slot", 3}}, 400, slot_keys},
        {"monitorFx.reverb", json{{"decay", 10}}, 400, ""},
        {"unmask.set", json::object(), 400,
         "nothing to change: give one of enabled, lowHz, highHz, depthDb, attackMs, releaseMs, thresholdDb"},
        {"meters.reset", json{{"point", "MicRaw"}}, 400, "point must be one of micRaw, micOut, speakers, recorder"},
        {"meters.target", json::object(), 400, fields_meters},
        {"meters.target", json{{"target", nullptr}}, 400, fields_meters},
        {"voice.step", json{{"delta", 1.5}}, 400, "\"delta\" must be a whole number"},
        {"voice.load", json{{"name", 3}}, 400, "\"name\" must be a string"},
        {"voice.load", json{{"name", "No such voice"}}, 400, ""},
        {"profile.load", json::object(), 400, "missing \"name\""},
        {"device.profile.load", json{{"name", "nothing saved"}}, 400, ""},
        {"device.set", json::object(), 400, "missing \"path\""},
        {"output.mode.load", json::object(), 400, "missing \"name\""},
        {"output.mode.load", json{{"name", "Nope"}}, 400, "No output mode named \"Nope\""},
        {"vmics.preset.apply", json::object(), 400, "missing \"preset\""},
        {"dmca.toggle", json{{"on", 1}}, 400, "\"on\" must be true or false"},
        {"dmca.set", json{{"path", 5}}, 400, "missing \"path\" (enabled, outputs, outputs.stream, recorder, replay, warn)"},
        {"dmca.set", json{{"path", "warn"}}, 400, "missing \"value\""},
        {"hpcal.import", json::object(), 400, "missing \"text\" (AutoEq's ParametricEQ.txt)"},
        {"hpcal.import", json{{"text", "Preamp: -3 dB"}}, 400, ""},
        {"hpcal.toggle", json{{"on", "x"}}, 400, "\"on\" must be true or false"},
        {"hpcal.remove", json::object(), 400, "missing \"device\" (\"\" = the system default)"},
        {"sound.play", json{{"id", -1}}, 400, "\"id\" must be a whole number"},
        {"sound.play", json{{"id", 2.5}}, 400, "\"id\" must be a whole number"},
        {"sound.play", json{{"id", 424242}}, 400, "No sound with id 424242"},
        {"record.stop", json::object(), 400, "Not recording"},
        {"audio.setup.set", json{{"path", 5}}, 400,
         "missing \"path\" (mic, headphones, alsoDefault, speakersMode, speakersDefault, route.monitor, "
         "route.speakers, route.mixer)"},
        {"audio.setup.set", json{{"path", "nonsense"}, {"value", 1}}, 400, ""},
        {"audio.setup.speakersDefault", json{{"on", "yes"}}, 400, "\"on\" must be true or false"},
        {"plugins.add", json{{"rack", "MicPre"}, {"uid", "x"}}, 400, "\"rack\" is micPre, micPost or speakers, not \"MicPre\""},
        {"looper.set", json{{"path", "instrument.gain"}, {"value", 1}}, 400,
         "instrument settings go through instrument.set"},
        {"looper.set", json{{"path", "instrument"}, {"value", 1}}, 400, "Unknown looper setting \"instrument\""},
        {"looper.set", json{{"path", "quantize"}}, 400, "missing \"value\""},
        {"looper.set", json{{"value", 1}}, 400, "missing \"path\" (e.g. quantize, feedback, tracks.2.muted)"},
        {"looper.action", json::object(), 400,
         "missing \"op\" (cycle, release, record, overdub, play, stop, undo, redo, clear)"},
        {"looper.action", json{{"op", "Play"}}, 400,
         "unknown op \"Play\" (cycle, release, record, overdub, play, stop, undo, redo, clear)"},
        {"looper.all", json{{"what", "stopall"}}, 400,
         "Unknown looper command \"stopall\" (stopAll, playAll, undoAll, redoAll, clearAll)"},
        {"looper.all", json::object(), 400, "missing \"what\" (stopAll, playAll, undoAll, redoAll, clearAll)"},
        {"looper.select", json{{"track", 5}}, 400, "There is no track 5 (1 to 4)"},
        {"looper.select", json{{"track", 0}}, 400, "There is no track 0 (1 to 4)"},
        {"instrument.set", json{{"value", 3}}, 400, "missing \"path\" (e.g. device, model, cab, gateDb, levelDb)"},
        {"instrument.set", json{{"path", "gateDb"}}, 400, "missing \"value\""},
        {"instrument.set", json{{"path", "gateDb"}, {"value", nullptr}}, 400, "instrument.gateDb must be a number"},
        {"instrument.set", json{{"path", "gateDb"}, {"value", -10}}, 400,
         "instrument.gateDb must be between -90 and -20 dB"},
        // Files named from outside must be local files in the allowed folders.
        {"instrument.set", json{{"path", "model"}, {"value", "/etc/passwd"}}, 400,
         "instrument.model must be a local file in the application's data folder or your home folder"},
        {"instrument.set", json{{"path", "cab"}, {"value", "http://example.com/ir.wav"}}, 400,
         "instrument.cab must be a local file in the application's data folder or your home folder"},
        {"instrument.toggle", json{{"on", "yes"}}, 400, "\"on\" must be true or false"},
        {"gamemode.set", json::object(), 400, "missing \"on\" (true, false or null)"},
        {"gamemode.set", json{{"on", "yes"}}, 400, "\"on\" must be true, false or null"},
        {"anticheat.safeMode", json{{"mode", 1}}, 400, "\"mode\" must be \"off\", \"auto\" or \"always\""},
        {"anticheat.safeMode", json{{"mode", "Auto"}}, 400,
         "Safe mode must be \"off\", \"auto\" or \"always\", not \"Auto\""},
    };
    for (const auto& c : cases) {
        auto r = run(c.action, c.args);
        // Fatal, since an accepted action may have altered the shared back end, and r.error()
        // below may be read only when there is an error.
        ASSERT_FALSE(r) << c.action << " " << c.args.dump();
        EXPECT_EQ(r.error().status, c.status) << c.action << " " << c.args.dump() << ": " << r.error().message;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message) << c.action << " " << c.args.dump();
        }
    }
    // The refusals changed nothing.
    EXPECT_EQ(param("tune.speedMs"), engine::EngineParams{}.to_value()["tune"]["speedMs"]);
}

TEST_F(ApiActions, EngineSettersChangeTheParameters) {
    struct Case {
        std::string_view action;
        json args;
        // A dotted engine path counts list places from 0 where the actions count from 1:
        // harmony.voice with voice 2 is checked at harmony.voices.1, and modulators.slot with slot
        // 3 at modulators.slots.2.
        std::string_view path;
        json expected;
        std::string_view replyKey;  // a key of the status the action answers with
    };
    // Order matters in places. music.follow runs without arguments and must give followMusic, then
    // with "on" false it must return to manual. harmony.voice takes 2.0 as voice 2, although 2.5
    // is refused above. A null target beside depth doesn't stop the slot from being changed. The
    // last row leaves meters.target at "youtube", which a check further down relies on.
    const Case cases[] = {
        {"tune.set", json{{"speedMs", 50}, {"mix", 0.5}}, "tune.speedMs", 50.0, "latencyMs"},
        {"tune.pattern", json{{"kind", "trill"}}, "tune.pattern.kind", "trill", "patternKinds"},
        {"music.set", json{{"tempo", 100}}, "music.tempo", 100.0, "scales"},
        {"music.analyser", json{{"lockKey", true}}, "music.analyser.lockKey", true, "echo"},
        {"harmony.voice", json{{"voice", 2.0}, {"pan", -0.5}}, "harmony.voices.1.pan", -0.5, "presets"},
        {"doubler.set", json{{"width", 0.25}}, "doubler.width", 0.25, "doublerDelayMs"},
        {"echo.set", json{{"feedback", 0.5}}, "voice.echo.feedback", 0.5, "echo"},
        {"music.follow", json::object(), "music.source", "followMusic", "music"},
        {"music.follow", json{{"on", false}}, "music.source", "manual", "music"},
        {"modulators.slot", json{{"slot", 3}, {"depth", 0.5}, {"target", nullptr}}, "modulators.slots.2.depth", 0.5,
         "targets"},
        {"modulators.set", json{{"enabled", false}}, "modulators.enabled", false, "live"},
        {"monitorFx.delay", json{{"timeMs", 300}}, "monitorFx.delay.timeMs", 300.0, "wetTo"},
        {"monitorFx.set", json{{"wetTo", "record"}}, "monitorFx.wetTo", "record", "divisions"},
        {"meters.target", json{{"target", "youtube"}}, "meters.target", "youtube", "points"},
    };
    for (const auto& c : cases) {
        auto r = ok(c.action, c.args);
        EXPECT_EQ(param(c.path), c.expected) << c.action << " " << c.args.dump();
        EXPECT_TRUE(r.contains(c.replyKey)) << c.action << " answered " << r.dump().substr(0, 200);
    }

    // Flips write the opposite of what they read.
    for (auto [action, path] : {std::pair{"tune.toggle", "tune.enabled"}, {"harmony.toggle", "harmony.enabled"},
                                {"doubler.toggle", "doubler.enabled"}, {"echo.toggle", "voice.echo.enabled"},
                                {"monitorFx.toggle", "monitorFx.enabled"}, {"modulators.toggle", "modulators.enabled"}}) {
        const bool before = param(path).get<bool>();
        ok(action);
        EXPECT_EQ(param(path), !before) << action;
        // The second flip proves that the action looks at the current value: one that always wrote
        // true would pass only one of the two checks. It also puts the flag back.
        ok(action);
        EXPECT_EQ(param(path), before) << action;
    }

    // Every setter keeps every value when one of its fields is refused.
    ASSERT_FALSE(run("modulators.slot", json{{"slot", 1}, {"rateHz", 5}, {"depth", 7}}));
    // The table above used slot 3, so slot 1 still has its starting rate. The refused call carried
    // rateHz 5; reading 5 here would mean that fields are written before all of them are checked.
    EXPECT_EQ(param("modulators.slots.0.rateHz"), 1.0);
    ASSERT_FALSE(run("meters.target", json{{"target", "stream"}, {"truePeak", 3}}));
    EXPECT_EQ(param("meters.target"), "youtube");
    ASSERT_FALSE(run("doubler.set", json{{"mix", 0.1}, {"copies", 9}}));
    EXPECT_EQ(param("doubler.copies"), 2);
    EXPECT_NE(param("doubler.mix"), 0.1);

    // The tap counts its row; the reply carries the status with it.
    auto tap = ok("music.tap");
    EXPECT_EQ(tap["taps"], 1);
    EXPECT_TRUE(tap.contains("scales"));
}

// The hub made here shares the application's context, so its actions work on the same engine and
// param() sees them, but it has channels of its own. That separates events sent by the dispatcher
// from events forwarded by the application's tap.
TEST_F(ApiActions, OnlyATapLessHubGetsTheAfterActionEvents) {
    // A hub without the application's event tap: the dispatcher sends the events itself.
    auto plain = remote::ApiHub::create(hub()->context, "token", "plain");
    // Must hold before anything is sent: with a tap installed the dispatcher would leave the
    // events to it, and the count below would not apply.
    ASSERT_FALSE(plain->channels->tapInstalled.load());
    auto rx = plain->channels->events.subscribe();
    auto names = [&] {
        std::vector<json> out;
        // An item may report lost messages and carry none. The loop goes on in that case and stops
        // only when an item has neither, so a lag doesn't cut the drain short.
        for (auto item = rx->try_recv(); item.message || item.lost; item = rx->try_recv())
            if (item.message) out.push_back(json::parse(*item.message));
        return out;
    };
    ASSERT_TRUE(remote::dispatch_command(plain, "tune.toggle", json::object()));
    ASSERT_FALSE(remote::dispatch_command(plain, "doubler.set", json{{"copies", 9}}));
    ASSERT_TRUE(remote::dispatch_command(plain, "unmask.toggle", json::object()));
    auto stop = remote::dispatch_command(plain, "sound.stopAll", json::object());
    ASSERT_TRUE(stop) << stop.error().message;
    EXPECT_EQ(*stop, (json{{"playing", json::array()}}));
    auto random = remote::dispatch_command(plain, "sound.random", json::object());
    ASSERT_TRUE(random) << random.error().message;
    EXPECT_EQ(*random, (json{{"id", nullptr}, {"playing", json::array()}}));

    auto events = names();
    // Five actions give three events: the tune flip, the stop and the random pick. The refused
    // doubler.set adds none, and neither does unmask.toggle, although it succeeds. Fatal because
    // the fixed indexes below need all three.
    ASSERT_EQ(events.size(), 3u) << json(events).dump().substr(0, 400);
    EXPECT_EQ(events[0]["name"], "engine:params");
    EXPECT_EQ(events[0]["payload"]["tune"]["enabled"], param("tune.enabled"));
    EXPECT_EQ(events[1]["name"], "soundboard:playing");
    EXPECT_EQ(events[1]["payload"], (json{{"ids", json::array()}}));
    EXPECT_EQ(events[2]["name"], "soundboard:playing");

    // Through the application's hub the tap forwards the modules' own events instead.
    auto tapped = hub()->channels->events.subscribe();
    ASSERT_TRUE(run("sound.stopAll"));
    for (auto item = tapped->try_recv(); item.message || item.lost; item = tapped->try_recv())
        if (item.message) {
            // Searched in the raw text for a message named soundboard:playing whose payload opens
            // with "ids", the form that the plain hub received above. Other events may arrive
            // through the tap meanwhile, and those are let through.
            EXPECT_EQ(item.message->find("soundboard:playing\",\"payload\":{\"ids\""), std::string::npos);
        }
}

TEST_F(ApiActions, ModulesAnswerAndChangeTheirState) {
    // Voice presets: the built-ins are listed; loading and stepping go through the engine.
    auto presets = ok("voice.presets");
    ASSERT_GE(presets.size(), 8u);
    // savedAt is copied from the reply, so any time passes, while the name, builtIn and the
    // absence of further members are still checked.
    EXPECT_EQ(presets[0], (json{{"name", "Clean"}, {"savedAt", presets[0]["savedAt"]}, {"builtIn", true}}));
    const std::string last = presets.back()["name"];
    EXPECT_EQ(ok("voice.load", json{{"name", last}})["voice"]["preset"], last);
    // Only the sign of delta counts. The engine stands on the last preset; with 8 presets a full
    // step of 5 would reach index 4, but one place forward wraps to index 0, "Clean". Likewise -3
    // goes back one place from there to the last preset, and not to the third from the end.
    EXPECT_EQ(ok("voice.step", json{{"delta", 5}})["voice"]["preset"], "Clean");
    EXPECT_EQ(ok("voice.step", json{{"delta", -3}})["voice"]["preset"], last);
    EXPECT_EQ(ok("voice.step", json{{"delta", 0}})["voice"]["preset"], last);
    EXPECT_EQ(param("voice.preset"), last);

    // Speakers: output modes, unmask (a widening change goes first), headphone calibration.
    auto modes = ok("output.mode.list");
    ASSERT_TRUE(modes.is_array());
    EXPECT_EQ(modes[0]["name"], "Flat");
    auto loaded = ok("output.mode.load", json{{"name", "Music"}});
    EXPECT_EQ(loaded["mode"], "Music");
    EXPECT_TRUE(loaded.contains("autoSwitchEnabled"));
    ok("unmask.set", json{{"highHz", 3000}});
    auto unmask = ok("unmask.set", json{{"lowHz", 2000}, {"highHz", 5000}});
    EXPECT_EQ(unmask["settings"]["lowHz"], 2000.0);
    EXPECT_EQ(unmask["settings"]["highHz"], 5000.0);
    const bool unmask_on = unmask["settings"]["enabled"];
    EXPECT_EQ(ok("unmask.toggle")["settings"]["enabled"], !unmask_on);
    auto hp = ok("hpcal.import", json{{"text", "Preamp: -6.2 dB\nFilter 1: ON PK Fc 100 Hz Gain 3.0 dB Q 1.41\n"},
                                      {"name", "Test cans"},
                                      {"device", "cans"}});
    EXPECT_EQ(hp["enabled"], true);
    ASSERT_EQ(hp["profiles"].size(), 1u);
    EXPECT_EQ(ok("hpcal.toggle")["enabled"], false);
    EXPECT_EQ(ok("hpcal.toggle", json{{"on", true}})["enabled"], true);
    EXPECT_EQ(ok("hpcal.remove", json{{"device", "cans"}})["profiles"], json::array());
    EXPECT_EQ(ok("hpcal.state")["autoeqUrl"].is_string(), true);

    // Virtual mics, the DMCA guard.
    auto vpresets = ok("vmics.presets");
    ASSERT_EQ(vpresets.size(), 3u);
    EXPECT_EQ(vpresets[0]["id"], "streamer");
    EXPECT_TRUE(ok("vmics.state").is_object());
    const bool guard_on = ok("dmca.state")["settings"]["enabled"];
    EXPECT_EQ(ok("dmca.toggle")["settings"]["enabled"], !guard_on);
    EXPECT_EQ(ok("dmca.toggle", json{{"on", guard_on}})["settings"]["enabled"], guard_on);
    EXPECT_EQ(ok("dmca.set", json{{"path", "warn"}, {"value", false}})["settings"]["warn"], false);

    // The hardware microphone's profiles, the soundboard, the replay buffer and the meters.
    EXPECT_EQ(ok("profile.list"), ok("device.profiles"));
    EXPECT_TRUE(ok("device.state").is_object());
    EXPECT_TRUE(ok("sound.list").contains("sounds"));
    EXPECT_TRUE(ok("replay.state")["buffer"].contains("active"));
    auto suite = ok("meters.suite", json{{"spectrum", "true"}});
    ASSERT_FALSE(suite["points"].empty());
    // The request sent the string "true" and not a boolean, so it must not switch the spectrum on.
    // The member may be missing or null.
    EXPECT_FALSE(suite["points"][0].contains("spectrum") && !suite["points"][0]["spectrum"].is_null());
    // A point that isn't a string is accepted, unlike the misspelt "MicRaw" above, and the reply
    // equals that of meters.loudness.
    EXPECT_EQ(ok("meters.reset", json{{"point", 3}}), ok("meters.loudness"));
    EXPECT_TRUE(ok("modulators.state")["targets"].size() > 0);

    // The looper and the instrument input.
    auto looper = ok("looper.state");
    ASSERT_EQ(looper["tracks"].size(), 4u);
    EXPECT_EQ(looper["selected"], 1);
    // The tracks wrap: one step back from track 1 is track 4. "step" moves from the present track,
    // "track" names one outright.
    EXPECT_EQ(ok("looper.select", json{{"step", -1}})["selected"], 4);
    EXPECT_EQ(ok("looper.select", json{{"track", 2}})["selected"], 2);
    EXPECT_EQ(ok("looper.set", json{{"path", "feedback"}, {"value", 0.5}})["settings"]["feedback"], 0.5);
    EXPECT_TRUE(ok("looper.devices").contains("midiOutputs"));
    auto inst = ok("instrument.state");
    EXPECT_TRUE(inst["engineRunning"].is_boolean());
    EXPECT_EQ(inst["model"], nullptr);
    EXPECT_EQ(inst["settings"]["gateDb"], -60.0);
    EXPECT_EQ(ok("instrument.set", json{{"path", "gateDb"}, {"value", -40}})["settings"]["gateDb"], -40.0);
    EXPECT_EQ(ok("instrument.set", json{{"path", "bassDb"}, {"value", 3}})["settings"]["bassDb"], 3.0);
    const bool inst_on = inst["settings"]["enabled"];
    EXPECT_EQ(ok("instrument.toggle")["settings"]["enabled"], !inst_on);
    EXPECT_EQ(ok("instrument.toggle", json{{"on", false}})["enabled"], false);

    // The audio set-up: its four rows; a feature given back to the headphones.
    auto setup = ok("audio.setup.state");
    for (const char* row : {"mic", "headphones", "bnkMic", "bnkSpeakers"}) EXPECT_TRUE(setup["rows"].contains(row)) << row;
    // No value is sent, and that is allowed for this route, whereas dmca.set and looper.set refuse
    // a missing value.
    EXPECT_TRUE(ok("audio.setup.set", json{{"path", "route.mixer"}}).contains("summary"));
}

// Every listed action, given hostile values under each argument name its catalogue row
// names (one at a time, then all at once), answers without crashing the back end.
TEST_F(ApiActions, EveryActionAnswersHostileArguments) {
    json deep = json::array();
    for (int i = 0; i < 100; ++i) deep = json::array({deep});
    // The large integer is the highest 64-bit unsigned one and doesn't fit a signed type. The
    // string with a NUL needs its explicit length 3; built from the literal alone it would end
    // after "a".
    const std::vector<json> values = {json::object({{"a", {1}}}), std::string(100000, 'A'), "../../../../../../etc/passwd",
                                      -1, 1e308, 18446744073709551615ull, std::string("a\0b", 3), deep, "/dev/zero",
                                      nullptr, json::array({1, "x"})};
    for (const auto& row : remote::API_ACTION_CATALOGUE) {
        // The argument names: the words before ':', ',', '?' or '}' in "{a: number, b?: bool}".
        std::vector<std::string> keys;
        std::string word;
        for (char c : row.args) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') word += c;
            else {
                // For the example above the keys become a, number, b and bool: a type word before
                // a comma or brace is taken as well and is sent as one more argument. Comparing
                // with the last key drops only a repeat that follows directly.
                if (!word.empty() && (c == ':' || c == ',' || c == '?' || c == '}') &&
                    (keys.empty() || keys.back() != word))
                    keys.push_back(word);
                word.clear();
            }
        }
        // Some actions wait on device time (a recording's stop lets its last blocks arrive).
        const auto expect_answer = [&](std::string_view name, const json& args) {
            // Runs the call while simulated device time advances. Without that, an action waiting
            // for audio blocks would have nothing to end its wait.
            const auto r = test::while_time_moves(backend.sim_audio(), [&] { return remote::dispatch_command(hub(), name, args); });
            if (!r) {
                EXPECT_FALSE(r.error().message.empty()) << name << " " << args.dump().substr(0, 200);
            }
        };
        for (const auto& v : values) {
            json all = json::object();
            for (const auto& k : keys) {
                all[k] = v;
                expect_answer(row.name, json{{k, v}});
            }
            // For an action without arguments the inner loop doesn't run and this sends an empty
            // object, so the action is still called once per value.
            expect_answer(row.name, all);
        }
    }
    // A last ordinary action shows that the dispatcher still answers after all the hostile calls.
    EXPECT_TRUE(run("ping"));
}

}  // namespace

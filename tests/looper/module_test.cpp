// The looper module: looper.json's corrections and save, the setting paths and their
// texts, track operations' checks, selection, the state record and its summary, the
// thread's sleeping and waking, and the MIDI output names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "../engine_core/engine_fixture.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/looper/node.hpp"
#include "looper/mod.hpp"
#include "platform/midi_out.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/idle_wait.hpp"

namespace bnk::looper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Fixture : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("bnk-looper-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path file = dir / "looper.json";
    std::shared_ptr<platform::sim::SimPlatform> platform = std::make_shared<platform::sim::SimPlatform>(false);
    std::shared_ptr<engine::EngineShared> engine = engine::EngineShared::create(platform, engine::EngineParams{});
    std::shared_ptr<LooperShared> looper;

    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& text) { std::ofstream(file) << text; }
    void load() { looper = looper_load_state(engine, file); }
    std::string read() {
        std::ifstream f(file);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string set_error(std::string_view path, const json& v) {
        auto r = looper_set_setting(*looper, path, v);
        return r ? std::string("ok") : r.error();
    }
};

TEST_F(Fixture, LoadCorrectsValues) {
    write(R"({"version": 7, "maxSeconds": 120, "undoLevels": 20, "quantize": "Bars", "beatsPerBar": 0,
              "countInBars": 9, "feedback": 1e39, "input": "mic", "clickDb": 5, "selected": 7,
              "tracks": [{"muted": true}], "clockOut": {"enabled": "yes", "offsetMs": 500},
              "instrument": {"enabled": true, "gateDb": 0}})");
    load();
    const auto s = looper->settings_snapshot();
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.undoLevels, 8);
    EXPECT_EQ(s.maxSeconds, 99u);  // 99 x 14 = 1386 fits, 100 x 14 does not
    EXPECT_EQ(s.quantize, "free");
    EXPECT_EQ(s.beatsPerBar, 1);
    EXPECT_EQ(s.countInBars, 2);
    EXPECT_EQ(s.feedback, 1.0f);
    EXPECT_EQ(s.input, "voice");
    EXPECT_EQ(s.clickDb, 0.0f);
    EXPECT_EQ(s.selected, 3);
    ASSERT_EQ(s.tracks.size(), 4u);
    EXPECT_TRUE(s.tracks[0].muted);
    EXPECT_FALSE(s.tracks[3].muted);
    EXPECT_FALSE(s.clockOut.enabled);
    EXPECT_EQ(s.clockOut.offsetMs, 100.0f);
    EXPECT_TRUE(s.instrument.enabled);
    EXPECT_TRUE(s.instrument.amp);
    EXPECT_EQ(s.instrument.gateDb, -20.0f);
}

TEST_F(Fixture, FirstChangeWritesTheWholeFile) {
    load();
    ASSERT_TRUE(looper_set_setting(*looper, "clickDb", json(-6)));
    const json saved = json::parse(read());
    EXPECT_EQ(saved.size(), 17u);
    EXPECT_EQ(saved["clickDb"], -6.0);
    EXPECT_EQ(saved["clockOut"]["port"], nullptr);
    EXPECT_NE(read().find("\"feedback\": 1.0"), std::string::npos);
}

// Other programs and older builds read looper.json as written: its keys keep their order.
TEST_F(Fixture, SavedFileKeepsItsKeyOrder) {
    load();
    ASSERT_TRUE(looper_set_setting(*looper, "clickDb", json(-6)));
    const auto saved = nlohmann::ordered_json::parse(read());
    auto keys = [](const nlohmann::ordered_json& o) {
        std::vector<std::string> out;
        for (const auto& [k, v] : o.items()) out.push_back(k);
        return out;
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(keys(saved), (L{"version", "enabled", "maxSeconds", "undoLevels", "quantize", "beatsPerBar", "countInBars",
                              "feedback", "input", "monitor", "monitorDb", "clickDb", "latencyNudgeMs", "selected",
                              "tracks", "clockOut", "instrument"}));
    EXPECT_EQ(keys(saved["tracks"][0]), (L{"levelDb", "muted", "reverse", "half"}));
    EXPECT_EQ(keys(saved["clockOut"]), (L{"enabled", "port", "offsetMs"}));
    EXPECT_EQ(keys(saved["instrument"]),
              (L{"enabled", "device", "model", "cab", "inputDb", "gate", "gateDb", "amp", "cabOn", "normalise", "bassDb",
                 "midDb", "trebleDb", "levelDb", "monitor", "monitorDb"}));
}

TEST_F(Fixture, SettingPathsAndTheirTexts) {
    load();
    const std::vector<std::pair<std::pair<std::string, json>, std::string>> cases = {
        {{"maxSeconds", 121}, "maxSeconds must be between 4 and 120"},
        {{"maxSeconds", 64.5}, "maxSeconds must be a whole number"},
        {{"feedback", 1.5}, "feedback must be between 0 and 1"},
        {{"clickDb", 3}, "clickDb must be between -40 and 0 dB"},
        {{"clockOut.offsetMs", 1e39}, "clockOut.offsetMs must be between -100 and 100 ms"},
        {{"selected", 0}, "selected must be between 1 and 4"},
        {{"quantize", "Bars"}, "quantize must be free or bars (not \"Bars\")"},
        {{"quantize", 1}, "quantize must be free or bars"},
        {{"clockOut.port", 5}, "clockOut.port must be a name or null"},
        {{"tracks.0.muted", true}, "tracks.0.muted: tracks are 1 to 4"},
        {{"tracks.x.muted", true}, "tracks.x.muted: tracks are 1 to 4"},
        {{"tracks.2.solo", true}, "Unknown track setting \"solo\""},
        {{"tracks.2.muted", "yes"}, "tracks.2.muted must be true or false"},
        {{"instrument.drive", 1}, "Unknown instrument setting \"drive\""},
        {{"Enabled", true}, "Unknown looper setting \"Enabled\""},
        {{"undoLevels", 9}, "undoLevels must be between 0 and 8"},
    };
    for (const auto& [in, text] : cases) EXPECT_EQ(set_error(in.first, in.second), text) << in.first;
    EXPECT_EQ(looper->settings_snapshot(), LooperSettings{});  // nothing changed
    // The memory rule against the other figure.
    ASSERT_EQ(set_error("undoLevels", 8), "ok");
    EXPECT_EQ(set_error("maxSeconds", 99), "ok");
    EXPECT_EQ(set_error("maxSeconds", 100),
              "100 s with 8 undo levels would take more than 256 MB; use fewer undo levels or a shorter length");
    ASSERT_EQ(set_error("undoLevels", 0), "ok");
    ASSERT_EQ(set_error("maxSeconds", 120), "ok");
    EXPECT_EQ(set_error("undoLevels", 5), "ok");
    EXPECT_EQ(set_error("undoLevels", 6), "6 undo levels at 120 s would take more than 256 MB");
    // Names are trimmed; blanks store none. "selected" stores the index.
    EXPECT_EQ(set_error("clockOut.port", "  USB MIDI \u00a0"), "ok");
    EXPECT_EQ(looper->settings_snapshot().clockOut.port, "USB MIDI");
    EXPECT_EQ(set_error("clockOut.port", "   "), "ok");
    EXPECT_FALSE(looper->settings_snapshot().clockOut.port);
    EXPECT_EQ(set_error("selected", 4), "ok");
    EXPECT_EQ(looper->settings_snapshot().selected, 3);
}

// Each ranged path takes both its bounds into its own member (as the file shows) and
// refuses a value past either one with its own text.
TEST_F(Fixture, RangedPathsKeepTheirBoundsAndMembers) {
    load();
    struct Case {
        std::string path;
        double lo, hi;
        std::string text;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"feedback", 0, 1, "feedback must be between 0 and 1", false},
        {"monitorDb", -40, 12, "monitorDb must be between -40 and 12 dB", false},
        {"clickDb", -40, 0, "clickDb must be between -40 and 0 dB", false},
        {"latencyNudgeMs", -50, 150, "latencyNudgeMs must be between -50 and 150 ms", false},
        {"clockOut.offsetMs", -100, 100, "clockOut.offsetMs must be between -100 and 100 ms", false},
        {"tracks.3.levelDb", -40, 12, "tracks.3.levelDb must be between -40 and 12 dB", false},
        {"beatsPerBar", 1, 12, "beatsPerBar must be between 1 and 12", true},
        {"countInBars", 0, 2, "countInBars must be between 0 and 2", true},
    };
    auto value = [](const Case& c, double v) { return c.whole ? json(static_cast<std::int64_t>(v)) : json(v); };
    auto saved = [&](const Case& c) {
        std::string pointer = "/" + c.path;
        std::replace(pointer.begin(), pointer.end(), '.', '/');
        if (c.path.starts_with("tracks.")) pointer = "/tracks/2/levelDb";  // tracks count from 1
        return json::parse(read()).at(json::json_pointer(pointer)).get<double>();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (double bound : {c.lo, c.hi}) {
            ASSERT_EQ(set_error(c.path, value(c, bound)), "ok");
            EXPECT_EQ(saved(c), bound);
        }
        EXPECT_EQ(set_error(c.path, value(c, c.hi + 1)), c.text);
        EXPECT_EQ(set_error(c.path, value(c, c.lo - 1)),
                  c.whole && c.lo == 0 ? c.path + " must be a whole number" : c.text);
    }
    // A level is checked as the stored 32-bit float: a hair past a bound that rounds onto it is the bound.
    ASSERT_EQ(set_error("monitorDb", 12.0000001), "ok");
    EXPECT_EQ(looper->settings_snapshot().monitorDb, 12.0f);
}

TEST_F(Fixture, SwitchingOnAllocatesAndLoopsLockTheMemory) {
    load();
    auto st = looper_set_setting(*looper, "enabled", json(true));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->allocated);
    EXPECT_EQ(st->memoryBytes, 98'304'000u);
    EXPECT_EQ(st->tracks[0].state, "empty");
    // The chain is stopped: a track operation is refused, an all-tracks one runs parked.
    EXPECT_EQ(looper_track_op(*looper, std::nullopt, LooperOp::Record).error(),
              "Start the mic chain first: the looper records from it.");
    EXPECT_EQ(looper_track_op(*looper, 5, LooperOp::Release).error(), "There is no track 5 (1 to 4)");
    EXPECT_TRUE(looper_all_op(*looper, "clearAll"));
    EXPECT_EQ(looper_all_op(*looper, "playall").error(),
              "Unknown looper command \"playall\" (stopAll, playAll, undoAll, redoAll, clearAll)");
    // A recording on the parked node: a new length must wait until the loops are cleared.
    {
        std::lock_guard g(looper->port->lock());
        engine::looper::LooperCommand c;
        c.kind = engine::looper::LooperCommand::Kind::TrackOp;
        c.op = LooperOp::Record;
        ASSERT_TRUE(looper->port->send(std::move(c)));
        looper->port->parked_player()->process(std::vector<float>(480).data(), std::vector<float>(480).data(),
                                                     std::vector<float>(480).data(), 480);
    }
    EXPECT_EQ(set_error("maxSeconds", 32), "Clear the loops first: a new length or undo depth sets the looper's memory up again.");
    EXPECT_EQ(set_error("maxSeconds", 64), "ok");  // the same value passes
    ASSERT_TRUE(looper_all_op(*looper, "clearAll"));
    EXPECT_EQ(set_error("maxSeconds", 32), "ok");
    EXPECT_EQ(looper_snapshot(*looper).memoryBytes, 32u * 8 * 192'000);
    // Off: the node and its memory go.
    ASSERT_EQ(set_error("enabled", false), "ok");
    EXPECT_FALSE(looper_snapshot(*looper).allocated);
    EXPECT_EQ(looper_track_op(*looper, 1, LooperOp::Play).error(), "Switch the looper on first (Looper page).");
}

TEST_F(Fixture, ReversedTrackRefusesRecording) {
    load();
    ASSERT_EQ(set_error("enabled", true), "ok");
    ASSERT_EQ(set_error("tracks.2.half", true), "ok");
    {
        std::lock_guard g(engine->lock);
        engine->core.running = true;  // the checks read the status only
    }
    EXPECT_EQ(looper_track_op(*looper, 2, LooperOp::Cycle).error(),
              "Track 2 plays reversed or at half speed; switch that off to record on it.");
    EXPECT_TRUE(looper_track_op(*looper, 2, LooperOp::Stop));
    EXPECT_EQ(looper->settings_snapshot().selected, 1);
    {
        std::lock_guard g(engine->lock);
        engine->core.running = false;
    }
}

TEST_F(Fixture, SelectionWraps) {
    load();
    const std::vector<std::tuple<std::optional<std::uint64_t>, std::int32_t, int>> steps = {
        {std::nullopt, -1, 4}, {std::nullopt, 1, 1}, {std::nullopt, 6, 3}, {2, 1, 2}, {std::nullopt, -5, 1}};
    for (const auto& [track, step, want] : steps) {
        auto st = looper->select_tracks(track, step);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->selected, want);
    }
    EXPECT_EQ(looper->select_tracks(0, 1).error(), "There is no track 0 (1 to 4)");
    EXPECT_EQ(json::parse(read())["selected"], 0);
}

TEST_F(Fixture, StateWithoutNodeAndItsSummary) {
    load();
    const LooperState st = looper_snapshot(*looper);
    const json text = json::parse(st.write_json());
    EXPECT_FALSE(text["allocated"]);
    EXPECT_EQ(text["memoryBytes"], 0);
    EXPECT_EQ(text["tempo"], 120.0);
    EXPECT_EQ(text["bars"], nullptr);
    EXPECT_EQ(text["selected"], 1);
    EXPECT_EQ(text["tracks"][3]["peakDb"], -100.0);
    EXPECT_EQ(text["tracks"][3]["waveform"].size(), 64u);
    EXPECT_EQ(text["clockOut"]["error"], nullptr);
    const json summary = looper_summary(st.to_value());
    EXPECT_EQ(summary["enabled"], false);
    EXPECT_EQ(summary["tracks"].size(), 4u);
    EXPECT_EQ(summary["tracks"][0]["state"], "empty");
    const json bare = looper_summary(json::object());
    EXPECT_EQ(bare["tracks"], json::array());
    EXPECT_EQ(bare["countIn"], nullptr);
    EXPECT_EQ(bare["enabled"], false);
}

// The summary read from the record is the one read from its tree, whatever the tracks,
// floats that do not round evenly and a length that is not finite included.
TEST(LooperSummary, FromTheRecordMatchesTheSummaryOfItsTree) {
    LooperState st;
    st.settings.enabled = true;
    st.engineRunning = true;
    st.selected = 3;
    st.masterS = 7.123456f;
    st.tempo = 97.355f;
    st.countIn = 2;
    const char* states[] = {"recording", "playing", "overdubbing", "stopped"};
    for (std::size_t i = 0; i < st.tracks.size(); ++i) {
        auto& t = st.tracks[i];
        t.track = static_cast<std::uint32_t>(i + 1);
        t.state = states[i];
        t.lengthS = 1.005f * static_cast<float>(i + 1);
        t.progress = 0.3333333f * static_cast<float>(i);
        t.undo = static_cast<std::uint8_t>(i);
        t.redo = static_cast<std::uint8_t>(3 - i);
    }
    st.tracks[3].lengthS = std::numeric_limits<float>::quiet_NaN();
    st.instrument.enabled = true;
    st.clockOut.running = true;
    for (const LooperState& s : {st, LooperState{}}) {
        const json direct = looper_summary(s);
        const json from_tree = looper_summary(s.to_value());
        EXPECT_EQ(direct, from_tree);
        EXPECT_EQ(direct.dump(), from_tree.dump());
    }
}

// The looper thread sleeps while the engine is stopped and nothing is open, runs a pass at
// once for a setting or an operation, and runs on its 50 ms period while the engine runs.
TEST_F(Fixture, ThreadSleepsWhileIdleAndWakesForChanges) {
    load();
    struct Running {
        std::shared_ptr<LooperShared> l;
        std::thread t;
        ~Running() {
            l->stopping.store(true);
            l->wake();
            t.join();
        }
    } run{looper, std::thread([l = looper] { looper_thread(l); })};
    const auto& passes = looper->passes;
    const auto set_running = [&](bool on) {
        {
            std::lock_guard g(engine->lock);
            engine->core.running = on;
        }
        looper->wake();  // what the engine's status event does in the program
    };
    EXPECT_TRUE(test::stays_flat(passes));
    auto before = passes.load();
    ASSERT_EQ(set_error("enabled", true), "ok");
    EXPECT_TRUE(test::eventually([&] { return passes.load() > before; }));
    EXPECT_TRUE(test::stays_flat(passes));
    before = passes.load();
    ASSERT_TRUE(looper_all_op(*looper, "clearAll"));
    EXPECT_TRUE(test::eventually([&] { return passes.load() > before; }));

    set_running(true);
    before = passes.load();
    EXPECT_TRUE(test::eventually([&] { return passes.load() >= before + 6; }));
    set_running(false);
    EXPECT_TRUE(test::stays_flat(passes));
    // A wanted clock output keeps the thread watching it (and retrying its port).
    ASSERT_EQ(set_error("clockOut.port", "Nowhere"), "ok");
    ASSERT_EQ(set_error("clockOut.enabled", true), "ok");
    before = passes.load();
    EXPECT_TRUE(test::eventually([&] { return passes.load() >= before + 6; }));
    ASSERT_EQ(set_error("clockOut.enabled", false), "ok");
    EXPECT_TRUE(test::stays_flat(passes));
}

// A clock output port that is missing is tried again 2 s later on the platform's clock:
// on a simulated machine the simulated time decides, not the wall clock.
TEST(LooperRetry, AMissingClockPortIsTriedAgainOnThePlatformClock) {
    auto plat = std::make_shared<platform::sim::SimPlatform>(true);
    auto engine = engine::EngineShared::create(plat, engine::EngineParams{});
    const auto dir = fs::temp_directory_path() / ("bnk-looper-retry-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto looper = looper_load_state(engine, dir / "looper.json");
    struct Running {
        std::shared_ptr<LooperShared> l;
        std::thread t;
        ~Running() {
            l->stopping.store(true);
            l->wake();
            t.join();
        }
    } run{looper, std::thread([l = looper] { looper_thread(l); })};
    const std::string port = "Retry Clock " + std::to_string(::getpid());
    ASSERT_TRUE(looper_set_setting(*looper, "clockOut.port", port));
    ASSERT_TRUE(looper_set_setting(*looper, "clockOut.enabled", true));
    const auto clock_out = [&] { return looper_snapshot(*looper).clockOut; };
    ASSERT_TRUE(test::eventually([&] { return clock_out().error.has_value(); }));
    EXPECT_EQ(*clock_out().error, "The MIDI output \"" + port + "\" is not plugged in");
    platform::sim_midi_outputs()->add_port(port);
    // Wall time passes, simulated time does not: no retry yet.
    for (int i = 0; i < 6; ++i) {
        looper->wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a spell for a wrong retry to show
    }
    EXPECT_FALSE(clock_out().running);
    plat->sim_clock()->advance(std::chrono::milliseconds(2100));
    looper->wake();
    EXPECT_TRUE(test::eventually([&] {
        looper->wake();
        return clock_out().running;
    }));
    ASSERT_TRUE(looper_set_setting(*looper, "clockOut.enabled", false));
    run.l->stopping.store(true);
    looper_release_threads(*looper);  // what the module's stop does
    platform::sim_midi_outputs()->clear_ports();
    fs::remove_all(dir);
}

// In the program the engine's status event wakes the thread: the engine's start brings a
// pass; with the looper switched off and every track empty it then sleeps, switched on
// it runs on its period, and after the engine's stop it sleeps again.
class LooperApp : public test::EngineOnSim {};

TEST_F(LooperApp, ThreadFollowsTheEngineStartingAndStopping) {
    auto looper = backend->app().try_state<LooperShared>();
    ASSERT_TRUE(looper);
    const auto& passes = looper->passes;
    EXPECT_TRUE(test::stays_flat(passes));
    auto before = passes.load();
    ASSERT_TRUE(call("engine_start").ok);
    EXPECT_TRUE(test::eventually([&] { return passes.load() > before; }));
    EXPECT_TRUE(test::stays_flat(passes));
    // The music tempo (the music bus sets it as it follows a song), which the state
    // shows, changes no status: its parameter event brings the pass that pushes it.
    auto engine = backend->app().try_state<engine::EngineShared>();
    ASSERT_TRUE(engine);
    before = passes.load();
    ASSERT_TRUE(engine::set_engine_param(*engine, "music.tempo", json(98), false));
    EXPECT_TRUE(test::eventually([&] { return passes.load() > before; }));
    EXPECT_TRUE(test::stays_flat(passes));
    ASSERT_TRUE(call("looper_set", {{"path", "enabled"}, {"value", true}}).ok);
    before = passes.load();
    EXPECT_TRUE(test::eventually([&] { return passes.load() >= before + 6; }));
    ASSERT_TRUE(call("engine_stop").ok);
    EXPECT_TRUE(test::stays_flat(passes));
}

// The process-wide handle (MIDI and the tray reach the looper through it) is this run's
// and goes with it, so no looper or engine of an ended run stays alive.
TEST_F(LooperApp, TheProcessWideHandleBelongsToTheRunAndEndsWithIt) {
    auto looper = backend->app().try_state<LooperShared>();
    ASSERT_TRUE(looper);
    EXPECT_EQ(looper_handle(), looper);
    std::weak_ptr<LooperShared> weak = looper;
    looper.reset();
    end_backend();
    EXPECT_EQ(looper_handle(), nullptr);
    EXPECT_TRUE(weak.expired());
}

TEST(LooperMidi, DuplicatePortNamesAreNumbered) {
    platform::SimMidiOutputs outs;
    for (auto n : {"USB MIDI", "USB MIDI", "Synth", "USB MIDI"}) outs.add_port(std::string(n));
    outs.add_port(std::nullopt);
    EXPECT_EQ(list_midi_output_names(outs),
              (std::vector<std::string>{"USB MIDI", "USB MIDI #2", "Synth", "USB MIDI #3", "MIDI output"}));
}

}  // namespace
}  // namespace bnk::looper

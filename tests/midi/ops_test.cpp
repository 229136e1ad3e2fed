// MIDI in the running back end on the simulated machine: commands and API actions with
// their texts, ports that appear, fail and vanish, learning through a port, and the
// pacing of a burst on the simulated clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "fake_bridge.hpp"
#include "harness.hpp"
#include "midi/host.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_platform.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

namespace bnk::midi {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as stored, so two readings can be compared exactly. A file that
// cannot be opened gives an empty string.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Moves the simulated clock in 20 ms steps (the host's wait) until `done`, or 15 s of real time.
template <class F>
bool pump(bnk::test::Backend& b, F&& done) {
    // The condition is tested before time moves, so one that already holds costs no simulated
    // time. A full run advances the clock by 3000 * 20 ms = 60 s. The real sleep gives the back
    // end's threads a chance to act on each step.
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        b.clock().advance(20ms);
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// A running back end with its simulated MIDI ports and a hub for API actions. The order of the
// members matters: midi refers into be, so be has to be built first, and the hub is released
// before the back end goes.
struct Rig {
    bnk::test::Backend be;
    platform::sim::SimMidiIn& midi;
    std::shared_ptr<remote::ApiHub> hub;
    Rig() : midi(be.sim_platform().sim_midi()) {
        auto ctx = std::make_shared<remote::ApiContext>();
        ctx->engine = be.app().try_state<engine::EngineShared>();
        ctx->app = be.app().weak_from_this();
        hub = remote::ApiHub::create(ctx, std::string(64, 'a'), "api");
    }
    json state() { return be.call("midi_state").value; }
    // Takes the route of a remote caller, by action name such as "midi.set". be.call uses the
    // commands, such as "midi_set", and the two can treat the same arguments differently.
    remote::ApiResult action(std::string_view name, json args = json::object()) {
        return remote::dispatch_command(hub, name, args);
    }
    std::filesystem::path file() const { return be.data_dir() / "midi.json"; }
    // A port plugged in and opened by the host.
    void plug(const std::string& name) {
        // A failing ASSERT leaves only this helper and the test carries on, so the first failure
        // reported is the one to read.
        midi.add_port(name);
        ASSERT_TRUE(be.call("midi_set").ok);  // asks for a scan
        ASSERT_TRUE(pump(be, [&] { return midi.is_open(name); }));
    }
    std::string error_of(const remote::ApiResult& r) { return r ? std::string() : r.error().message; }
};

// Returns plain JSON without checking it, so a test can hand the back end a mapping that it must
// refuse. As top-level keys are replaced whole, a source in extra has to be complete.
json cc_mapping(std::uint32_t id, std::string path, json extra = json::object()) {
    json m = {{"id", id}, {"source", {{"type", "cc"}, {"number", 7}}}, {"target", {{"kind", "param"}, {"path", path}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    return m;
}

TEST(MidiApp, MappingsAreStoredNumberedAndRefused) {
    Rig r;
    // Waits for the host's first listing, so that the start-up change is over before the test
    // looks for stray state events.
    ASSERT_TRUE(pump(r.be, [&] { return r.state()["available"] == true; }));
    auto first = r.be.call("midi_map", {{"mapping", cc_mapping(0, "gate.threshold")}});
    ASSERT_TRUE(first.ok) << first.text;
    // Id 0 asks for a new mapping and gets the next number.
    EXPECT_EQ(first.value["mappings"][0]["id"], 1);
    auto second = r.be.call("midi_map", {{"mapping", cc_mapping(7, "gate.threshold", {{"label", "  Gate  "}})}});
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.value["mappings"][1]["id"], 2);  // an unknown id is not kept
    EXPECT_EQ(second.value["mappings"][1]["label"], "Gate");
    const auto saved = json::parse(read_text(r.file()));
    // Ids 1 and 2 are used. The 7 that was sent in has not moved the counter.
    EXPECT_EQ(saved["nextId"], 3);
    EXPECT_EQ(saved["mappings"].size(), 2u);

    r.be.clear_events();
    // The file as it stands before a run of refused commands. It has to be the same byte for byte
    // afterwards, and no state event may have been sent.
    const std::string before = read_text(r.file());
    auto bad = r.be.call("midi_map", {{"mapping", cc_mapping(0, "monitorFx.enabled")}});
    EXPECT_EQ(bad.error(), "\"monitorFx.enabled\" cannot be moved by MIDI (see midi.targets)");
    auto button = r.be.call("midi_map", {{"mapping", cc_mapping(0, "gain.db", {{"source", {{"type", "note"}, {"number", 60}}}})}});
    EXPECT_EQ(button.error(), "note C4 is a button; a parameter needs a knob, fader, pitch bend or aftertouch");
    json no_id = cc_mapping(0, "gain.db");
    // Leaving the id out is an error, unlike giving 0.
    no_id.erase("id");
    EXPECT_FALSE(r.be.call("midi_map", {{"mapping", no_id}}).ok);
    EXPECT_EQ(r.be.call("midi_unmap", {{"id", 9}}).error(), "There is no mapping 9");
    EXPECT_EQ(read_text(r.file()), before);
    const auto events = r.be.events();  // one copy: begin and end must come from the same list
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const auto& e) { return e.name == "midi:state"; }));

    auto gone = r.be.call("midi_unmap", {{"id", 1}});
    ASSERT_TRUE(gone.ok);
    EXPECT_EQ(gone.value["mappings"].size(), 1u);
    // The events were cleared before the refusals, and those sent none, so this one belongs to the
    // removal.
    EXPECT_TRUE(r.be.wait_event("midi:state"));
}

TEST(MidiApp, ActionsAnswerTheirTexts) {
    Rig r;
    // error holds the start of the expected message. "notes: " and "mapping: " are only prefixes,
    // because the reader's own text follows them.
    struct Case {
        std::string action;
        json args;
        std::string error;  // empty: succeeds
    };
    // Types are taken strictly: 1 is not true, 2.5 and "3" are not ids, slot 1.5 is not cut down
    // to 1, and "Hold" with a capital is not a mode. The entries share one back end, so what the
    // successful ones at the end set is still there for the checks after the loop.
    const std::vector<Case> cases = {
        {"midi.set", json::object(), "give \"enabled\" and / or \"device\" (with \"deviceEnabled\")"},
        {"midi.set", {{"device", 5}}, "give \"enabled\" and / or \"device\" (with \"deviceEnabled\")"},
        {"midi.set", {{"enabled", "yes"}}, "\"enabled\" must be true or false"},
        {"midi.set", {{"enabled", false}, {"device", "   "}}, "give the device's name"},
        {"midi.unmap", {{"id", -1}}, "missing \"id\" (from midi.state's mappings)"},
        {"midi.unmap", {{"id", 2.5}}, "missing \"id\" (from midi.state's mappings)"},
        {"midi.unmap", {{"id", "3"}}, "missing \"id\" (from midi.state's mappings)"},
        {"midi.learn", json::object(), "missing \"target\""},
        {"midi.learn", {{"target", {{"kind", "action"}, {"action", "pushToTalk"}}}, {"mode", "Hold"}}, "mode is press, hold or toggle"},
        {"midi.clock", json::object(), "missing \"follow\" (true or false)"},
        {"midi.clock", {{"follow", 1}}, "\"follow\" must be true or false"},
        {"midi.notes", {{"to", "Tune"}}, "notes go to harmony, tune, both"},
        {"midi.notes", {{"velocity", "no"}}, "notes: "},
        {"midi.map", {{"mapping", {{"id", 0}}}}, "mapping: "},
        {"modulators.slot", {{"depth", 0.5}}, "missing \"slot\" (1..8)"},
        {"modulators.slot", {{"slot", 1.5}, {"depth", 0.5}}, "missing \"slot\" (1..8)"},
        {"midi.set", {{"enabled", true}}, ""},
        {"midi.notes", {{"velocity", false}}, ""},
        {"midi.learn.cancel", json::object(), ""},
        {"midi.panic", json::object(), ""},
        {"modulators.slot", {{"slot", 1}, {"depth", 0.5}}, ""},
    };
    for (const auto& c : cases) {
        // Names the action and its arguments in a failure, as the checks below are the same for
        // each entry.
        SCOPED_TRACE(c.action + " " + c.args.dump());
        auto a = r.action(c.action, c.args);
        if (c.error.empty()) {
            EXPECT_TRUE(a) << r.error_of(a);
        } else {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().status, 400);
            EXPECT_EQ(a.error().message.substr(0, c.error.size()), c.error);
        }
    }
    // "midi.notes" changes only the keys given; the command sets the rest to defaults.
    auto st = r.state();
    // Still false from the table, while sustain was not given there and kept its value.
    EXPECT_EQ(st["notes"]["velocity"], false);
    EXPECT_EQ(st["notes"]["sustain"], true);
    ASSERT_TRUE(r.action("midi.notes", {{"sustain", false}}));
    EXPECT_EQ(r.state()["notes"]["velocity"], false);
    // Only velocity is given, so sustain, turned off just before, is back at true.
    auto cmd = r.be.call("midi_notes", {{"notes", {{"velocity", false}}}});
    ASSERT_TRUE(cmd.ok) << cmd.text;
    EXPECT_EQ(cmd.value["notes"]["sustain"], true);

    auto targets = r.action("midi.targets");
    ASSERT_TRUE(targets);
    // Clients see this list, so its size and its first and last entries are pinned. A parameter
    // added or moved has to be changed here too.
    ASSERT_EQ((*targets)["params"].size(), 90u);
    EXPECT_EQ((*targets)["params"][0]["path"], "voice.pitch.semitones");
    EXPECT_EQ((*targets)["params"][89]["path"], "macro:warmth");
    EXPECT_EQ((*targets)["commands"][5]["names"], json::array({"streamer", "twoCalls", "reset"}));
    // A command without names to offer answers an empty array, not null.
    EXPECT_EQ((*targets)["commands"][6]["names"], json::array());
    EXPECT_EQ((*targets)["modes"], json::array({"press", "hold", "toggle"}));

    // Following the clock switches the music source; false only undoes "midiClock".
    auto e = r.be.app().try_state<engine::EngineShared>();
    ASSERT_TRUE(r.be.call("midi_clock", {{"follow", true}}).ok);
    EXPECT_EQ(engine::engine_params_snapshot(*e).music.source, "midiClock");
    EXPECT_EQ(r.state()["clockFollow"], true);
    // Puts another source in place first. Turning the follower off must then leave "followMusic"
    // alone, because the clock is no longer the source.
    ASSERT_TRUE(engine::set_engine_param(*e, "music.source", json("followMusic"), false));
    ASSERT_TRUE(r.be.call("midi_clock", {{"follow", false}}).ok);
    EXPECT_EQ(engine::engine_params_snapshot(*e).music.source, "followMusic");

    // Null arguments are accepted and leave learning disarmed, and the event says so with no
    // target.
    auto learn = r.be.call("midi_learn", {{"args", nullptr}});
    ASSERT_TRUE(learn.ok);
    auto ev = r.be.wait_event("midi:learn");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->value(), (json{{"armed", false}, {"target", nullptr}}));
}

TEST(MidiApp, ModulatorCommandsPatchSlotsAllOrNone) {
    Rig r;
    auto st = r.be.call("modulators_state");
    ASSERT_TRUE(st.ok);
    EXPECT_EQ(st.value["live"].size(), 8u);
    EXPECT_EQ(st.value["targets"].size(), 46u);
    auto set = r.be.call("modulators_set", {{"slot", 3}, {"patch", {{"rateHz", 2}, {"shape", "triangle"}}}});
    ASSERT_TRUE(set.ok) << set.text;
    // Slots count from 1 in the command and from 0 in the answer's array, so slot 3 is element 2.
    EXPECT_EQ(set.value["settings"]["slots"][2]["shape"], "triangle");
    EXPECT_EQ(r.be.call("modulators_set", {{"slot", 9}, {"patch", {{"depth", 1}}}}).error(), "slot is 1..8");
    // A patch without a slot has nowhere to go and counts as no change.
    EXPECT_EQ(r.be.call("modulators_set", {{"patch", {{"depth", 1}}}}).error(), "nothing to change");
    // An unknown key is not passed over in silence: with no known key beside it the call fails and
    // lists the ones that exist.
    EXPECT_EQ(r.be.call("modulators_set", {{"slot", 2}, {"patch", {{"speed", 1}}}}).error(),
              "nothing to change: give one of enabled, kind, shape, rateHz, sync, depth, target, glide, attackMs, releaseMs, steps");
    // Given outside a patch and without a slot, enabled switches the modulators as a whole.
    auto off = r.be.call("modulators_set", {{"enabled", false}});
    ASSERT_TRUE(off.ok);
    EXPECT_EQ(off.value["summary"]["enabled"], false);
}

TEST(MidiApp, PortsAppearFailAndVanish) {
    Rig r;
    // Two ports share a name, so the second is listed as "Keys #2", and it is switched off under
    // that name.
    r.midi.add_port("Keys");
    r.midi.add_port("Keys");
    r.midi.add_port("Pad A");
    r.midi.fail_open("Pad A", "could not create Windows MM MIDI input port (MMSYSERR_ALLOCATED)");
    ASSERT_TRUE(r.be.call("midi_set", {{"device", "Keys #2"}, {"deviceEnabled", false}}).ok);
    ASSERT_TRUE(pump(r.be, [&] { return r.midi.is_open("Keys"); }));
    auto st = r.state();
    ASSERT_EQ(st["devices"].size(), 3u);
    EXPECT_EQ(st["devices"][1]["name"], "Keys #2");
    EXPECT_EQ(st["devices"][1]["enabled"], false);
    EXPECT_EQ(st["devices"][1]["connected"], false);
    // The text from opening the port reaches the state unchanged, for the user to read.
    EXPECT_EQ(st["devices"][2]["error"], "could not create Windows MM MIDI input port (MMSYSERR_ALLOCATED)");
    // Not retried while nothing changes; retried when the list changes.
    r.midi.fail_open("Pad A", std::nullopt);
    // Goes past the 2 s scan interval. The pump after it has a condition that is never met, so it
    // runs its full length, 60 s of simulated time, and many scans go by. It also costs about 15 s
    // of real time.
    r.be.clock().advance(2100ms);
    (void)pump(r.be, [&] { return false; });  // scans go by, none of them retries
    EXPECT_FALSE(r.midi.is_open("Pad A"));
    // A new port changes the list, which is what makes the host try Pad A again.
    r.midi.add_port("Drums");
    ASSERT_TRUE(pump(r.be, [&] { return r.midi.is_open("Pad A") && r.midi.is_open("Drums"); }));
    EXPECT_EQ(r.state()["devices"][2]["error"], nullptr);
    // Unplugged: closed at the next scan; MIDI off closes the rest.
    r.midi.remove_port("Drums");
    ASSERT_TRUE(pump(r.be, [&] { return !r.midi.is_open("Drums"); }));
    ASSERT_TRUE(r.be.call("midi_set", {{"enabled", false}}).ok);
    ASSERT_TRUE(pump(r.be, [&] { return r.midi.open_count() == 0; }));
    ASSERT_TRUE(r.be.call("midi_set", {{"enabled", true}}).ok);
    // Keys and Pad A come back. Drums is unplugged, and "Keys #2" stays closed, so its setting has
    // outlived the switch off and on.
    ASSERT_TRUE(pump(r.be, [&] { return r.midi.open_count() == 2; }));
    // A listing that fails closes everything and says why.
    r.midi.fail_listing("MIDI service gone");
    // Called without arguments to ask for a scan now, which then meets the failing listing.
    ASSERT_TRUE(r.be.call("midi_set").ok);
    ASSERT_TRUE(pump(r.be, [&] { return r.state()["available"] == false; }));
    EXPECT_EQ(r.state()["error"], "MIDI service gone");
    EXPECT_EQ(r.midi.open_count(), 0u);
}

TEST(MidiApp, LearnThroughAPortAndABurstSavesOnce) {
    Rig r;
    r.plug("Faders");
    ASSERT_TRUE(r.be.call("midi_learn", {{"args", {{"target", {{"kind", "param"}, {"path", "gate.threshold"}}}}}}).ok);
    // Status 0xB3 is a CC on channel 3, counted from 0, which is how the mapping stores it.
    const std::uint8_t knob[] = {0xB3, 21, 64};
    r.be.clear_events();
    ASSERT_TRUE(r.midi.send("Faders", knob, 0));
    // Learning ends when the host thread has handled the message, so the state is read only after
    // that.
    ASSERT_TRUE(pump(r.be, [&] { return r.state()["learn"].is_null(); }));
    auto st = r.state();
    ASSERT_EQ(st["mappings"].size(), 1u);
    EXPECT_EQ(st["mappings"][0]["device"], "Faders");
    EXPECT_EQ(st["mappings"][0]["channel"], 3);
    EXPECT_EQ(st["mappings"][0]["source"], (json{{"type", "cc"}, {"number", 21}}));
    // The file is waited for separately, as the state may show the mapping before it is written.
    ASSERT_TRUE(pump(r.be, [&] { return json::parse(read_text(r.file()))["mappings"].size() == 1; }));

    // A burst of 300 moves: one write per pass, then one engine.json write.
    auto e = r.be.app().try_state<engine::EngineShared>();
    auto m = st["mappings"][0];
    // The burst jumps between the two ends of the range. Without pickup each value is accepted
    // wherever the parameter stands.
    m["pickup"] = false;
    ASSERT_TRUE(r.be.call("midi_map", {{"mapping", m}}).ok);
    // Writes out what is still pending from before, so the count taken next starts clean and a
    // late save cannot be mistaken for the burst's.
    engine::flush_engine_saves(*e);
    const auto writes_before = e->saver.writes();
    for (int i = 0; i < 300; ++i) {
        // Odd moves send 127 and the last index is 299, so the burst ends on 127.
        const std::uint8_t msg[] = {0xB3, 21, static_cast<std::uint8_t>(i % 2 ? 127 : 0)};
        r.midi.send("Faders", msg, i * 1000ull);
    }
    // Needs both conditions: no save pending would also hold before the host has handled the first
    // move.
    ASSERT_TRUE(pump(r.be, [&] { return !e->pending_save.load() && e->saver.writes() > writes_before; }));
    // A second of passes in which no second write may come.
    for (int i = 0; i < 50; ++i) r.be.clock().advance(20ms), std::this_thread::sleep_for(2ms);
    // Forces out a save that might still be waiting, so it would show up in the count below.
    engine::flush_engine_saves(*e);
    EXPECT_EQ(e->saver.writes(), writes_before + 1);
    // The threshold runs from -90 to 0, and 127 stands for the top, 0.
    EXPECT_FLOAT_EQ(engine::engine_params_snapshot(*e).gate.threshold, -90.0f + 90.0f * 1.0f);  // the last value (127)
    EXPECT_EQ(r.state()["activity"]["value"], 127);
}

// Between messages the host thread sleeps until its next port scan (every 2 s), with or
// without open ports; a message and a configuration change are handled at once.
TEST(MidiApp, HostSleepsBetweenScansAndWakesForMessagesAndChanges) {
    Rig r;
    auto host = published_midi_host();
    ASSERT_TRUE(host);
    // The passes made while starting up must be over before counting begins.
    ASSERT_TRUE(pump(r.be, [&] { return r.state()["available"] == true; }));
    // Passes while 4 s of simulated time go by in 20 ms steps: the scans, not one per step.
    const auto passes_over_4s = [&] {
        // Counts the host thread's passes as a difference, so earlier ones do not matter. Scans
        // every 2 s make about two in 4 s, and the limit of 4 leaves some room. Waking at each of
        // the 200 clock steps would go far beyond it.
        const auto before = host->passes.load();
        for (int i = 0; i < 200; ++i) r.be.clock().advance(20ms), std::this_thread::sleep_for(1ms);
        return host->passes.load() - before;
    };
    EXPECT_LE(passes_over_4s(), 4u);
    r.plug("Keys");
    // The same limit with a port open: an idle port must not keep the thread awake.
    EXPECT_LE(passes_over_4s(), 4u);
    // A message is handled without the clock moving.
    r.be.clear_events();
    const std::uint8_t note[] = {0x90, 60, 100};
    ASSERT_TRUE(r.midi.send("Keys", note, 0));
    auto activity = r.be.wait_event("midi:activity", 15s);
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->value()["kind"], "noteOn");
    // So is a change that closes the port.
    ASSERT_TRUE(r.be.call("midi_set", {{"device", "Keys"}, {"deviceEnabled", false}}).ok);
    // Waits without pump, so the clock stands still and the next timed scan cannot be what closes
    // the port.
    EXPECT_TRUE(bnk::test::eventually([&] { return !r.midi.is_open("Keys"); }));
}

TEST(MidiLinux, WithoutASequencerTheListingErrorIsShown) {
    // With a sequencer present the listing could succeed, and there would be no error to show.
    if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has an ALSA sequencer";
    auto layer = platform::make_alsa_midi_input();
    auto listed = layer->list_input_ports();
    ASSERT_FALSE(listed);
    auto host = midi_load_state(std::nullopt);
    // Shared, so the test can still read the recorder after handing it to the host.
    auto bridge = std::make_shared<test::FakeBridge>();
    host->attach_bridge(bridge);
    // One scan called directly, with no host thread and no clock involved.
    scan_ports(*host, *layer);
    auto st = host->snapshot_state();
    EXPECT_FALSE(st.available);
    EXPECT_TRUE(st.devices.empty());
    ASSERT_TRUE(st.error);
    EXPECT_EQ(*st.error, listed.error());
    ASSERT_EQ(bridge->events_named("midi:state").size(), 0u);  // available stayed false: no change to tell
}

TEST(MidiNames, RepeatedPortNamesAreNumbered) {
    // Repeats are counted per name and not by position: the third port is the second "Keys" and
    // becomes "Keys #2". The first keeps its plain name, and a port without a name gets "MIDI
    // input".
    EXPECT_EQ(platform::name_midi_ports({"Keys", "", "Keys", "Keys"}),
              (std::vector<std::string>{"Keys", "MIDI input", "Keys #2", "Keys #3"}));
}

}  // namespace
}  // namespace bnk::midi

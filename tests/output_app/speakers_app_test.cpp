// The speakers chain through its commands on the in-process back end: sources, start and
// stop with live meters, device changes, a lost device, modes, headphone calibration,
// argument errors and the resume at start-up.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/mod.hpp"
#include "harness.hpp"
#include "mixer/mod.hpp"
#include "settings/updater.hpp"
#include "shell/app.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "support/idle_wait.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
using nlohmann::json;
namespace sim = platform::sim;

// Sends named commands with JSON arguments to a back end on simulated audio, then checks the
// reply, the exact error text and the order of the events. Each test starts from its own fixture,
// whose endpoints are added once the back end is already built. The helpers ok and err check that
// a command was answered and that it succeeded or failed, then hand back its value or its error.
// Tests that need sound to flow keep a TimeMoves alive, because a waiting command cannot advance
// simulated time itself. Events pile up in the back end, so a test clears them just before the
// step whose announcements it compares.
constexpr const char* kSource = "Brannock Speakers (Brannock Virtual Audio)";
constexpr const char* kHeadset = "Headphones (Sim Headset)";
constexpr const char* kHeadsetId = "{0.0.0.00000000}.{sim-headset}";
constexpr const char* kSpeakers = "Speakers (Realtek(R) Audio)";

// Moves the simulated machine's time in the background while a test waits on the back end.
class TimeMoves {
public:
    explicit TimeMoves(sim::SimAudio& audio) : audio_(audio), t_([this] {
        while (!stop_) {
            // Each pass adds 10 ms of simulated time for at least 1 ms of real sleep, so the
            // machine runs at most about ten times faster than the wall clock.
            audio_.advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
    }) {}
    // The flag must be set before the join, or the loop would never end. The simulated audio has
    // to outlive this object; it does in these tests, where the object is a local and the back end
    // a fixture member.
    ~TimeMoves() {
        stop_ = true;
        t_.join();
    }

private:
    sim::SimAudio& audio_;
    std::atomic<bool> stop_{false};
    // Stays the last member: members are initialised in declaration order, and the thread reads
    // audio_ and stop_ as soon as it starts.
    std::thread t_;
};

class SpeakersApp : public ::testing::Test {
protected:
    void SetUp() override { sim::add_standard_endpoints(be.sim_audio()); }
    test::CallResult call(const std::string& cmd, json args = json::object()) { return be.call(cmd, std::move(args), 20s); }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed
    // command is recorded and the test carries on with whatever value came back.
    json ok(const std::string& cmd, json args = json::object()) {
        auto r = call(cmd, std::move(args));
        EXPECT_TRUE(r.answered) << cmd;
        EXPECT_TRUE(r.ok) << cmd << ": " << r.error();
        return r.value;
    }
    // The mirror of ok: a command that succeeds fails the test and prints its reply. Most callers
    // compare the returned text whole, so rewording a message breaks them.
    std::string err(const std::string& cmd, json args = json::object()) {
        auto r = call(cmd, std::move(args));
        EXPECT_TRUE(r.answered) << cmd;
        EXPECT_FALSE(r.ok) << cmd << ": " << r.text;
        return r.error();
    }
    // Keeps the order of arrival. Meters are left out because a running chain sends them at its
    // own pace, which would make exact comparisons of the list depend on timing.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : be.events())
            if (e.name.starts_with("output:") && e.name != "output:meters") out.push_back(e.name);
        return out;
    }
    test::Backend be;
};

TEST_F(SpeakersApp, SourcesStartMetersAndStop) {
    // The listing names every render endpoint and its kind; the product's endpoint is picked.
    be.clear_events();
    const json sources = ok("output_list_sources");
    ASSERT_TRUE(sources.is_array());
    // Both flags start false, so an endpoint missing from the listing fails the test just as a
    // wrong kind does.
    bool driver = false, cable = false;
    for (const auto& s : sources) {
        EXPECT_EQ(s.size(), 4u);
        if (s["name"] == kSource) driver = s["kind"] == "driver";
        if (s["name"] == "CABLE-A Input (VB-Audio Cable A)") cable = s["kind"] == "vbcable";
        if (s["name"] == kSpeakers) {
            EXPECT_TRUE(s["isDefault"].get<bool>());
        }
    }
    EXPECT_TRUE(driver && cable);
    // No output_set was sent: asking for the listing stored the source by itself, which accounts
    // for the single output:params event below.
    EXPECT_EQ(ok("output_params")["sourceDevice"], kSource);
    EXPECT_EQ(names(), std::vector<std::string>{"output:params"});
    EXPECT_TRUE(ok("output_status")["virtualSourcePresent"].get<bool>());

    // Checks come first and change nothing.
    EXPECT_EQ(err("output_start"), "Choose the physical output (speakers or headphones) first");
    // The listing has already made this endpoint the source, so naming it as the output closes the
    // loop and is refused.
    EXPECT_EQ(err("output_set", {{"path", "outputDevice"}, {"value", kSource}}),
              "The output cannot be the source device itself (that would be a feedback loop)");

    ok("output_set", {{"path", "outputDevice"}, {"value", kHeadset}});
    be.clear_events();
    {
        // Must exist before output_start, which waits on simulated audio. The inner scope ends the
        // movement before the run-state file is read.
        TimeMoves moves(be.sim_audio());
        const json st = ok("output_start");
        EXPECT_TRUE(st["running"].get<bool>());
        EXPECT_EQ(st["sourceKind"], "driver");
        EXPECT_GT(st["latencyMs"].get<double>(), 5.0);
        EXPECT_EQ(st["error"], nullptr);
        // A start changes no setting, so the status is announced without output:params.
        EXPECT_EQ(names(), std::vector<std::string>{"output:status"});
        auto meters = be.wait_event("output:meters");
        ASSERT_TRUE(meters);
        const json m = meters->value();
        EXPECT_EQ(m["limiterGrDb"], m["gainReductionDb"]);
        EXPECT_EQ(m["stageUs"].size(), 9u);

        // The limiter on a live chain shows in the status (119 frames: look-ahead, detector, guard band).
        be.clear_events();
        ok("output_set", {{"path", "chain.limiter.enabled"}, {"value", true}});
        // The limiter alters the chain's latency, so a status goes out ahead of the usual params
        // event.
        EXPECT_EQ(names(), (std::vector<std::string>{"output:status", "output:params"}));
        // 119 frames at 48 kHz are about 2.479 ms. One frame is about 0.021 ms, so the tolerance
        // of 0.001 ms catches an error of a single frame.
        EXPECT_NEAR(ok("output_status")["chainLatencyMs"].get<double>(), 119.0 * 1000.0 / 48000.0, 1e-3);

        // The same device again keeps the chain; another one restarts it.
        be.clear_events();
        ok("output_set", {{"path", "outputDevice"}, {"value", kHeadset}});
        // The missing output:status is the evidence that the chain was not restarted.
        EXPECT_EQ(names(), std::vector<std::string>{"output:params"});
        be.clear_events();
        ok("output_set", {{"path", "outputDevice"}, {"value", kSpeakers}});
        EXPECT_EQ(ok("output_status")["outputDevice"], kSpeakers);
        EXPECT_TRUE(ok("output_status")["running"].get<bool>());
        EXPECT_EQ(names().front(), "output:status") << "the restart announced itself";

        // The updater's question whether a chain is live.
        EXPECT_TRUE(be.app().try_state<settings::LiveChainsState>()->speakers_live());

        const json stopped = ok("output_stop");
        EXPECT_FALSE(stopped["running"].get<bool>());
        EXPECT_EQ(stopped["latencyMs"], 0.0);
        EXPECT_EQ(stopped["error"], nullptr);
    }
    // Read after output_stop, which has to leave "speakers" false here; a true value is what makes
    // the chain resume in TheChainResumesWhenItRanAtTheLastExit.
    std::ifstream rs(be.data_dir() / "run-state.json");
    const json state = json::parse(rs);
    EXPECT_EQ(state["speakers"], false);
    // Stopping a stopped chain is fine.
    EXPECT_FALSE(ok("output_stop")["running"].get<bool>());
    EXPECT_FALSE(be.app().try_state<settings::LiveChainsState>()->speakers_live());
}

TEST_F(SpeakersApp, TheReadyStepRefreshesTheSourcesBeforeItTellsTheStatus) {
    // The machine had no endpoints when the back end started; with them, the ready step
    // picks the product's source and saves it, then tells the status.
    be.clear_events();
    engine::output::ready_module(be.app());
    EXPECT_EQ(ok("output_params")["sourceDevice"], kSource);
    const auto seen = names();
    // Stops the test on a wrong count, since the lines below index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "output:params");
    EXPECT_EQ(seen[1], "output:status");
    EXPECT_FALSE(ok("output_status")["running"].get<bool>());
}

TEST_F(SpeakersApp, TheAudioSetupSetsTheSpeakersRoleButNeverToTheSource) {
    auto mic = be.app().try_state<engine::EngineShared>();
    ASSERT_TRUE(mic);
    // Sets the source explicitly, so the last attempt below has a name to collide with.
    ok("output_set", {{"path", "sourceDevice"}, {"value", kSource}});
    // The result has two layers: an error, or a bool that tells whether the setting changed.
    auto changed = engine::set_output_role_device(*mic, engine::OutputRole::Speakers, {kHeadsetId, kHeadset});
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(ok("output_params")["outputDevice"], kHeadset);
    // Setting the same device again is no error; it reports false for "nothing changed".
    EXPECT_FALSE(*engine::set_output_role_device(*mic, engine::OutputRole::Speakers, {kHeadsetId, kHeadset}));
    // The id matches no endpoint, so the name alone is enough to decline it. Unlike output_set,
    // this path answers false and gives no error text.
    EXPECT_FALSE(*engine::set_output_role_device(*mic, engine::OutputRole::Speakers, {"x", kSource}));
    EXPECT_EQ(ok("output_params")["outputDevice"], kHeadset);
}

TEST_F(SpeakersApp, ALostDeviceEndsTheRunWithItsText) {
    ok("output_set", {{"path", "sourceDevice"}, {"value", kSource}});
    ok("output_set", {{"path", "outputDevice"}, {"value", kHeadset}});
    TimeMoves moves(be.sim_audio());
    ASSERT_TRUE(ok("output_start")["running"].get<bool>());
    // Cleared after the start, so the output:status awaited further down comes from the loss and
    // not from the start.
    be.clear_events();
    be.sim_audio().unplug(kHeadsetId);
    // Declared outside the lambda to keep the last polled status for the checks after the wait.
    json last;
    (void)bnk::test::eventually(
        [&] {
            last = ok("output_status");
            return !last["running"].get<bool>();
        },
        20s);
    EXPECT_FALSE(last["running"].get<bool>());
    // Whichever the device shows first: it stops signalling, or a write finds it gone.
    const std::string silent = std::string("The output device \"") + kHeadset + "\" stopped accepting audio (unplugged?)";
    // Matched as a prefix only, because the reason that follows depends on how the write failed.
    const std::string refused = std::string("Writing to \"") + kHeadset + "\" failed: ";
    // A null error becomes an empty string, so the check below fails with a message where get
    // would throw.
    const std::string error = last["error"].is_string() ? last["error"].get<std::string>() : "";
    EXPECT_TRUE(error == silent || error.starts_with(refused)) << error;
    ASSERT_TRUE(be.wait_event("output:status"));
    // A change while failed saves and announces but never restarts.
    ok("output_set", {{"path", "chain.trimDb"}, {"value", -3}});
    EXPECT_FALSE(ok("output_status")["running"].get<bool>());
    // Stopping clears the failure's text even though nothing runs any more, so the error seen
    // after the next start is a new one.
    EXPECT_EQ(ok("output_stop")["error"], nullptr);
    // A start on a missing device fails with the thread's text, shown in the status.
    EXPECT_EQ(err("output_start"),
              std::string("Output device: Audio device \"") + kHeadset + "\" was not found. Is it connected and enabled?");
    EXPECT_EQ(ok("output_status")["error"],
              std::string("Output device: Audio device \"") + kHeadset + "\" was not found. Is it connected and enabled?");
}

TEST_F(SpeakersApp, ModesThroughTheirCommands) {
    // Uses call directly to get the raw text as well: the parsed JSON sorts its keys and would
    // hide the order in which they were sent.
    const auto listed = call("mode_list");
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 8u);
    EXPECT_TRUE(listed.text.starts_with("[{\"name\":\"Flat\",\"savedAt\":\"")) << listed.text;

    ok("output_set", {{"path", "chain.trimDb"}, {"value", -2.5}});
    be.clear_events();
    // The name is trimmed to "Music" and overwrites the mode of that name, which stays marked as
    // built in.
    const json saved = ok("mode_save", {{"name", "  Music "}});
    EXPECT_EQ(saved["name"], "Music");
    EXPECT_TRUE(saved["builtIn"].get<bool>());
    EXPECT_EQ(saved["chain"]["trimDb"], -2.5);
    EXPECT_EQ(names(), (std::vector<std::string>{"output:params", "output:status"}));
    // Names differ by case: "music" becomes a new mode of its own, not built in, and the current
    // one.
    EXPECT_FALSE(ok("mode_save", {{"name", "music"}})["builtIn"].get<bool>());
    EXPECT_EQ(ok("output_params")["mode"], "music");

    // A name of blanks is trimmed to nothing and gets its own message, apart from that of an
    // unknown name.
    EXPECT_EQ(err("mode_delete", {{"name", "   "}}), "Mode name is empty");
    EXPECT_EQ(err("mode_delete", {{"name", "Nope"}}), "No output mode named \"Nope\"");
    const json after = ok("mode_delete", {{"name", "music"}});
    for (const auto& m : after) EXPECT_NE(m["name"], "music");
    EXPECT_EQ(ok("output_params")["mode"], "music") << "deleting keeps the current name";

    const json loaded = ok("mode_load", {{"name", "Meeting"}});
    EXPECT_EQ(loaded["mode"], "Meeting");
    // Loading a mode by hand holds automatic switching off for 60 s; the half second of tolerance
    // covers the time between the two commands.
    EXPECT_NEAR(ok("output_status")["autoSwitchPausedS"].get<double>(), 60.0, 0.5);
    EXPECT_EQ(ok("mode_step", {{"delta", 1}})["mode"], "Music");
    // Steps count from the current mode in list order: +1 went from "Meeting" to "Music", and -2
    // goes back past "Meeting" to the one before it.
    EXPECT_EQ(ok("mode_step", {{"delta", -2}})["mode"], "Game: Immersive");
    EXPECT_EQ(err("mode_load", {{"name", "Gone"}}), "No output mode named \"Gone\"");
}

TEST_F(SpeakersApp, HeadphoneCalibrationThroughItsCommands) {
    ok("output_set", {{"path", "outputDevice"}, {"value", kHeadset}});
    const json empty = ok("hpcal_state");
    EXPECT_EQ(empty["device"], kHeadset);
    EXPECT_EQ(empty["profile"], nullptr);
    EXPECT_EQ(empty["curve"], json::array());
    EXPECT_TRUE(empty["autoeqUrl"].is_string());

    const std::string text = "Preamp: -6.2 dB\nFilter 1: ON PK Fc 100 Hz Gain 3.0 dB Q 1.41\n";
    // A profile for another device comes first, so the later import must add a second entry and
    // not replace this one.
    ok("hpcal_import", {{"text", text}, {"name", "Old"}, {"device", "Studio Phones"}});
    be.clear_events();
    // No name and no device: "Imported profile" for the current output, switched on.
    const json imported = ok("hpcal_import", {{"text", text}, {"name", nullptr}, {"device", nullptr}});
    EXPECT_EQ(imported["enabled"], true);
    EXPECT_EQ(imported["active"], true);
    EXPECT_EQ(imported["profile"]["name"], "Imported profile");
    EXPECT_EQ(imported["preampDb"], -6.2);
    EXPECT_FALSE(imported["curve"].empty());
    ASSERT_EQ(imported["profiles"].size(), 2u);
    EXPECT_EQ(imported["profiles"][1]["device"], kHeadset);
    EXPECT_EQ(names(), (std::vector<std::string>{"output:params"}));
    EXPECT_EQ(ok("output_params")["hpcal"]["enabled"], true);

    const json off = ok("hpcal_set_enabled", {{"on", false}});
    // Switching off keeps the stored profiles; only their use ends.
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["active"], false);
    EXPECT_EQ(off["profiles"].size(), 2u);

    // Device names match whatever their case here, and one of the two profiles remains.
    EXPECT_EQ(ok("hpcal_remove", {{"device", "STUDIO PHONES"}})["profiles"].size(), 1u);
    const json before = ok("hpcal_state");
    // The first row fails because that profile was removed just above; the last has a name of 81
    // characters, one over the limit. The state is compared with the earlier snapshot afterwards,
    // so a refusal that changed something would show.
    const struct {
        const char* command;
        json args;
        const char* error;
    } refused[] = {
        {"hpcal_remove", {{"device", "Studio Phones"}}, "No profile for \"Studio Phones\""},
        {"hpcal_set_enabled", json::object(), "command hpcal_set_enabled missing required key on"},
        {"hpcal_import", json::object(), "command hpcal_import missing required key text"},
        {"hpcal_import", {{"text", "Filter 1: ON PK Fc 100 Hz Gain 3.0 dB Q 1.41"}, {"name", std::string(81, 'n')}},
         "The profile's name is longer than 80 characters"},
    };
    for (const auto& r : refused) EXPECT_EQ(err(r.command, r.args), r.error) << r.command;
    EXPECT_EQ(ok("hpcal_state"), before);
}

TEST_F(SpeakersApp, BadArgumentsAreRefusedAndNothingChanges) {
    const json before = ok("output_params");
    // Covers a fraction, a number in a string, a value above the 32-bit signed maximum of
    // 2147483647, and 1.0, which is refused for being a floating-point value although it is whole.
    for (const json& delta : {json(1.5), json("1"), json(3000000000LL), json(1.0)})
        EXPECT_TRUE(err("mode_step", {{"delta", delta}}).starts_with("invalid args `delta` for command `mode_step`"))
            << delta.dump();
    EXPECT_EQ(err("mode_step"), "command mode_step missing required key delta");
    EXPECT_EQ(err("output_set", {{"path", "chain.trimDb"}}), "command output_set missing required key value");
    // Choices are case-sensitive: "Bell" is refused while "bell" is on the list.
    EXPECT_EQ(err("output_set", {{"path", "chain.eq.bands.2.kind"}, {"value", "Bell"}}),
              "chain.eq.bands.2.kind must be one of bell, lowShelf, highShelf, lowPass, highPass, notch");
    EXPECT_EQ(err("output_set", {{"path", "chain.trimDb"}, {"value", "1"}}), "chain.trimDb needs a number");
    EXPECT_EQ(ok("output_params"), before);
    // Extra keys are ignored; null clears the source.
    ok("output_set", {{"path", "sourceDevice"}, {"value", kSource}, {"extra", 1}});
    EXPECT_EQ(ok("output_set", {{"path", "sourceDevice"}, {"value", nullptr}})["sourceDevice"], nullptr);
    // Relies on the line before: with the source cleared, there is nowhere to send the app.
    EXPECT_EQ(err("output_voices_route", {{"exe", "discord.exe"}}),
              "Pick the speakers chain's source first (Speakers \u203A Modes).");
}

// "Route Discord through Brannock": the running mixer sends the call app to the chain's
// source.
TEST_F(SpeakersApp, ACallAppIsRoutedThroughTheChainsSourceByTheMixer) {
    be.sim_audio().add_process(4300, "C:\\Apps\\Discord.exe");
    be.sim_audio().play(4300, sim::sine_source(220.0, 0.2f), std::string(kHeadsetId));
    auto mixer = be.app().try_state<mixer::MixerShared>();
    ASSERT_TRUE(mixer);
    // The mixer must be running and ready before it is sent a request.
    EXPECT_TRUE(test::eventually([&] { return mixer->running() && mixer->ready(); }, 20s));
    // The process was added after the back end was built, so the mixer is asked to look again.
    ASSERT_TRUE(mixer::mixer_request(*mixer, mixer::req::Refresh{}));
    ok("output_set", {{"path", "sourceDevice"}, {"value", kSource}});
    // The padding and capitals are deliberate: the name has to be trimmed and lower-cased to find
    // "discord.exe".
    ok("output_voices_route", {{"exe", " Discord.EXE "}});
    const json state = ok("mixer_state");
    // Points into state, so state must outlive it; it stays null when the app is not listed.
    const json* discord = nullptr;
    for (const auto& a : state.at("apps"))
        if (a.at("exe") == "discord.exe") discord = &a;
    ASSERT_TRUE(discord) << state.dump();
    EXPECT_NE(discord->dump().find("Brannock Speakers"), std::string::npos) << discord->dump();
    EXPECT_EQ(err("output_voices_route", {{"exe", "notepad.exe"}}),
              "notepad.exe is not a call app Brannock knows (Discord, Teams, Zoom, Slack and the like).");
}

TEST_F(SpeakersApp, TheChainResumesWhenItRanAtTheLastExit) {
    ok("output_set", {{"path", "sourceDevice"}, {"value", kSource}});
    ok("output_set", {{"path", "outputDevice"}, {"value", kHeadset}});
    {
        // The scope closes the stream, so the whole text is in the file before simulated time
        // begins to move.
        std::ofstream f(be.data_dir() / "run-state.json");
        f << R"({"mic": false, "speakers": true})";
    }
    TimeMoves moves(be.sim_audio());
    // No output_start is sent: the chain comes up from the run-state file and the two devices
    // saved above.
    EXPECT_TRUE(bnk::test::eventually([&] { return ok("output_status")["running"].get<bool>(); }, 20s));
}

// The chain takes what a playback device plays: an input device is refused as its source
// where it is set, with the reason, and the settings stay as they were; a playback device,
// or a name the system does not list now (unplugged), is taken.
TEST_F(SpeakersApp, AnInputDeviceIsRefusedAsTheSource) {
    ok("output_set", {{"path", "sourceDevice"}, {"value", kSource}});
    // Tries an input by its id, an input by its name, and one whose name begins like the product's
    // playback endpoint, so a check on the start of the name would not be enough.
    for (const char* input : {"{0.0.1.00000000}.{sim-usb-mic}", "Microphone (USB Audio Device)",
                              "Brannock Speakers (Loopback) (Brannock Virtual Audio)"}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(err("output_set", {{"path", "sourceDevice"}, {"value", input}}),
                  "\"" + std::string(input) +
                      "\" is an input device (a microphone); the speakers chain takes its sound from a playback "
                      "device: pick one of the sources");
        // Checked after each refusal, so the trace names the input that changed the setting.
        EXPECT_EQ(ok("output_params")["sourceDevice"], kSource);
    }
    for (const char* source : {kSpeakers, "A headset unplugged for now"})
        EXPECT_EQ(ok("output_set", {{"path", "sourceDevice"}, {"value", source}})["sourceDevice"], source);
    EXPECT_TRUE(ok("output_set", {{"path", "sourceDevice"}, {"value", nullptr}})["sourceDevice"].is_null());
}

}  // namespace

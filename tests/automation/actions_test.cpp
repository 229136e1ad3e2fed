/*
 * Follows an automation action from its JSON form to its effect: parsing and writing the record,
 * running it against a back end, and two arms called directly on fakes. The Runner fixture takes
 * the engine and soundboard state out of a test back end, puts them in an ActionContext and sends
 * actions through run_action. Effects are then read from parameter snapshots, the mixer's
 * published state, or the call log that the fakes write to. Taking the log also empties it, so
 * each comparison covers only the calls since the last take. The module table is shared beyond a
 * single test, so whatever a test puts there has to be removed or put back.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "automation/actions.hpp"
#include "automation/arms.hpp"
#include "automation_shared/modules.hpp"
#include "engine/engine.hpp"
#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "fakes.hpp"
#include "harness.hpp"
#include "support/log_capture.hpp"
#include "mixer/mod.hpp"
#include "shell/app.hpp"
#include "soundboard/mod.hpp"
#include "support/idle_wait.hpp"

namespace {

using namespace bnk;
using namespace bnk::automation;
using nlohmann::json;

// ---- the record ----

TEST(ActionRecord, ReadsNamesAndObjectsExactly) {
    // One field serves both outcomes: the loop compares it with the name if parsing succeeded and
    // with the error if not. A value that is wrongly accepted therefore fails too, as its name is
    // not the error text.
    struct Case {
        json value;
        std::string expected;  // the variant's name, or the error text
    };
    const std::string missing = "missing \"action\" (see action.list)";
    const std::string sound = "\"sound\" needs a \"soundId\" (a whole number from sound.list)";
    // A bare string stands for an object with only that action, so "sound" alone gets as far as
    // the id check. Names match exactly, including case and leading space. An empty string is an
    // unknown name, while a value that is not a string counts as no action at all. The id must be
    // an integer in JSON: 12.0 is refused although it is whole, and 4294967296 is one more than 32
    // bits hold.
    const Case cases[] = {
        {"voiceNext", "voiceNext"},
        {json{{"action", "voiceNext"}, {"pressed", false}, {"mode", "press"}}, "voiceNext"},
        {json{{"action", "VoiceNext"}}, "Unknown action \"VoiceNext\" (see action.list)"},
        {json{{"action", ""}}, "Unknown action \"\" (see action.list)"},
        {json{{"action", " voiceNext"}}, "Unknown action \" voiceNext\" (see action.list)"},
        {json{{"action", 5}}, missing},
        {json::object(), missing},
        {nullptr, missing},
        {true, missing},
        {3, missing},
        {json::array({"voiceNext"}), missing},
        {"sound", sound},
        {json{{"action", "sound"}}, sound},
        {json{{"action", "sound"}, {"soundId", "12"}}, sound},
        {json{{"action", "sound"}, {"soundId", -1}}, sound},
        {json{{"action", "sound"}, {"soundId", 2.5}}, sound},
        {json{{"action", "sound"}, {"soundId", 12.0}}, sound},
        {json{{"action", "sound"}, {"soundId", 4294967296ull}}, sound},
    };
    for (const auto& c : cases) {
        auto r = read_action(c.value);
        if (r) EXPECT_EQ(r->name(), c.expected) << c.value.dump();
        else EXPECT_EQ(r.error(), c.expected) << c.value.dump();
    }
    // Both ends of the unsigned 32-bit range are accepted, and an extra key is ignored.
    for (std::uint64_t id : {0ull, 4294967295ull}) {
        auto r = read_action(json{{"action", "sound"}, {"soundId", id}, {"extra", 1}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->soundId, id);
    }
    // The plain literal 7 is stored by the JSON library as a signed integer, unlike the unsigned
    // ids in the loop above, and must be accepted as well.
    EXPECT_EQ(read_action(json{{"action", "sound"}, {"soundId", 7}})->soundId, 7u);
}

TEST(ActionRecord, EveryVariantWritesAndReadsBack) {
    // Indexed by the numeric value of ActionKind, so it has room for exactly three kinds with the
    // values 0 to 2.
    std::size_t kinds[3] = {};
    for (std::size_t i = 0; i < kActionCount; ++i) {
        // Only the last variant gets a sound id, so Sound has to stay the last enumerator. Another
        // action in that place would carry a 12 that its JSON form does not write, and it would
        // not survive the round trip.
        const Action a{static_cast<ActionId>(i), i == kActionCount - 1 ? 12u : 0u};
        ++kinds[static_cast<int>(a.kind())];
        const json v = a.to_value();
        EXPECT_EQ(v.size(), a.id == ActionId::Sound ? 2u : 1u);
        // The library keeps object keys sorted, so "action" comes before "soundId" and is the
        // first key for Sound too.
        EXPECT_EQ(v.begin().key(), "action");
        EXPECT_EQ(read_action(v).value(), a) << v.dump();
    }
    // The three counts add up to 83, the whole range of the loop. Adding a variant or changing its
    // kind means adjusting the matching number here.
    EXPECT_EQ(kinds[static_cast<int>(ActionKind::Hold)], 11u);
    EXPECT_EQ(kinds[static_cast<int>(ActionKind::Toggle)], 36u);
    EXPECT_EQ(kinds[static_cast<int>(ActionKind::Once)], 36u);
    EXPECT_EQ((Action{ActionId::Sound, 12}.to_value().dump()), R"({"action":"sound","soundId":12})");
}

// ---- the runner against the back end's modules ----

struct Runner : ::testing::Test {
    // A fresh back end for each test, so parameters changed by one test do not carry over to the
    // next through it.
    test::Backend backend;
    test::CallLog log;
    ActionContext ctx;

    void SetUp() override {
        ctx.engine = backend.app().try_state<engine::EngineShared>();
        ctx.soundboard = backend.app().try_state<soundboard::SoundboardState>();
        // Both states must exist before a test body runs, because params() dereferences the engine
        // without a check.
        ASSERT_TRUE(ctx.engine && ctx.soundboard);
    }
    // Runs after failed assertions too. The fakes write to this fixture's log and the module table
    // outlives the fixture, so they must be out of the table before the log goes away. The
    // aecActive hook is not reset here; a test that replaces it has to put it back itself.
    void TearDown() override {
        update_automation_modules([](AutomationModules& m) {
            m.gameMode = nullptr, m.speak = nullptr, m.antiCheat = nullptr, m.compare = nullptr;
            m.assistant = nullptr, m.karaoke = nullptr, m.looper = nullptr, m.plugins = nullptr;
        });
    }
    // Fills all eight module slots with fakes that share one log, replacing whatever was there.
    // Tests that want the back end's own modules must do their work before calling this.
    void install_fakes() {
        update_automation_modules([&](AutomationModules& m) {
            m.gameMode = std::make_shared<test::FakeGameMode>(log);
            m.speak = std::make_shared<test::FakeSpeak>(log);
            m.antiCheat = std::make_shared<test::FakeAntiCheat>(log);
            m.compare = std::make_shared<test::FakeCompare>(log);
            m.assistant = std::make_shared<test::FakeAssistant>(log);
            m.karaoke = std::make_shared<test::FakeKaraoke>(log);
            m.looper = std::make_shared<test::FakeLooper>(log);
            auto plugins = std::make_shared<test::FakePlugins>(log);
            // Gives rack 0 four slots, so a numbered mic plugin can be resolved: the second one
            // has key 6, which is the 6 in the "plugins.0.6.2" expected for PluginMic2Bypass.
            plugins->rack_views[0].slotKeys = {5, 6, 7, 8};
            m.plugins = plugins;
        });
    }
    // Returns a snapshot, so a value kept from before an action can be compared with one taken
    // after it.
    engine::EngineParams params() { return engine::engine_params_snapshot(*ctx.engine); }
    // Defaults to a key press; releases pass false. The sound id matters only to ActionId::Sound.
    Status run(ActionId id, bool pressed = true, std::uint32_t sound = 0) {
        return run_action(ctx, Action{id, sound}, pressed);
    }
};

// The module-less variants' availability texts, by the state they need.
std::optional<std::string_view> absent_text(ActionId id) {
    using enum ActionId;
    // The chop pad answers with the replay buffer's own text: nothing was recorded yet.
    if (id == ChopGrab) return std::string_view("The replay buffer is still empty; it fills from the moment it is switched on.");
    // An empty result tells the sweep that this variant must get through to its module.
    return std::nullopt;
}

// Works in two passes. The first presses every variant on the back end's own modules and looks
// only at which kind of answer comes back. The second installs the fakes and checks the exact
// calls for a selection of variants.
TEST_F(Runner, EveryVariantReachesItsModuleOrAnswersItsAvailability) {
    auto mixer = backend.app().try_state<mixer::MixerShared>();
    ASSERT_TRUE(mixer);
    // Without the modules this process lacks, those variants answer their text and
    // nothing else; the rest reach the engine, speakers, mixer, soundboard, replay, the
    // music guard, the plug-in racks, the assistant and karaoke.
    for (std::size_t i = 0; i < kActionCount; ++i) {
        const auto id = static_cast<ActionId>(i);
        const auto name = Action{id}.name();
        const auto before = params();
        // All variants run in turn on the same back end, so their effects add up and nothing after
        // the loop may rely on default parameters. The id 999 belongs to no sound.
        auto r = run(id, true, 999);
        if (auto text = absent_text(id)) {
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error(), *text) << name;
            // A refused action must leave every engine parameter as it was, not just report the
            // error.
            EXPECT_EQ(params(), before) << name;
            continue;
        }
        // Success is enough in this pass. A refusal is acceptable too, as long as it is none of
        // the seven availability texts below.
        if (r) continue;
        // The modules that answered refused for a reason of their own, never availability.
        for (std::string_view t : {availability::kEngine, availability::kSpeakers, availability::kSoundboard,
                                   availability::kDmca, availability::kMixer, availability::kAssistant, availability::kKaraoke})
            EXPECT_NE(r.error(), t) << name;
    }
    // The text contains the id, which shows that the request got as far as the lookup of the
    // sound.
    EXPECT_EQ(run(ActionId::Sound, true, 999).error(), "No sound with id 999");

    install_fakes();
    // Drops anything logged up to this point, so the first entry of the table is compared with its
    // own calls only.
    log.take();
    // Lists the complete calls for each press, so an additional call fails as well. Plugin entries
    // read as rack, then slot key or the word "rack" for the whole rack, then the requested value:
    // "plugins.0.rack.1" bypasses all of rack 0.
    const std::pair<ActionId, std::vector<std::string>> reached[] = {
        {ActionId::GameModeToggle, {"gameMode.toggle"}},
        {ActionId::SpeakBox, {"speak.box"}},
        {ActionId::SpeakStop, {"speak.stop"}},
        {ActionId::SafeModeToggle, {"anticheat.always"}},
        {ActionId::PluginsBypassMic, {"plugins.0.rack.1"}},
        {ActionId::PluginsBypassSpeakers, {"plugins.2.rack.2"}},
        {ActionId::PluginMic2Bypass, {"plugins.0.6.2"}},
        {ActionId::AbToggle, {"compare.other"}},
        {ActionId::MacrosCentre, {"assistant.recentre"}},
        {ActionId::LooperCycle, {"looper.trackSelected.0"}},
        {ActionId::LooperRecord, {"looper.trackSelected.2"}},
        {ActionId::LooperPlayStop, {"looper.track1.4"}},
        {ActionId::LooperClearAll, {"looper.clearAll"}},
        {ActionId::LooperTrackNext, {"looper.select1"}},
        {ActionId::LooperTrack3, {"looper.track3.0"}},
        {ActionId::LooperToggle, {"looper.set.enabled=true"}},
        {ActionId::InstrumentToggle, {"looper.set.instrument.enabled=true"}},
        {ActionId::ChopGrab, {"looper.chop"}},
        {ActionId::KaraokeToggle, {"karaoke.on"}},
    };
    for (const auto& [id, calls] : reached) {
        ASSERT_TRUE(run(id)) << Action{id}.name();
        EXPECT_EQ(log.take(), calls) << Action{id}.name();
    }
    // Releases reach only the hold variants.
    ASSERT_TRUE(run(ActionId::LooperTrack3, false));
    // A release of a variant that is not a hold still succeeds but logs nothing. Both releases are
    // taken together below, so the single entry must come from LooperTrack3.
    ASSERT_TRUE(run(ActionId::LooperRecord, false));
    EXPECT_EQ(log.take(), std::vector<std::string>{"looper.track3.1.release"});
}

TEST_F(Runner, EngineArmsWriteTheirPaths) {
    // Pairs a toggle with a way to read its parameter. The lambdas capture nothing and therefore
    // convert to plain function pointers.
    struct Toggle {
        ActionId id;
        bool (*read)(const engine::EngineParams&);
    };
    // Most entries read a flag directly. MusicFollowToggle switches a text setting instead, so its
    // reader turns "followMusic" or any other source into true or false.
    const Toggle toggles[] = {
        {ActionId::VoiceToggle, [](const engine::EngineParams& p) { return p.voice.enabled; }},
        {ActionId::HearRawToggle, [](const engine::EngineParams& p) { return p.monitorRaw; }},
        {ActionId::AutomixToggle, [](const engine::EngineParams& p) { return p.cohost.automix.enabled; }},
        {ActionId::TuneToggle, [](const engine::EngineParams& p) { return p.tune.enabled; }},
        {ActionId::HarmonyToggle, [](const engine::EngineParams& p) { return p.harmony.enabled; }},
        {ActionId::DoublerToggle, [](const engine::EngineParams& p) { return p.doubler.enabled; }},
        {ActionId::MusicLockKey, [](const engine::EngineParams& p) { return p.music.analyser.lockKey; }},
        {ActionId::EchoToggle, [](const engine::EngineParams& p) { return p.voice.echo.enabled; }},
        {ActionId::MonitorFxToggle, [](const engine::EngineParams& p) { return p.monitorFx.enabled; }},
        {ActionId::ModulatorsToggle, [](const engine::EngineParams& p) { return p.modulators.enabled; }},
        {ActionId::Guest1MuteToggle, [](const engine::EngineParams& p) { return p.cohost.mics.at(0).muted; }},
        {ActionId::MusicFollowToggle, [](const engine::EngineParams& p) { return p.music.source == "followMusic"; }},
    };
    for (const auto& t : toggles) {
        // Compares with the value found, not with an assumed default, so a changed default does
        // not break the table.
        const bool before = t.read(params());
        // The state reported for a toggle must agree with the parameter that the press is about to
        // flip.
        EXPECT_EQ(read_toggle_state(ctx, t.id), before) << Action{t.id}.name();
        ASSERT_TRUE(run(t.id)) << Action{t.id}.name();
        EXPECT_EQ(t.read(params()), !before) << Action{t.id}.name();
        ASSERT_TRUE(run(t.id, false));  // a release of a toggle changes nothing
        EXPECT_EQ(t.read(params()), !before) << Action{t.id}.name();
    }
    // Hold variants follow the key.
    ASSERT_TRUE(run(ActionId::HardTune));
    EXPECT_TRUE(params().tune.hard);
    ASSERT_TRUE(run(ActionId::HardTune, false));
    EXPECT_FALSE(params().tune.hard);
    // Echo cancelling: "on" becomes "off"; any other mode becomes "on" while it is not working.
    ASSERT_TRUE(engine::set_engine_param(*ctx.engine, "aec.mode", json("on"), false));
    ASSERT_TRUE(run(ActionId::EchoCancelToggle));
    EXPECT_EQ(params().aec.mode, "off");
    ASSERT_TRUE(run(ActionId::EchoCancelToggle));
    EXPECT_EQ(params().aec.mode, "on");
    // In "auto" one press switches it off while it is working, and on while it is not.
    // Whether it works is the engine's echo status, which the engine's watcher thread
    // rewrites whenever the audio changes (a status written here was overwritten under
    // load), so the test says it through the module's hook; then the engine's own status,
    // not working on the simulated machine, through the real hook.
    const auto engine_says = automation_modules().aecActive;
    // This copy of the hook goes back into the table further down, so it must be a real one and
    // not empty.
    ASSERT_TRUE(engine_says);
    for (const bool working : {true, false}) {
        // Set again in each round, because the press in the round before left the mode at "off".
        ASSERT_TRUE(engine::set_engine_param(*ctx.engine, "aec.mode", json("auto"), false));
        // The value is captured by copy, since the hook stays in the table after this round's
        // variable is gone.
        update_automation_modules([&](AutomationModules& m) { m.aecActive = [working] { return working; }; });
        EXPECT_EQ(read_toggle_state(ctx, ActionId::EchoCancelToggle), working);
        ASSERT_TRUE(run(ActionId::EchoCancelToggle));
        EXPECT_EQ(params().aec.mode, working ? "off" : "on");
    }
    // From here on the engine's own status answers again; this also keeps the replaced hook from
    // reaching later tests.
    update_automation_modules([&](AutomationModules& m) { m.aecActive = engine_says; });
    ASSERT_TRUE(engine::set_engine_param(*ctx.engine, "aec.mode", json("auto"), false));
    EXPECT_FALSE(read_toggle_state(ctx, ActionId::EchoCancelToggle));
    ASSERT_TRUE(run(ActionId::EchoCancelToggle));
    EXPECT_EQ(params().aec.mode, "on");
}

// While the setting is off, press and release both succeed but leave the mute state alone. Once it
// is on, a press unmutes and a release mutes, so the microphone ends up muted whatever it was at
// the start.
TEST_F(Runner, PushToTalkOnlyWhileSwitchedOn) {
    const bool muted = params().muted;
    ASSERT_TRUE(run(ActionId::PushToTalk, true));
    ASSERT_TRUE(run(ActionId::PushToTalk, false));
    EXPECT_EQ(params().muted, muted);
    ctx.push_to_talk_enabled = true;
    ASSERT_TRUE(run(ActionId::PushToTalk, true));
    EXPECT_FALSE(params().muted);
    ASSERT_TRUE(run(ActionId::PushToTalk, false));
    EXPECT_TRUE(params().muted);
}

// Eight flips return to the start only if reading and writing the value is one step. If two
// presses read the same value, both write the same result and one flip is lost: seven flips end on
// the opposite value.
TEST_F(Runner, QuickTogglePressesAlternate) {
    const bool before = params().tune.enabled;
    std::vector<std::thread> presses;
    for (int i = 0; i < 8; ++i) presses.emplace_back([&] { ASSERT_TRUE(run(ActionId::TuneToggle)); });
    // All presses must be finished before the final value is read.
    for (auto& t : presses) t.join();
    EXPECT_EQ(params().tune.enabled, before);  // eight flips
}

TEST_F(Runner, DetachedArmsAnswerAtOnceAndLogTheirErrors) {
    // Capturing is switched on before the action runs, so the line written by the detached work
    // cannot be missed.
    test::capture_logs();
    install_fakes();
    // The slot holds the module's interface type. The cast is valid because install_fakes has just
    // put a FakeKaraoke there.
    auto karaoke = std::static_pointer_cast<test::FakeKaraoke>(automation_modules().karaoke);
    karaoke->refusal = "no stem model";
    ctx.run_detached = true;
    // Succeeds although the module refuses, because a detached run does not wait for the result.
    ASSERT_TRUE(run(ActionId::KaraokeToggle));
    // The refusal is logged from elsewhere at some later moment, so the test polls for it for up
    // to 20 s.
    EXPECT_TRUE(test::eventually([] { return !test::logged_starting("karaoke: ").empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(test::logged_starting("karaoke: "), std::vector<std::string>{"karaoke: no stem model"});
    // From "action.run" the same refusal comes back to the caller.
    ctx.run_detached = false;
    EXPECT_EQ(run(ActionId::KaraokeToggle).error(), "no stem model");
    // A module that is missing fails on the calling thread, also when detached.
    update_automation_modules([](AutomationModules& m) { m.karaoke = nullptr; });
    ctx.run_detached = true;
    EXPECT_EQ(run(ActionId::KaraokeToggle).error(), availability::kKaraoke);
}

TEST_F(Runner, MixerArmsNeedARunningMixer) {
    auto mixer = backend.app().try_state<mixer::MixerShared>();
    ASSERT_TRUE(mixer && mixer->running());
    ASSERT_TRUE(run(ActionId::ChatMixToGame));
    ASSERT_TRUE(run(ActionId::ChatMixToGame));
    // Two presses towards the game side move the mix from 0 by -0.1 each. The tolerance covers the
    // rounding of the float steps; centring writes 0 itself and is compared exactly below.
    EXPECT_NEAR(mixer->published().channels.chatMix, -0.2f, 1e-4);
    ASSERT_TRUE(run(ActionId::ChatMixCentre));
    EXPECT_EQ(mixer->published().channels.chatMix, 0.0f);
    // Called directly, so that a channel name outside the four valid ones can be passed in.
    EXPECT_EQ(mixer_channel_step(*mixer, "voice", 0.05f).error(), "no channel \"voice\" (game, chat, media, aux)");
    // The mixer state still exists after this, so the next answer depends on whether it is running
    // and not on whether it is there.
    mixer->stop();
    // Even when detached, the refusal comes back to the caller, so the running check has to happen
    // before the work is handed off.
    ctx.run_detached = true;
    EXPECT_EQ(run(ActionId::GameChannelUp).error(), availability::kMixer);
}

// ---- arms ----

TEST(PluginBypassArm, WholeMicAndNumberedSlots) {
    // Drives the arm on a fake without a back end. Each rack view holds the slot keys and whether
    // the rack is bypassed; rack 0 is micPre and rack 1 is micPost.
    test::CallLog log;
    test::FakePlugins p(log);
    using T = PluginBypassTarget;
    // micPre bypassed, micPost not: both on; again: both off; only micPost: micPost alone.
    p.rack_views[0] = {{1}, true};
    p.rack_views[1] = {{2}, false};
    ASSERT_TRUE(bypass_plugins_action(p, {T::WholeMic}));
    // The same press now switches off, because the first one left both racks bypassed in the
    // fake's views.
    ASSERT_TRUE(bypass_plugins_action(p, {T::WholeMic}));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"plugins.0.rack.1", "plugins.1.rack.1", "plugins.0.rack.0",
                                                    "plugins.1.rack.0"}));
    // A rack without slots is skipped: only rack 1 gets a call, and an empty rack does not count
    // as one that still needs bypassing.
    p.rack_views[0] = {{}, false};
    ASSERT_TRUE(bypass_plugins_action(p, {T::WholeMic}));
    EXPECT_EQ(log.take(), std::vector<std::string>{"plugins.1.rack.1"});
    p.rack_views[1] = {{}, false};
    EXPECT_EQ(bypass_plugins_action(p, {T::WholeMic}).error(), "There are no plugins on the mic");
    // Mic plug-ins count micPre's slots first, then micPost's.
    p.rack_views[0] = {{10, 11}, false};
    p.rack_views[1] = {{20, 21}, false};
    // Plugin numbers start at 1. With keys 10 and 11 in micPre, number 3 is the first slot of
    // micPost, so the call names rack 1 and key 20.
    ASSERT_TRUE(bypass_plugins_action(p, {T::MicPlugin, 3}));
    EXPECT_EQ(log.take(), std::vector<std::string>{"plugins.1.20.2"});
    p.rack_views[0] = {{10}, false};
    p.rack_views[1] = {{20}, false};
    // One slot in each rack makes two plugins, so number 3 is past the end and is refused with the
    // number in the text.
    EXPECT_EQ(bypass_plugins_action(p, {T::MicPlugin, 3}).error(), "There is no mic plugin 3");
}

// Checks how one key chooses between two looper commands by the state of the selected track. Only
// "stopped" leads to command 4; the other five states, "empty" included, lead to 5.
TEST(LooperArm, PlayStopFollowsTheSelectedTrack) {
    test::CallLog log;
    test::FakeLooper l(log);
    // Shows up as "track2" in the expected calls, which proves that the command goes to the
    // selected track and not to a fixed one.
    l.selected = 2;
    for (std::string state : {"stopped", "empty", "playing", "recording", "overdubbing", "countIn"}) {
        l.state = state;
        ASSERT_TRUE(run_looper_action(l, {LooperAction::Kind::PlayStop}));
        EXPECT_EQ(log.take(), std::vector<std::string>{state == "stopped" ? "looper.track2.4" : "looper.track2.5"})
            << state;
    }
}

}  // namespace

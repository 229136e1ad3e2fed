/*
 * Feeds OBS events and responses straight into a client state and checks which commands the rules
 * run, in what order, and what account they leave in the status. Nothing connects: the Recorder's
 * hooks stand in for the rest of the program, noting commands and restored FX and playing the
 * output states and failures a test sets. It all happens on the test's own thread, so results are
 * checked right after the event. The state remembers which outputs hold record everything and
 * which FX are kept, so the order of events within a test matters.
 */
#include <gtest/gtest.h>

#include "automation/obs/support.hpp"

namespace bnk::automation::obs {
namespace {

using nlohmann::json;
using testing::Recorder;

// A client state with hooks and no thread: the rule application is called directly.
struct Rules {
    Rules() : state(obs_load_state(nullptr, std::nullopt, nullptr, nullptr)) { state->install_hooks(recorder.hooks()); }
    std::string last() {
        // The account is part of the status, which is read under its lock; no account yet reads as
        // an empty text.
        std::lock_guard g(state->status_m);
        return state->status.lastRule.value_or("");
    }
    void output(ObsOutput o, bool started) {
        // Both outputs send the same fields, so the event's name alone tells them apart.
        obs_handle_event(*state, o == ObsOutput::Recording ? "RecordStateChanged" : "StreamStateChanged",
                         json{{"outputActive", started},
                              {"outputState", started ? "OBS_WEBSOCKET_OUTPUT_STARTED" : "OBS_WEBSOCKET_OUTPUT_STOPPED"}});
    }
    void scene(const std::string& name) { obs_handle_event(*state, "CurrentProgramSceneChanged", json{{"sceneName", name}}); }
    // Declared before `state` because members are destroyed in reverse: the recorder behind the
    // hooks is still there when this struct lets go of the state.
    Recorder recorder;
    std::shared_ptr<ObsClientState> state;
};

constexpr auto Rec = ObsOutput::Recording;
constexpr auto Str = ObsOutput::Streaming;

// Record everything is one switch shared by two outputs: the first to start turns it on, the last
// to stop turns it off. In "stream then record" the recording joins and leaves without a command,
// since the stream still holds the switch, and the stream's own stop then runs record.stop.
TEST(ObsOutputRules, RecordEverythingIsHeldByEitherOutput) {
    struct Step {
        ObsOutput output;
        bool started;
        std::vector<std::string> actions;  // all actions run so far
    };
    struct Case {
        const char* name;
        bool revert;
        // Record everything was on before the outputs started, so the rules did not turn it on and
        // must not turn it off.
        bool alreadyRecording;
        std::vector<Step> steps;
    } cases[] = {
        {"stream then record", true, false,
         {{Str, true, {"record.start"}}, {Rec, true, {"record.start"}}, {Rec, false, {"record.start"}},
          {Str, false, {"record.start", "record.stop"}}}},
        {"record then stream", true, false,
         {{Rec, true, {"record.start"}}, {Str, true, {"record.start"}}, {Str, false, {"record.start"}},
          {Rec, false, {"record.start", "record.stop"}}}},
        {"already running", true, true, {{Str, true, {}}, {Str, false, {}}}},
        {"no revert", false, false,
         {{Str, true, {"record.start"}}, {Str, false, {"record.start"}}}},
        {"double start", true, false, {{Str, true, {"record.start"}}, {Str, true, {"record.start"}}}},
    };
    for (auto& c : cases) {
        // A fresh state for each case, as holds left by one would change what the next one runs.
        Rules r;
        r.state->rules.onRecord.recordEverything = true;
        r.state->rules.onStream.recordEverything = true;
        r.state->rules.revertOnStop = c.revert;
        // Slot 0 is where the rules see whether record everything runs; it has to be set before
        // the first start.
        r.recorder.outputs[0] = c.alreadyRecording;
        for (auto& s : c.steps) {
            r.output(s.output, s.started);
            EXPECT_EQ(r.recorder.actions(), s.actions) << c.name;
        }
    }
    // Without revert the holds are still released: the next start turns it on again.
    Rules again;
    again.state->rules.onStream.recordEverything = true;
    again.state->rules.revertOnStop = false;
    again.output(Str, true);
    again.recorder.outputs[0] = false;  // the user stopped it
    again.output(Str, false);
    // Had the stop left the stream's hold in place, this start would count as a repeat, as in
    // "double start", and run nothing.
    again.output(Str, true);
    EXPECT_EQ(again.recorder.actions(), (std::vector<std::string>{"record.start", "record.start"}));
}

TEST(ObsOutputRules, AccountsNameTheOutputAndEachReaction) {
    Rules r;
    r.state->rules.onStream = OutputRule{true, true, true};
    r.output(Str, true);
    EXPECT_EQ(r.last(), "OBS went live: started record everything; turned ducking on; turned game mode on");
    // The reactions run in the order the account lists them, so index 2 is game mode.
    EXPECT_EQ(r.recorder.commands[2].second, (json{{"on", true}}));
    r.recorder.outputs = {true, true, true};
    // A failed reaction is told in the account in its own place, with its reason, and does not
    // hide the ones that worked.
    r.recorder.failures["gamemode.set"] = "game mode is not available in this process";
    r.output(Str, false);
    EXPECT_EQ(r.last(),
              "OBS stopped streaming: stopped record everything; turned ducking off; could not do \u201chanded game mode "
              "back to detection\u201d: game mode is not available in this process");
    // Null, not false, hands game mode back to detection. The failed command is recorded too, as
    // the third of the second batch.
    EXPECT_EQ(r.recorder.commands[5].second, (json{{"on", nullptr}}));
    // Other output states change nothing.
    const std::size_t before = r.recorder.commands.size();
    obs_handle_event(*r.state, "StreamStateChanged", json{{"outputState", "OBS_WEBSOCKET_OUTPUT_STARTING"}});
    // Data that is not an object has to be passed over without a throw.
    obs_handle_event(*r.state, "StreamStateChanged", json("bad"));
    EXPECT_EQ(r.recorder.commands.size(), before);
}

TEST(ObsSceneRules, StepsRunInOrderWithTheirTexts) {
    Rules r;
    // Two rules name the same scene in different case, so both apply, in list order: the steps of
    // `a`, then those of `b`.
    SceneRule a;
    a.obsScene = "Gaming";
    a.profile = "Loud";
    a.tune = true;
    a.restoreOnLeave = true;
    SceneRule b;
    b.obsScene = "gaming";
    b.scene = "Game";
    b.vmicsPreset = "streamer";
    b.snapshot = "Warm";
    b.crossfadeMs = 800;
    b.harmony = false;
    b.harmonyPreset = "choir";
    r.state->rules.sceneRules = {a, b};
    // This is the first command to run; the steps after it must still follow.
    r.recorder.failures["profile.load"] = "the hardware microphone is not available in this process";
    // Spaces around the name and ASCII case do not count for the match, but the account quotes the
    // name as it came.
    r.scene(" GAMING ");
    EXPECT_EQ(r.last(),
              "OBS scene \u201c GAMING \u201d: kept the FX to come back to; could not do \u201cloaded mic profile "
              "\u201cLoud\u201d\u201d: the hardware microphone is not available in this process; turned Live Tune on; "
              "applied Speakers scene \u201cGame\u201d; applied virtual mic preset \u201cstreamer\u201d; glided to "
              "snapshot \u201cWarm\u201d over 800 ms; turned Harmony off with \u201cchoir\u201d");
    // Six commands for an account of seven parts: keeping the FX is not a command.
    EXPECT_EQ(r.recorder.actions(), (std::vector<std::string>{"profile.load", "tune.set", "scene.apply",
                                                              "vmics.preset.apply", "snapshot.load", "harmony.set"}));
    EXPECT_EQ(r.recorder.commands[4].second, (json{{"crossfadeMs", 800}, {"name", "Warm"}}));
    EXPECT_EQ(r.recorder.commands[3].second, (json{{"preset", "streamer"}}));
    // One command carries both the switch and the preset, even when it turns Harmony off.
    EXPECT_EQ(r.recorder.commands[5].second, (json{{"enabled", false}, {"preset", "choir"}}));
    // É and é differ: no rule matches, so the FX kept on entering Gaming come back.
    r.state->rules.sceneRules = {SceneRule{.obsScene = "\xC3\x89t\xC3\xA9", .tune = true}};
    // Cleared so the check below sees this scene alone; the kept FX live in the client state and
    // are not lost by it.
    r.recorder.commands.clear();
    r.scene("\xC3\xA9t\xC3\xA9");
    EXPECT_TRUE(r.recorder.commands.empty());
    EXPECT_EQ(r.last(), "OBS scene \u201c\xC3\xA9t\xC3\xA9\u201d: put the FX back");
    std::lock_guard g(r.state->status_m);
    EXPECT_EQ(r.state->status.scene, "\xC3\xA9t\xC3\xA9");
}

TEST(ObsSceneRules, FxAreKeptAcrossScenesUntilOneWithoutFx) {
    Rules r;
    SceneRule a{.obsScene = "A", .voicePreset = "Robot", .restoreOnLeave = true, .crossfadeMs = 700};
    SceneRule b{.obsScene = "B", .snapshot = "Warm"};
    SceneRule p{.obsScene = "P", .profile = "Loud", .restoreOnLeave = true};
    r.state->rules.sceneRules = {a, b, p};
    r.scene("A");
    EXPECT_EQ(r.last(), "OBS scene \u201cA\u201d: kept the FX to come back to; loaded voice preset \u201cRobot\u201d");
    r.scene("B");
    // B gives no crossfadeMs, and its snapshot glides over 300 ms.
    EXPECT_EQ(r.last(), "OBS scene \u201cB\u201d: glided to snapshot \u201cWarm\u201d over 300 ms");
    // B sets FX of its own, so those kept on entering A stay kept until a scene that sets none.
    EXPECT_TRUE(r.recorder.restored.empty());
    r.scene("C");
    EXPECT_EQ(r.last(), "OBS scene \u201cC\u201d: put the FX back");
    ASSERT_EQ(r.recorder.restored.size(), 1u);
    EXPECT_EQ(r.recorder.restored[0].first, (json{{"gain", {{"db", 1.5}}}}));
    // The way back takes the 700 ms of A, the rule that had the FX kept, not the 300 ms of the
    // scene just left.
    EXPECT_EQ(r.recorder.restored[0].second, 700u);
    // A scene without rules while nothing is held leaves the account alone.
    r.scene("D");
    EXPECT_EQ(r.last(), "OBS scene \u201cC\u201d: put the FX back");
    // A rule outside the FX holds nothing.
    r.scene("P");
    r.scene("D");
    // P asks for a restore but loads a mic profile, which is not part of the FX, so leaving it
    // puts nothing back and the count stays at 1.
    EXPECT_EQ(r.recorder.restored.size(), 1u);
    EXPECT_EQ(r.last(), "OBS scene \u201cP\u201d: loaded mic profile \u201cLoud\u201d");
}

TEST(ObsResponses, InitAnswersApplyTheRules) {
    Rules r;
    r.state->rules.onRecord.ducking = true;
    // An explicit false is a step of its own and sends tune.set; an unset `tune` sends nothing.
    r.state->rules.sceneRules = {SceneRule{.obsScene = "Intro", .tune = false}};
    // Answers to the requests made on connecting work like events, so a scene already showing or
    // an output already running gets its rules.
    obs_handle_response(*r.state, "init-scene", true, std::nullopt, json{{"currentProgramSceneName", "Intro"}});
    obs_handle_response(*r.state, "init-record", true, std::nullopt, json{{"outputActive", true}});
    obs_handle_response(*r.state, "init-stream", true, std::nullopt, json{{"outputActive", false}});
    // A refused answer must change nothing, whatever its data says, so ducking.enable appears once
    // below.
    obs_handle_response(*r.state, "init-record", false, "nope", json{{"outputActive", true}});
    EXPECT_EQ(r.recorder.actions(), (std::vector<std::string>{"tune.set", "ducking.enable"}));
    std::lock_guard g(r.state->status_m);
    EXPECT_TRUE(r.state->status.recording);
    EXPECT_FALSE(r.state->status.streaming);
}

}  // namespace
}  // namespace bnk::automation::obs

// The music guard: settings and dmca.json, the published list, the pass and its state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <span>
#include <fstream>
#include <thread>

#include "dmca/guard.hpp"
#include "harness.hpp"
#include "platform/change_watch.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "support/idle_wait.hpp"
#include "support/log_capture.hpp"

namespace bnk::test {
namespace {

using nlohmann::json;
using namespace dmca;

// Reads the whole file as one string. A file that cannot be opened gives an empty string and no
// error, so a comparison with expected text is what shows a missing file.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test its own folder and a guard loaded from a file in it. The guard is null until
// load() has run, so load() comes before facts(), set() and any pass.
class Guard : public ::testing::Test {
protected:
    // Capturing starts before any guard is loaded, so that the lines a lenient load writes can be
    // checked too.
    Guard() { capture_logs(); }
    std::filesystem::path file() const { return dir.path() / "dmca.json"; }
    // Writes the text, if there is one, and replaces the guard by one read from the file. The
    // temporary stream closes at the end of its statement, so the text is on disk before the load
    // reads it. Without text, whatever file is there stays as it is.
    std::shared_ptr<DmcaGuard> load(const std::optional<std::string>& text = std::nullopt) {
        if (text) std::ofstream(file()) << *text;
        guard = dmca_load_state(file());
        return guard;
    }
    // Facts the pass reads: what plays (exe, peak dB) and what each output sends.
    void facts(std::vector<MixerAppFacts> apps, std::vector<VmicOutputFacts> outputs,
               std::optional<ReplayFacts> replay = std::nullopt, std::optional<KaraokeFacts> karaoke = std::nullopt) {
        // A fresh set of sources is built by each call, so facts a test wants to keep must be
        // given again. The lambdas hold copies, because passes call them long after the arguments
        // are gone.
        DmcaSources s;
        s.mixer_apps = [apps] { return std::optional<std::vector<MixerAppFacts>>(apps); };
        s.vmics = [outputs] { return std::optional<std::vector<VmicOutputFacts>>(outputs); };
        // Facts that are not given leave the source itself unset, which differs from a source that
        // is there and answers with nothing.
        if (replay) s.replay = [replay] { return replay; };
        if (karaoke) s.karaoke = [karaoke] { return karaoke; };
        guard->set_sources(std::move(s));
    }
    // Makes one change that must succeed and returns the state after it. A refusal is reported
    // with its path and error, and an empty state is returned so that the calling test can go on.
    DmcaState set(std::string_view path, json value) {
        auto r = dmca_set_setting(*guard, path, value);
        EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error());
        return r ? *r : DmcaState{};
    }

    // Declared before the guard and so destroyed after it: the folder is still there when the
    // fixture lets go of its guard.
    TempDir dir;
    std::shared_ptr<DmcaGuard> guard;
};

TEST_F(Guard, LoadsDefaultsAndLenientFiles) {
    // The wanted settings are written in the order enabled, outputs, recorder, replay, warn.
    struct Case {
        std::optional<std::string> text;
        DmcaSettings want;
    };
    // A bad part costs only itself: a value of the wrong type falls back to that setting's
    // default, while unknown or repeated outputs drop out of the list. An empty list is a valid
    // choice and is kept, whereas a text in place of the list brings back main and stream. A byte
    // order mark is skipped, an array is read by position, and text that is no JSON gives the
    // defaults throughout.
    const std::vector<Case> cases{
        {std::nullopt, {false, {"main", "stream"}, true, true, true}},
        {R"({"enabled": true})", {true, {"main", "stream"}, true, true, true}},
        {R"({"outputs": ["main", "speakers", "main"]})", {false, {"main"}, true, true, true}},
        {R"({"outputs": ["stream", 3], "warn": "yes", "replay": false})", {false, {"stream"}, true, false, true}},
        {R"({"outputs": []})", {false, {}, true, true, true}},
        {R"({"outputs": "main"})", {false, {"main", "stream"}, true, true, true}},
        {"\xEF\xBB\xBF{\"recorder\": false}", {false, {"main", "stream"}, false, true, true}},
        {"[true, [\"chat\"]]", {true, {"chat"}, true, true, true}},
        {"not json", {false, {"main", "stream"}, true, true, true}},
    };
    for (const auto& c : cases) {
        // Clears away the file of the case before, so that a case without text really finds none
        // wherever it stands in the table. Removing a file that does not exist is no error.
        std::filesystem::remove(file());
        load(c.text);
        EXPECT_EQ(dmca_guard_snapshot(*guard), c.want) << c.text.value_or("(no file)");
    }
    load(R"({"outputs": ["stream", 3]})");
    EXPECT_FALSE(logged_starting("").empty());
    // The log must point at the element that was dropped: the number 3 stands second in the list,
    // so its index is 1.
    bool named = false;
    for (const auto& l : logged())
        if (l.message.find("outputs[1]") != std::string::npos) named = true;
    EXPECT_TRUE(named);
}

TEST_F(Guard, ChangesSettingsByPathAndSavesThem) {
    load();
    set("outputs", json::array({"chat", "main", "chat"}));
    // A list set as a whole keeps its own order and loses the repeat: chat, main, chat becomes
    // chat, main.
    EXPECT_EQ(dmca_guard_snapshot(*guard).outputs, (std::vector<std::string>{"chat", "main"}));
    set("outputs.stream", true);
    // Switching a single output rewrites the list in the fixed order main, stream, chat, so the
    // chat that stood first now comes last.
    EXPECT_EQ(dmca_guard_snapshot(*guard).outputs, (std::vector<std::string>{"main", "stream", "chat"}));
    set("outputs", json::array({"main"}));
    set("outputs.main", false);
    // Switching off the last output leaves an empty list; the defaults do not come back.
    EXPECT_TRUE(dmca_guard_snapshot(*guard).outputs.empty());
    auto st = set("enabled", true);
    EXPECT_TRUE(st.settings.enabled);
    // The exact text is pinned: two spaces of indent, the keys in alphabetical order and no line
    // break at the end.
    EXPECT_EQ(read_file(file()),
              "{\n  \"enabled\": true,\n  \"outputs\": [],\n  \"recorder\": true,\n  \"replay\": true,\n  \"warn\": true\n}");
    EXPECT_EQ(logged_starting("dmca: enabled"), std::vector<std::string>{"dmca: enabled = true"});

    struct Case {
        std::string path;
        json value;
        std::string error;
    };
    // Paths are case-sensitive, and a list with one bad element is refused whole, unlike in a
    // loaded file, where only that element is dropped. When the output's name and the value are
    // both wrong, as with outputs.speakers and "x", the error names the output, so the name is
    // checked first.
    const std::vector<Case> refused{
        {"enabled", 1, "enabled must be true or false"},
        {"warn", "yes", "warn must be true or false"},
        {"Enabled", true, "Unknown DMCA guard setting \"Enabled\""},
        {"outputs", "main", "outputs must be a list like [\"main\", \"stream\"]"},
        {"outputs", json::array({"main", 2}), "outputs must be a list of output ids"},
        {"outputs", json::array({"main", "speakers"}), "\"speakers\" is not an output (main, stream, chat)"},
        {"outputs.speakers", true, "\"speakers\" is not an output (main, stream, chat)"},
        {"outputs.speakers", "x", "\"speakers\" is not an output (main, stream, chat)"},
        {"outputs.", true, "\"\" is not an output (main, stream, chat)"},
        {"outputs.chat", 1, "outputs.chat must be true or false"},
    };
    // Taken before the refusals and compared after them, so that a refused change which still
    // wrote the file would show.
    const std::string before = read_file(file());
    for (const auto& c : refused) {
        auto r = dmca_set_setting(*guard, c.path, c.value);
        // This has to stop the test on failure, since the next line reads the error, which a
        // successful result does not hold.
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(Guard, AFailedSaveChangesNothing) {
    load();
    // Made only after the load, so that it is the save that fails and not the reading of the
    // settings.
    std::filesystem::create_directories(file());  // a folder where the file belongs
    auto r = dmca_set_setting(*guard, "enabled", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Could not replace ")) << r.error();
    // The failed save must leave no trace in memory either: both the guard's own settings and the
    // published flags still say off.
    EXPECT_FALSE(dmca_guard_state(*guard).settings.enabled);
    EXPECT_FALSE(dmca_music_apps_snapshot().main);

    // With the folder out of the way the same guard can save again, so the failure has not left it
    // stuck.
    std::filesystem::remove_all(file());
    // Without a value the toggle flips what is set, here from off to on; with a value it sets that
    // value, whatever was there before.
    auto toggled = dmca_toggle_enabled(*guard, std::nullopt);
    ASSERT_TRUE(toggled.has_value());
    EXPECT_TRUE(toggled->settings.enabled);
    EXPECT_TRUE(dmca_toggle_enabled(*guard, true)->settings.enabled);  // on stays on
    EXPECT_FALSE(dmca_toggle_enabled(*guard, std::nullopt)->settings.enabled);
}

TEST_F(Guard, PublishesTheMusicListAndFlags) {
    load(R"({"enabled": false, "outputs": ["main", "chat"]})");
    // The snapshot takes no guard as argument: it reads the list published for the whole process,
    // which loading a guard has already filled.
    auto list = dmca_music_apps_snapshot();
    ASSERT_EQ(list.apps.size(), 21u);
    EXPECT_EQ(list.apps.front(), "spotify.exe");
    // The list holds the name with and without its extension, so a process called plain spotify is
    // matched as well.
    EXPECT_NE(std::find(list.apps.begin(), list.apps.end(), "spotify"), list.apps.end());
    EXPECT_EQ(list.apps.back(), "brannock-karaoke.exe");
    // The outputs name main and chat, yet with the guard off no flag is published: a flag needs
    // both the main switch and its own setting.
    EXPECT_FALSE(list.main || list.stream || list.chat || list.recorder || list.replay);

    // The replay facts bring a music list of their own and the karaoke facts one more app. The
    // list published next is vlc.exe, then tidal.exe, then the karaoke backing, and the built-in
    // names are gone.
    facts({}, {}, ReplayFacts{{"vlc.exe"}, true, true, false}, KaraokeFacts{true, true, std::string("tidal.exe")});
    set("enabled", true);
    list = dmca_music_apps_snapshot();
    EXPECT_EQ(list.apps, (std::vector<std::string>{"vlc.exe", "tidal.exe", "brannock-karaoke.exe"}));
    // Main and chat follow the outputs in the file. Recorder and replay are not in it and so have
    // their default, on.
    EXPECT_TRUE(list.main && list.chat && list.recorder && list.replay);
    EXPECT_FALSE(list.stream);
}

TEST_F(Guard, PassExcludesWarnsAndCountsPlaying) {
    load(R"({"enabled": false})");
    const VmicOutputFacts main{"main", true, {"spotify.exe", "game.exe"}};
    // The two spellings differ only in case. This output carries both and must still give a single
    // warning.
    const VmicOutputFacts stream{"stream", true, {"spotify.exe", "Spotify.exe"}};
    const VmicOutputFacts chat{"chat", true, {"spotify.exe"}};
    // Both spellings are active and well above the level that counts as playing, so a missing
    // second warning cannot be put down to silence.
    facts({{"spotify.exe", "active", -20.0f}, {"Spotify.exe", "active", -10.0f}}, {main, stream, chat});
    dmca_guard_pass(*guard);
    auto st = dmca_guard_state(*guard);
    EXPECT_TRUE(st.excluded.empty());
    ASSERT_EQ(st.warnings.size(), 2u);  // main and stream; never chat, never "Spotify.exe"
    EXPECT_EQ(st.warnings[1].message, "Spotify is music and plays into Stream Mic with the DMCA guard off");
    EXPECT_EQ(st.outputs.size(), 3u);

    set("enabled", true);  // guards main and stream, warns about nothing else there
    st = dmca_guard_state(*guard);
    // The entries are the two guarded mics and then the replay buffer, which is listed although
    // these facts have no replay source. There is none for chat, which is not guarded by default,
    // and none for a recording.
    ASSERT_EQ(st.excluded.size(), 3u);
    EXPECT_EQ(st.excluded[0], (DmcaExclusion{"main", "Microphone", "spotify.exe", "Spotify", true}));
    EXPECT_EQ(st.excluded[2], (DmcaExclusion{"replay", "Replay buffer", "spotify.exe", "Spotify", true}));
    EXPECT_TRUE(st.warnings.empty());

    set("outputs", json::array({"main"}));
    st = dmca_guard_state(*guard);
    // Stream has left the guarded outputs while Spotify still goes into it, so a warning is due
    // even with the guard on. Its wording tells an uncovered output from a guard that is off.
    ASSERT_EQ(st.warnings.size(), 1u);
    EXPECT_EQ(st.warnings[0].message, "Spotify is music and plays into Stream Mic, which the DMCA guard does not cover");

    // Silence, or exactly -60 dB, is not playing: the exclusion stays, marked so.
    facts({{"spotify.exe", "active", -60.0f}}, {main, stream, chat});
    dmca_guard_pass(*guard);
    st = dmca_guard_state(*guard);
    // One exclusion is left and says that nothing plays, while the list of warnings is empty,
    // because a warning needs an app above the limit. The limit itself does not count: -60 dB is
    // silence and only a higher level is playing.
    ASSERT_EQ(st.excluded.size(), 1u);
    EXPECT_FALSE(st.excluded[0].playing);
    EXPECT_TRUE(st.warnings.empty());
}

TEST_F(Guard, KaraokeReplayAndRecorderTargets) {
    load(R"({"enabled": false, "outputs": []})");
    const VmicOutputFacts main{"main", true, {"brannock-karaoke.exe"}};
    // No app is in the mixer and no karaoke source is set. That the backing is among the apps the
    // output carries is enough for the warning, without any level.
    facts({}, {main, {"stream", false, {}}}, ReplayFacts{{"spotify.exe"}, true, true, false});
    dmca_guard_pass(*guard);
    auto st = dmca_guard_state(*guard);
    ASSERT_EQ(st.warnings.size(), 1u);  // karaoke warns even while off
    EXPECT_EQ(st.warnings[0].message, "Karaoke backing is music and plays into Microphone with the DMCA guard off");
    // With the guard off nothing is kept out of the replay buffer, so no exclusion may claim it.
    EXPECT_FALSE(std::any_of(st.excluded.begin(), st.excluded.end(), [](auto& e) { return e.target == "replay"; }));

    // No outputs are given now, so the one warning can come only from the replay buffer, which
    // records the desktop that Spotify plays into.
    facts({{"spotify.exe", "active", -3.0f}}, {}, ReplayFacts{{"spotify.exe"}, true, true, false});
    dmca_guard_pass(*guard);
    st = dmca_guard_state(*guard);
    ASSERT_EQ(st.warnings.size(), 1u);
    EXPECT_EQ(st.warnings[0], (DmcaWarning{"replay", "spotify.exe", "The replay buffer records Spotify (the whole desktop)"}));

    set("enabled", true);
    st = dmca_guard_state(*guard);
    EXPECT_EQ(st.excluded.size(), 1u);  // replay only: no recording runs
    // The last flag says that a recording runs. With it set, the recorder joins the list as a
    // second exclusion, under a label of its own.
    facts({{"spotify.exe", "active", -3.0f}}, {}, ReplayFacts{{"spotify.exe"}, false, false, true});
    dmca_guard_pass(*guard);
    st = dmca_guard_state(*guard);
    ASSERT_EQ(st.excluded.size(), 2u);
    EXPECT_EQ(st.excluded[1], (DmcaExclusion{"recorder", "Recording (VOD mix)", "spotify.exe", "Spotify", true}));
}

TEST_F(Guard, TheKaraokeBackingIsNeverDesktopMusicForTheReplayBuffer) {
    // Karaoke runs and Spotify plays; the replay buffer takes the desktop, which leaves
    // Brannock's own playback out.
    for (const bool guarded : {false, true}) {
        // Each round writes a new file and loads a new guard from it, so nothing of the unguarded
        // round is carried into the guarded one.
        load(guarded ? R"({"enabled": true, "outputs": []})" : R"({"enabled": false, "outputs": []})");
        facts({{"spotify.exe", "active", -6.0f}}, {}, ReplayFacts{{"spotify.exe"}, true, true, false}, KaraokeFacts{true, false, {}});
        dmca_guard_pass(*guard);
        const auto st = dmca_guard_state(*guard);
        // Collects the apps named for the replay buffer from both lists, since the music is a
        // warning while the guard is off and an exclusion while it is on. A karaoke entry in
        // either list would make a second name and fail the comparison.
        std::vector<std::string> replay;
        for (const auto& w : st.warnings)
            if (w.target == "replay") replay.push_back(w.exe);
        for (const auto& e : st.excluded)
            if (e.target == "replay") replay.push_back(e.exe);
        EXPECT_EQ(replay, std::vector<std::string>{"spotify.exe"}) << (guarded ? "guarded" : "unguarded");
    }
}

TEST_F(Guard, WarningsReachTheWatchdogOnceAndEventsOnlyOnChange) {
    load(R"({"enabled": false})");
    std::vector<std::string> recorded, emitted;
    // The callbacks write to this test's own vectors. The guard belongs to the fixture and
    // outlives them, which does no harm here because no thread runs and passes happen only where
    // the test asks for them.
    guard->set_watchdog([&](const std::string& m) { recorded.push_back(m); });
    guard->set_emitter([&](std::string p) { emitted.push_back(std::move(p)); });
    const VmicOutputFacts main{"main", true, {"spotify.exe"}};
    facts({{"spotify.exe", "active", -6.0f}}, {main});
    EXPECT_EQ(dmca_guard_state(*guard).outputs.size(), 0u);  // before the first pass
    // Three passes see the same facts. The first changes the state and finds the warning; the
    // other two change nothing, so there is one event and one record.
    for (int i = 0; i < 3; ++i) dmca_guard_pass(*guard);
    EXPECT_EQ(emitted.size(), 1u);
    ASSERT_EQ(recorded.size(), 1u);
    // The watchdog gets the warning's message with advice added to it. The warning in the state
    // itself carries only the first sentence.
    EXPECT_EQ(recorded[0],
              "Spotify is music and plays into Microphone with the DMCA guard off. Turn on the DMCA guard on the Record page to keep "
              "music off your VOD.");
    // With the app gone from the mixer the state changes, which is the second event. Its return is
    // the third event and the second record.
    facts({}, {main});
    dmca_guard_pass(*guard);
    facts({{"spotify.exe", "active", -6.0f}}, {main});
    dmca_guard_pass(*guard);
    EXPECT_EQ(recorded.size(), 2u);  // gone for a pass, then back
    EXPECT_EQ(emitted.size(), 3u);
    // The event's payload is JSON text and not a tree, and it starts with the settings.
    EXPECT_TRUE(json::accept(emitted.back()));
    EXPECT_EQ(emitted.back().substr(0, 12), R"({"settings":)");
}

// Music has quiet moments: a warning whose app plays on, only softly for a pass, is the
// same problem and told once. It has gone when the app stops or the guard covers it, and
// its return is told again; only the guard covering it tells the watchdog it has gone (a
// dismissal of it ends there, not at a pause).
TEST_F(Guard, AWarningIsToldOnceWhileItsAppPlaysQuietMomentsIncluded) {
    // Only the stream mic is chosen, so switching the guard on covers the replay buffer but leaves
    // Microphone, where Spotify also plays, uncovered.
    load(R"({"enabled": false, "outputs": ["stream"]})");
    std::vector<std::string> recorded, gone;
    // The second callback is told of warnings that ended because the guard now covers them.
    guard->set_watchdog([&](const std::string& m) { recorded.push_back(m); },
                        [&](const std::string& m) { gone.push_back(m); });
    const std::string desktop =
        "The replay buffer records Spotify (the whole desktop). Turn on the DMCA guard on the Record page to keep music off "
        "your VOD.";
    const std::string mic =
        "Spotify is music and plays into Microphone with the DMCA guard off. Turn on the DMCA guard on the Record page to "
        "keep music off your VOD.";
    // One step of the story: the facts to set, a switch of the guard if there is one, and exactly
    // what the watchdog must hear during that step.
    struct Pass {
        const char* what;
        const char* state;  // Spotify's session; nullptr: no session at all
        float db;
        std::optional<bool> guard_on;
        std::vector<std::string> recorded, gone;  // by this pass
    };
    // What ends a warning is the session, not the level: active at -200 dB is still the same
    // playing, while inactive or no session at all ends it, and the return is told again. When the
    // guard goes on, only the desktop warning is reported gone. The one for Microphone lives on,
    // as that output is not covered, so it is not told anew when the guard goes off and the music
    // is loud again.
    const std::vector<Pass> passes = {
        {"plays", "active", -12.0f, {}, {mic, desktop}, {}},
        {"plays on", "active", -8.0f, {}, {}, {}},
        {"a quiet bar", "active", -80.0f, {}, {}, {}},
        {"silence between two songs", "active", -200.0f, {}, {}, {}},
        {"plays on after it", "active", -10.0f, {}, {}, {}},
        {"paused", "inactive", -200.0f, {}, {}, {}},
        {"plays again", "active", -10.0f, {}, {mic, desktop}, {}},
        {"closed", nullptr, 0.0f, {}, {}, {}},
        {"started again", "active", -10.0f, {}, {mic, desktop}, {}},
        // Guarded, quiet or not, there is nothing to warn of; off again, it is back.
        {"the guard covers it", "active", -10.0f, true, {}, {desktop}},
        {"quiet while guarded", "active", -80.0f, {}, {}, {}},
        {"the guard off again while quiet", "active", -80.0f, false, {}, {}},
        {"loud again", "active", -10.0f, {}, {desktop}, {}},
    };
    const VmicOutputFacts main{"main", true, {"spotify.exe"}};
    const ReplayFacts replay{{"spotify.exe"}, true, true, false};
    for (const auto& p : passes) {
        // Emptied for each step, so the comparisons below see only what this step brought.
        recorded.clear();
        gone.clear();
        // The facts are set before the switch, because the pass that the switch runs must already
        // see them.
        if (p.state) facts({{"spotify.exe", p.state, p.db}}, {main}, replay);
        else facts({}, {main}, replay);
        if (p.guard_on) set("enabled", *p.guard_on);  // a change runs a pass of its own
        dmca_guard_pass(*guard);
        EXPECT_EQ(recorded, p.recorded) << p.what;
        EXPECT_EQ(gone, p.gone) << p.what;
    }
}

// A pass at once; then, with nothing playing, a pass only when the audio state changes;
// while an app plays (its level gives no notice), every 2 s.
TEST_F(Guard, ThreadPassesAtOnceThenOnChangesAndEveryTwoSecondsWhileAnAppPlays) {
    load();
    // Shared ownership keeps the counter and the flag alive for the guard's thread, which calls
    // the source from outside this function.
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto playing = std::make_shared<std::atomic<bool>>(false);
    DmcaSources s;
    // The source is asked once in a pass, so counting its calls counts the passes. While nothing
    // plays it answers with no list at all.
    s.mixer_apps = [passes, playing] {
        ++*passes;
        if (!playing->load()) return std::optional<std::vector<MixerAppFacts>>();
        return std::optional<std::vector<MixerAppFacts>>(std::vector<MixerAppFacts>{{"spotify.exe", "active", -20.0f}});
    };
    guard->set_sources(std::move(s));
    // Time on this clock moves only when the test advances it, so an interval can be checked to
    // the millisecond.
    auto clock = std::make_shared<platform::sim::SimClock>();
    start_dmca_thread(guard, clock);
    start_dmca_thread(guard, clock);  // one thread only
    // Waits for at least n passes but returns the real count, so that the comparison fails on a
    // pass too many as well as on one that never came.
    auto until = [&](int n) {
        (void)test::eventually([&] { return passes->load() >= n; });
        return passes->load();
    };
    std::thread::id worker;
    {
        // The thread's handle is shared with the code that starts and stops it, so it is read
        // under its lock.
        std::lock_guard g(guard->thread_m);
        worker = guard->thread.get_id();
    }
    // Time may be moved only once the worker sleeps. Moved earlier, the step would be over before
    // its wait began, and the wait would then end later than the test expects.
    auto asleep = [&] { return test::eventually([&] { return clock->is_sleeping(worker); }); };
    EXPECT_EQ(until(1), 1);  // the first pass runs before any time passes
    ASSERT_TRUE(asleep());
    clock->advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a spell for a wrong pass to show
    EXPECT_EQ(passes->load(), 1) << "nothing plays and nothing changed";
    // Set before the change is announced, so that the pass which the announcement wakes already
    // finds the app playing.
    playing->store(true);
    platform::audio_changes().bump();
    EXPECT_EQ(until(2), 2);
    ASSERT_TRUE(asleep());
    // 1900 ms are short of the interval and must bring nothing; the 100 ms that follow make
    // exactly 2 s and bring the third pass.
    clock->advance(std::chrono::milliseconds(1900));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a spell for an early pass to show
    EXPECT_EQ(passes->load(), 2);
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(until(3), 3);
    // The state lists the three outputs even though no source for them was set.
    EXPECT_EQ(dmca_guard_state(*guard).outputs.size(), 3u);

    // Measured on the real clock, as the simulated one stands still during the stop.
    const auto start = std::chrono::steady_clock::now();
    stop_dmca_thread(*guard);
    // The stop wakes its sleep: device time does not move, so a missed wake never ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(guard->thread.joinable());
}

TEST_F(Guard, ConcurrentChangesLeaveTheFileAndTheSettingsInStep) {
    load();
    std::vector<std::thread> threads;
    // Eight threads make ten changes each, 80 in all, on four settings that they share, so saves
    // and changes in memory overlap as much as they can.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // The sum i + k picks both path and value: with i = 1 and k = 2 it is 3, which sets
            // warn to true. Sums 0 and 4 both hit outputs.main, with true and then false, so the
            // threads disagree about the same setting.
            static constexpr const char* kPaths[] = {"outputs.main", "outputs.stream", "outputs.chat", "warn"};
            for (int k = 0; k < 10; ++k)
                EXPECT_TRUE(dmca_set_setting(*guard, kPaths[(i + k) % 4], (i + k) % 3 == 0).has_value());
        });
    for (auto& t : threads) t.join();
    // Which change wins is left open. What must hold is that the last text saved is the text of
    // the settings in memory, so a save may not be overtaken by another one's change.
    EXPECT_EQ(read_file(file()), dmca_settings_text(dmca_guard_snapshot(*guard)));
}

TEST(Summary, KeepsTheCompactParts) {
    // Some parts are left out on purpose: the second exclusion has no label or name, and the
    // second warning has no message.
    const json state = json::parse(R"({"settings":{"enabled":true,"outputs":["main"],"recorder":false,"replay":true,
        "warn":true},"music":["a.exe"],"excluded":[{"target":"main","label":"Microphone","exe":"a.exe","name":"A",
        "playing":true},{"target":"replay","exe":"a.exe"}],"warnings":[{"target":"stream","exe":"a.exe","message":"m"},
        {"exe":"b"}],"outputs":[]})");
    // An exclusion shrinks to its target and app, a warning to its message. The one without a
    // message stays in the list as null, so the number of warnings is kept.
    EXPECT_EQ(dmca_status_summary(state),
              json::parse(R"({"enabled":true,"outputs":["main"],"recorder":false,"replay":true,
                  "excluded":[{"target":"main","exe":"a.exe"},{"target":"replay","exe":"a.exe"}],"warnings":["m",null]})"));
    // Without a state the summary keeps its full shape, with everything off and empty, so a reader
    // finds each key in any case.
    EXPECT_EQ(dmca_status_summary(nullptr),
              json::parse(R"({"enabled":false,"outputs":[],"recorder":false,"replay":false,"excluded":[],"warnings":[]})"));
    // A number or a text where a list belongs counts as an empty list and is no error.
    EXPECT_EQ(dmca_status_summary(json::parse(R"({"excluded":3,"warnings":"x"})"))["excluded"], json::array());
}

// The state's tree, which the status summary reads, is the tree its text parses to.
TEST(Summary, TheStateTreeIsTheTreeOfItsText) {
    DmcaState st;
    st.settings.enabled = true;
    st.settings.outputs = {"main", "chat"};
    // The quotes inside the name make the text form escape it; an escaping mistake would show as a
    // difference between the two trees.
    st.music = {"spotify.exe", "a \"quoted\" app"};
    st.excluded = {{"main", "Microphone", "spotify.exe", "Spotify", true}, {"replay", "Replay", "b.exe", "B", false}};
    st.warnings = {{"stream", "spotify.exe", "Music is going out on Stream"}};
    st.outputs = {{"main", "Main", true, true}, {"stream", "Stream", false, false}};
    // The empty state is compared too, so that empty lists have to come out alike in both forms.
    for (const DmcaState& s : {st, DmcaState{}}) {
        const json parsed = json::parse(dmca_state_json(s));
        EXPECT_EQ(dmca_state_value(s), parsed);
        EXPECT_EQ(dmca_status_summary(dmca_state_value(s)), dmca_status_summary(parsed));
    }
}

TEST(DmcaCommands, AnswerThroughTheBackEnd) {
    Backend be;
    auto st = be.call("dmca_state");
    ASSERT_TRUE(st.ok) << st.text;
    EXPECT_EQ(st.value["settings"]["enabled"], false);
    EXPECT_EQ(st.value["music"].back(), "brannock-karaoke.exe");

    // Drops the events so far, so that the one waited for below can only come from the toggle.
    be.clear_events();
    // A null value means flip, and the guard was off, so it is on afterwards.
    auto on = be.call("dmca_toggle", {{"on", nullptr}});
    ASSERT_TRUE(on.ok) << on.text;
    EXPECT_EQ(on.value["settings"]["enabled"], true);
    EXPECT_EQ(on.value["outputs"].size(), 3u);
    EXPECT_TRUE(be.wait_event("dmca:state").has_value());
    EXPECT_TRUE(std::filesystem::exists(be.data_dir() / "dmca.json"));

    auto bad = be.call("dmca_set", {{"path", "warn"}, {"value", "yes"}});
    EXPECT_EQ(bad.error(), "warn must be true or false");
    // A null is a value of the wrong type and gets the setting's own error, while a missing key is
    // refused for the command before any setting is looked at.
    bad = be.call("dmca_set", {{"path", "warn"}, {"value", nullptr}});
    EXPECT_EQ(bad.error(), "warn must be true or false");
    bad = be.call("dmca_set", {{"path", "warn"}});
    EXPECT_EQ(bad.error(), "command dmca_set missing required key value");
    bad = be.call("dmca_toggle", {{"on", "yes"}});
    EXPECT_FALSE(bad.ok);
    auto off = be.call("dmca_set", {{"path", "enabled"}, {"value", false}});
    EXPECT_EQ(off.value["settings"]["enabled"], false);
}

// Music as a player plays it: a tune, then three seconds of silence between two
// songs, every 12 s.
class SongsWithGaps final : public platform::sim::SignalSource {
public:
    // Works from the position alone and keeps no state, so the tune and its gaps fall in the same
    // places whatever the size of the blocks asked for.
    void fill(std::span<float> out, std::uint32_t channels, std::uint32_t rate, std::uint64_t pos) override {
        // At a rate of 48000 a round is 576000 frames, of which the last 144000 are silent: nine
        // seconds of tune and three of gap.
        const std::uint64_t song = 12ull * rate, gap = 3ull * rate;
        for (std::size_t f = 0; f < out.size() / channels; ++f) {
            const std::uint64_t at = pos + f;
            // A peak of 0.2 is about -14 dB, far above the -60 dB at which an app no longer counts
            // as playing.
            const float v = at % song < song - gap ? 0.2f * std::sin(2.0 * 3.14159265358979 * 440.0 * double(at) / rate) : 0.0f;
            for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = v;
        }
    }
};

// The program on the simulated machine with Spotify playing into the desktop, which the
// replay buffer records: minutes of music, gaps between songs included, give one notice;
// dismissed, it stays so while the music goes on and after a pause, when its return is
// recorded once, still dismissed.
TEST(DmcaApp, MinutesOfMusicGiveOneNoticeAndADismissalOutlastsAPause) {
    using namespace std::chrono_literals;
    Backend be;
    platform::sim::add_standard_endpoints(be.sim_audio());
    // The path has no .exe, so this process is known as music by the plain name in the list.
    be.sim_audio().add_process(4100, "/usr/bin/spotify");
    std::string session = be.sim_audio().play(4100, std::make_shared<SongsWithGaps>(), std::nullopt, "Spotify");
    auto notices = [&] {
        std::vector<json> out;
        const auto st = be.call("watchdog_status");
        EXPECT_TRUE(st.ok) << st.text;
        // The history comes newest first; inserting each match at the front turns the order round,
        // so seen[1] is the later notice.
        for (const auto& h : st.value["history"])
            if (h["kind"] == "dmca") out.insert(out.begin(), h);  // oldest first
        return out;
    };
    // The machine's time in steps the mixer and the guard keep up with.
    auto play_for = [&](std::chrono::seconds span) {
        // Steps of a quarter of a second, with a short real pause after each so that the program's
        // threads can run: 180 s take 720 steps.
        for (auto t = 0ms; t < span; t += 250ms) {
            be.sim_audio().advance(250ms);
            std::this_thread::sleep_for(2ms);
        }
    };
    const std::string told =
        "The replay buffer records Spotify (the whole desktop). Turn on the DMCA guard on the Record page to keep music off "
        "your VOD.";

    // 180 s are fifteen rounds of the tune, gaps included, and they must still add up to a single
    // notice.
    play_for(180s);
    auto seen = notices();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["message"], told);
    ASSERT_TRUE(be.call("watchdog_dismiss", {{"id", seen[0]["id"]}}).ok);
    play_for(60s);
    seen = notices();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["dismissed"], true);

    // Paused, then playing again: the return is recorded once, and stays dismissed.
    be.sim_audio().stop_playing(session);
    // 15 s are longer than a gap between songs, and the session has really ended, so this is a
    // pause and not a quiet moment.
    play_for(15s);
    session = be.sim_audio().play(4100, std::make_shared<SongsWithGaps>(), std::nullopt, "Spotify");
    play_for(60s);
    seen = notices();
    // The return makes a second entry, but it arrives dismissed: the guard never covered the
    // problem, so the user's dismissal still holds.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["message"], told);
    EXPECT_EQ(seen[1]["dismissed"], true);
}

// A dismissed notice is kept with the history: the next start, with the same music
// playing again, does not greet the user with it, though the music stopped before the
// program did.
TEST(DmcaApp, ADismissalHoldsAcrossAStart) {
    using namespace std::chrono_literals;
    // Shared by both runs, which is how the second start finds the history of the first.
    TempDir home;
    const std::string told =
        "The replay buffer records Spotify (the whole desktop). Turn on the DMCA guard on the Record page to keep music off "
        "your VOD.";
    // One start of the program until its first notice. The back end lives inside the lambda, so it
    // has shut down completely before the next run begins.
    auto run = [&](bool dismiss) {
        Backend be(home.path());
        platform::sim::add_standard_endpoints(be.sim_audio());
        be.sim_audio().add_process(4100, "/usr/bin/spotify");
        const std::string session = be.sim_audio().play(4100, std::make_shared<SongsWithGaps>(), std::nullopt, "Spotify");
        std::vector<json> seen;
        // Stops at the first notice, or after 400 steps, which are 100 s of simulated time, so
        // that a notice that never comes fails the test and does not hang it.
        for (int i = 0; i < 400 && seen.empty(); ++i) {
            be.sim_audio().advance(250ms);
            std::this_thread::sleep_for(5ms);
            const auto st = be.call("watchdog_status");
            // Only entries since this start count. Without this the second run would take the
            // first run's notice from the saved history for its own.
            const auto since = st.value.value("sessionStartedAt", json());
            for (const auto& h : st.value["history"])
                if (h["kind"] == "dmca" && h["message"] == told && (since.is_null() || h["at"] >= since)) seen.push_back(h);
        }
        EXPECT_EQ(seen.size(), 1u);
        if (seen.empty()) return json();
        if (dismiss) {
            EXPECT_TRUE(be.call("watchdog_dismiss", {{"id", seen[0]["id"]}}).ok);
            // Spotify is closed before Brannock: the music stops, the settings still warn of it.
            be.sim_audio().stop_playing(session);
            // Ten seconds without music, so the guard has passes in which it could wrongly drop
            // the dismissal before the program ends.
            for (int i = 0; i < 40; ++i) {
                be.sim_audio().advance(250ms);
                std::this_thread::sleep_for(5ms);
            }
        }
        // This copy was taken before the dismissal, which is why the first run's notice has no
        // dismissed field.
        return seen[0];
    };
    EXPECT_FALSE(run(true).contains("dismissed"));
    // Nobody dismisses anything in the second run: its notice must already carry the mark from the
    // first.
    EXPECT_EQ(run(false).value("dismissed", false), true);
}

}  // namespace
}  // namespace bnk::test

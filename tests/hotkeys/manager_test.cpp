// The hotkey manager in the running back end on the simulated desktop: chord texts,
// refusals, the stored files, key reports, push-to-talk and the API actions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "engine/engine_shared.hpp"
#include "lib/startup.hpp"
#include "hotkeys/manager.hpp"
#include "platform/sim/sim_platform.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"
#include "shell/app.hpp"
#include "soundboard/library.hpp"
#include "soundboard/mod.hpp"
#include "support/idle_wait.hpp"

namespace bnk::hotkeys {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the whole back end on the simulated platform: commands go in through b.call or the API
// dispatcher, and key reports through the simulated shortcuts. Results are read from the replies,
// hotkeys.json, the emitted events and the engine's mute state. Events pile up, so a test clears
// them just before the step it wants to observe. Mute changes are polled with muted_settles
// because a key report may reach the engine later than the next command. The start test writes its
// file before the back end exists, since the bindings are taken up during start.
std::string read_text(const std::filesystem::path& p) {
    // Binary mode keeps the line endings as stored, since callers compare the exact text. A file
    // that cannot be opened gives an empty string.
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Gives the first matching row, or JSON null if there is none. Without a sound id, the first sound
// row matches whatever its id.
json row_of(const json& state, std::string_view action, std::optional<std::uint32_t> sound = std::nullopt) {
    for (const auto& r : state["bindings"])
        if (r["action"] == action && (!sound || r.value("soundId", 0u) == *sound)) return r;
    return nullptr;
}

// Puts the entry straight into the library under its lock, with no audio file behind it; binding a
// chord needs only the id to exist.
void add_sound(test::Backend& b, std::uint32_t id) {
    auto s = b.app().try_state<soundboard::SoundboardState>();
    std::lock_guard g(s->library.m);
    soundboard::Sound snd;
    snd.id = id;
    snd.name = "s" + std::to_string(id);
    snd.file = "s.wav";
    s->library.lib.sounds.push_back(snd);
}

platform::sim::SimShortcuts& sim_keys(test::Backend& b) {
    auto e = b.app().try_state<engine::EngineShared>();
    // A cast to a reference throws std::bad_cast on any other platform, so a wrong set-up ends the
    // test here.
    return dynamic_cast<platform::sim::SimPlatform&>(e->platform()).sim_shortcuts();
}

// A failed call reads as not muted, so a wait for true cannot be met by one.
bool muted_now(test::Backend& b) {
    auto r = b.call("engine_params");
    return r.ok && r.value["muted"].get<bool>();
}

// The mute state once it has settled on `want` (up to 20 s), else the last one read: the
// runner and the engine's parameter answers need not have met yet on a loaded machine.
bool muted_settles(test::Backend& b, bool want) {
    // Filled by each poll and kept after a timeout, so the caller's check fails on the state last
    // seen.
    bool m = false;
    (void)test::eventually(
        [&] {
            m = muted_now(b);
            return m == want;
        },
        std::chrono::seconds(20));
    return m;
}

TEST(HotkeyChords, CanonicalTexts) {
    struct Case {
        const char* in;
        const char* out;
    };
    // All four names of the Windows key become Win, and modifiers take a fixed order whatever was
    // typed: alt+shift+1 becomes Shift+Alt+1.
    for (const auto& c : std::vector<Case>{{"ctrl + alt + k", "Ctrl+Alt+K"},
                                           {"meta+up", "Win+Up"},
                                           {"cmd+up", "Win+Up"},
                                           {"windows+up", "Win+Up"},
                                           {"alt+shift+1", "Shift+Alt+1"},
                                           {"F5", "F5"},
                                           {"super+space", "Win+Space"}}) {
        auto r = parse_shortcut(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error();
        EXPECT_EQ(r->text, c.out) << c.in;
        // Every canonical text reads back as itself.
        EXPECT_EQ(parse_shortcut(r->text)->text, r->text);
    }
    EXPECT_EQ(parse_shortcut(" \t ").error(), "Empty shortcut");
    auto bad = parse_shortcut(" ctrl+banana");
    ASSERT_FALSE(bad);
    // The refused text is quoted as typed, leading blank included, not in a tidied form.
    EXPECT_TRUE(bad.error().starts_with("\" ctrl+banana\" is not a valid shortcut: ")) << bad.error();
}

TEST(HotkeyManagerApp, SettingStoresTheCanonicalChordAndPressesReachTheAction) {
    test::Backend b;
    auto& keys = sim_keys(b);
    // The outer "action" is the command's argument, the inner one picks the action; a sound adds
    // its soundId beside the inner one.
    auto r = b.call("hotkey_set", {{"action", {{"action", "pushToTalk"}}}, {"shortcut", "ctrl + alt + k"}});
    ASSERT_TRUE(r.ok) << r.text;
    auto row = row_of(r.value, "pushToTalk");
    EXPECT_EQ(row["shortcut"], "Ctrl+Alt+K");
    EXPECT_EQ(row["registered"], true);
    EXPECT_EQ(row["mode"], "press");
    EXPECT_EQ(r.value["bindings"].size(), 82u);
    EXPECT_EQ(r.value["reserved"], json::parse(R"j([{"label":"Mute microphone (tray)","shortcut":"Ctrl+Shift+M"}])j"));
    EXPECT_EQ(r.value["mouseSupported"], false);
    EXPECT_TRUE(keys.registered("Ctrl+Alt+K"));
    // Read straight after the reply, so the file must be written before the command answers.
    EXPECT_EQ(read_text(b.data_dir() / "hotkeys.json"),
              "{\n  \"pushToTalkEnabled\": false,\n  \"bindings\": [\n    {\n      \"action\": \"pushToTalk\",\n"
              "      \"shortcut\": \"Ctrl+Alt+K\",\n      \"mode\": \"press\"\n    }\n  ]\n}");

    // Push-to-talk on: muted at once, open while the key is held.
    ASSERT_TRUE(b.call("hotkey_push_to_talk", {{"enabled", true}}).ok);
    EXPECT_TRUE(muted_settles(b, true));
    // Leaves only events caused by the key press for wait_event to find.
    b.clear_events();
    ASSERT_TRUE(keys.press("Ctrl+Alt+K"));
    auto held = b.wait_event("hotkeys:held");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->value(), json::parse(R"({"action":"pushToTalk","held":true})"));
    // muted_settles returns the mute state, not whether the wait succeeded, so false here means
    // the microphone opened.
    EXPECT_FALSE(muted_settles(b, false));
    EXPECT_EQ(row_of(b.call("hotkey_list").value, "pushToTalk")["held"], true);
    // A second press without a release changes nothing.
    b.clear_events();
    keys.press("Ctrl+Alt+K");
    EXPECT_TRUE(b.events().empty());
    // One release ends the hold after two presses: key-downs are not counted.
    keys.release("Ctrl+Alt+K");
    EXPECT_TRUE(muted_settles(b, true));

    // A plain action: one run per key-down, no held reports.
    ASSERT_TRUE(b.call("hotkey_set", {{"action", {{"action", "voiceNext"}}}, {"shortcut", "F7"}}).ok);
    b.clear_events();
    keys.press("F7");
    keys.release("F7");
    for (const auto& e : b.events()) EXPECT_NE(e.name, "hotkeys:held");
}

TEST(HotkeyManagerApp, RefusalsChangeNothing) {
    test::Backend b;
    auto& keys = sim_keys(b);
    // Three owners are set up for the collisions below: Ctrl+K, F8 and F9. F8 belongs to
    // voiceNext, the action most of the cases try to rebind, so it is the chord that has to
    // survive.
    ASSERT_TRUE(b.call("hotkey_set", {{"action", {{"action", "looperRecord"}}}, {"shortcut", "Ctrl+K"}}).ok);
    ASSERT_TRUE(b.call("hotkey_set", {{"action", {{"action", "voiceNext"}}}, {"shortcut", "F8"}}).ok);
    // The sound has to be in the library first; binding an unknown id is refused, as the last case
    // below shows.
    add_sound(b, 3);
    ASSERT_TRUE(b.call("hotkey_set", {{"action", {{"action", "sound"}, {"soundId", 3}}}, {"shortcut", "F9"}}).ok);
    // Taken after all three bindings, so any write by a refused command would show as a
    // difference.
    const std::string file = read_text(b.data_dir() / "hotkeys.json");

    struct Case {
        json action;
        json shortcut;
        std::string error;
    };
    const json next = {{"action", "voiceNext"}};
    // Collisions are found on the canonical chord: "shift + ctrl + m" and "CTRL+shift+m" both meet
    // the reserved Ctrl+Shift+M, and "ctrl+k" meets the looper's Ctrl+K. F10 is free, so the last
    // case can fail only on the sound id.
    const std::vector<Case> cases = {
        {next, "shift + ctrl + m", "Ctrl+Shift+M is reserved for the microphone mute"},
        {next, "Ctrl+Shift+M", "Ctrl+Shift+M is reserved for the microphone mute"},
        {next, "CTRL+shift+m", "Ctrl+Shift+M is reserved for the microphone mute"},
        {next, "ctrl+k", "Ctrl+K is already used by \"Looper: record\""},
        {next, "F9", "F9 is already used by \"Sound #3\""},
        {next, "ctrl+banana", "\"ctrl+banana\" is not a valid shortcut: unknown key \"banana\""},
        {{{"action", "sound"}, {"soundId", 44}}, "F10", "No sound with id 44"},
    };
    b.clear_events();
    for (const auto& c : cases) {
        auto r = b.call("hotkey_set", {{"action", c.action}, {"shortcut", c.shortcut}});
        ASSERT_FALSE(r.ok) << c.shortcut;
        EXPECT_EQ(r.error(), c.error);
    }
    // The old chord still works, the file and the state are as before, no event went out.
    EXPECT_TRUE(keys.registered("F8"));
    EXPECT_EQ(row_of(b.call("hotkey_list").value, "voiceNext")["shortcut"], "F8");
    EXPECT_EQ(read_text(b.data_dir() / "hotkeys.json"), file);
    for (const auto& e : b.events()) EXPECT_NE(e.name, "hotkeys:changed");

    // A chord another program holds is stored, shown as refused.
    keys.refuse("another program already uses Ctrl+Alt+J");
    auto r = b.call("hotkey_set", {{"action", {{"action", "voiceNext"}}}, {"shortcut", "ctrl+alt+j"}});
    keys.refuse("");
    ASSERT_TRUE(r.ok) << r.text;
    auto row = row_of(r.value, "voiceNext");
    EXPECT_EQ(row["shortcut"], "Ctrl+Alt+J");
    EXPECT_EQ(row["registered"], false);
    EXPECT_EQ(row["error"], "The system refused Ctrl+Alt+J: another program already uses Ctrl+Alt+J");
    // Unlike the refusals above, this command succeeded, so the old chord is given up even though
    // the system did not grant the new one.
    EXPECT_FALSE(keys.registered("F8"));

    // The sound's chord lives with the sound; its row follows the 82.
    auto sounds = b.app().try_state<soundboard::SoundboardState>();
    {
        // The inner block drops the library lock before the next command, which may need it to
        // list the sound.
        std::lock_guard g(sounds->library.m);
        EXPECT_EQ(sounds->library.lib.sounds.back().hotkey, "F9");
    }
    auto state = b.call("hotkey_list").value;
    // 82 fixed rows plus one for the bound sound, which therefore sits at index 82.
    ASSERT_EQ(state["bindings"].size(), 83u);
    EXPECT_EQ(state["bindings"][82]["label"], "Sound #3");
    EXPECT_EQ(read_text(b.data_dir() / "hotkeys.json").find("sound"), std::string::npos);

    // Blank removes the binding and its mode.
    for (json blank : {json(nullptr), json("   ")}) {
        // Set to hold first, so that reading press after the removal shows the mode went with the
        // binding.
        ASSERT_TRUE(b.call("hotkey_mode", {{"action", {{"action", "looperRecord"}}}, {"mode", "hold"}}).ok);
        auto removed = b.call("hotkey_set", {{"action", {{"action", "looperRecord"}}}, {"shortcut", blank}});
        ASSERT_TRUE(removed.ok);
        EXPECT_EQ(row_of(removed.value, "looperRecord")["shortcut"], nullptr);
        EXPECT_EQ(row_of(removed.value, "looperRecord")["mode"], "press");
        // Bound again because hotkey_mode refuses an action without a hotkey, and the second blank
        // goes through the same steps.
        ASSERT_TRUE(b.call("hotkey_set", {{"action", {{"action", "looperRecord"}}}, {"shortcut", "Ctrl+K"}}).ok);
    }
}

TEST(HotkeyManagerApp, ModesDecideWhichReportsAreHeld) {
    test::Backend b;
    auto& keys = sim_keys(b);
    auto r = b.call("hotkey_mode", {{"action", {{"action", "voiceToggle"}}}, {"mode", "hold"}});
    // A mode is a property of a binding, so it cannot be chosen before there is a chord.
    EXPECT_EQ(r.error(), "\"Voice FX on/off\" has no hotkey yet; set one first");
    r = b.call("hotkey_mode", {{"action", {{"action", "sound"}, {"soundId", 1}}}, {"mode", "press"}});
    EXPECT_EQ(r.error(), "A sound's hotkey plays the sound its own way (set on the Soundboard page)");
    ASSERT_TRUE(b.call("hotkey_set", {{"action", {{"action", "voiceToggle"}}}, {"shortcut", "F6"}}).ok);
    r = b.call("hotkey_mode", {{"action", {{"action", "voiceToggle"}}}, {"mode", "Hold"}});
    // The command's prefix is followed by the same text read_trigger_mode gives for an unknown
    // name.
    EXPECT_EQ(r.error(), "invalid args `mode` for command `hotkey_mode`: unknown variant `Hold`, expected one of "
                         "`press`, `hold`, `toggle`");

    auto held_events = [&] {
        int n = 0;
        // The comparison adds 1 for a held event and 0 for any other.
        for (const auto& e : b.events()) n += e.name == "hotkeys:held";
        return n;
    };
    ASSERT_TRUE(b.call("hotkey_mode", {{"action", {{"action", "voiceToggle"}}}, {"mode", "hold"}}).ok);
    b.clear_events();
    keys.press("F6");
    keys.release("F6");
    // One report for the key-down and one for the release.
    EXPECT_EQ(held_events(), 2);
    auto toggled = b.call("hotkey_mode", {{"action", {{"action", "voiceToggle"}}}, {"mode", "toggle"}});
    ASSERT_TRUE(toggled.ok);
    EXPECT_EQ(row_of(toggled.value, "voiceToggle")["mode"], "toggle");
    EXPECT_NE(read_text(b.data_dir() / "hotkeys.json").find("\"toggle\""), std::string::npos);
    b.clear_events();
    keys.press("F6");
    keys.release("F6");
    // Voice FX latches by itself, so toggle mode acts like press for it and there is no hold to
    // report.
    EXPECT_EQ(held_events(), 0);
}

TEST(HotkeyManagerApp, StartRegistersTheFileAndMutesForPushToTalk) {
    // A back end started over a data folder that already holds hotkeys.json.
    test::TempDir home;
    // The home folder has to be redirected before start_backend, which looks for its data folder
    // under it. Declared after the TempDir, the guard is undone before the folder goes.
    test::HomeGuard guard(home.path());
    const auto dir = home.path() / ".config" / "Brannock";
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // back end reads it.
    std::ofstream(dir / "hotkeys.json")
        << R"({"pushToTalkEnabled":true,"bindings":[{"action":"voiceNext","shortcut":"ctrl+j"},)"
           R"({"action":"voicePrev","shortcut":"Ctrl+J"},{"action":"hardTune","shortcut":"ctrl+shift+m"}]})";
    lib::StartOptions options;
    options.platform = std::make_shared<platform::sim::SimPlatform>(true);
    auto backend = lib::start_backend(std::move(options));
    backend.app->run_setup_hook();
    {
        // The enclosing block lets go of the state handles before stop_backend runs.
        auto engine = backend.app->try_state<engine::EngineShared>();
        ASSERT_TRUE(engine);
        {
            std::lock_guard g(engine->lock);
            // Read once without polling: push-to-talk from the file must have muted the engine by
            // the time the setup hook returns.
            EXPECT_TRUE(engine->core.params.muted);
        }
        auto manager = backend.app->try_state<HotkeyManager>();
        ASSERT_TRUE(manager);
        const auto state = json::parse(manager->snapshot_state());
        EXPECT_EQ(state["pushToTalkEnabled"], true);
        // "ctrl+j" and "Ctrl+J" are one chord once canonical, and the first binding in file order
        // gets it.
        EXPECT_EQ(row_of(state, "voiceNext")["shortcut"], "Ctrl+J");
        // The later binding of a taken chord and the reserved chord stay unregistered,
        // while the file keeps them.
        EXPECT_EQ(row_of(state, "voicePrev")["shortcut"], nullptr);
        EXPECT_EQ(row_of(state, "hardTune")["shortcut"], nullptr);
        EXPECT_EQ(row_of(state, "hardTune")["registered"], false);
        // All three remain, so the two that lost their chord are still there to be written back.
        EXPECT_EQ(manager->file().bindings.size(), 3u);
    }
    lib::stop_backend(backend);
}

TEST(HotkeyManagerApp, ApiActionsListAndRunThroughTheRunner) {
    test::Backend b;
    auto ctx = std::make_shared<remote::ApiContext>();
    ctx->engine = b.app().try_state<engine::EngineShared>();
    // Only a weak reference, so the API context does not keep the app alive.
    ctx->app = b.app().weak_from_this();
    auto hub = remote::ApiHub::create(ctx, std::string(64, 'a'), "api");
    auto list = remote::dispatch_command(hub, "action.list", json::object());
    ASSERT_TRUE(list);
    // The same 82 actions as the hotkey catalogue, without sounds, which are asked for by id.
    EXPECT_EQ(list->size(), 82u);

    struct Case {
        json args;
        std::string error;
    };
    // Arguments are checked before anything runs, and each mistake is answered with status 400 and
    // a text naming the argument. The mode is as strict about case as in the file.
    for (const auto& c : std::vector<Case>{
             {{{"action", "sound"}}, "\"sound\" needs a \"soundId\" (a whole number from sound.list)"},
             {{{"action", "pushToTalk"}, {"mode", "Hold"}}, "\"mode\" is press, hold or toggle"},
             {{{"action", "pushToTalk"}, {"pressed", "yes"}}, "\"pressed\" must be true or false"},
         }) {
        auto r = remote::dispatch_command(hub, "action.run", c.args);
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(r.error().status, 400);
    }
    // Push-to-talk off: the key does nothing; on: open while pressed.
    auto r = remote::dispatch_command(hub, "action.run", {{"action", "pushToTalk"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json::parse(R"({"action":"pushToTalk","mode":"press","pressed":true})"));
    EXPECT_FALSE(muted_settles(b, false));
    ASSERT_TRUE(b.call("hotkey_push_to_talk", {{"enabled", true}}).ok);
    // The press sent while push-to-talk was off has no lasting effect: switching it on still
    // mutes.
    EXPECT_TRUE(muted_settles(b, true));
    // No chord is bound in this test, so the action runs without any hotkey registered for it.
    ASSERT_TRUE(remote::dispatch_command(hub, "action.run", {{"action", "pushToTalk"}}));
    EXPECT_FALSE(muted_settles(b, false));
    // Over the API a release is its own call with pressed false; the microphone stays open until
    // it comes.
    ASSERT_TRUE(remote::dispatch_command(hub, "action.run", {{"action", "pushToTalk"}, {"pressed", false}}));
    EXPECT_TRUE(muted_settles(b, true));
}

}  // namespace
}  // namespace bnk::hotkeys

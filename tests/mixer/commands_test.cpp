// The mixer's commands through the whole back end on the simulated machine, the one JSON
// form of its state, and the ducking presets.
#include <gtest/gtest.h>

#include <fstream>

#include "automation/localapi.hpp"
#include "fixture.hpp"
#include "mixer/commands.hpp"
#include "mixer/mod.hpp"
#include "mixer/scenes/scenes.hpp"
#include "mixer/state_json.hpp"
#include "platform/sim/sim_audio.hpp"
#include "remote/dispatch.hpp"
#include "shell/app.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Reads the fixture in binary so the bytes compare as they are stored, then drops line breaks at
// the end, which an editor may leave there and the written state does not have. A file that cannot
// be opened gives an empty string, so the comparison fails instead of throwing.
std::string fixture_text(const std::string& name) {
    std::ifstream f(fs::path(BNK_MIXER_FIXTURES) / name, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// A state with every kind of member filled once.
mixer::MixerSnapshot full_snapshot() {
    // The values here and those in mixer_state.json are one pair: a change to a value or an added
    // member needs the same change in the fixture. The time is a fixed number for that reason,
    // since a real clock would give other text on each run.
    mixer::MixerSnapshot s;
    s.ts = 1700000000123;
    s.policyAvailable = true;
    s.output = "{ep-1}";
    s.defaultRender = "{ep-1}";
    s.endpoints.push_back({"{ep-1}", "Speakers", true, false, 0.75f, false, -12.5f});
    mixer::MixerApp a;
    a.exe = "spotify.exe";
    a.name = "Spotify";
    a.pids = {4100};
    a.sessions.push_back({4100, "inst-1", "{ep-1}", "Speakers", "active"});
    a.state = "active";
    a.volume = 0.5f;
    a.peakDb = -60.0f;
    a.touched = true;
    a.duckedDb = 6.0f;
    s.apps.push_back(a);
    // The same 6 dB appears on the app as duckedDb and here as the duck that causes it, tied to
    // the rule below by the id rule-1.
    s.ducks.push_back({"rule-1", "", "myVoice", "spotify.exe", 6.0f, "session"});
    s.duckingEnabled = true;
    mixer::DuckRule r;
    r.id = "rule-1";
    r.trigger = mixer::DuckTrigger::MyVoice;
    r.amountDb = 10;
    r.thresholdDb = -50;
    r.attackMs = 60;
    r.releaseMs = 800;
    r.holdMs = 500;
    r.targetExes = mixer::DuckTargets::list({"spotify.exe"});
    s.rules.push_back(r);
    s.restored = {"vlc.exe"};
    s.channels.apps["spotify.exe"] = mixer::AppAssign{"media", 1.0f};
    return s;
}

// The state has two producers, one that writes text and one that builds a JSON value. The text is
// held byte for byte to the fixture, key order included; the value is compared with the parsed
// text, where order does not count. A member added to one producer and not the other fails the
// second check.
TEST(MixerStateForm, TextMatchesTheGoldenFormAndTheValueHoldsTheSame) {
    const auto s = full_snapshot();
    const std::string text = mixer::write_mixer_state(s);
    EXPECT_EQ(text, fixture_text("mixer_state.json"));
    EXPECT_EQ(json::parse(text), mixer::serialize_mixer_status(s));
    // Nothing known yet: empty lists, nulls, never missing keys.
    const json empty = mixer::serialize_mixer_status(mixer::MixerSnapshot{});
    // at() throws on a missing key, so a list that was left out because it is empty fails here
    // just as a null would.
    for (const char* k : {"endpoints", "apps", "ducks", "rules", "restored"}) EXPECT_EQ(empty.at(k), json::array()) << k;
    for (const char* k : {"policyError", "output", "defaultRender", "defaultCommunications", "speakersSource"})
        EXPECT_TRUE(empty.at(k).is_null()) << k;
    // An unknown voice level is a number, -100 dB, and not null like the names above, so a reader
    // can compare it without a check.
    EXPECT_EQ(empty.at("signals").at("voiceDb"), -100.0);
    EXPECT_EQ(mixer::serialize_scene_info({}), json::array());
}

TEST(MixerStateForm, UntilTheThreadPublishesTheStateIsASentence) {
    TempDir dir;
    auto plat = std::make_shared<platform::sim::SimPlatform>(true);
    mixer::MixerPaths paths{dir.path() / "mixer.json", dir.path() / "ducking.json", dir.path() / "scenes",
                            dir.path() / "ducking-restore.json", dir.path() / "channels.json"};
    // The clock pointer shares ownership with the whole simulated platform while pointing at its
    // clock, so the platform lives as long as the mixer state holds the clock.
    mixer::MixerShared shared(plat->audio_ptr(), std::shared_ptr<platform::Clock>(plat, &plat->clock()), paths);
    auto s = shared.published_state();
    // The check has to stop the test on failure, because the next line reads error(), which has a
    // meaning only for a refused result.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "the mixer is not running");
    EXPECT_FALSE(shared.ready());
    // The rules are still read from what was published (nothing yet), without waiting.
    EXPECT_TRUE(mixer::read_ducking_settings(shared).rules.empty());
}

// Runs commands against a whole backend on a simulated machine with one headset and one app,
// Spotify, playing a tone on it. The backend is built anew for each test. Tests send commands
// through ok() and error() and reach past them to the shared mixer state for stopping it, for its
// file paths and for the preset functions.
class MixerCommands : public ::testing::Test {
protected:
    MixerCommands() {
        b.sim_audio().add_endpoint(platform::sim::SimEndpointSetup::headphones(kHeadset, "Headset (USB Audio)"));
        b.sim_audio().add_process(4100, "C:\\Apps\\Spotify.exe");
        b.sim_audio().play(4100, platform::sim::sine_source(440.0, 0.3f), std::string(kHeadset));
        shared = b.app().try_state<mixer::MixerShared>();
        // Comes after the device and the stream are in place, so the mixer has read both before a
        // test looks for spotify.exe in the state.
        EXPECT_TRUE(mixer::mixer_request(*shared, mixer::req::Refresh{}));
    }
    // A refusal is recorded with the command and its text but does not stop the test, as EXPECT is
    // used here.
    json ok(const std::string& command, json args = json::object()) {
        auto r = b.call(command, std::move(args));
        EXPECT_TRUE(r.ok) << command << ": " << r.text;
        return r.value;
    }
    // The mirror of ok(): success is the failure, and the refusal text goes back to the caller to
    // compare whole or in part.
    std::string error(const std::string& command, json args = json::object()) {
        auto r = b.call(command, std::move(args));
        EXPECT_FALSE(r.ok) << command << " " << r.text;
        return r.error();
    }
    // Returns a pointer into the given state, or nullptr when no row matches. The state must
    // outlive the pointer, so callers keep the answer in a variable first. Names compare exactly,
    // and the mixer's rows are in lower case.
    static const json* app_of(const json& state, const std::string& exe) {
        for (const auto& a : state.at("apps"))
            if (a.at("exe") == exe) return &a;
        return nullptr;
    }

    // Declared before the shared mixer pointer, so on teardown that pointer is released first and
    // the backend goes after it.
    Backend b;
    std::shared_ptr<mixer::MixerShared> shared;
};

TEST_F(MixerCommands, BadInputIsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    // The expected text is the full message. The row with a blank device id and volume 2 breaks
    // two rules and expects the device message, so the id is checked first. Channel ids are case
    // sensitive, unlike app names: "Game" is refused. 1e39 is beyond the largest float, about
    // 3.4e38, so it becomes infinity and is reported as inf. Names of 300 characters and of 20 MB
    // are both cut to 80 characters and an ellipsis.
    const Case cases[] = {
        {"mixer_set_app_volume", {{"exe", "spotify.exe"}, {"volume", 1.5}}, "volume must be between 0 and 1 (got 1.5)"},
        // An app is named: a blank name is refused with the reason, not kept as an app.
        {"mixer_set_app_volume", {{"exe", "  "}, {"volume", 0.5}}, "no app was given"},
        {"mixer_set_app_mute", {{"exe", ""}, {"mute", true}}, "no app was given"},
        // One it does not know says so and what becomes of the setting.
        {"mixer_set_app_volume", {{"exe", "nosuch"}, {"volume", 0.5}}, "Nosuch has no audio stream open right now; the setting is applied when it plays something"},
        {"mixer_set_app_mute", {{"exe", "discord"}, {"mute", true}}, "Discord has no audio stream open right now; the setting is applied when it plays something"},
        {"mixer_set_app_output", {{"exe", "discord"}, {"target", "default"}}, "Discord is not running; start it and it appears here"},
        // A name no program has is refused in a few words, not quoted whole.
        {"mixer_set_app_volume", {{"exe", std::string(20u << 20, 'a')}, {"volume", 0.5}}, "no app is named \"" + std::string(80, 'a') + "\u2026\""},
        {"channel_assign", {{"exe", std::string(300, 'a')}, {"channel", "game"}}, "no app is named \"" + std::string(80, 'a') + "\u2026\""},
        {"mixer_set_endpoint_volume", {{"id", "  "}, {"volume", 2}}, "no output device was given"},
        {"mixer_set_endpoint_volume", {{"id", "x"}, {"volume", -0.5}}, "volume must be between 0 and 1 (got -0.5)"},
        {"chat_mix", {{"mix", 1.01}}, "ChatMix must be -1..1, got 1.01"},
        {"chat_mix", {{"mix", 1e39}}, "ChatMix must be -1..1, got inf"},
        {"channel_set", {{"id", "Game"}, {"patch", json::object()}}, "no channel \"Game\" (game, chat, media, aux)"},
        {"channel_set", {{"id", "none"}, {"patch", json::object()}}, "no channel \"none\" (game, chat, media, aux)"},
        {"channel_set", {{"id", "game"}, {"patch", {{"volume", 2}}}}, "volume must be 0..1, got 2"},
        {"channel_assign", {{"exe", "x.exe"}, {"channel", "music"}}, "no channel \"music\" (game, chat, media, aux)"},
        {"channel_assign", {{"exe", "  "}, {"channel", "game"}}, "system sounds follow the system's default output; they cannot join a channel"},
        {"channel_assign", {{"exe", "system sounds"}}, "system sounds follow the system's default output; they cannot join a channel"},
        {"scene_get", {{"name", "  "}}, "scene name is empty"},
        {"scene_save", {{"name", "a:b"}}, "scene name contains characters that are not allowed in a file name"},
        {"scene_get", {{"name", "nothing"}}, "no scene named \"nothing\""},
        {"mixer_set_default_output", {{"id", "Nowhere"}}, "no output device with id or name \"Nowhere\""},
        {"ducking_delete", {{"id", "rule-9"}}, "no ducking rule with id \"rule-9\""},
    };
    b.clear_events();
    // The rows run in order on one backend, and a wrong message does not stop the loop, so one run
    // shows every row that differs.
    for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.command;
    // A rule that does not read is an argument error naming the argument.
    EXPECT_NE(error("ducking_set", {{"rule", {{"targetExes", 5}}}}).find("invalid args `rule` for command `ducking_set`"),
              std::string::npos);
    // A value no rule has is quoted short.
    const std::string huge_trigger = error("ducking_set", {{"rule", {{"trigger", std::string(20u << 20, 't')}}}});
    EXPECT_NE(huge_trigger.find("unknown variant `" + std::string(80, 't') + "\u2026`"), std::string::npos)
        << huge_trigger.substr(0, 300);
    // The bound covers the whole message, so the 20 MB value cannot slip in at another place than
    // the quoted variant.
    EXPECT_LT(huge_trigger.size(), 1000u);
    // Neither the refused save of "a:b" nor the lookups of scenes that do not exist may create the
    // folder.
    EXPECT_FALSE(fs::exists(b.data_dir() / "scenes"));
}

TEST_F(MixerCommands, AppAndChannelCommandsAnswerTheState) {
    // The name is trimmed and lowered before it is used: " Spotify.EXE " changes the row
    // spotify.exe.
    auto st = ok("mixer_set_app_volume", {{"exe", " Spotify.EXE "}, {"volume", 0.5}});
    ASSERT_NE(app_of(st, "spotify.exe"), nullptr);
    EXPECT_NEAR(app_of(st, "spotify.exe")->at("volume").get<double>(), 0.5, 1e-6);
    // No such program runs on the simulated machine, so the row exists because of the pin alone
    // and says so in its state.
    st = ok("mixer_pin", {{"exe", "OBS64.exe"}, {"pinned", true}});
    ASSERT_NE(app_of(st, "obs64.exe"), nullptr);
    EXPECT_EQ(app_of(st, "obs64.exe")->at("state"), "pinned");
    // Null, an empty id and the word default all mean to follow the system's default output, which
    // the state shows as null.
    for (json id : {json(nullptr), json(""), json("default")})
        EXPECT_TRUE(ok("mixer_select_output", {{"id", id}}).at("output").is_null());
    // A patch may also be a list, with its values by position. Here 0.5 comes first and is the
    // volume, and the null after it is accepted. Media is the third of game, chat, media and aux,
    // hence index 2 below.
    st = ok("channel_set", {{"id", "media"}, {"patch", json::array({0.5, nullptr})}});
    EXPECT_EQ(st.at("channels").at("channels").at(2).at("volume"), 0.5);
    st = ok("channel_assign", {{"exe", "Game.EXE"}, {"channel", "game"}});
    EXPECT_EQ(st.at("channels").at("apps").at("game.exe").at("channel"), "game");
    // Taking an app out of its channel keeps its entry and sets the channel to null, so readers
    // must allow for an entry without a channel.
    st = ok("channel_assign", {{"exe", "game.exe"}, {"channel", "none"}});
    EXPECT_TRUE(st.at("channels").at("apps").at("game.exe").at("channel").is_null());
    EXPECT_EQ(ok("chat_mix", {{"mix", -1}}).at("channels").at("chatMix"), -1.0);
    const auto state = ok("mixer_state");
    EXPECT_EQ(state.at("channels").at("chatMix"), -1.0);
    // Looks at the raw text because a parsed value sorts its keys and could not show that ts is
    // written first.
    EXPECT_EQ(b.call("mixer_state").text.rfind("{\"ts\":", 0), 0u);
}

// An app's volumes inside its channel (a dial sends many) reach channels.json together,
// a moment later; what still waits is written when the mixer stops.
TEST_F(MixerCommands, AppVolumesInAChannelAreSavedTogether) {
    ok("channel_assign", {{"exe", "spotify.exe"}, {"channel", "media"}});
    const auto file = shared->paths().channels_config;
    // Gives null when the file is missing, does not parse or has no entry for the app. Parsing
    // without exceptions matters, since the file may not exist yet when this is first called.
    auto saved_trim = [&]() -> json {
        std::ifstream in(file);
        const auto v = json::parse(in, nullptr, false);
        if (!v.is_object() || !v.contains("apps") || !v["apps"].contains("spotify.exe")) return nullptr;
        return v["apps"]["spotify.exe"].value("trim", json(nullptr));
    };
    for (double v : {0.2, 0.3, 0.4}) ok("mixer_set_app_volume", {{"exe", "spotify.exe"}, {"volume", v}});
    // The simulated time stands still: nothing is due yet.
    EXPECT_NE(saved_trim(), json(0.4)) << saved_trim();
    // Stopping writes what still waits, so the file must be read after this and not before.
    shared->stop();
    // An exact comparison: the file must hold 0.4 itself, not the float widened to
    // 0.4000000059604645.
    EXPECT_EQ(saved_trim(), json(0.4));
}

// An app's own mute in its channel is kept beside its trim, so it survives a restart as
// its volume does; an app in no channel keeps nothing here.
TEST_F(MixerCommands, AnAppsMuteInAChannelIsKeptLikeItsVolume) {
    ok("channel_assign", {{"exe", "spotify.exe"}, {"channel", "media"}});
    ok("mixer_set_app_mute", {{"exe", "spotify.exe"}, {"mute", true}});
    shared->stop();
    std::ifstream in(shared->paths().channels_config);
    const auto v = json::parse(in, nullptr, false);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["apps"]["spotify.exe"]["mute"], true);
    // The raw check above pins the key in the file; this one shows that the loader reads it back,
    // which is what a restart depends on.
    EXPECT_EQ(mixer::load_channels_config(shared->paths().channels_config).apps.at("spotify.exe").mute, true);
}

TEST_F(MixerCommands, DuckingCommandsAndPresets) {
    // The rule is untidy in ways that are put right rather than refused. A voice trigger has no
    // priority app, so x.exe is dropped. The three targets become one: the first is trimmed and
    // lowered, the second is then a duplicate, and the blank goes. An attack of 10000 ms is the
    // last value allowed, as 10001 below shows.
    json rule = {{"trigger", "myVoice"}, {"priorityExe", "x.exe"}, {"targetExes", {" Spotify.exe", "spotify.exe", ""}},
                 {"amountDb", 10}, {"thresholdDb", -90}, {"attackMs", 10000}, {"releaseMs", 800}};
    auto d = ok("ducking_set", {{"rule", rule}});
    ASSERT_EQ(d.at("rules").size(), 1u);
    EXPECT_EQ(d.at("rules").at(0).at("priorityExe"), "");
    EXPECT_EQ(d.at("rules").at(0).at("targetExes"), json::array({"spotify.exe"}));
    // The rule carries no id, so sending it again adds a second one with its own id instead of
    // replacing the first.
    d = ok("ducking_set", {{"rule", rule}});
    ASSERT_EQ(d.at("rules").size(), 2u);
    const std::string id0 = d.at("rules").at(0).at("id"), id1 = d.at("rules").at(1).at("id");
    EXPECT_NE(id0, id1);
    EXPECT_EQ(id1.rfind("rule-", 0), 0u);
    // The search starts at 5, the length of "rule-", so what follows the prefix must be digits.
    EXPECT_EQ(id1.find_first_not_of("0123456789", 5), std::string::npos);
    rule["attackMs"] = 10001;
    EXPECT_EQ(error("ducking_set", {{"rule", rule}}), "attack must be between 0 and 10 s");
    EXPECT_EQ(ok("ducking_delete", {{"id", id0}}).at("rules").size(), 1u);
    // Ducking stays off from here until the preset below turns it on again.
    EXPECT_EQ(ok("ducking_enable", {{"enabled", false}}).at("enabled"), false);
    EXPECT_EQ(ok("ducking_list").at("enabled"), false);

    const auto presets = ok("ducking_presets");
    ASSERT_EQ(presets.size(), 3u);
    EXPECT_EQ(presets.at(0).at("name"), "Talk over music");
    // The music players by their Windows and their Linux names.
    const auto& players = presets.at(0).at("rule").at("targetExes");
    EXPECT_EQ(players.size(), 23u);
    for (const char* name : {"spotify.exe", "spotify", "rhythmbox"})
        EXPECT_NE(std::find(players.begin(), players.end(), name), players.end()) << name;
    // Targets take two forms in JSON, a list of names or this single word, so code that reads them
    // must handle both.
    EXPECT_EQ(presets.at(2).at("rule").at("targetExes"), "everythingElse");

    auto applied = mixer::apply_ducking_preset(*shared, "  TALK OVER MUSIC ");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(applied->enabled);
    // One rule is left from the deletion above, and the preset adds the second.
    EXPECT_EQ(applied->rules.size(), 2u);
    // Disabled by the user with a changed amount: applying enables it and keeps the amount.
    auto mine = applied->rules.back();
    mine.enabled = false;
    mine.amountDb = 20;
    // This copy has its id, so it replaces the stored rule. Applying the preset again must then
    // find that rule and not add a third.
    ASSERT_TRUE(mixer::ducking_set_rule(*shared, mine));
    applied = mixer::apply_ducking_preset(*shared, "Talk over music");
    ASSERT_TRUE(applied);
    ASSERT_EQ(applied->rules.size(), 2u);
    EXPECT_TRUE(applied->rules.back().enabled);
    EXPECT_EQ(applied->rules.back().amountDb, 20.0f);
    EXPECT_EQ(applied->rules.back().id, mine.id);
    EXPECT_EQ(mixer::apply_ducking_preset(*shared, "Talk over musik").error(),
              "Unknown ducking preset \"Talk over musik\" (known: Talk over music, Hear Discord over the game, "
              "Soundboard over everything)");
}

TEST_F(MixerCommands, ScenesSaveApplyAndAnnounce) {
    // Setting the volume is what brings the app into the scene. The scene "Desk" in a later test
    // is saved with no such change and counts 0 apps, although Spotify plays there too.
    ok("mixer_set_app_volume", {{"exe", "spotify.exe"}, {"volume", 0.4}});
    const auto saved = ok("scene_save", {{"name", "  Evening "}});
    EXPECT_EQ(saved.at("name"), "Evening");
    EXPECT_EQ(saved.at("apps").at("spotify.exe").at("output"), "default");
    EXPECT_TRUE(fs::exists(b.data_dir() / "scenes" / "Evening.json"));
    // A name that differs in case replaces the same scene.
    ok("scene_save", {{"name", "evening"}});
    const auto list = ok("scene_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.at(0).at("name"), "evening");
    // In the list, apps is a count, while the saved scene itself holds an object keyed by app
    // name.
    EXPECT_EQ(list.at(0).at("apps"), 1);
    EXPECT_TRUE(list.at(0).at("outputName").is_null());

    // Moves the volume away from the saved 0.4, so the check after applying cannot pass on a value
    // that was there all along.
    ok("mixer_set_app_volume", {{"exe", "spotify.exe"}, {"volume", 1.0}});
    // Drops earlier events, so the one awaited below comes from applying the scene.
    b.clear_events();
    const auto r = ok("scene_apply", {{"name", "EVENING"}});
    EXPECT_EQ(r.at("applied"), 1);
    EXPECT_EQ(r.at("skipped"), json::array());
    EXPECT_EQ(r.at("errors"), json::array());
    ASSERT_NE(app_of(r.at("state"), "spotify.exe"), nullptr);
    // 0.4 has no exact float, so the value that went through a session is compared with a small
    // tolerance.
    EXPECT_NEAR(app_of(r.at("state"), "spotify.exe")->at("volume").get<double>(), 0.4, 1e-6);
    auto current = b.wait_event("automation:current");
    ASSERT_TRUE(current);
    // The event carries the stored spelling, evening, not the EVENING that was asked for.
    EXPECT_EQ(current->payload, R"({"profile":null,"scene":"evening"})");

    // A scene file that does not read is left out of the list and answered with the reader's text.
    std::ofstream(b.data_dir() / "scenes" / "broken.json") << "{\"name\": 5}";
    EXPECT_EQ(ok("scene_list").size(), 1u);
    EXPECT_EQ(error("scene_get", {{"name", "broken"}}).rfind("scene \"broken\" is not valid: invalid type", 0), 0u);
    EXPECT_TRUE(ok("scene_delete", {{"name", "Evening"}}).is_null());
    EXPECT_EQ(error("scene_apply", {{"name", "Evening"}}), "no scene named \"Evening\"");
}

TEST_F(MixerCommands, TheControlApiStateCarriesTheMixerAndTheScenes) {
    ok("scene_save", {{"name", "Desk"}});
    auto hub = b.app().try_state<automation::LocalApiState>()->hub;
    auto r = remote::dispatch_command(hub, "state", nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["mixer"]["channels"]["channels"].size(), 4u);
    EXPECT_NE(app_of((*r)["mixer"], "spotify.exe"), nullptr);
    ASSERT_EQ((*r)["scenes"].size(), 1u);
    EXPECT_EQ((*r)["scenes"][0]["name"], "Desk");
    EXPECT_EQ((*r)["scenes"][0]["apps"], 0);
}

TEST_F(MixerCommands, ControlApiActionsCheckTheirArgumentsThenAskTheMixer) {
    auto hub = b.app().try_state<automation::LocalApiState>()->hub;
    auto run = [&](std::string_view name, const json& args) { return remote::dispatch_command(hub, name, args); };
    struct Case {
        std::string_view name;
        json args;
        std::string error;
    };
    // Some rows fail on the shape of the arguments, such as a volume given as text, and others on
    // the mixer's own rules, such as 1.01. Both kinds must answer with status 400 and the bare
    // message. A missing channel is an error, while an explicit null takes the app out, as a call
    // further down does.
    const Case refused[] = {
        {"mixer.channel", {{"id", "game"}}, "nothing to change: give \"volume\", \"mute\" or \"output\""},
        {"mixer.channel", {{"id", "game"}, {"volume", "0.5"}}, "\"volume\" must be a number (0..1)"},
        {"mixer.channel", {{"id", "Game"}, {"volume", 0.5}}, "no channel \"Game\" (game, chat, media, aux)"},
        {"mixer.app.volume", {{"exe", "spotify.exe"}, {"volume", 1.01}}, "volume must be between 0 and 1 (got 1.01)"},
        {"mixer.chatmix", {{"mix", 1.5}}, "ChatMix must be -1..1, got 1.5"},
        {"mixer.channel.assign", {{"exe", "spotify.exe"}}, "missing \"channel\" (game, chat, media, aux, or null to take the app out)"},
        {"ducking.set", {{"rule", 5}}, "rule: invalid type: integer `5`, expected struct DuckRule"},
    };
    for (const auto& c : refused) {
        auto r = run(c.name, c.args);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
        EXPECT_EQ(r.error().status, 400);
    }
    // A null output counts as a change, back to the default, so it is not refused as nothing to
    // change.
    EXPECT_TRUE(run("mixer.channel", {{"id", "game"}, {"output", nullptr}}));
    // Floats just above 1 are about 1.2e-7 apart, so 1.00000001 rounds to exactly 1 and passes,
    // while 1.01 stays above the limit and is refused.
    auto v = run("mixer.app.volume", {{"exe", "spotify.exe"}, {"volume", 1.00000001}});
    ASSERT_TRUE(v) << v.error().message;
    // An id that is not text is taken as no id and selects the default output.
    EXPECT_TRUE(run("mixer.output", {{"id", 5}}).value()["output"].is_null());
    EXPECT_TRUE(run("mixer.channel.assign", {{"exe", "spotify.exe"}, {"channel", nullptr}}).value()["channels"]["apps"]["spotify.exe"]["channel"].is_null());
    EXPECT_EQ(run("ducking.presets", json::object()).value().size(), 3u);
    EXPECT_EQ(run("ducking.preset.apply", {{"name", "soundboard over everything"}}).value()["rules"].size(), 1u);
    ASSERT_TRUE(run("scene.save", {{"name", "Api"}}));
    EXPECT_EQ(run("scene.list", json::object()).value()[0]["name"], "Api");
    EXPECT_TRUE(run("scene.apply", {{"name", "api"}}).value().contains("state"));
    EXPECT_TRUE(run("scene.delete", {{"name", "Api"}}).value().is_null());

    // Comes last because the mixer does not start again in this test. A stopped mixer answers 503,
    // apart from the 400 for bad arguments, while the preset list still works since it needs no
    // running mixer.
    shared->stop();
    auto gone = run("mixer.state", json::object());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().status, 503);
    EXPECT_EQ(gone.error().message, "the Speakers mixer is not running in this process");
    EXPECT_TRUE(run("ducking.presets", json::object()));
}

}  // namespace
}  // namespace bnk::test

// The mixer thread's record on a scripted simulated machine: requests, ticks, channels,
// the application list, outputs, ducking on real sessions and the restore file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "fixture.hpp"
#include "mixer/apps/classify.hpp"
#include "mixer/ducking/ducking.hpp"
#include "mixer/files.hpp"
#include "engine/output/cells.hpp"

namespace bnk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace mixer::req;
using mixer::ChannelPatch;

constexpr const char* kDiscord = "C:\\Users\\me\\AppData\\Local\\Discord\\app-1.0\\Discord.exe";
constexpr const char* kSpotify = "C:\\Users\\me\\AppData\\Roaming\\Spotify\\Spotify.exe";
constexpr const char* kGame = "D:\\SteamLibrary\\steamapps\\common\\Hollow\\hollow.exe";

float gain(float db) { return std::pow(10.0f, -db / 20.0f); }

// The patch names the volume alone; the channel's mute and other settings stay as they are.
ChannelPatch volume_patch(float v) {
    ChannelPatch p;
    p.volume = v;
    return p;
}

// Reads the whole file as bytes. A file that cannot be opened comes back as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// With attack, release and hold at 0 the duck has no ramp to wait for, so the tests can expect the
// full cut within a few ticks. The simulated tones of 0.5 peak near -6 dB, well above the
// threshold of -40. The id is left empty, and the mixer gives one when the rule is sent.
mixer::DuckRule discord_over_everything(float amount = 12) {
    mixer::DuckRule r;
    r.trigger = mixer::DuckTrigger::App;
    r.priorityExe = "discord.exe";
    r.amountDb = amount;
    r.thresholdDb = -40;
    r.attackMs = 0;
    r.releaseMs = 0;
    r.holdMs = 0;
    return r;
}

using MixerState_ = MixerFixture;

TEST_F(MixerState_, VolumeLawInAChannelAndTheChatMix) {
    play(100, kDiscord);
    play(200, kGame);
    start();
    EXPECT_TRUE(logged("mixer: discord.exe joined the chat channel"));
    EXPECT_TRUE(logged("mixer: hollow.exe joined the game channel"));
    ASSERT_EQ(st->channels.apps.at("discord.exe").channel, "chat");
    EXPECT_EQ(st->channels.apps.at("discord.exe").trim, 1.0f);
    EXPECT_TRUE(fs::exists(dir.path() / "channels.json"));

    ASSERT_EQ(error_of(SetChannel{"chat", volume_patch(0.8f)}), "");
    EXPECT_TRUE(logged("mixer: chat channel updated (1 live app(s))"));
    // The app joined with a trim of 1.0, so the channel's 0.8 reaches the machine unchanged.
    EXPECT_FLOAT_EQ(machine_volume(100), 0.8f);
    // The app's volume becomes its trim inside the channel: 0.5 at 0.8 is 0.625.
    ASSERT_EQ(error_of(SetAppVolume{"discord.exe", 0.5f}), "");
    EXPECT_FLOAT_EQ(st->channels.apps.at("discord.exe").trim, 0.625f);
    EXPECT_FLOAT_EQ(machine_volume(100), 0.5f);
    // A volume (a dial sends many) reaches channels.json a moment later, not at once.
    EXPECT_EQ(read_file(dir.path() / "channels.json").find("\"trim\": 0.625"), std::string::npos);
    // No time has passed since the request, so this save still holds the change back. After
    // another 250 ms the same call writes it.
    mixer::save_waiting_channels_config(*st);
    EXPECT_EQ(read_file(dir.path() / "channels.json").find("\"trim\": 0.625"), std::string::npos);
    advance(250ms);
    mixer::save_waiting_channels_config(*st);
    EXPECT_NE(read_file(dir.path() / "channels.json").find("\"trim\": 0.625"), std::string::npos);
    // The channel caps it.
    ASSERT_EQ(error_of(SetAppVolume{"discord.exe", 0.9f}), "");
    // 0.9 in a channel at 0.8 would need a trim of 1.125. The trim stops at 1.0, and the app ends
    // at the channel's 0.8.
    EXPECT_FLOAT_EQ(st->channels.apps.at("discord.exe").trim, 1.0f);
    EXPECT_FLOAT_EQ(machine_volume(100), 0.8f);

    struct Mix {
        float mix, game, chat;
    };
    // A positive mix lowers the game side and a negative one the chat side, each by its distance
    // from 0: at -0.25 chat gets 0.8 * 0.75 = 0.6 while the game stays at 1.0. The last case
    // returns to 0, so the steps below start from a centred mix.
    for (const Mix m : {Mix{0.5f, 0.5f, 0.8f}, Mix{-0.25f, 1.0f, 0.6f}, Mix{1.0f, 0.0f, 0.8f}, Mix{0.0f, 1.0f, 0.8f}}) {
        SCOPED_TRACE(m.mix);
        ASSERT_EQ(error_of(SetChatMix{m.mix}), "");
        EXPECT_NEAR(machine_volume(200), m.game, 1e-6);
        EXPECT_NEAR(machine_volume(100), m.chat, 1e-6);
        // Even at a mix of 1.0, where the game's volume is 0, its mute stays off: the mix works
        // through the volume alone.
        EXPECT_FALSE(machine_mute(200));
    }

    // Steps round to thousandths and stay in range; unknown channels are refused.
    ASSERT_EQ(error_of(SetChannel{"game", volume_patch(0.98f)}), "");
    // 0.98 + 0.05 would be 1.03 and is held at 1.0.
    ASSERT_EQ(error_of(StepChannelVolume{"game", 0.05f}), "");
    EXPECT_EQ(st->channels.channels[0].volume, 1.0f);
    ASSERT_EQ(error_of(SetChannel{"game", volume_patch(0.1234f)}), "");
    // 0.1234 + 0.05 is 0.1734, which is stored as 0.173.
    ASSERT_EQ(error_of(StepChannelVolume{"game", 0.05f}), "");
    EXPECT_FLOAT_EQ(st->channels.channels[0].volume, 0.173f);
    ASSERT_EQ(error_of(SetChatMix{-0.9f}), "");
    // -0.9 - 0.3 would be -1.2 and is held at -1.0.
    ASSERT_EQ(error_of(StepChatMix{-0.3f}), "");
    EXPECT_EQ(st->channels.chatMix, -1.0f);
    EXPECT_EQ(error_of(ToggleChannelMute{"voice"}), "no channel \"voice\"");
    EXPECT_EQ(error_of(SetChannel{"game", volume_patch(1.5f)}), "volume must be 0..1, got 1.5");
    // The refused 1.5 left the earlier volume in place: a value sent out of range is an error,
    // while a step that overshoots is held at the end.
    EXPECT_FLOAT_EQ(st->channels.channels[0].volume, 0.173f);
    ASSERT_EQ(error_of(ToggleChannelMute{"game"}), "");
    EXPECT_TRUE(machine_mute(200));
}

TEST_F(MixerState_, AssignmentsMoveTrimAndMute) {
    play(100, kSpotify);
    play(300, "C:\\Tools\\thing.exe");
    load();
    EXPECT_FALSE(st->channels.apps.contains("thing.exe"));  // not recognised, no channel
    // The volume is changed on the machine and not through the mixer, so a tick is needed to bring
    // 0.3 into the record before the assignment works with it.
    set_machine_volume(300, 0.3f);
    mixer::mixer_tick(*st);
    ASSERT_EQ(error_of(SetChannel{"chat", volume_patch(0.6f)}), "");
    ASSERT_EQ(error_of(AssignApp{"thing.exe", "chat"}), "");
    // The trim is worked out so that joining does not change what is heard: 0.3 in a channel at
    // 0.6 gives 0.3 / 0.6 = 0.5, and 0.5 * 0.6 is 0.3 again.
    EXPECT_FLOAT_EQ(st->channels.apps.at("thing.exe").trim, 0.5f);
    EXPECT_FLOAT_EQ(machine_volume(300), 0.3f);
    ChannelPatch mute;
    mute.mute = true;
    ASSERT_EQ(error_of(SetChannel{"chat", mute}), "");
    EXPECT_TRUE(machine_mute(300));
    // Out of a muted channel into one that is not: unmuted.
    ASSERT_EQ(error_of(AssignApp{"thing.exe", "media"}), "");
    EXPECT_FALSE(machine_mute(300));
    ASSERT_EQ(error_of(AssignApp{"thing.exe", "chat"}), "");
    EXPECT_TRUE(machine_mute(300));
    ASSERT_EQ(error_of(AssignApp{"thing.exe", std::nullopt}), "");
    EXPECT_FALSE(machine_mute(300));
    // The entry stays, with no channel and the trim back at 1.0. A stored "no channel" is the
    // user's choice, and it keeps the app from being placed again by the built-in tables.
    EXPECT_EQ(st->channels.apps.at("thing.exe"), (mixer::AppAssign{std::nullopt, 1.0f}));
    EXPECT_TRUE(logged("mixer: thing.exe -> no channel"));
    // With the channel at 0 an assignment keeps the old trim.
    ASSERT_EQ(error_of(SetChannel{"media", volume_patch(0.0f)}), "");
    // Set directly in the record to give the check a value of its own. A volume of 0 cannot be
    // divided by, so no new trim can be worked out and 0.7 has to survive.
    st->channels.apps["thing.exe"].trim = 0.7f;
    ASSERT_EQ(error_of(AssignApp{"thing.exe", "media"}), "");
    EXPECT_FLOAT_EQ(st->channels.apps.at("thing.exe").trim, 0.7f);
}

TEST(MixerClassify, ChannelsByNameAndPath) {
    struct Case {
        const char* key;
        std::optional<std::string> path;
        std::optional<std::string> channel;
        // What the stream says it plays; empty when it says nothing.
        const char* role = "";
    };
    // The Windows rows show that a game library is found by its folder, whatever the case or the
    // kind of slash, and that launchers and helpers inside such folders get no channel. The system
    // sounds get none either, even when their stream states the game role.
    const std::vector<Case> cases = {
        {"discord.exe", std::nullopt, "chat"},
        // Linux: names in either form, apps of a shared runtime by their stream's name, a
        // library folder under the home folder, and the media role a stream states.
        {"discord", std::nullopt, "chat"},
        {"rhythmbox", std::nullopt, "media"},
        {"paplay (rhythmbox)", std::nullopt, "media"},
        {"python3 (discord)", std::nullopt, "chat"},
        {"hollow.x86_64", "/home/me/.local/share/Steam/steamapps/common/Hollow/hollow.x86_64", "game"},
        {"steam", "/home/me/.local/share/Steam/steamapps/common/x/steam", std::nullopt},
        {"blaster", "/opt/blaster/blaster", "game", "game"},
        {"player", std::nullopt, "media", "music"},
        {"firefox (youtube)", std::nullopt, "media", "video"},
        {"callme", std::nullopt, "chat", "phone"},
        {"notifier", std::nullopt, std::nullopt, "event"},
        {"discord", std::nullopt, "chat", "music"},  // a name wins over a role
        {"system sounds", std::nullopt, std::nullopt, "game"},
        {"spotify.exe", std::nullopt, "media"},
        {"system sounds", std::nullopt, std::nullopt},
        {"hollow.exe", "D:\\SteamLibrary\\steamapps\\common\\Hollow\\hollow.exe", "game"},
        {"hollow.exe", "d:/SteamLibrary/SteamApps/Common/Hollow/hollow.exe", "game"},
        {"steamwebhelper.exe", "D:\\Steam\\steamapps\\common\\x\\steamwebhelper.exe", std::nullopt},
        {"helper.exe", "C:\\Program Files\\Epic Games\\Launcher\\helper.exe", std::nullopt},
        {"valorant.exe", "C:\\Riot Games\\VALORANT\\valorant.exe", "game"},
        {"riot.exe", "C:\\Riot Games\\Riot Client\\riot.exe", std::nullopt},
        {"notes.exe", "C:\\Windows\\notes.exe", std::nullopt},
        {"notes.exe", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.path.value_or("-"));
        EXPECT_EQ(mixer::classify_app(c.key, c.path, c.role), c.channel);
    }
    // The source belongs to the whole process, not to this test. A name it lists counts as a game
    // even without a path, and "notes" matches the listed "notes.exe".
    mixer::set_known_games_source([] { return std::vector<std::string>{"notes.exe"}; });
    EXPECT_EQ(mixer::classify_app("notes.exe", std::nullopt), "game");
    EXPECT_EQ(mixer::classify_app("notes", std::nullopt), "game");
    // Takes the source away again, or later tests would still see notes.exe as a game.
    mixer::set_known_games_source(nullptr);
}

// Wine's loader plays for the Windows program it runs: the row is that program, and the
// built-in tables place it.
TEST_F(MixerState_, AWindowsProgramUnderWineIsThatProgram) {
    // The last argument is the name the stream gives, and the row's key comes from it instead of
    // the loader's path. The 0.5 is the level of the played tone, not the session's volume.
    play(400, "/usr/lib/wine/wine64-preloader", 0.5f, std::nullopt, "Discord.exe");
    start();
    auto s = snapshot();
    // The key is the program's file name in lower case, the same form a Windows machine gives, so
    // stored assignments match it.
    ASSERT_NE(app(s, "discord.exe"), nullptr);
    EXPECT_EQ(st->channels.apps.at("discord.exe").channel, std::optional<std::string>("chat"));
}

// On the machine: a player and a game that only their streams' roles place, and a player
// that plays through a sound server's command-line player, join their channels when they
// first play.
TEST_F(MixerState_, AppsJoinTheChannelsTheirStreamsRolesAndNamesSay) {
    // The roles are set before the mixer starts, because an app is placed when it is first seen.
    audio.set_session_role(play(600, "/usr/lib/tunes/tunes"), "music");
    audio.set_session_role(play(601, "/opt/blaster/blaster"), "game");
    play(602, "/usr/bin/paplay", 0.5f, std::nullopt, "Rhythmbox");
    play(603, "/usr/bin/editor");
    start();
    EXPECT_EQ(st->channels.apps.at("tunes").channel, std::optional<std::string>("media"));
    EXPECT_EQ(st->channels.apps.at("blaster").channel, std::optional<std::string>("game"));
    EXPECT_EQ(st->channels.apps.at("paplay (rhythmbox)").channel, std::optional<std::string>("media"));
    // An app that neither name, path nor role places gets no entry at all, unlike one the user
    // took out of its channel.
    EXPECT_FALSE(st->channels.apps.contains("editor"));
    EXPECT_TRUE(logged("mixer: blaster joined the game channel"));
}

TEST_F(MixerState_, AnAssignedAppGetsItsChannelAppliedEachTimeItShowsUp) {
    // Written to disk before the start, so the mixer finds these assignments as if from an earlier
    // run. Index 1 is the chat channel.
    mixer::ChannelsConfig c = mixer::default_channels();
    c.channels[1].volume = 0.5f;
    c.channels[1].mute = true;
    c.apps["zoom.exe"] = {"chat", 0.8f};
    c.apps["spotify.exe"] = {std::nullopt, 1.0f};  // the user chose no channel
    ASSERT_TRUE(mixer::save_channels_file(paths().channels_config, c));
    play(100, "C:\\Zoom\\zoom.exe");
    play(200, kSpotify);
    start();
    // Channel 0.5 times trim 0.8 is 0.4.
    EXPECT_FLOAT_EQ(machine_volume(100), 0.4f);
    EXPECT_TRUE(machine_mute(100));
    EXPECT_EQ(st->channels.apps.at("spotify.exe").channel, std::nullopt);
    // Changed behind the mixer's back while playing: not applied again.
    set_machine_volume(100, 1.0f);
    // Longer than the one second between refreshes, so the mixer has seen the session again and
    // still left its volume alone.
    run_ticks(1100ms);
    EXPECT_FLOAT_EQ(machine_volume(100), 1.0f);
    // Gone and back: applied again.
    audio.exit_process(100);
    // The mixer has to notice that the old process is gone before the app returns; the new process
    // then counts as showing up anew.
    run_ticks(1100ms);
    play(101, "C:\\Zoom\\zoom.exe");
    run_ticks(1100ms);
    EXPECT_FLOAT_EQ(machine_volume(101), 0.4f);
}

// Apps under one runtime's executable are rows of their own, named from their streams.
// What the user sets for one comes back at its next launch, in a later run of the program
// too, and leaves the other apps alone; a channel takes over an app's volume, "default"
// forgets its output. An assignment stored under the bare executable still holds for its
// apps.
TEST_F(MixerState_, AnAppsOwnVolumeAndOutputComeBackAtItsNextLaunch) {
    const std::string py = "/usr/bin/python3";
    mixer::ChannelsConfig c = mixer::default_channels();
    // Index 2 is the media channel. Apps in it with a trim of 1.0 play at 0.5.
    c.channels[2].volume = 0.5f;
    c.apps["python3"] = {"media", 1.0f};
    ASSERT_TRUE(mixer::save_channels_file(paths().channels_config, c));
    play(300, py, 0.5f, std::nullopt, "Calibre");
    play(301, py, 0.5f, std::nullopt, "Anki");
    play(302, py);
    start();
    auto s = snapshot();
    // Three processes share one executable. Two rows take the name of their stream in brackets;
    // the process without a stream name keeps the bare key. Each row holds one process and takes
    // over the channel stored for "python3".
    for (const char* row : {"python3 (calibre)", "python3 (anki)", "python3"}) {
        const auto* a = app(s, row);
        ASSERT_NE(a, nullptr) << row;
        EXPECT_EQ(a->pids.size(), 1u) << row;
        EXPECT_EQ(st->channels.apps.at(row).channel, std::optional<std::string>("media")) << row;
    }
    EXPECT_FLOAT_EQ(machine_volume(301), 0.5f);

    // Calibre leaves the channel, and gets a volume and an output of its own.
    ASSERT_EQ(error_of(AssignApp{"python3 (calibre)", std::nullopt}), "");
    ASSERT_EQ(error_of(SetAppVolume{"python3 (calibre)", 0.3f}), "");
    ASSERT_EQ(error_of(SetAppOutput{"python3 (calibre)", kHeadset}), "");
    audio.exit_process(300);
    run_ticks(1100ms);
    // Builds a new record from the files, which stands for the next run of the program. What holds
    // after this was read from disk.
    load();
    play(310, py, 0.5f, std::nullopt, "Calibre");
    run_ticks(2100ms);
    EXPECT_FLOAT_EQ(machine_volume(310), 0.3f);
    s = snapshot();
    ASSERT_NE(app(s, "python3 (calibre)"), nullptr);
    EXPECT_EQ(app(s, "python3 (calibre)")->sessions.at(0).endpointId, kHeadset);
    EXPECT_EQ(app(s, "python3 (anki)")->sessions.at(0).endpointId, kSpeakers);
    // Anki kept the media channel's 0.5, untouched by what was set for Calibre under the same
    // executable.
    EXPECT_FLOAT_EQ(machine_volume(301), 0.5f);

    // Back to the default output, and into a channel: nothing of its own is kept.
    ASSERT_EQ(error_of(SetAppOutput{"python3 (calibre)", "default"}), "");
    ASSERT_EQ(error_of(AssignApp{"python3 (calibre)", std::string("media")}), "");
    // In the media channel at 0.5 this is kept as a trim of 0.4 / 0.5 = 0.8, so the app needs no
    // volume of its own in the mixer's file.
    ASSERT_EQ(error_of(SetAppVolume{"python3 (calibre)", 0.4f}), "");
    EXPECT_EQ(st->config.apps.count("python3 (calibre)"), 0u);
    // The name must be gone from the file too, or the old volume and output would return at the
    // next launch.
    EXPECT_EQ(read_file(paths().mixer_config).find("calibre"), std::string::npos);
}

TEST_F(MixerState_, SessionsAgeOutTenSecondsAfterTheyAreGone) {
    play(100, kSpotify);
    load();
    run_ticks(200ms);
    ASSERT_NE(app(snapshot(), "spotify.exe"), nullptr);
    // The tone of 0.5 peaks near -6 dB; -7 leaves a little room.
    EXPECT_GT(app(snapshot(), "spotify.exe")->peakDb, -7.0f);
    audio.exit_process(100);
    run_ticks(1000ms);
    auto s = snapshot();
    const auto* a = app(s, "spotify.exe");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->state, "expired");
    // The bottom of the meter: a row that stays in the list after its app has quit must not show
    // the last level it had.
    EXPECT_EQ(a->peakDb, -60.0f);
    ASSERT_TRUE(a->goneForMs);
    // The later age is compared with this one and not with a fixed number, since the count depends
    // on when the mixer noticed the exit.
    const auto first = *a->goneForMs;
    EXPECT_EQ(a->sessions.at(0).state, "expired");
    run_ticks(2000ms);
    EXPECT_GE(*app(snapshot(), "spotify.exe")->goneForMs, first + 2000);
    // By now 11.5 seconds have passed since the exit. That is beyond the ten seconds even when the
    // mixer noticed it a whole refresh late.
    run_ticks(8500ms);
    EXPECT_EQ(app(snapshot(), "spotify.exe"), nullptr);
}

TEST_F(MixerState_, TheAppList) {
    play(100, kSpotify);
    play(101, kSpotify, 0.5f, kHeadset);
    audio.add_system_sounds(kSpeakers);
    play(300, "C:\\x\\quiet.exe");
    load();
    ASSERT_EQ(error_of(SetAppOutput{"spotify.exe", kHeadset}), "");
    // Both processes are routed to the headset; one routed back makes a mix.
    for (auto role : {platform::Role::Console, platform::Role::Multimedia, platform::Role::Communications})
        ASSERT_TRUE(st->policy.iface->set_persisted_default_endpoint(100, platform::Flow::Render, role, std::nullopt));
    run_ticks(1100ms);
    auto s = snapshot();
    ASSERT_GE(s.apps.size(), 3u);
    const auto* sp = app(s, "spotify.exe");
    EXPECT_EQ(sp->pids, (std::vector<std::uint32_t>{100, 101}));
    EXPECT_EQ(sp->output.target, "mixed");
    EXPECT_TRUE(sp->touched);
    // The system sounds come last in the list, although they were added before quiet.exe.
    EXPECT_EQ(s.apps.back().exe, "system sounds");
    EXPECT_EQ(s.apps.back().name, "System sounds");
    EXPECT_EQ(s.apps.back().output.target, "default");

    struct Touch {
        float volume;
        bool touched;
    };
    // A volume just below 1 still counts as untouched: 0.996 does, 0.99 does not. Without this
    // margin, a rounding in the system's volume would mark an app as changed by the user.
    for (const Touch t : {Touch{0.996f, false}, Touch{0.99f, true}}) {
        set_machine_volume(300, t.volume);
        mixer::mixer_tick(*st);
        EXPECT_EQ(app(snapshot(), "quiet.exe")->touched, t.touched) << t.volume;
    }
    // A name made from the key loses its ".exe" and gets a capital first letter. A resource
    // reference starting with "@" and a blank name are passed over in favour of the key. A key
    // that is nothing but ".exe" stays whole, or the row would have no name.
    EXPECT_EQ(mixer::app_display_name("league of legends.exe", "", false), "League of legends");
    EXPECT_EQ(mixer::app_display_name("foo.exe", "@%SystemRoot%\\x.dll,-1", false), "Foo");
    EXPECT_EQ(mixer::app_display_name("foo.exe", "   ", false), "Foo");
    EXPECT_EQ(mixer::app_display_name(".exe", "", false), ".exe");
    // 0.0005 is about -66 dB and is held at the bottom of the meter, -60.
    EXPECT_EQ(mixer::peak_db(0.0005f), -60.0f);
    EXPECT_NEAR(mixer::peak_db(0.5f), -6.0206f, 1e-3);
}

// Sessions that no process or executable ties together are apps of their own: streams
// without a process each, and a shared player by the name each stream gives.
TEST_F(MixerState_, SessionsWithoutAProcessOrOfASharedPlayerAreAppsOfTheirOwn) {
    // Process id 0 stands for a stream with no process behind it. Two of these share the id, so
    // the rows can be told apart by their sessions and names but not by the process.
    audio.play(0, platform::sim::sine_source(1000.0, 0.5f), std::nullopt, "Loopback");
    audio.play(0, platform::sim::sine_source(1000.0, 0.5f), std::nullopt, "Echo cancel");
    play(500, "/usr/bin/paplay", 0.5f, std::nullopt, "Room voice");
    play(501, "/usr/bin/paplay", 0.5f, std::nullopt, "Spotify");
    load();
    auto s = snapshot();
    std::vector<std::string> names, none;
    for (const auto& a : s.apps) {
        names.push_back(a.name);
        // Keeps the keys as the mixer made them. The requests below use such a key to reach one of
        // the two rows.
        if (a.exe.starts_with("pid 0")) none.push_back(a.exe);
    }
    for (const char* n : {"Loopback", "Echo cancel", "Room voice", "Spotify"})
        EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
    ASSERT_EQ(none.size(), 2u);
    // Equal keys would make a request for one row move the other as well.
    EXPECT_NE(none[0], none[1]);
    EXPECT_NE(app(s, "paplay (room voice)"), nullptr);
    EXPECT_NE(app(s, "paplay (spotify)"), nullptr);
    // One of them turned down moves that one only.
    ASSERT_EQ(error_of(SetAppVolume{none[0], 0.25f}), "");
    mixer::mixer_tick(*st);
    std::vector<float> volumes;
    for (const auto& a : snapshot().apps)
        if (a.exe.starts_with("pid 0")) volumes.push_back(a.volume);
    // Sorted because the order of the two rows does not matter here: one is at 0.25 and the other
    // still at 1.0.
    std::sort(volumes.begin(), volumes.end());
    EXPECT_EQ(volumes, (std::vector<float>{0.25f, 1.0f}));
}

TEST_F(MixerState_, OutputsEndpointsAndPins) {
    play(100, kSpotify);
    play(200, kGame, 0.5f, kSpeakers);  // opened on a fixed device: it will not follow a move
    audio.add_system_sounds(kSpeakers);
    load();

    // The system sounds belong to no app whose output could be moved, so even "default" is
    // refused.
    EXPECT_EQ(error_of(SetAppOutput{"system sounds", "default"}),
              "system sounds follow the system default output; change it in the system's sound settings");
    // The word "default" must be in lower case. "Default" is looked up as a device name and not
    // found. Spaces around the word are allowed, as the request further down shows.
    EXPECT_EQ(error_of(SetAppOutput{"spotify.exe", "Default"}), "no output device with id or name \"Default\"");
    EXPECT_EQ(error_of(SetAppOutput{"vlc.exe", kHeadset}), "Vlc is not running; start it and it appears here");
    ASSERT_EQ(error_of(SetAppOutput{"spotify.exe", "Headset (USB Audio)"}), "");
    EXPECT_TRUE(logged("mixer: spotify.exe (1 process(es)) output -> Headset (USB Audio)"));
    ASSERT_EQ(error_of(SetAppOutput{"hollow.exe", kHeadset}), "");
    // Gives the streams time to move before the mixer judges them. Spotify's stream is then on the
    // headset, while the game's is still where it was opened and is reported as needing a restart.
    run_ticks(2100ms);
    auto s = snapshot();
    EXPECT_EQ(app(s, "spotify.exe")->output.target, "endpoint");
    EXPECT_EQ(app(s, "spotify.exe")->sessions.at(0).endpointId, kHeadset);
    EXPECT_FALSE(app(s, "spotify.exe")->restartNeeded);
    EXPECT_TRUE(app(s, "hollow.exe")->restartNeeded);
    EXPECT_TRUE(logged("mixer: hollow.exe's stream did not move to the new output; it takes effect when the app restarts"));
    ASSERT_EQ(error_of(SetAppOutput{"spotify.exe", "  default "}), "");
    EXPECT_TRUE(logged("mixer: spotify.exe (1 process(es)) output -> system default"));

    // Endpoint volumes have their own wording for a value out of range, different from the one for
    // channels.
    EXPECT_EQ(error_of(SetEndpointVolume{kHeadset, 1.5f}), "volume must be between 0 and 1 (got 1.5)");
    EXPECT_EQ(error_of(SetEndpointVolume{" ", 0.5f}), "no output device was given");
    EXPECT_EQ(error_of(SetEndpointMute{"Nope", true}), "no output device with id or name \"Nope\"");
    ASSERT_EQ(error_of(SetEndpointVolume{"Headset (USB Audio)", 0.25f}), "");
    EXPECT_TRUE(logged("mixer: Headset (USB Audio) master volume -> 25 %"));
    ASSERT_EQ(error_of(SetEndpointMute{kHeadset, true}), "");
    // Read from the simulated machine through an enumerator of its own, so the check does not rest
    // on what the mixer believes it wrote.
    auto en = audio.create_enumerator();
    auto vol = *(*(*en)->device(kHeadset))->activate_endpoint_volume();
    EXPECT_FLOAT_EQ(*vol->volume(), 0.25f);
    EXPECT_TRUE(*vol->mute());

    EXPECT_EQ(error_of(PinApp{"  ", true}), "no app was given");
    ASSERT_EQ(error_of(PinApp{"zoom.exe", true}), "");
    // Pinning twice leaves one entry. Spotify is pinned last and still comes first, so the list is
    // kept sorted.
    ASSERT_EQ(error_of(PinApp{"zoom.exe", true}), "");
    ASSERT_EQ(error_of(PinApp{"spotify.exe", true}), "");
    EXPECT_EQ(st->config.pinned, (std::vector<std::string>{"spotify.exe", "zoom.exe"}));
    s = snapshot();
    const auto* z = app(s, "zoom.exe");
    ASSERT_NE(z, nullptr);
    // A pinned app that is not running has a row with a state of its own, a name made from the
    // key, and no sign of being touched.
    EXPECT_EQ(z->state, "pinned");
    EXPECT_EQ(z->name, "Zoom");
    EXPECT_FALSE(z->touched);
    EXPECT_TRUE(app(s, "spotify.exe")->pinned);
    EXPECT_NE(read_file(paths().mixer_config).find("zoom.exe"), std::string::npos);

    ASSERT_EQ(error_of(SelectOutput{"Headset (USB Audio)"}), "");
    // The request gave the device's name; its id is what gets stored.
    EXPECT_EQ(st->config.output, kHeadset);
    ASSERT_EQ(error_of(SetDefaultOutput{"Headset (USB Audio)"}), "");
    // Making a device the system default clears the chosen output, so the mixer follows the
    // default from here on. The default for communications stays with the speakers.
    EXPECT_EQ(st->config.output, std::nullopt);
    EXPECT_EQ(st->defaultRender, kHeadset);
    EXPECT_EQ(st->defaultCommunications, kSpeakers);
}

TEST_F(MixerState_, WithoutPerAppRoutingOutputsAreRefused) {
    // Set before loading, because the mixer asks for the routing interface when its record is
    // built. The reason it gets there is logged, returned to requests and shown in the state.
    audio.set_fault(platform::sim::SimFault::AppPolicy, true);
    play(100, kSpotify);
    load();
    EXPECT_TRUE(logged("mixer: per-app output routing unavailable: No such interface supported"));
    EXPECT_EQ(error_of(SetAppOutput{"spotify.exe", kHeadset}), "No such interface supported");
    auto s = snapshot();
    EXPECT_FALSE(s.policyAvailable);
    EXPECT_EQ(s.policyError, "No such interface supported");
}

TEST_F(MixerState_, AFailedVolumeWriteKeepsTheTrim) {
    mixer::ChannelsConfig c = mixer::default_channels();
    c.apps["discord.exe"] = {"chat", 0.5f};
    ASSERT_TRUE(mixer::save_channels_file(paths().channels_config, c));
    // Kept to compare the whole file later: a refused volume must not change a byte of it.
    const std::string before = read_file(paths().channels_config);
    load();
    // Discord has an assignment but no session, so there is nothing to write the volume to. The
    // new trim must not be stored when that write fails, or the record would claim a volume that
    // was never set.
    EXPECT_EQ(error_of(SetAppVolume{"discord.exe", 0.9f}),
              "Discord has no audio stream open right now; the setting is applied when it plays something");
    EXPECT_EQ(st->channels.apps.at("discord.exe").trim, 0.5f);
    EXPECT_EQ(read_file(paths().channels_config), before);
}

TEST_F(MixerState_, DuckingRuleRequests) {
    load();
    // Refused rules change nothing and write nothing.
    auto bad = discord_over_everything(61);
    EXPECT_EQ(error_of(SetDuckRule{bad}), "amount must be between 0 and 60 dB");
    EXPECT_FALSE(fs::exists(paths().ducking_config));
    EXPECT_EQ(error_of(DeleteDuckRule{"x"}), "no ducking rule with id \"x\"");
    EXPECT_FALSE(fs::exists(paths().ducking_config));
    // Two rules sent without ids in the same millisecond stay two rules.
    ASSERT_EQ(error_of(SetDuckRule{discord_over_everything()}), "");
    ASSERT_EQ(error_of(SetDuckRule{discord_over_everything(6)}), "");
    ASSERT_EQ(st->ducking.rules.size(), 2u);
    EXPECT_NE(st->ducking.rules[0].id, st->ducking.rules[1].id);
    // The engine holds its own copy of the rules, so the copy is checked as well as the
    // configuration.
    EXPECT_EQ(st->engine.rules.size(), 2u);
    auto replaced = discord_over_everything(3);
    // A rule sent with a known id replaces that rule in its place; the count stays at two.
    replaced.id = st->ducking.rules[0].id;
    ASSERT_EQ(error_of(SetDuckRule{replaced}), "");
    EXPECT_EQ(st->ducking.rules[0].amountDb, 3.0f);
    ASSERT_EQ(error_of(SetDuckingEnabled{false}), "");
    // Read back from the file, since the record alone would not show that the change was saved.
    auto saved = mixer::load_ducking_config(paths().ducking_config);
    EXPECT_FALSE(saved.enabled);
    EXPECT_EQ(saved.rules.size(), 2u);
    ASSERT_EQ(error_of(DeleteDuckRule{replaced.id}), "");
    EXPECT_EQ(mixer::load_ducking_config(paths().ducking_config).rules.size(), 1u);

    // A folder that cannot be written: the request fails, the change is kept in memory
    // and shown in the state, the engine keeps its rules, and the warning comes once.
    fs::remove_all(dir.path());
    // A plain file now stands where the folder was, so creating the folder fails.
    std::ofstream(dir.path()) << "not a folder";
    clear_log();
    EXPECT_TRUE(error_of(SetDuckingEnabled{true}).starts_with("could not create "));
    EXPECT_TRUE(st->ducking.enabled);
    // The engine was turned off by the request further up and takes over new settings after a
    // successful save, so it stays off while the configuration already says on.
    EXPECT_FALSE(st->engine.enabled);
    auto s = snapshot();
    ASSERT_EQ(s.fileErrors.size(), 1u);
    EXPECT_TRUE(s.fileErrors[0].starts_with("could not create "));
    // The request fails again and says so again. What comes once is the warning in the log,
    // counted below by lines that begin with it.
    EXPECT_TRUE(error_of(SetDuckingEnabled{true}).starts_with("could not create "));
    int warnings = 0;
    for (const auto& l : log_lines()) warnings += l.find("WARN brannock_lib::mixer: mixer: could not create") == 0;
    EXPECT_EQ(warnings, 1);
    fs::remove(dir.path());
    fs::create_directories(dir.path());
    // A successful save clears the error shown in the state.
    ASSERT_EQ(error_of(SetDuckingEnabled{true}), "");
    EXPECT_TRUE(snapshot().fileErrors.empty());
}

class MixerDucks : public MixerFixture {
protected:
    // Discord talking over Spotify held at 0.8 by a rule of 12 dB.
    void duck_spotify() {
        // Each test calls this first. The media channel gets its 0.8 before the rule is sent, so
        // the duck starts from 0.8 and the machine ends near 0.8 * 0.251 = 0.201.
        play(100, kDiscord);
        play(200, kSpotify);
        start();
        ASSERT_EQ(error_of(SetChannel{"media", volume_patch(0.8f)}), "");
        ASSERT_EQ(error_of(SetDuckRule{discord_over_everything()}), "");
        run_ticks(200ms);
        ASSERT_NEAR(machine_volume(200), 0.8f * gain(12), 1e-4);
    }
};

TEST_F(MixerDucks, ADuckOnRealSessionsIsMirroredInTheRestoreFile) {
    duck_spotify();
    auto s = snapshot();
    const auto* sp = app(s, "spotify.exe");
    // The state shows the volume the user chose, not the lowered one on the machine; the cut is
    // shown beside it in decibels.
    EXPECT_FLOAT_EQ(sp->volume, 0.8f);
    EXPECT_FLOAT_EQ(sp->duckedDb, 12.0f);
    EXPECT_TRUE(sp->touched);
    ASSERT_EQ(s.ducks.size(), 1u);
    EXPECT_EQ(s.ducks[0].targetExe, "spotify.exe");
    EXPECT_EQ(s.ducks[0].via, "session");
    EXPECT_EQ(s.ducks[0].trigger, "app");

    auto file = mixer::load_ducking_restore(paths().ducking_restore);
    ASSERT_EQ(file.entries.size(), 1u);
    EXPECT_EQ(file.entries[0].exe, "spotify.exe");
    EXPECT_FLOAT_EQ(file.entries[0].userVolume, 0.8f);
    // The floor lies 0.01 under the ducked volume, here about 0.191. The next run uses it to tell
    // a volume left by the duck from one set lower by the user.
    EXPECT_NEAR(file.entries[0].floor, 0.8f * gain(12) - 0.01f, 1e-5);
    EXPECT_EQ(file.entries[0].savedAt, st->unix_s());
    // A held duck does not rewrite the file.
    const auto written = fs::last_write_time(paths().ducking_restore);
    // The file's time is moved back an hour, so that even a rewrite within the same second would
    // show.
    fs::last_write_time(paths().ducking_restore, written - 1h);
    run_ticks(500ms);
    EXPECT_EQ(fs::last_write_time(paths().ducking_restore), written - 1h);

    // A volume set through the mixer during the duck is written turned down.
    ASSERT_EQ(error_of(SetAppVolume{"spotify.exe", 0.5f}), "");
    // 0.5 * 0.251 is about 0.126. The duck stays on, and the state shows the chosen 0.5.
    EXPECT_NEAR(machine_volume(200), 0.5f * gain(12), 1e-4);
    EXPECT_FLOAT_EQ(app(snapshot(), "spotify.exe")->volume, 0.5f);

    // The exit restore: everything back, the engine off, the file gone.
    auto r = request(RestoreDuckedOnExit{});
    EXPECT_TRUE(std::holds_alternative<mixer::reply::State>(r));
    EXPECT_FLOAT_EQ(machine_volume(200), 0.5f);
    EXPECT_TRUE(logged("mixer: restoring 1 ducked app(s) on exit"));
    EXPECT_FALSE(fs::exists(paths().ducking_restore));
    // Discord is still talking. The volume must stay at 0.5, which it does because the engine was
    // turned off with the restore.
    run_ticks(200ms);
    EXPECT_FLOAT_EQ(machine_volume(200), 0.5f);
}

TEST_F(MixerDucks, AfterACrashAppsArePutBackWhenTheyPlay) {
    duck_spotify();
    // The program dies: no exit restore; the machine keeps the lowered volume.
    st.reset();
    // Without Discord no new duck starts, so the volume seen below is the one put back.
    audio.exit_process(100);
    clear_log();
    load();
    EXPECT_TRUE(logged("mixer: Brannock stopped while 1 app(s) were ducked; they are put back when they play"));
    run_ticks(100ms);
    EXPECT_FLOAT_EQ(machine_volume(200), 0.8f);
    EXPECT_TRUE(logged("mixer: spotify.exe was left ducked by the last run; put back at 80 %"));
    // The state lists the app as put back, so the user can be told about it.
    EXPECT_EQ(snapshot().restored, (std::vector<std::string>{"spotify.exe"}));
    EXPECT_FALSE(fs::exists(paths().ducking_restore));
}

// An entry is acted on when the app's volume lies between the stored floor and the user's volume.
// 0.1 lies under the floor of 0.19, so someone set it lower and it is left alone; 0.8 is already
// right. Both entries are dropped. An app that does not play cannot be judged, so its entry waits
// in the file.
TEST_F(MixerDucks, LeftoversThatNeedNothingAreDroppedAndOthersWait) {
    struct Case {
        const char* name;
        float volume;  // the app's volume when it plays again; negative: it does not play
        float after;
        bool stays;
    };
    std::uint32_t pid = 500;
    for (const Case c : {Case{"set lower meanwhile", 0.1f, 0.1f, false}, Case{"back already", 0.8f, 0.8f, false},
                         Case{"not playing", -1.0f, -1.0f, true}}) {
        SCOPED_TRACE(c.name);
        // A fresh process id for each round, so no session of an earlier case is taken for this
        // one.
        ++pid;
        // The values are the app, the volume to return to, the floor and the time of saving.
        mixer::DuckingRestore file{{{"spotify.exe", 0.8f, 0.19f, 0}}};
        ASSERT_TRUE(mixer::write_mixer_file(paths().ducking_restore, mixer::ducking_restore_text(file)));
        if (c.volume >= 0) {
            play(pid, kSpotify);
            set_machine_volume(pid, c.volume);
        }
        load();
        run_ticks(100ms);
        if (c.volume >= 0) {
            EXPECT_FLOAT_EQ(machine_volume(pid), c.after);
        }
        EXPECT_EQ(fs::exists(paths().ducking_restore), c.stays);
        // None of the three cases put a volume back, so the state names no app.
        EXPECT_TRUE(snapshot().restored.empty());
        // Ends the app, or the last case would find it still playing.
        if (c.volume >= 0) audio.exit_process(pid);
    }
}

TEST_F(MixerDucks, AnAppThatQuitsWhileDuckedGetsItsVolumeBackWhenItReturns) {
    duck_spotify();
    audio.exit_process(200);
    // Long enough for a refresh to notice the exit. The engine then forgets the app, while the
    // file still holds its volume.
    run_ticks(1100ms);
    EXPECT_FALSE(st->engine.duckedApps.contains("spotify.exe"));
    // Still remembered in the file.
    auto file = mixer::load_ducking_restore(paths().ducking_restore);
    ASSERT_EQ(file.entries.size(), 1u);
    EXPECT_FLOAT_EQ(file.entries[0].userVolume, 0.8f);
    // It returns at the lowered volume the system kept for it, while Discord is quiet.
    audio.exit_process(100);
    play(201, kSpotify);
    // About 0.201, just above the stored floor of about 0.191, so it is recognised as the duck's
    // own volume and put back.
    set_machine_volume(201, 0.8f * gain(12));
    run_ticks(1100ms);
    EXPECT_FLOAT_EQ(machine_volume(201), 0.8f);
    EXPECT_FALSE(fs::exists(paths().ducking_restore));
}

TEST_F(MixerDucks, DucksThroughTheSpeakersChainLeaveSessionsAlone) {
    play(100, kDiscord);
    // Both targets play on the headset, the device named below as the one the speakers chain plays
    // to. One cut in the chain then reaches both.
    play(200, kSpotify, 0.5f, kHeadset);
    play(300, kGame, 0.5f, kHeadset);
    load();
    ASSERT_EQ(error_of(SetDuckRule{discord_over_everything()}), "");
    st->speakers_source = [] { return std::optional<std::string>(kHeadset); };
    // The mixer uses the chain while its heartbeat is fresh. No chain runs in this test, so the
    // test stamps the heartbeat itself, before and after each move of the clock.
    auto keep_chain_live = [&] { engine::output::speakers_heartbeat.store(engine::output::process_stamp_ms()); };
    for (int i = 0; i < 4; ++i) {
        keep_chain_live();
        advance(50ms);
        keep_chain_live();
        mixer::mixer_tick(*st);
    }
    // The sessions stay at full volume, since the cut is made in the chain. Cutting in both places
    // would lower the apps twice.
    EXPECT_FLOAT_EQ(machine_volume(200), 1.0f);
    EXPECT_FLOAT_EQ(machine_volume(300), 1.0f);
    EXPECT_EQ(engine::output::speakers_duck_db.load(), 12.0f);
    EXPECT_EQ(snapshot().ducks.at(0).via, "speakers");
    // No session was turned down, so there is nothing for a later run to put back.
    EXPECT_FALSE(fs::exists(paths().ducking_restore));
    // The system sounds on the same device: back to session volumes.
    audio.add_system_sounds(kHeadset);
    audio.play(0, platform::sim::sine_source(440, 0.5f), kHeadset);
    // 25 ticks of 50 ms are 1250 ms, enough for one refresh to find the new session on the
    // headset. The first loop needed just 200 ms, as it had no new session to wait for.
    for (int i = 0; i < 25; ++i) {
        keep_chain_live();
        advance(50ms);
        keep_chain_live();
        mixer::mixer_tick(*st);
    }
    // The app's volume is 1.0, so the whole cut of 12 dB now shows on the session, about 0.251.
    EXPECT_NEAR(machine_volume(200), gain(12), 1e-4);
    // The heartbeat is shared by the whole process; at 0 no later test takes the chain for a live
    // one.
    engine::output::speakers_heartbeat.store(0);
}

TEST_F(MixerState_, TickTiming) {
    play(100, kSpotify);
    load();
    const auto refreshed = st->last_refresh;
    // Ticks come more often than refreshes: 50 ms after the last refresh a tick must not look over
    // the sessions again. With the 950 ms below, a full second has passed and the next tick does.
    advance(50ms);
    mixer::mixer_tick(*st);
    EXPECT_EQ(st->last_refresh, refreshed);
    advance(950ms);
    mixer::mixer_tick(*st);
    EXPECT_GT(st->last_refresh, refreshed);
    // Publication at most every 250 ms: ticks 50 ms apart publish every fifth time.
    published.clear();
    // Ten ticks of 50 ms cover 500 ms, which has room for two publications 250 ms apart.
    for (int i = 0; i < 10; ++i) {
        advance(50ms);
        mixer::mixer_tick(*st);
    }
    EXPECT_EQ(published.size(), 2u);
    // A request publishes before it answers, a failing one too.
    published.clear();
    // The empty name is refused, and one new state is published all the same.
    EXPECT_NE(error_of(PinApp{"", true}), "");
    EXPECT_EQ(published.size(), 1u);
}

}  // namespace
}  // namespace bnk::test

// replay.json: checks of one change, the lenient load with its clamps, saving, tagging.
#include <gmock/gmock.h>

#include <fstream>

#include "replay/fixture.hpp"
#include "replay/settings.hpp"
#include "support/log_capture.hpp"

namespace bnk::replay {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Each case starts from fresh settings, so no accepted value leaks into the next. Messages are
// compared as whole strings, so a change of wording, bound or key order in the setter must be
// repeated here.
TEST(ReplaySettingChange, EachKeyChecksItsValue) {
    struct Case {
        std::string key;
        json value;
        std::string error;  // empty: accepted
    };
    // Keys match by exact case: "Seconds" is refused although its value 60 would be in range, and
    // the message lists the accepted keys in a fixed order.
    const std::string known =
        "Unknown replay setting \"Seconds\" (known: enabled, seconds, gameModeSeconds, desktop, trackApps, musicApps, "
        "recordRawMic, recordSoundboard, recordDesktop, recordVirtualMics, recordCohosts, minFreeGb)";
    // The type is judged before the range: 45.0 and -5 get the whole-number message, while 150 and
    // 5000000000, which needs more than 32 bits, get the range one. App names are trimmed and
    // lower-cased before they are checked and quoted, hence "c:\x.exe" and the empty name for two
    // spaces. A quoted name is cut after 80 characters, so 261 letters do not flood the message.
    const Case cases[] = {
        {"seconds", 45, ""},
        {"seconds", 45.0, "seconds must be a whole number of seconds"},
        {"seconds", -5, "seconds must be a whole number of seconds"},
        {"seconds", "60", "seconds must be a whole number of seconds"},
        {"seconds", 150, "seconds must be between 30 and 120 seconds"},
        {"seconds", 5000000000ull, "seconds must be between 30 and 120 seconds"},
        {"gameModeSeconds", 0, ""},
        {"gameModeSeconds", 5, "gameModeSeconds must be between 10 and 120 seconds (or 0)"},
        {"minFreeGb", 0.25, "minFreeGb must be between 0.5 and 500 GB"},
        {"minFreeGb", 500, ""},
        {"minFreeGb", "2", "minFreeGb must be a number of GB"},
        {"enabled", "true", "enabled must be true or false"},
        {"recordCohosts", false, ""},
        {"trackApps", json::array({"discord.exe", 3}), "trackApps must be a list of app names like \"discord\""},
        {"musicApps", "spotify.exe", "musicApps must be a list of app names like \"discord\""},
        {"trackApps", json::array({"C:\\x.exe"}), "\"c:\\x.exe\" is not an app name (expected something like \"discord\")"},
        {"trackApps", json::array({"  "}), "\"\" is not an app name (expected something like \"discord\")"},
        {"trackApps", json::array({std::string(261, 'a')}),
         "\"" + std::string(80, 'a') + "\u2026\" is not an app name (expected something like \"discord\")"},
        {"Seconds", 60, known},
    };
    for (const auto& c : cases) {
        ReplaySettings s;
        auto r = apply_replay_setting(s, c.key, c.value);
        // An accepted result has no error to read, so the second branch puts "accepted" in its
        // place and a wrongly accepted value shows up as a plain mismatch.
        if (c.error.empty()) EXPECT_TRUE(r) << c.key << ": " << r.error();
        else EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.key << " " << c.value.dump();
    }
    // 33 distinct names, one over the limit, so that merging duplicates could not bring the list
    // back to 32.
    json many = json::array();
    for (int i = 0; i < 33; ++i) many.push_back("app" + std::to_string(i) + ".exe");
    ReplaySettings s;
    EXPECT_EQ(apply_replay_setting(s, "trackApps", many).error(), "trackApps can hold at most 32 apps");
    // Three entries become two: the first two are equal once trimmed and lower-cased. Here the
    // lower-casing reaches past ASCII, as Ä becomes ä.
    ASSERT_TRUE(apply_replay_setting(s, "trackApps", json::array({" Discord.EXE ", "discord.exe", "Ärger.exe"})));
    EXPECT_THAT(s.trackApps, ElementsAre("discord.exe", "ärger.exe"));
}

TEST(ReplaySettingsFile, LoadsLenientlyAndClampsOutOfRangeValues) {
    test::TempDir dir;
    const auto path = dir.path() / "replay.json";
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the load reads it. Each call replaces the previous content.
    auto load = [&](const std::string& text) {
        std::ofstream(path) << text;
        return load_replay_settings(path);
    };
    // A number out of range is not moved to the nearest bound: seconds 10 loads as 60, not 30, and
    // minFreeGb 1000 as 2, not 500. In the list the empty name and the path are dropped and only
    // neighbouring duplicates merge: a, a, b, a becomes a, b, a. The unknown key does no harm.
    auto s = load(R"({"seconds": 10, "gameModeSeconds": 5, "minFreeGb": 1000,
                      "trackApps": ["A.exe", "a.exe", "b.exe", "a.exe", "", "x/y.exe"], "other": 1})");
    EXPECT_EQ(s.seconds, 60u);
    EXPECT_EQ(s.gameModeSeconds, 30u);
    EXPECT_EQ(s.minFreeGb, 2.0f);
    EXPECT_THAT(s.trackApps, ElementsAre("a.exe", "b.exe", "a.exe"));

    test::capture_logs();
    // One value of the wrong type costs only itself: seconds falls back to 60 while desktop and
    // minFreeGb from the same text still apply.
    s = load(R"({"seconds": "45", "desktop": false, "minFreeGb": 3.5})");
    EXPECT_EQ(s.seconds, 60u);
    EXPECT_FALSE(s.desktop);
    EXPECT_EQ(s.minFreeGb, 3.5f);
    bool warned = false;
    for (const auto& l : test::logged()) warned = warned || l.message.find("seconds") != std::string::npos;
    EXPECT_TRUE(warned);

    EXPECT_EQ(load("not json"), ReplaySettings{});
    EXPECT_EQ(load_replay_settings(dir.path() / "missing.json"), ReplaySettings{});

    // The written form reads back to the same record, keys in their order.
    ReplaySettings t;
    t.trackApps = {"discord.exe"};
    // 0.6 has no exact float form; widened to double it would print as 0.6000000238. The writer
    // has to give the short form and still read back to the identical float.
    t.minFreeGb = 0.6f;
    const auto text = replay_settings_text(t);
    EXPECT_THAT(text, StartsWith("{\n  \"enabled\": true,\n  \"seconds\": 60,\n  \"gameModeSeconds\": 30,"));
    EXPECT_THAT(text, HasSubstr("\"minFreeGb\": 0.6\n}"));
    EXPECT_EQ(*read_replay_settings(json::parse(text)), t);
}

class ReplaySettingsShared : public test::ReplayOnSim {};

TEST_F(ReplaySettingsShared, ChangesAreSavedAndRefusalsChangeNothing) {
    const auto path = home.path() / "cfg" / "replay.json";
    make({}, path);
    auto st = shared->set_setting("seconds", 45);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->settings.seconds, 45u);
    // Loading the file separately shows that the change reached the disk and not just the returned
    // state.
    EXPECT_EQ(load_replay_settings(path).seconds, 45u);
    EXPECT_FALSE(shared->set_setting("seconds", 45.0));
    EXPECT_EQ(shared->settings_snapshot().seconds, 45u);

    // Tagging trims, lower-cases, moves a tagged app to the end and never touches the other list.
    ASSERT_TRUE(shared->tag_app(" Discord.EXE ", "track", true));
    ASSERT_TRUE(shared->tag_app("obs64.exe", "track", true));
    // The list was discord, obs64; tagging discord again takes it from the front and appends it,
    // so it is never listed twice.
    ASSERT_TRUE(shared->tag_app("discord.exe", "track", true));
    EXPECT_THAT(shared->settings_snapshot().trackApps, ElementsAre("obs64.exe", "discord.exe"));
    ASSERT_TRUE(shared->tag_app(" Spotify.EXE ", "music", false));
    // No step here tags a music app, so this list is filled from the start.
    EXPECT_EQ(shared->settings_snapshot().musicApps.front(), "applemusic.exe");
    EXPECT_EQ(shared->tag_app("x.exe", "Track", true).error(), "Tag an app as \"track\" or \"music\"");
    EXPECT_EQ(shared->tag_app("  ", "track", true).error(),
              "\"\" is not an app name (expected something like \"discord\")");

    // A settings file that cannot be replaced keeps the old value everywhere.
    fs::remove(path);
    // This makes the settings path itself a folder with something in it, which a file cannot
    // replace. The regular file has to be removed first, or the folder could not be created in its
    // place.
    fs::create_directories(path / "occupied");
    auto r = shared->set_setting("seconds", 90);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Could not replace "));
    // The value in memory must not run ahead of the disk: after the failed save of 90 the state
    // still says 45.
    EXPECT_EQ(shared->build_state().settings.seconds, 45u);
}

TEST_F(ReplaySettingsShared, WithoutASettingsFolderChangesStayInMemory) {
    // Made without a path there is no file to write, and a change must still succeed rather than
    // report a failed save.
    make();
    ASSERT_TRUE(shared->set_setting("desktop", false));
    EXPECT_FALSE(shared->settings_snapshot().desktop);
}

}  // namespace
}  // namespace bnk::replay

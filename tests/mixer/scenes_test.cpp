// Scenes: names and files, the strict reader, the list, capture, and the apply plan on
// the mixer thread's record.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"
#include "mixer/apps/apps.hpp"
#include "mixer/apps/channels.hpp"
#include "mixer/scenes/scenes.hpp"
#include "mixer/state_json.hpp"
#include "settings_files/files.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using namespace mixer::req;
namespace fs = std::filesystem;

// Parent folders are made first, so a test can write into a folder that is not there yet. The
// stream is a temporary: it closes at the end of the statement, and the text is on disk before the
// next call reads it. Binary mode keeps the bytes as given.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The other fields keep their defaults, so a scene applied from here carries no more than the test
// adds to it.
mixer::Scene named(std::string name, std::string saved_at) {
    mixer::Scene s;
    s.name = std::move(name);
    s.savedAt = std::move(saved_at);
    return s;
}

TEST(SceneNames, TheNameRuleSpeaksOfScenes) {
    TempDir dir;
    struct Case {
        std::string name;
        // Holds the file name when the scene name is accepted and the whole error text when it is
        // refused.
        std::string file_or_error;
    };
    // Spaces around a name are trimmed before it is judged, so three spaces count as empty. 80
    // characters pass and 81 do not. A dot inside a name is kept, a dot at its end is refused, and
    // ".." gets an error of its own.
    const Case cases[] = {
        {"  Evening  ", "Evening.json"},
        {"   ", "scene name is empty"},
        {std::string(80, 'x'), std::string(80, 'x') + ".json"},
        {std::string(81, 'x'), "scene name is too long (80 characters max)"},
        {"a.b", "a.b.json"},
        {"abc.", "scene name cannot end with a dot"},
        {"a:b", "scene name contains characters that are not allowed in a file name"},
        {"a\tb", "scene name contains characters that are not allowed in a file name"},
        {"..", "scene name is not allowed"},
    };
    for (const auto& c : cases) {
        auto p = mixer::scene_file_path(dir.path(), c.name);
        // The branch follows the result, not the table: a name accepted by mistake has its file
        // name compared with the error text and fails.
        if (p) EXPECT_EQ(p->filename().string(), c.file_or_error) << c.name;
        else EXPECT_EQ(p.error(), c.file_or_error) << c.name;
    }
    // 80 letters of two bytes each are 80 characters.
    std::string wide;
    // Each round adds one letter as two UTF-8 bytes, 160 bytes in all, so a limit counted in bytes
    // would refuse this name.
    for (int i = 0; i < 80; ++i) wide += "\xc3\xa9";
    EXPECT_TRUE(mixer::scene_file_path(dir.path(), wide));
}

TEST(SceneFiles, ReaderTakesDefaultsAndRefusesWhatIsMissing) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // A null part reads like an absent one. A repeated field is an error rather than a case of the
    // last one winning, and so is text after the closing brace. A strip without its volume is
    // refused as a whole; no volume is assumed for it.
    const Case cases[] = {
        {R"({"name":"a","savedAt":"t"})", ""},
        {R"({"name":"a","savedAt":"t","channels":null})", ""},
        {R"({"savedAt":"t"})", "missing field `name`"},
        {R"({"name":"a","savedAt":"t","channels":{"strips":[{"id":"game","mute":false}]}})", "missing field `volume`"},
        {R"({"name":"a","name":"b","savedAt":"t"})", "duplicate field `name`"},
        {R"({"name":"a","savedAt":"t"} x)", "trailing characters"},
        {R"({"name":"a","savedAt":"t","apps":{"x.exe":{"volume":"loud"}}})", "invalid type"},
    };
    for (const auto& c : cases) {
        auto s = mixer::read_scene_text(c.text);
        if (c.error.empty()) {
            // Stops the test here on failure, because the next lines look inside the scene.
            ASSERT_TRUE(s) << c.text << ": " << s.error();
            EXPECT_TRUE(s->apps.empty());
            EXPECT_FALSE(s->channels.has_value());
        } else {
            ASSERT_FALSE(s) << c.text;
            // The reader adds the position to its message, so the reason is searched for as a part
            // of the text and the position is checked separately.
            EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
            EXPECT_NE(s.error().find(" at line "), std::string::npos) << s.error();
        }
    }
    // The two raw strings join into one JSON text. It leaves out the app's trim and the plugin
    // part's fold and bypass, which the checks below expect as 1.0, "sum" and false.
    auto s = mixer::read_scene_text(
        R"({"name":"a","savedAt":"t","channels":{"apps":{"x.exe":{"channel":"game"}}},)"
        R"("plugins":{"slots":[{"key":1,"kind":"vst3","path":"/p","uid":"u"}]}})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->channels->apps.at("x.exe").trim, 1.0f);
    EXPECT_EQ(s->plugins->slots.at(0).fold, "sum");
    EXPECT_FALSE(s->plugins->bypass);
}

TEST(SceneFiles, WrittenPrettyAndReadBackTheSame) {
    mixer::Scene s;
    s.name = "Live";
    s.savedAt = "2025-03-07T18:04:09Z";
    s.output = "ep";
    // Added before a.exe, so the order found in the text further down comes from the keys and not
    // from the order of adding.
    s.apps["b.exe"] = mixer::SceneApp{0.5f, false, "default", std::nullopt};
    s.apps["a.exe"] = mixer::SceneApp{1.0f, true, std::nullopt, std::nullopt};
    s.ducking = true;
    // The three parts are the strips, the app assignments with their trims, and the chat mix. The
    // strip has neither an output nor an output name.
    s.channels = mixer::SceneChannels{{{"game", 1.0f, false, std::nullopt, std::nullopt}}, {{"a.exe", {"game", 0.25f}}}, 0.0f};
    const std::string text = mixer::scene_file_text(s);
    const std::string head = "{\n  \"name\": \"Live\",\n  \"savedAt\": \"2025-03-07T18:04:09Z\",\n  \"output\": \"ep\",\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_LT(text.find("\"a.exe\""), text.find("\"b.exe\""));
    // A whole number keeps its decimal point in the file.
    EXPECT_NE(text.find("\"volume\": 1.0"), std::string::npos);
    // No output name is set on the scene, its apps or its strip, so one search over the whole text
    // covers them.
    EXPECT_EQ(text.find("outputName"), std::string::npos);
    EXPECT_NE(text.find("\"output\": null"), std::string::npos);  // a strip's output is always written
    EXPECT_NE(text.back(), '\n');
    auto back = mixer::read_scene_text(text);
    ASSERT_TRUE(back) << back.error();
    // Compares whole scenes, so a field lost or altered on its way through the text fails here,
    // even one the text checks above do not look at.
    EXPECT_EQ(*back, s);
}

TEST(SceneFiles, StoreListsSortedSkipsBrokenAndMatchesCase) {
    TempDir dir;
    const fs::path folder = dir.path() / "scenes";
    // The folder has not been created yet: that is an empty list, not an error.
    auto list = mixer::list_scenes(folder);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    for (const char* n : {"beta", "Alpha", "alpha2"}) {
        mixer::Scene s = named(n, "2025-01-01T00:00:00Z");
        ASSERT_TRUE(mixer::write_scene_file(folder, s));
    }
    // None of these four may reach the list: a text cut off after its first key, a readable scene
    // whose extension is in capitals, a file of another type, and a file with nothing before its
    // extension.
    write_file(folder / "y.json", "{\"name\":");
    write_file(folder / "x.JSON", R"({"name":"x","savedAt":"t"})");
    write_file(folder / "notes.txt", "hello");
    write_file(folder / ".json", R"({"name":"dot","savedAt":"t"})");
    // Drops earlier lines, so the warning checked below must come from this listing.
    clear_log();
    list = mixer::list_scenes(folder);
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& i : *list) names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
    EXPECT_TRUE(logged("scene file " + settings::path_text(folder / "y.json") + " is not valid, skipped"));
    auto broken = mixer::load_scene(folder, "y");
    ASSERT_FALSE(broken);
    // A result of 0 from rfind with start 0 means the message begins with this text. The column
    // number after it is left open.
    EXPECT_EQ(broken.error().rfind("scene \"y\" is not valid: EOF while parsing a value at line 1 column ", 0), 0u)
        << broken.error();

    // Saving "ALPHA" replaces the file of "Alpha": one file, the new name inside.
    ASSERT_TRUE(mixer::write_scene_file(folder, named("ALPHA", "2025-01-02T00:00:00Z")));
    EXPECT_FALSE(fs::exists(folder / "ALPHA.json") && fs::exists(folder / "Alpha.json"));
    auto got = mixer::load_scene(folder, "alpha");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "ALPHA");
    // Still three scenes: the save under another case added none.
    EXPECT_EQ(mixer::list_scenes(folder)->size(), 3u);

    // The name is trimmed before the lookup, so this removes "beta". Deleting it again and loading
    // it then fail with the same message.
    EXPECT_TRUE(mixer::delete_scene(folder, " beta "));
    EXPECT_EQ(mixer::delete_scene(folder, "beta").error(), "no scene named \"beta\"");
    EXPECT_EQ(mixer::load_scene(folder, "beta").error(), "no scene named \"beta\"");
}

// Two apps already play when the mixer starts. Scenes are applied by calling the steps on the
// record itself, so a test sees the counts and the lists of the reply.
class SceneApply : public MixerFixture {
protected:
    void SetUp() override {
        play(101, "C:\\Games\\Game.exe");
        play(102, "C:\\Apps\\Spotify.exe");
        start();
    }
    mixer::reply::SceneApplied apply(const mixer::Scene& s) { return mixer::apply_scene_steps(*st, s); }
};

TEST_F(SceneApply, AFreshCaptureChangesNothing) {
    // These three requests move the state off its defaults, so the capture has a volume, an
    // assignment and a chat mix to hold.
    ASSERT_EQ(error_of(SetAppVolume{"spotify.exe", 0.4f}), "");
    ASSERT_EQ(error_of(AssignApp{"game.exe", "game"}), "");
    ASSERT_EQ(error_of(SetChatMix{0.25f}), "");
    const auto scene = mixer::capture_scene(snapshot(), "Now", "t");
    ASSERT_TRUE(scene.apps.contains("spotify.exe"));
    const auto r = apply(scene);
    // Steps that find their value already in place are not counted as applied.
    EXPECT_EQ(r.applied, 0u);
    EXPECT_TRUE(r.skipped.empty());
    EXPECT_TRUE(r.errors.empty());
}

TEST_F(SceneApply, PutsVolumesBackAndSkipsWhatIsMissing) {
    mixer::Scene s = named("Evening", "t");
    // No endpoint has this id. The skip messages name the output by the stored outputName, since
    // the id would tell the user little.
    s.output = "{gone}";
    s.outputName = "Old DAC";
    s.apps["spotify.exe"] = mixer::SceneApp{0.3f, true, std::nullopt, std::nullopt};
    s.apps["discord.exe"] = mixer::SceneApp{0.5f, std::nullopt, std::nullopt, std::nullopt};
    s.apps["game.exe"] = mixer::SceneApp{0.1f, std::nullopt, "{gone}", "Old DAC"};
    s.channels = mixer::SceneChannels{{{"game", 0.5f, false, "{gone}", "Old DAC"}, {"music", 1.0f, false, std::nullopt, std::nullopt}},
                                      {{"game.exe", {"game", 1.0f}}, {"vlc.exe", {"music", 1.0f}}},
                                      1.5f};
    s.ducking = false;
    const auto r = apply(s);
    // The list is compared in order, which pins the order of the steps: the output, the
    // assignments, the strips, then the apps.
    const std::vector<std::string> skipped = {
        "output \"Old DAC\" is not present",        "Vlc: no channel \"music\"",
        "Game channel: output \"Old DAC\" is not present", "no channel \"music\"",
        "Discord is not running",                   "Game: output \"Old DAC\" is not present",
    };
    EXPECT_EQ(r.skipped, skipped);
    EXPECT_TRUE(r.errors.empty()) << r.errors.at(0);
    // assign game.exe, game strip volume, chat mix, spotify volume and mute, ducking off
    EXPECT_EQ(r.applied, 6u);
    EXPECT_NEAR(machine_volume(102), 0.3f, 1e-4);
    EXPECT_TRUE(machine_mute(102));
    // In a channel the app's own volume is not set from the per-app part: the channel's
    // 0.5 with a chat mix of 1 gives the game 0.
    EXPECT_NEAR(machine_volume(101), 0.0f, 1e-4);
    // The scene asked for 1.5; the mix is held to its upper end, 1.0, and no error is reported.
    EXPECT_EQ(st->channels.chatMix, 1.0f);
    EXPECT_FALSE(st->ducking.enabled);
}

TEST_F(SceneApply, APinnedAppThatDoesNotPlayIsNotRunning) {
    // Pinning gives the app a row without a session. The row alone must not count as a running
    // app.
    ASSERT_EQ(error_of(PinApp{"obs64.exe", true}), "");
    mixer::Scene s = named("Pinned", "t");
    s.apps["obs64.exe"] = mixer::SceneApp{0.5f, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(apply(s).skipped, std::vector<std::string>{"Obs64 is not running"});
}

TEST_F(SceneApply, CaptureKeepsTheChosenOutputOnlyWhileItIsThere) {
    ASSERT_EQ(error_of(SelectOutput{std::string(kHeadset)}), "");
    auto scene = mixer::capture_scene(snapshot(), "  Live  ", "t");
    EXPECT_EQ(scene.name, "Live");
    EXPECT_FALSE(scene.apps.contains("game.exe"));  // never touched
    EXPECT_EQ(scene.output, kHeadset);
    EXPECT_EQ(scene.outputName, "Headset (USB Audio)");
    audio.remove_endpoint(kHeadset);
    // The record learns of the removed device here; the snapshot below is built from the record.
    mixer::mixer_refresh(*st);
    scene = mixer::capture_scene(snapshot(), "Live", "t");
    EXPECT_FALSE(scene.output.has_value());  // follows the default, not the default's id
    EXPECT_EQ(scene.ducking, st->ducking.enabled);
    ASSERT_TRUE(scene.channels);
    // All four strips are captured, although no app was assigned by the test.
    EXPECT_EQ(scene.channels->strips.size(), 4u);
}

}  // namespace
}  // namespace bnk::test

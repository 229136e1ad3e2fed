// Song projects: project.json's text, the forgiving load and the song list.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "harness.hpp"
#include "sing/project.hpp"

namespace bnk::sing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Project, FileTextListsEveryMemberInOrder) {
    test::TempDir dir;
    Project p;
    p.name = "Song";
    p.source.kind = "voice";
    p.pro.voice = 0.1f;
    ASSERT_TRUE(save_project(dir.path(), p));
    const std::string text = read_text(dir.path() / "project.json");
    EXPECT_EQ(text.substr(0, 35), "{\n  \"version\": 1,\n  \"name\": \"Song\",");
    EXPECT_NE(text.find("\"key\": null,\n  \"tempo\": null,\n  \"takes\": [],\n  \"chosen\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"voice\": 0.1,"), std::string::npos);
    EXPECT_NE(text.find("\"lastRender\": null,\n  \"alignNudgeMs\": 0.0,\n  \"saved\": []\n}"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_FALSE(fs::exists(dir.path() / "project.json.tmp"));

    auto back = sing_load_project(dir.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);  // updatedMs came with the save
    EXPECT_GT(p.updatedMs, 0u);

    // The value form widens floats; the file keeps the short form.
    EXPECT_EQ(p.pro.to_value()["voice"].dump(), "0.10000000149011612");
}

TEST(Project, RoundTripWithTakesKeyAndRender) {
    test::TempDir dir;
    Project p;
    p.source = {"file", std::nullopt, std::nullopt, std::string("/m/x.wav"), true, 120.0f};
    p.key = SongKey{6, "minor", "F# minor", "file"};
    p.tempo = 127.9f;
    Take t;
    t.n = 2;
    t.vocal = "Take 2.wav";
    t.backing = "Take 2 backing.wav";
    t.seconds = 12.5f;
    t.peakDb = -3.1f;
    t.align.offsetMs = 5.25f;
    t.align.droppedBlocks = 3;
    p.takes = {t};
    p.chosen = 2;
    p.lastRender = json{{"mix", "a.wav"}, {"engine", "automatic"}};
    p.saved = {"Song.mp3"};
    ASSERT_TRUE(save_project(dir.path(), p));
    auto back = sing_load_project(dir.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
}

TEST(Project, SaveFailuresAreReported) {
    test::TempDir dir;
    Project p;
    auto r = save_project(dir.path() / "missing", p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not write ")) << r.error();
    // A folder in the file's place: the rename fails and the temporary file stays.
    fs::create_directories(dir.path() / "project.json" / "x");
    r = save_project(dir.path(), p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not save the song: ")) << r.error();
    EXPECT_TRUE(fs::exists(dir.path() / "project.json.tmp"));
}

// The forgiving load: what reads is kept, the rest takes its default.
TEST(Project, LenientLoadTable) {
    const std::string take_ok = R"({"n":1,"vocal":"Take 1.wav","seconds":1,"recordedMs":5,"peakDb":-6,"clipped":false})";
    const std::string take_bad = R"({"n":2,"vocal":"Take 2.wav","seconds":1,"recordedMs":5,"clipped":false})";
    struct Case {
        const char* what;
        std::string text;
        std::function<void(const Project&)> check;
    };
    const std::vector<Case> cases = {
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"name\":\"A\"}", [](const Project& p) { EXPECT_EQ(p.name, "A"); }},
        {"a bare number", "42", [](const Project& p) { EXPECT_EQ(p, Project{}); }},
        {"a bare string", "\"x\"", [](const Project& p) { EXPECT_EQ(p, Project{}); }},
        {"not JSON", "{name:", [](const Project& p) { EXPECT_EQ(p, Project{}); }},
        {"version as text", R"({"version":"2","name":"B"})",
         [](const Project& p) {
             EXPECT_EQ(p.version, 1u);
             EXPECT_EQ(p.name, "B");
         }},
        {"integer tempo, fractional chosen", R"({"tempo":120,"chosen":1.5})",
         [](const Project& p) {
             EXPECT_EQ(p.tempo, 120.0f);
             EXPECT_FALSE(p.chosen);
         }},
        {"chosen null", R"({"chosen":null})", [](const Project& p) { EXPECT_FALSE(p.chosen); }},
        {"a take missing peakDb", "{\"takes\":[" + take_ok + "," + take_bad + "," + take_ok + "]}",
         [](const Project& p) {
             ASSERT_EQ(p.takes.size(), 2u);
             EXPECT_EQ(p.takes[0].n, 1u);
             EXPECT_EQ(p.takes[0].align, AlignInfo{});
             EXPECT_FALSE(p.takes[0].backing);
         }},
        {"a partial key", R"({"key":{"tonic":2,"scale":"major"},"name":"K"})",
         [](const Project& p) {
             EXPECT_FALSE(p.key);
             EXPECT_EQ(p.name, "K");
         }},
        {"removeVocals as text", R"({"source":{"kind":"file","removeVocals":"yes"}})",
         [](const Project& p) {
             EXPECT_EQ(p.source.kind, "file");
             EXPECT_FALSE(p.source.removeVocals);
         }},
        {"a key written twice", R"({"name":"first","name":"last"})", [](const Project& p) { EXPECT_EQ(p.name, "last"); }},
        {"pro with only voice", R"({"pro":{"voice":40}})",
         [](const Project& p) {
             EXPECT_EQ(p.pro.style, "auto");
             EXPECT_EQ(p.pro.notes, "");
             EXPECT_EQ(p.pro.voice, 40.0f);
             EXPECT_EQ(p.pro.echo, 0.0f);
         }},
        {"tonic out of range", R"({"key":{"tonic":300,"scale":"major","name":"C major","from":"file"}})",
         [](const Project& p) { EXPECT_FALSE(p.key); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        write_text(dir.path() / "project.json", c.text);
        auto p = sing_load_project(dir.path());
        ASSERT_TRUE(p);
        c.check(*p);
        // Nothing is written back by a load.
        EXPECT_EQ(read_text(dir.path() / "project.json"), c.text);
    }
}

TEST(Project, UnreadableFileIsNotASong) {
    test::TempDir dir;
    auto r = sing_load_project(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir.path().string() + " is not a Brannock song (no project.json)");
    write_text(dir.path() / "project.json", "{\"name\":\"\xFF\"}");
    EXPECT_FALSE(sing_load_project(dir.path()));
}

TEST(SongList, NewestFirstFromFoldersWithProjects) {
    test::TempDir dir;
    EXPECT_TRUE(sing_list_projects(dir.path() / "nothing").empty());
    fs::create_directories(dir.path() / "Replays");
    fs::create_directories(dir.path() / "Odd" / "project.json");
    write_text(dir.path() / "loose.txt", "x");
    write_text(dir.path() / "Broken" / "project.json", "{{{");
    EXPECT_EQ(sing_list_projects(dir.path()).size(), 1u);

    const auto song = [&](const char* folder, std::uint64_t updated, bool finished, const char* stored_name) {
        Project p;
        p.name = stored_name;
        p.source.kind = "voice";
        p.updatedMs = updated;
        if (finished) p.lastRender = json{{"mix", "m.wav"}};
        p.key = SongKey{0, "major", "C major", "file"};
        write_text(dir.path() / folder / "project.json", project_file_text(p));
    };
    song("Old", 100, false, "Old");
    song("New", 300, true, "Renamed since");
    song("Mid", 200, false, "Mid");
    const auto list = sing_list_projects(dir.path());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "New");
    EXPECT_TRUE(list[0].finished);
    EXPECT_EQ(list[0].key, "C major");
    EXPECT_EQ(list[0].folder, (dir.path() / "New").string());
    EXPECT_EQ(list[1].name, "Mid");
    EXPECT_FALSE(list[1].finished);
    EXPECT_EQ(list[2].name, "Old");
    EXPECT_EQ(list[3].name, "Broken");
    EXPECT_EQ(list[3].source, "");
    EXPECT_EQ(list[3].takes, 0u);
}

TEST(SongList, EqualTimesKeepTheFolderOrder) {
    test::TempDir dir;
    Project p;
    p.updatedMs = 7;
    for (const char* f : {"a", "b", "c", "d"}) write_text(dir.path() / f / "project.json", project_file_text(p));
    std::vector<std::string> enumerated;
    for (const auto& e : fs::directory_iterator(dir.path())) enumerated.push_back(e.path().filename().string());
    std::vector<std::string> listed;
    for (const auto& s : sing_list_projects(dir.path())) listed.push_back(s.name);
    EXPECT_EQ(listed, enumerated);
}

}  // namespace
}  // namespace bnk::sing

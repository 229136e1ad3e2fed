// Song projects: project.json's text, the forgiving load and the song list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "sing/project.hpp"
#include "support/log_capture.hpp"

namespace bnk::sing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The parent folders are made on the way, so a test can name a song folder that does not exist
// yet. Binary mode keeps byte-order marks and invalid UTF-8 as given, and the temporary stream
// closes at the end of the statement, so the bytes are in the file on return.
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
    // The first 35 characters reach just past the comma after the name, which pins the two-space
    // indent and the order of the first two members.
    EXPECT_EQ(text.substr(0, 35), "{\n  \"version\": 1,\n  \"name\": \"Song\",");
    // Members without a value are written as null or an empty list, not left out.
    EXPECT_NE(text.find("\"key\": null,\n  \"tempo\": null,\n  \"takes\": [],\n  \"chosen\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"voice\": 0.1,"), std::string::npos);
    EXPECT_NE(text.find("\"lastRender\": null,\n  \"alignNudgeMs\": 0.0,\n  \"saved\": []\n}"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    // The save writes project.json.tmp and renames it to project.json, so nothing is left of it
    // after a success.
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
    // 127.9 and -3.1 have no exact binary form, so the short text written for them has to read
    // back to the very same float for the equality at the end to hold.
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
    // Saving does not create the song folder: a missing one fails at the write, with another
    // message than a failed rename gives.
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
    // The two takes differ in their numbers and in peakDb, which the second lacks. Neither has
    // align or backing, which a take can do without.
    const std::string take_ok = R"({"n":1,"vocal":"Take 1.wav","seconds":1,"recordedMs":5,"peakDb":-6,"clipped":false})";
    const std::string take_bad = R"({"n":2,"vocal":"Take 2.wav","seconds":1,"recordedMs":5,"clipped":false})";
    struct Case {
        const char* what;
        std::string text;
        std::function<void(const Project&)> check;
    };
    const std::vector<Case> cases = {
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"name\":\"A\"}", [](const Project& p) { EXPECT_EQ(p.name, "A"); }},
        {"version as text", R"({"version":"2","name":"B"})",
         [](const Project& p) {
             // A member of the wrong type falls back to its default, here 1, and the members after
             // it are still read.
             EXPECT_EQ(p.version, 1u);
             EXPECT_EQ(p.name, "B");
         }},
        {"integer tempo, fractional chosen", R"({"tempo":120,"chosen":1.5})",
         [](const Project& p) {
             // A whole number is fine where a float goes, but 1.5 cannot be a take number, so
             // chosen is left empty instead of being rounded.
             EXPECT_EQ(p.tempo, 120.0f);
             EXPECT_FALSE(p.chosen);
         }},
        {"chosen null", R"({"chosen":null})", [](const Project& p) { EXPECT_FALSE(p.chosen); }},
        {"a take missing peakDb", "{\"takes\":[" + take_ok + "," + take_bad + "," + take_ok + "]}",
         [](const Project& p) {
             // Of the three entries the middle one is dropped whole, since a missing peakDb is not
             // filled in with a default. The two that are left have the same number: equal numbers
             // are not merged.
             ASSERT_EQ(p.takes.size(), 2u);
             EXPECT_EQ(p.takes[0].n, 1u);
             EXPECT_EQ(p.takes[0].align, AlignInfo{});
             EXPECT_FALSE(p.takes[0].backing);
         }},
        {"a partial key", R"({"key":{"tonic":2,"scale":"major"},"name":"K"})",
         [](const Project& p) {
             // A key is taken whole or not at all: this one lacks name and from, so its tonic and
             // scale go too.
             EXPECT_FALSE(p.key);
             EXPECT_EQ(p.name, "K");
         }},
        {"removeVocals as text", R"({"source":{"kind":"file","removeVocals":"yes"}})",
         [](const Project& p) {
             // The source, unlike the key, is read member by member: kind stays while removeVocals
             // takes its default.
             EXPECT_EQ(p.source.kind, "file");
             EXPECT_FALSE(p.source.removeVocals);
         }},
        {"a key written twice", R"({"name":"first","name":"last"})", [](const Project& p) { EXPECT_EQ(p.name, "last"); }},
        {"pro with only voice", R"({"pro":{"voice":40}})",
         [](const Project& p) {
             // Members that pro lacks take their defaults, and the voice of 40 is kept as it
             // stands, with no clamping to a range.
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
        // A song with dropped entries is rewritten with what was kept, once: it loads the
        // same and whole now.
        ASSERT_TRUE(read_project_text(read_text(dir.path() / "project.json")) ||
                    read_project_lenient(read_text(dir.path() / "project.json"))->dropped.empty());
        auto again = sing_load_project(dir.path());
        ASSERT_TRUE(again);
        EXPECT_EQ(project_file_text(*again), project_file_text(*p));
    }
}

// A file that holds no song is never opened as an empty song (whose first save would
// write over it): it is set aside with one warning, and the folder is no song.
TEST(Project, AFileThatHoldsNoSongIsSetAside) {
    struct Case {
        const char* what;
        std::string text;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a bare number", "42", "the file does not hold a JSON object"},
        {"a bare string", "\"x\"", "the file does not hold a JSON object"},
        {"not JSON", "{name:", "not valid JSON: "},
        {"an empty file", "", "not valid JSON: "},
        {"a settings object with a byte-order mark", "\xEF\xBB\xBF{\"theme\":\"dark\",\"volume\":0.5}",
         "the file holds none of a song's members"},
        {"an object with repeated keys", R"({"theme":"dark","theme":"light"})", "the file holds none of a song's members"},
        // Objects that read as a record hold no song either.
        {"an empty object", "{}", "the file holds none of a song's members"},
        {"a version alone", R"({"version":1})", "the file holds none of a song's members"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path file = dir.path() / "project.json";
        write_text(file, c.text);
        // The log is captured afresh for each case, so a count of one below means one warning from
        // this load alone.
        test::capture_logs();
        auto p = sing_load_project(dir.path());
        ASSERT_FALSE(p);
        EXPECT_TRUE(p.error().starts_with(dir.path().string() + " is not a Brannock song (project.json holds none"))
            << p.error();
        const auto lines = test::logged_starting(file.string() + ": " + c.why);
        ASSERT_EQ(lines.size(), 1u) << c.why;
        // The file was moved, not copied: project.json is gone and the folder holds a single entry
        // with the same bytes, so the text can still be recovered by hand.
        EXPECT_FALSE(fs::exists(file));
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(dir.path())) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].filename().string().starts_with("project.json.corrupt-"));
        EXPECT_EQ(read_text(kept[0]), c.text);
        EXPECT_NE(lines[0].find(kept[0].filename().string()), std::string::npos) << lines[0];
        // Said once: the folder is no song now, without another word.
        test::capture_logs();
        EXPECT_FALSE(sing_load_project(dir.path()));
        EXPECT_TRUE(test::logged().empty());
    }
}

// A project filled to strain writing and reading: a name with an accent, quotes and a line break,
// a backslash in the notes, a nested render report, one take filled in and one left mostly at its
// defaults.
Project every_member_set() {
    Project p;
    p.version = 3;
    p.name = "Caf\u00e9 \"live\"\n";
    p.createdMs = 1700000000000;
    // 2^64 - 1, the largest unsigned 64-bit value. Read through a double it would become 2^64 and
    // no longer fit, so this member has to be read as an integer.
    p.updatedMs = 18446744073709551615u;
    p.source = {"app", std::string("spotify"), std::string("Spotify"), std::string("/m/x.wav"), true, 96.5f};
    p.key = SongKey{11, "minor", "B minor", "music"};
    p.tempo = 127.9f;
    Take t{2, "Take 2.wav", std::string("Take 2 backing.wav"), 12.5f, 1700000001000, -3.1f, true,
           AlignInfo{5.25f, -80.0f, 12.5f, 10.0f, 21.3f, -7.0f, true, 4}};
    p.takes = {t, Take{3, "Take 3.wav"}};
    p.chosen = 2;
    p.pro = {"warm", "more \\ echo", 0.25f, 0.5f, 1.0f};
    p.lastRender = json{{"mix", "m.wav"}, {"steps", json::array({json{{"id", "tune"}, {"words", {"a", "b"}}}})},
                        {"lufs", -14.2}, {"key", nullptr}};
    p.alignNudgeMs = -12.5f;
    p.saved = {"Song.mp3", "Song (2).mp3"};
    return p;
}

// A value nested `levels` arrays deep.
std::string nested(int levels) { return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']'); }

// The straight reader against the forgiving load: a file it takes must give exactly the
// forgiving load's record with nothing dropped or unknown; a file it leaves loads as before.
TEST(Project, StraightReadMatchesTheForgivingLoad) {
    // Both texts stop before their closing brace, so a case can append members to the take or the
    // key and close it itself.
    const std::string take = R"({"n":1,"vocal":"Take 1.wav","seconds":1.5,"recordedMs":5,"peakDb":-6,"clipped":false)";
    const std::string key = R"("key":{"tonic":2,"scale":"major","name":"D major","from":"file")";
    struct Case {
        const char* what;
        std::string text;
        // Tells whether read_project_text gives a record. False does not have to mean a lost song:
        // a text such as the one with a fractional chosen still loads through the forgiving
        // reader.
        bool taken;
    };
    // Nesting: the project's object around 126 arrays is 127 levels and is taken, while 127 arrays
    // make 128 and are refused; an unknown take member has three levels around it, so 125 arrays
    // already make 128. Small numbers: 1e-310 is subnormal but not zero and is taken, 0.0e-400 is
    // a true zero and is taken, while 1e-400 and 2e-324 would turn into zero and are refused.
    // Minus zero passes where a float goes, but not as a tonic.
    const std::vector<Case> cases = {
        {"a default project", project_file_text(Project{}), true},
        {"every member set", project_file_text(every_member_set()), true},
        {"an empty object", "{}", true},
        {"takes with and without align",
         "{\"takes\":[" + take + R"(,"align":{"offsetMs":-2.5,"droppedBlocks":7}},)" + take + R"(,"backing":null}]})",
         true},
        {"a key", "{" + key + "}}", true},
        {"a null key", R"({"key":null,"name":"N"})", true},
        {"a finished song with a nested render report",
         R"({"lastRender":{"mix":"m.wav","steps":[{"id":"a","ran":true,"n":[1,-2,3.5,-0,1e-5]}],"z":{"y":{}}}})", true},
        {"a render report that repeats a key", R"({"lastRender":{"a":1,"a":2}})", true},
        {"a render report that is not an object", R"({"lastRender":[1,"two"]})", true},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"name\":\"A\"}", true},
        {"escapes in keys and texts", R"({"na\u006De":"\ud83c\udfb5 \u00e9\t","saved":["a\/b"]})", true},
        {"white space around", " \n\t{ \"name\" : \"W\" } \r\n", true},
        {"integers where floats go, minus zero", R"({"tempo":120,"alignNudgeMs":-0,"pro":{"voice":-0.0,"echo":3}})", true},
        {"a whole number beyond 64 bits as a float", R"({"tempo":18446744073709551616})", true},
        {"a subnormal number", R"({"tempo":1e-310,"alignNudgeMs":0.0e-400})", true},
        {"members a take does not know", "{\"takes\":[" + take + R"(,"mood":{"x":[1]},"align":{"later":true}}]})",
         true},
        {"a render report at the deepest nesting", "{\"lastRender\":" + nested(126) + "}", true},

        {"an unknown top-level member", R"({"name":"U","extra":1})", false},
        {"an unknown member in source", R"({"source":{"kind":"file","volume":3}})", false},
        {"an unknown member in pro", R"({"pro":{"style":"auto","later":{}}})", false},
        {"an unknown member in the key", "{" + key + R"(,"cents":3}})", false},
        {"a repeated top-level key", R"({"name":"first","name":"last"})", false},
        {"a repeated key in source", R"({"source":{"kind":"app","kind":"file"}})", false},
        {"a repeated key in a take", "{\"takes\":[" + take + R"(,"n":4}]})", false},
        {"version as text", R"({"version":"2","name":"B"})", false},
        {"source as null", R"({"source":null})", false},
        {"source as a list", R"({"source":["file"]})", false},
        {"removeVocals as text", R"({"source":{"kind":"file","removeVocals":"yes"}})", false},
        {"takes as an object", R"({"takes":{}})", false},
        {"a take missing peakDb", R"({"takes":[{"n":1,"vocal":"v","seconds":1,"recordedMs":5,"clipped":false}]})",
         false},
        {"a fractional take number", R"({"takes":[{"n":1.5,"vocal":"v","seconds":1,"recordedMs":5,"peakDb":0,"clipped":false}]})",
         false},
        {"align as null", "{\"takes\":[" + take + R"(,"align":null}]})", false},
        {"align with a text offset", "{\"takes\":[" + take + R"(,"align":{"offsetMs":"1"}}]})", false},
        {"a fractional chosen", R"({"chosen":1.5})", false},
        {"a negative createdMs", R"({"createdMs":-1})", false},
        {"a voice given as text", R"({"pro":{"voice":"loud"}})", false},
        {"a saved name that is a number", R"({"saved":["a",1]})", false},
        {"a partial key", R"({"key":{"tonic":2,"scale":"major"},"name":"K"})", false},
        {"a tonic out of range", R"({"key":{"tonic":300,"scale":"major","name":"C major","from":"file"}})", false},
        {"a tonic of minus zero", R"({"key":{"tonic":-0,"scale":"major","name":"C major","from":"file"}})", false},
        {"truncated text", project_file_text(every_member_set()).substr(0, 300), false},
        {"a trailing comma", R"({"name":"T",})", false},
        {"text after the object", R"({"name":"T"} x)", false},
        {"a bare number", "42", false},
        {"a list of values", R"([1,"x"])", false},
        {"only byte-order marks", "\xEF\xBB\xBF", false},
        {"not UTF-8 in a text", "{\"name\":\"\xFF\"}", false},
        {"not UTF-8 in a render report", "{\"lastRender\":{\"a\":\"\xC0\xAF\"}}", false},
        {"a number too large for a double", R"({"tempo":1e400})", false},
        {"a number too small for a double", R"({"tempo":1e-400})", false},
        {"a number that rounds to zero", R"({"alignNudgeMs":2e-324})", false},
        {"an underflow in a render report", R"({"lastRender":[1e-400]})", false},
        {"a render report nested too deep", "{\"lastRender\":" + nested(127) + "}", false},
        {"a take member nested too deep", "{\"takes\":[" + take + ",\"x\":" + nested(125) + "}]}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Project> straight = read_project_text(c.text);
        EXPECT_EQ(straight.has_value(), c.taken);
        // The forgiving reader runs on each text, taken or not, since its record is also what the
        // load from the file is measured against.
        const auto lenient = read_project_lenient(c.text);
        // The promise runs one way: what the straight reader takes must match, but it may refuse a
        // text and leave it to the forgiving one.
        if (straight) {
            ASSERT_TRUE(lenient) << lenient.error();
            EXPECT_TRUE(lenient->dropped.empty());
            // Members that a take does not know are not counted in `unknown`; they are kept in the
            // take's own `others`, so such a text can be taken and still leave this list empty.
            EXPECT_TRUE(lenient->unknown.empty());
            EXPECT_EQ(project_file_text(*straight), project_file_text(lenient->record));
            EXPECT_EQ(straight->lastRender, lenient->record.lastRender);
        }
        // Through the file: the forgiving load's record and warnings, as before.
        test::TempDir dir;
        write_text(dir.path() / "project.json", c.text);
        test::capture_logs();
        const auto loaded = sing_load_project(dir.path());
        // Text that is no song at all is set aside (with its warning), never opened: an
        // empty object too, which reads.
        if (!settings::is_valid_utf8(c.text) || !lenient || c.text == "{}") {
            EXPECT_FALSE(loaded);
            continue;
        }
        ASSERT_TRUE(loaded);
        const Project expected = lenient->record;
        EXPECT_EQ(project_file_text(*loaded), project_file_text(expected));
        EXPECT_EQ(loaded->lastRender, expected.lastRender);
        // Members of a take that this version does not know are named too.
        bool take_unknowns = false;
        // A null `others` means that the take or its align had no unknown member.
        for (const Take& t : expected.takes) take_unknowns = take_unknowns || !t.others.is_null() || !t.align.others.is_null();
        const bool warned = !lenient->dropped.empty() || !lenient->unknown.empty() || take_unknowns;
        bool logged = false;
        for (const auto& l : test::logged()) logged = logged || l.target == settings::kLenientTarget;
        // Checked both ways: a song read whole must load without a warning, and one with dropped
        // or unknown members must not load silently.
        EXPECT_EQ(logged, warned);
    }
}

// What a newer version wrote, in the project and in a take, survives every save after the
// load that named it.
TEST(Project, MembersThisVersionDoesNotKnowSurviveEverySave) {
    // One unknown member sits in the take and one inside its align, as the two keep theirs in
    // separate `others`.
    const std::string take = R"({"n":1,"vocal":"Take 1.wav","seconds":1.5,"recordedMs":5,"peakDb":-6,"clipped":false,)"
                             R"("futureTakeField":7,"align":{"offsetMs":1,"laterAlign":[1]}})";
    for (const bool straight : {true, false}) {
        SCOPED_TRACE(straight ? "a file that reads straight" : "a file the forgiving load reads");
        test::TempDir dir;
        const fs::path file = dir.path() / "project.json";
        // A member the project does not know sends the file to the forgiving load.
        write_text(file, std::string(R"({"name":"S",)") + (straight ? "" : R"("futureField":{"x":1},)") +
                             R"("takes":[)" + take + "]}");
        test::capture_logs();
        auto p = sing_load_project(dir.path());
        ASSERT_TRUE(p);
        const std::string named = file.string() + ": kept entries that this version does not know, as they are: ";
        const auto lines = test::logged_starting(named);
        ASSERT_EQ(lines.size(), 1u);
        // Each kept entry is named by its path, with the take's index, and the project's own
        // member comes before those of the takes.
        EXPECT_EQ(lines[0], named + (straight ? "" : "futureField, ") + "takes[0].futureTakeField, takes[0].align.laterAlign");
        // Two saves in a row show that writing does not use up the kept members. The voices 0 and
        // 0.25 are exact in binary, so the double read back equals the computed one.
        for (int save = 0; save < 2; ++save) {
            p->pro.voice = 0.25f * static_cast<float>(save);
            ASSERT_TRUE(save_project(dir.path(), *p));
            const json v = json::parse(read_text(file));
            if (!straight) {
                EXPECT_EQ(v["futureField"], json({{"x", 1}}));
            }
            EXPECT_EQ(v["takes"][0]["futureTakeField"], 7);
            EXPECT_EQ(v["takes"][0]["align"]["laterAlign"], json::array({1}));
            EXPECT_EQ(v["takes"][0]["vocal"], "Take 1.wav");
            EXPECT_EQ(v["pro"]["voice"], 0.25 * save);
        }
        // A take that goes keeps its own members with it; the others stay.
        auto back = sing_load_project(dir.path());
        ASSERT_TRUE(back);
        // The take is copied, the copy becomes number 2 without the take's unknown members, and
        // the first is erased. Appending an element of the vector to itself is allowed: push_back
        // copes with an argument that lives in the storage it may replace.
        back->takes.push_back(back->takes[0]);
        back->takes[1].n = 2;
        back->takes[1].others = nullptr;
        back->takes.erase(back->takes.begin());
        ASSERT_TRUE(save_project(dir.path(), *back));
        const json v = json::parse(read_text(file));
        // The unknown member went with the erased take; the project's own is stored apart from the
        // takes and stays.
        EXPECT_FALSE(v["takes"][0].contains("futureTakeField"));
        if (!straight) {
            EXPECT_EQ(v["futureField"], json({{"x", 1}}));
        }
    }
}

TEST(Project, StraightReadKeepsTheEveryMemberProject) {
    const Project p = every_member_set();
    // The text is read directly, without save_project, which would stamp its own time over
    // updatedMs.
    const auto back = read_project_text(project_file_text(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
}

TEST(Project, UnreadableFileIsNotASong) {
    test::TempDir dir;
    auto r = sing_load_project(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir.path().string() + " is not a Brannock song (no project.json)");
    // A file that is there but not text says so, not that it is missing.
    write_text(dir.path() / "project.json", "{\"name\":\"\xFF\"}");
    // The byte 0xFF occurs nowhere in UTF-8. The error names the file itself, while the one for a
    // missing project.json starts with the folder.
    r = sing_load_project(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (dir.path() / "project.json").string() + " does not parse (not UTF-8 text)");
}

TEST(SongList, NewestFirstFromFoldersWithProjects) {
    test::TempDir dir;
    // A songs folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(sing_list_projects(dir.path() / "nothing").empty());
    fs::create_directories(dir.path() / "Replays");
    // A folder named project.json: a mere check that the path exists would take it for a song.
    fs::create_directories(dir.path() / "Odd" / "project.json");
    write_text(dir.path() / "loose.txt", "x");
    // Text that is no song is set aside, not listed as an empty song.
    write_text(dir.path() / "Broken" / "project.json", "{{{");
    EXPECT_EQ(sing_list_projects(dir.path()).size(), 0u);

    // The text is written directly, since save_project would replace the chosen updatedMs that the
    // order depends on.
    const auto song = [&](const char* folder, std::uint64_t updated, bool finished, const char* stored_name) {
        Project p;
        p.name = stored_name;
        p.source.kind = "voice";
        p.updatedMs = updated;
        if (finished) p.lastRender = json{{"mix", "m.wav"}};
        p.key = SongKey{0, "major", "C major", "file"};
        write_text(dir.path() / folder / "project.json", project_file_text(p));
    };
    // Neither the order of writing (Old, New, Mid) nor the alphabet (Mid, New, Old) matches the
    // expected order by time, 300, 200, 100.
    song("Old", 100, false, "Old");
    song("New", 300, true, "Renamed since");
    song("Mid", 200, false, "Mid");
    const auto list = sing_list_projects(dir.path());
    ASSERT_EQ(list.size(), 3u);
    // The folder's name is listed, not the stored one: this song's file says "Renamed since".
    EXPECT_EQ(list[0].name, "New");
    EXPECT_TRUE(list[0].finished);
    EXPECT_EQ(list[0].key, "C major");
    EXPECT_EQ(list[0].folder, (dir.path() / "New").string());
    EXPECT_EQ(list[1].name, "Mid");
    EXPECT_FALSE(list[1].finished);
    EXPECT_EQ(list[2].name, "Old");
}

// Each project.json is opened from the songs folder, following links; what is not a
// regular file with UTF-8 text is skipped.
TEST(SongList, FollowsLinksAndSkipsWhatIsNotAFile) {
    test::TempDir dir;
    Project p;
    // The source kind marks this file's content: finding it in a listed song shows that the text
    // was read through the link.
    p.source.kind = "voice";
    write_text(dir.path() / "Real" / "project.json", project_file_text(p));
    fs::create_directory_symlink(dir.path() / "Real", dir.path() / "Linked folder");
    fs::create_directories(dir.path() / "Linked file");
    fs::create_symlink(dir.path() / "Real" / "project.json", dir.path() / "Linked file" / "project.json");
    fs::create_directories(dir.path() / "Dangling");
    fs::create_symlink(dir.path() / "nowhere.json", dir.path() / "Dangling" / "project.json");
    fs::create_directories(dir.path() / "Pipe");
    // Opening a pipe for reading normally blocks until someone opens it for writing, and no one
    // does here: a listing that opened it plainly would hang the test.
    ASSERT_EQ(::mkfifo((dir.path() / "Pipe" / "project.json").c_str(), 0600), 0);
    // 0xE9 is a letter in Latin-1, but followed by a quote it is not valid UTF-8.
    write_text(dir.path() / "Latin-1" / "project.json", "{\"name\":\"\xE9\"}");
    std::vector<std::string> listed;
    for (const auto& s : sing_list_projects(dir.path())) {
        EXPECT_EQ(s.source, "voice") << s.name;
        listed.push_back(s.name);
    }
    // The three songs share one updatedMs and the folder's own order is not fixed, so the names
    // are sorted before the comparison.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Linked file", "Linked folder", "Real"}));
}

TEST(SongList, EqualTimesKeepTheFolderOrder) {
    test::TempDir dir;
    Project p;
    p.updatedMs = 7;
    for (const char* f : {"a", "b", "c", "d"}) write_text(dir.path() / f / "project.json", project_file_text(p));
    std::vector<std::string> enumerated;
    // The order of a directory_iterator is unspecified, so the expected order is read from the
    // folder instead of assumed to be a to d. Songs with equal times must keep it, which a sort
    // that is not stable would not promise.
    for (const auto& e : fs::directory_iterator(dir.path())) enumerated.push_back(e.path().filename().string());
    std::vector<std::string> listed;
    for (const auto& s : sing_list_projects(dir.path())) listed.push_back(s.name);
    EXPECT_EQ(listed, enumerated);
}

}  // namespace
}  // namespace bnk::sing

// Voice presets on disk: the built-ins and their marker, reading, sorting, damaged files,
// loading by name, saving, and the shared name rule.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "engine/dsp/voice/presets.hpp"
#include "harness.hpp"
#include "platform/sim/sim_clock.hpp"
#include "settings_files/files.hpp"
#include "settings_files/text.hpp"

namespace bnk::engine::voice {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, because the fixture names the presets folder without making
// it. A file already there is emptied before the new text goes in.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> names(const std::vector<VoicePreset>& l) {
    std::vector<std::string> out;
    for (const auto& p : l) out.push_back(p.name);
    return out;
}

// The order matters as well as the names: listings are compared with it whole, and tests index by
// it. Entry 3 is Robot, 5 is Cave, 7 is Vocoder, and the first six are what an earlier folder is
// given.
const std::vector<std::string> kBuiltins{"Clean", "Deep", "Chipmunk", "Robot", "Radio", "Cave", "Megaphone", "Vocoder"};

// The name is pasted into the JSON unescaped, so pass names without quotes or backslashes. There
// is no builtIn member, which reads back as false, and the 3 semitones let a test tell that a
// voice came from this text.
std::string user_preset(const std::string& name, const std::string& voice = R"({"enabled":true,"pushToVoice":false,
    "pitch":{"enabled":true,"semitones":3,"formant":0},"robot":{},"radio":{},"reverb":{},"ambience":{},"neural":{}})") {
    return R"({"name":")" + name + R"(","savedAt":"2026-01-01T00:00:00Z","voice":)" + voice + "}";
}

class Presets : public ::testing::Test {
protected:
    test::TempDir tmp;
    // Built from tmp, so it must stay declared after it. The folder itself does not exist when a
    // test starts.
    fs::path dir = tmp.path() / "voices";
};

TEST_F(Presets, FreshFolderGetsTheBuiltInsAndTheMarker) {
    auto l = list_voice_presets(dir);
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(names(*l), kBuiltins);
    EXPECT_TRUE(fs::exists(dir / ".builtins-8b"));
    for (const auto& p : *l) {
        EXPECT_TRUE(p.builtIn);
        // The length of a UTC time to the second, such as 2026-01-01T00:00:00Z. The value depends
        // on when the listing ran, so its length is checked and not its text.
        EXPECT_EQ(p.savedAt.size(), 20u);
        EXPECT_EQ(p.voice.preset, p.name);
        EXPECT_TRUE(p.voice.enabled);
    }
    // Spot checks that the names carry their own settings: index 3 is Robot and index 5 is Cave.
    EXPECT_EQ((*l)[3].voice.robot.carrierHz, 80.0f);
    EXPECT_EQ((*l)[5].voice.reverb.decay, 4.0f);
    // The file: pretty, keys in order, the voice in its engine.json form.
    const std::string text = read(dir / "Deep.json");
    // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
    // with" check. It stops before the time, which varies, and the next check picks up after it.
    EXPECT_EQ(text.rfind("{\n  \"name\": \"Deep\",\n  \"savedAt\": \"", 0), 0u) << text;
    EXPECT_NE(text.find("\"builtIn\": true,\n  \"voice\": {\n    \"enabled\": true,"), std::string::npos) << text;
    // A second listing writes nothing new; a deleted built-in stays deleted.
    fs::remove(dir / "Radio.json");
    l = list_voice_presets(dir);
    ASSERT_TRUE(l);
    // Eight built-ins less Radio. The marker is still in the folder, so the listing does not take
    // the missing file for one it has yet to write.
    EXPECT_EQ(l->size(), 7u);
}

TEST_F(Presets, EarlierFolderGainsMegaphoneAndVocoderOnly) {
    write(dir / "Megaphone.json", user_preset("Megaphone"));
    // Puts Clean to Cave on disk but no marker, so with the user's own Megaphone above, seven of
    // the eight names are taken and Vocoder is the one left to add.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(write_builtin_preset(dir, kBuiltins[static_cast<std::size_t>(i)]));
    auto l = list_voice_presets(dir);
    ASSERT_TRUE(l);
    EXPECT_EQ(names(*l), kBuiltins);
    EXPECT_TRUE(fs::exists(dir / ".builtins-8b"));
    EXPECT_EQ(read(dir / "Megaphone.json"), user_preset("Megaphone"));  // left untouched
    EXPECT_TRUE((*l)[7].builtIn);
}

TEST_F(Presets, MarkerWithEmptyFolderListsNothing) {
    // The marker's presence is what counts; it needs no content.
    write(dir / ".builtins-8b", "");
    auto l = list_voice_presets(dir);
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->empty());
}

TEST_F(Presets, SortsSkipsDamagedFilesAndKeepsStoredNames) {
    write(dir / ".builtins-8b", "");
    ASSERT_TRUE(write_builtin_preset(dir, "Cave"));
    ASSERT_TRUE(write_builtin_preset(dir, "Clean"));
    write(dir / "zeta.json", user_preset("zeta"));
    write(dir / "Alpha.json", user_preset("Alpha"));
    write(dir / "alphabet.json", user_preset("alphabet"));
    write(dir / "beta.json", user_preset("beta"));
    write(dir / "file-name.json", user_preset("Stored name"));
    write(dir / "broken.json", "{\"name\":");
    write(dir / "noname.json", R"({"savedAt":"x","voice":{}})");
    // This file and the next hold valid presets and are passed over for their names alone: the
    // extension must be .json, last and in lower case.
    write(dir / "left.json.tmp", user_preset("left"));
    write(dir / "UPPER.JSON", user_preset("upper"));
    auto l = list_voice_presets(dir);
    ASSERT_TRUE(l);
    // Built-ins come first in their own order, so Clean precedes Cave although Cave was written
    // first. The rest sort by stored name without regard to case; by plain bytes "Stored name"
    // would come before "alphabet".
    EXPECT_EQ(names(*l), (std::vector<std::string>{"Clean", "Cave", "Alpha", "alphabet", "beta", "Stored name", "zeta"}));
    EXPECT_EQ((*l)[2].voice.pitch.semitones, 3.0f);
    EXPECT_FALSE((*l)[2].builtIn);
}

// Listings keep what they read while the files stay as they were; a file written over in
// place (same size), replaced, mended or removed is listed as it is now (looked at again
// once a second has passed), and the summaries follow the same files.
TEST_F(Presets, ListingsFollowTheFilesAsTheyChange) {
    // The wait of one second before files are looked at again runs on this clock, so the test
    // decides when it has passed and need not sleep.
    const auto clock = std::make_shared<platform::sim::SimClock>();
    const auto saved_clock = platform::clock_ptr();
    platform::set_clock(clock);
    // The clock is shared by the whole process. A destructor puts the old one back even when an
    // ASSERT leaves the test early.
    struct Restore {
        std::shared_ptr<platform::Clock> c;
        ~Restore() { platform::set_clock(c); }
    } restore{saved_clock};
    write(dir / ".builtins-8b", "");
    write(dir / "a.json", user_preset("Apex"));
    write(dir / "b.json", "{\"name\":");
    // Steps past the one-second wait, then checks that the full listing and both summary calls
    // agree. It returns a value, so it has to use EXPECT: ASSERT works only in functions that
    // return void.
    auto listed = [&] {
        clock->advance(std::chrono::seconds(1));
        auto l = list_voice_presets(dir);
        EXPECT_TRUE(l) << l.error();
        auto summaries = list_voice_preset_summaries(dir);
        EXPECT_TRUE(summaries) << summaries.error();
        if (l && summaries) EXPECT_EQ(*summaries, voice_preset_summaries(*l));
        auto recent = recent_voice_preset_summaries(dir);
        EXPECT_TRUE(recent) << recent.error();
        if (recent && summaries) EXPECT_EQ(*recent, *summaries);
        return l ? names(*l) : std::vector<std::string>{};
    };
    EXPECT_EQ(listed(), (std::vector<std::string>{"Apex"}));
    // Nothing changed since the call before, so this covers a listing that can use what was
    // already read.
    EXPECT_EQ(listed(), (std::vector<std::string>{"Apex"}));
    {
        // In place, as an editor that keeps the file may write it.
        std::fstream f(dir / "a.json", std::ios::in | std::ios::out | std::ios::binary);
        // The opening {"name":" is 9 characters, so writing starts at offset 9 and the four
        // letters of Bpex land exactly on Apex. Opening for both in and out keeps the rest of the
        // file.
        f.seekp(static_cast<std::streamoff>(std::string(R"({"name":")").size()));
        f << "Bpex";
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{"Bpex"}));
    write(dir / "b.json", user_preset("Mended"));
    // For the snapshot, within the second the listing before serves; what this program
    // saves shows at once.
    auto recent_names = [&] {
        // Unlike listed, this leaves the clock where it is, so the calls below fall within the
        // same second.
        std::vector<std::string> out;
        const auto recent = recent_voice_preset_summaries(dir);
        EXPECT_TRUE(recent) << recent.error();
        if (recent)
            for (const auto& p : *recent) out.push_back(p.at("name").get<std::string>());
        return out;
    };
    // b.json is already mended on disk, but it was written behind the program's back and the
    // second is not over, so Mended is still absent.
    EXPECT_EQ(recent_names(), (std::vector<std::string>{"Bpex"}));
    // Saving through the program ends the wait early. The next look reads the folder afresh, so it
    // finds Mended along with Cusp.
    ASSERT_TRUE(save_voice_preset(dir, VoicePreset{"Cusp", "2026-01-02T00:00:00Z", false, Voice{}}));
    EXPECT_EQ(recent_names(), (std::vector<std::string>{"Bpex", "Cusp", "Mended"}));
    fs::remove(dir / "Cusp.json");
    EXPECT_EQ(listed(), (std::vector<std::string>{"Bpex", "Mended"}));
    // The preset goes into a file named after it, not into a.json, so removing a.json next takes
    // away Bpex and leaves the new Apex.
    ASSERT_TRUE(save_voice_preset(dir, VoicePreset{"Apex", "2026-01-02T00:00:00Z", false, Voice{}}));
    fs::remove(dir / "a.json");
    EXPECT_EQ(listed(), (std::vector<std::string>{"Apex", "Mended"}));
    // Files long unchanged, read before: the same folder named with a trailing separator
    // lists the same, every time.
    for (const auto& e : fs::directory_iterator(dir))
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(listed(), (std::vector<std::string>{"Apex", "Mended"}));
    for (int round = 0; round < 2; ++round) {
        auto l = list_voice_presets(dir.string() + "/");
        ASSERT_TRUE(l) << l.error();
        EXPECT_EQ(names(*l), (std::vector<std::string>{"Apex", "Mended"})) << round;
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{"Apex", "Mended"}));
}

TEST_F(Presets, LoadByNameBuiltInFallbackAndRefusals) {
    // With the marker in place no built-in files get written, so the Robot load below really has
    // no file to find.
    write(dir / ".builtins-8b", "");
    write(dir / "Deep.json", user_preset("Deep"));
    write(dir / "odd.json", user_preset("Shown as this"));
    write(dir / "wild.json", user_preset("wild", R"({"enabled":true,"pushToVoice":false,
        "pitch":{"enabled":true,"semitones":40,"formant":2},"robot":{},"radio":{},"reverb":{},"ambience":{},"neural":{}})"));
    write(dir / "bad.json", "[1,2");

    // The spaces are trimmed to find Deep.json, and that file wins over the built-in of the same
    // name: 3 semitones is the value from user_preset.
    auto p = load_voice_preset(dir, "  Deep ");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->voice.pitch.semitones, 3.0f);
    EXPECT_EQ(p->voice.preset, "Deep");
    // Found by file name, while the voice's preset takes the name stored inside the file.
    p = load_voice_preset(dir, "odd");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->voice.preset, "Shown as this");
    p = load_voice_preset(dir, "wild");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->voice.pitch.semitones, 0.0f);  // out of range: the default
    // The fallback is per value: 40 semitones is replaced, and the formant beside it in the same
    // object is kept.
    EXPECT_EQ(p->voice.pitch.formant, 2.0f);
    p = load_voice_preset(dir, "Robot");  // no file: the built-in, nothing written
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->builtIn);
    EXPECT_EQ(p->savedAt, "");
    EXPECT_TRUE(p->voice.robot.enabled);
    EXPECT_FALSE(fs::exists(dir / "Robot.json"));

    // The first row differs from Deep above: with no file to find, the built-in is matched against
    // the name as typed, spaces included, and the message quotes it that way.
    const struct { std::string name; std::string error; } bad[] = {
        {" Robot ", "No voice preset named \" Robot \""},
        {"nobody", "No voice preset named \"nobody\""},
        {"   ", "profile name is empty"},
        {"..", "profile name is not allowed"},
        {"a/b", "profile name contains characters that are not allowed in a file name"},
    };
    for (const auto& b : bad) {
        auto r = load_voice_preset(dir, b.name);
        ASSERT_FALSE(r) << b.name;
        EXPECT_EQ(r.error(), b.error);
    }
    auto r = load_voice_preset(dir, "bad");
    ASSERT_FALSE(r);
    // A damaged file is an error and not a missing preset. The start of the message is compared
    // because the parser's own detail follows it.
    EXPECT_EQ(r.error().rfind(settings::path_text(dir / "bad.json") + " is not a valid voice preset: ", 0), 0u)
        << r.error();
}

TEST_F(Presets, SaveRoundTripsThroughItsOwnFile) {
    VoicePreset p{"Studio", "2026-01-01T00:00:00Z", false, *builtin_voice("Cave")};
    p.voice.preset = "Studio";
    ASSERT_TRUE(save_voice_preset(dir, p));
    auto back = read_voice_preset_text(read(dir / "Studio.json"));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
    // Saving leaves neither a temporary file nor the built-ins marker behind.
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".json");
    p.name = "bad:name";
    auto s = save_voice_preset(dir, p);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "profile name contains characters that are not allowed in a file name");
}

// The file's text: the three members, then the voice as engine.json writes it; the listing's
// file name is never written. The reader's messages name the fault and its place.
TEST(PresetFile, TextAndReadingFaults) {
    // The quotes in the name check escaping. The name rule is not applied when text is made or
    // read.
    VoicePreset p{"Low \"one\"", "2026-01-01T00:00:00Z", true, *builtin_voice("Deep")};
    p.file = "low.json";
    std::string voice;
    // The voice's text is laid out from the left edge. Two more spaces after each line break give
    // the indent it has inside the preset.
    for (char c : params_voice_to_json_pretty(p.voice)) voice += c == '\n' ? std::string("\n  ") : std::string(1, c);
    EXPECT_EQ(voice_preset_to_json_pretty(p), "{\n  \"name\": \"Low \\\"one\\\"\",\n  \"savedAt\": "
                                              "\"2026-01-01T00:00:00Z\",\n  \"builtIn\": true,\n  \"voice\": " +
                                                  voice + "\n}");
    EXPECT_EQ(voice_preset_to_json_compact(p), R"({"name":"Low \"one\"","savedAt":"2026-01-01T00:00:00Z","builtIn":true,"voice":)" +
                                                   params_voice_to_json_compact(p.voice) + "}");
    EXPECT_EQ(voice_presets_to_json_compact({p, p}),
              "[" + voice_preset_to_json_compact(p) + "," + voice_preset_to_json_compact(p) + "]");
    auto back = read_voice_preset_text(voice_preset_to_json_pretty(p));
    ASSERT_TRUE(back) << back.error();
    // The text does not carry the file name, so the copy read back has none; it is cleared here so
    // that whole presets can be compared.
    p.file.clear();
    EXPECT_EQ(*back, p);

    struct Case {
        std::string text;
        const char* error;
    };
    // Columns count from 1 and point at the last character read. In the first case that is the
    // closing brace, the 23rd character. In the array case builtIn, at index 2, may be left out,
    // so the fault named is the voice at index 3.
    const Case cases[] = {
        {R"({"name":"a","voice":{}})", "missing field `savedAt` at line 1 column 23"},
        {R"({"name":"a","savedAt":"t","builtIn":1,"voice":{}})", "invalid type: integer `1`, expected a boolean at line 1 column 37"},
        {R"({"name":7,"savedAt":"t","voice":{}})", "invalid type: integer `7`, expected a string at line 1 column 9"},
        // The first required member missing is named by its place.
        {R"(["a","t"])", "invalid length 3, expected struct VoicePreset with 4 elements at line 1 column 9"},
        {R"("a")", "invalid type: string \"a\", expected struct VoicePreset at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = read_voice_preset_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // The listing's short form: the members before the voice.
    EXPECT_EQ(voice_preset_summaries({p}).dump(), R"([{"builtIn":true,"name":"Low \"one\"","savedAt":"2026-01-01T00:00:00Z"}])");
    // An empty listing must still be an array, since a default nlohmann value would be null.
    EXPECT_EQ(voice_preset_summaries({}), nlohmann::json::array());

    // The array form takes the members by position: name, savedAt, builtIn, voice. An empty voice
    // object is accepted.
    auto array = read_voice_preset_text(R"(["a","t",false,{}])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->name, "a");
}

TEST(ProfileNames, TheRule) {
    // The second column is the trimmed name when the input is accepted and the error text when it
    // is refused. A tab at the end is trimmed, but one inside the name is refused. "." and ".."
    // have their own message, while "..." falls under the rule about a final dot.
    const struct { std::string in; std::string out; } rows[] = {
        {"  My voice\t", "My voice"},
        {"", "profile name is empty"},
        {"\u3000", "profile name is empty"},
        {std::string(81, 'a'), "profile name is too long (80 characters max)"},
        // 80 characters of two bytes each: counted in characters, so allowed.
        {[] { std::string s; for (int i = 0; i < 80; ++i) s += "\u00e9"; return s; }(),
         [] { std::string s; for (int i = 0; i < 80; ++i) s += "\u00e9"; return s; }()},
        {".", "profile name is not allowed"},
        {"..", "profile name is not allowed"},
        {"a*b", "profile name contains characters that are not allowed in a file name"},
        {"tab\there", "profile name contains characters that are not allowed in a file name"},
        {"c1\u0085x", "profile name contains characters that are not allowed in a file name"},
        {"ends.", "profile name cannot end with a dot"},
        {"...", "profile name cannot end with a dot"},
    };
    for (const auto& r : rows) {
        auto v = settings::validate_profile_name(r.in);
        EXPECT_EQ(v ? *v : v.error(), r.out) << r.in;
    }
}

}  // namespace
}  // namespace bnk::engine::voice

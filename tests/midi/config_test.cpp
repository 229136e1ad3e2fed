// midi.json and the mapping records: lenient loading with its warnings, the repairs, the
// writer's form, the reader's refusals and the validation texts in their order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "support/log_capture.hpp"
#include "midi/mod.hpp"

namespace bnk::midi {
namespace {

using nlohmann::json;

// Checks how MIDI settings move between JSON text and the MidiConfig and Mapping records. Loading
// a file is forgiving: unreadable entries are dropped with one warning, and normalize() then
// repairs ranges, duplicate ids and the next id. Reading a single mapping is strict about its
// shape, and validate() afterwards judges the values, so a mapping can pass the first and fail the
// second. Most tests put small JSON texts into a fresh temporary folder, or vary one valid
// mapping, and compare the result or the message.
std::filesystem::path write(const test::TempDir& dir, const std::string& text) {
    auto p = dir.path() / "midi.json";
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

// Starts from a valid mapping and replaces whole top-level keys. The merge is not deep: passing
// "source" discards the default type and number together, so a case must give every part it needs.
json mapping_json(json extra = json::object()) {
    json m = {{"id", 1}, {"source", {{"type", "cc"}, {"number", 7}}}, {"target", {{"kind", "param"}, {"path", "gain.db"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    return m;
}

TEST(MidiConfigFile, MissingFileGivesTheDefaults) {
    test::TempDir dir;
    // Nothing was written to the folder, so this path does not exist.
    const auto c = load_midi_config(dir.path() / "midi.json");
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.disabledDevices.empty());
    EXPECT_TRUE(c.mappings.empty());
    EXPECT_EQ(c.nextId, 1u);
    EXPECT_FALSE(c.notes.enabled);
    EXPECT_EQ(c.notes.to, "harmony");
    EXPECT_TRUE(c.notes.velocity && c.notes.sustain && c.notes.modWheel);
    EXPECT_EQ(c.notes.vibratoCents, 40.0f);
    // No path at all gives the same defaults as a missing file.
    EXPECT_EQ(load_midi_config(std::nullopt), MidiConfig{});
}

TEST(MidiConfigFile, DamagedFilesLoadLenientlyWithTheirWarnings) {
    struct Case {
        std::string text;
        std::string warning;  // after "<path>: "; empty: none
    };
    json five = json::array();
    for (int i = 1; i <= 5; ++i) five.push_back(mapping_json({{"id", i}}));
    // The entry at index 2 cannot be read; its neighbours are intact and must survive.
    five[2] = json{{"id", 3}};  // no source, no target
    // Values that are merely out of range, such as version 7 or nextId 0, are repaired silently.
    // Wrong types cost only the entry they are in, while text that is no JSON object gives up the
    // whole file. A byte order mark in front is accepted.
    const std::vector<Case> cases = {
        {R"({"version": 7, "nextId": 0})", ""},
        {R"({"enabled": "yes", "mappings": []})", "kept the rest of the file but dropped unreadable entries: enabled"},
        {json{{"mappings", five}}.dump(), "kept the rest of the file but dropped unreadable entries: mappings[2]"},
        {R"("just text")", "the file does not hold a JSON object; using defaults"},
        {"\xEF\xBB\xBF{\"enabled\": false}", ""},
        {"{oops", "not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::TempDir dir;
        test::capture_logs();
        const auto p = write(dir, c.text);
        const auto cfg = load_midi_config(p);
        // Holds for all the cases, including those where the file could not be used.
        EXPECT_EQ(cfg.version, 1u);
        EXPECT_GE(cfg.nextId, 1u);
        const auto warnings = test::logged_starting(p.string() + ": ");
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            // One warning per file, which names the dropped entries by key or by index.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        }
    }
    test::TempDir dir;
    const auto cfg = load_midi_config(write(dir, json{{"mappings", five}}.dump()));
    ASSERT_EQ(cfg.mappings.size(), 4u);
    // The entry with id 3 is gone and the later ones move up; ids are not renumbered.
    EXPECT_EQ(cfg.mappings[2].id, 4u);
    // One above the highest id kept, 5.
    EXPECT_EQ(cfg.nextId, 6u);
    // The default is true, so false proves that the text behind the byte order mark was really
    // read.
    EXPECT_FALSE(load_midi_config(write(dir, "\xEF\xBB\xBF{\"enabled\": false}")).enabled);
}

TEST(MidiConfigFile, NormalisationRepairsNotesAndMappings) {
    test::TempDir dir;
    // The first 3 wins over the second. Of the two 9s the first has max above 1 and is dropped
    // before ids are compared, which leaves the id to the valid one.
    json maps = json::array({mapping_json({{"id", 3}}), mapping_json({{"id", 3}, {"max", 2}}),
                             mapping_json({{"id", 9}, {"max", 1.5}}), mapping_json({{"id", 9}, {"label", "  Drums  "}})});
    const auto c = load_midi_config(write(
        dir, json{{"mappings", maps}, {"nextId", 5}, {"notes", {{"to", "Tune"}, {"channel", 16}, {"vibratoCents", 250}}}}.dump()));
    ASSERT_EQ(c.mappings.size(), 2u);
    EXPECT_EQ(c.mappings[0].id, 3u);
    EXPECT_EQ(c.mappings[1].id, 9u);  // the invalid first 9 does not claim the id
    EXPECT_EQ(c.mappings[1].label, "Drums");
    // The file said 5, which would run into the existing 9 later on; it is raised to 9 + 1.
    EXPECT_EQ(c.nextId, 10u);
    // An unknown destination falls back to the default, a channel above 15 becomes none, and the
    // vibrato depth is clamped to 0..100.
    EXPECT_EQ(c.notes.to, "harmony");
    EXPECT_FALSE(c.notes.channel);
    EXPECT_EQ(c.notes.vibratoCents, 100.0f);
    NoteSettings n;
    n.vibratoCents = -3;
    n.normalize();
    EXPECT_EQ(n.vibratoCents, 0.0f);

    MidiConfig many;
    for (std::uint32_t i = 1; i <= 300; ++i) {
        auto m = Mapping::read_json_value(mapping_json({{"id", i}}));
        many.mappings.push_back(*m);
    }
    many.nextId = 20;
    many.normalize();
    // The list is cut to its first 256 entries.
    EXPECT_EQ(many.mappings.size(), 256u);
    // Worked out after the cut: 256 + 1, not 300 + 1, and the stored 20 is too low to stand.
    EXPECT_EQ(many.nextId, 257u);
}

TEST(MidiConfigFile, SavedFileKeepsFieldOrderAndReadsBack) {
    test::TempDir dir;
    // The "sub" folder does not exist yet; saving has to create it.
    const auto path = dir.path() / "sub" / "midi.json";
    MidiConfig c;
    auto m = Mapping::read_json_value(mapping_json({{"device", "Pad A"}, {"min", 0.25}}));
    c.mappings.push_back(*m);
    c.nextId = 2;
    ASSERT_TRUE(save_midi_config(path, c));
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    const std::string text = s.str();
    // The JSON library's default object sorts its keys, which would put "enabled" before "version"
    // and "nextId" before "notes". These checks hold the writer to the declared order instead.
    EXPECT_LT(text.find("\"version\""), text.find("\"enabled\""));
    EXPECT_LT(text.find("\"mappings\""), text.find("\"notes\""));
    EXPECT_LT(text.find("\"notes\""), text.find("\"nextId\""));
    EXPECT_LT(text.find("\"type\": \"cc\""), text.find("\"number\": 7"));
    // Pins the indent of two spaces for top-level fields.
    EXPECT_NE(text.find("\n  \"enabled\": true"), std::string::npos);
    // No temporary file may stay beside the saved one.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "midi.json.tmp"));
    EXPECT_EQ(load_midi_config(path), c);
    // Without a folder nothing is written.
    EXPECT_TRUE(save_midi_config(std::nullopt, c));
}

TEST(MidiMappings, ReaderFillsDefaultsAndRefusesBadShapes) {
    auto m = Mapping::read_json_value(mapping_json());
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->device || m->channel || m->label);
    EXPECT_EQ(m->min, 0.0f);
    EXPECT_EQ(m->max, 1.0f);
    EXPECT_EQ(m->curve, Curve::Linear);
    EXPECT_TRUE(m->pickup);
    EXPECT_FALSE(m->invert);
    EXPECT_EQ(m->mode, TriggerMode::Press);
    const auto v = m->to_value();
    // Unset optional fields are written as null and not left out, so the object has all 12 keys.
    EXPECT_EQ(v.size(), 12u);
    EXPECT_TRUE(v["device"].is_null() && v["channel"].is_null() && v["label"].is_null());

    // A pitch bend has no number: the reader tolerates one, and the writer leaves it out again.
    auto bend = Mapping::read_json_value(mapping_json({{"source", {{"type", "pitchBend"}, {"number", 5}}}}));
    ASSERT_TRUE(bend);
    EXPECT_FALSE(bend->to_value()["source"].contains("number"));

    struct Bad {
        json value;
        std::string contains;
    };
    json no_id = mapping_json();
    no_id.erase("id");
    // These fail on shape alone. An unknown word is answered with the accepted ones, and integers
    // must fit their type: 300 is too large for a channel and 3.0 is refused for being a decimal.
    // A channel of 16 would pass here and be caught by validate().
    const std::vector<Bad> bad = {
        {no_id, "`id`"},
        {mapping_json({{"source", {{"type", "polyAftertouch"}}}}), "`program`"},
        {mapping_json({{"target", {{"kind", "cc"}}}}), "`command`"},
        {mapping_json({{"target", {{"kind", "command"}, {"command", "voice.load"}}}}), "`arg`"},
        {mapping_json({{"channel", 300}}), "u8"},
        {mapping_json({{"id", -1}}), "u32"},
        {mapping_json({{"channel", 3.0}}), "u8"},
    };
    for (const auto& b : bad) {
        auto r = Mapping::read_json_value(b.value);
        ASSERT_FALSE(r) << b.value.dump();
        EXPECT_NE(r.error().find(b.contains), std::string::npos) << r.error();
    }
}

TEST(MidiMappings, ValidationTextsInTheirOrder) {
    const std::string sixty(60, 'x');
    std::string sixty_wide;
    // A two-byte character, so the string is 60 characters but 120 bytes long.
    for (int i = 0; i < 60; ++i) sixty_wide += "\xC3\xA9";
    struct Case {
        json extra;
        std::string error;  // empty: passes
    };
    const std::string kCommands =
        "scene.apply, snapshot.load, voice.load, profile.load, output.mode.load, vmics.preset.apply, obs.scene.set";
    // Where a case breaks two rules, the expected text shows which is checked first: channel
    // before range, and source kind before an empty path. A min above max is allowed. Command
    // names are case-sensitive, and a label is measured in characters before its spaces are
    // trimmed, so 60 with a space at each end is too long.
    const std::vector<Case> cases = {
        {{{"channel", 16}}, "channel must be 0..15 (1..16 on the device), or null for any"},
        {{{"channel", 15}}, ""},
        {{{"channel", 16}, {"max", 2}}, "channel must be 0..15 (1..16 on the device), or null for any"},
        {{{"max", 1.5}}, "min and max are shares of the target's range, 0..1"},
        {{{"min", -0.1}}, "min and max are shares of the target's range, 0..1"},
        {{{"min", 0.8}, {"max", 0.2}}, ""},
        {{{"min", 0}, {"max", 0}}, ""},
        {{{"source", {{"type", "note"}, {"number", 60}}}},
         "note C4 is a button; a parameter needs a knob, fader, pitch bend or aftertouch"},
        {{{"source", {{"type", "program"}, {"number", 0}}}, {"target", {{"kind", "param"}, {"path", " "}}}},
         "program 1 is a button; a parameter needs a knob, fader, pitch bend or aftertouch"},
        {{{"target", {{"kind", "param"}, {"path", "   "}}}}, "the parameter is missing"},
        {{{"target", {{"kind", "command"}, {"command", "obs.scene.toggle"}, {"arg", "x"}}}},
         "\"obs.scene.toggle\" cannot be mapped (one of " + kCommands + ")"},
        {{{"target", {{"kind", "command"}, {"command", "Voice.load"}, {"arg", "x"}}}},
         "\"Voice.load\" cannot be mapped (one of " + kCommands + ")"},
        {{{"target", {{"kind", "command"}, {"command", "voice.load"}, {"arg", "  "}}}}, "voice.load needs a name"},
        {{{"target", {{"kind", "action"}, {"action", "noSuchAction"}}}}, "Unknown action \"noSuchAction\""},
        {{{"label", sixty + "x"}}, "a label is at most 60 characters"},
        {{{"label", " " + sixty + " "}}, "a label is at most 60 characters"},
        {{{"label", sixty_wide}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        auto m = Mapping::read_json_value(mapping_json(c.extra));
        // The reader accepts every case, so a failure below comes from validate() alone.
        ASSERT_TRUE(m) << m.error();
        // validate() may tidy the mapping when it passes; when it fails it must leave it exactly
        // as it was.
        const Mapping before = *m;
        auto r = m->validate();
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            EXPECT_EQ(*m, before);
        }
    }
    auto blank = Mapping::read_json_value(mapping_json({{"label", "   "}}));
    ASSERT_TRUE(blank->validate());
    // A label of nothing but spaces becomes no label.
    EXPECT_FALSE(blank->label);
}

TEST(MidiMappings, SourceTextsAndCurves) {
    // Note names follow number / 12 - 1 for the octave: 60 gives C4, 0 gives C-1, and 127 = 10 x
    // 12 + 7 gives G9. Programs are shown counted from 1.
    const std::vector<std::pair<Source, std::string>> texts = {
        {{Source::Type::Cc, 7}, "CC 7"},         {{Source::Type::Note, 60}, "note C4"},
        {{Source::Type::Note, 0}, "note C-1"},   {{Source::Type::Note, 61}, "note C#4"},
        {{Source::Type::Note, 127}, "note G9"},  {{Source::Type::PitchBend, 0}, "pitch bend"},
        {{Source::Type::Aftertouch, 0}, "aftertouch"}, {{Source::Type::Program, 0}, "program 1"},
        {{Source::Type::Program, 127}, "program 128"},
    };
    for (const auto& [s, t] : texts) EXPECT_EQ(s.describe(), t);
    // Whatever its shape, a curve must keep both ends, so a control still reaches the full range.
    for (auto c : {Curve::Linear, Curve::Log, Curve::Exp, Curve::SCurve}) {
        EXPECT_NEAR(apply_curve(c, 0.0f), 0.0f, 1e-6);
        EXPECT_NEAR(apply_curve(c, 1.0f), 1.0f, 1e-6);
    }
    // log10(1 + 9x) at x = 0.5, about 0.74.
    EXPECT_NEAR(apply_curve(Curve::Log, 0.5f), std::log10(5.5f), 1e-6);
    // (10^x - 1) / 9 at x = 0.5, about 0.24; the inverse of the log curve.
    EXPECT_NEAR(apply_curve(Curve::Exp, 0.5f), (std::sqrt(10.0f) - 1) / 9, 1e-6);
}

}  // namespace
}  // namespace bnk::midi

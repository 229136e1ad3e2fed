// The three JSON forms of the parameter record: indented (engine.json), compact and the
// value tree, all from one field list.
#include "engine/params/params.hpp"
#include "json/writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace bnk::engine {
namespace {

using nlohmann::json;

// Writes EngineParams as indented text, compact text and a JSON tree, and holds the forms against
// each other and against a stored engine_default.json. That file is read in binary mode so line
// endings stay as stored, and one that cannot be opened yields empty text. The squeeze helper
// reduces the indented text to what the compact writer should give, and keys_of lists an object's
// keys for order and membership checks. The last tests cover the default sections, the harmony
// presets and the lookup of scale names.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(BNK_ENGINE_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The compact text is the indented text without line breaks, indentation and the blank
// after each colon (no default string holds ": " or a line break).
std::string squeeze(const std::string& pretty) {
    // For example, "{", a line break, two blanks, "\"db\": 3.0", a line break and "}" become
    // {"db":3.0}.
    std::string out;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        // The inner loop eats the blanks that follow the line break and stops on the last one,
        // which the for loop then steps over. Blanks elsewhere are kept.
        if (pretty[i] == '\n') {
            while (i + 1 < pretty.size() && pretty[i + 1] == ' ') ++i;
            continue;
        }
        // A colon counts as a separator only between a closing quote and a blank, which leaves
        // colons inside string values alone. The test on i guards the look back at the previous
        // character.
        if (pretty[i] == ':' && i + 1 < pretty.size() && pretty[i + 1] == ' ' && i > 0 && pretty[i - 1] == '"') {
            out += ':';
            ++i;
            continue;
        }
        out += pretty[i];
    }
    return out;
}

// The order is that of json's own sorted storage, not the order in which keys were written, so two
// objects with the same keys give equal lists.
std::vector<std::string> keys_of(const json& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(ParamsForms, DefaultPrettyFormIsTheGoldenEngineJson) {
    const std::string golden = read_fixture("engine_default.json");
    // Stops early when the fixture is missing or empty, which would otherwise appear as a huge
    // text difference.
    ASSERT_FALSE(golden.empty());
    const std::string text = EngineParams::defaults().to_json_pretty();
    EXPECT_EQ(text, golden);
    // The indented form ends at its closing brace; a caller that wants a final line break has to
    // add it.
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text, EngineParams{}.to_json_pretty()) << "value-initialised record differs from the defaults";
}

TEST(ParamsForms, CompactIsThePrettyFormWithoutWhitespace) {
    const EngineParams p = EngineParams::defaults();
    const std::string compact = p.to_json_compact();
    EXPECT_EQ(compact, squeeze(p.to_json_pretty()));
    // Text keeps the field order of the record, so it begins with inputDevice, whereas the tree
    // begins with "aec".
    EXPECT_TRUE(compact.starts_with("{\"inputDevice\":null,"));
    // The closing run ends, in turn, a list element, its list, the section that holds it and the
    // record. The 200.0 shows that a whole float keeps its decimal part.
    EXPECT_TRUE(compact.ends_with("\"releaseMs\":200.0}]}}"));
    EXPECT_EQ(compact, p.to_json_compact()) << "writing twice must give the same text";
}

TEST(ParamsForms, TreeHoldsTheSameContentAsTheText) {
    const EngineParams p = EngineParams::defaults();
    // Same keys, order aside, and kinds; numbers agree as 32-bit values.
    const json parsed = json::parse(p.to_json_compact());
    const json tree = p.to_value();
    // Pins the number of top-level sections; a section added to the record changes both counts.
    ASSERT_EQ(parsed.size(), 29u);
    ASSERT_EQ(tree.size(), 29u);
    // Walks both trees together and builds a slash-separated path for the messages. An ASSERT
    // inside the lambda returns from that one call only, so a mismatch ends its own branch while
    // its siblings are still compared.
    std::function<void(const json&, const json&, const std::string&)> same = [&](const json& a, const json& b,
                                                                                 const std::string& at) {
        // The type also tells signed, unsigned and floating numbers apart. Parsing makes a whole
        // number without a sign unsigned, so the tree must store such fields as unsigned too.
        ASSERT_EQ(a.type(), b.type()) << at;
        if (a.is_object()) {
            // Comparing the keys first matters because b.at() throws for a key that b lacks.
            ASSERT_EQ(keys_of(a), keys_of(b)) << at;
            for (auto it = a.begin(); it != a.end(); ++it) same(it.value(), b.at(it.key()), at + "/" + it.key());
        } else if (a.is_array()) {
            ASSERT_EQ(a.size(), b.size()) << at;
            for (std::size_t i = 0; i < a.size(); ++i) same(a[i], b[i], at + "/" + std::to_string(i));
        } else if (a.is_number_float()) {
            // The tree holds the float widened to double, while parsing gives the double nearest
            // to the short decimal: 0.8f becomes about 0.800000012 in one and 0.8 in the other.
            // Narrowing both to float makes them equal again.
            EXPECT_EQ(static_cast<float>(a.get<double>()), static_cast<float>(b.get<double>())) << at;
        } else {
            EXPECT_EQ(a, b) << at;
        }
    };
    same(tree, parsed, "");
}

// Code that iterates the tree sees keys sorted by byte value. Upper case sorts before lower case,
// which puts "monitorRaw" ahead of "music" only through their second and third letters, not
// through the capital.
TEST(ParamsForms, TreeKeysWalkInByteOrder) {
    const json tree = EngineParams::defaults().to_value();
    EXPECT_THAT(keys_of(tree),
                ::testing::ElementsAre("aec", "buffer", "bypass", "cohost", "compressor", "deesser", "denoise",
                                       "doubler", "enhance", "eq", "gain", "gate", "harmony", "hpf", "inputDevice",
                                       "limiter", "meters", "modulators", "monitorDevice", "monitorFx", "monitorRaw",
                                       "music", "muted", "outputDevice", "sidetone", "soundboard", "tone", "tune",
                                       "voice"));
    EXPECT_THAT(keys_of(tree["voice"]),
                ::testing::ElementsAre("ambience", "echo", "enabled", "megaphone", "neural", "pitch", "preset",
                                       "pushToVoice", "radio", "reverb", "robot", "vocoder"));
}

// Checks that the kind of each field survives in text and tree: floats keep a decimal part even
// when whole, and integers have none.
TEST(ParamsForms, NumberKinds) {
    EngineParams p;
    p.gain.db = 3.0f;
    p.denoise.strength = 0.7f;
    p.tone.tiltDb = 0.1f;
    p.voice.vocoder.octave = -1;
    const std::string compact = p.to_json_compact();
    EXPECT_NE(compact.find("\"db\":3.0,"), std::string::npos);
    EXPECT_NE(compact.find("\"hpf\":{\"enabled\":true,\"frequency\":80.0}"), std::string::npos);
    // Text uses a short decimal for the float, "0.7", and not the digits of its widened value.
    EXPECT_NE(compact.find("\"strength\":0.7,"), std::string::npos);
    EXPECT_NE(compact.find("\"tiltDb\":0.1,"), std::string::npos);
    EXPECT_NE(compact.find("\"octave\":-1,"), std::string::npos);
    EXPECT_NE(compact.find("\"key\":0,"), std::string::npos);
    EXPECT_NE(compact.find("\"copies\":2,"), std::string::npos);
    EXPECT_NE(compact.find("\"safetyMs\":0,"), std::string::npos);
    EXPECT_NE(compact.find("\"chunkMs\":100,\"extraMs\":500,\"crossfadeMs\":40,"), std::string::npos);

    const json tree = p.to_value();
    EXPECT_TRUE(tree["gain"]["db"].is_number_float());
    EXPECT_EQ(tree["gain"]["db"].get<double>(), 3.0);
    EXPECT_EQ(tree["hpf"]["frequency"].get<double>(), 80.0);
    // In the tree the float is widened without rounding, so it equals static_cast<double>(0.7f)
    // and not 0.7. Its dump therefore shows 0.699999988079071, where the compact text shows 0.7.
    EXPECT_EQ(tree["denoise"]["strength"].get<double>(), static_cast<double>(0.7f));
    EXPECT_EQ(tree["denoise"]["strength"].dump(), "0.699999988079071");
    EXPECT_EQ(tree["tone"]["tiltDb"].dump(), "0.10000000149011612");
    // A negative value needs the signed kind; the counts checked next are stored as unsigned.
    EXPECT_TRUE(tree["voice"]["vocoder"]["octave"].is_number_integer());
    EXPECT_EQ(tree["voice"]["vocoder"]["octave"].get<int>(), -1);
    EXPECT_TRUE(tree["music"]["key"].is_number_unsigned());
    EXPECT_TRUE(tree["doubler"]["copies"].is_number_unsigned());
    EXPECT_TRUE(tree["voice"]["neural"]["chunkMs"].is_number_unsigned());
    // A tree parsed back from the text holds the short decimal, not the widened value.
    EXPECT_EQ(json::parse(compact)["tone"]["tiltDb"].get<double>(), 0.1);
}

// JSON has no NaN or infinity, so a field holding one is written as null and the output stays
// parsable. Reading such text back cannot recover which value it was.
TEST(ParamsForms, NonFiniteNumbersAreNullEverywhere) {
    EngineParams p;
    p.gate.threshold = std::numeric_limits<float>::quiet_NaN();
    p.compressor.ratio = std::numeric_limits<float>::infinity();
    p.tone.match.gains[2] = -std::numeric_limits<float>::infinity();
    const std::string pretty = p.to_json_pretty();
    const std::string compact = p.to_json_compact();
    EXPECT_NE(compact.find("\"threshold\":null,\"attack\""), std::string::npos);
    EXPECT_NE(compact.find("\"ratio\":null,"), std::string::npos);
    // Only the third gain is replaced; its neighbours and the list's length are kept, so positions
    // still match their index.
    EXPECT_NE(compact.find("\"gains\":[0.0,0.0,null,0.0"), std::string::npos);
    EXPECT_NE(pretty.find("\"threshold\": null,"), std::string::npos);
    const json tree = p.to_value();
    // The tree must hold a real null. A json float that holds NaN also dumps as null, but it would
    // fail this check.
    EXPECT_TRUE(tree["gate"]["threshold"].is_null());
    EXPECT_TRUE(tree["compressor"]["ratio"].is_null());
    EXPECT_TRUE(tree["tone"]["match"]["gains"][2].is_null());
    EXPECT_EQ(squeeze(pretty), compact);
}

TEST(ParamsForms, EmptyListsAndOptionalTexts) {
    EngineParams p;
    // An empty list is written as [] on one line in the indented form too, with no break between
    // the brackets.
    p.eq.clear();
    p.modulators.slots[3].steps.clear();
    // An empty text is a value of its own: it is written as "" and not as the null that an unset
    // device gets.
    p.outputDevice = "";
    p.inputDevice = "Mic \"Pro\" \\ Studio\x1b";
    p.monitorDevice = "Kopfhörer";
    const std::string pretty = p.to_json_pretty();
    EXPECT_NE(pretty.find("\n  \"eq\": [],\n"), std::string::npos);
    const std::string compact = p.to_json_compact();
    EXPECT_NE(compact.find("\"eq\":[],"), std::string::npos);
    EXPECT_NE(compact.find("\"steps\":[],"), std::string::npos);
    EXPECT_NE(compact.find("\"outputDevice\":\"\","), std::string::npos);
    EXPECT_NE(compact.find("\"inputDevice\":\"Mic \\\"Pro\\\" \\\\ Studio\\u001b\","), std::string::npos);
    EXPECT_NE(compact.find("\"monitorDevice\":\"Kopfhörer\","), std::string::npos);
    const json tree = p.to_value();
    EXPECT_TRUE(tree["eq"].is_array());
    EXPECT_TRUE(tree["eq"].empty());
    EXPECT_EQ(tree["outputDevice"], "");
}

// Fields set here belong to the running engine and are left out of text and tree, so the written
// record must equal that of a default one.
TEST(ParamsForms, LiveOnlyFieldsAreInNoForm) {
    EngineParams p;
    p.voice.held = true;
    p.tune.hard = true;
    p.tune.midiTarget = 64;
    p.tune.vibratoCents = 30.0f;
    p.harmony.held = true;
    p.harmony.midiNotes = {60, 64, 67, -1};
    p.harmony.midiLevels = {0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_EQ(p.to_json_compact(), EngineParams{}.to_json_compact());
    EXPECT_EQ(p.to_value(), EngineParams{}.to_value());
    const json tree = p.to_value();
    // A JSON pointer looks the path up without creating it, which operator[] on a mutable tree
    // could do.
    EXPECT_FALSE(tree.contains(json::json_pointer("/voice/held")));
    EXPECT_FALSE(tree.contains(json::json_pointer("/harmony/midiNotes")));
    // Listing the exact keys also shows that hard, midiTarget and vibratoCents are absent from the
    // section.
    EXPECT_THAT(keys_of(tree["tune"]), ::testing::ElementsAre("enabled", "formant", "humanize", "mix", "pattern",
                                                              "speedMs", "tuner"));
    // Copies keep live-only state.
    const EngineParams copy = p;
    // Leaving a field out of the written forms does not leave it out of a copy, so live state must
    // be passed on by copying the record, not by writing and reading it.
    EXPECT_TRUE(copy.voice.held);
    EXPECT_EQ(copy.harmony.midiNotes[0], 60);
}

TEST(ParamsForms, NamedChoiceOutsideItsListIsWrittenAsGiven) {
    EngineParams p;
    // Writing does not check the value against the known models; the text goes out as it is.
    p.denoise.model = "something";
    EXPECT_NE(p.to_json_compact().find("\"model\":\"something\""), std::string::npos);
}

// Each section can be written alone, and the result must match the same section inside the whole
// record.
TEST(ParamsForms, SectionWritersMatchTheRecordsForms) {
    const EngineParams p;
    const json tree = p.to_value();
    const std::string compact = p.to_json_compact();
    EXPECT_EQ(params_limiter_to_json_compact(p.limiter), "{\"enabled\":true,\"ceiling\":-1.0,\"release\":50.0}");
    EXPECT_EQ(params_limiter_to_json_pretty(p.limiter),
              "{\n  \"enabled\": true,\n  \"ceiling\": -1.0,\n  \"release\": 50.0\n}");
    EXPECT_EQ(params_limiter_to_value(p.limiter), tree["limiter"]);
    // Compact text has no indentation, so the voice's own text must appear unchanged within the
    // record's text.
    EXPECT_NE(compact.find("\"voice\":" + params_voice_to_json_compact(p.voice) + ","), std::string::npos);
    EXPECT_EQ(params_voice_to_value(p.voice), tree["voice"]);
    // This writer adds a "voice" key to an object the caller supplies, whereas
    // params_voice_to_value returns the section itself.
    json obj = json::object();
    params_voice_field_to_value(p.voice, obj);
    EXPECT_EQ(obj["voice"], tree["voice"]);
    EXPECT_EQ(params_modulators_to_value(p.modulators), tree["modulators"]);
    EXPECT_EQ(params_monitorfx_to_value(p.monitorFx), tree["monitorFx"]);
    EXPECT_EQ(params_doubler_to_value(p.doubler), tree["doubler"]);
    EXPECT_EQ(params_harmony_to_value(p.harmony), tree["harmony"]);
    EXPECT_EQ(params_music_to_value(p.music), tree["music"]);
    EXPECT_EQ(params_tune_to_value(p.tune), tree["tune"]);
    EXPECT_EQ(params_tune_pattern_to_value(p.tune.pattern), tree["tune"]["pattern"]);
    EXPECT_EQ(params_echo_to_value(p.voice.echo), tree["voice"]["echo"]);
    EXPECT_EQ(params_cohost_to_value(p.cohost), tree["cohost"]);
    // The voice's indented form nests exactly as inside engine.json.
    const std::string voice_pretty = params_voice_to_json_pretty(p.voice);
    // Written alone, the section starts its indentation at the left margin, so its fields sit two
    // blanks in.
    EXPECT_TRUE(voice_pretty.starts_with("{\n  \"enabled\": false,\n  \"pushToVoice\": false,\n  \"preset\": null,"));
}

TEST(ParamsDefaults, SectionDefaults) {
    // The name is built from the number passed in, and that number is not limited to the four
    // strips of the default list.
    EXPECT_EQ(default_cohost_mic(12).name, "Guest 12");
    const auto cohost = default_params_cohost();
    ASSERT_EQ(cohost.mics.size(), 4u);
    // n counts from 1 as the names do, hence n - 1 for the index: "Guest 1" is mics[0].
    for (std::uint32_t n = 1; n <= 4; ++n) {
        EXPECT_EQ(cohost.mics[n - 1].name, "Guest " + std::to_string(n));
        EXPECT_FALSE(cohost.mics[n - 1].enabled);
        EXPECT_EQ(cohost.mics[n - 1].eq.size(), 4u);
    }
    const auto mods = default_params_modulators();
    ASSERT_EQ(mods.slots.size(), 8u);
    for (const auto& s : mods.slots) EXPECT_EQ(s, default_modulator_slot());
    // Ties the default harmony to the "third" preset, so changing that preset's voices without the
    // default fails here.
    EXPECT_EQ(default_params_harmony().voices, *harmony_preset_voices("third"));
    EXPECT_EQ(default_params_sidetone().deviceMode, "lowLatency");
    EXPECT_EQ(default_params_music().analyser.listen, "playing");
    EXPECT_FALSE(default_params_voice().held);
}

TEST(ParamsDefaults, HarmonyPresetLevelsRoundToOneDecimal) {
    struct Row {
        const char* preset;
        std::vector<float> levels;
    };
    // One level for each of a preset's four voices, in voice order.
    const Row rows[] = {
        {"third", {-3.1f, -3.1f, -3.1f, -3.1f}},      {"fifth", {-3.1f, -3.1f, -3.1f, -3.1f}},
        {"thirdFifth", {-4.4f, -5.2f, -3.1f, -3.1f}}, {"octaveDown", {-4.4f, -3.1f, -3.1f, -3.1f}},
        {"choir", {-6.0f, -6.9f, -6.9f, -8.0f}},
    };
    for (const auto& r : rows) {
        const auto voices = harmony_preset_voices(r.preset);
        // The result is empty for an unknown preset, so it is checked before being dereferenced.
        ASSERT_TRUE(voices) << r.preset;
        ASSERT_EQ(voices->size(), 4u);
        // Exact float equality is intended: a level such as -3.1 has to be the float nearest to
        // that decimal, and a value left unrounded would differ.
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*voices)[i].levelDb, r.levels[i]) << r.preset << " " << i;
    }
    const auto choir = *harmony_preset_voices("choir");
    EXPECT_EQ(choir[2].interval, -3);
    EXPECT_EQ(choir[2].formant, -1.0f);
    EXPECT_EQ(choir[2].pan, -0.2f);
    EXPECT_EQ(choir[2].humanize, 0.7f);
    EXPECT_EQ(choir[3].unit, "semitones");
    EXPECT_EQ(choir[3].interval, -12);
    // Preset names are matched with their case, so "Third" finds nothing.
    EXPECT_FALSE(harmony_preset_voices("Third"));
}

// Returns the scale's index, or 255 for text that names no scale. Matching needs the full name in
// its exact case, so "Major", "pentatonic" and empty text all give 255; callers must test for 255
// before using the result as an index.
TEST(ParamsDefaults, ParseMusicScale) {
    EXPECT_EQ(parse_music_scale("major"), 0);
    EXPECT_EQ(parse_music_scale("harmonicMinor"), 2);
    EXPECT_EQ(parse_music_scale("majorPentatonic"), 9);
    EXPECT_EQ(parse_music_scale("blues"), 11);
    EXPECT_EQ(parse_music_scale("Major"), 255);
    EXPECT_EQ(parse_music_scale(""), 255);
    EXPECT_EQ(parse_music_scale("pentatonic"), 255);
}

}  // namespace
}  // namespace bnk::engine

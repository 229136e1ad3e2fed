/*
 * Reads parameter sections from JSON in two ways, straight from text and from a parsed JSON value,
 * and checks that both accept the same documents and give the expected refusals. The big table
 * runs small documents through both forms, and the tests after it look at defaults, error
 * positions, nesting depth, key lookup and the search for a single member. The readers check types
 * and required keys but not ranges, and they leave lists at the length given.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace bnk::engine;
using readers_test::both;
using readers_test::text_read;
using readers_test::value_read;

// The ten required keys with valid values, and a document made from them plus `extra`.
const char* kRequired =
    R"("muted": false, "bypass": false,)"
    R"( "denoise": {"enabled": true, "strength": 0.5, "model": "rnnoise"},)"
    R"( "hpf": {"enabled": true, "frequency": 80}, "gate": [true, -50, 5, 200, -30],)"
    R"( "gain": {"mode": "auto", "db": 0, "targetDb": -18, "maxDb": 24}, "eq": [],)"
    R"( "compressor": [true, -20, 3, 8, 120, 0, 6], "deesser": [true, 6500, 0.3],)"
    R"( "limiter": {"enabled": true, "ceiling": -1, "release": 50})";

// The extra members go after the required ones, so they are read last in the text form. With none,
// the result is the smallest object that reads.
std::string doc(std::string_view extra = "") {
    std::string s = "{";
    s += kRequired;
    if (!extra.empty()) {
        s += ", ";
        s += extra;
    }
    return s + "}";
}

// Each row holds a function rather than a text because the type to read differs from row to row.
struct Row {
    const char* what;
    std::function<std::string()> run;
    const char* expect;  // "" reads
};

// Success is an empty string. Where the two forms refuse a document with different words, the row
// expects a text that begins with "messages differ" and holds both. That happens here for arrays
// with too many values: the text form stops at the surplus value, while the value form knows the
// length.
TEST(EngineReaders, AcceptanceRulesOfEverySection) {
    // Keys match by exact case, and others are skipped, so "Muted" ends as a missing `muted`. Null
    // passes only for optional fields such as inputDevice, not for fields that merely have a
    // default, such as monitorRaw. Arrays fill fields by place, and the length in a refusal is the
    // place of the first missing value without a default. So five top-level values report 6: the
    // sixth, monitorRaw, has a default, and denoise after it has none. Integers refuse any
    // fraction, even 100.0, and must fit their type: 4294967295 is the last u32 accepted.
    const Row rows[] = {
        // the top-level record
        {"empty object", [] { return both<EngineParams>("{}"); }, "missing field `muted`"},
        {"required keys only", [] { return both<EngineParams>(doc()); }, ""},
        {"null", [] { return both<EngineParams>("null"); }, "invalid type: null, expected struct EngineParams"},
        {"Muted skipped", [] { return both<EngineParams>(R"({"Muted": true})"); }, "missing field `muted`"},
        {"muted text", [] { return both<EngineParams>(R"({"muted": "yes"})"); },
         "invalid type: string \"yes\", expected a boolean"},
        {"device number", [] { return both<EngineParams>(doc(R"("inputDevice": 3)")); },
         "invalid type: integer `3`, expected a string"},
        {"device null", [] { return both<EngineParams>(doc(R"("inputDevice": null)")); }, ""},
        {"voice null", [] { return both<EngineParams>(doc(R"("voice": null)")); },
         "invalid type: null, expected struct Voice"},
        {"eq null", [] { return both<EngineParams>(R"({"eq": null})"); }, "invalid type: null, expected a sequence"},
        {"empty array", [] { return both<EngineParams>("[]"); },
         "invalid length 0, expected struct EngineParams with 29 elements"},
        {"five values", [] { return both<EngineParams>(R"([null, null, null, false, false])"); },
         "invalid length 6, expected struct EngineParams with 29 elements"},
        {"fourteen values",
         [] {
             // By place: three devices, muted, bypass and monitorRaw, then the eight sections from
             // denoise to limiter. That covers everything without a default, so the other 15 of
             // the 29 may be left off. Most sections inside are arrays too, some of them shorter
             // than their records for the same reason: denoise gives three of its six values.
             return both<EngineParams>(
                 R"([null, "in", null, false, true, true, [true, 0.5, "x"], [true, 80], [true, -50, 5, 200, -30],)"
                 R"( ["auto", 0, -18, 24], [], [true, -20, 3, 8, 120, 0, 6], [true, 6500, 0.3], [true, -1, 50]])");
         },
         ""},
        {"monitorRaw null", [] { return both<EngineParams>(doc(R"("monitorRaw": null)")); },
         "invalid type: null, expected a boolean"},
        // input and dynamics
        {"denoise three keys", [] { return both<Denoise>(R"({"enabled": true, "strength": 0.5, "model": "rnnoise"})"); }, ""},
        {"denoise two values", [] { return both<Denoise>("[true, 0.5]"); },
         "invalid length 2, expected struct Denoise with 6 elements"},
        {"denoise lacks two", [] { return both<Denoise>(R"({"enabled": true})"); }, "missing field `strength`"},
        {"denoise ceiling null", [] { return both<Denoise>(R"({"enabled": true, "strength": 1, "model": "x", "ceiling": null})"); },
         "invalid type: null, expected f32"},
        {"gain without maxDb", [] { return both<Gain>(R"({"mode": "a", "db": 0, "targetDb": 1})"); }, "missing field `maxDb`"},
        {"eq band without q", [] { return both<CohostMic>(R"({"eq": [{"enabled": true, "kind": "bell", "frequency": 1, "gain": 2}]})"); },
         "missing field `q`"},
        {"eq object", [] { return both<EngineParams>(R"({"eq": {}})"); }, "invalid type: map, expected a sequence"},
        {"hpf frequency string", [] { return both<Hpf>(R"({"enabled": true, "frequency": "80"})"); },
         "invalid type: string \"80\", expected f32"},
        {"hpf enabled 1", [] { return both<Hpf>(R"({"enabled": 1, "frequency": 80})"); },
         "invalid type: integer `1`, expected a boolean"},
        {"hpf extra key", [] { return both<Hpf>(R"({"enabled": true, "range": [1, {"a": 2}], "frequency": -5})"); }, ""},
        // voice
        {"voice without neural",
         [] { return both<Voice>(R"({"enabled": true, "pushToVoice": false, "pitch": [true, 0, 0], "robot": [true, 1, 1], "radio": [true, 1, 2, 3, 4], "reverb": [true, 1, 2, 3, 4], "ambience": [true, null, -12]})"); },
         "missing field `neural`"},
        {"voice lacks pitch and ambience", [] { return both<Voice>(R"({"enabled": true, "pushToVoice": false})"); },
         "missing field `pitch`"},
        {"voice eight values", [] { return both<Voice>("[true, false, null, [true, 0, 0], [true, 1, 1], [true, 1, 2, 3, 4], [true, 1, 2, 3, 4], [true, null, -12]]"); },
         "invalid length 8, expected struct Voice with 12 elements"},
        {"voice nine values", [] { return both<Voice>("[true, false, null, [true, 0, 0], [true, 1, 1], [true, 1, 2, 3, 4], [true, 1, 2, 3, 4], [true, null, -12], []]"); }, ""},
        {"voice preset number", [] { return both<Voice>(R"({"preset": 1})"); }, "invalid type: integer `1`, expected a string"},
        {"ambience two values", [] { return both<VoiceAmbience>("[true, null]"); },
         "invalid length 2, expected struct VoiceAmbience with 3 elements"},
        {"ambience file number", [] { return both<VoiceAmbience>("[true, -12]"); },
         "invalid type: integer `-12`, expected a string"},
        {"robot Mix", [] { return both<VoiceRobot>(R"({"enabled": true, "carrierHz": 80, "Mix": 1})"); }, "missing field `mix`"},
        {"neural three values", [] { return both<VoiceNeural>(R"([true, null, "directml"])"); }, ""},
        {"chunkMs max", [] { return both<VoiceNeural>(R"({"chunkMs": 4294967295})"); }, ""},
        {"chunkMs over", [] { return both<VoiceNeural>(R"({"chunkMs": 4294967296})"); },
         "invalid value: integer `4294967296`, expected u32"},
        {"chunkMs negative", [] { return both<VoiceNeural>(R"({"chunkMs": -1})"); }, "invalid value: integer `-1`, expected u32"},
        {"chunkMs fraction", [] { return both<VoiceNeural>(R"({"chunkMs": 100.0})"); },
         "invalid type: floating point `100.0`, expected u32"},
        {"octave over", [] { return both<VoiceVocoder>(R"({"octave": 2147483648})"); },
         "invalid value: integer `2147483648`, expected i32"},
        {"provider null", [] { return both<VoiceNeural>(R"({"provider": null})"); }, "invalid type: null, expected a string"},
        {"echo too long", [] { return both<VoiceEcho>("[false, \"1/8\", 0.3, 4000, 0.3, 1]"); },
         "messages differ: text trailing characters, value invalid length 6, expected fewer elements in array"},
        {"echo text", [] { return both<VoiceEcho>("\"x\""); }, "invalid type: string \"x\", expected struct VoiceEcho"},
        // tune, music, harmony, doubler
        {"tune eight values", [] { return both<Tune>("[true, false, 50, 0.3, true, 1, {}, 1]"); },
         "messages differ: text trailing characters, value invalid length 8, expected fewer elements in array"},
        {"tune formant 1", [] { return both<Tune>(R"({"formant": 1})"); }, "invalid type: integer `1`, expected a boolean"},
        {"tune pattern null", [] { return both<Tune>(R"({"pattern": null})"); }, "invalid type: null, expected struct TunePattern"},
        {"key 300", [] { return both<MusicContext>(R"({"key": 300})"); }, "invalid value: integer `300`, expected u8"},
        {"key -1", [] { return both<MusicContext>(R"({"key": -1})"); }, "invalid value: integer `-1`, expected u8"},
        {"key 2.0", [] { return both<MusicContext>(R"({"key": 2.0})"); }, "invalid type: floating point `2.0`, expected u8"},
        {"voices object", [] { return both<Harmony>(R"({"voices": {}})"); }, "invalid type: map, expected a sequence"},
        {"voices null element", [] { return both<Harmony>(R"({"voices": [null]})"); },
         "invalid type: null, expected struct HarmonyVoice"},
        {"interval 2.5", [] { return both<Harmony>(R"({"voices": [{"interval": 2.5}]})"); },
         "invalid type: floating point `2.5`, expected i32"},
        {"copies 256", [] { return both<Doubler>(R"({"copies": 256})"); }, "invalid value: integer `256`, expected u8"},
        // monitor, meters, modulators
        {"division number", [] { return both<MonitorDelay>(R"({"division": 8})"); }, "invalid type: integer `8`, expected a string"},
        {"truePeak bool", [] { return both<MeterSettings>(R"({"truePeak": true})"); },
         "invalid type: boolean `true`, expected f32"},
        {"slot null", [] { return both<Modulators>(R"({"slots": [null]})"); }, "invalid type: null, expected struct ModSlot"},
        {"slots null", [] { return both<Modulators>(R"({"slots": null})"); }, "invalid type: null, expected a sequence"},
        {"steps text", [] { return both<Modulators>(R"({"slots": [{"steps": [1, "x"]}]})"); },
         "invalid type: string \"x\", expected f32"},
        {"slot twelve", [] { return both<Modulators>(R"({"slots": [[false, "lfo", "sine", 1, "free", 0.25, null, [], 0, 10, 200, 1]]})"); },
         "messages differ: text trailing characters, value invalid length 12, expected fewer elements in array"},
        // co-host, echo cancelling, sidetone, buffer, soundboard
        {"soundboard empty", [] { return both<SoundboardParams>("{}"); }, "missing field `micVolume`"},
        {"soundboard mic only", [] { return both<SoundboardParams>(R"({"micVolume": 0.5})"); }, "missing field `meVolume`"},
        {"soundboard one value", [] { return both<SoundboardParams>("[0.5]"); },
         "invalid length 1, expected struct SoundboardParams with 2 elements"},
        {"safetyMs fraction", [] { return both<BufferParams>(R"({"safetyMs": 20.0})"); },
         "invalid type: floating point `20.0`, expected u32"},
        {"mics null", [] { return both<CohostSettings>(R"({"mics": null})"); }, "invalid type: null, expected a sequence"},
        {"mics number", [] { return both<CohostSettings>(R"({"mics": [5]})"); }, "invalid type: integer `5`, expected struct CohostMic"},
        {"mic gate empty", [] { return both<CohostSettings>(R"({"mics": [{"gate": {}}]})"); }, "missing field `enabled`"},
        {"align null", [] { return both<CohostSettings>(R"({"align": null})"); }, "invalid type: null, expected a string"},
        // tone and enhance
        {"gains null", [] { return both<Tone>(R"({"match": {"gains": null}})"); }, "invalid type: null, expected a sequence"},
        {"match null", [] { return both<Tone>(R"({"match": null})"); }, "invalid type: null, expected struct ToneMatch"},
        {"reference number", [] { return both<ToneMatch>(R"({"reference": 1})"); }, "invalid type: integer `1`, expected a string"},
        {"exciter enabled only", [] { return both<Enhance>(R"({"exciter": {"enabled": true}})"); }, "missing field `amount`"},
        {"exciter amount only", [] { return both<Enhance>(R"({"exciter": {"amount": 0.5}})"); }, "missing field `enabled`"},
        {"exciter two values", [] { return both<Enhance>(R"({"exciter": [true, 0.5]})"); },
         "invalid length 2, expected struct EnhanceBand with 3 elements"},
        {"exciter three values", [] { return both<Enhance>(R"({"exciter": [true, 0.5, 3000]})"); }, ""},
    };
    // All rows run even when one fails, and the trace names the one at fault.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.run(), row.expect);
    }
}

TEST(EngineReaders, AbsentKeysTakeTheSectionDefaults) {
    // Only the required keys are present, so each check below shows a default, either of a whole
    // section or, as for denoise and gain, of single fields missing within a section that is
    // there.
    auto p = text_read<EngineParams>(doc());
    ASSERT_TRUE(p) << p.error().text();
    const EngineParams d = EngineParams::defaults();
    EXPECT_FALSE(p->inputDevice || p->outputDevice || p->monitorDevice);
    EXPECT_FALSE(p->monitorRaw);
    EXPECT_EQ(p->denoise.voiceProtect, true);
    EXPECT_EQ(p->denoise.ceiling, 1.0f);
    EXPECT_EQ(p->gain.trimDb, 0.0f);
    // An empty list was given and stays empty. The reader does not add the default bands.
    EXPECT_TRUE(p->eq.empty());
    EXPECT_EQ(p->voice, d.voice);
    EXPECT_EQ(p->soundboard, d.soundboard);
    // These literals are written out instead of taken from the defaults record, which pins the
    // values a document without the section gets.
    EXPECT_EQ(p->buffer, (BufferParams{0, true}));
    EXPECT_EQ(p->sidetone, default_params_sidetone());
    EXPECT_EQ(p->aec, (AecSettings{"auto", std::nullopt}));
    EXPECT_EQ(p->cohost, default_params_cohost());
    EXPECT_EQ(p->tune, d.tune);
    EXPECT_EQ(p->music, default_params_music());
    EXPECT_EQ(p->harmony, default_params_harmony());
    EXPECT_EQ(p->doubler, d.doubler);
    EXPECT_EQ(p->monitorFx, d.monitorFx);
    EXPECT_EQ(p->meters, d.meters);
    EXPECT_EQ(p->tone, d.tone);
    EXPECT_EQ(p->enhance, d.enhance);
    EXPECT_EQ(p->modulators, default_params_modulators());

    // Live fields are never read.
    auto t = value_read<Tune>(R"({"vibratoCents": 30, "midiTarget": 60, "hard": true})");
    ASSERT_TRUE(t);
    // All three keys are present with valid values, yet the result equals a fresh Tune: they are
    // skipped like unknown keys.
    EXPECT_EQ(*t, Tune{});

    // Harmony defaults do not follow the preset the document names.
    auto h = value_read<Harmony>(R"({"preset": "fifth"})");
    ASSERT_TRUE(h);
    // The document names "fifth" but gives no voices, and the voices are those of "third". Whoever
    // reads a document without voices must not expect them to fit its preset.
    EXPECT_EQ(h->voices, *harmony_preset_voices("third"));
    // An explicit null clears the preset, unlike a missing key, which takes the default.
    EXPECT_EQ(value_read<Harmony>(R"({"preset": null})")->preset, std::nullopt);

    // Co-host entries take microphone 1's defaults wherever they stand.
    auto c = text_read<CohostSettings>(R"({"mics": [{"name": "Ann"}, {}]})");
    ASSERT_TRUE(c);
    ASSERT_EQ(c->mics.size(), 2u);
    EXPECT_EQ(c->mics[0].name, "Ann");
    // The second entry still gets the defaults of microphone 1, not 2, because the reader does not
    // pass the place on.
    EXPECT_EQ(c->mics[1], default_cohost_mic(1));
    // An entry may also be an array, cut short once the wanted fields are given. The null at the
    // second place is accepted, so that field is optional.
    auto m = text_read<CohostMic>(R"([true, null, "Bo"])");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->enabled);
    EXPECT_EQ(m->name, "Bo");
    auto s = text_read<CohostMic>(R"({"denoise": {"strength": 0.2, "model": "x", "lock": true}})");
    ASSERT_TRUE(s);
    // A microphone's denoise has fewer fields than the main one: model and lock are skipped as
    // unknown keys, and enabled, which is absent, is true.
    EXPECT_EQ(s->denoise, (StripDenoise{true, 0.2f}));

    // Modulator lists are taken whole; slots fill from the slot default.
    auto mods = text_read<Modulators>(R"({"slots": [{}, [true, "envelope"], {"steps": []}]})");
    ASSERT_TRUE(mods);
    // Three slots stay three, and the empty step list and the empty slot list below stay empty.
    // Filling up to a fixed shape is the work of load_engine_params_from.
    ASSERT_EQ(mods->slots.size(), 3u);
    EXPECT_EQ(mods->slots[0], default_modulator_slot());
    EXPECT_EQ(mods->slots[1].kind, "envelope");
    EXPECT_TRUE(mods->slots[1].enabled);
    EXPECT_TRUE(mods->slots[2].steps.empty());
    EXPECT_TRUE(text_read<Modulators>(R"({"slots": []})")->slots.empty());

    // Numbers: integers become floats, huge ones infinities; nothing is clamped.
    auto hpf = text_read<Hpf>(R"({"enabled": true, "frequency": 1e39})");
    ASSERT_TRUE(hpf);
    // The largest float is about 3.4e38, so 1e39 overflows to an infinity and is no error here. A
    // caller that needs finite numbers has to check them itself.
    EXPECT_TRUE(std::isinf(hpf->frequency));
    EXPECT_EQ(text_read<Hpf>(R"([true, 100000])")->frequency, 100000.0f);
}

TEST(EngineReaders, TextFormPositionsAndDocumentOrder) {
    // The column counts from 1 and points at the last character read: here the closing brace at 2,
    // and 0 for an empty text. For the repeated key below, column 23 is the closing quote of the
    // second "muted".
    EXPECT_EQ(read_engine_params_text("{}").error(), "missing field `muted` at line 1 column 2");
    EXPECT_EQ(read_engine_params_text("").error(), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(read_engine_params_text(R"({"muted": true, "muted": true})").error(),
              "duplicate field `muted` at line 1 column 23");
    // The first 19 characters are the message without its position.
    EXPECT_EQ(read_engine_params_text(doc() + " x").error().substr(0, 19), "trailing characters");
    // Two faulty sections: the text form meets voice first, the value form aec ("aec" < "voice").
    const std::string two = doc(R"("voice": 1, "aec": 2)");
    // The document has two faults and the first one met is reported, so the message shows the
    // order of reading. The text form goes in document order.
    EXPECT_EQ(readers_test::message_of(read_engine_params_text(two).error()),
              "invalid type: integer `1`, expected struct Voice");
    // A parsed nlohmann object keeps its keys sorted, so the order in the text is lost and "aec"
    // comes first.
    EXPECT_EQ(read_engine_params_value(nlohmann::json::parse(two)).error(),
              "invalid type: integer `2`, expected struct AecSettings");
    // Nesting: the co-host entries' EQ bands sit five levels deep.
    std::string nested = std::string(123, '[');
    nested += R"({"mics": [{"eq": [[true, "bell", 1, 2, 3]]}]})";
    bnk::json::TextReader r(nested);
    // The outer levels are entered by hand, since CohostSettings could not be read from an array
    // of arrays. Each enter counts one level and eat passes its bracket, so the section starts
    // with the depth already used up.
    for (int i = 0; i < 123; ++i) {
        ASSERT_TRUE(r.enter());
        r.eat();
    }
    // The refusal comes from the innermost level, the band array. A band array that did not count
    // its own level would slip through here.
    auto deep = read_json_text<CohostSettings>(r);
    ASSERT_FALSE(deep);
    EXPECT_EQ(readers_test::message_of(deep.error().text()), "recursion limit exceeded");
    // Values under unknown keys do not count.
    EXPECT_TRUE(read_engine_params_text(doc(R"("skip": )" + std::string(200, '[') + std::string(200, ']'))));
    // The voice preset store reads a voice section alone.
    EXPECT_TRUE(read_voice_text(R"([true, false, null, [true, 0, 0], [true, 1, 1], [true, 1, 2, 3, 4], [true, 1, 2, 3, 4], [true, null, -12], []])"));
}

// The number is the field's place in its record, counted from 0, which is also its place in the
// array form: q is the fifth value of a band and gives 4. Moving a field therefore changes both
// the matcher and the arrays that are accepted.
TEST(EngineReaders, KeyMatchersAreExactAndShared) {
    EXPECT_EQ(match_field<Tune>("pattern"), 6u);
    EXPECT_EQ(match_field<MusicContext>("analyser"), 4u);
    EXPECT_EQ(match_field<HarmonyVoice>("humanize"), 6u);
    EXPECT_EQ(match_field<Doubler>("mix"), 5u);
    EXPECT_EQ(match_field<EqBand>("q"), 4u);
    EXPECT_EQ(match_field<CohostMic>("deesser"), 13u);
    EXPECT_EQ(match_field<Sidetone>("deviceMode"), 4u);
    // A longer word and a different case must both find nothing, so neither a match on the
    // beginning nor one that ignores case would pass.
    EXPECT_FALSE(match_field<MonitorFx>("wetto"));
    EXPECT_FALSE(match_field<EqBand>("Q"));
}

}  // namespace

namespace {

// One top-level member of a record's text, the members before it read past.
TEST(EngineReaders, SeekMemberFindsOneTopLevelMember) {
    // The reader is left at the value, not at the key, so rest begins with the value and runs to
    // the end of the text.
    struct Case {
        const char* text;
        const char* key;
        bool found;
        const char* rest;  // what the reader stands at when found
    };
    // In the first row the same key also stands inside an earlier member and must not be taken. In
    // the second, a brace within a string must not end the object it is in. A top-level array, a
    // broken member on the way, an absent key and an empty text give no match.
    const Case cases[] = {
        {R"({"a":{"muted":false},"muted":true})", "muted", true, "true}"},
        {R"( { "x" : [1, {"y": "}"}], "soundboard":{"meVolume":0.5}})", "soundboard", true, "{\"meVolume\":0.5}}"},
        {R"({"a":1})", "muted", false, ""},
        {R"([{"muted":true}])", "muted", false, ""},
        {R"({"a":[1,2})", "muted", false, ""},
        {"", "muted", false, ""},
    };
    for (const auto& c : cases) {
        bnk::json::TextReader reader(c.text);
        EXPECT_EQ(seek_member(reader, c.key), c.found) << c.text;
        // After a failed search the reader's position is not checked, so nothing should be built
        // on where it stands.
        if (!c.found) continue;
        reader.peek_ws();
        EXPECT_EQ(reader.text().substr(reader.index()), c.rest) << c.text;
    }
    // A whole record, as the engine announces it.
    EngineParams p = EngineParams::defaults();
    // Set away from the default, so that a section filled from defaults would not pass. A quarter
    // is exact in a float and comes back from the text unchanged.
    p.soundboard.meVolume = 0.25f;
    bnk::json::TextReader reader(p.to_json_compact());
    // The search stops at the section's value, so the section reader can go on from there without
    // the rest of the record being turned into fields.
    ASSERT_TRUE(seek_member(reader, "soundboard"));
    auto sb = read_json_text<SoundboardParams>(reader);
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->meVolume, 0.25f);
}

}  // namespace

// The render cache (keys, the file, unusable files), style presets and the work
// folder's step contexts and mono files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "harness/harness.hpp"
#include "sing/render/cache.hpp"
#include "sing/render/fixtures.hpp"
#include "sing/render/presets.hpp"
#include "sing/render/work.hpp"
#include "takes/output_files.hpp"

namespace bnk::sing::render {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keys are stored in cache.json and compared as text, so a change of hash or of hex format would
// make saved steps miss. The values for "a" and "foobar" are well-known FNV-1a results.
TEST(RenderCache, StepKeysAreFnv1a64InSixteenHexDigits) {
    EXPECT_EQ(render_step_key(""), "cbf29ce484222325");
    EXPECT_EQ(render_step_key("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(render_step_key("foobar"), "85944171f73967e8");
    EXPECT_EQ(render_step_key("v1|x|0|0|clean|false").size(), 16u);
}

TEST(RenderCache, GoldenFileAndRoundTrip) {
    Cache c;
    // tune goes in before clean, and "step" before "key", yet the expected text has them the other
    // way round. Both levels are sorted by name, so the file does not depend on the order of
    // insertion.
    c.steps["tune"] = {"00000000000000ff", json{{"step", json{{"id", "tune"}}}, {"key", nullptr}}};
    c.steps["clean"] = {"0123456789abcdef", json{{"step", json::array()}}};
    const std::string want =
        "{\n"
        "  \"steps\": {\n"
        "    \"clean\": {\n"
        "      \"key\": \"0123456789abcdef\",\n"
        "      \"report\": {\n"
        "        \"step\": []\n"
        "      }\n"
        "    },\n"
        "    \"tune\": {\n"
        "      \"key\": \"00000000000000ff\",\n"
        "      \"report\": {\n"
        "        \"key\": null,\n"
        "        \"step\": {\n"
        "          \"id\": \"tune\"\n"
        "        }\n"
        "      }\n"
        "    }\n"
        "  }\n"
        "}";
    EXPECT_EQ(render_cache_text(c), want);
    EXPECT_EQ(render_cache_text(Cache{}), "{\n  \"steps\": {}\n}");

    bnk::test::TempDir dir;
    write_render_cache(c, dir.path());
    // The temporary name must be gone once the write has finished.
    EXPECT_FALSE(fs::exists(dir.path() / "cache.json.tmp"));
    const Cache back = read_render_cache(dir.path());
    ASSERT_EQ(back.steps.size(), 2u);
    EXPECT_EQ(back.steps.at("tune").key, "00000000000000ff");
    // This report holds a null member, which must survive the round trip and not be dropped.
    EXPECT_EQ(back.steps.at("tune").report, c.steps["tune"].report);
}

TEST(RenderCache, UnusableFilesCountAsEmpty) {
    // The 300 brackets are matched, so the text is well-formed JSON and that case is refused for
    // its depth alone.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty text", ""},
        {"empty object", "{}"},
        {"not json", "{steps"},
        {"trailing text", R"({"steps":{}} x)"},
        {"steps twice", R"({"steps":{},"steps":{}})"},
        {"steps not an object", R"({"steps":[]})"},
        {"entry not an object", R"({"steps":{"clean":3}})"},
        {"entry lacks report", R"({"steps":{"clean":{"key":"a"}}})"},
        {"entry lacks key", R"({"steps":{"clean":{"report":{}}}})"},
        {"key not text", R"({"steps":{"clean":{"key":1,"report":{}}}})"},
        {"key twice", R"({"steps":{"clean":{"key":"a","key":"b","report":{}}}})"},
        {"report twice", R"({"steps":{"clean":{"key":"a","report":1,"report":2}}})"},
        {"top level array", "[]"},
        {"deep nesting", R"({"steps":{"clean":{"key":"a","report":)" + deep + "}}}"},
        {"not utf-8", "{\"steps\":{\"cl\xff\":{\"key\":\"a\",\"report\":1}}}"},
    };
    // One bad entry makes the whole text unusable; the parser does not keep the entries that were
    // fine.
    for (const auto& c : cases) EXPECT_FALSE(parse_render_cache(c.text)) << c.name;

    // A repeated step id: the later entry wins; other members are ignored.
    auto later = parse_render_cache(
        R"({"x":1,"steps":{"clean":{"key":"a","report":1},"clean":{"key":"b","report":2,"more":0}}})");
    ASSERT_TRUE(later);
    // A repeated step id is tolerated, while a repeated "steps", "key" or "report" in the table
    // above is refused.
    EXPECT_EQ(later->steps.at("clean").key, "b");

    bnk::test::TempDir dir;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read.
    std::ofstream(dir.path() / "cache.json") << "{\"steps\": 1}";
    // Where parse_render_cache reports failure, read_render_cache gives an empty cache. A damaged
    // or missing file therefore means lookups that miss, not an error for the caller.
    EXPECT_TRUE(read_render_cache(dir.path()).steps.empty());
    EXPECT_TRUE(read_render_cache(dir.path() / "missing").steps.empty());
}

TEST(RenderCache, LookupNeedsTheKeyAndRegularOutputs) {
    bnk::test::TempDir dir;
    Cache c;
    c.steps["mix"] = {"k1", json{{"step", 1}}};
    // The mix step has two output files, and the lookup must miss while either one is absent or is
    // not a regular file.
    const auto outputs = step_outputs(dir.path(), "mix");
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_FALSE(render_cache_lookup(c, "mix", "k1", outputs)) << "no files yet";
    std::ofstream(outputs[0]) << "x";
    fs::create_directory(outputs[1]);
    EXPECT_FALSE(render_cache_lookup(c, "mix", "k1", outputs)) << "a folder is not a step file";
    // The folder has to go first, because a file cannot be opened for writing under a name that a
    // folder holds.
    fs::remove(outputs[1]);
    std::ofstream(outputs[1]) << "x";
    EXPECT_EQ(render_cache_lookup(c, "mix", "k1", outputs), json({{"step", 1}}));
    // Both files are in place now, so the key alone causes this miss. The next line misses because
    // the cache has no entry for tune.
    EXPECT_FALSE(render_cache_lookup(c, "mix", "k2", outputs));
    EXPECT_FALSE(render_cache_lookup(c, "tune", "k1", step_outputs(dir.path(), "tune")));
}

TEST(RenderCache, FileFingerprint) {
    bnk::test::TempDir dir;
    const fs::path missing = dir.path() / "gone.wav";
    // A missing file gives zeros and not an error, so a fingerprint can be taken without checking
    // first that the file exists.
    EXPECT_EQ(file_fingerprint(missing), missing.string() + "|0|0");
    const fs::path file = dir.path() / "take.wav";
    std::ofstream(file) << "12345";
    const std::string fp = file_fingerprint(file);
    // The second part is the size, 5 bytes here. The third part is not pinned; it just has to
    // differ from the 0 of a missing file.
    EXPECT_EQ(fp.rfind(file.string() + "|5|", 0), 0u) << fp;
    EXPECT_NE(fp, file.string() + "|5|0");
}

TEST(StylePresets, SevenInOrderWithAutoAsFallback) {
    std::vector<std::string_view> ids;
    for (const auto& p : STYLE_PRESETS) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string_view>{"auto", "pop", "rnb", "rock", "acoustic", "rap", "ballad"}));
    // Ids match by exact case, so "Pop" is unknown and falls back to auto.
    EXPECT_EQ(style_preset("Pop").id, "auto");
    EXPECT_EQ(style_preset("").label, "Let it decide");
    const auto& rnb = style_preset("rnb");
    EXPECT_EQ(rnb.label, "R&B");
    EXPECT_EQ(rnb.space.echoDivision, "1/8d");
    EXPECT_FLOAT_EQ(rnb.voice.compRatio, 3.5f);
    const auto& rap = style_preset("rap");
    EXPECT_FLOAT_EQ(rap.voice.compReleaseMs, 80.0f);
    EXPECT_FLOAT_EQ(rap.mixTarget, 2.5f);
    EXPECT_TRUE(style_preset("pop").doubler);
    EXPECT_FLOAT_EQ(style_preset("rock").mixTarget, -1.0f);
    EXPECT_FLOAT_EQ(style_preset("ballad").voice.compReleaseMs, 160.0f);
    for (const auto& p : STYLE_PRESETS) EXPECT_EQ(p.tune, TuneMode::Natural) << p.id;

    // The stored space settings read back; a missing or unknown member is refused.
    const auto back = SpaceSettings::read(rnb.space.to_value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key_text(), rnb.space.key_text());
    // Members keep a fixed order that is not alphabetical, and numbers are written short, 0.24 and
    // not a long float expansion. Equal settings thus give equal text.
    EXPECT_EQ(rnb.space.key_text(),
              R"({"reverbMix":0.24,"reverbDecayS":2.2,"reverbSize":0.7,"echoDivision":"1/8d","echoMix":0.14,"echoFeedback":0.35})");
    // Every echo division the space step knows reads back (the producer may choose
    // "1/8t" or "1/16"); any other text does not.
    json bad = rnb.space.to_value();
    bad["echoDivision"] = "1/16";
    ASSERT_TRUE(SpaceSettings::read(bad));
    EXPECT_EQ(SpaceSettings::read(bad)->echoDivision, "1/16");
    bad["echoDivision"] = "1/32";
    EXPECT_FALSE(SpaceSettings::read(bad));
    // Start again from good settings: the "1/32" left in bad would be refused by itself and hide
    // whether the missing member is noticed.
    bad = rnb.space.to_value();
    bad.erase("echoMix");
    EXPECT_FALSE(SpaceSettings::read(bad));
}

TEST(WorkFolder, StepContextNarrowsTheRange) {
    takes::JobContext whole;
    const auto tune = step_context(whole, kTune);
    EXPECT_FLOAT_EQ(tune.range_start, 0.10f);
    EXPECT_FLOAT_EQ(tune.range_end, 0.32f);
    EXPECT_EQ(tune.fixed_step, "Tuning your voice");
    takes::JobContext half;
    half.range_start = 0.5f;
    // The step's share is scaled into the part of the range that is left: 0.5 + 0.10 × 0.5 = 0.55
    // and 0.5 + 0.32 × 0.5 = 0.66.
    const auto tune_half = step_context(half, kTune);
    EXPECT_FLOAT_EQ(tune_half.range_start, 0.55f);
    EXPECT_FLOAT_EQ(tune_half.range_end, 0.66f);
    EXPECT_EQ(step_label("master"), "Finishing");
    // An id without a label is returned as it is, not as an error.
    EXPECT_EQ(step_label("other"), "other");
}

TEST(WorkFolder, MonoFiles) {
    bnk::test::TempDir dir;
    const fs::path stereo = dir.path() / "stereo.wav";
    test::write_wav(stereo, 2, std::vector<float>{0.2f, 0.4f, 0.9f, 0.1f});
    auto mono = read_mono_wav(stereo);
    ASSERT_TRUE(mono) << mono.error();
    ASSERT_EQ(mono->size(), 2u);
    // The four samples are two interleaved stereo frames, and a frame becomes the mean of its
    // channels: (0.2 + 0.4) / 2 = 0.3 and (0.9 + 0.1) / 2 = 0.5.
    EXPECT_FLOAT_EQ((*mono)[0], 0.3f);
    EXPECT_FLOAT_EQ((*mono)[1], 0.5f);

    const fs::path clean = dir.path() / "clean.wav";
    ASSERT_TRUE(write_mono_wav(clean, std::vector<float>{1.0f, 2.0f}));
    // The second write is shorter than the first, so a file that was overwritten in place or
    // appended to would read back with too many samples.
    ASSERT_TRUE(write_mono_wav(clean, std::vector<float>{0.5f}));
    EXPECT_FALSE(fs::exists(takes::partial_output_path(clean)));
    EXPECT_EQ(read_mono_wav(clean), std::vector<float>{0.5f});

    EXPECT_FALSE(read_mono_wav(dir.path() / "none.wav"));
    // A plain file stands where the target's folder should be, so the output cannot be created,
    // and the failure must come back as a result.
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(write_mono_wav(dir.path() / "file" / "x.wav", std::vector<float>{0.0f})) << "under a file";
}

}  // namespace
}  // namespace bnk::sing::render

// references.json: lenient reading (what reads survives, the rest is named once),
// the written layout, and the name rule.
#include <gmock/gmock.h>

#include <fstream>

#include "assistant/library.hpp"
#include "assistant/scratch_home.hpp"

namespace bnk::assistant {
namespace {

using nlohmann::json;

// The band count is a parameter so that a test can build an analysis of the wrong length. Several
// figures are written as whole numbers, which the reader has to accept for float fields.
json analysis_json(std::size_t bands) {
    return {{"bandsDb", std::vector<float>(bands, -30.0f)},
            {"crestDb", 12},
            {"loudness", -18.5},
            {"lra", 4},
            {"sibilanceDb", -20},
            {"seconds", 10},
            {"pauses", 0.1},
            {"bassDb", -25}};
}

json profile_json(const std::string& name, std::size_t bands = 26) {
    return {{"name", name}, {"builtin", false}, {"kind", "file"}, {"source", "a.wav"}, {"created", "2026-01-01T10:00:00Z"},
            {"analysis", analysis_json(bands)}};
}

TEST(AssistantLibrary, ReadsWhatItCanAndDropsTheRest) {
    json bad_middle = profile_json("B");
    bad_middle.erase("analysis");
    json builtin = profile_json("Fake");
    builtin["builtin"] = true;
    // Only A and C can survive: B has no analysis, Short has 25 bands instead of 26, and Fake
    // claims to be built in, which a file may not do.
    json file = {{"profiles", {profile_json("A"), bad_middle, profile_json("C"), profile_json("Short", 25), builtin}},
                 {"voice", {{"source", "replay"}, {"at", "x"}, {"analysis", analysis_json(26)}}},
                 {"selected", 5},
                 {"macros", {{"values", {{"shape", 0.5}, {"warmth", "hot"}}}, {"base", {{"tone.tiltDb", "any"}}}}},
                 {"unknown", 1}};
    // Byte-order marks in front read as if absent.
    const std::string text = "\xEF\xBB\xBF\xEF\xBB\xBF" + file.dump();
    const AssistantLibrary l = library_from_text(text, "references.json");
    ASSERT_EQ(l.profiles.size(), 2u);
    EXPECT_EQ(l.profiles[0].name, "A");
    EXPECT_EQ(l.profiles[1].name, "C");
    ASSERT_TRUE(l.voice);
    // The file gives the number 5 where a name belongs, so the selection is left unset and the
    // rest still loads.
    EXPECT_FALSE(l.selected);
    // Macro values must be numbers, so "hot" is dropped and shape stays. Base entries are kept as
    // they are, which is why the text "any" survives there.
    EXPECT_EQ(l.macros.values.size(), 1u);
    EXPECT_FLOAT_EQ(l.macros.values.at("shape"), 0.5f);
    EXPECT_EQ(l.macros.base.at("tone.tiltDb"), "any");
}

TEST(AssistantLibrary, UnusableFilesGiveTheDefaults) {
    // Nothing at all, JSON that breaks off, and two valid JSON values that are not objects.
    for (const char* text : {"", "{\"profiles\": [", "5", "\"text\""}) {
        const AssistantLibrary l = library_from_text(text, "references.json");
        EXPECT_EQ(l, AssistantLibrary{}) << text;
    }
}

TEST(AssistantLibrary, WritesEveryKeyInOrderAndNonFiniteAsNull) {
    AssistantLibrary l;
    ReferenceProfile p;
    p.name = "Mine";
    p.kind = "file";
    p.analysis.bandsDb.assign(26, -31.5f);
    // JSON has no way to write NaN, so the writer has to put null in its place.
    p.analysis.loudness = std::numeric_limits<float>::quiet_NaN();
    l.profiles.push_back(p);
    l.macros.values["shape"] = 0.1f;
    const std::string text = library_file_text(l);
    // Key order is checked on the text itself, here at the start and below at the end, because
    // parsing into this JSON type sorts the keys by name. For the same reason the parsed keys are
    // compared without regard to order.
    EXPECT_THAT(text, ::testing::StartsWith("{\n  \"profiles\": [\n    {\n      \"name\": \"Mine\""));
    EXPECT_THAT(text, ::testing::HasSubstr("\"loudness\": null"));
    EXPECT_THAT(text, ::testing::HasSubstr("\"shape\": 0.1"));
    EXPECT_THAT(text, ::testing::EndsWith("\"gainCalAt\": null\n}"));
    const json back = json::parse(text);
    std::vector<std::string> keys;
    for (auto it = back.begin(); it != back.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("profiles", "voice", "selected", "macros", "gainCalAt"));
    // A saved null loses that profile at the next load: nothing else.
    EXPECT_TRUE(library_from_text(text, "references.json").profiles.empty());
}

TEST(AssistantLibrary, SavesAtomicallyAndLoadsBack) {
    test::ScratchHome home;
    // Before the first save, loading gives the defaults and not an error.
    EXPECT_EQ(load_assistant_library(), AssistantLibrary{});
    AssistantLibrary l;
    l.profiles.push_back(*read_profile(profile_json("Round")));
    l.selected = "Round";
    l.gainCalAt = "2026-12-18T07:00:00Z";
    ASSERT_TRUE(write_assistant_library(l));
    const auto path = *assistant_library_path();
    // No temporary file may be left beside the library after a successful write.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    EXPECT_EQ(load_assistant_library(), l);
}

TEST(AssistantLibrary, NamesAreTrimmedAndBounded) {
    // Sixty characters of two bytes each, 120 bytes in all: accepted, and refused with one more
    // letter, which shows that the limit counts characters and not bytes.
    const std::string sixty_umlauts = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "\xC3\xA4";
        return s;
    }();
    // Trimming covers Unicode spaces too: the first name ends in an em space (U+2003). A name made
    // only of spaces is empty after trimming and refused. A tab or line break inside a name is
    // refused, not replaced.
    const struct {
        std::string in;
        std::optional<std::string> out;  // none: refused
    } cases[] = {
        {"  Warm voice \xE2\x80\x83", "Warm voice"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::string(60, 'a'), std::string(60, 'a')},
        {std::string(61, 'a'), std::nullopt},
        {sixty_umlauts, sixty_umlauts},
        {sixty_umlauts + "a", std::nullopt},
        {"tab\there", std::nullopt},
        {"line\nbreak", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = validate_reference_name(c.in);
        // An accepted name is compared with its trimmed form; every refusal carries the same
        // message, whatever the reason.
        if (c.out) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), "A reference needs a name of 1 to 60 characters");
        }
    }
}

}  // namespace
}  // namespace bnk::assistant

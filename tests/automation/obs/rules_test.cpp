/*
 * Follows the scene rules through reading, normalising, saving and loading. Reading from JSON is
 * strict and fails as a whole on one bad value, while loading the file keeps what it can and logs
 * a single warning about the rest. Saving normalises first, then both the file and the rules in
 * the state take the normalised form. The file tests therefore compare three things: the returned
 * rules, the state's rules and the text on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "automation/obs/mod.hpp"
#include "harness/harness.hpp"
#include "support/log_capture.hpp"

namespace bnk::automation::obs {
namespace {

using nlohmann::json;

json rule(std::string scene) { return json{{"obsScene", std::move(scene)}}; }

// A missing key takes its default, but a key that is present must have the exact type: 300.0 is
// refused for crossfadeMs although it is whole, and null is refused for a plain flag or for the
// rule list.
TEST(ObsRulesRead, DefaultsAndStrictTypes) {
    auto empty = read_obs_rules(json::object());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->revertOnStop);
    EXPECT_TRUE(empty->sceneRules.empty());

    auto only = read_obs_rules(json{{"sceneRules", {rule("A")}}});
    ASSERT_TRUE(only);
    const SceneRule& r = only->sceneRules[0];
    EXPECT_EQ(r.crossfadeMs, 300u);
    EXPECT_FALSE(r.restoreOnLeave);
    EXPECT_FALSE(r.profile);
    EXPECT_FALSE(r.tune);

    // The inner pairs form one object and the braces around them the array holding it. Null is
    // allowed for tune because it is optional, and reads the same as leaving the key out.
    auto null_tune = read_obs_rules(json{{"sceneRules", {{{"obsScene", "A"}, {"tune", nullptr}}}}});
    ASSERT_TRUE(null_tune);
    EXPECT_FALSE(null_tune->sceneRules[0].tune);

    // Values that fail the whole read.
    for (const json& bad : {json{{"sceneRules", {{{"obsScene", "A"}, {"restoreOnLeave", nullptr}}}}},
                            json{{"sceneRules", {{{"obsScene", "A"}, {"crossfadeMs", 2.5}}}}},
                            json{{"sceneRules", {{{"obsScene", "A"}, {"crossfadeMs", 300.0}}}}},
                            json{{"sceneRules", {{{"obsScene", "A"}, {"crossfadeMs", -1}}}}},
                            json{{"sceneRules", nullptr}}, json{{"revertOnStop", "yes"}}, json{{"onRecord", {{"ducking", 1}}}}})
        EXPECT_FALSE(read_obs_rules(bad)) << bad.dump();
}

TEST(ObsRulesSave, NormalisesAndRefusesWithTheTexts) {
    ObsRules rules;
    SceneRule a;
    // Texts are trimmed before they are checked, so " fifth " passes as a known preset, and an
    // optional text made only of spaces becomes unset.
    a.obsScene = "  Gaming ";
    a.profile = "  ";
    a.harmonyPreset = " fifth ";
    // One above the upper limit: the value is lowered to 5000 and the save is not refused.
    a.crossfadeMs = 5001;
    rules.sceneRules.push_back(a);
    rules.muteSource = "   ";
    auto n = normalise_obs_rules(rules);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->sceneRules[0].obsScene, "Gaming");
    EXPECT_FALSE(n->sceneRules[0].profile);
    EXPECT_EQ(n->sceneRules[0].harmonyPreset, "fifth");
    EXPECT_EQ(n->sceneRules[0].crossfadeMs, 5000u);
    EXPECT_FALSE(n->muteSource);

    // Errors are compared in full. Rule numbers in them count from 1, and preset names are
    // case-sensitive, so "Fifth" is refused where "fifth" passes.
    struct Case {
        std::function<void(ObsRules&)> change;
        std::string error;
    } cases[] = {
        {[](ObsRules& r) { r.sceneRules[0].obsScene = "   "; }, "Rule 1 has no OBS scene; pick the scene it reacts to"},
        {[](ObsRules& r) { r.sceneRules[0].harmonyPreset = "Fifth"; },
         "Rule 1: \"Fifth\" is not a harmony preset (third, fifth, thirdFifth, octaveDown, choir)"},
        {[](ObsRules& r) { r.sceneRules.resize(101, r.sceneRules[0]); }, "At most 100 scene rules"},
        {[](ObsRules& r) {
             // Both faults are present at once: too many rules, and no scene at index 6. The error
             // about rule 7 wins, so the rules are checked before their number is.
             r.sceneRules.resize(101, r.sceneRules[0]);
             r.sceneRules[6].obsScene = "";
         },
         "Rule 7 has no OBS scene; pick the scene it reacts to"},
    };
    for (auto& c : cases) {
        // Each case changes its own copy, so one fault cannot leak into the next case.
        ObsRules r = rules;
        c.change(r);
        auto got = normalise_obs_rules(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
    ObsRules hundred = rules;
    // Exactly 100 is still allowed. All of them are copies of the same rule, so several rules for
    // one scene are accepted as well.
    hundred.sceneRules.resize(100, rules.sceneRules[0]);
    EXPECT_TRUE(normalise_obs_rules(hundred));
}

// One content of the file, written byte for byte, with what must be left of it after loading.
struct FileCase {
    std::string text;
    std::function<void(const ObsRules&)> check;
    std::string warning;  // the start of the one warn record, empty for none
};

TEST(ObsRulesFile, LoadsLenientlyAndSavesPretty) {
    test::TempDir dir;
    const auto path = dir.path() / "obs.json";
    test::capture_logs();
    // A byte order mark is skipped without a warning, and an empty or non-object file yields the
    // defaults. The last case shows that loading does not apply the crossfade limit: 9000 stays
    // 9000, since only normalising lowers it.
    FileCase cases[] = {
        {"\xEF\xBB\xBF{\"revertOnStop\":false}", [](const ObsRules& r) { EXPECT_FALSE(r.revertOnStop); }, ""},
        {"", [](const ObsRules& r) { EXPECT_TRUE(r.revertOnStop); }, "not valid JSON: "},
        {"42", [](const ObsRules& r) { EXPECT_TRUE(r.sceneRules.empty()); }, "the file does not hold a JSON object"},
        {R"({"sceneRules":[{"obsScene":"A"},{"obsScene":"B"},{"obsScene":"C","tune":"on"}]})",
         [](const ObsRules& r) { EXPECT_EQ(r.sceneRules.size(), 2u); }, "kept the rest of the file but dropped unreadable entries: sceneRules[2]"},
        {R"({"onRecord":{"ducking":1,"gameMode":true}})",
         [](const ObsRules& r) {
             // A section is rescued key by key: the number given for ducking falls back to false,
             // while gameMode beside it is kept.
             EXPECT_TRUE(r.onRecord.gameMode);
             EXPECT_FALSE(r.onRecord.ducking);
         },
         "kept the rest of the file but dropped unreadable entries: onRecord.ducking"},
        {R"({"sceneRules":[{"obsScene":"A","crossfadeMs":9000}]})",
         [](const ObsRules& r) { EXPECT_EQ(r.sceneRules[0].crossfadeMs, 9000u); }, ""},
    };
    for (auto& c : cases) {
        {
            // The stream must be closed before the load below reads the path, which the end of
            // this block does. Binary mode keeps line ends and the byte order mark as given.
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f << c.text;
        }
        // All cases use the same path, so their warnings start alike; the count below has to cover
        // this case's load alone.
        test::capture_logs();
        auto s = obs_load_state(nullptr, path, nullptr, nullptr);
        c.check(s->rules);
        auto warns = test::logged_starting(path.string() + ": ");
        if (c.warning.empty()) EXPECT_TRUE(warns.empty()) << c.text;
        else {
            ASSERT_EQ(warns.size(), 1u) << c.text;
            EXPECT_NE(warns[0].find(c.warning), std::string::npos) << warns[0];
        }
    }

    // Loading a missing file gives a usable state and does not create the file; the first save
    // does that.
    std::filesystem::remove(path);
    auto s = obs_load_state(nullptr, path, nullptr, nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));
    ObsRules r;
    r.sceneRules.push_back(SceneRule{.obsScene = " A "});
    r.muteSource = "Mic";
    auto saved = save_obs_rules(*s, r);
    ASSERT_TRUE(saved) << saved.error();
    std::ifstream f(path);
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    // The file holds the indented form of the returned rules, not of the ones passed in: " A " was
    // trimmed to "A" on the way. No newline follows the closing brace.
    EXPECT_EQ(text, obs_rules_text(*saved, true));
    EXPECT_NE(text.find("\n  \"sceneRules\": [\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(s->rules.sceneRules[0].obsScene, "A");
    // A second state loaded from the same path must equal what the save returned, so nothing is
    // lost between writing and reading.
    EXPECT_EQ(obs_load_state(nullptr, path, nullptr, nullptr)->rules, *saved);

    // A refused save leaves both the file and the rules alone.
    ObsRules bad = r;
    bad.sceneRules[0].harmonyPreset = "Fifth";
    EXPECT_FALSE(save_obs_rules(*s, bad));
    EXPECT_EQ(s->rules, *saved);

    // Without a folder the rules live in memory only.
    auto memory = obs_load_state(nullptr, std::nullopt, nullptr, nullptr);
    EXPECT_TRUE(save_obs_rules(*memory, r));
    EXPECT_EQ(memory->rules.muteSource, "Mic");
}

TEST(ObsRulesFile, CompactFormWritesEveryKey) {
    ObsRules r;
    r.sceneRules.push_back(SceneRule{.obsScene = "A", .tune = true});
    // Unset optional fields are written as null instead of being left out. The keys keep a fixed
    // order that is not alphabetical, which a plain nlohmann::json object would not preserve.
    EXPECT_EQ(obs_rules_text(r, false),
              R"({"sceneRules":[{"obsScene":"A","profile":null,"scene":null,"voicePreset":null,"duckingPreset":null,)"
              R"("outputMode":null,"vmicsPreset":null,"gameMode":null,"snapshot":null,"tune":true,"harmony":null,)"
              R"("harmonyPreset":null,"restoreOnLeave":false,"crossfadeMs":300}],"onRecord":{"recordEverything":false,)"
              R"("ducking":false,"gameMode":false},"onStream":{"recordEverything":false,"ducking":false,"gameMode":false},)"
              R"("revertOnStop":true,"muteSource":null})");
}

}  // namespace
}  // namespace bnk::automation::obs

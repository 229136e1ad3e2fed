// Headphone calibration: reading AutoEq's ParametricEQ.txt (and refusing what is not
// one), the status with its curve and preamp, and the changes with their saves and events.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "engine/output/hpcal_ops.hpp"
#include "engine/output/mod.hpp"
#include "events.hpp"
#include "settings/support.hpp"

namespace bnk::engine::output {
namespace {

using nlohmann::json;
using settings::test::read_bytes;

// The table fixes the token rule: a trailing unit is dropped, a comma stands for the decimal
// point, and what is left must be one plain decimal number. "1e39" is well formed but lies above
// the largest float, about 3.4e38, so it is refused and does not become infinity.
TEST(EqNumbers, ReadUnitsCommasAndRefuseTheRest) {
    struct Case {
        const char* token;
        std::optional<float> value;
    } cases[] = {
        {"100Hz", 100.0f}, {"3.0dB", 3.0f}, {"-6,2dB", -6.2f}, {"+1.5", 1.5f}, {"1e3", 1000.0f}, {".5", 0.5f},
        {"Hz100", std::nullopt}, {"", std::nullopt}, {"dB", std::nullopt}, {"1e39", std::nullopt},
        {"nan", std::nullopt}, {"1.2.3", std::nullopt}, {"--1", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = parse_eq_number(c.token);
        // This has to stop the test: if the parser took a token it should refuse, the comparison
        // below would read an empty optional.
        ASSERT_EQ(v.has_value(), c.value.has_value()) << c.token;
        if (v) {
            EXPECT_FLOAT_EQ(*v, *c.value) << c.token;
        }
    }
}

TEST(ParametricEq, ReadsAutoEqTextAndNamesTheFirstFault) {
    // The sample mixes CRLF and LF, upper and lower case, a comment, a blank line, a filter line
    // without a colon and a last line without a newline. The OFF filter holds a gain of 99 and a Q
    // of 0, which the range checks would refuse, so it also shows that disabled filters are
    // skipped before any check. Three filters remain.
    const std::string autoeq =
        "Preamp: -6.2 dB\r\n"
        "Filter 1: ON PK Fc 100 Hz Gain 3.0 dB Q 1.41\r\n"
        "# a comment\n"
        "\n"
        "filter 2: on lsc fc 105 hz gain 5.5 db\n"
        "Filter 3: OFF PK Fc 1 Hz Gain 99 dB Q 0\n"
        "Filter 4 no colon here\n"
        "Filter 5: ON HSC Fc 10000 Hz Gain -2 dB Q 0.7";
    auto p = parse_parametric_eq(autoeq);
    ASSERT_TRUE(p) << p.error();
    EXPECT_FLOAT_EQ(*p->preampDb, -6.2f);
    ASSERT_EQ(p->filters.size(), 3u);
    EXPECT_EQ(p->filters[0], (HpFilter{"peak", 100.0f, 3.0f, 1.41f}));
    // A shelf may leave out its Q and then gets 0.70710677, which is 1/√2. A peaking filter has no
    // such default and is refused further down.
    EXPECT_EQ(p->filters[1], (HpFilter{"lowShelf", 105.0f, 5.5f, 0.70710677f}));
    EXPECT_EQ(p->filters[2].kind, "highShelf");
    // Two preamp lines are no error: the later one wins, so -6.2 gives way to -1. The colon and
    // the unit need no space around them either.
    EXPECT_FLOAT_EQ(*parse_parametric_eq("preamp:-6,2dB\npreamp: -1\nFilter 1: ON PK Fc 100 Gain 1 Q 1")->preampDb, -1.0f);

    const std::string no_filters =
        "No filters found: paste AutoEq's ParametricEQ.txt (lines like \"Filter 1: ON PK Fc 100 Hz Gain 3.0 dB Q 1.41\")";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"# only\n\nHeadphones: HD 600", no_filters},
        {"Filter 1: OFF PK Fc 100 Hz Gain 3 dB Q 1", no_filters},
        {"\n\nPreamp: loud", "Line 3: cannot read the preamp \"Preamp: loud\""},
        {"Preamp:", "Line 1: cannot read the preamp \"Preamp:\""},
        {"Filter 1: MAYBE PK", "Line 1: expected ON or OFF after \"Filter n:\""},
        {"Filter 1:", "Line 1: expected ON or OFF after \"Filter n:\""},
        {"Filter 1: ON XYZ Fc 100", "Line 1: unsupported filter type \"XYZ\" (PK, LSC and HSC are)"},
        {"Filter 1: ON", "Line 1: unsupported filter type \"\" (PK, LSC and HSC are)"},
        {"x\nFilter 2: ON PK Gain 3 Q 1", "Line 2: no Fc"},
        {"Filter 1: ON PK Fc loud Gain 3 Q 1 Fc 100", "Line 1: no Fc"},
        {"Filter 1: ON PK Fc 100 Q 1", "Line 1: no Gain"},
        {"\nfilter 2: on pk fc 105 hz gain 5.5 db", "Line 2: a peaking filter needs its Q"},
        {"Filter 1: ON PK Fc 25000 Hz Gain 3 dB Q 1", "Filter 1: Fc 25000 Hz is outside 10..22000"},
        {"Filter 7: ON PK Fc 100 Gain 31 Q 1", "Filter 1: gain 31 dB is outside \u00b130"},
        {"Filter 1: ON PK Fc 100 Gain 3 Q 25", "Filter 1: Q 25 is outside 0.05..20"},
        {"Preamp: 7 dB\nFilter 1: ON PK Fc 100 Gain 3 Q 1", "A preamp of 7 dB is outside -30..6"},
    };
    for (const auto& c : cases) {
        auto r = parse_parametric_eq(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    std::string seventeen;
    // All seventeen lines carry the number 1, so the limit counts the filters read and the number
    // in the text neither merges nor replaces them.
    for (int i = 0; i < 17; ++i) seventeen += "Filter 1: ON PK Fc 100 Gain 1 Q 1\n";
    EXPECT_EQ(parse_parametric_eq(seventeen).error(), "17 filters; at most 16");

    // A hostile paste is refused before it is read.
    const std::string huge(kMaxProfileTextBytes + 1, '#');
    auto big = parse_parametric_eq(huge);
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().starts_with("The profile text is too long")) << big.error();
    std::string binary("Filter 1: ON PK Fc 100 Gain 3 Q 1\n");
    // The explicit length is needed because the bytes begin with a NUL, where a plain C string
    // would end at once and add nothing.
    binary += std::string("\0\xff\xfe\x01", 4);
    EXPECT_TRUE(parse_parametric_eq(binary));  // stray bytes on a line of its own are ignored
}

class HpCalOps : public settings::test::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        // Set directly on the parameters, so the device is in place before a test begins to record
        // events or looks at the saved file.
        engine.params.outputDevice = "Headphones (HD 600)";
    }
    std::string saved() { return read_bytes(root / "home" / ".config" / "Brannock" / "output.json"); }
    // The engine belongs to the fixture, and GoogleTest builds a new fixture for each test, so no
    // profile is carried from one test into the next.
    OutputEngine engine{OutputParams{}};
};

TEST_F(HpCalOps, ImportMatchesTheOutputDeviceAndShowsTheCurve) {
    // The recorder has to exist before the import, or the event checked below would be missed.
    test::Events events(engine);
    auto st = import_autoeq_profile(engine, "Filter 1: ON PK Fc 1000 Hz Gain 4 dB Q 1", std::string("  My cans "),
                                    std::nullopt);
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(st->enabled);
    EXPECT_TRUE(st->active);
    EXPECT_EQ(st->device, "Headphones (HD 600)");
    ASSERT_TRUE(st->profile);
    EXPECT_EQ(st->profile->name, "My cans");
    EXPECT_EQ(st->profile->device, "Headphones (HD 600)");
    // The text has no preamp line. The value comes from the filters: a peak of +4 dB asks for -4
    // dB.
    EXPECT_FLOAT_EQ(*st->preampDb, -4.0f);
    // The points lie a third of an octave apart from 20 Hz, rounded to whole hertz: point 7 is
    // 20·2^(7/3), about 101, point 17 is 20·2^(17/3), about 1016, and point 30 is 20·2^10, or
    // 20480.
    ASSERT_EQ(st->curve.size(), 31u);
    EXPECT_EQ(st->curve.front().first, 20.0f);
    EXPECT_EQ(st->curve[7].first, 101.0f);
    EXPECT_EQ(st->curve.back().first, 20480.0f);
    EXPECT_EQ(st->curve[17].first, 1016.0f);
    EXPECT_NEAR(st->curve[17].second, 0.0f, 0.15f) << "the peak is taken back by the preamp";
    EXPECT_EQ(events.names(), std::vector<std::string>{"output:params"});
    EXPECT_NE(saved().find("\"My cans\""), std::string::npos);

    const json j = json::parse(hp_cal_status_json(*st));
    EXPECT_EQ(j["autoeqUrl"], std::string(kAutoEqUrl));
    EXPECT_EQ(j["curve"][0][0], 20.0);
    // The list of profiles gives the number of filters in each, not the filters themselves.
    EXPECT_EQ(j["profiles"][0]["filters"], 1);
    EXPECT_EQ(j["running"], false);
    // Compared as text because the parsed object above sorts its keys and could not show the order
    // in which they were written.
    EXPECT_TRUE(hp_cal_status_json(*st).starts_with("{\"enabled\":true,\"active\":true,\"device\":\"Headphones (HD 600)\","
                                                   "\"profile\":{\"device\""));

    // Stored preamps only ever lower the level.
    for (auto [stored, expected] : {std::pair{-6.2f, -6.2f}, {-2.0f, -4.0f}, {3.0f, -4.0f}}) {
        // The result is the lower of the stored preamp and the one the filters need. -6.2 is
        // already below -4 and stays, while -2 and 3 would leave the 4 dB peak above zero and
        // become -4.
        auto s = import_autoeq_profile(engine, fmt::format("Preamp: {}\nFilter 1: ON PK Fc 1000 Gain 4 Q 1", stored),
                                       std::nullopt, std::nullopt);
        ASSERT_TRUE(s);
        EXPECT_FLOAT_EQ(*s->preampDb, expected) << stored;
        EXPECT_EQ(s->profile->name, "Imported profile");
    }
    auto cut = import_autoeq_profile(engine, "Filter 1: ON PK Fc 1000 Gain -4 Q 1", std::nullopt, std::nullopt);
    // A filter that only cuts needs no headroom, and the level is not raised to make up for it:
    // the preamp is 0, not +4.
    EXPECT_FLOAT_EQ(*cut->preampDb, 0.0f);
    EXPECT_EQ(cut->profiles.size(), 1u) << "one profile per device";
}

TEST_F(HpCalOps, ProfilesFollowTheDeviceIgnoringAsciiCase) {
    ASSERT_TRUE(import_autoeq_profile(engine, "Filter 1: ON PK Fc 100 Gain 1 Q 1", std::nullopt, std::string("Speakers")));
    ASSERT_TRUE(import_autoeq_profile(engine, "Filter 1: ON PK Fc 100 Gain 2 Q 1", std::nullopt,
                                      std::string("HEADPHONES (hd 600)")));
    auto st = headphone_calibration_state(engine);
    ASSERT_TRUE(st.profile);
    EXPECT_EQ(st.profile->device, "HEADPHONES (hd 600)");
    ASSERT_EQ(st.profiles.size(), 2u);
    EXPECT_EQ(st.profiles[1].device, "HEADPHONES (hd 600)");

    // Re-importing for the same device in another case replaces it, at the end.
    ASSERT_TRUE(import_autoeq_profile(engine, "Filter 1: ON PK Fc 100 Gain 3 Q 1", std::nullopt, std::string("speakers")));
    st = headphone_calibration_state(engine);
    ASSERT_EQ(st.profiles.size(), 2u);
    EXPECT_EQ(st.profiles[1].device, "speakers");

    // Off: the curve stays, active goes.
    st = set_hp_cal_enabled(engine, false);
    EXPECT_FALSE(st.active);
    EXPECT_EQ(st.curve.size(), 31u);
    // Without a value the call flips the switch, here from off back to on.
    EXPECT_TRUE(set_hp_cal_enabled(engine, std::nullopt).enabled);

    // Remove keeps `enabled`; a missing device changes nothing.
    const std::string before = saved();
    EXPECT_EQ(remove_hp_profile(engine, "Nope").error(), "No profile for \"Nope\"");
    EXPECT_EQ(saved(), before);
    ASSERT_TRUE(remove_hp_profile(engine, "SPEAKERS"));
    st = *remove_hp_profile(engine, "headphones (HD 600)");
    EXPECT_TRUE(st.profiles.empty());
    EXPECT_TRUE(st.enabled);
    EXPECT_FALSE(st.profile);
    EXPECT_TRUE(st.curve.empty());

    // Without an output device only the empty device matches.
    engine.params.outputDevice.reset();
    // With no output device to fall back on, the profile is stored under the empty name, and that
    // name is what matches a missing device afterwards.
    ASSERT_TRUE(import_autoeq_profile(engine, "Filter 1: ON PK Fc 100 Gain 1 Q 1", std::nullopt, std::nullopt));
    EXPECT_EQ(headphone_calibration_state(engine).profiles[0].device, "");
    EXPECT_TRUE(headphone_calibration_state(engine).active);
}

TEST_F(HpCalOps, NamesAreCountedInCharactersAndReplaceReadsWholeSettings) {
    std::string eighty;
    // Each é takes two bytes, so this name has 80 characters in 160 bytes and passes only if
    // characters are counted.
    for (int i = 0; i < 80; ++i) eighty += "\xC3\xA9";
    EXPECT_TRUE(import_autoeq_profile(engine, "Filter 1: ON PK Fc 100 Gain 1 Q 1", eighty, std::nullopt));
    EXPECT_EQ(import_autoeq_profile(engine, "Filter 1: ON PK Fc 100 Gain 1 Q 1", eighty + "x", std::nullopt).error(),
              "The profile's name is longer than 80 characters");

    // Fields left out are filled in: A's filter gives only its fc and gets kind "peak" and q 1.
    // Its preamp of 10 is pulled to 6, where the text import refuses a preamp of 7. A bad filter
    // costs B the whole profile.
    EXPECT_TRUE(replace_hp_cal_settings(engine, json{{"enabled", false},
                                                     {"profiles", json::array({{{"device", "A"}, {"preampDb", 10},
                                                                                {"filters", json::array({{{"fc", 100}}})}},
                                                                               {{"device", "B"},
                                                                                {"filters", json::array({{{"q", 0}}})}}})}}));
    // A copy, so that the last check can compare the engine with its state before the refused
    // call.
    const auto hp = engine.params.hpcal;
    EXPECT_FALSE(hp.enabled);
    ASSERT_EQ(hp.profiles.size(), 1u) << "the profile with q 0 is dropped";
    EXPECT_EQ(hp.profiles[0].preampDb, 6.0f);
    EXPECT_EQ(hp.profiles[0].filters[0].q, 1.0f);
    EXPECT_EQ(hp.profiles[0].filters[0].kind, "peak");
    auto bad = replace_hp_cal_settings(engine, json{{"enabled", "yes"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Headphone calibration: ")) << bad.error();
    EXPECT_EQ(engine.params.hpcal, hp);
}

}  // namespace
}  // namespace bnk::engine::output

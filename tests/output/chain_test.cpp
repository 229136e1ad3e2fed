// The speakers chain's settings: reading (text and value forms), writing, one field set
// by path with its checks, and the sanitiser.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "engine/output/chain.hpp"
#include "engine/params/params_detail.hpp"
#include "engine/params/params_rules.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace bnk::engine::output {
namespace {

using nlohmann::json;

// Goes through the text reader, so its errors end in a line and column, which the value form
// tested below does not give. The view has to stay valid for the call; the literals and the
// temporary from text_of both do.
Result<OutputChainSettings> from_text(std::string_view text) {
    bnk::json::TextReader r(text);
    return read_output_chain_settings(r);
}

// The compact layout leaves no blanks, and the exact substrings searched for below rely on that.
std::string text_of(const OutputChainSettings& c) {
    bnk::json::Writer w(bnk::json::Layout::Compact);
    write_json(w, c);
    return w.take();
}

// An absent member takes its default at whatever level it is missing; a member that is present is
// taken as written.
TEST(OutputChainRead, DefaultsFillWhatTheTextLeavesOut) {
    auto empty = from_text("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, default_output_chain_settings());
    ASSERT_EQ(empty->eq.bands.size(), 10u);
    EXPECT_EQ(empty->eq.bands[0].kind, "lowShelf");
    EXPECT_EQ(empty->eq.bands[9].frequency, 12000.0f);
    EXPECT_FLOAT_EQ(empty->eq.bands[0].q, 0.7f);
    EXPECT_TRUE(empty->footsteps.upward);

    auto fs = from_text(R"({"footsteps": {"enabled": true}, "other": [1, {"x": null}]})");
    ASSERT_TRUE(fs) << fs.error();
    Footsteps want;
    want.enabled = true;
    EXPECT_EQ(fs->footsteps, want);
    EXPECT_EQ(fs->clarity, ClaritySettings{});

    auto eq_on = from_text(R"({"eq": {"enabled": true}})");
    ASSERT_TRUE(eq_on);
    EXPECT_EQ(eq_on->eq.bands, default_output_eq_bands());
    // An explicit empty list is kept as empty, whereas the case above, with no list at all, gets
    // the ten default bands.
    auto no_bands = from_text(R"({"eq": {"bands": []}})");
    ASSERT_TRUE(no_bands);
    EXPECT_TRUE(no_bands->eq.bands.empty());
    EXPECT_FALSE(no_bands->eq.enabled);

    // A struct may also come as an array in declaration order. One element fills bypass, the first
    // member, and the rest keep their defaults.
    auto arr = from_text("[true]");
    ASSERT_TRUE(arr);
    EXPECT_TRUE(arr->bypass);
    EXPECT_EQ(arr->trimDb, 0.0f);

    // No range checks when reading.
    auto wild = from_text(R"({"trimDb": 3, "eq": {"bands": [{"enabled": true, "kind": "Wobble", "frequency": 1,
        "gain": 40, "q": 99, "extra": 1}]}})");
    // The path setter refuses an unknown kind and the sanitiser resets a gain of 40, but the
    // reader passes both on and skips the extra member. A caller that needs valid settings has to
    // sanitise them afterwards.
    ASSERT_TRUE(wild) << wild.error();
    EXPECT_EQ(wild->trimDb, 3.0f);
    EXPECT_EQ(wild->eq.bands[0].kind, "Wobble");
    EXPECT_EQ(wild->eq.bands[0].gain, 40.0f);
}

// Bands are stricter than the structs around them: all five fields must be there, in either form.
// A missing q fails by name and a four-element array by its length, though `[true]` was enough for
// the whole chain.
TEST(OutputChainRead, FaultsFailTheWholeChain) {
    struct Case {
        const char* text;
        const char* starts;  // the message begins with this
    } cases[] = {
        {R"({"eq": {"bands": [{"enabled": true, "kind": "bell", "frequency": 1, "gain": 0}]}})", "missing field `q`"},
        {R"({"eq": {"bands": [[true, "bell", 1, 0]]}})", "invalid length 4, expected struct OutputEqBand with 5 elements"},
        {R"({"trimDb": "3"})", "invalid type: string \"3\", expected f32"},
        {R"({"bypass": true, "bypass": false})", "duplicate field `bypass`"},
        {"null", "invalid type: null, expected struct OutputChainSettings"},
        {R"({"limiter": 5})", "invalid type: integer `5`, expected struct LimiterSettings"},
        {R"({"eq": {"bands": [{"enabled": 1}]}})", "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r = from_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.starts)) << c.text << " -> " << r.error();
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
    // The value form names the first faulty member in key order and has no duplicates.
    auto v = read_output_chain_value(json::parse(R"({"trimDb": "x", "bypass": 3})"));
    // Both members are faulty here. The parsed object iterates by key, so bypass is met before
    // trimDb although the text has them the other way round.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "invalid type: integer `3`, expected a boolean");
    auto band = read_output_chain_value(json::parse(R"({"eq": {"bands": [{"q": 1}]}})"));
    ASSERT_FALSE(band);
    EXPECT_EQ(band.error(), "missing field `enabled`");
}

TEST(OutputChainWrite, TextInDeclarationOrderValueInKeyOrder) {
    const OutputChainSettings d = default_output_chain_settings();
    const std::string text = text_of(d);
    EXPECT_TRUE(text.starts_with(R"({"bypass":false,"trimDb":0.0,"eq":{"enabled":false,"bands":[{"enabled":false,)"
                                 R"("kind":"lowShelf","frequency":60.0,"gain":0.0,"q":0.7},)"))
        << text;
    EXPECT_NE(text.find(R"("limiter":{"enabled":false,"ceiling":-1.0,"release":50.0}})"), std::string::npos);
    // The text reads back as the same chain, floats exactly.
    OutputChainSettings odd = d;
    // Neither 0.1 nor a third has an exact binary form, so equality after the round trip needs the
    // writer to print enough digits to single out the same float.
    odd.trimDb = 0.1f;
    odd.stereo.crossfeed = 1.0f / 3.0f;
    auto back = from_text(text_of(odd));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, odd);

    const json v = d.to_value();
    std::string keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys += it.key() + " ";
    EXPECT_EQ(keys, "bypass clarity eq footsteps leveler limiter stereo trimDb ");
    // The value form stores doubles: 0.7f widened prints as 0.699999988079071, while the text form
    // above writes the float as 0.7.
    EXPECT_EQ(v["eq"]["bands"][0].dump(),
              R"({"enabled":false,"frequency":60.0,"gain":0.0,"kind":"lowShelf","q":0.699999988079071})");
    OutputChainSettings nan = d;
    nan.trimDb = std::nanf("");
    EXPECT_TRUE(nan.to_value()["trimDb"].is_null());
    EXPECT_NE(text_of(nan).find(R"("trimDb":null)"), std::string::npos);
}

Status set(OutputChainSettings& c, const std::string& path, const json& v) {
    // The full name is for the messages; the lookup runs on the parts of the shorter path, without
    // "chain.".
    const std::string full = "chain." + path;
    auto parts = detail::split_path(path);
    return set_output_chain_path(c, full, parts, v);
}

// The order of the checks shows in the table: band 12 with an unknown field is refused for its
// index, not for the field. 1e39 fits a double but not a float, whose largest value is about
// 3.4e38, so it gets the message about a finite number and not the one about the range.
TEST(OutputChainPaths, ChecksAndMessages) {
    struct Case {
        const char* path;
        json value;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"trimDb", 12, nullptr},
        {"trimDb", 12.5, "chain.trimDb must be between -24 and 12 (got 12.5)"},
        {"trimDb", "3", "chain.trimDb needs a number"},
        {"trimDb", 1e39, "chain.trimDb needs a finite number"},
        {"eq.bands.3.kind", "Bell", "chain.eq.bands.3.kind must be one of bell, lowShelf, highShelf, lowPass, highPass, notch"},
        {"eq.bands.3.kind", true, "chain.eq.bands.3.kind needs a string"},
        {"eq.bands.x.gain", 1, "chain.eq.bands.x.gain: bad band index"},
        {"eq.bands.-1.gain", 1, "chain.eq.bands.-1.gain: bad band index"},
        {"eq.bands.10.gain", 1, "chain.eq.bands.10.gain: no EQ band 10"},
        {"eq.bands.12.wobble", 1, "chain.eq.bands.12.wobble: no EQ band 12"},
        {"eq.bands.2.wobble", 1, "Unknown parameter chain.eq.bands.2.wobble"},
        {"eq.q", 1, "Unknown parameter chain.eq.q"},
        {"footsteps", json::object(), "Unknown parameter chain.footsteps"},
        {"limiter.threshold", -3, "Unknown parameter chain.limiter.threshold"},
        {"eq.bands", json::array(), "Unknown parameter chain.eq.bands"},
        {"stereo.mono", 1, "chain.stereo.mono needs true or false"},
        {"leveler.targetLufs", -5, "chain.leveler.targetLufs must be between -40 and -8 (got -5)"},
        {"eq.bands.0.q", 0.05, "chain.eq.bands.0.q must be between 0.1 and 10 (got 0.05)"},
        {"eq.bands.0.frequency", 20000, nullptr},
        {"limiter.release", 0.5, "chain.limiter.release must be between 1 and 500 (got 0.5)"},
        {"footsteps.shelfDb", 0, nullptr},
    };
    for (const auto& c : cases) {
        OutputChainSettings chain = default_output_chain_settings();
        const OutputChainSettings before = chain;
        auto r = set(chain, c.path, c.value);
        if (!c.error) {
            EXPECT_TRUE(r) << c.path << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(chain, before) << c.path;
    }
    OutputChainSettings chain;
    // An index may carry a plus sign, so "+2" means band 2, while "-1" was refused above as a bad
    // index.
    ASSERT_TRUE(set(chain, "eq.bands.+2.gain", 3.5));
    EXPECT_EQ(chain.eq.bands[2].gain, 3.5f);
    ASSERT_TRUE(set(chain, "eq.bands.1.kind", "notch"));
    EXPECT_EQ(chain.eq.bands[1].kind, "notch");
    // Every listed path is settable with its own default.
    const json defaults = default_output_chain_settings().to_value();
    std::vector<std::string> listed;
    std::string prefix;
    rules::each_path(rules::rules_of<OutputChainSettings>(), prefix, nullptr,
                     [&](const rules::PathInfo& info) { listed.push_back(info.path); });
    for (std::string_view p : listed) {
        // Turns a dotted path into a JSON pointer: limiter.ceiling becomes /limiter/ceiling. `at`
        // throws if the written value lacks that member, so the rules and the writer have to agree
        // on names.
        std::string pointer = "/";
        for (char ch : p) pointer += ch == '.' ? '/' : ch;
        EXPECT_TRUE(set(chain, std::string(p), defaults.at(json::json_pointer(pointer)))) << p;
    }
}

TEST(OutputChainSanitise, BringsEveryFieldBackAndKeepsTenBands) {
    EXPECT_EQ([] {
        OutputChainSettings c;
        sanitize_output_chain(c);
        return c;
    }(), default_output_chain_settings());

    OutputChainSettings c;
    // A bad value goes to its default and is not clamped: -5 lies above the limit of -8, yet comes
    // back as -18. The speed beside it is valid and stays.
    c.leveler.targetLufs = -5.0f;
    c.leveler.speedDbPerS = 6.0f;
    c.trimDb = std::numeric_limits<float>::infinity();
    c.eq.bands.resize(3);
    c.eq.bands[1] = {true, "Bell", 30.0f, 40.0f, 2.0f};
    sanitize_output_chain(c);
    EXPECT_EQ(c.leveler.targetLufs, -18.0f);
    EXPECT_EQ(c.leveler.speedDbPerS, 6.0f);
    EXPECT_EQ(c.trimDb, 0.0f);
    ASSERT_EQ(c.eq.bands.size(), 10u);
    // Band 1 keeps its good fields; its bad kind and gain go back to band 1's defaults.
    EXPECT_EQ(c.eq.bands[1], (OutputEqBand{true, "bell", 30.0f, 0.0f, 2.0f}));
    // Band 3 is the first one cut off by the resize; missing bands are filled from the default at
    // the same index.
    EXPECT_EQ(c.eq.bands[3], default_output_eq_bands()[3]);

    OutputChainSettings many;
    // Resizing from ten to twelve appends two notch bands. The sanitiser cuts from the end, so
    // band 9 is still the 12000 Hz default.
    many.eq.bands.resize(12, OutputEqBand{true, "notch", 100.0f, 1.0f, 2.0f});
    sanitize_output_chain(many);
    ASSERT_EQ(many.eq.bands.size(), 10u);
    EXPECT_EQ(many.eq.bands[0].kind, "lowShelf");  // the first ten keep theirs
    EXPECT_EQ(many.eq.bands[9].frequency, 12000.0f);
}

}  // namespace
}  // namespace bnk::engine::output

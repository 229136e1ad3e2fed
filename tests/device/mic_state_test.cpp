// MicState: reading (object and array forms, defaults, the error texts), the three
// encodings, paths and their values, and storing confirmed messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "device/api.hpp"
#include "device/files.hpp"
#include "device/mic_state.hpp"
#include "device/sim_mic.hpp"
#include "json/writer.hpp"

namespace bnk::device {
namespace {

using nlohmann::json;

json default_value() { return MicState{}.to_value(); }

// A stored state as text after `edit` changed its value form.
std::string stored(const std::function<void(json&)>& edit) {
    json v = default_value();
    edit(v);
    return v.dump();
}

std::string read_error(const std::string& text) {
    auto r = MicState::from_text(text);
    return r ? std::string("ok") : r.error().message();
}

TEST(MicStateRead, DefaultRoundTripsAndOptionalFieldsDefault) {
    const MicState d;
    auto back = MicState::from_text(d.to_json_compact());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, d);
    EXPECT_FALSE(back->controls);

    auto lean = MicState::from_text(stored([](json& v) {
        v.erase("hwWritesEnabled");
        v.erase("subwoofer");
        v.erase("controls");
        v["headphones"].erase("eq");
    }));
    ASSERT_TRUE(lean) << lean.error().text();
    EXPECT_FALSE(lean->hwWritesEnabled);
    EXPECT_EQ(lean->subwoofer, Subwoofer{});
    EXPECT_EQ(lean->headphones.eq, HeadphoneEq{});
    EXPECT_FALSE(lean->controls);
}

TEST(MicStateRead, FieldRulesAndTheirTexts) {
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        std::string error;  // "ok" or the message without its position
    };
    const Case cases[] = {
        {"controls null", [](json& v) { v["controls"] = nullptr; }, "ok"},
        {"subwoofer null", [](json& v) { v["subwoofer"] = nullptr; },
         "invalid type: null, expected struct Subwoofer"},
        {"micGain 3", [](json& v) { v["micGain"] = 3; }, "ok"},
        {"micGain 3.0", [](json& v) { v["micGain"] = 3.0; }, "invalid type: floating point `3.0`, expected u32"},
        {"micGain -1", [](json& v) { v["micGain"] = -1; }, "invalid value: integer `-1`, expected u32"},
        {"micGain 2^32", [](json& v) { v["micGain"] = 4294967296ull; },
         "invalid value: integer `4294967296`, expected u32"},
        {"suppressor amount 5", [](json& v) { v["suppressor"]["amount"] = 5; }, "ok"},
        {"colour r 255", [](json& v) { v["lighting"]["colour1"]["r"] = 255; }, "ok"},
        {"colour r 256", [](json& v) { v["lighting"]["colour1"]["r"] = 256; },
         "invalid value: integer `256`, expected u8"},
        {"colour as array", [](json& v) { v["lighting"]["colour1"] = json::array({255, 128, 0}); }, "ok"},
        {"colour of two", [](json& v) { v["lighting"]["colour1"] = json::array({255, 128}); },
         "invalid length 2, expected struct Rgb with 3 elements"},
        {"unknown keys inside parts", [](json& v) {
             v["lighting"]["extra"] = json::object({{"a", json::array({1, 2})}});
             v["other"] = json::array();
         }, "ok"},
        {"style off the list", [](json& v) { v["suppressor"]["style"] = "loud"; }, "ok"},
        {"float null", [](json& v) { v["exciter"]["amount"] = nullptr; }, "invalid type: null, expected f32"},
        {"no serial nor eq", [](json& v) {
             v.erase("serial");
             v.erase("eq");
         }, "missing field `serial`"},
        {"empty band list", [](json& v) { v["eq"]["simple"]["bands"] = json::array(); }, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(stored(c.edit)), c.error) << c.what;
}

TEST(MicStateRead, KeyOrderDuplicatesArraysAndPositions) {
    // Members in reverse order read the same record.
    const json v = default_value();
    std::vector<std::string> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.push_back(json(it.key()).dump() + ":" + it.value().dump());
    std::string reversed = "{";
    for (auto m = members.rbegin(); m != members.rend(); ++m) reversed += (m == members.rbegin() ? "" : ",") + *m;
    reversed += "}";
    auto r = MicState::from_text(reversed);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, MicState{});

    auto dup = MicState::from_text(R"({"connected":true,"connected":false})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "duplicate field `connected`");
    EXPECT_TRUE(dup.error().position().has_value());

    auto short_array = MicState::from_text(R"([false,"1.3.0.0","S"])");
    ASSERT_FALSE(short_array);
    // The count names the first field without a default (hwWritesEnabled has one).
    EXPECT_EQ(short_array.error().message(), "invalid length 4, expected struct MicState with 16 elements");
    EXPECT_NE(short_array.error().text().find(" at line 1 column "), std::string::npos);

    // Twelve bands read as twelve.
    auto twelve = MicState::from_text(stored([](json& v) {
        json b = v["eq"]["simple"]["bands"][0];
        v["eq"]["simple"]["bands"] = json::array();
        for (int i = 0; i < 12; ++i) v["eq"]["simple"]["bands"].push_back(b);
    }));
    ASSERT_TRUE(twelve);
    EXPECT_EQ(twelve->eq.simple.bands.size(), 12u);
}

TEST(MicStateWrite, EncodingsAgreeOnKeysAndDiffer) {
    MicState s;
    s.suppressor.amount = 0.1f;
    s.exciter.amount = std::numeric_limits<float>::quiet_NaN();
    s.eq.advanced.bands.clear();
    const std::string compact = s.to_json_compact();
    EXPECT_TRUE(compact.starts_with(R"({"connected":false,"firmware":"","serial":"","hwWritesEnabled":false,"micGain":0,)"));
    EXPECT_EQ(compact.find(' '), std::string::npos);
    EXPECT_NE(compact.find(R"("amount":0.1,)"), std::string::npos);
    EXPECT_NE(compact.find(R"("controls":null)"), std::string::npos);
    EXPECT_NE(compact.find(R"("exciter":{"enabled":false,"amount":null,)"), std::string::npos);
    EXPECT_NE(compact.find(R"("bands":[])"), std::string::npos);

    bnk::json::Writer w(bnk::json::Layout::Pretty);
    w.begin_object();
    w.key("state");
    write_json(w, s);
    w.end_object();
    const std::string pretty = w.take();
    EXPECT_TRUE(pretty.starts_with("{\n  \"state\": {\n    \"connected\": false,\n    \"firmware\": \"\","));
    EXPECT_NE(pretty.find("\"bands\": []"), std::string::npos);

    const json v = s.to_value();
    EXPECT_TRUE(v["exciter"]["amount"].is_null());
    EXPECT_DOUBLE_EQ(v["suppressor"]["amount"].get<double>(), static_cast<double>(0.1f));
    const std::string printed = v.dump();
    EXPECT_LT(printed.find("\"bass\""), printed.find("\"compressor\""));
    EXPECT_LT(printed.find("\"compressor\""), printed.find("\"connected\""));

    // NaN was written as null, and null does not read back as a float.
    EXPECT_EQ(read_error(compact), "invalid type: null, expected f32");
}

// The state part is built as a tree, not through text, yet it is the compact text parsed:
// floats with no short 64-bit form, NaN, negative zero and a whole live state.
TEST(MicStateWrite, StatePartIsTheCompactTextParsed) {
    MicState odd = plausible_state("1.3.0.0");
    odd.suppressor.amount = 0.1f;
    odd.exciter.amount = std::numeric_limits<float>::quiet_NaN();
    odd.suppressor.sensitivity = -0.0f;
    odd.bass.amount = 3.4e38f;
    odd.suppressor.adaptTime = 1e-45f;
    for (const MicState& s : {MicState{}, plausible_state("1.3.0.0"), odd}) {
        const std::string compact = s.to_json_compact();
        const json v = device_state_value(s);
        EXPECT_EQ(v, json::parse(compact));
        EXPECT_EQ(bnk::json::dump(v, bnk::json::Layout::Compact), bnk::json::dump(json::parse(compact), bnk::json::Layout::Compact));
    }
}

TEST(MicStatePaths, GetPathRules) {
    MicState s;
    s.eq.simple.bands[2].gain = 4.5f;
    const struct {
        std::string path;
        std::optional<json> want;
    } cases[] = {
        {"eq.simple.bands.2.gain", json(4.5)},
        {"eq.simple.bands.+2.gain", json(4.5)},
        {"eq.simple.bands.-2.gain", std::nullopt},
        {"eq.simple.bands.9", std::nullopt},
        {"eq.simple.bands. 2.gain", std::nullopt},
        {"controls", json(nullptr)},
        {"controls.mono", std::nullopt},
        {"", std::nullopt},
        {"suppressor.", std::nullopt},
        {"Suppressor.amount", std::nullopt},
        {"lighting.colour1", json({{"b", 0}, {"g", 0}, {"r", 0}})},
    };
    for (const auto& c : cases) {
        auto got = s.get_path(c.path);
        EXPECT_EQ(got, c.want) << c.path;
    }
}

TEST(MicStatePaths, PathValueListsByFirmware) {
    MicState s;  // empty firmware counts as older than 1.3
    auto list = s.path_values();
    EXPECT_EQ(list.size(), 170u);
    EXPECT_EQ(list.front().first, "micGain");
    EXPECT_EQ(list.back().first, "lighting.suspendBrightness");
    for (const auto& [p, v] : list) {
        if (p == "eq.simple.bands.0.q") {
            EXPECT_EQ(v.get<double>(), 0.699999988079071);
        }
        if (p == "eq.simple.bands.0.frequency") {
            EXPECT_EQ(v.get<double>(), 1000.0);
        }
        EXPECT_FALSE(p.starts_with("headphones.micClassCompliant"));
    }

    const struct {
        const char* firmware;
        bool controls;
        std::size_t n;
    } cases[] = {{"1.3.0", true, 151}, {"2.0", true, 151}, {"1.2.188", true, 172}, {"0.9", false, 170},
                 {"1.3.0", false, 149}};
    for (const auto& c : cases) {
        MicState m;
        m.firmware = c.firmware;
        if (c.controls) m.controls = Controls{};
        EXPECT_EQ(m.path_values().size(), c.n) << c.firmware;
    }

    MicState odd;
    odd.eq.simple.bands.resize(12);
    odd.eq.advanced.bands.resize(2);
    odd.suppressor.amount = std::numeric_limits<float>::infinity();
    std::size_t simple = 0, advanced = 0;
    for (const auto& [p, v] : odd.path_values()) {
        simple += p.starts_with("eq.simple.bands.");
        advanced += p.starts_with("eq.advanced.bands.");
        if (p == "suppressor.amount") {
            EXPECT_TRUE(v.is_null());
        }
    }
    EXPECT_EQ(simple, 45u);
    EXPECT_EQ(advanced, 10u);
}

TEST(MicStatePaths, PathValueAgreesWithTheValueTree) {
    for (const char* fw : {"1.2.0.9", "1.3.0.0"}) {
        MicState s = plausible_state(fw);
        s.eq.advanced.bands.resize(4);
        s.exciter.amount = std::numeric_limits<float>::quiet_NaN();
        for (const auto& [path, value] : s.path_values()) {
            EXPECT_EQ(s.path_value(path), s.get_path(path)) << fw << " " << path;
            EXPECT_EQ(s.path_value(path), std::optional<json>(value)) << fw << " " << path;
        }
        for (const char* other : {"eq.advanced.bands.6.gain", "controls.x", "lighting.colour1.r", "bogus", ""})
            EXPECT_EQ(s.path_value(other), s.get_path(other)) << other;
    }
}

TEST(MicStatePaths, ValuesMatchTolerance) {
    EXPECT_TRUE(values_match(json(1000.05), json(1000.0)));
    EXPECT_TRUE(values_match(json(0.00005), json(0)));
    EXPECT_FALSE(values_match(json(0.5), json(0.5002)));
    EXPECT_TRUE(values_match(json(3u), json(3.0)));
    EXPECT_TRUE(values_match(json({{"r", 1}, {"g", 2}}), json({{"g", 2.0}, {"r", 1}})));
    EXPECT_FALSE(values_match(json({{"r", 1}}), json({{"r", 1}, {"g", 2}})));
    EXPECT_FALSE(values_match(json("1"), json(1)));
    EXPECT_FALSE(values_match(json::array({1.0}), json::array({1.00001})));
}

TEST(MicStateMessages, ConfirmedMessagesAreStored) {
    using namespace beacn;
    MicState s;
    s.eq.advanced.bands.clear();
    EXPECT_TRUE(s.apply_message(beacn::EQMicrophone::Gain(ProcessingMode::Advanced, EQBand::Band5, EQGain{3})));
    ASSERT_EQ(s.eq.advanced.bands.size(), 9u);
    EXPECT_EQ(s.eq.advanced.bands[4].gain, 3.0f);
    EXPECT_EQ(s.eq.advanced.bands[3], EqBand{});

    EXPECT_TRUE(s.apply_message(beacn::Lighting::Brightness(LightingBrightness{-3})));
    EXPECT_EQ(s.lighting.brightness, 0u);
    EXPECT_TRUE(s.apply_message(beacn::Controls::Balance(Balance{20})));
    ASSERT_TRUE(s.controls);
    EXPECT_EQ(*s.controls, (Controls{false, 20}));
    EXPECT_TRUE(s.apply_message(beacn::Lighting::Mode(LightingMode::ReactiveRing)));
    EXPECT_EQ(s.lighting.mode, "reactiveRing");
    EXPECT_TRUE(s.apply_message(beacn::Lighting::Colour2(RGBA{1, 2, 3, 0})));
    EXPECT_EQ(s.lighting.colour2, (Rgb{1, 2, 3}));

    const MicState before = s;
    EXPECT_FALSE(s.apply_message(beacn::EQHeadphones::Gain(HeadphoneSide::Left, EQBand::Band1, EQGain{2})));
    EXPECT_FALSE(s.apply_message(beacn::Suppressor::GetAmount()));
    EXPECT_FALSE(s.apply_message(beacn::Headphones::StudioMicMonitor(HPMicMonitorLevel{1})));
    // A reading that is not a number is not kept.
    EXPECT_FALSE(s.apply_message(beacn::Suppressor::Amount(Percent{std::numeric_limits<float>::quiet_NaN()})));
    EXPECT_EQ(s, before);
}

TEST(MicStateMessages, PlausibleStateRoundTrips) {
    for (const char* fw : {"1.2.0.9", "1.3.0.0", "2.0.0.5"}) {
        const MicState s = plausible_state(fw);
        auto back = MicState::from_text(s.to_json_compact());
        ASSERT_TRUE(back) << fw;
        EXPECT_EQ(*back, s) << fw;
        EXPECT_TRUE(differing_paths(s, *back).empty()) << fw;
    }
}

}  // namespace
}  // namespace bnk::device

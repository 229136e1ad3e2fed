// Device messages for a path: the texts of bad paths and values, the firmware checks,
// and the expansions of older firmware.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/paths.hpp"

namespace bnk::device {
namespace {

using nlohmann::json;
using namespace beacn;
using Messages = std::vector<beacn::Message>;

MicState on(const char* firmware) {
    MicState s;
    s.firmware = firmware;
    return s;
}

std::string error_of(const char* firmware, const std::string& path, const json& value) {
    auto r = device_messages_for_path(on(firmware), path, value);
    return r ? std::string("ok") : r.error();
}

TEST(DevicePaths, RefusalTexts) {
    const struct {
        const char* firmware;
        std::string path;
        json value;
        std::string error;
    } cases[] = {
        {"1.3.0", "micGain", 3, "ok"},
        {"1.3.0", "micGain", 20, "ok"},
        {"1.3.0", "micGain", 2, "micGain: 2 is outside the allowed range 3..=20"},
        {"1.3.0", "micGain", 21, "micGain: 21 is outside the allowed range 3..=20"},
        {"1.3.0", "micGain", 12.5, "micGain: expected an integer, got 12.5"},
        {"1.3.0", "micGain", -1, "micGain: -1 must be a non-negative integer"},
        {"1.3.0", "suppressor.amount", 150, "suppressor.amount: 150.0 is outside the allowed range 0.0..=100.0"},
        {"1.3.0", "suppressor.amount", "50", "suppressor.amount: expected a number, got \"50\""},
        {"1.3.0", "suppressor.amount", 100.0000001, "ok"},
        {"1.3.0", "suppressor.amount", 1e300, "suppressor.amount: inf is outside the allowed range 0.0..=100.0"},
        {"1.3.0", "suppressor.enabled", 1, "suppressor.enabled: expected true or false, got 1"},
        {"1.3.0", "eq.simple.bands.0.q", 0.1, "ok"},
        {"1.3.0", "eq.simple.bands.0.q", 0.09, "eq.simple.bands.0.q: 0.09 is outside the allowed range 0.1..=10.0"},
        {"1.3.0", "eq.advanced.bands.9.kind", "bellBand", "eq.advanced.bands.9.kind: band index must be 0..=8"},
        {"1.3.0", "eq.simple.bands.x.gain", 1, "eq.simple.bands.x.gain: band index must be 0..=8"},
        {"1.3.0", "eq.loud.bands.1.gain", 1, "eq.loud.bands.1.gain: expected \"simple\" or \"advanced\", got \"loud\""},
        {"1.3.0", "expander.mode", 1, "expander.mode: expected \"simple\" or \"advanced\""},
        {"1.3.0", "expander.mode", "Advanced", "expander.mode: expected \"simple\" or \"advanced\", got \"Advanced\""},
        {"1.3.0", "expander.loud.ratio", 2, "expander.loud.ratio: expected \"simple\" or \"advanced\", got \"loud\""},
        {"1.3.0", "lighting.mode", "rainbow",
         "lighting.mode: expected one of [\"solid\", \"spectrum\", \"gradient\", \"reactiveRing\", \"reactiveMeterUp\", "
         "\"reactiveMeterDown\", \"sparkleRandom\", \"sparkleMeter\"], got \"rainbow\""},
        {"1.3.0", "lighting.meterSource", 0,
         "lighting.meterSource: expected one of [\"microphone\", \"headphones\"], got 0"},
        {"1.3.0", "lighting.speed", 3000000000ll, "lighting.speed: 3000000000 does not fit in a 32-bit integer"},
        {"1.3.0", "lighting.suspendBrightness", -5, "lighting.suspendBrightness: -5 must be a non-negative integer"},
        {"1.3.0", "lighting.colour1.x", 300, "lighting.colour1.x: 300 is outside 0..=255"},
        {"1.3.0", "lighting.colour1.x", 3, "unknown parameter path \"lighting.colour1.x\""},
        {"1.3.0", "lighting.colour1", json({{"r", 256}, {"g", 0}, {"b", 0}}), "lighting.colour1.r: 256 is outside 0..=255"},
        {"1.3.0", "lighting.colour1", json({{"r", 1}, {"g", 0}}), "lighting.colour1: colour is missing \"b\""},
        {"1.3.0", "lighting.colour1", json({{"r", 1.5}, {"g", 0}, {"b", 0}}), "lighting.colour1: expected an integer, got 1.5"},
        {"1.3.0", "lighting.colour1", "#ff80", "lighting.colour1: expected \"#rrggbb\", got \"#ff80\""},
        {"1.3.0", "lighting.colour1", "#gg8000", "lighting.colour1: expected \"#rrggbb\", got \"#gg8000\""},
        {"1.3.0", "lighting.colour1", "ff80\xc3\xa9", "lighting.colour1: expected \"#rrggbb\", got \"ff80\xc3\xa9\""},
        {"1.3.0", "lighting.colour1", true, "lighting.colour1: expected {r,g,b} or \"#rrggbb\", got true"},
        {"1.3.0", "bass.drive", 10, "bass.drive: only adjustable on firmware < 1.3 (this mic is 1.3.0)"},
        {"1.3.0", "bass.drive", 50, "bass.drive: 50.0 is outside the allowed range 0.0..=32.0"},
        {"1.3.0", "headphones.eq.bass.amount", 99,
         "headphones.eq.bass.amount: the three-band headphone EQ only exists on firmware < 1.3 (this mic is 1.3.0)"},
        {"1.2.188", "headphones.eq.low.amount", 1, "headphones.eq.low.amount: expected bass, mids or treble"},
        {"1.2.188", "controls.mono", true, "controls.mono: mono/balance need firmware >= 1.3 (this mic is 1.2.188)"},
        {"1.2.188", "controls.volume", true, "controls.volume: mono/balance need firmware >= 1.3 (this mic is 1.2.188)"},
        {"1.3.0", "controls.volume", true, "unknown parameter path \"controls.volume\""},
        {"1.3.0", "subwoofer.mix", 10, "subwoofer.mix: only adjustable on firmware < 1.3 (this mic is 1.3.0)"},
        {"1.3.0", "suppressor..amount", 1, "unknown parameter path \"suppressor..amount\""},
        {"1.3.0", "Suppressor.amount", 1, "unknown parameter path \"Suppressor.amount\""},
        {"1.3.0", "micgain", 5, "unknown parameter path \"micgain\""},
        {"1.3.0", "serial", "x", "unknown parameter path \"serial\""},
        {"1.3.0", "eq.simple.bands", 1, "unknown parameter path \"eq.simple.bands\""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.firmware, c.path, c.value), c.error) << c.path << " " << c.value;
}

TEST(DevicePaths, MessagesAndExpansions) {
    MicState cached = on("1.3.0");
    cached.lighting.colour2 = {1, 2, 3};
    const struct {
        const char* firmware;
        std::string path;
        json value;
        Messages want;
    } cases[] = {
        {"1.3.0", "micGain", 12.0, {beacn::MicSetup::MicGain(MicGain{12})}},
        {"1.3.0", "eq.advanced.bands.8.kind", "bellBand",
         {beacn::EQMicrophone::Type(ProcessingMode::Advanced, EQBand::Band9, EQBandType::BellBand)}},
        {"1.3.0", "eq.simple.bands.03.gain", 2, {beacn::EQMicrophone::Gain(ProcessingMode::Simple, EQBand::Band4, EQGain{2})}},
        {"1.3.0", "lighting.mode", "reactiveRing", {beacn::Lighting::Mode(LightingMode::ReactiveRing)}},
        {"1.3.0", "lighting.colour2.g", 10, {beacn::Lighting::Colour2(RGBA{1, 10, 3, 0})}},
        {"1.3.0", "lighting.colour1", "#FF8000", {beacn::Lighting::Colour1(RGBA{255, 128, 0, 0})}},
        {"1.3.0", "lighting.colour1", "ff8000", {beacn::Lighting::Colour1(RGBA{255, 128, 0, 0})}},
        {"1.3.0", "lighting.colour1", json({{"r", 255.0}, {"g", 128}, {"b", 0}, {"x", 9}}),
         {beacn::Lighting::Colour1(RGBA{255, 128, 0, 0})}},
        {"1.3.0", "bass.preset", "preset3", {beacn::BassEnhancement::Preset(BassPreset::Preset3)}},
        {"1.3.0", "bass.amount", 5, {beacn::BassEnhancement::Amount(BassAmount{5})}},
        {"1.2.188", "bass.drive", 10, {beacn::BassEnhancement::Drive(BassDrive{10})}},
        {"1.2.188", "bass.amount", 5,
         {beacn::BassEnhancement::Amount(BassAmount{5}), beacn::BassEnhancement::Drive(BassDrive{16}),
          beacn::BassEnhancement::Mix(Percent{50})}},
        {"1.2.188", "subwoofer.amount", 7,
         {beacn::Subwoofer::Amount(SubwooferAmount{7}), beacn::Subwoofer::Mix(Percent{70}), beacn::Subwoofer::Ratio(SubwooferRatio{5}),
          beacn::Subwoofer::MakeupGain(SubwooferMakeupGain{8})}},
        {"1.2.188", "subwoofer.amount", 3,
         {beacn::Subwoofer::Amount(SubwooferAmount{3}), beacn::Subwoofer::Mix(Percent{30}), beacn::Subwoofer::Ratio(SubwooferRatio{9}),
          beacn::Subwoofer::MakeupGain(SubwooferMakeupGain{2})}},
        {"1.3.0", "controls.balance", -100, {beacn::Controls::Balance(Balance{-100})}},
    };
    for (const auto& c : cases) {
        MicState s = cached;
        s.firmware = c.firmware;
        auto got = device_messages_for_path(s, c.path, c.value);
        ASSERT_TRUE(got) << c.path << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.path;
    }
    auto preset = device_messages_for_path(on("1.2.9"), "bass.preset", "preset2");
    ASSERT_TRUE(preset);
    ASSERT_EQ(preset->size(), 11u);
    EXPECT_EQ(preset->front(), Message(beacn::BassEnhancement::Preset(BassPreset::Preset2)));
    EXPECT_EQ(preset->back(), Message(beacn::BassEnhancement::LowerQ(BassQ{0.2f})));
}

TEST(DevicePaths, EveryListedPathOfAStateConverts) {
    // What a whole-state apply sends must be accepted path by path.
    for (const char* fw : {"1.2.0.9", "1.3.0.0"}) {
        MicState s = on(fw);
        s.controls = Controls{};
        s.suppressor.style = "instant";
        s.bass.preset = "preset1";
        s.headphones.headphoneType = "lineLevel";
        s.lighting = {"solid", {}, {}, 0, 0, "microphone", 0, "nothing", {}, "nothing", 0};
        for (auto& set : {&s.eq.simple, &s.eq.advanced})
            for (auto& b : set->bands) b.kind = "notSet";
        s.micGain = 3;
        s.suppressor.sensitivity = -100;
        s.suppressor.adaptTime = 100;
        for (auto* e : {&s.expander.simple, &s.expander.advanced}) *e = {false, -10, 1, 1, 1};
        for (auto* c : {&s.compressor.simple, &s.compressor.advanced}) *c = {false, -10, 1, 1, 1, 0};
        s.exciter.frequency = 600;
        s.bass.attack = s.bass.release = 1;
        for (const auto& [path, value] : s.path_values()) {
            auto r = device_messages_for_path(s, path, value);
            const bool legacy_only = path.starts_with("controls.") && std::string(fw) == "1.2.0.9";
            EXPECT_EQ(r.has_value(), !legacy_only) << fw << " " << path << ": " << (r ? "" : r.error());
        }
    }
}

}  // namespace
}  // namespace bnk::device

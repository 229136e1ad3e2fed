/*
 * Checks how messages are written as text, how their variants divide into Set and Get, and which
 * getters are used to read a device. Texts are compared letter by letter, including spaces and
 * commas. The getter lists are checked by count and by chosen entries for different device kinds
 * and firmware versions, so a parameter added to the library changes numbers here as well.
 */
#include <gtest/gtest.h>

#include "beacn/audio/messages/mod.hpp"

using namespace beacn;

TEST(MessageText, CompactFormsOfTheExamples) {
    struct Case {
        Message m;
        const char* text;
    };
    // A getter without a mode or band is a bare name, as in Controls(GetMono), while one with them
    // lists them in brackets. Wrapped numbers carry the name of their type, whereas booleans and
    // enum values stand alone.
    const Case cases[] = {
        {Compressor::Ratio(ProcessingMode::Simple, CompressorRatio{4.0f}), "Compressor(Ratio(Simple, CompressorRatio(4.0)))"},
        {EQMicrophone::GetGain(ProcessingMode::Advanced, EQBand::Band3), "EQMicrophone(GetGain(Advanced, Band3))"},
        {EQHeadphones::Type(HeadphoneSide::Left, EQBand::Band9, EQBandType::HighShelf),
         "EQHeadphones(Type(Left, Band9, HighShelf))"},
        {Lighting::Colour1(RGBA{255, 0, 128, 255}), "Lighting(Colour1(RGBA { red: 255, green: 0, blue: 128, alpha: 255 }))"},
        {Controls::GetMono(), "Controls(GetMono)"},
        {Subwoofer::Amount(SubwooferAmount{7}), "Subwoofer(Amount(SubwooferAmount(7)))"},
        {Headphones::GetMicClassCompliant(), "Headphones(GetMicClassCompliant)"},
        {Controls::Balance(Balance{-20}), "Controls(Balance(Balance(-20)))"},
        {Lighting::Mode(LightingMode::ReactiveMeterUp), "Lighting(Mode(ReactiveMeterUp))"},
        {Headphones::HeadphoneType(HeadphoneOutputType::InEarMonitors), "Headphones(HeadphoneType(InEarMonitors))"},
        {Lighting::MeterSensitivity(LightingMeterSensitivty{2.5f}),
         "Lighting(MeterSensitivity(LightingMeterSensitivty(2.5)))"},
        {Compressor::Mode(ProcessingMode::Advanced), "Compressor(Mode(Advanced))"},
        {Controls::Mono(true), "Controls(Mono(true))"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.m), c.text);
}

// Each level is indented by four more spaces and each element ends in a comma, the last one too;
// only the outermost closing bracket has none. A colour uses braces and names its fields.
TEST(MessageText, ExpandedFormPutsEachElementOnItsOwnLine) {
    EXPECT_EQ(to_string_expanded(Controls::Mono(true)), "Controls(\n    Mono(\n        true,\n    ),\n)");
    EXPECT_EQ(to_string_expanded(Controls::GetMono()), "Controls(\n    GetMono,\n)");
    EXPECT_EQ(to_string_expanded(Lighting::MuteColour(RGBA{1, 2, 3, 4})),
              "Lighting(\n    MuteColour(\n        RGBA {\n            red: 1,\n            green: 2,\n"
              "            blue: 3,\n            alpha: 4,\n        },\n    ),\n)");
}

TEST(MessageText, FloatsAreShortestWithTheExponentRule) {
    struct Case {
        float v;
        const char* text;
    };
    // The text is the shortest that reads back as the same float, so 0.1f is "0.1" although the
    // stored number is slightly larger. A plain whole number keeps its ".0", but one with an
    // exponent does not: 0.0001 is still plain, while 0.00001 becomes 1e-5 and 1e16 stays in
    // exponent form. Negative zero keeps its sign.
    const Case cases[] = {{4.0f, "4.0"},      {0.5f, "0.5"},     {-12.25f, "-12.25"}, {0.0001f, "0.0001"},
                          {0.00001f, "1e-5"}, {2.5e16f, "2.5e16"}, {1e16f, "1e16"},    {-0.0f, "-0.0"},
                          {0.0f, "0.0"},      {0.1f, "0.1"},     {20000.0f, "20000.0"}, {123.456f, "123.456"},
                          {1.5e-7f, "1.5e-7"}, {9999999.0f, "9999999.0"}};
    for (const auto& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.text;
    EXPECT_EQ(float_text(std::numeric_limits<float>::quiet_NaN()), "NaN");
    EXPECT_EQ(float_text(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(float_text(-std::numeric_limits<float>::infinity()), "-inf");
}

TEST(MessageGroups, SetVariantsComeFirstAndDecideSetOrGet) {
    // One entry for each group, in the order of the Group enum. The loop runs to kGroupCount, so a
    // new group needs its number here or the loop reads past the end.
    const std::size_t expected[] = {15, 7, 2, 6, 6, 2, 3, 6, 11, 12, 3, 5, 5, 2};
    for (std::size_t g = 0; g < kGroupCount; ++g) EXPECT_EQ(set_variant_count(static_cast<Group>(g)), expected[g]);
    // A message is a Set if its index lies below the count for its group. In the compressor
    // MakeupGain, at 5, lies below it and GetRatio, at 11, does not.
    EXPECT_EQ(variant_index(Compressor::GetRatio(ProcessingMode::Simple)), 11u);
    EXPECT_FALSE(is_set(Compressor::GetRatio(ProcessingMode::Simple)));
    EXPECT_EQ(variant_index(Compressor::MakeupGain(ProcessingMode::Simple, MakeUpGain{1})), 5u);
    EXPECT_TRUE(is_set(Compressor::MakeupGain(ProcessingMode::Simple, MakeUpGain{1})));
    EXPECT_EQ(group_of(Controls::GetMono()), Group::Controls);
    EXPECT_EQ(group_of(BassEnhancement::GetDrive()), Group::BassEnhancement);
}

namespace {
std::size_t total(DeviceType kind, FirmwareVersion fw) {
    auto all = whole_device_getters(kind, fw);
    EXPECT_TRUE(all.has_value());
    // Reading a device must not change it, so a Set in the list is an error.
    for (const auto& m : *all) EXPECT_FALSE(is_set(m)) << to_string(m);
    return all ? all->size() : 0;
}
// Needs a list that was built successfully, as the result is read without a check.
std::vector<std::string> texts(const Result<std::vector<Message>>& list) {
    std::vector<std::string> out;
    for (const auto& m : *list) out.push_back(to_string(m));
    return out;
}
}  // namespace

TEST(GetterLists, WholeDeviceCountsByKindAndFirmware) {
    EXPECT_EQ(total(DeviceType::BeacnMic, {1, 3, 1, 0}), 243u);
    EXPECT_EQ(total(DeviceType::BeacnStudio, {1, 3, 1, 0}), 244u);
    EXPECT_EQ(total(DeviceType::BeacnMic, {1, 2, 0, 100}), 170u);
    EXPECT_EQ(total(DeviceType::BeacnMic, {1, 3, 0, 0}), 249u);
}

TEST(GetterLists, HeadphonesDependOnKindAndFirmware) {
    // Build 187 is the last without GetMicClassCompliant, which appears as the eighth getter at
    // 1.2.0.188.
    auto l187 = beacn_getter_list(Group::Headphones, DeviceType::BeacnMic, {1, 2, 0, 187});
    ASSERT_TRUE(l187);
    EXPECT_EQ(l187->size(), 7u);
    EXPECT_EQ(to_string(l187->back()), "Headphones(GetMicChannelsLinked)");
    for (FirmwareVersion fw : {FirmwareVersion{1, 2, 0, 188}, FirmwareVersion{1, 3, 0, 0}}) {
        auto l = beacn_getter_list(Group::Headphones, DeviceType::BeacnMic, fw);
        ASSERT_EQ(l->size(), 8u);
        EXPECT_EQ(to_string(l->back()), "Headphones(GetMicClassCompliant)");
    }
    // The Studio shares the first five getters with no variant of its own and ends with three that
    // carry its name.
    auto studio = beacn_getter_list(Group::Headphones, DeviceType::BeacnStudio, {1, 3, 1, 0});
    EXPECT_EQ(texts(studio), (std::vector<std::string>{
                                 "Headphones(GetHeadphoneLevel)", "Headphones(GetMicOutputGain)",
                                 "Headphones(GetHeadphoneType)", "Headphones(GetFXEnabled)",
                                 "Headphones(GetMicFromLoopback)", "Headphones(GetStudioMicMonitor)",
                                 "Headphones(GetStudioChannelsLinked)", "Headphones(GetStudioDriverless)"}));
}

TEST(GetterLists, HeadphoneEqualisersOverlapAtExactly130) {
    auto count = [](Group g, FirmwareVersion fw) { return beacn_getter_list(g, DeviceType::BeacnMic, fw)->size(); };
    // 91 is GetLinked plus five parameters for each of nine bands on two sides. The legacy
    // equaliser has two parameters for each of three bands, which makes 6.
    EXPECT_EQ(count(Group::EQHeadphones, {1, 3, 0, 0}), 91u);
    EXPECT_EQ(count(Group::EQHPLegacy, {1, 3, 0, 0}), 6u);
    EXPECT_EQ(count(Group::EQHeadphones, {1, 3, 0, 1}), 91u);
    EXPECT_EQ(count(Group::EQHPLegacy, {1, 3, 0, 1}), 0u);
    // A high patch and build do not make 1.2 new; the minor number decides first.
    EXPECT_EQ(count(Group::EQHeadphones, {1, 2, 9, 500}), 0u);
    EXPECT_EQ(count(Group::EQHPLegacy, {1, 2, 9, 500}), 6u);
    // 2.0 counts as "from 1.3" and as later than 1.3.0.0.
    EXPECT_EQ(count(Group::BassEnhancement, {2, 0, 0, 0}), 3u);
    EXPECT_EQ(count(Group::EQHeadphones, {2, 0, 0, 0}), 91u);
    EXPECT_EQ(count(Group::Subwoofer, {2, 0, 0, 0}), 2u);
    EXPECT_EQ(count(Group::Controls, {2, 0, 0, 0}), 2u);
    EXPECT_EQ(count(Group::EQHPLegacy, {2, 0, 0, 0}), 0u);
    EXPECT_EQ(texts(beacn_getter_list(Group::EQHPLegacy, DeviceType::BeacnMic, {1, 2, 0, 0})).front(),
              "EQHPLegacy(GetEnabled(Bass))");
}

TEST(GetterLists, EqualiserOrderAndKindSpecificLists) {
    auto eq = texts(beacn_getter_list(Group::EQMicrophone, DeviceType::BeacnMic, {1, 3, 1, 0}));
    // One GetMode, then 2 modes with 9 bands of 5 parameters each: 1 + 90.
    ASSERT_EQ(eq.size(), 91u);
    EXPECT_EQ(eq[0], "EQMicrophone(GetMode)");
    // The parameter changes fastest, then the band and last the mode, so Simple is finished before
    // Advanced begins.
    EXPECT_EQ(eq[1], "EQMicrophone(GetType(Simple, Band1))");
    EXPECT_EQ(eq[2], "EQMicrophone(GetGain(Simple, Band1))");
    EXPECT_EQ(eq.back(), "EQMicrophone(GetEnabled(Advanced, Band9))");

    auto light = texts(beacn_getter_list(Group::Lighting, DeviceType::BeacnStudio, {1, 3, 1, 0}));
    ASSERT_EQ(light.size(), 11u);
    EXPECT_EQ(light.front(), "Lighting(GetStudioMode)");

    auto comp = texts(beacn_getter_list(Group::Compressor, DeviceType::BeacnMic, {1, 3, 1, 0}));
    // The mode getter plus six parameters for each of the two modes; the expander below has five,
    // which gives 11.
    ASSERT_EQ(comp.size(), 13u);
    EXPECT_EQ(comp[1], "Compressor(GetAttack(Simple))");
    EXPECT_EQ(comp.back(), "Compressor(GetEnabled(Advanced))");
    EXPECT_EQ(beacn_getter_list(Group::Expander, DeviceType::BeacnMic, {})->size(), 11u);
    // Old firmware is asked for five subwoofer values, where 2.0 has only two.
    EXPECT_EQ(texts(beacn_getter_list(Group::Subwoofer, DeviceType::BeacnMic, {1, 2, 0, 0})),
              (std::vector<std::string>{"Subwoofer(GetEnabled)", "Subwoofer(GetRatio)", "Subwoofer(GetAmount)",
                                        "Subwoofer(GetMakeupGain)", "Subwoofer(GetMix)"}));

    // The lists of these groups depend on the device kind, so a mixer is refused with an error and
    // does not get an empty list.
    for (auto g : {Group::Headphones, Group::Lighting, Group::MicSetup}) {
        for (auto kind : {DeviceType::BeacnMix, DeviceType::BeacnMixCreate}) {
            auto l = beacn_getter_list(g, kind, {1, 3, 1, 0});
            ASSERT_FALSE(l);
            EXPECT_EQ(l.error().text, "This isn't an Audio Device!");
        }
    }
    // The other groups never look at the kind.
    EXPECT_TRUE(beacn_getter_list(Group::Suppressor, DeviceType::BeacnMix, {}));
}

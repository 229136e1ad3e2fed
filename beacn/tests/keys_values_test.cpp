#include <gtest/gtest.h>

#include <array>

#include "beacn/audio/messages/mod.hpp"
#include "log_capture.hpp"

using namespace beacn;

namespace {
constexpr FirmwareVersion k120{1, 2, 0, 0};
constexpr FirmwareVersion k130{1, 3, 0, 0};
constexpr FirmwareVersion k1301{1, 3, 0, 1};
constexpr FirmwareVersion k131{1, 3, 1, 0};

// Lays out a reply as the device sends it: three key bytes, lowest first, the fixed 0xA4, then the
// value, lowest byte first. Key 0x012302 with value 1 becomes 02 23 01 A4 01 00 00 00. The top
// byte of the key argument is dropped.
std::array<std::uint8_t, 8> reply(std::uint32_t key, std::uint32_t value) {
    return {std::uint8_t(key), std::uint8_t(key >> 8), std::uint8_t(key >> 16), 0xA4,
            std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
}
// The bit pattern and not a conversion: 1.0f gives 0x3F800000, not 1.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
}  // namespace

TEST(ParameterKeys, LiteralKeys) {
    struct Case {
        Message m;
        FirmwareVersion fw;
        std::uint32_t key;
    };
    // The low byte of a key is the group. In the microphone equaliser the top byte is the mode and
    // the middle one holds the band index and the parameter code: 0x012302 is Advanced, Band3
    // (index 2), code 3. The headphone equaliser has the side in the top byte, so 0x018203 is
    // Right, Band9. The compressor and expander put the mode in the high nibble of the middle
    // byte: 0x001605 is Advanced, code 6.
    const Case cases[] = {
        {EQMicrophone::Gain(ProcessingMode::Advanced, EQBand::Band3, EQGain{1}), k130, 0x012202},
        {EQMicrophone::GetGain(ProcessingMode::Advanced, EQBand::Band3), k1301, 0x012302},
        {EQMicrophone::GetMode(), k131, 0x000002},
        {EQHeadphones::GetType(HeadphoneSide::Right, EQBand::Band9), k131, 0x018203},
        {EQHeadphones::GetLinked(), k131, 0x000103},
        {EQHPLegacy::GetEnabled(HPEQBand::Treble), k120, 0x002503},
        {Compressor::GetRatio(ProcessingMode::Advanced), k131, 0x001605},
        {Compressor::GetMode(), k131, 0x000005},
        {Expander::GetEnabled(ProcessingMode::Simple), k131, 0x000508},
        {Expander::GetMode(), k131, 0x000008},
        {BassEnhancement::GetAmount(), {1, 2, 5, 0}, 0x000E04},
        {BassEnhancement::GetAmount(), {1, 3, 2, 0}, 0x000204},
        {BassEnhancement::GetPreset(), k130, 0x000104},
        {Subwoofer::GetAmount(), k120, 0x000E0B},
        {Subwoofer::GetAmount(), k131, 0x00040B},
        {Controls::GetBalance(), k131, 0x00000C},
        {Controls::GetMono(), k131, 0x00010C},
        {Headphones::GetMicClassCompliant(), k131, 0x001400},
        {Lighting::GetSuspendBrightness(), k131, 0x000C01},
        {Suppressor::GetAdaptTime(), k131, 0x000809},
        {MicSetup::GetStudioPhantomPower(), k131, 0x00020A},
        {DeEsser::GetEnabled(), k131, 0x000406},
        {Exciter::GetFrequency(), k131, 0x000207},
    };
    for (const auto& c : cases) {
        auto k = parameter_key(c.m, c.fw);
        // Ends the test on a refusal, since the next line reads the key out of the result.
        ASSERT_TRUE(k) << to_string(c.m);
        EXPECT_EQ(*k, c.key) << to_string(c.m);
        // A Get variant has the key of its Set variant.
    }
    // The Set variant is looked up too and must give the same key as GetRatio in the table.
    EXPECT_EQ(*parameter_key(Compressor::Ratio(ProcessingMode::Advanced, CompressorRatio{2}), k131), 0x001605u);
}

// Drive and Mix exist in the old numbering only. Newer firmware gets an error for them instead of
// an old key, and each group has its own error text.
TEST(ParameterKeys, ParametersWithoutKeyInTheNewNumberingAreRefused) {
    auto drive = parameter_key(BassEnhancement::GetDrive(), k131);
    ASSERT_FALSE(drive);
    EXPECT_EQ(drive.error().text, "Unexpected Bass Enhancement Key");
    // Exactly 1.3.0.0 is new-numbered already.
    EXPECT_FALSE(parameter_key(BassEnhancement::Drive(BassDrive{1}), k130));
    auto mix = parameter_key(Subwoofer::GetMix(), k131);
    ASSERT_FALSE(mix);
    EXPECT_EQ(mix.error().text, "Attempted to Get a Setter");
}

TEST(ParameterValues, Encodings) {
    struct Case {
        Message m;
        // The encoding depends on these two numbers alone, so patch and build are not passed.
        std::uint32_t major, minor;
        std::uint32_t value;
    };
    // Whether a number travels as an integer or as float bits depends on the parameter and the
    // firmware. The bass preset goes from float to integer at 1.3 and the subwoofer amount the
    // other way. Presets count from zero, so Preset4 is 3. The alpha of a colour is not sent: 77
    // leaves no trace in 0x00FF0080. A negative integer is two's complement, -10 being 0xFFFFFFF6.
    const Case cases[] = {
        {Controls::Balance(Balance{-20}), 1, 3, 0xC1A00000},  // the float -20.0: bytes 00 00 A0 C1
        {Lighting::Colour1(RGBA{255, 0, 128, 77}), 1, 3, 0x00FF0080},  // bytes 80 00 FF 00
        {Headphones::MicClassCompliant(false), 1, 3, 2},
        {Headphones::MicClassCompliant(true), 1, 3, 0},
        {Headphones::StudioDriverless(false), 1, 3, 1},
        {Headphones::StudioDriverless(true), 1, 3, 0},
        {BassEnhancement::Preset(BassPreset::Preset4), 1, 2, bits(3.0f)},
        {BassEnhancement::Preset(BassPreset::Preset4), 1, 3, 3},
        {Subwoofer::Amount(SubwooferAmount{7}), 1, 2, 7},
        {Subwoofer::Amount(SubwooferAmount{7}), 1, 3, bits(7.0f)},
        {Lighting::Speed(LightingSpeed{-10}), 1, 3, 0xFFFFFFF6},
        {Lighting::Mode(LightingMode::SparkleMeter), 1, 3, 11},
        {Lighting::StudioMode(StudioLightingMode::SolidSpectrum), 1, 3, 13},
        {EQMicrophone::Type(ProcessingMode::Simple, EQBand::Band1, EQBandType::HighShelf), 1, 3, 6},
        {EQMicrophone::Q(ProcessingMode::Simple, EQBand::Band1, EQQ{0.1f}), 1, 3, bits(0.1f)},
        {MicSetup::MicGain(MicGain{20}), 1, 3, 20},
        {Compressor::Enabled(ProcessingMode::Simple, true), 1, 3, 1},
    };
    for (const auto& c : cases) {
        auto v = parameter_value(c.m, c.major, c.minor);
        ASSERT_TRUE(v) << to_string(c.m) << ": " << v.error().text;
        EXPECT_EQ(*v, c.value) << to_string(c.m);
    }
}

// A value is checked against its range before it is encoded, and a getter has no value to encode.
// The texts are compared letter by letter, with the spelling that each group uses.
TEST(ParameterValues, OutOfRangeAndGetVariantsAreRefused) {
    struct Case {
        Message m;
        const char* text;
    };
    // Both ends of a range are valid. NaN needs care, because every ordered comparison with it is
    // false: a test for "below the minimum or above the maximum" would let it pass.
    const Case cases[] = {
        {Headphones::HeadphoneLevel(HPLevel{1}), "Attempted to write value 1.0 outside of valid range -70.0..=0.0"},
        {Controls::Balance(Balance{101}), "Attempted to write value 101 outside of valid range -100..=100"},
        {MicSetup::MicGain(MicGain{2}), "Attempted to write value 2 outside of valid range 3..=20"},
        {EQMicrophone::Q(ProcessingMode::Simple, EQBand::Band1, EQQ{0.05f}),
         "Attempted to write value 0.05 outside of valid range 0.1..=10.0"},
        {Compressor::Ratio(ProcessingMode::Simple, CompressorRatio{std::numeric_limits<float>::quiet_NaN()}),
         "Attempted to write value NaN outside of valid range 1.0..=16.0"},
        {Lighting::Brightness(LightingBrightness{-1}), "Attempted to write value -1 outside of valid range 0..=100"},
        {Compressor::GetMode(), "Attempted to Set on a Get"},
        {DeEsser::GetAmount(), "Attmpted to Set a Get"},
        {Lighting::GetSpeed(), "Attempting to Set a Get"},
        {Headphones::GetFXEnabled(), "Attempted to get Value on Setter"},
        {Controls::GetMono(), "Attempting to Set value for Getter"},
        {BassEnhancement::GetMix(), "Attempting to Set value for Getter"},
        {Suppressor::GetStyle(), "Attempted to Set a Getter"},
    };
    for (const auto& c : cases) {
        auto v = parameter_value(c.m, 1, 3);
        ASSERT_FALSE(v) << to_string(c.m);
        EXPECT_EQ(v.error().text, c.text);
    }
}

TEST(DecodeReply, LiteralReplies) {
    struct Case {
        std::array<std::uint8_t, 8> bytes;
        // Some keys mean different things on the two devices. Key 0x001400 with value 1 is
        // MicClassCompliant(true) on the Mic and StudioDriverless(false) on the Studio.
        bool studio;
        FirmwareVersion fw;
        const char* text;
    };
    // Replies do not mirror the writes in every case. The balance is written as a float but comes
    // back as the integer -20, bytes EC FF FF FF. The fourth byte of a colour is read as alpha,
    // 0x80 being 128. A subwoofer amount that arrives as the float 7.9 is cut to 7, not rounded.
    const Case cases[] = {
        {{0x0C, 0x00, 0x00, 0xA4, 0xEC, 0xFF, 0xFF, 0xFF}, false, k131, "Controls(Balance(Balance(-20)))"},
        {{0x01, 0x01, 0x00, 0xA4, 0x80, 0x00, 0xFF, 0x80}, false, k131,
         "Lighting(Colour1(RGBA { red: 255, green: 0, blue: 128, alpha: 128 }))"},
        {reply(0x001400, 1), false, k131, "Headphones(MicClassCompliant(true))"},
        {reply(0x001400, 2), false, k131, "Headphones(MicClassCompliant(false))"},
        {reply(0x001400, 1), true, k131, "Headphones(StudioDriverless(false))"},
        {reply(0x000700, 1), false, k131, "Headphones(MicChannelsLinked(true))"},
        {reply(0x000700, bits(-3.5f)), true, k131, "Headphones(StudioMicMonitor(HPMicMonitorLevel(-3.5)))"},
        {reply(0x00040B, bits(7.9f)), false, k131, "Subwoofer(Amount(SubwooferAmount(7)))"},
        {reply(0x000E0B, 7), false, k120, "Subwoofer(Amount(SubwooferAmount(7)))"},
        {reply(0x000D04, bits(2.0f)), false, k120, "BassEnhancement(Preset(Preset3))"},
        {reply(0x000104, 3), false, k131, "BassEnhancement(Preset(Preset4))"},
        {reply(0x000001, 13), true, k131, "Lighting(StudioMode(SolidSpectrum))"},
        {reply(0x000001, 11), false, k131, "Lighting(Mode(SparkleMeter))"},
        {reply(0x000401, 0xFFFFFFF6), false, k131, "Lighting(Speed(LightingSpeed(-10)))"},
        {reply(0x00000A, 69), true, k131, "MicSetup(StudioMicGain(StudioMicGain(69)))"},
        {reply(0x00000A, 20), false, k131, "MicSetup(MicGain(MicGain(20)))"},
        {reply(0x012302, bits(1.5f)), false, k131, "EQMicrophone(Gain(Advanced, Band3, EQGain(1.5)))"},
        {reply(0x012202, bits(1.5f)), false, k130, "EQMicrophone(Gain(Advanced, Band3, EQGain(1.5)))"},
        {reply(0x018203, 4), false, k131, "EQHeadphones(Type(Right, Band9, BellBand))"},
        {reply(0x000103, 1), false, k131, "EQHeadphones(Linked(true))"},
        {reply(0x002503, 0), false, k130, "EQHPLegacy(Enabled(Treble, false))"},
        {reply(0x001605, bits(4.0f)), false, k131, "Compressor(Ratio(Advanced, CompressorRatio(4.0)))"},
        {reply(0x000005, 1), false, k131, "Compressor(Mode(Advanced))"},
        {reply(0x000508, 0), false, k131, "Expander(Enabled(Simple, false))"},
        {reply(0x000409, 2), false, k131, "Suppressor(Style(Snapshot))"},
        // Early firmware reads group 3 as the legacy equaliser: a Type reply of band 1 to 3 becomes an Amount.
        {reply(0x010203, 0), false, k120, "EQHPLegacy(Amount(Bass, HPEQValue(0.0)))"},
    };
    for (const auto& c : cases) {
        auto m = decode_reply(c.bytes, c.studio, c.fw);
        ASSERT_TRUE(m) << c.text << ": " << m.error().text;
        EXPECT_EQ(to_string(*m), c.text);
    }
}

// Covers replies that fail on the group, the parameter code, the band or the value. Here too the
// error texts differ between groups and are matched exactly.
TEST(DecodeReply, Refusals) {
    struct Case {
        std::array<std::uint8_t, 8> bytes;
        bool studio;
        FirmwareVersion fw;
        const char* text;
    };
    // The number after "Unexpected Key" is decimal and, for the equalisers, joins the upper two
    // key bytes: 0x0203 is 515 and 0x0121 is 289. The high nibble of 0x92 is band index 9, one
    // past Band9. A bass preset sent as 2.5 is refused, although a subwoofer amount with a
    // fraction is cut to a whole number.
    const Case cases[] = {
        {reply(0x00000D, 0), false, k131, "Not Found!"},
        {reply(0x000400, bits(1.0f)), false, k131, "Value 1.0 is out of expected range -70.0..=0.0"},
        {reply(0x001200, 2), false, k131, "Incorrect Boolean Received: 2"},
        {reply(0x000100, 0), false, k131, "Unexpected Key: 1"},
        {reply(0x020300, 0), false, k131, "Unexpected Key: 515"},
        {reply(0x000309, 0), false, k131, "Unexpected Key 3"},
        {reply(0x000907, 0), false, k131, "Couldn't Find Key 9"},
        {reply(0x000A04, 0), false, k131, "Unexpected Bass Enhancement Key: 10"},
        {reply(0x00010A, 0), false, k131, "Unknown Key"},
        {reply(0x001100, 4), false, k131, "Could not Find Value"},
        {reply(0x001400, 3), false, k131, "Could not Find Value"},
        {reply(0x000409, 3), false, k131, "Could not Find Value"},
        {reply(0x000001, 3), false, k131, "Unable to Find Mode"},
        {reply(0x000001, 1), true, k131, "Unable to Find Mode"},
        {reply(0x000601, 2), false, k131, "Unable to Find Mode"},
        {reply(0x000D04, bits(2.5f)), false, k120, "Unable to Find Mode"},
        {reply(0x000104, 4), false, k131, "Unable to Find Mode"},
        {reply(0x000005, 2), false, k131, "Unable to Locate Value"},
        {reply(0x020302, 0), false, k131, "Unable to Locate Value"},
        {reply(0x012102, 0), false, k1301, "Unexpected Key: 289"},  // early Type code on late firmware
        {reply(0x000202, 7), false, k131, "Unable to Locate Value 7"},
        {reply(0x009202, 0), false, k131, "Unexpected Key: 146"},  // band 10
        {reply(0x00000A, 2), false, k131, "Value 2 is out of expected range 3..=20"},
        {reply(0x00000C, 101), false, k131, "Value 101 is out of expected range -100..=100"},
        // On early firmware an EQHeadphones Gain reply (code 3) is an unknown legacy parameter.
        {reply(0x000303, bits(1.0f)), false, k120, "Unexpected Key: 3"},
    };
    for (const auto& c : cases) {
        auto m = decode_reply(c.bytes, c.studio, c.fw);
        // The message is only read if the assertion fails, which is just when there is one to
        // read.
        ASSERT_FALSE(m) << c.text << " decoded to " << to_string(*m);
        EXPECT_EQ(m.error().text, c.text);
    }
}

TEST(DecodeReply, BassPresetIsLoggedBeforeItIsRead) {
    // Has to exist before the decoder runs, or the line would be lost.
    LogCapture logs;
    ASSERT_TRUE(decode_reply(reply(0x000D04, bits(3.0f)), false, k120));
    // These are the raw value bytes in wire order: 3.0f is 0x40400000, so the lowest byte comes
    // first as 0, 0, 64, 64.
    EXPECT_TRUE(logs.has("Reading Bass Preset: [0, 0, 64, 64]"));
}

TEST(DecodeReply, EverySetRoundTripsThroughItsKeyAndValue) {
    // Each getter's Set counterpart, encoded and decoded again, is the same message.
    for (auto kind : {DeviceType::BeacnMic, DeviceType::BeacnStudio}) {
        for (FirmwareVersion fw : {k120, k130, k131}) {
            const auto all = whole_device_getters(kind, fw);
            ASSERT_TRUE(all);
            for (const auto& get : *all) {
                // On exactly 1.3.0.0 group 3 replies are read as the legacy equaliser.
                if (fw == k130 && std::holds_alternative<EQHeadphones>(get)) continue;
                auto key = parameter_key(get, fw);
                ASSERT_TRUE(key) << to_string(get);
                // Pick a value the reply decoder accepts, then write it back as a Set.
                const std::uint32_t candidates[] = {1, 0, bits(1.0f), bits(5.0f), bits(-80.0f), bits(1000.0f), 5};
                bool found = false;
                for (auto raw : candidates) {
                    auto m = decode_reply(reply(*key, raw), kind == DeviceType::BeacnStudio, fw);
                    if (!m) continue;
                    auto value = parameter_value(*m, fw.major, fw.minor);
                    if (!value) continue;  // e.g. the legacy quirk above
                    // The balance travels as a float but the device answers with an integer.
                    const bool balance = std::holds_alternative<Controls>(*m) &&
                                         std::get<Controls>(*m).kind == Controls::Kind::Balance;
                    // Balance(1) is written as 0x3F800000, which read back as an integer lies far
                    // above the limit of 100.
                    if (!balance) {
                        auto again = decode_reply(reply(*key, *value), kind == DeviceType::BeacnStudio, fw);
                        ASSERT_TRUE(again) << to_string(*m);
                        // Texts are compared because the raw numbers may differ for the same
                        // message: on 1.3 a reply of 1 decodes to MicClassCompliant(true), which
                        // is written as 0.
                        EXPECT_EQ(to_string(*again), to_string(*m));
                    }
                    found = true;
                    break;
                }
                // A parameter whose range takes none of the candidates fails here, so a new kind
                // of range needs a candidate of its own.
                EXPECT_TRUE(found) << to_string(get);
            }
        }
    }
}

TEST(Expansions, OldFirmwareGetsDerivedMessages) {
    // Before 1.3 the amount is followed by the mix, ratio and makeup gain that belong to it. The
    // makeup gain does not grow evenly: it is 2.0 for amount 5 and 7.0 for amount 6. From 1.3 on
    // the amount stands alone.
    auto sub5 = subwoofer_amount_messages(5, 1, 2);
    ASSERT_EQ(sub5.size(), 4u);
    EXPECT_EQ(to_string(sub5[0]), "Subwoofer(Amount(SubwooferAmount(5)))");
    EXPECT_EQ(to_string(sub5[1]), "Subwoofer(Mix(Percent(50.0)))");
    EXPECT_EQ(to_string(sub5[2]), "Subwoofer(Ratio(SubwooferRatio(7.0)))");
    EXPECT_EQ(to_string(sub5[3]), "Subwoofer(MakeupGain(SubwooferMakeupGain(2.0)))");
    EXPECT_EQ(to_string(subwoofer_amount_messages(6, 1, 2)[3]), "Subwoofer(MakeupGain(SubwooferMakeupGain(7.0)))");
    EXPECT_EQ(subwoofer_amount_messages(6, 1, 3).size(), 1u);

    // The same pattern for the bass: an amount of 2.5 brings a drive of 8.0 and a mix of 25
    // percent.
    auto bass = bass_amount_messages(2.5f, 1, 2);
    ASSERT_EQ(bass.size(), 3u);
    EXPECT_EQ(to_string(bass[0]), "BassEnhancement(Amount(BassAmount(2.5)))");
    EXPECT_EQ(to_string(bass[1]), "BassEnhancement(Drive(BassDrive(8.0)))");
    EXPECT_EQ(to_string(bass[2]), "BassEnhancement(Mix(Percent(25.0)))");
    // Version 2.0 counts as new although its minor number is below 3, so the major number has to
    // be compared first.
    EXPECT_EQ(bass_amount_messages(2.5f, 2, 0).size(), 1u);

    auto preset = bass_preset_messages(BassPreset::Preset2, 1, 2);
    // The preset itself comes first, followed by ten settings; a sample of them is checked by
    // position.
    ASSERT_EQ(preset.size(), 11u);
    EXPECT_EQ(to_string(preset[0]), "BassEnhancement(Preset(Preset2))");
    EXPECT_EQ(to_string(preset[1]), "BassEnhancement(Attack(TimeFrame(10.0)))");
    EXPECT_EQ(to_string(preset[2]), "BassEnhancement(Release(TimeFrame(250.0)))");
    EXPECT_EQ(to_string(preset[3]), "BassEnhancement(Threshold(BassThreshold(-21.0)))");
    EXPECT_EQ(to_string(preset[6]), "BassEnhancement(Ratio(BassRatio(5.5)))");
    EXPECT_EQ(to_string(preset[10]), "BassEnhancement(LowerQ(BassQ(0.2)))");
    EXPECT_EQ(bass_preset_messages(BassPreset::Preset2, 1, 3).size(), 1u);
}

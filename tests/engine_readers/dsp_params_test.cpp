/*
 * Turns EngineParams records into the DspParams block with build_dsp_params and checks the result:
 * texts become number codes, lists of free length become fixed slots, and several settings
 * together decide one switch. Most tests change a default record step by step and build the block
 * anew after each step, so later checks still see the earlier changes. The last ones work below
 * the builder, on the block's own equality, on the MODULATION_TARGETS table that reads and writes
 * block fields by path, and on the text parsers.
 */
#include "engine/params/dsp_params.hpp"
#include "engine/params/params_targets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace bnk::engine;

// Six equal bands are given and every slot of the block must hold that band: kind "notch" becomes
// code 5, and frequency, gain and q pass through unchanged.
TEST(DspParams, ListsAreCutOrFilledToTheirSlots) {
    EngineParams p;
    p.eq.assign(6, EqBand{true, "notch", 500.0f, 3.0f, 2.0f});
    DspParams d = build_dsp_params(p);
    for (const auto& b : d.eq) EXPECT_EQ(b, (EqBandParams{500.0f, 3.0f, 2.0f, 5, true}));

    // With two bands left, slots 2 and 3 must take the filler, a disabled band of code 0 at 1000
    // Hz with gain 0 and q 1, and keep nothing of the notch. A kind that is not known also gives
    // code 0.
    p.eq.resize(2);
    p.eq[1].kind = "unknown";
    d = build_dsp_params(p);
    EXPECT_EQ(d.eq[1].kind, 0);
    EXPECT_EQ(d.eq[2], (EqBandParams{1000.0f, 0.0f, 1.0f, 0, false}));
    EXPECT_EQ(d.eq[3], (EqBandParams{1000.0f, 0.0f, 1.0f, 0, false}));

    // The builder multiplies the gains by the amount: 2 x 0.5 = 1 and -4 x 0.5 = -2. Bands beyond
    // the two given must read 0.
    p.tone.match.amount = 0.5f;
    p.tone.match.enabled = true;
    p.tone.match.gains = {2.0f, -4.0f};
    d = build_dsp_params(p);
    EXPECT_TRUE(d.tone.match_on);
    EXPECT_EQ(d.tone.match_gains[0], 1.0f);
    EXPECT_EQ(d.tone.match_gains[1], -2.0f);
    for (std::size_t i = 2; i < TONE_MATCH_BANDS; ++i) EXPECT_EQ(d.tone.match_gains[i], 0.0f);
    // An amount of 0 turns the match off although its enabled flag is still set.
    p.tone.match.amount = 0.0f;
    EXPECT_FALSE(build_dsp_params(p).tone.match_on);

    // Levels in dB become linear gains: 10^(-6/20) = 0.501187. Slot 3 has no voice in the list and
    // takes the filler.
    p.harmony.voices.resize(1);
    p.harmony.voices[0] = HarmonyVoice{true, -12, "semitones", 1.0f, 0.5f, -6.0f, 0.1f};
    d = build_dsp_params(p);
    EXPECT_EQ(d.tune.voices[0].interval, -12);
    EXPECT_TRUE(d.tune.voices[0].semitones);
    EXPECT_NEAR(d.tune.voices[0].gain, 0.501187f, 1e-5f);
    EXPECT_EQ(d.tune.voices[3], (HarmonyVoiceParams{2, 0.0f, 0.0f, 0.7f, 0.3f, false, false}));
}

// The level is held at 12 dB before it becomes a gain: 40 dB gives 10^(12/20) = 3.98107, not 100,
// while -40 dB gives 0.01.
TEST(DspParams, SidetoneResolution) {
    EXPECT_NEAR(resolve_sidetone({"processed", -40.0f}, false, false, 0).gain, 0.01f, 1e-6f);
    EXPECT_NEAR(resolve_sidetone({"processed", 6.0f}, false, false, 0).gain, 1.99526f, 1e-4f);
    EXPECT_NEAR(resolve_sidetone({"processed", 40.0f}, false, false, 0).gain, 3.98107f, 1e-4f);
    EXPECT_EQ(resolve_sidetone({"off"}, true, true, 0).mode, 0);
    EXPECT_EQ(resolve_sidetone({"raw"}, true, true, 0).mode, 1);

    // Mode 3 is reached in two ways: with approx set while the neural voice is enabled, and
    // without it through skipSlow. With neither in force the mode is 2.
    EngineParams p;
    p.sidetone.neural = "approx";
    p.voice.enabled = true;
    p.voice.neural.enabled = true;
    p.voice.neural.model = "alto";
    p.voice.neural.pitch = 3.0f;
    DspParams d = build_dsp_params(p);
    EXPECT_EQ(d.sidetone.mode, 3);
    EXPECT_TRUE(d.sidetone.approx);
    EXPECT_EQ(d.sidetone.neural_pitch, 3.0f);
    p.voice.neural.enabled = false;
    d = build_dsp_params(p);
    EXPECT_EQ(d.sidetone.mode, 2);
    EXPECT_FALSE(d.sidetone.approx);
    p.sidetone.skipSlow = true;
    d = build_dsp_params(p);
    EXPECT_EQ(d.sidetone.mode, 3);
    EXPECT_FALSE(d.sidetone.approx);
}

// An eighth note is half a beat and the dot adds half of that, so "1/8d" gives 0.75 beats. Target
// paths match by exact case, so "tone.tiltdb" finds nothing.
TEST(DspParams, ModulatorPlans) {
    EngineParams p;
    p.modulators.slots.resize(3);
    p.modulators.slots[0].sync = "1/8d";
    p.modulators.slots[0].target = "tone.tiltDb";
    p.modulators.slots[1].sync = "free";
    p.modulators.slots[1].target = "tone.tiltdb";
    // An empty step list still gives a count of 1 with all steps at 0, so the count does not fall
    // to 0.
    p.modulators.slots[1].steps.clear();
    // Twenty steps are cut to 16 and each value is held within 0 to 1: -1 becomes 0 and 2 becomes
    // 1.
    p.modulators.slots[2].steps.assign(20, 2.0f);
    p.modulators.slots[2].steps[0] = -1.0f;
    p.modulators.slots[2].kind = "step";
    p.modulators.slots[2].shape = "random";
    DspParams d = build_dsp_params(p);
    const auto& s = d.modulators.slots;
    EXPECT_EQ(s[0].beats, 0.75f);
    EXPECT_TRUE(s[0].targetFound);
    EXPECT_EQ(MODULATION_TARGETS[s[0].targetIndex].path, "tone.tiltDb");
    EXPECT_EQ(s[1].beats, 0.0f);
    EXPECT_FALSE(s[1].targetFound);
    EXPECT_EQ(s[1].stepCount, 1);
    for (float v : s[1].steps) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(s[2].stepCount, 16);
    EXPECT_EQ(s[2].steps[0], 0.0f);
    EXPECT_EQ(s[2].steps[15], 1.0f);
    EXPECT_EQ(s[2].kind, 2);
    EXPECT_EQ(s[2].shape, 5);
    EXPECT_EQ(s[5], ModSlotPlan{});
    EXPECT_EQ(s[5].stepCount, 4);
}

TEST(DspParams, DerivedSwitchesAndCodes) {
    EngineParams p;
    p.voice.enabled = true;
    p.voice.pushToVoice = true;
    p.voice.reverb.enabled = true;
    p.voice.echo.enabled = true;
    p.monitorFx.delay.enabled = true;
    DspParams d = build_dsp_params(p);
    EXPECT_TRUE(d.monitor.reverb_on);  // push-to-voice not held: the voice is not heard
    EXPECT_TRUE(d.monitor.delay_on);
    // Once the voice is held, its own reverb and echo are heard, and the monitor's reverb and
    // delay must give way to them.
    p.voice.held = true;
    d = build_dsp_params(p);
    EXPECT_FALSE(d.monitor.reverb_on);
    EXPECT_FALSE(d.monitor.delay_on);

    // Keys wrap around the octave: 14 - 12 = 2. The key and the tempo are copied into several
    // sections of the block, and the copies must agree.
    p.music.key = 14;
    p.music.scale = "blues";
    p.music.tempo = 90.0f;
    p.voice.vocoder.enabled = true;
    p.voice.vocoder.carrier = "other";
    p.voice.vocoder.wave = "saw";
    p.voice.ambience.enabled = true;
    p.gain.mode = "manual";
    // The microphone volume is held at 4.
    p.soundboard.micVolume = 9.0f;
    // A held harmony is active even while its enabled switch is off.
    p.harmony.held = true;
    p.harmony.enabled = false;
    d = build_dsp_params(p);
    EXPECT_EQ(d.voice.key, 2);
    EXPECT_EQ(d.tune.key, 2);
    EXPECT_EQ(d.voice.scale, 11);
    EXPECT_EQ(d.tune.tempo, 90.0f);
    EXPECT_EQ(d.monitor.tempo, 90.0f);
    EXPECT_EQ(d.voice.tempoBpm, 90.0f);
    EXPECT_TRUE(d.tune.vocoder_follow);
    EXPECT_EQ(d.voice.vocoderWave, 0);
    EXPECT_FALSE(d.voice.ambience);  // no file named
    EXPECT_FALSE(d.chain.auto_gain);
    EXPECT_EQ(d.chain.mic_volume, 4.0f);
    EXPECT_TRUE(d.tune.harmony_active);
    EXPECT_TRUE(d.monitor.free);
    EXPECT_EQ(d.monitor.division, 1);
    EXPECT_EQ(d.voice.neuralLatency, 0u);
    EXPECT_EQ(d.engine, EngineOwnedParams{});
}

TEST(DspParams, EqualityComparesFloatsAsNumbers) {
    DspParams a = build_dsp_params(EngineParams{});
    DspParams b = a;
    EXPECT_TRUE(DspParams::equals(a, b));
    b.eq[2].gain = 1.0f;
    EXPECT_FALSE(DspParams::equals(a, b));
    b = a;
    // A NaN is unequal to itself, so a block that holds one differs even from itself. A comparison
    // of raw bytes would call the two equal.
    b.tone.tilt_db = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(DspParams::equals(b, b));
}

TEST(DspParams, ModulationTargetsReadAndWriteTheirBlockField) {
    DspParams d = build_dsp_params(EngineParams{});
    for (const auto& row : MODULATION_TARGETS) {
        SCOPED_TRACE(row.path);
        // The middle of the row's range is valid for any row, and each row writes to a fresh copy
        // so that no row sees another's value. The tolerance covers rows that convert on the way,
        // such as dB to gain and back.
        const float v = (row.min + row.max) / 2.0f;
        DspParams copy = d;
        row.set(copy, v);
        EXPECT_NEAR(row.get(copy), v, 1e-3f);
    }
    const auto eq1 = *modulation_target_index("eq.1.gain");
    MODULATION_TARGETS[eq1].set(d, 5.0f);
    EXPECT_EQ(d.eq[1].gain, 5.0f);
    const auto h0 = *modulation_target_index("harmony.voices.0.levelDb");
    MODULATION_TARGETS[h0].set(d, -6.0f);
    EXPECT_NEAR(d.tune.voices[0].gain, 0.501187f, 1e-5f);
    // A gain of 0 has no finite level in dB, so the getter gives -200 instead of minus infinity.
    d.tune.voices[0].gain = 0.0f;
    EXPECT_EQ(MODULATION_TARGETS[h0].get(d), -200.0f);
}

TEST(DspParams, TextParsersGiveNothingForAnUnknownText) {
    struct Case {
        const char* text;
        std::optional<std::uint8_t> kind, division;
    } cases[] = {
        {"bell", 0, std::nullopt},     {"notch", 5, std::nullopt},    {"Bell", std::nullopt, std::nullopt},
        {"1/4", std::nullopt, 0},      {"1/8d", std::nullopt, 2},     {"1/16", std::nullopt, 4},
        {"1/2", std::nullopt, std::nullopt}, {" 1/8", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
    };
    // Each text goes to both parsers, which shows as well that neither takes the other's words.
    // Case and a leading space count: "Bell" and " 1/8" give nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_eq_band_kind(c.text), c.kind) << c.text;
        EXPECT_EQ(parse_note_division(c.text), c.division) << c.text;
    }
    // The block builder falls back to a bell and an eighth note.
    EngineParams p;
    p.eq[0].kind = "Bell";
    p.voice.echo.division = "1/2";
    const DspParams d = build_dsp_params(p);
    EXPECT_EQ(d.eq[0].kind, 0u);
    EXPECT_EQ(d.voice.echoDivision, 1u);
}

}  // namespace

/*
 * Drives PitchTracker with synthetic tones, constants and noise and compares its estimates with
 * the known frequency, period and level. Samples go in through push(), detect() evaluates them,
 * and last() keeps the result until reset(). The closing tests feed a tracker in 240-sample hops
 * to find the phrase length at which analyse_loop_pitch must begin to return a note.
 */
#include "engine/dsp/pitch_tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp2/signals.hpp"

namespace bnk::engine::dsp {
namespace {

using testing::sine;

PitchEstimate detect_after(PitchTracker& t, const std::vector<float>& x) {
    t.push(x);
    return t.detect();
}

TEST(PitchTracker, FreshTrackerHoldsTheEmptyEstimate) {
    PitchTracker t;
    EXPECT_EQ(t.last().hz, 0.0f);
    EXPECT_EQ(t.last().clarity, 0.0f);
    EXPECT_EQ(t.last().level_db, -200.0f);
    EXPECT_FALSE(t.last().voiced);
}

TEST(PitchTracker, SineAt220HzOnceTheRingIsFull) {
    PitchTracker t;
    const PitchEstimate e = detect_after(t, sine(220.0f, 4000));
    EXPECT_NEAR(e.hz, 220.0f, 0.3f);
    // 48000 / 220 is about 218.18 samples, so the nearest whole lag, 218, would miss this
    // tolerance; the period has to be interpolated.
    EXPECT_NEAR(e.period, 48000.0f / 220.0f, 0.1f);
    EXPECT_GT(e.clarity, 0.95f);
    EXPECT_TRUE(e.voiced);
    EXPECT_NEAR(e.level_db, 10.0f * std::log10(0.125f), 0.2f);  // mean power of a 0.5 sine
    EXPECT_EQ(t.last().hz, e.hz);
}

TEST(PitchTracker, TracksAcrossTheVoiceRange) {
    struct Case { float hz; float tol; };
    // Tolerances grow with pitch because the period shrinks: 4 Hz at 1000 Hz is about 0.19 samples
    // out of 48, while 0.2 Hz at 80 Hz is 1.5 samples out of 600.
    for (const Case c : {Case{80.0f, 0.2f}, Case{147.0f, 0.3f}, Case{330.0f, 0.5f}, Case{600.0f, 1.5f},
                         Case{1000.0f, 4.0f}}) {
        PitchTracker t;
        const PitchEstimate e = detect_after(t, testing::voice_tone(c.hz, 3072));
        EXPECT_NEAR(e.hz, c.hz, c.tol) << c.hz;
        EXPECT_TRUE(e.voiced) << c.hz;
    }
}

TEST(PitchTracker, SilenceAndDcAreUnvoicedAtTheFloor) {
    for (float dc : {0.0f, 0.7f, -0.3f}) {
        PitchTracker t;
        // The constant has to fill the window: zeros left in front of it would form a step, which
        // keeps power after the mean is removed.
        const PitchEstimate e = detect_after(t, std::vector<float>(2000, dc));
        EXPECT_EQ(e.level_db, -200.0f) << dc;
        EXPECT_FALSE(e.voiced) << dc;
        EXPECT_EQ(e.hz, 0.0f) << dc;
        EXPECT_EQ(e.clarity, 0.0f) << dc;
    }
}

TEST(PitchTracker, QuietPeriodicSignalStopsAtTheLevelCheck) {
    PitchTracker t;
    // Mean power -60 dB: amplitude sqrt(2e-6).
    const PitchEstimate e = detect_after(t, sine(220.0f, 3000, std::sqrt(2e-6f)));
    EXPECT_NEAR(e.level_db, -60.0f, 0.3f);
    EXPECT_EQ(e.clarity, 0.0f);
    EXPECT_FALSE(e.voiced);
    // The same tone 10 dB louder is found.
    PitchTracker u;
    EXPECT_TRUE(detect_after(u, sine(220.0f, 3000, std::sqrt(2e-5f))).voiced);
}

TEST(PitchTracker, NoiseIsNotVoiced) {
    PitchTracker t;
    std::vector<float> x(3000);
    std::uint32_t s = 12345;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(s)) / 2147483648.0f * 0.3f;
    }
    EXPECT_FALSE(detect_after(t, x).voiced);
}

TEST(PitchTracker, PeriodsOutsideTheLagRangeAreNotChosenThere) {
    // 1500 Hz (period 32) lies below the minimum lag: a multiple of its period is chosen.
    PitchTracker hi;
    const PitchEstimate e = detect_after(hi, sine(1500.0f, 3072));
    // With a period of 32 the first multiple past 40 is 64, which reads as 750 Hz. An estimate
    // without a pitch has hz 0 and is accepted too.
    if (e.hz > 0.0f) {
        EXPECT_GE(e.period, 40.0f);
    }
    // 60 Hz (period 800) is beyond the last lag: its maximum is never recorded.
    PitchTracker lo;
    const PitchEstimate f = detect_after(lo, sine(60.0f, 3072));
    EXPECT_NE(std::lround(f.hz), 60);
    EXPECT_LT(f.period, 686.0f);
}

TEST(PitchTracker, ResetClearsRingAndLastEstimate) {
    PitchTracker t;
    detect_after(t, sine(220.0f, 3000));
    t.reset();
    EXPECT_FALSE(t.last().voiced);
    EXPECT_EQ(t.last().level_db, -200.0f);
    // A fresh detect() at the floor shows that the samples are gone, not just the stored estimate.
    EXPECT_EQ(t.detect().level_db, -200.0f);
}

TEST(PitchTracker, MidiNoteOfAFrequency) {
    EXPECT_FLOAT_EQ(midi_note(440.0f), 69.0f);
    EXPECT_NEAR(midi_note(220.0f), 57.0f, 1e-4f);
    // Zero is raised to 0.001 Hz before the logarithm, giving a finite note near -156.
    EXPECT_NEAR(midi_note(0.0f), 12.0f * std::log2(0.001f / 440.0f) + 69.0f, 1e-3f);
}

// Length of a 220 Hz phrase whose 240-sample hops give exactly `voiced` voiced estimates.
std::size_t phrase_with_voiced_hops(int voiced) {
    const std::vector<float> tone = sine(220.0f, 48000);
    PitchTracker t;
    int count = 0;
    // The length is measured rather than computed as voiced * 240, since hops taken before enough
    // of the tone has arrived may be unvoiced. A return of 0 means the count was never reached.
    for (std::size_t pos = 0; pos + 240 <= tone.size(); pos += 240) {
        t.push(std::span<const float>(tone.data() + pos, 240));
        if (t.detect().voiced && ++count == voiced) return pos + 240;
    }
    return 0;
}

TEST(PitchTracker, LoopPitchNeedsEightVoicedHops) {
    const std::vector<float> tone = sine(220.0f, 48000);
    const std::size_t seven = phrase_with_voiced_hops(7);
    const std::size_t eight = phrase_with_voiced_hops(8);
    ASSERT_GT(seven, 0u);
    ASSERT_EQ(eight, seven + 240);
    EXPECT_FALSE(analyse_loop_pitch(std::span<const float>(tone.data(), seven)).has_value());
    const auto note = analyse_loop_pitch(std::span<const float>(tone.data(), eight));
    ASSERT_TRUE(note.has_value());
    EXPECT_NEAR(*note, 57.0f, 0.05f);
    EXPECT_FALSE(analyse_loop_pitch({}).has_value());
    // A last hop shorter than 240 samples still counts.
    const auto longer = analyse_loop_pitch(std::span<const float>(tone.data(), 20000 + 17));
    ASSERT_TRUE(longer.has_value());
    EXPECT_NEAR(*longer, 57.0f, 0.05f);
}

}  // namespace
}  // namespace bnk::engine::dsp

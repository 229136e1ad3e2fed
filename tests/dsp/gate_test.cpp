#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/speech_fixture.hpp"
#include "engine/dsp/gate.hpp"

namespace bnk::engine::dsp {
namespace {

float lin(float db) { return std::pow(10.0f, db / 20.0f); }

// Runs `n` samples of a constant level one at a time; returns the sample index (from 0)
// at which an open gate first closes, or -1.
long run_level(GateState& g, float level, long n) {
    long closed_at = -1;
    for (long i = 0; i < n; ++i) {
        const bool was_open = g.open;
        float x = level;
        g.process(std::span<float>(&x, 1));
        if (was_open && !g.open && closed_at < 0) closed_at = i;
    }
    return closed_at;
}

TEST(Gate, HysteresisHoldAndRelease) {
    GateState g;
    g.set(-40.0f, 1.0f, 100.0f, -60.0f);
    EXPECT_EQ(run_level(g, lin(-30.0f), 9600), -1);
    EXPECT_TRUE(g.open);
    // -42 dB lies between the open (-40) and close (-44) thresholds: stays open.
    EXPECT_EQ(run_level(g, lin(-42.0f), 48000), -1);
    EXPECT_NEAR(g.gain, 1.0f, 1e-5f);
    // -45 dB: the envelope crosses -44 dB after about 1456 samples (25 ms release from
    // -42 dB), then the 2880-sample hold runs before the gate closes.
    const long closed_at = run_level(g, lin(-45.0f), 20000);
    EXPECT_GE(closed_at, 1400 + 2880);
    EXPECT_LE(closed_at, 1500 + 2881);
    // After closing the gain falls towards the floor at the release speed (100 ms).
    GateState h = g;
    h.gain = 1.0f;
    h.open = false;
    h.hold = 0;
    run_level(h, lin(-45.0f), 4800);
    EXPECT_NEAR(h.gain, lin(-60.0f) + (1.0f - lin(-60.0f)) * std::exp(-1.0f), 0.01f);
}

TEST(Gate, ReductionReportAndZeroRange) {
    GateState g;
    g.set(-40.0f, 5.0f, 50.0f, -20.0f);
    std::vector<float> silence(480 * 200, 0.0f);
    GateResult r{};
    for (std::size_t b = 0; b < 200; ++b) r = g.process(std::span<float>(silence.data() + b * 480, 480));
    EXPECT_FALSE(r.open);
    EXPECT_NEAR(r.reduction_db, 20.0f, 0.01f);
    EXPECT_EQ(g.envelope, 0.0f);
    EXPECT_FALSE(test::has_denormal(silence.data(), silence.size()));

    GateState z;
    z.set(-40.0f, 5.0f, 50.0f, 0.0f);  // floor 1: never reduces
    auto x = test::white_noise(48000, 0.001f, 3);
    const auto before = x;
    const GateResult zr = z.process(x);
    EXPECT_EQ(zr.reduction_db, 0.0f);
    EXPECT_EQ(x, before);
}

TEST(AutoGain, ClimbsAfterFiftySpeechBlocks) {
    AutoGain a;
    a.init(-18.0f, 24.0f);
    EXPECT_EQ(a.current_db, 0.0f);
    for (int b = 1; b <= 49; ++b) EXPECT_EQ(a.update(-24.0f, -30.0f, true), 0.0f);
    EXPECT_NEAR(a.update(-24.0f, -30.0f, true), 0.01f, 1e-6f);
    for (int b = 51; b <= 150; ++b) a.update(-24.0f, -30.0f, true);
    EXPECT_NEAR(a.current_db, 1.01f, 1e-4f);
    // Silence: no speech, no movement.
    for (int b = 0; b < 100; ++b) a.update(-200.0f, -200.0f, false);
    EXPECT_NEAR(a.current_db, 1.01f, 1e-4f);
    // Long run: stops at the wanted +12 dB.
    for (int b = 0; b < 3000; ++b) a.update(-24.0f, -30.0f, true);
    EXPECT_NEAR(a.current_db, 12.0f, 0.02f);
    // Lowering the maximum pulls the gain down at once.
    a.set(-18.0f, 6.0f);
    EXPECT_EQ(a.current_db, 6.0f);
}

TEST(AutoGain, ClipDropsAndHolds) {
    AutoGain a;
    a.init(-18.0f, 24.0f);
    EXPECT_EQ(a.update(-0.2f, -10.0f, true), -6.0f);
    // Clipping again, or speech asking for more gain, changes nothing while the hold runs.
    for (int b = 1; b <= 99; ++b) EXPECT_EQ(a.update(b % 2 ? -0.2f : -20.0f, -40.0f, true), -6.0f) << b;
    // The hold has run out: the next clip drops again, never below -12 dB.
    EXPECT_EQ(a.update(-0.2f, -10.0f, true), -12.0f);
    for (int b = 0; b < 100; ++b) a.update(-0.2f, -10.0f, true);
    EXPECT_EQ(a.current_db, -12.0f);
}

TEST(NoiseFloor, SeedRiseDrop) {
    NoiseFloor f;
    f.update(1e-8f, -160.0f);  // too quiet to count
    EXPECT_FALSE(f.seeded);
    EXPECT_EQ(f.db, -60.0f);
    f.update(0.001f, -60.0f);
    EXPECT_TRUE(f.seeded);
    f.update(0.01f, -40.0f);
    EXPECT_NEAR(f.db, -59.98f, 1e-4f);
    f.update(1e-6f, -120.0f);
    EXPECT_EQ(f.db, -100.0f);
}

TEST(BlockHelpers, LevelsAndRamp) {
    std::vector<float> x(480, 0.5f);
    const auto l = block_levels(x);
    EXPECT_NEAR(l.peak_db, -6.0206f, 1e-3f);
    EXPECT_NEAR(l.rms_db, -6.0206f, 1e-3f);
    std::vector<float> z(480, 0.0f);
    EXPECT_EQ(block_levels(z).peak_db, -200.0f);
    EXPECT_EQ(block_levels(z).rms_db, -200.0f);
    std::vector<float> ones(480, 1.0f);
    apply_gain_ramp(ones, 1.0f, 2.0f);
    EXPECT_FLOAT_EQ(ones[0], 1.0f + 1.0f / 480.0f);
    EXPECT_FLOAT_EQ(ones[479], 2.0f);
}

}  // namespace
}  // namespace bnk::engine::dsp

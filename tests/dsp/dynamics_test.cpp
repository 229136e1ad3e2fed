#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/speech_fixture.hpp"
#include "engine/dsp/dynamics.hpp"

namespace bnk::engine::dsp {
namespace {

TEST(Compressor, KneeTable) {
    struct Case {
        float knee, overshoot, expect;
    };
    const Case cases[] = {
        {0, 3, -2.25f}, {6, 3, -2.25f},  // the edge 2|d| = knee belongs to the soft region
        {0, 1, -0.75f}, {6, 1, -1.0f},   {6, -3, 0.0f}, {6, -4, 0.0f},
        {6, 10, -7.5f}, {0, -1, 0.0f},   {6, 0, -0.5625f},
    };
    for (const auto& c : cases) {
        Compressor comp({-20.0f, 4.0f, 5.0f, 50.0f, 0.0f, c.knee});
        EXPECT_NEAR(comp.target_gain_db(c.overshoot), c.expect, 1e-5f) << c.knee << " " << c.overshoot;
    }
}

TEST(Compressor, SteadyToneSettlesOnTheCurve) {
    Compressor comp({-20.0f, 4.0f, 1.0f, 50.0f, 0.0f, 0.0f});
    auto x = test::sine(48000, 1000.0, std::pow(10.0, -10.0 / 20.0));
    float last = 0.0f;
    for (std::size_t b = 0; b < 100; ++b) last = comp.process(std::span<float>(x.data() + b * 480, 480));
    // 10 dB over at ratio 4: -7.5 dB, give or take the peak detector's ripple.
    EXPECT_NEAR(last, 7.5f, 0.3f);
    EXPECT_NEAR(comp.gain_db(), -7.5f, 0.3f);
    // New attack: gain and envelope stay where they are.
    const float g = comp.gain_db(), e = comp.envelope();
    comp.set({-20.0f, 4.0f, 80.0f, 50.0f, 0.0f, 0.0f});
    EXPECT_EQ(comp.gain_db(), g);
    EXPECT_EQ(comp.envelope(), e);
}

TEST(Compressor, RatioOneIsMakeupOnly) {
    for (float ratio : {1.0f, 0.5f}) {
        Compressor comp({-40.0f, ratio, 1.0f, 50.0f, 6.0f, 0.0f});
        auto x = test::white_noise(4800, 0.5f, 4);
        auto y = x;
        EXPECT_EQ(comp.process(y), 0.0f);
        const float m = std::pow(10.0f, 6.0f / 20.0f);
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_FLOAT_EQ(y[i], x[i] * m);
    }
}

TEST(Compressor, SilenceDecaysToExactZero) {
    Compressor comp({-30.0f, 8.0f, 1.0f, 20.0f, 0.0f, 6.0f});
    auto loud = test::sine(4800, 200.0, 0.9);
    const float red = comp.process(loud);
    EXPECT_GT(red, 10.0f);
    std::vector<float> silence(48000 * 10, 0.0f);
    float r = comp.process(silence);
    EXPECT_GE(r, 0.0f);
    EXPECT_EQ(comp.envelope(), 0.0f);
    r = comp.process(silence);
    EXPECT_EQ(r, 0.0f);
    EXPECT_FALSE(test::has_denormal(silence.data(), silence.size()));
    std::vector<float> empty;
    EXPECT_EQ(comp.process(empty), 0.0f);
}

TEST(DeEsser, ReductionOnlyAboveTheQuietLimit) {
    // A centre tone below 0.003 peak is never de-essed.
    DeEsser quiet({6000.0f, 1.0f});
    auto soft = test::sine(48000, 6000.0, 0.0025);
    EXPECT_EQ(quiet.process(soft), 0.0f);
    // The same tone at full scale with amount 1: about 12 dB over, times 3, stops at 12.
    DeEsser loud({6000.0f, 1.0f});
    auto hot = test::sine(48000, 6000.0, 1.0);
    float r = 0.0f;
    for (std::size_t b = 0; b < 100; ++b) r = loud.process(std::span<float>(hot.data() + b * 480, 480));
    EXPECT_NEAR(r, 12.0f, 0.05f);
    // The band is lowered by the reduction (about -12 dB at the centre).
    const double out = test::tone_amplitude(hot.data() + 24000, 24000, 6000.0);
    EXPECT_NEAR(20 * std::log10(out), -12.0, 0.5);
    // A low tone has almost no band energy: no reduction.
    DeEsser low({6000.0f, 1.0f});
    auto bass = test::sine(48000, 200.0, 1.0);
    low.process(std::span<float>(bass.data(), 24000));  // past the filter's onset transient
    EXPECT_LT(low.process(std::span<float>(bass.data() + 24000, 24000)), 0.05f);
}

TEST(DeEsser, SettingsAreClamped) {
    DeEsser d({6000.0f, 2.0f});
    EXPECT_FLOAT_EQ(d.threshold_db(), -12.0f);
    EXPECT_FLOAT_EQ(d.scale(), 3.0f);
    d.set({0.0f, -1.0f});
    EXPECT_FLOAT_EQ(d.threshold_db(), -4.0f);
    EXPECT_FLOAT_EQ(d.scale(), 0.5f);
    for (float f : {0.0f, 30000.0f}) {
        d.set({f, 0.5f});
        auto x = test::white_noise(4800, 0.3f, 5);
        const float r = d.process(x);
        EXPECT_TRUE(std::isfinite(r));
        for (float v : x) ASSERT_TRUE(std::isfinite(v));
    }
    std::vector<float> empty;
    EXPECT_EQ(d.process(empty), 0.0f);
}

}  // namespace
}  // namespace bnk::engine::dsp

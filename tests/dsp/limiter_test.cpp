#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/speech_fixture.hpp"
#include "engine/dsp/limiter.hpp"

namespace bnk::engine::dsp {
namespace {

const float kCeil1 = std::pow(10.0f, -1.0f / 20.0f) * 0.995f;

TEST(ChainLimiter, HalfwayTaps) {
    ChainLimiter lim;
    const float expect[12] = {-0.00099f, 0.01035f, -0.03367f, 0.08007f, -0.18097f, 0.62521f,
                              0.62521f,  -0.18097f, 0.08007f, -0.03367f, 0.01035f, -0.00099f};
    for (int j = 0; j < 12; ++j) EXPECT_NEAR(lim.taps()[1][j], expect[j], 6e-6f) << j;
    EXPECT_EQ(lim.lookahead(), 72u);
    EXPECT_EQ(lim.delay_length(), 77u);
    ChainLimiter hot(3.0f, 0.2f);
    EXPECT_FLOAT_EQ(hot.ceiling(), 0.995f);
}

TEST(ChainLimiter, SilenceIsDelayedSilence) {
    ChainLimiter lim(-1.0f, 50.0f);
    std::vector<float> x(4800, 0.0f);
    EXPECT_EQ(lim.process(x), 0.0f);
    for (float v : x) ASSERT_EQ(v, 0.0f);
    std::vector<float> empty;
    EXPECT_EQ(lim.process(empty), 0.0f);
    EXPECT_EQ(lim.block_peak(), 0.0f);
}

TEST(ChainLimiter, QuarterRateSineAtFortyFiveDegrees) {
    // Samples +0.707, +0.707, -0.707, -0.707: every sample is under a -1 dB ceiling, the
    // true peak (1.0) is not.
    ChainLimiter lim(-1.0f, 50.0f);
    auto x = test::sine(4800, 12000.0, 1.0, M_PI / 4);
    ASSERT_LT(*std::max_element(x.begin(), x.end()), kCeil1);
    const float red = lim.process(x);
    EXPECT_GT(red, 0.9f);
    // Steady output is a scaled copy; its true peak is the sample peak / 0.7071, held at
    // the ceiling to within the 12-tap interpolator's accuracy.
    float peak = 0.0f;
    for (std::size_t i = 2400; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
    EXPECT_NEAR(peak / 0.70710678f, kCeil1, kCeil1 * 0.005f);
}

TEST(ChainLimiter, FullScaleSineSettles) {
    ChainLimiter lim(-1.0f, 50.0f);
    auto x = test::sine(48000, 997.0, 1.0);
    float red = 0.0f;
    for (std::size_t b = 0; b < 100; ++b) red = lim.process(std::span<float>(x.data() + b * 480, 480));
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_LE(std::fabs(x[i]), kCeil1 * 1.0001f) << i;
    EXPECT_NEAR(red, 1.04f, 0.03f);
}

TEST(ChainLimiter, ImpulseMeetsItsGainExactlyOnArrival) {
    ChainLimiter lim(-1.0f, 50.0f);
    std::vector<float> x(1000, 0.0f);
    x[100] = 1.0f;
    const float red = lim.process(x);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (i == 177) continue;
        ASSERT_EQ(x[i], 0.0f) << i;
    }
    EXPECT_NEAR(x[177], kCeil1, 1e-5f);
    EXPECT_NEAR(red, -20.0f * std::log10(kCeil1), 1e-3f);
    EXPECT_FLOAT_EQ(lim.block_peak(), 1.0f);
}

TEST(ChainLimiter, ImpulseGainRampsLinearly) {
    // Watch the applied gain with a constant probe: a small DC under the impulse.
    ChainLimiter lim(-1.0f, 50.0f);
    std::vector<float> x(1000, 0.01f);
    x[100] = 1.0f;
    lim.process(x);
    // The impulse is detected at 105 (five samples old); the applied gain on the delayed
    // probe falls linearly over the 72 samples up to the impulse's arrival at 177.
    const float g = kCeil1;
    EXPECT_NEAR(x[104] / 0.01f, 1.0f, 1e-5f);
    EXPECT_NEAR(x[140] / 0.01f, 1.0f - (1.0f - g) * 36.0f / 72.0f, 1e-4f);
    EXPECT_NEAR(x[177], g, 1e-4f);
    // Then the held minimum keeps it down and the release brings it back slowly.
    EXPECT_NEAR(x[178] / 0.01f, g, 1e-4f);
    EXPECT_GT(x[999], x[500]);
    EXPECT_GT(x[500], x[300]);
    EXPECT_LT(x[999] / 0.01f, 1.0f);
}

}  // namespace
}  // namespace bnk::engine::dsp

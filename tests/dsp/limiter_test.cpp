#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>
#include <unistd.h>

#include "dsp/speech_fixture.hpp"
#include "engine/dsp/limiter.hpp"
#include "engine/dsp/output/limiter.hpp"
#include "peer_tools.hpp"
#include "support/hot_material.hpp"
#include "support/true_peak_reference.hpp"

namespace bnk::engine::dsp {
namespace {

const float kCeil1 = std::pow(10.0f, -1.0f / 20.0f) * 0.995f;

// `x` through the limiters' guard band, lined up with `x` (silence around it).
std::vector<float> guarded(const std::vector<float>& x) {
    std::vector<float> in(x), out(x.size() + kGuardReach);
    in.resize(out.size(), 0.0f);
    GuardBand g;
    g.process(in.data(), in.size(), 1, out.data());
    return {out.begin() + kGuardReach, out.end()};
}

// The guard band passes 20 kHz and below within 0.01 dB and takes out what lies near
// 24 kHz: steady tones through it, level in over level out.
TEST(GuardBand, PassesTheAudibleBandAndTakesOutTheTop) {
    struct Case {
        double hz, least_db, most_db;
    };
    const Case cases[] = {{50.0, -0.01, 0.01},   {1000.0, -0.01, 0.01},  {10000.0, -0.01, 0.01}, {16000.0, -0.01, 0.01},
                          {20000.0, -0.02, 0.01}, {22000.0, -12.0, -6.0}, {23000.0, -200.0, -28.0}, {23900.0, -200.0, -50.0}};
    for (const Case& c : cases) {
        const auto x = test::sine(9600, c.hz, 0.5);
        const auto y = guarded(x);
        double in = 0.0, out = 0.0;
        for (std::size_t i = 1000; i < 8600; ++i) in += double(x[i]) * x[i], out += double(y[i]) * y[i];
        const double db = 10.0 * std::log10(out / in);
        EXPECT_GE(db, c.least_db) << c.hz;
        EXPECT_LE(db, c.most_db) << c.hz;
    }
}

// The stream gives the same bits however it is split, and guard_band over interleaved
// channels gives each channel's own.
TEST(GuardBand, BlocksAndChannelsChangeNothing) {
    std::vector<float> x(3000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * static_cast<double>(i)) * (i % 7 == 0 ? 1.0f : 0.3f);
    const auto whole = guarded(x);
    for (std::size_t block : {1u, 31u, 480u, 513u}) {
        GuardBand g;
        std::vector<float> in(x), out(x.size() + kGuardReach);
        in.resize(out.size(), 0.0f);
        for (std::size_t at = 0; at < in.size(); at += block) g.process(in.data() + at, std::min(block, in.size() - at), 1, out.data() + at);
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(out[i + kGuardReach], whole[i]) << block << ", " << i;
    }
    // Three channels interleaved: the second is x, the others noise.
    std::vector<float> frames(3 * (x.size() + 2 * kGuardReach), 0.0f), out(3 * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        frames[3 * (i + kGuardReach)] = 0.5f;
        frames[3 * (i + kGuardReach) + 1] = x[i];
        frames[3 * (i + kGuardReach) + 2] = -x[x.size() - 1 - i];
    }
    guard_band(frames.data() + 3 * kGuardReach, out.size(), 3, out.data());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(out[3 * i + 1], whole[i]) << i;
}

TEST(ChainLimiter, LookAheadAndDelay) {
    ChainLimiter lim;
    EXPECT_EQ(lim.lookahead(), 72u);
    // The look-ahead, the true-peak detector's lag and the guard band's.
    EXPECT_EQ(lim.delay_length(), 119u);
    EXPECT_EQ(lim.delay_length(), kChainLimiterDelay);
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
    // the ceiling to within the detector's accuracy.
    float peak = 0.0f;
    for (std::size_t i = 2400; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
    EXPECT_NEAR(peak / 0.70710678f, kCeil1, kCeil1 * 0.002f);
}

TEST(ChainLimiter, FullScaleSineSettles) {
    ChainLimiter lim(-1.0f, 50.0f);
    auto x = test::sine(48000, 997.0, 1.0);
    float red = 0.0f;
    for (std::size_t b = 0; b < 100; ++b) red = lim.process(std::span<float>(x.data() + b * 480, 480));
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_LE(std::fabs(x[i]), kCeil1 * 1.0001f) << i;
    EXPECT_NEAR(red, 1.04f, 0.03f);
}

// A lone full-scale sample is guarded into a short ring whose crest (its centre) is over
// the ceiling; the gain is down to the ceiling over that crest exactly when it arrives.
TEST(ChainLimiter, ImpulseMeetsItsGainExactlyOnArrival) {
    ChainLimiter lim(-1.0f, 50.0f);
    std::vector<float> x(1000, 0.0f);
    x[100] = 1.0f;
    const auto ring = guarded(x);
    const float crest = ring[100];
    ASSERT_GT(crest, kCeil1);
    const float red = lim.process(x);
    for (std::size_t i = 0; i < 219 - kGuardReach; ++i) ASSERT_EQ(x[i], 0.0f) << i;
    EXPECT_NEAR(x[219], kCeil1, 1e-5f);
    for (float v : x) ASSERT_LE(std::fabs(v), kCeil1 * 1.00001f);
    EXPECT_NEAR(red, 20.0f * std::log10(crest / kCeil1), 1e-3f);
    EXPECT_NEAR(lim.block_peak(), crest, 1e-5f);
}

TEST(ChainLimiter, ImpulseGainRampsLinearly) {
    // Watch the applied gain on a small DC under the impulse: the output over the guarded
    // input it delays.
    ChainLimiter lim(-1.0f, 50.0f);
    std::vector<float> x(1000, 0.01f);
    x[100] = 1.0f;
    const auto in = guarded(x);
    lim.process(x);
    const auto gain = [&](std::size_t i) { return x[i] / in[i - kChainLimiterDelay]; };
    // The crest is detected 16 samples after it enters the delay line, 32 after it came
    // in; the applied gain falls linearly over the 72 samples up to its arrival at 219.
    const float g = kCeil1 / in[100];
    EXPECT_NEAR(gain(146), 1.0f, 1e-5f);
    EXPECT_NEAR(gain(183), 1.0f - (1.0f - g) * 36.0f / 72.0f, 1e-3f);
    EXPECT_NEAR(gain(219), g, 1e-4f);
    // Then the held minimum keeps it down and the release brings it back slowly.
    EXPECT_NEAR(gain(220), g, 1e-4f);
    EXPECT_GT(gain(999), gain(500));
    EXPECT_GT(gain(500), gain(300));
    EXPECT_LT(gain(999), 1.0f);
}

// `x` and 10 ms of silence after it (which lets its end through the delay line) through
// the mic chain's limiter and the speakers' at `ceiling`, in 480-frame blocks.
struct LiveOutputs {
    std::vector<float> chain, speakers;
};
LiveOutputs through_live_limiters(std::vector<float> x, float ceiling) {
    x.resize(x.size() + 480, 0.0f);
    LiveOutputs y{x, x};
    std::vector<float> right(x.size(), 0.0f);
    ChainLimiter mic(ceiling, 50.0f);
    OutputLimiter out;
    out.set_params(ceiling, 50.0f);
    for (std::size_t at = 0; at < x.size(); at += 480) {
        const std::size_t n = std::min<std::size_t>(480, x.size() - at);
        mic.process(std::span<float>(y.chain.data() + at, n));
        out.process(y.speakers.data() + at, right.data() + at, n);
    }
    return y;
}

// The hardest material as it comes (clipped tones and drums, naive squares and tone
// bursts near 24 kHz, nothing band-limited) through the mic chain's and the speakers'
// limiters at ceilings across their range: an independent reconstruction of everything
// below 24 kHz, read at 16 times the rate, finds the output's true peak at most at the
// ceiling. The one allowance is the reference's own error: between its points, 1/16 of
// a sample apart, a crest can hide at most 0.04 dB (at 24 kHz), where it reads low.
TEST(ChainLimiter, BothLiveLimitersHoldTheirCeilingsOnHardMaterial) {
    for (const auto& m : bnk::test::hard_material()) {
        for (float ceiling : {-0.1f, -1.0f, -3.0f, -6.0f, -12.0f}) {
            const auto [chain, speakers] = through_live_limiters(m.x, ceiling);
            for (const auto* y : {&chain, &speakers}) {
                const double peak = bnk::test::db_of(bnk::test::reference_true_peak(*y, 1, 24000.0, 16));
                EXPECT_LE(peak, ceiling + 0.04) << m.name << " at " << ceiling << (y == &chain ? ", mic chain" : ", speakers");
                if (m.reaches) {
                    EXPECT_GT(peak, ceiling - 0.5) << m.name << " at " << ceiling;  // limited, not crushed
                }
            }
        }
    }
}

// A mono 48 kHz 32-bit float WAV of `x`, for other programs to judge.
void write_float_wav(const std::filesystem::path& to, const std::vector<float>& x) {
    std::ofstream out(to, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(x.size() * sizeof(float));
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(32);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(x.data()), bytes);
}

// The same hot material as it comes, not band-limited (aliased harmonics and clipped
// noise up to 24 kHz), through both live limiters at every ceiling: ffmpeg's ebur128
// filter reads the output's true peak at most 0.1 dB over the ceiling. One file a ceiling
// and limiter holds every material's output, each followed by its silence.
TEST(ChainLimiter, BothLiveLimitersHoldTheirCeilingsAsFfmpegReadsThem) {
    const auto dir = std::filesystem::temp_directory_path() / ("bnk-limiter-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto materials = bnk::test::hot_material();
    for (float ceiling : {-0.1f, -1.0f, -3.0f, -6.0f, -12.0f}) {
        std::vector<float> chain, speakers;
        for (const auto& m : materials) {
            const auto y = through_live_limiters(m.x, ceiling);
            chain.insert(chain.end(), y.chain.begin(), y.chain.end());
            speakers.insert(speakers.end(), y.speakers.begin(), y.speakers.end());
        }
        for (const auto* y : {&chain, &speakers}) {
            const auto file = dir / "out.wav";
            write_float_wav(file, *y);
            std::string why;
            const auto measured = bnk::test_support::measure_with_ebur128(file, &why);
            ASSERT_TRUE(measured) << why;
            EXPECT_LE(measured->true_peak_db, ceiling + 0.1) << "at " << ceiling << (y == &chain ? ", mic chain" : ", speakers");
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bnk::engine::dsp

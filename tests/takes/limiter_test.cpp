// The mastering limiter: under the ceiling between samples too, a gain that starts
// falling ahead of a peak, the same output whatever the block sizes, and the 241-frame
// latency that the final call flushes.
#include <gmock/gmock.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "engine/dsp/limiter.hpp"
#include "engine/dsp/true_peak.hpp"
#include "support/hot_material.hpp"
#include "support/true_peak_reference.hpp"
#include "takes/limiter.hpp"

namespace bnk::takes {
namespace {

// Runs the limiter over interleaved `in`, fed in blocks of the given sizes (cycled).
std::vector<float> run(MasterLimiter& lim, const std::vector<float>& in, std::size_t channels,
                       const std::vector<std::size_t>& blocks) {
    std::vector<float> out;
    std::size_t at = 0, b = 0;
    const std::size_t frames = in.size() / channels;
    while (at < frames) {
        const std::size_t n = std::min(blocks[b++ % blocks.size()], frames - at);
        lim.add_input(std::span(in).subspan(at * channels, n * channels));
        at += n;
        const std::uint64_t end = lim.received() > MasterLimiter::kLatency ? lim.received() - MasterLimiter::kLatency : 0;
        lim.process(end, out);
        EXPECT_EQ(out.size(), end * channels);
    }
    lim.finish();
    lim.process(lim.received(), out);
    return out;
}

// Interleaved `in` through the limiters' guard band, lined up with it (silence around it).
std::vector<float> guarded(const std::vector<float>& in, std::size_t channels) {
    const std::size_t pad = engine::dsp::kGuardReach * channels;
    std::vector<float> padded(in.size() + 2 * pad, 0.0f), out(in.size());
    std::copy(in.begin(), in.end(), padded.begin() + static_cast<std::ptrdiff_t>(pad));
    engine::dsp::guard_band(padded.data() + pad, in.size(), channels, out.data());
    return out;
}

// The limiter's computation frame by frame, with no shortcuts, on the guarded input:
// each frame's peak (the
// largest of its channels' true peaks, silence around the stream), each need
// (the ceiling over the larger peak of a frame and the next), each held value (the
// lowest need of 193), and the gain following the average of 193 held values.
std::vector<float> reference_limit(const std::vector<float>& raw, std::size_t channels, float ceiling) {
    const auto in = guarded(raw, channels);
    const auto frames = static_cast<std::int64_t>(in.size() / channels);
    const std::int64_t pad = 400;
    const std::size_t reach = engine::dsp::kTruePeakReach;
    std::vector<float> peak(static_cast<std::size_t>(frames + 2 * pad), 0.0f), lane(peak.size() + 2 * reach, 0.0f),
        one(peak.size());
    for (std::size_t c = 0; c < channels; ++c) {
        std::fill(lane.begin(), lane.end(), 0.0f);
        for (std::int64_t f = 0; f < frames; ++f)
            lane[static_cast<std::size_t>(f + pad) + reach] = in[static_cast<std::size_t>(f) * channels + c];
        engine::dsp::true_peaks(lane.data() + reach, peak.size(), one.data());
        for (std::size_t i = 0; i < peak.size(); ++i) peak[i] = std::max(peak[i], one[i]);
    }
    const auto peak_at = [&](std::int64_t f) { return peak[static_cast<std::size_t>(f + pad)]; };
    const auto need = [&](std::int64_t u) {
        const float m = std::max(peak_at(u), peak_at(u + 1));
        return m <= ceiling ? 1.0f : ceiling / m;
    };
    const auto held = [&](std::int64_t v) {
        float h = need(v);
        for (std::int64_t u = v - 192; u < v; ++u) h = std::min(h, need(u));
        return h;
    };
    const float release = 1.0f - std::exp(-1.0f / 2880.0f);
    std::vector<float> out(in.size());
    double sum = 0.0;
    std::int64_t summed = -1;
    float gain = 1.0f;
    for (std::int64_t e = 0; e < frames; ++e) {
        while (summed <= e + 191) sum += held(summed++);
        gain = std::min(gain + (1.0f - gain) * release, static_cast<float>(sum / 193.0));
        sum -= held(e - 1);
        for (std::size_t c = 0; c < channels; ++c) {
            const std::size_t i = static_cast<std::size_t>(e) * channels + c;
            out[i] = in[i] * gain;
        }
    }
    return out;
}

// The band-limited signal's largest magnitude over frames from .. to - 1 (an independent
// reconstruction, not the limiter's detector).
float reconstructed_peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
    std::size_t pad = 0;
    const auto y = test::band_limited_upsample(x, 32, 24000.0, &pad);
    double peak = 0.0;
    for (std::size_t i = (pad + from) * 32; i < (pad + to) * 32; ++i) peak = std::max(peak, std::abs(y[i]));
    return static_cast<float>(peak);
}

TEST(MasterLimiter, PassesWhatStaysUnderTheCeiling) {
    std::vector<float> in(2 * 5000);
    for (std::size_t i = 0; i < 5000; ++i) {
        in[2 * i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
        in[2 * i + 1] = -in[2 * i];
    }
    MasterLimiter lim(2, 0.891f);
    const auto out = run(lim, in, 2, {480});
    // The guarded input, which in the pass band is the input within 1e-4 of full scale.
    EXPECT_EQ(out, guarded(in, 2));
    for (std::size_t i = 128; i < 2 * 4900; ++i) ASSERT_NEAR(out[i], in[i], 1e-4f) << i;  // past the ends' rings
    EXPECT_EQ(lim.reduction(), 0.0f);
    EXPECT_TRUE(lim.untouched());
}

// A sine at a quarter of the rate, 45 degrees off: every sample is at 0.707 of its true
// peak, so only the values between samples cross the ceiling.
TEST(MasterLimiter, KeepsTheValuesBetweenSamplesUnderTheCeiling) {
    const std::size_t frames = 24000;
    std::vector<float> in(frames);
    for (std::size_t i = 0; i < frames; ++i)
        in[i] = static_cast<float>(std::sin(std::numbers::pi / 2 * static_cast<double>(i) + std::numbers::pi / 4));
    const float ceiling = 0.9f;
    MasterLimiter lim(1, ceiling);
    const auto out = run(lim, in, 1, {4096});
    ASSERT_EQ(out.size(), frames);
    for (float s : out) ASSERT_LE(std::abs(s), ceiling * 1.00001f);  // the running sum's rounding
    const float peak = reconstructed_peak(out, 2000, 2400);
    EXPECT_LE(peak, ceiling * 1.001f);
    EXPECT_GE(peak, ceiling * 0.99f);  // limited to the ceiling, not below it
    // The true peak is 0.92 dB over the ceiling (the sine's onset, more).
    EXPECT_GT(lim.reduction(), 20.0f * std::log10(1.0f / ceiling) - 0.01f);
    EXPECT_LT(lim.reduction(), 1.2f);
}

TEST(MasterLimiter, StartsLoweringAheadOfAPeakAndRecovers) {
    const std::size_t frames = 24000, peak_at = 4000;
    std::vector<float> in(2 * frames, 0.25f);
    in[2 * peak_at] = 1.0f;  // the left channel only
    const float ceiling = std::pow(10.0f, -1.1f / 20.0f);
    MasterLimiter lim(2, ceiling);
    const auto out = run(lim, in, 2, {333, 1, 4096});
    ASSERT_EQ(out.size(), in.size());
    const auto g = guarded(in, 2);
    const auto gain = [&](std::size_t f) { return out[2 * f + 1] / g[2 * f + 1]; };
    EXPECT_LE(out[2 * peak_at], ceiling * 1.00001f);
    // One gain for both channels: the right one is lowered too, to the ceiling over the
    // guarded peak.
    EXPECT_NEAR(gain(peak_at), ceiling / g[2 * peak_at], 1e-3f);
    EXPECT_LT(gain(peak_at), 0.96f);
    EXPECT_FLOAT_EQ(gain(peak_at - 200), 1.0f);
    EXPECT_LT(gain(peak_at - 190), 1.0f);
    // The release brings it back within a few time constants (60 ms = 2880 frames).
    EXPECT_LT(gain(peak_at + 500), 1.0f);
    EXPECT_GT(gain(peak_at + 6 * 2880), 0.999f);
}

TEST(MasterLimiter, BlockSizesChangeNothingAndTheLatencyIsFlushed) {
    std::vector<float> in(2 * 20000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 1.2f * static_cast<float>(std::sin(0.013 * static_cast<double>(i)));
    MasterLimiter whole(2, 0.8f);
    const auto reference = run(whole, in, 2, {20000});
    for (const auto& blocks : std::vector<std::vector<std::size_t>>{{1}, {7, 480, 3}, {4096}, {208, 209, 210}}) {
        MasterLimiter lim(2, 0.8f);
        EXPECT_EQ(run(lim, in, 2, blocks), reference);
        EXPECT_EQ(lim.reduction(), whole.reduction());
    }
    // A stream shorter than the latency comes out whole in the final call.
    MasterLimiter tiny(1, 0.5f);
    const std::vector<float> short_in(150, 0.9f);
    tiny.add_input(short_in);
    std::vector<float> out;
    tiny.process(short_in.size(), out);
    EXPECT_TRUE(out.empty());
    tiny.finish();
    tiny.process(tiny.received(), out);
    ASSERT_EQ(out.size(), short_in.size());
    for (float s : out) EXPECT_LE(s, 0.5f * 1.00001f);
}

// Quiet stretches (where the limiter takes its shortcuts) between bursts over the
// ceiling, one channel and two, give the frame-by-frame computation's output bit for bit.
TEST(MasterLimiter, GivesTheFrameByFrameOutput) {
    for (std::size_t channels : {1u, 2u}) {
        const std::size_t frames = 30000;
        std::vector<float> in(channels * frames);
        for (std::size_t f = 0; f < frames; ++f) {
            const bool loud = (f / 3000) % 3 == 1 || f == 20000;
            for (std::size_t c = 0; c < channels; ++c)
                in[f * channels + c] = (loud ? 1.3f : 0.3f) *
                                       static_cast<float>(std::sin(0.011 * static_cast<double>(f) * static_cast<double>(c + 1)));
        }
        const float ceiling = 0.8f;
        const auto expected = reference_limit(in, channels, ceiling);
        for (const auto& blocks : std::vector<std::vector<std::size_t>>{{frames}, {480}, {4096, 5}}) {
            MasterLimiter lim(channels, ceiling);
            EXPECT_EQ(run(lim, in, channels, blocks), expected) << channels << " channels, blocks of " << blocks[0];
        }
    }
}

// The hardest material as it comes (clipped tones and drums, naive squares, tone bursts
// near 24 kHz), driven 6 dB further, at ceilings across mastering's range: an independent
// reconstruction of everything below 24 kHz at 16 times the rate finds the output's true
// peak at most 0.06 dB over the ceiling. That is the limiter's own residual (the gain
// moving under a crest, up to 0.05 dB on the clipped drums) and the reference's error (it
// reads a crest between its points up to 0.04 dB low); mastering sets the limiter 0.1 dB
// under the take's ceiling.
TEST(MasterLimiter, HoldsItsCeilingOnHardMaterial) {
    for (const auto& m : test::hard_material()) {
        auto hot = m.x;
        for (float& v : hot) v *= 2.0f;
        for (float ceiling_db : {-0.1f, -1.0f, -3.0f, -9.0f}) {
            MasterLimiter lim(1, std::pow(10.0f, ceiling_db / 20.0f));
            const auto out = run(lim, hot, 1, {4096});
            const double peak = test::db_of(test::reference_true_peak(out, 1, 24000.0, 16));
            EXPECT_LE(peak, ceiling_db + 0.06) << m.name << " at " << ceiling_db;
            if (m.reaches) {
                EXPECT_GT(peak, ceiling_db - 0.5) << m.name << " at " << ceiling_db;
            }
        }
    }
}

}  // namespace
}  // namespace bnk::takes

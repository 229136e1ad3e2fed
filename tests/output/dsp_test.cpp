// The speakers chain's stages on whole blocks: ramps, filters and their incremental
// updates, footsteps, clarity, stereo, the levelers, unmasking and the limiter.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/dsp/common.hpp"
#include "engine/dsp/limiter.hpp"
#include "engine/dsp/output/state.hpp"

namespace bnk::engine::dsp {
namespace {

using output::OutputRtParams;
constexpr std::size_t N = 480;

struct Block {
    std::array<float, N> l{}, r{};
    std::span<float> L() { return l; }
    std::span<float> R() { return r; }
};

Block constant(float vl, float vr) {
    Block b;
    b.l.fill(vl);
    b.r.fill(vr);
    return b;
}

// A sine block continuing from sample `at`.
Block sine(double hz, float amp, std::size_t at, float right_scale = 1.0f) {
    Block b;
    for (std::size_t i = 0; i < N; ++i) {
        const auto v = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(at + i) / 48000.0));
        b.l[i] = v;
        b.r[i] = v * right_scale;
    }
    return b;
}

TEST(OutputStages, TrimAndPreampRampOverOneBlock) {
    OutputRtParams p;
    auto s = std::make_unique<OutputDspState>(new_output_dsp(p));
    Block b = constant(1.0f, 1.0f);
    output_trim(*s, p, b.L(), b.R());
    EXPECT_EQ(b.l[0], 1.0f);  // unity stays untouched

    p.trimDb = -6.0f;
    apply_output_rt_params(*s, p, false);
    b = constant(1.0f, 1.0f);
    output_trim(*s, p, b.L(), b.R());
    const float g = db_to_gain(-6.0f);
    EXPECT_NEAR(b.l[0], 1.0f + (g - 1.0f) / 480.0f, 1e-6f);
    EXPECT_NEAR(b.l[239], 1.0f + 240.0f * (g - 1.0f) / 480.0f, 1e-6f);
    EXPECT_NEAR(b.r[479], g, 1e-6f);
    b = constant(1.0f, 1.0f);
    output_trim(*s, p, b.L(), b.R());
    EXPECT_NEAR(b.l[0], 0.501f, 1e-3f);
    EXPECT_NEAR(b.l[479], 0.501f, 1e-3f);

    // A first block starts at its trim, without a ramp.
    auto t = std::make_unique<OutputDspState>(new_output_dsp(p));
    b = constant(1.0f, 1.0f);
    output_trim(*t, p, b.L(), b.R());
    EXPECT_NEAR(b.l[0], g, 1e-6f);
}

TEST(OutputStages, IncrementalUpdatesKeepFilterMemory) {
    OutputRtParams p;
    p.eqEnabled = true;
    p.eqBands[4] = {1000.0f, 6.0f, 1.0f, 0, true};
    auto s = std::make_unique<OutputDspState>(new_output_dsp(p));
    Block b = sine(1000.0, 0.5f, 0);
    output_eq(*s, p, b.L(), b.R());
    EXPECT_NEAR(*std::max_element(b.l.begin() + 240, b.l.end()), 0.5f * db_to_gain(6.0f), 0.1f);
    const float memory = s->eq[4].l.s1;
    ASSERT_NE(memory, 0.0f);

    // A repeated block changes nothing; a new gain changes coefficients, not memory.
    apply_output_rt_params(*s, p, false);
    EXPECT_EQ(s->eq[4].l.s1, memory);
    p.eqBands[4].gain = -6.0f;
    apply_output_rt_params(*s, p, false);
    EXPECT_EQ(s->eq[4].l.s1, memory);
    EXPECT_EQ(s->eq[4].l.coeffs(), design_biquad(0, 1000.0f, -6.0f, 1.0f, 48000.0f));
    // Switching the EQ off clears every band's memory.
    p.eqEnabled = false;
    apply_output_rt_params(*s, p, false);
    EXPECT_EQ(s->eq[4].l.s1, 0.0f);
}

TEST(OutputStages, FiltersInSeriesEqualEachFilterInTurn) {
    OutputRtParams p;
    p.hpEnabled = true;
    p.hpFilterCount = 7;  // one group of four and one of three
    for (std::size_t i = 0; i < 7; ++i)
        p.hpFilters[i] = design_biquad(static_cast<std::uint8_t>(i % 3), 80.0f * static_cast<float>(i + 1), 4.0f, 0.8f, 48000.0f);
    auto s = std::make_unique<OutputDspState>(new_output_dsp(p));
    std::array<Biquad, 7> left, right;
    for (std::size_t i = 0; i < 7; ++i) left[i].set(p.hpFilters[i]), right[i].set(p.hpFilters[i]);
    for (int k = 0; k < 3; ++k) {
        Block b = sine(300.0, 0.3f, N * k, -0.5f);
        Block want = b;
        for (std::size_t i = 0; i < 7; ++i) {
            left[i].process(want.L());
            right[i].process(want.R());
        }
        output_headphone(*s, p, b.L(), b.R());
        ASSERT_EQ(b.l, want.l) << k;
        ASSERT_EQ(b.r, want.r) << k;
    }
    EXPECT_EQ(s->hp[6].r.s1, right[6].s1);
}

TEST(OutputStages, HeadphoneCalibrationOnOff) {
    OutputRtParams p;
    p.hpEnabled = true;
    p.hpFilterCount = 1;
    p.hpPreampDb = -6.0f;
    p.hpFilters[0] = design_biquad(0, 1000.0f, 6.0f, 1.0f, 48000.0f);
    auto s = std::make_unique<OutputDspState>(new_output_dsp(p));
    Block b = constant(0.5f, 0.5f);
    output_headphone(*s, p, b.L(), b.R());  // preamp ramps from 1 to 0.501
    for (int i = 0; i < 3; ++i) {
        b = sine(1000.0, 0.5f, N * (i + 1));
        output_headphone(*s, p, b.L(), b.R());
    }
    // The boost at 1 kHz and the preamp cancel.
    EXPECT_NEAR(*std::max_element(b.l.begin(), b.l.end()), 0.5f, 0.02f);

    // Off: the filters stop at once, the preamp returns over one block.
    p.hpEnabled = false;
    apply_output_rt_params(*s, p, false);
    b = constant(1.0f, 1.0f);
    output_headphone(*s, p, b.L(), b.R());
    EXPECT_NEAR(b.l[0], db_to_gain(-6.0f) + (1.0f - db_to_gain(-6.0f)) / 480.0f, 1e-5f);
    EXPECT_NEAR(b.l[479], 1.0f, 1e-6f);
    // On again: the filters start from silence.
    ASSERT_NE(s->hp[0].l.s1, 0.0f);
    p.hpEnabled = true;
    apply_output_rt_params(*s, p, false);
    EXPECT_EQ(s->hp[0].l.s1, 0.0f);
    EXPECT_EQ(s->hp[0].r.s2, 0.0f);
    // On without filters: unity.
    p.hpFilterCount = 0;
    b = constant(1.0f, 1.0f);
    output_headphone(*s, p, b.L(), b.R());
    b = constant(1.0f, 1.0f);
    output_headphone(*s, p, b.L(), b.R());
    EXPECT_EQ(b.l[100], 1.0f);
}

TEST(OutputStages, Footsteps) {
    OutputRtParams p;
    p.footstepsEnabled = true;
    p.footsteps.lowHz = 4000.0f;
    p.footsteps.highHz = 2000.0f;
    auto s = std::make_unique<OutputDspState>(new_output_dsp(p));
    EXPECT_EQ(s->footsteps.lp.l.coeffs(), design_biquad(3, 4800.0f, 0.0f, 0.70710678f, 48000.0f));

    // No boost: no band work and no transient; a -70 dBFS signal is not lifted.
    p.footsteps = {};
    p.footsteps.boostDb = 0.0f;
    p.footsteps.shelfDb = 0.0f;
    apply_output_rt_params(*s, p, false);
    const float quiet = db_to_gain(-70.0f);
    FootstepsMeters m;
    Block b;
    for (int i = 0; i < 20; ++i) {
        b = sine(1000.0, quiet, N * i);
        Block in = b;
        m = output_footsteps(*s, p, b.L(), b.R());
        EXPECT_EQ(b.l, in.l);
    }
    EXPECT_EQ(m.transientDb, 0.0f);
    EXPECT_EQ(m.upwardGainDb, 0.0f);

    // A -50 dBFS passage is lifted towards the -40 dB floor, by at most 9 dB.
    for (int i = 0; i < 100; ++i) {
        b = sine(1000.0, db_to_gain(-50.0f), N * i);
        m = output_footsteps(*s, p, b.L(), b.R());
    }
    EXPECT_GT(m.upwardGainDb, 6.0f);
    EXPECT_LE(m.upwardGainDb, 9.0f + 1e-3f);

    // Switched off: envelopes and gains back to rest.
    p.footstepsEnabled = false;
    apply_output_rt_params(*s, p, false);
    EXPECT_EQ(s->footsteps.up_gain, 1.0f);
    EXPECT_EQ(s->footsteps.up_env, 0.0f);

    // A sharp onset in the band is raised beyond the steady boost.
    p.footstepsEnabled = true;
    p.footsteps = {};
    p.footsteps.upward = false;
    apply_output_rt_params(*s, p, false);
    for (int i = 0; i < 10; ++i) {
        b = constant(0.0f, 0.0f);
        output_footsteps(*s, p, b.L(), b.R());
    }
    b = sine(3000.0, 0.3f, 0);
    m = output_footsteps(*s, p, b.L(), b.R());
    EXPECT_GT(m.transientDb, 0.5f);
    EXPECT_LE(m.transientDb, 5.0f * 0.6f + 1e-3f);
}

TEST(OutputStages, ClarityAndStereo) {
    OutputRtParams p;
    p.clarityEnabled = true;
    p.clarity = {0.0f, 3000.0f, 0.0f, 250.0f, true};
    auto s = std::make_unique<OutputDspState>(new_output_dsp(p));
    Block b = constant(0.4f, 0.2f);
    output_clarity(*s, p, b.L(), b.R());
    EXPECT_FLOAT_EQ(b.l[7], 0.3f);
    EXPECT_FLOAT_EQ(b.r[7], 0.3f);

    p.stereoEnabled = true;
    for (auto [width, mono, expect_l, expect_r] : {std::tuple{0.0f, false, 0.3f, 0.3f}, std::tuple{100.0f, true, 0.3f, 0.3f},
                                                   std::tuple{200.0f, false, 0.5f, 0.1f}, std::tuple{100.0f, false, 0.4f, 0.2f}}) {
        p.stereo = {width, 0.0f, mono};
        apply_output_rt_params(*s, p, false);
        b = constant(0.4f, 0.2f);
        output_stereo(*s, p, b.L(), b.R());
        EXPECT_FLOAT_EQ(b.l[9], expect_l) << width << mono;
        EXPECT_FLOAT_EQ(b.r[9], expect_r) << width << mono;
    }
    // Full crossfeed: each side gets half of the other's low-passed signal, scaled 1/1.5.
    p.stereo = {100.0f, 1.0f, false};
    apply_output_rt_params(*s, p, false);
    for (int i = 0; i < 4; ++i) {
        b = constant(0.6f, 0.0f);
        output_stereo(*s, p, b.L(), b.R());
    }
    EXPECT_NEAR(b.l[479], (0.6f + 0.5f * 0.0f) / 1.5f, 1e-4f);
    EXPECT_NEAR(b.r[479], (0.0f + 0.5f * 0.6f) / 1.5f, 1e-4f);
}

// Gains of a voices leveler over `blocks` blocks of a 1 kHz tone after one silent block
// (a steady tone is speech only while it stands above the noise floor).
std::vector<float> voices_gains(const output::RtVoices& s, float amp, int blocks) {
    VoicesLeveler v(s);
    Block b = constant(0.0f, 0.0f);
    v.process(b.L(), b.R());
    std::vector<float> gains;
    for (int i = 0; i < blocks; ++i) {
        b = sine(1000.0, amp, N * i);
        gains.push_back(v.process(b.L(), b.R()).gainDb);
    }
    return gains;
}

TEST(OutputStages, VoicesLeveler) {
    VoicesLeveler v({-20.0f, 15.0f, 18.0f, -3.0f});
    Block b = constant(0.0f, 0.0f);
    for (int i = 0; i < 50; ++i) {
        b = constant(0.0f, 0.0f);
        const VoicesMeters m = v.process(b.L(), b.R());
        EXPECT_EQ(m.lufs, -100.0f);
        EXPECT_EQ(m.gainDb, 0.0f);
        EXPECT_FALSE(m.active);
    }
    // A loud voice: once eight blocks of speech are in the history the gain falls at
    // 150 dB/s; a quiet one rises at 12 dB/s.
    auto loud = voices_gains({-20.0f, 15.0f, 18.0f, -1.0f}, 0.5f, 12);
    EXPECT_EQ(loud[6], 0.0f);
    EXPECT_NEAR(loud[7], -1.5f, 1e-4f);
    EXPECT_NEAR(loud[7] - loud[8], 1.5f, 1e-4f);
    auto quiet = voices_gains({-20.0f, 15.0f, 18.0f, -3.0f}, 0.01f, 12);
    EXPECT_NEAR(quiet[9] - quiet[8], 0.12f, 1e-4f);
    // A peak over the ceiling is cut at once: peak × gain = ceiling.
    VoicesLeveler ceil({-20.0f, 15.0f, 18.0f, -12.0f});
    b = sine(1000.0, 0.9f, 0);
    const VoicesMeters m = ceil.process(b.L(), b.R());
    EXPECT_NEAR(m.gainDb, -12.0f - 20.0f * std::log10(0.9f), 1e-3f);
    float peak = 0.0f;
    for (float x : b.l) peak = std::max(peak, std::fabs(x));
    EXPECT_NEAR(peak, db_to_gain(-12.0f), 1e-3f);
}

TEST(OutputStages, Leveler) {
    Leveler lv;
    lv.set({-18.0f, 12.0f, 12.0f, 2.0f, -50.0f});
    lv.reset();
    std::vector<LevelerMeters> m;
    Block b;
    for (int i = 0; i < 60; ++i) {
        b = sine(1000.0, 0.9f, N * i);  // far over the target
        m.push_back(lv.process(b.L(), b.R()));
    }
    for (int i = 0; i < 29; ++i) {
        EXPECT_TRUE(m[i].frozen) << i;
        EXPECT_EQ(m[i].gainDb, 0.0f);
    }
    EXPECT_FALSE(m[29].frozen);
    // More than 8 dB over the target: four times the step.
    EXPECT_NEAR(m[29].gainDb, -0.08f, 1e-5f);
    EXPECT_NEAR(m[40].gainDb - m[41].gainDb, 0.08f, 1e-5f);

    // Quiet music rises by the plain step; silence freezes the gain.
    Leveler up;
    up.set({-18.0f, 12.0f, 12.0f, 2.0f, -50.0f});
    for (int i = 0; i < 40; ++i) {
        b = sine(1000.0, 0.02f, N * i);
        m.push_back(up.process(b.L(), b.R()));
    }
    EXPECT_NEAR(m.back().gainDb - m[m.size() - 2].gainDb, 0.02f, 1e-5f);
    for (int i = 0; i < 60; ++i) {
        b = constant(0.0f, 0.0f);
        m.push_back(up.process(b.L(), b.R()));
    }
    const float held = m.back().gainDb;
    for (int i = 0; i < 20; ++i) {
        b = constant(0.0f, 0.0f);
        m.push_back(up.process(b.L(), b.R()));
        EXPECT_TRUE(m.back().frozen);
        EXPECT_EQ(m.back().gainDb, held);
    }
}

TEST(OutputStages, Unmask) {
    Unmask u;
    u.set({1000.0f, 4000.0f, 6.0f, 0.0f, 0.0f, -50.0f}, true);
    Block b = sine(2000.0, 0.5f, 0);
    EXPECT_EQ(u.process(b.L(), b.R(), true, -60.0f, 0.0f), 0.0f);  // below the threshold
    b = sine(2000.0, 0.5f, 0);
    EXPECT_EQ(u.process(b.L(), b.R(), true, -30.0f, 0.0f), 6.0f);  // attack 0: at once
    EXPECT_EQ(u.process(b.L(), b.R(), false, -100.0f, 0.0f), 0.0f);  // release 0: gone at once

    // The mixer's request works with the stage off, and is capped at 18 dB.
    u.set({1000.0f, 4000.0f, 6.0f, 30.0f, 300.0f, -50.0f}, false);
    float depth = 0.0f;
    for (int i = 0; i < 100; ++i) {
        b = sine(2000.0, 0.5f, N * i);
        depth = u.process(b.L(), b.R(), true, 0.0f, 30.0f);
    }
    EXPECT_EQ(depth, 18.0f);
    // The cut is real: a tone at the band's centre loses about the depth.
    float peak = 0.0f;
    for (std::size_t i = 240; i < N; ++i) peak = std::max(peak, std::fabs(b.l[i]));
    EXPECT_NEAR(20.0f * std::log10(peak / 0.5f), -18.0f, 0.5f);
    // With attack 30 ms: depth/30 dB per millisecond, ten milliseconds a block.
    Unmask slow;
    slow.set({1000.0f, 4000.0f, 6.0f, 30.0f, 300.0f, -50.0f}, true);
    b = sine(2000.0, 0.5f, 0);
    EXPECT_NEAR(slow.process(b.L(), b.R(), true, -10.0f, 0.0f), 2.0f, 1e-4f);
}

TEST(OutputLimiterStage, Parameters) {
    OutputLimiter lim;
    EXPECT_EQ(lim.window(), 72u);
    EXPECT_EQ(lim.delay(), 119u);  // the window, the true-peak detector's lag and the guard band's
    lim.set_params(3.0f, 0.0f);
    EXPECT_FLOAT_EQ(lim.ceiling_linear(), 0.995f);
    EXPECT_NEAR(lim.release_coef(), 1.0f - std::exp(-1.0f / 48.0f), 1e-7f);
    lim.set_params(-1.0f, 50.0f);
    EXPECT_NEAR(lim.ceiling_linear(), 0.995f * db_to_gain(-1.0f), 1e-7f);
}

// `x` through the limiters' guard band, lined up with `x`.
std::vector<float> guarded(std::vector<float> x) {
    std::vector<float> out(x.size() + kGuardReach);
    x.resize(out.size(), 0.0f);
    GuardBand g;
    g.process(x.data(), x.size(), 1, out.data());
    return {out.begin() + kGuardReach, out.end()};
}

// Under the ceiling the output is the guarded input, delayed; in the pass band that is
// the input itself within 1e-4 of full scale.
TEST(OutputLimiterStage, BelowTheCeilingOnlyDelays) {
    OutputLimiter lim;
    std::vector<float> in, out;
    float gr = 0.0f;
    for (int k = 0; k < 4; ++k) {
        Block b = sine(440.0, 0.5f, N * k);
        in.insert(in.end(), b.l.begin(), b.l.end());
        gr = std::max(gr, lim.process(b.l.data(), b.r.data(), N));
        out.insert(out.end(), b.l.begin(), b.l.end());
    }
    EXPECT_EQ(gr, 0.0f);
    const auto g = guarded(in);
    for (std::size_t i = 119; i < out.size(); ++i) {
        ASSERT_EQ(out[i], g[i - 119]) << i;
        if (i > 119 + 64) {
            ASSERT_NEAR(out[i], in[i - 119], 1e-4f) << i;  // past the onset's ring
        }
    }
    for (std::size_t i = 0; i < 119 - kGuardReach; ++i) ASSERT_EQ(out[i], 0.0f);
}

TEST(OutputLimiterStage, AClickMeetsAGainThatFellInAdvance) {
    OutputLimiter lim;  // ceiling -1 dB
    std::vector<float> l(3 * N, 0.0f), r(3 * N, 0.0f);
    l[200] = 1.0f;
    const float crest = guarded(l)[200];  // the guarded click's crest, over the ceiling
    float gr = 0.0f;
    for (std::size_t k = 0; k < 3; ++k) gr = std::max(gr, lim.process(l.data() + k * N, r.data() + k * N, N));
    const float target = 0.995f * db_to_gain(-1.0f);
    EXPECT_NEAR(l[319], target, 1e-4f);  // the click's crest, delayed 119, at the full reduction
    EXPECT_NEAR(gr, 20.0f * std::log10(crest / target), 1e-3f);
    for (std::size_t i = 0; i < l.size(); ++i) EXPECT_LE(std::fabs(l[i]), target + 1e-5f) << i;

    // The same with a step in the gain's view: a DC level after the click shows the ramp.
    OutputLimiter probe;
    std::vector<float> pl(3 * N, 0.1f), pr(3 * N, 0.1f);
    pl[600] = 1.0f;
    const float g = target / guarded(pl)[600];
    for (std::size_t k = 0; k < 3; ++k) probe.process(pl.data() + k * N, pr.data() + k * N, N);
    // pr carries 0.1 × gain delayed: gain 1 until 72 samples before the click leaves the line.
    const std::size_t leave = 600 + 119;
    EXPECT_NEAR(pr[leave - 73], 0.1f, 1e-6f);
    EXPECT_NEAR(pr[leave], 0.1f * g, 1e-5f);
    EXPECT_NEAR(pr[leave - 36], 0.1f * (1.0f - (1.0f - g) * 37.0f / 72.0f), 2e-4f);  // a straight line
    EXPECT_GT(pr[leave + 150], pr[leave + 100]);  // recovering
}

TEST(OutputLimiterStage, InterSamplePeaksAndReset) {
    OutputLimiter lim;
    // A sine at a quarter of the rate sampled at ±0.7071 peaks at 1.0 between samples.
    std::vector<float> l(2 * N), r(2 * N, 0.0f);
    for (std::size_t i = 0; i < l.size(); ++i)
        l[i] = static_cast<float>(std::sin(std::numbers::pi / 2 * static_cast<double>(i) + std::numbers::pi / 4));
    EXPECT_NEAR(true_peaks(l.data() + 16, 64, nullptr), 1.0f, 0.002f);
    const float gr = std::max(lim.process(l.data(), r.data(), N), lim.process(l.data() + N, r.data() + N, N));
    EXPECT_GT(gr, 1.0f);

    // Switched off and on through the block: a clean state.
    OutputRtParams p;
    p.limiterEnabled = true;
    auto s = std::make_unique<OutputDspState>(new_output_dsp(p));
    Block b = constant(1.0f, 1.0f);
    s->limiter.process(b.l.data(), b.r.data(), N);
    p.limiterEnabled = false;
    apply_output_rt_params(*s, p, false);
    p.limiterEnabled = true;
    apply_output_rt_params(*s, p, false);
    b = constant(0.1f, 0.1f);
    EXPECT_EQ(s->limiter.process(b.l.data(), b.r.data(), N), 0.0f);
    EXPECT_EQ(b.l[10], 0.0f);   // a silent delay line
    EXPECT_NEAR(b.l[200], 0.1f, 1e-6f);  // and no stale gain (past the guard band's onset ring)
}

}  // namespace
}  // namespace bnk::engine::dsp

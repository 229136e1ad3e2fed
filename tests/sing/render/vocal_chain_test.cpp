// The vocal chain as the render runs it (one cascade a block for the high-pass, cut, tone and
// the exciter's filters, the exciter's output filters a block behind, the dynamics over the
// whole take with their levels in vector lanes) against the plain form: the live stages
// block by block. Within float rounding (1e-5 absolute, the step files' bound) for styles
// with and without the cut, the tone and the exciter, on takes of any length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/dsp/biquad.hpp"
#include "engine/dsp/dynamics.hpp"
#include "engine/dsp/enhance.hpp"
#include "engine/dsp/tone.hpp"
#include "sing/render/fixtures.hpp"
#include "sing/render/shape.hpp"

namespace bnk::sing::render {
namespace {

using namespace engine::dsp;

// The level step: the blocks above 5 % of the loudest to -20 dBFS RMS.
void level(std::vector<float>& x) {
    const std::size_t n = x.size();
    double loudest = 0.0;
    std::vector<double> rms;
    for (std::size_t i = 0; i < n; i += 480) {
        const std::size_t m = std::min<std::size_t>(480, n - i);
        double sq = 0.0;
        for (std::size_t j = 0; j < m; ++j) sq += static_cast<double>(x[i + j]) * x[i + j];
        rms.push_back(std::sqrt(sq / static_cast<double>(m)));
        loudest = std::max(loudest, rms.back());
    }
    if (loudest < 0.00001) return;
    double sq = 0.0;
    std::size_t kept = 0;
    for (double r : rms) {
        if (r > 0.05 * loudest) {
            sq += r * r;
            ++kept;
        }
    }
    const double r = std::sqrt(sq / static_cast<double>(kept));
    const double g = std::clamp(-20.0 - 20.0 * std::log10(std::max(r, 1e-10)), -30.0, 30.0);
    const auto gain = static_cast<float>(std::pow(10.0, g / 20.0));
    for (float& v : x) v *= gain;
}

// The chain step by step through the live stages.
void plain_chain(std::vector<float>& x, const VocalSettings& s) {
    level(x);
    const float hpf = std::clamp(s.hpfHz, 1.0f, 23952.0f);
    std::vector<Biquad> filters(3);
    filters[0].set(design_biquad(static_cast<std::uint8_t>(BiquadKind::HighPass), hpf, 0.0f, 1.306563f, 48000.0f));
    filters[1].set(design_biquad(static_cast<std::uint8_t>(BiquadKind::HighPass), hpf, 0.0f, 0.5411961f, 48000.0f));
    const bool mud = s.mudDb < 0.0f;
    if (mud) filters[2].set(design_biquad(static_cast<std::uint8_t>(BiquadKind::Bell), s.mudHz, s.mudDb, 1.2f, 48000.0f));
    for (float& v : x) {
        for (std::size_t k = 0; k < (mud ? 3u : 2u); ++k) v = filters[k].tick(v);
    }
    const VocalStageSettings stages = vocal_stage_settings(s);
    ChainStrip strip(stages.tone);
    Enhancer exciter(stages.enhance);
    Compressor compressor(stages.comp);
    DeEsser deesser(stages.deess);
    for (std::size_t i = 0; i < x.size(); i += 480) {
        const std::span<float> block(x.data() + i, std::min<std::size_t>(480, x.size() - i));
        if (stages.tone.active()) strip.process(block);
        if (s.exciterAmount > 0.0f) exciter.process(block);
        compressor.process(block);
        deesser.process(block);
    }
}

// A voice with hiss on its consonants and breaths between phrases, sounding from the first
// sample to the last.
std::vector<float> take(std::size_t n) {
    auto x = test::sung_notes({{57, 1.1}, {64, 0.7}, {60, 1.3}, {62, 2.5}}, 30.0f, 0.2, 0.0, -14.0f);
    for (std::size_t i = 0; i < 960; ++i) x[i] += 0.05f * std::sin(0.9f * static_cast<float>(i));
    std::mt19937 rng(4);
    std::normal_distribution<float> hiss(0.0f, 0.02f);
    for (std::size_t i = 0; i < x.size(); ++i)
        if ((i / 4800) % 7 == 3) x[i] += hiss(rng);
    x.resize(n, 0.0f);
    return x;
}

TEST(VocalChain, MatchesTheLiveStagesBlockByBlock) {
    const VocalSettings pop = style_preset("pop").voice;
    VocalSettings cut = pop, flat = pop, dull = pop, hard = pop;
    cut.mudDb = -3.0f;
    cut.warmthDb = 0.0f;
    flat.tiltDb = flat.presenceDb = flat.warmthDb = 0.0f;
    flat.exciterAmount = 0.0f;
    dull.exciterAmount = 0.0f;
    dull.tiltDb = -3.0f;
    hard.compThresholdDb = -36.0f;
    hard.compRatio = 8.0f;
    hard.deessAmount = 0.85f;
    hard.exciterAmount = 0.9f;
    hard.exciterHz = 3000.0f;
    const struct {
        const char* name;
        VocalSettings s;
    } cases[] = {{"pop", pop}, {"low-middle cut", cut}, {"flat, no exciter", flat}, {"dull", dull}, {"hard", hard}};
    for (const auto& c : cases) {
        // Whole blocks, a short last block, and a take shorter than one block.
        for (std::size_t n : {48000u * 4, 48000u * 4 + 77, 300u}) {
            const std::vector<float> x = take(n);
            std::vector<float> got = x, want = x;
            run_vocal_chain(got, c.s);
            plain_chain(want, c.s);
            float gap = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_TRUE(std::isfinite(got[i])) << c.name << ", sample " << i;
                gap = std::max(gap, std::fabs(got[i] - want[i]));
            }
            EXPECT_LE(gap, 1e-5f) << c.name << ", " << n << " samples";
        }
    }
}

}  // namespace
}  // namespace bnk::sing::render

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "dsp/speech_fixture.hpp"
#include "engine/dsp/mod.hpp"
#include "engine/dsp/rack_node.hpp"

namespace bnk::engine::dsp {
namespace {

using engine::DspParams;

DspParams defaults() { return engine::build_dsp_params(engine::EngineParams{}); }

DspParams all_off() {
    DspParams d = defaults();
    auto& p = d.chain;
    p.denoise_on = p.hpf_on = p.gate_on = p.auto_gain = p.comp_on = p.deesser_on = p.limiter_on = false;
    return d;
}

DspParams all_on() {
    DspParams d = defaults();
    d.chain.deesser_on = true;
    for (std::size_t i = 0; i < 4; ++i) d.eq[i] = {200.0f * float(i + 1), 3.0f, 1.0f, std::uint8_t(i), true};
    d.tone.tilt_db = 2.0f;
    d.tone.presence_db = 1.0f;
    d.tone.match_on = true;
    d.tone.match_gains.fill(0.5f);
    d.enhance = {0.3f, 4000.0f, 0.3f, 100.0f, true, true};
    return d;
}

std::vector<float> run(MicChain& chain, const std::vector<float>& in, ChainReport* last = nullptr) {
    std::vector<float> out(in.size());
    ChainReport r;
    for (std::size_t b = 0; b + 480 <= in.size(); b += 480) {
        chain.process(r, std::span<const float>(in.data() + b, 480), std::span<float>(out.data() + b, 480));
    }
    if (last) *last = r;
    return out;
}

TEST(MicChain, SilenceEverythingOn) {
    MicChain chain(all_on());
    std::vector<float> zeros(480 * 500, 0.0f);
    ChainReport r;
    const auto out = run(chain, zeros, &r);
    EXPECT_EQ(r.peakInDb, -200.0f);
    EXPECT_EQ(r.rmsInDb, -200.0f);
    EXPECT_TRUE(std::isnan(r.noiseFloorDb)) << "digital silence measures no floor";
    EXPECT_EQ(r.blockIndex, 499u);
    EXPECT_FALSE(test::has_denormal(out.data(), out.size()));
    // A burst, then a long silence: nothing decays into denormals.
    auto burst = test::white_noise(4800, 0.3f, 50);
    run(chain, burst);
    const auto tail = run(chain, zeros, &r);
    EXPECT_FALSE(test::has_denormal(tail.data(), tail.size()));
    for (float v : tail) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(r.peakOutDb, -200.0f);
    EXPECT_LT(r.noiseFloorDb, -10.0f) << "the burst's floor is kept through the silence";
}

TEST(MicChain, TrimRampsOverOneBlock) {
    DspParams d = all_off();
    MicChain chain(d);
    auto x = test::white_noise(960, 0.1f, 51);
    EXPECT_EQ(run(chain, x), x);  // 0 dB trim, every stage off: untouched
    d.chain.trim_db = 6.0f;
    chain.apply_params(d);
    const auto y = run(chain, x);
    const float t = std::pow(10.0f, 6.0f / 20.0f);
    EXPECT_NEAR(y[0], x[0] * (1.0f + (t - 1.0f) / 480.0f), 1e-6f);
    EXPECT_NEAR(y[479], x[479] * t, 1e-6f);
    EXPECT_NEAR(y[480], x[480] * t, 1e-6f);
}

TEST(MicChain, DenoiserDelaysOneBlockAndRestartsClean) {
    DspParams d = all_off();
    auto& p = d.chain;
    p.denoise_on = true;
    p.denoise_strength = 0.0f;
    MicChain chain(d);
    auto x = test::white_noise(480 * 3, 0.1f, 52);
    const auto y = run(chain, x);
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(y[i], 0.0f);
    for (std::size_t i = 480; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - 480], 1e-6f);
    // Off, then on again: a fresh suppressor, so the first block is silent again.
    p.denoise_on = false;
    chain.apply_params(d);
    EXPECT_FALSE(chain.denoiser().primed());
    p.denoise_on = true;
    chain.apply_params(d);
    const auto z = run(chain, x);
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(z[i], 0.0f);
}

TEST(MicChain, EqBandChangeRedesignsOnlyThatBand) {
    DspParams p = all_on();
    MicChain chain(p);
    run(chain, test::white_noise(4800, 0.1f, 53));
    const auto before = chain.eq();
    // The same block again changes nothing.
    chain.apply_params(p);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chain.eq()[i].coeffs(), before[i].coeffs());
        EXPECT_EQ(chain.eq()[i].s1, before[i].s1);
    }
    p.eq[1].gain = 6.0f;
    chain.apply_params(p);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chain.eq()[i].s1, before[i].s1) << i;  // no band loses its state
        EXPECT_EQ(chain.eq()[i].s2, before[i].s2) << i;
        if (i == 1) {
            EXPECT_NE(chain.eq()[i].coeffs(), before[i].coeffs());
            EXPECT_EQ(chain.eq()[i].coeffs(), design_biquad(1, 400.0f, 6.0f, 1.0f, 48000.0f));
        } else {
            EXPECT_EQ(chain.eq()[i].coeffs(), before[i].coeffs()) << i;
        }
    }
}

TEST(MicChain, BypassAndGateFreezeState) {
    DspParams d = defaults();
    auto& p = d.chain;
    MicChain chain(d);
    run(chain, test::white_noise(4800, 0.05f, 54));
    const GateState gate = chain.gate();
    const float agc = chain.auto_gain().current_db;
    p.bypass = true;
    p.trim_db = -6.0f;
    chain.apply_params(d);
    auto x = test::white_noise(960, 0.2f, 55);
    ChainReport r;
    const auto y = run(chain, x, &r);
    const float t = std::pow(10.0f, -6.0f / 20.0f);
    EXPECT_NEAR(y[960 - 1], x[960 - 1] * t, 1e-6f);  // trimmed input, nothing else
    EXPECT_EQ(r.gateOpen, 1);
    EXPECT_EQ(r.gainDb, 0.0f);
    EXPECT_EQ(r.peakOutDb, r.peakInDb);
    EXPECT_EQ(chain.gate().envelope, gate.envelope);
    EXPECT_EQ(chain.gate().gain, gate.gain);
    EXPECT_EQ(chain.auto_gain().current_db, agc);

    // Gate off keeps its settings and state; on again resumes from them.
    p.bypass = false;
    p.gate_on = false;
    chain.apply_params(d);
    run(chain, x, &r);
    EXPECT_EQ(r.gateOpen, 1);
    EXPECT_EQ(r.gateUs, 0u);
    EXPECT_EQ(chain.gate().envelope, gate.envelope);
    EXPECT_EQ(chain.gate().open_threshold, gate.open_threshold);
}

TEST(MicChain, LoweringMaximumPullsAutoGainDown) {
    DspParams d = all_off();
    auto& p = d.chain;
    p.auto_gain = true;
    p.gain_max_db = 24.0f;
    MicChain chain(d);
    // Quiet room, then steady speech-level tone: speech detected, the gain climbs.
    run(chain, test::white_noise(480 * 20, 0.0003f, 56));
    ChainReport r;
    run(chain, test::sine(480 * 200, 300.0, 0.03), &r);
    EXPECT_EQ(r.speechActive, 1);
    EXPECT_EQ(r.speechProbability, 1.0f);
    EXPECT_GT(chain.auto_gain().current_db, 0.5f);
    p.gain_max_db = 0.25f;
    chain.apply_params(d);
    EXPECT_EQ(chain.auto_gain().current_db, 0.25f);
}

TEST(MicChain, StagesOffCostNothingAndTapFollowsOutput) {
    MicChain chain(all_off());
    chain.set_tap(true);
    ChainReport r;
    const auto y = run(chain, test::white_noise(480, 0.1f, 57), &r);
    EXPECT_EQ(r.hpfUs + r.denoiseUs + r.gateUs + r.eqUs + r.compressorUs + r.deesserUs + r.toneUs + r.enhancerUs, 0u);
    EXPECT_EQ(std::vector<float>(chain.tap().begin(), chain.tap().end()), y);
    EXPECT_EQ(r.gateOpen, 1);
}

TEST(MicChain, LimiterHoldsTheCeiling) {
    DspParams d = all_off();
    auto& p = d.chain;
    p.limiter_on = true;
    p.limiter_ceiling = -3.0f;
    p.gain_db = 12.0f;
    MicChain chain(d);
    ChainReport r;
    const auto y = run(chain, test::sine(48000, 440.0, 0.5), &r);
    const float ceil = std::pow(10.0f, -3.0f / 20.0f) * 0.995f;
    for (float v : y) ASSERT_LE(std::fabs(v), ceil * 1.0001f);
    EXPECT_GT(r.limiterReductionDb, 8.0f);
    EXPECT_EQ(r.totalReductionDb, r.limiterReductionDb);
}

// A rack as the chain sees it: a gain, how often it ran, and optionally real time spent.
class GainRack final : public MicRackNode {
public:
    GainRack(float gain, std::chrono::microseconds spend = {}) : gain_(gain), spend_(spend) {}
    void process(std::span<float> block) noexcept override {
        ++calls;
        for (float& v : block) v *= gain_;
        const auto until = std::chrono::steady_clock::now() + spend_;
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    int calls = 0;

private:
    float gain_;
    std::chrono::microseconds spend_;
};

TEST(MicChain, RacksRunInPlaceBeforeTheLimiterAndAreTimed) {
    DspParams d = all_off();
    MicChain chain(d);
    GainRack pre(0.5f), post(0.25f);
    chain.set_racks(&pre, &post);
    ChainReport r;
    const auto in = test::sine(4800, 440.0, 0.4);
    const auto out = run(chain, in, &r);
    EXPECT_EQ(pre.calls, 10);
    EXPECT_EQ(post.calls, 10);
    for (std::size_t i = 0; i < in.size(); i += 97) ASSERT_NEAR(out[i], in[i] * 0.125f, 1e-6f) << i;

    // Only whole 480-frame blocks reach a rack.
    std::vector<float> half(240, 0.1f), half_out(240);
    chain.process(r, half, half_out);
    EXPECT_EQ(pre.calls, 10);
    EXPECT_EQ(r.racksUs, 0u);

    // The limiter follows the rack after the chain: a loud rack cannot pass the ceiling.
    d.chain.limiter_on = true;
    d.chain.limiter_ceiling = -3.0f;
    MicChain limited(d);
    GainRack loud(8.0f, std::chrono::microseconds(1500));
    limited.set_racks(nullptr, &loud);
    const auto y = run(limited, test::sine(48000, 440.0, 0.5), &r);
    const float ceil = std::pow(10.0f, -3.0f / 20.0f) * 0.995f;
    for (float v : y) ASSERT_LE(std::fabs(v), ceil * 1.0001f);
    // The rack's time is its own line of the report (at least what it spent).
    EXPECT_GE(r.racksUs, 1500u);
}

// A rack as a plug-in rack's node behaves: in the path (its word set) it halves the block
// and holds state; out of it, the first block drops that state and the rest do nothing.
// `then` is the word as the control side leaves it between the chain's look and the node's.
class WordRack final : public MicRackNode {
public:
    void process(std::span<float> block) noexcept override {
        ++calls;
        __atomic_store_n(&word, then, __ATOMIC_RELEASE);
        if (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 0) {
            holding = false;
            return;
        }
        holding = true;
        for (float& v : block) v *= 0.5f;
    }
    IdleWords idle_words() const noexcept override { return {&word, &holding}; }
    std::uint32_t word = 1, then = 1;
    bool holding = false;
    int calls = 0;
};

TEST(MicChain, ARackOutOfThePathIsSkippedOnlyOnceItHoldsNothing) {
    MicChain chain(all_off());
    WordRack pre;
    chain.set_racks(&pre, nullptr);
    ChainReport r;
    std::vector<float> in(480, 0.2f), out(480);
    // Per block: the word as the chain finds it and as the node then finds it; the calls
    // the node has had, whether it holds state, and the output.
    const struct {
        std::uint32_t word, then;
        int calls;
        bool holding;
        float out;
    } steps[] = {
        {1, 1, 1, true, 0.1f}, {0, 0, 2, false, 0.2f}, {0, 0, 2, false, 0.2f}, {1, 1, 3, true, 0.1f},
        // Back in the path just after the chain looked: the node takes the block...
        {0, 1, 4, true, 0.1f},
        // ...so leaving again still reaches it, and it lets go of its state.
        {0, 0, 5, false, 0.2f}, {0, 0, 5, false, 0.2f},
    };
    for (std::size_t b = 0; b < std::size(steps); ++b) {
        pre.word = steps[b].word;
        pre.then = steps[b].then;
        chain.process(r, in, out);
        EXPECT_EQ(pre.calls, steps[b].calls) << "block " << b;
        EXPECT_EQ(pre.holding, steps[b].holding) << "block " << b;
        EXPECT_FLOAT_EQ(out[100], steps[b].out) << "block " << b;
    }
}

}  // namespace
}  // namespace bnk::engine::dsp

#pragma once
// The speakers chain's DSP state, owned by the source thread, and its filter and gain
// stages: trim, headphone calibration, the ten-band EQ, footsteps, clarity, stereo width
// and crossfeed, and the compare trim. A parameter block changes the state only through
// apply_output_rt_params between blocks, redesigning just the parts that changed.
#include <array>
#include <cstddef>
#include <span>

#include "engine/dsp/biquad.hpp"
#include "engine/dsp/output/levelers.hpp"
#include "engine/dsp/output/limiter.hpp"
#include "engine/output/rt_block.hpp"

namespace bnk::engine::dsp {

// A pair of sections with one set of coefficients and separate memories.
struct StereoBiquad {
    Biquad l, r;
    void set(const BiquadCoeffs& c) noexcept {
        l.set(c);
        r.set(c);
    }
    void clear() noexcept {
        l.clear();
        r.clear();
    }
    void process(std::span<float> left, std::span<float> right) noexcept {
        l.process(left);
        r.process(right);
    }
};

struct FootstepsState {
    StereoBiquad shelf, hp, lp;
    float fast_env = 0.0f, slow_env = 0.0f, band_gain = 1.0f;
    float up_env = 0.0f, up_gain = 1.0f;
    // Designed values.
    float boost_gain = 1.0f, transient_gain = 1.0f, floor = 0.01f, max_up = 1.0f;
    float fast_attack = 0.0f, fast_release = 0.0f, slow_attack = 0.0f, slow_release = 0.0f, smooth = 0.0f,
          up_attack = 0.0f, up_release = 0.0f, up_fall = 0.0f, up_rise = 0.0f;
    output::RtFootsteps designed;

    void clear() noexcept;
};

struct ClarityState {
    StereoBiquad presence, mud;
    output::RtClarity designed;
};

struct StereoState {
    float width = 1.0f, crossfeed = 0.0f, norm = 1.0f;
    float lp_left = 0.0f, lp_right = 0.0f;
    output::RtStereo designed;
};

// Per-block meter values of the footsteps stage.
struct FootstepsMeters {
    float upwardGainDb = 0.0f;
    float transientDb = 0.0f;
};

struct OutputDspState {
    float sample_rate = 48000.0f;
    std::array<StereoBiquad, output::kRtHpFilters> hp;
    std::array<StereoBiquad, output::kRtEqBands> eq;
    OutputLimiter limiter;
    output::OutputRtParams last;
    VoicesLeveler voices;
    Leveler leveler;
    Unmask unmask;
    RampedGain trim, hp_preamp, compare;
    FootstepsState footsteps;
    ClarityState clarity;
    StereoState stereo;
};

// Built with identity filters and silent memories, then the block applied in full.
OutputDspState new_output_dsp(const output::OutputRtParams& block);
// Applies a block; `full` designs everything, otherwise only what changed since the last.
void apply_output_rt_params(OutputDspState& s, const output::OutputRtParams& block, bool full);

void design_footsteps(FootstepsState& f, const output::RtFootsteps& p);
void design_clarity(ClarityState& c, const output::RtClarity& p);

// The stages, each on one block (left and right, in place) with the block's parameters.
void output_trim(OutputDspState& s, const output::OutputRtParams& p, std::span<float> l, std::span<float> r);
void output_headphone(OutputDspState& s, const output::OutputRtParams& p, std::span<float> l, std::span<float> r);
void output_eq(OutputDspState& s, const output::OutputRtParams& p, std::span<float> l, std::span<float> r);
FootstepsMeters output_footsteps(OutputDspState& s, const output::OutputRtParams& p, std::span<float> l,
                                 std::span<float> r);
void output_clarity(OutputDspState& s, const output::OutputRtParams& p, std::span<float> l, std::span<float> r);
void output_stereo(OutputDspState& s, const output::OutputRtParams& p, std::span<float> l, std::span<float> r);
void output_compare_trim(OutputDspState& s, const output::OutputRtParams& p, std::span<float> l, std::span<float> r);

}  // namespace bnk::engine::dsp

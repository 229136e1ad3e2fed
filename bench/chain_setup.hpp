#pragma once
// The microphone chain's set-ups the benchmarks time: a voice-like signal, the engine's
// default settings and every stage on.
#include <cmath>
#include <random>
#include <vector>

#include "engine/dsp/mod.hpp"
#include "engine/params/dsp_params.hpp"

namespace bnk::bench {

// Two seconds of a voice-like signal: a gliding harmonic tone with syllable gating over a
// quiet noise floor, so the gate, denoiser and dynamics all have work to do.
inline std::vector<float> voice_like() {
    std::vector<float> x(48000 * 2);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    double phase = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double f0 = 140.0 + 30.0 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * f0 / 48000.0;
        const double env = std::max(0.0, std::sin(2 * M_PI * 3.0 * t));
        double v = 0.0;
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
        x[i] = static_cast<float>(0.2 * env * v) + noise(rng);
    }
    return x;
}

inline bnk::engine::DspParams defaults() { return bnk::engine::build_dsp_params(bnk::engine::EngineParams{}); }

inline bnk::engine::DspParams every_stage_on() {
    bnk::engine::DspParams p = defaults();
    p.chain.denoise_on = p.chain.hpf_on = p.chain.gate_on = p.chain.auto_gain = true;
    p.chain.comp_on = p.chain.deesser_on = p.chain.limiter_on = true;
    for (std::size_t i = 0; i < 4; ++i) p.eq[i].enabled = true, p.eq[i].gain = 2.0f;
    p.tone.tilt_db = 2.0f;
    p.tone.presence_db = 1.5f;
    p.tone.warmth_db = 1.0f;
    p.tone.match_on = true;
    for (std::size_t i = 0; i < p.tone.match_gains.size(); ++i) p.tone.match_gains[i] = 0.5f + 0.1f * float(i);
    p.enhance.exciter_on = true;
    p.enhance.bass_on = true;
    return p;
}

}  // namespace bnk::bench

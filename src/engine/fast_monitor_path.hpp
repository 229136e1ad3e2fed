#pragma once
// The fast monitor path: the monitor's copy of the mic chain without its look-ahead
// stages, run on the capture thread beside the chain (only capture_loop.cpp includes it).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>

#include "engine/capture_loop.hpp"
#include "engine/dsp/biquad.hpp"
#include "engine/dsp/dynamics.hpp"
#include "engine/dsp/tune.hpp"

namespace bnk::engine::fast_monitor {

inline float db_to_lin(float db) { return std::pow(10.0f, db / 20.0f); }

// The fast path's compressor and de-esser settings, held inside what its stages take.
inline dsp::CompressorSettings fast_compressor_settings(const ChainParams& c) {
    auto s = dsp::compressor_settings(c);
    s.ratio = std::max(s.ratio, 1.0f);
    s.knee = std::max(s.knee, 0.0f);
    return s;
}
inline dsp::DeEsserSettings fast_deesser_settings(const ChainParams& c) {
    auto s = dsp::deesser_settings(c);
    s.frequency = std::clamp(s.frequency, 1.0f, 0.499f * 48000.0f);
    s.amount = std::clamp(s.amount, 0.0f, 1.0f);
    return s;
}

// The monitor copy of the chain without its look-ahead stages: high-pass, gain, the four
// EQ bands, compressor, de-esser, tune and harmony, and the voice effects. Built at
// thread start; updates recompute coefficients only.
class FastMonitorPath {
public:
    explicit FastMonitorPath(const DspParams& p) : compressor_(dsp::compressor_settings(p.chain)),
                                                    deesser_(dsp::deesser_settings(p.chain)),
                                                    tune_(p.tune),
                                                    voice_(fast_path_voice(p)) {
        apply_params(p, true);
    }

    void apply_params(const DspParams& p, bool first) {
        if (first || p.chain.hpf_frequency != params_.chain.hpf_frequency) {
            const auto hp = dsp::design_highpass(p.chain.hpf_frequency, 48000.0f);
            hpf_[0].set(hp[0]);
            hpf_[1].set(hp[1]);
        }
        for (std::size_t b = 0; b < DSP_EQ_BANDS; ++b) {
            if (first || !(p.eq[b] == params_.eq[b]))
                eq_[b].set(dsp::design_biquad(p.eq[b].kind, p.eq[b].frequency, p.eq[b].gain, p.eq[b].q, 48000.0f));
        }
        const auto& c = p.chain;
        const auto& o = params_.chain;
        if (first || c.comp_threshold != o.comp_threshold || c.comp_ratio != o.comp_ratio ||
            c.comp_attack != o.comp_attack || c.comp_release != o.comp_release || c.comp_makeup != o.comp_makeup ||
            c.comp_knee != o.comp_knee)
            compressor_.set(fast_compressor_settings(c));
        if (first || c.deesser_frequency != o.deesser_frequency || c.deesser_amount != o.deesser_amount)
            deesser_.set(fast_deesser_settings(c));
        if (!first && !(p.tune == params_.tune)) tune_.apply_params(p.tune);
        const VoiceParams v = fast_path_voice(p);
        if (!dsp::voice_params_equal(v, voice_.params())) voice_.apply_params(v);
        params_ = p;
    }

    const dsp::VoiceFx& voice() const { return voice_; }

    // Every stage's state cleared, its settings kept: after the chain's guard reset the
    // chain, or when this path's own block came out not a number.
    void reset() {
        for (auto& b : hpf_) b.clear();
        for (auto& b : eq_) b.clear();
        compressor_ = dsp::Compressor(fast_compressor_settings(params_.chain));
        deesser_ = dsp::DeEsser(fast_deesser_settings(params_.chain));
        tune_.reset();
        voice_.reset();
        gain_ = 1.0f;
    }

    const DspParams& params() const { return params_; }

    // `gain_db`: the gain the chain applied on this block.
    void process(const float* in, float* out, float gain_db) {
        std::memcpy(out, in, ENGINE_BLOCK_FRAMES * sizeof(float));
        if (params_.chain.bypass) return;
        std::span<float> b(out, ENGINE_BLOCK_FRAMES);
        if (params_.chain.hpf_on) {
            hpf_[0].process(b);
            hpf_[1].process(b);
        }
        const float g = db_to_lin(gain_db);
        const float step = (g - gain_) / static_cast<float>(ENGINE_BLOCK_FRAMES);
        for (std::size_t i = 0; i < ENGINE_BLOCK_FRAMES; ++i) out[i] *= gain_ + step * static_cast<float>(i + 1);
        gain_ = g;
        for (std::size_t k = 0; k < DSP_EQ_BANDS; ++k)
            if (params_.eq[k].enabled) eq_[k].process(b);
        if (params_.chain.comp_on) compressor_.process(b);
        if (params_.chain.deesser_on) deesser_.process(b);
        // Tune and harmony as the chain runs them; without a voice block the harmony
        // voices join the block directly.
        const TuneParams& tp = params_.tune;
        std::span<const float> wet;
        dsp::TuneStatus st{};
        if (tp.enabled || tp.harmony_active || tp.doubler.enabled || tune_.tails_sounding()) {
            st = tune_.process(out, ENGINE_BLOCK_FRAMES);
            wet = tune_.wet();
        } else if (tp.tuner || tp.vocoder_follow) {
            st = tune_.track_block(out, ENGINE_BLOCK_FRAMES);
        }
        // The voice effects take the harmony voices; without them the voices join here.
        if (voice_.params().enabled || voice_.wet_mix() > 0.0f) {
            dsp::VoiceTimings t;
            voice_.process(b, wet.size() == ENGINE_BLOCK_FRAMES ? wet : std::span<const float>{}, st.output_midi, st.voiced, t);
            if (wet.size() != ENGINE_BLOCK_FRAMES)
                for (std::size_t k = 0; k < wet.size(); ++k) out[k] += wet[k];
        } else {
            for (std::size_t k = 0; k < std::min<std::size_t>(ENGINE_BLOCK_FRAMES, wet.size()); ++k) out[k] += wet[k];
        }
        for (float& v : b) v = std::clamp(v, -1.0f, 1.0f);
    }

private:
    DspParams params_{};
    std::array<dsp::Biquad, 2> hpf_{};
    std::array<dsp::Biquad, DSP_EQ_BANDS> eq_{};
    dsp::Compressor compressor_;
    dsp::DeEsser deesser_;
    dsp::TuneBlock tune_;
    dsp::VoiceFx voice_;
    float gain_ = 1.0f;
};


}  // namespace bnk::engine::fast_monitor

#include "engine/dsp/mod.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/chain_guard.hpp"

namespace bnk::engine::dsp {
namespace {

// The racks exchange whole 480-frame blocks with their hosts.
constexpr std::size_t kRackBlock = 480;

std::uint64_t now_us() { return monotonic_us(); }
std::uint32_t elapsed(std::uint64_t from, std::uint64_t to) { return elapsed_us(from, to); }

void design_eq_band(Biquad& b, const engine::EqBandParams& p, float rate) {
    b.set(design_biquad(p.kind, p.frequency, p.gain, p.q, rate));
}

}  // namespace

ToneSettings tone_settings(const engine::ToneParams& p) {
    ToneSettings s;
    s.tilt_db = p.tilt_db;
    s.presence_db = p.presence_db;
    s.warmth_db = p.warmth_db;
    for (std::size_t i = 0; i < s.match_gains.size() && i < p.match_gains.size(); ++i) s.match_gains[i] = p.match_gains[i];
    s.match_on = p.match_on;
    return s;
}

EnhanceSettings enhance_settings(const engine::EnhanceParams& p) {
    return {p.exciter_amount, p.exciter_freq_hz, p.bass_amount, p.bass_freq_hz, p.exciter_on, p.bass_on};
}

CompressorSettings compressor_settings(const engine::ChainParams& p) {
    return {p.comp_threshold, p.comp_ratio, p.comp_attack, p.comp_release, p.comp_makeup, p.comp_knee};
}

DeEsserSettings deesser_settings(const engine::ChainParams& p) { return {p.deesser_frequency, p.deesser_amount}; }

MicChain::MicChain(const engine::DspParams& block)
    : enhancer_(enhance_settings(block.enhance)),
      tune_(block.tune),
      voice_(block.voice),
      speech_buf_(kBlock, 0.0f),
      cohost_bus_(kBlock, 0.0f),
      voice_free_tap_(kBlock, 0.0f),
      monitor_fx_(block.monitor),
      monitor_wet_(kBlock, 0.0f),
      tone_(tone_settings(block.tone)),
      denoiser_(),
      compressor_(compressor_settings(block.chain)),
      limiter_(block.chain.limiter_ceiling, block.chain.limiter_release),
      tap_limiter_(block.chain.limiter_ceiling, block.chain.limiter_release),
      params_(block),
      prev_trim_(db_to_gain(block.chain.trim_db)),
      deesser_(deesser_settings(block.chain)) {
    auto_gain_.init(block.chain.gain_target_db, std::max(block.chain.gain_max_db, -12.0f));
    apply_params(block, true);
}

void MicChain::apply_params(const engine::DspParams& block, bool force) {
    const engine::ChainParams& p = block.chain;
    const engine::ChainParams& o = params_.chain;
    // 1. High-pass: new coefficients, state kept.
    if (force || p.hpf_frequency != o.hpf_frequency) {
        const auto hp = design_highpass(p.hpf_frequency, filter_rate_);
        hpf_[0].set(hp[0]);
        hpf_[1].set(hp[1]);
    }
    // 2. Gate thresholds and ballistics.
    if (force || p.gate_threshold != o.gate_threshold || p.gate_attack != o.gate_attack ||
        p.gate_release != o.gate_release || p.gate_range != o.gate_range) {
        gate_.set(p.gate_threshold, p.gate_attack, p.gate_release, p.gate_range);
    }
    // 3. Auto gain target and maximum (a maximum under -12 dB is treated as -12 dB).
    if (force || p.gain_target_db != o.gain_target_db || p.gain_max_db != o.gain_max_db) {
        auto_gain_.set(p.gain_target_db, std::max(p.gain_max_db, -12.0f));
    }
    // 4. EQ: only the bands that changed, each keeping its state.
    for (std::size_t i = 0; i < eq_.size(); ++i) {
        if (force || !(block.eq[i] == params_.eq[i])) design_eq_band(eq_[i], block.eq[i], filter_rate_);
    }
    // 5. Tone shaper.
    if (force || !(block.tone == params_.tone)) tone_.apply(tone_settings(block.tone));
    // 6. Enhancer.
    if (force || !(block.enhance == params_.enhance)) enhancer_.set(enhance_settings(block.enhance));
    // 7. Compressor.
    if (force || p.comp_threshold != o.comp_threshold || p.comp_ratio != o.comp_ratio ||
        p.comp_attack != o.comp_attack || p.comp_release != o.comp_release || p.comp_makeup != o.comp_makeup ||
        p.comp_knee != o.comp_knee) {
        compressor_.set(compressor_settings(p));
    }
    // 8. De-esser.
    if (force || p.deesser_frequency != o.deesser_frequency || p.deesser_amount != o.deesser_amount) {
        deesser_.set(deesser_settings(p));
    }
    // 9. Both limiters alike.
    if (force || p.limiter_ceiling != o.limiter_ceiling || p.limiter_release != o.limiter_release) {
        limiter_.set(p.limiter_ceiling, p.limiter_release);
        tap_limiter_.set(p.limiter_ceiling, p.limiter_release);
    }
    // 10. Tune part (the tune block compares field by field itself).
    if (force || !(block.tune == params_.tune)) tune_.apply_params(block.tune);
    // 11. Voice part, with the typed speech override.
    if (force || !(block.voice == params_.voice)) {
        const engine::VoiceParams part = voice_part(block.voice);
        if (!voice_params_equal(part, voice_.params())) voice_.apply_params(part);
    }
    // 12. Monitor effects part.
    if (force || !(block.monitor == params_.monitor)) monitor_fx_.apply_params(block.monitor);
    // 13. Switching the denoiser off gives it a fresh suppressor for the next time (the
    // spare made beforehand; nothing is allocated here).
    if (!force && o.denoise_on && !p.denoise_on) denoiser_.reset();
    // Game mode's light suppressor, or back to the main one.
    if (force || p.denoise_light != o.denoise_light) denoiser_.set_light(p.denoise_light);
    // 14.
    params_ = block;
}

void MicChain::reset_state() {
    const engine::ChainParams& p = params_.chain;
    for (Biquad& b : hpf_) b.clear();
    for (Biquad& b : eq_) b.clear();
    gate_.envelope = 0.0f;
    gate_.gain = 1.0f;
    gate_.hold = 0;
    gate_.open = false;
    auto_gain_.init(p.gain_target_db, std::max(p.gain_max_db, -12.0f));
    prev_gain_ = 1.0f;
    prev_trim_ = db_to_gain(p.trim_db);
    tone_ = ChainStrip(tone_.settings());
    enhancer_ = Enhancer(enhancer_.settings());
    compressor_ = Compressor(compressor_settings(p));
    deesser_ = DeEsser(deesser_settings(p));
    limiter_ = ChainLimiter(p.limiter_ceiling, p.limiter_release);
    tap_limiter_ = ChainLimiter(p.limiter_ceiling, p.limiter_release);
    denoiser_.reset();
    tune_.reset();
    voice_.reset();
    monitor_fx_.reset();
    monitor_wet_ready_ = false;
    noise_floor_ = NoiseFloor{};
}

bool MicChain::silences_by_design() const {
    if (rack_pre_.wanted() || rack_post_.wanted()) return true;
    return voice_.plays_app_carrier();
}

engine::VoiceParams MicChain::voice_part(const engine::VoiceParams& v) const {
    engine::VoiceParams part = v;
    if (speech_voice_override_) {
        part.enabled = true;
        part.held = true;
    }
    return part;
}

void MicChain::set_speech_voice_override(bool on) {
    if (on == speech_voice_override_) return;
    speech_voice_override_ = on;
    const engine::VoiceParams part = voice_part(params_.voice);
    if (!voice_params_equal(part, voice_.params())) voice_.apply_params(part);
    if (!on && !params_.voice.enabled) voice_.reset();
}

void MicChain::process(ChainReport& report, std::span<const float> input, std::span<float> output,
                       EchoLink* echo, SpeechInsert* speech, bool muted) {
    const std::uint64_t t_start = now_us();
    // 1. Snapshot, report, counter.
    const engine::ChainParams& p = params_.chain;
    report = ChainReport{};
    report.blockIndex = block_counter_;
    ++block_counter_;
    monitor_wet_ready_ = false;
    // 2. A sample that is not a number would stay in the filters for good (a high-pass
    // whose state is not a number puts out nothing else): it comes in as silence. The
    // capture loop replaces them before any path hears them; a chain fed otherwise is
    // kept safe here too.
    const std::size_t n = std::min(input.size(), output.size());
    std::copy_n(input.begin(), n, output.begin());
    const std::span<float> block = output.first(n);
    (void)replace_non_finite(block);
    // 3. Input trim.
    const float trim = trim_gain_(p.trim_db);
    if (trim != 1.0f || prev_trim_ != 1.0f) {
        apply_gain_ramp(block, prev_trim_, trim);
        prev_trim_ = trim;
    }
    // 4. Input meters.
    float peak_in = 0.0f;
    double sum_in = 0.0;
    for (float v : block) {
        peak_in = std::max(peak_in, std::fabs(v));
        sum_in += double(v) * double(v);
    }
    const float rms_in = static_cast<float>(std::sqrt(sum_in / static_cast<double>(std::max<std::size_t>(n, 1))));
    report.peakInDb = level_db(peak_in);
    report.rmsInDb = level_db(rms_in);
    // 5. Typed speech: this block's speech into the buffer, the microphone ducked under it;
    // while it goes through the voice, the voice effects are forced on.
    bool speech_sounded = false;
    if (speech && n <= speech_buf_.size()) {
        speech_sounded = speech->process(block, std::span<float>(speech_buf_.data(), n), muted);
        set_speech_voice_override(speech->through_voice());
    }
    const bool speech_raw = speech_sounded && speech->raw();
    const auto add_speech = [&](std::span<float> into) {
        for (std::size_t k = 0; k < std::min(n, into.size()); ++k) into[k] += speech_buf_[k];
    };
    // 6. Noise floor.
    noise_floor_.update(rms_in, report.rmsInDb);
    if (noise_floor_.seeded) report.noiseFloorDb = noise_floor_.db;
    // 7. Bypass: every stage from the high-pass on keeps its state.
    if (p.bypass) {
        report.gateOpen = 1;
        report.gainDb = 0.0f;
        bool changed = false;
        if (cohost_ && n == cohost_bus_.size()) {
            const std::uint64_t tc = now_us();
            const bool bus = run_cohost_stage(*cohost_, block, cohost_bus_);
            report.cohostUs = elapsed(tc, now_us());
            if (bus)
                for (std::size_t k = 0; k < n; ++k) block[k] += cohost_bus_[k];
            changed = true;
        }
        if (speech_sounded) add_speech(block);
        if (changed || speech_sounded || (speech && speech->active())) {
            const BlockLevels lv = block_levels(block);
            report.peakOutDb = lv.peak_db;
            report.rmsOutDb = lv.rms_db;
        } else {
            report.peakOutDb = report.peakInDb;
            report.rmsOutDb = report.rmsInDb;
        }
        if (tap_on_) std::copy_n(block.data(), std::min(n, voice_free_tap_.size()), voice_free_tap_.data());
        report.totalUs = elapsed(t_start, now_us());
        return;
    }
    std::uint64_t t = now_us();
    auto lap = [&t](std::uint32_t& into) {
        const std::uint64_t t2 = now_us();
        into += elapsed(t, t2);
        t = t2;
    };
    // 8. High-pass.
    if (p.hpf_on) {
        process_series(hpf_.data(), hpf_.size(), block);
        lap(report.hpfUs);
    }
    // 9. Echo canceller hand-over: the block goes to the worker, a cancelled one comes back.
    if (echo) {
        const EchoHandoverResult r = echo_handover(*echo, block);
        report.aecInPath = 1;
        report.aecOk = r.took_output && r.live ? 1 : 0;
        lap(report.aecUs);
        if (echo->stats)
            report.aecUs += static_cast<std::uint32_t>(std::max(echo->stats->cost_us.load(std::memory_order_relaxed), 0.0f));
    }
    // 10. Denoiser.
    float prob = 0.0f;
    if (p.denoise_on) {
        prob = denoiser_.process(block, p.denoise_strength, p.voice_protect);
        lap(report.denoiseUs);
    }
    // 11. Gate.
    if (p.gate_on) {
        const GateResult g = gate_.process(block);
        report.gateReductionDb = g.reduction_db;
        report.gateOpen = g.open ? 1 : 0;
        lap(report.gateUs);
    } else {
        report.gateOpen = 1;
    }
    // 12. Levels after the gate, speech, gain.
    {
        const BlockLevels lv = block_levels(block);
        bool speech;
        if (p.denoise_on) {
            speech = prob > 0.5f && lv.rms_db > noise_floor_.db + 6.0f;
            report.speechProbability = prob;
        } else {
            speech = lv.rms_db > -55.0f && lv.rms_db > noise_floor_.db + 12.0f;
            report.speechProbability = speech ? 1.0f : 0.0f;
        }
        report.speechActive = speech ? 1 : 0;
        const float gain_db = p.auto_gain ? auto_gain_.update(lv.peak_db, lv.rms_db, speech) : p.gain_db;
        const float g = chain_gain_(gain_db);
        apply_gain_ramp(block, prev_gain_, g);
        prev_gain_ = g;
        report.gainDb = gain_db;
        lap(report.gainUs);
    }
    // 13. EQ.
    std::array<bool, 4> eq_on{};
    for (std::size_t i = 0; i < eq_.size(); ++i) eq_on[i] = params_.eq[i].enabled;
    const bool eq_ran = std::find(eq_on.begin(), eq_on.end(), true) != eq_on.end();
    if (eq_ran) {
        process_sections(eq_.data(), eq_.size(), block, eq_on.data());
        lap(report.eqUs);
    }
    // 14. Tone shaper.
    if (tone_.settings().active()) {
        tone_.process(block);
        lap(report.toneUs);
    }
    // 15. Enhancer.
    if (enhancer_.settings().exciter_active() || enhancer_.settings().bass_active()) {
        enhancer_.process(block);
        lap(report.enhancerUs);
    }
    // 16. Compressor.
    if (p.comp_on) {
        report.compressorReductionDb = compressor_.process(block);
        report.totalReductionDb += report.compressorReductionDb;
        lap(report.compressorUs);
    }
    // 17. De-esser.
    if (p.deesser_on) {
        report.deesserReductionDb = deesser_.process(block);
        report.totalReductionDb += report.deesserReductionDb;
        lap(report.deesserUs);
    }
    // 18. The co-host stage: the host with its automix gain plus the guests that go
    // through the voice; the others wait in the bus until after the voice.
    bool cohost_bus = false;
    if (cohost_ && n == cohost_bus_.size()) {
        t = now_us();
        cohost_bus = run_cohost_stage(*cohost_, block, cohost_bus_);
        lap(report.cohostUs);
    }
    // 19. The plug-in rack before the voice.
    if (n == kRackBlock && rack_pre_.wanted()) {
        t = now_us();
        rack_pre_.node->process(block);
        lap(report.racksUs);
    }
    // 20. Tune, harmony and doubler (also while their tails still sound), or the tracker alone.
    const engine::TuneParams& tp = params_.tune;
    bool tune_added = false;
    if (tp.enabled || tp.harmony_active || tp.doubler.enabled || tune_.tails_sounding()) {
        report.tuneStatus = tune_.process(block.data(), n);
        tune_added = !tune_.wet().empty();
        lap(report.tuneUs);
    } else if (tp.tuner || tp.vocoder_follow) {
        report.tuneStatus = tune_.track_block(block.data(), n);
        lap(report.tuneUs);
    }
    // 21. Typed speech that is not raw goes through the voice effects. Each stage that ran
    // since the gain ended with its lap: `t` is now, without another clock read.
    const std::uint64_t t_voice = t;
    if (speech_sounded && !speech_raw) add_speech(block);
    // 22. The voice block runs while on, forced on, or still fading out; the tap takes
    // the voice before it.
    const std::span<const float> added = tune_added ? tune_.wet() : std::span<const float>{};
    const bool voice_runs = params_.voice.enabled || speech_voice_override_ || voice_.wet_mix() > 0.0f;
    bool tap_filled = false;
    if (voice_runs && n == VoiceFx::kBlock) {
        if (tap_on_ && voice_free_tap_.size() == n) {
            std::copy_n(block.data(), n, voice_free_tap_.data());
            for (std::size_t k = 0; k < std::min(n, added.size()); ++k) voice_free_tap_[k] += added[k];
            if (cohost_bus)
                for (std::size_t k = 0; k < n; ++k) voice_free_tap_[k] += cohost_bus_[k];
            tap_filled = true;
        }
        const bool whole = added.size() == n;
        voice_.process(block, whole ? added : std::span<const float>{}, report.tuneStatus.output_midi,
                       report.tuneStatus.voiced, report.voiceTimings);
        if (!whole)
            for (std::size_t k = 0; k < std::min(n, added.size()); ++k) block[k] += added[k];
        report.neuralSupplied = voice_.neural_supplied() ? 1 : 0;
    } else {
        for (std::size_t k = 0; k < std::min(n, added.size()); ++k) block[k] += added[k];
    }
    // 23. The co-host bus, after the voice.
    if (cohost_bus)
        for (std::size_t k = 0; k < n; ++k) block[k] += cohost_bus_[k];
    // 24. Raw typed speech, after the voice effects (and into the tap taken before them).
    if (speech_raw) {
        add_speech(block);
        if (tap_filled) add_speech(std::span<float>(voice_free_tap_.data(), n));
    }
    t = now_us();
    report.voiceUs = elapsed(t_voice, t);
    // 25. Monitor effects for the recorded feeds ("record", "everything"), or their tail.
    {
        const engine::MonitorFxParams& mp = params_.monitor;
        const bool run = mp.enabled && (mp.reverb_on || mp.delay_on) && (mp.wet_to == 1 || mp.wet_to == 2);
        if (run || monitor_fx_.active()) {
            monitor_wet_ready_ = monitor_fx_.process(block.data(), n, run, monitor_wet_.data(), monitor_wet_.size());
            if (monitor_wet_ready_ && mp.wet_to == 2) {
                for (std::size_t k = 0; k < std::min(n, monitor_wet_.size()); ++k) block[k] += monitor_wet_[k];
            }
            lap(report.monitorFxUs);
        }
    }
    // 26. The plug-in rack after the chain.
    if (n == kRackBlock && rack_post_.wanted()) {
        t = now_us();
        rack_post_.node->process(block);
        lap(report.racksUs);
    }
    // 27. Limiter, on the tap too when it was taken before the voice block.
    if (p.limiter_on) {
        report.limiterReductionDb = limiter_.process(block);
        report.totalReductionDb += report.limiterReductionDb;
        if (tap_filled) (void)tap_limiter_.process(std::span<float>(voice_free_tap_.data(), n));
    }
    // 28. Without the voice block the tap is the final block.
    if (tap_on_ && !tap_filled) std::copy_n(block.data(), std::min(n, voice_free_tap_.size()), voice_free_tap_.data());
    if (p.limiter_on || tap_on_) lap(report.limiterUs);
    // 29. Output meters.
    const BlockLevels out = block_levels(block);
    report.peakOutDb = out.peak_db;
    report.rmsOutDb = out.rms_db;
    report.totalUs = elapsed(t_start, now_us());
}

}  // namespace bnk::engine::dsp

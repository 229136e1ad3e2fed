/*
 * Runs a mono feedback echo over a ring buffer, with one tap that crossfades to its new place when
 * the delay changes. What the tap reads goes out unfiltered, while a copy passes a one-pole
 * low-pass and a 120 Hz high-pass on its way back into the buffer, so the first repeat is plain
 * and each later one is filtered once more. The sample path and the run path share the write
 * position and filter states. The processing here returns the delayed signal alone; the mix is
 * only given its target.
 */
#include "engine/dsp/delay_line.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bnk::engine::dsp {

namespace {
constexpr std::size_t kMask = DelayLine::kSize - 1;
inline float flush(float v) { return std::fabs(v) < 1e-24f ? 0.0f : v; }
}  // namespace

float echo_division_beats(std::uint8_t division) {
    switch (division) {
        case 0: return 1.0f;
        case 2: return 0.75f;
        case 3: return 1.0f / 3.0f;
        case 4: return 0.25f;
        default: return 0.5f;
    }
}

// At 120 BPM with the default division, 60 / 120 × 0.5 × 48000 gives 12000 samples.
std::int64_t echo_tempo_delay(float tempo_bpm, std::uint8_t division) {
    const double tempo = std::clamp(static_cast<double>(tempo_bpm), 40.0, 240.0);
    const double samples = 60.0 / tempo * static_cast<double>(echo_division_beats(division)) * 48000.0;
    const auto d = static_cast<std::int64_t>(std::llround(samples));
    return std::clamp<std::int64_t>(d, 1, DelayLine::kMaxDelay);
}

DelayLine::DelayLine(float feedback, float tone_hz, float mix, float tempo_bpm, std::uint8_t division)
    : buffer_(kSize, 0.0f) {
    const std::int64_t d = echo_tempo_delay(tempo_bpm, division);
    // Both taps are set before set_params compares the delay with the target, so a new line starts
    // without a fade.
    current_ = target_ = d;
    mix_.jump(std::clamp(mix, 0.0f, 1.0f));
    set_params(feedback, tone_hz, mix, d);
}

void DelayLine::set_params(float feedback, float tone_hz, float mix, std::int64_t delay_samples) {
    feedback_ = std::clamp(feedback, 0.0f, 0.9f);
    mix_.set_target(std::clamp(mix, 0.0f, 1.0f));
    const float fc = std::clamp(tone_hz, 500.0f, std::min(0.45f * kSampleRate, 12000.0f));
    tone_coeff_ = 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * fc / kSampleRate);

    // High-pass at 120 Hz, Q 0.7071068.
    const double w = 2.0 * std::numbers::pi * 120.0 / static_cast<double>(kSampleRate);
    const double alpha = std::sin(w) / (2.0 * 0.7071068);
    const double cw = std::cos(w);
    const double a0 = 1.0 + alpha;
    hb0_ = static_cast<float>((1.0 + cw) / 2.0 / a0);
    hb1_ = static_cast<float>(-(1.0 + cw) / a0);
    hb2_ = hb0_;
    ha1_ = static_cast<float>(-2.0 * cw / a0);
    ha2_ = static_cast<float>((1.0 - alpha) / a0);

    const std::int64_t d = std::clamp<std::int64_t>(delay_samples, 1, kMaxDelay);
    if (d != target_) {
        // A change in mid-fade starts the new fade from the tap the old one was heading for.
        if (fade_ > 0) current_ = target_;
        target_ = d;
        fade_ = std::max<std::uint32_t>(kFadeLength, 1);
    }
}

float DelayLine::process_sample(float x) {
    dirty_ = true;
    float y;
    const std::size_t w = write_;
    if (fade_ > 0) {
        // The unsigned subtraction may wrap below zero; the mask brings it back into the ring,
        // which needs kSize to be a power of two.
        const float a = buffer_[(w - static_cast<std::size_t>(current_)) & kMask];
        const float b = buffer_[(w - static_cast<std::size_t>(target_)) & kMask];
        const float k = 1.0f - static_cast<float>(fade_) / static_cast<float>(kFadeLength);
        y = k * b + (1.0f - k) * a;
        if (--fade_ == 0) current_ = target_;
    } else {
        y = buffer_[(w - static_cast<std::size_t>(current_)) & kMask];
    }
    tone_state_ += (y - tone_state_) * tone_coeff_;
    const float hx = tone_state_;
    const float h = hb0_ * hx + hs1_;
    hs1_ = flush(hb1_ * hx - ha1_ * h + hs2_);
    hs2_ = flush(hb2_ * hx - ha2_ * h);
    buffer_[w] = x + h * feedback_;
    write_ = (w + 1) & kMask;
    return y;
}

// A run carries the current tap only, so it must not begin while a fade is pending.
DelayLine::Run DelayLine::begin_run() {
    dirty_ = true;
    return Run{buffer_.data(), write_, static_cast<std::size_t>(current_), tone_state_, hs1_, hs2_,
               tone_coeff_, feedback_, hb0_, hb1_, hb2_, ha1_, ha2_};
}

void DelayLine::end_run(const Run& run) {
    write_ = run.write;
    tone_state_ = run.tone;
    hs1_ = run.s1;
    hs2_ = run.s2;
}

void DelayLine::process_block(const float* in, float* out, std::size_t n) {
    if (n == 0) return;
    std::size_t k = 0;
    // Fading samples need both taps and go one by one; the rest of the block takes the run.
    for (; k < n && fade_ > 0; ++k) out[k] = process_sample(in[k]);
    if (k == n) return;
    Run run = begin_run();
    for (; k < n; ++k) {
        const float x = in[k];
        const float y = run.tap();
        run.feed(x, y);
        out[k] = y;
    }
    end_run(run);
}

// A pending fade is dropped even when the buffer needs no wiping.
void DelayLine::clear() {
    current_ = target_;
    fade_ = 0;
    if (!dirty_) return;  // nothing written since the last clear: still all zeros
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    tone_state_ = 0.0f;
    hs1_ = hs2_ = 0.0f;
    dirty_ = false;
}

}  // namespace bnk::engine::dsp

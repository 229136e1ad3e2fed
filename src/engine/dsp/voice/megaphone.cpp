/*
 * Band-limits a voice block with cascaded biquads, drives it through tanh and blends the result
 * with the untouched input, all in place. For both classes set_params changes filter corners or
 * room at once but only sets targets for drive and mix; process then moves those two ramps on by
 * one step per sample. The constructors jump the ramps to their targets, so a new stage starts at
 * its settings instead of gliding in.
 */
#include "engine/dsp/voice/megaphone.hpp"

#include <algorithm>
#include <cmath>

namespace bnk::engine::dsp {

namespace {

// The two Q values of a fourth-order Butterworth as two sections.
constexpr float kQ1 = 0.5411961f;
constexpr float kQ2 = 1.306563f;
constexpr auto kHighPass = static_cast<std::uint8_t>(BiquadKind::HighPass);
constexpr auto kLowPass = static_cast<std::uint8_t>(BiquadKind::LowPass);
constexpr auto kBell = static_cast<std::uint8_t>(BiquadKind::Bell);
constexpr float kBias = 0.25f;
constexpr float kBiasOut = 0.24491866f;  // tanh(0.25): silence stays silent

// Decibels to linear gain: 20 dB gives 10, and the clamp keeps the result from 1 up to about 251,
// so drive never attenuates.
float drive_gain(float db) { return std::pow(10.0f, std::clamp(db, 0.0f, 48.0f) / 20.0f); }

}  // namespace

Radio::Radio(float low_hz, float high_hz, float drive_db, float mix) {
    set_params(low_hz, high_hz, drive_db, mix);
    drive_.jump(drive_.target);
    mix_.jump(mix_.target);
}

void Radio::set_params(float low_hz, float high_hz, float drive_db, float mix) {
    low_ = std::clamp(low_hz, 20.0f, 21600.0f);
    // The upper corner stays at least 10 Hz above the lower one, so the band cannot invert: low
    // 5000 with high 3000 gives 5010. The limit of 21600 on the lower corner keeps this clamp's
    // bounds in order.
    high_ = std::clamp(high_hz, low_ + 10.0f, 23520.0f);
    sections_[0].set(design_biquad(kHighPass, low_, 0.0f, kQ1, kSampleRate));
    sections_[1].set(design_biquad(kHighPass, low_, 0.0f, kQ2, kSampleRate));
    sections_[2].set(design_biquad(kLowPass, high_, 0.0f, kQ1, kSampleRate));
    sections_[3].set(design_biquad(kLowPass, high_, 0.0f, kQ2, kSampleRate));
    drive_.set_target(drive_gain(drive_db));
    mix_.set_target(std::clamp(mix, 0.0f, 1.0f));
}

void Radio::process(std::span<float> block) {
    // The filters run on a local copy, so their state must be written back after the loop or the
    // next block would start from stale state.
    auto s = sections_;
    for (float& v : block) {
        const float x = v;
        float y = x;
        for (auto& b : s) y = b.tick(y);
        const float d = drive_.next();
        const float m = mix_.next();
        v = std::tanh(y * d) * m + (1.0f - m) * x;
    }
    sections_ = s;
}

void Radio::clear() {
    for (auto& b : sections_) b.clear();
}

Megaphone::Megaphone(float drive_db, float room, float mix) {
    sections_[0].set(design_biquad(kHighPass, 550.0f, 0.0f, kQ1, kSampleRate));
    sections_[1].set(design_biquad(kHighPass, 550.0f, 0.0f, kQ2, kSampleRate));
    sections_[2].set(design_biquad(kLowPass, 3800.0f, 0.0f, kQ1, kSampleRate));
    sections_[3].set(design_biquad(kLowPass, 3800.0f, 0.0f, kQ2, kSampleRate));
    sections_[4].set(design_biquad(kBell, 1800.0f, 8.0f, 1.2f, kSampleRate));
    set_params(drive_db, room, mix);
    drive_.jump(drive_.target);
    mix_.jump(mix_.target);
}

void Megaphone::set_params(float drive_db, float room, float mix) {
    drive_.set_target(drive_gain(drive_db));
    room_ = std::clamp(room, 0.0f, 1.0f);
    mix_.set_target(std::clamp(mix, 0.0f, 1.0f));
}

void Megaphone::process(std::span<float> block) {
    // Masking wraps the index only because kHistory is a power of two. It also covers the unsigned
    // underflow below: at i = 0, i - 293 becomes slot 731.
    constexpr std::size_t kMask = kHistory - 1;
    constexpr float kLevel = 0.8f;
    auto s = sections_;
    const float room = room_;
    // Makes up for the level the reflections add; room 0.5 scales the wet signal by 1 / 1.3, about
    // 0.77.
    const float divide = 1.0f / (0.6f * room + 1.0f);
    for (float& v : block) {
        const float x = v;
        float y = x;
        for (auto& b : s) y = b.tick(y);
        const float d = drive_.next();
        // The bias makes the two half waves saturate differently: before kLevel, a driven input of
        // +1 gives about 0.60 and -1 about -0.88.
        float w = (std::tanh(y * d + kBias) - kBiasOut) * kLevel;
        const std::size_t i = index_;
        // Stored before the reflections are added, so they do not feed back, and stored even at
        // room 0, so raising room later finds real past samples.
        history_[i] = w;
        if (room > 0.0f) {
            w += room * (0.5f * history_[(i - 293) & kMask] + 0.35f * history_[(i - 466) & kMask] +
                         0.22f * history_[(i - 686) & kMask]);
        }
        index_ = (i + 1) & kMask;
        const float m = mix_.next();
        v = w * m * divide + (1.0f - m) * x;
    }
    sections_ = s;
}

// Drops filter state and reflections but leaves the settings and the drive and mix ramps where
// they are.
void Megaphone::clear() {
    for (auto& b : sections_) b.clear();
    history_.fill(0.0f);
    index_ = 0;
}

}  // namespace bnk::engine::dsp

/*
 * Maps the tone settings onto one gain for each entry of a fixed filter table and filters blocks
 * in place. design() works from its arguments alone. apply() loads its result into the live
 * sections and keeps the gains, which process() reads to choose the sections that run.
 */
#include "engine/dsp/tone.hpp"

#include <algorithm>

namespace bnk::engine::dsp {
namespace {

struct SectionShape {
    BiquadKind kind;
    float freq;
    float q;
};

// design() relies on this order: entries 0 and 1 take the tilt, 2 warmth, 3 presence, and 4 to 16
// the match gains in turn.
constexpr std::array<SectionShape, kToneSections> kSections{{
    {BiquadKind::LowShelf, 300.0f, 0.5f},
    {BiquadKind::HighShelf, 3000.0f, 0.5f},
    {BiquadKind::Bell, 200.0f, 0.7f},
    {BiquadKind::Bell, 3500.0f, 0.9f},
    {BiquadKind::LowShelf, 63.0f, 0.7f},
    {BiquadKind::Bell, 80.0f, 1.4f},
    {BiquadKind::Bell, 125.0f, 1.4f},
    {BiquadKind::Bell, 200.0f, 1.4f},
    {BiquadKind::Bell, 315.0f, 1.4f},
    {BiquadKind::Bell, 500.0f, 1.4f},
    {BiquadKind::Bell, 800.0f, 1.4f},
    {BiquadKind::Bell, 1250.0f, 1.4f},
    {BiquadKind::Bell, 2000.0f, 1.4f},
    {BiquadKind::Bell, 3150.0f, 1.4f},
    {BiquadKind::Bell, 5000.0f, 1.4f},
    {BiquadKind::Bell, 8000.0f, 1.4f},
    {BiquadKind::HighShelf, 10000.0f, 0.7f},
}};

}  // namespace

bool ToneSettings::active() const {
    if (tilt_db != 0.0f || presence_db != 0.0f || warmth_db != 0.0f) return true;
    if (!match_on) return false;
    return std::any_of(match_gains.begin(), match_gains.end(), [](float g) { return g != 0.0f; });
}

ChainStrip::ChainStrip(const ToneSettings& s) { apply(s); }

ToneDesign ChainStrip::design(const ToneSettings& s, float sample_rate) {
    ToneDesign d;
    // The two shelves split the tilt: 6 dB gives -3 dB on the lows and +3 dB on the highs.
    d.gains[0] = -s.tilt_db / 2.0f;
    d.gains[1] = s.tilt_db / 2.0f;
    d.gains[2] = s.warmth_db;
    d.gains[3] = s.presence_db;
    for (std::size_t i = 0; i < kMatchBands; ++i) d.gains[4 + i] = s.match_on ? s.match_gains[i] : 0.0f;
    for (std::size_t i = 0; i < kToneSections; ++i) {
        const SectionShape& shape = kSections[i];
        // Keeps the frequency below half the sample rate: at 16 kHz the 10 kHz shelf moves to 7984
        // Hz.
        const float f = std::min(shape.freq, 0.499f * sample_rate);
        d.sections[i] = design_biquad(static_cast<std::uint8_t>(shape.kind), f, d.gains[i], shape.q, sample_rate);
    }
    return d;
}

void ChainStrip::apply(const ToneSettings& s) {
    const ToneDesign d = design(s, sample_rate_);
    for (std::size_t i = 0; i < kToneSections; ++i) {
        // A skipped section's state dates from older audio. The test needs the old gain, so gains_
        // is overwritten last.
        if (gains_[i] == 0.0f && d.gains[i] != 0.0f) sections_[i].clear();
        sections_[i].set(d.sections[i]);
        gains_[i] = d.gains[i];
    }
    settings_ = s;
}

void ChainStrip::process(std::span<float> block) {
    std::array<bool, kToneSections> on;
    for (std::size_t i = 0; i < kToneSections; ++i) on[i] = gains_[i] != 0.0f;
    process_sections(sections_.data(), kToneSections, block, on.data());
}

}  // namespace bnk::engine::dsp

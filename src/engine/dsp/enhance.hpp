#pragma once
// Harmonic enhancer: an exciter (even harmonics of the band above a frequency, 2x
// oversampled) and a bass enhancer (harmonics of the band below a frequency). Each path
// adds a wet signal; the dry signal is never attenuated.
#include <array>
#include <cstdint>
#include <span>

#include "engine/dsp/biquad.hpp"

namespace bnk::engine::dsp {

struct EnhanceSettings {
    float exciter_amount = 0.0f;
    float exciter_freq = 4000.0f;
    float bass_amount = 0.0f;
    float bass_freq = 100.0f;
    bool exciter_enabled = false;
    bool bass_enabled = false;
    bool operator==(const EnhanceSettings&) const = default;

    bool exciter_active() const { return exciter_enabled && exciter_amount > 0.0f; }
    bool bass_active() const { return bass_enabled && bass_amount > 0.0f; }
};

// 31-tap half-band FIR (windowed sinc at a quarter of the rate) with its ring.
struct HalfBand {
    std::uint32_t index = 0;
    std::array<float, 31> coeffs{};
    // Ring kept twice in a row so a 31-tap sum never wraps.
    std::array<float, 62> ring{};

    HalfBand();
    void write(float v) {
        ring[index] = v;
        ring[index + 31] = v;
    }
    // Sum over j of coeff[j] × ring[index - j]. The taps at even distances from the centre
    // are exact zeros and are skipped.
    float sum() const;
    void advance() { index = index == 30 ? 0 : index + 1; }
    void clear() {
        ring.fill(0.0f);
        index = 0;
    }
};

class Enhancer {
public:
    explicit Enhancer(const EnhanceSettings& s = {});
    void set(const EnhanceSettings& s);
    // First min(length, 480) samples in place.
    void process(std::span<float> block);
    const EnhanceSettings& settings() const { return settings_; }

private:
    std::array<float, 480> wet_{};
    std::array<Biquad, 2> exc_in_{};
    std::array<Biquad, 2> exc_out_{};
    HalfBand up_{};
    HalfBand down_{};
    std::array<Biquad, 2> bass_in_{};
    EnhanceSettings settings_{};
    float sample_rate_ = 48000.0f;
    float level_coeff_ = 0.0026007891f;  // 8 ms
    float exc_ms_ = 0.0f;
    Biquad bass_out_hp_{};
    Biquad bass_out_lp_{};
    float bass_ms_ = 0.0f;
};

}  // namespace bnk::engine::dsp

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

// 31-tap half-band FIR (windowed sinc at a quarter of the rate). The taps at even
// distances from the centre tap 15 are exact zeros.
struct HalfBand {
    std::array<float, 31> coeffs{};
    HalfBand();
};

class Enhancer {
public:
    explicit Enhancer(const EnhanceSettings& s = {});
    void set(const EnhanceSettings& s);
    // First min(length, 480) samples in place.
    void process(std::span<float> block);
    const EnhanceSettings& settings() const { return settings_; }

    // The exciter in its three parts, for a caller that runs the exciter's filters itself
    // (in cascades with filters of its own; their states stay here), on blocks of at most
    // 480 samples: the block through the input filters is the band; the band's harmonics
    // into `wet`, which then goes through the output filters and is added to the block.
    std::array<Biquad, 2>& exciter_input() { return exc_in_; }
    std::array<Biquad, 2>& exciter_output() { return exc_out_; }
    void exciter_wet(std::span<const float> band, float* wet);
    void add_exciter_wet(std::span<float> block, const float* wet) const;

private:
    void clear_exciter_history();

    std::array<float, 480> wet_{};
    std::array<Biquad, 2> exc_in_{};
    std::array<Biquad, 2> exc_out_{};
    HalfBand half_{};
    // The exciter's 2x oversampling as block passes. Each history holds the values before
    // the block, then the block: normalised input v (15 before), shaped even upsampled
    // points (15 before) and shaped odd points (8 before).
    std::array<float, 15 + 480> v_{};
    std::array<float, 15 + 480> even_{};
    std::array<float, 8 + 480> odd_{};
    std::array<float, 480> level_{};
    std::array<float, 480> band_{};
    std::array<Biquad, 2> bass_in_{};
    EnhanceSettings settings_{};
    float sample_rate_ = 48000.0f;
    float level_coeff_ = 0.0026007891f;  // 8 ms
    float exc_ms_ = 0.0f;
    std::array<Biquad, 2> bass_out_{};  // high-pass, then low-pass
    float bass_ms_ = 0.0f;
};

}  // namespace bnk::engine::dsp

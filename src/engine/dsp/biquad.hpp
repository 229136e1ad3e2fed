#pragma once
// Second-order sections (transposed direct form II) and their designers, shared by the
// microphone chain, the tone shaper and the speakers chain.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/dsp/common.hpp"

namespace bnk::engine::dsp {

// Coefficients normalised so that a0 = 1.
struct BiquadCoeffs {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    bool operator==(const BiquadCoeffs&) const = default;
};

struct Biquad {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float s1 = 0.0f, s2 = 0.0f;

    // New coefficients; the state goes on as it is.
    void set(const BiquadCoeffs& c) {
        b0 = c.b0; b1 = c.b1; b2 = c.b2; a1 = c.a1; a2 = c.a2;
    }
    BiquadCoeffs coeffs() const { return {b0, b1, b2, a1, a2}; }
    void clear() { s1 = 0.0f; s2 = 0.0f; }

    float tick(float x) {
        const float y = b0 * x + s1;
        s1 = flush_state(b1 * x - a1 * y + s2);
        s2 = flush_state(b2 * x - a2 * y);
        return y;
    }
    void process(std::span<float> block) {
        float z1 = s1, z2 = s2;
        for (float& v : block) {
            const float x = v;
            const float y = b0 * x + z1;
            z1 = flush_state(b1 * x - a1 * y + z2);
            z2 = flush_state(b2 * x - a2 * y);
            v = y;
        }
        s1 = z1;
        s2 = z2;
    }
};

// Sections in series over a block, each keeping its own state: the same values (within
// float rounding) as running each section over the block in turn. Several sections run
// at once in vector lanes, each lane one sample behind the one before it. With `on`, only
// the sections whose flag is set run.
void process_sections(Biquad* sections, std::size_t count, std::span<float> block, const bool* on = nullptr);

// The same for sections held anywhere, in the order listed.
void process_section_list(Biquad* const* sections, std::size_t count, std::span<float> block);

// The same, and the signal after the first `tap_after` sections (0: the input) copied into
// `tap` (as long as the block) on the way.
void process_section_list_tapped(Biquad* const* sections, std::size_t count, std::span<float> block,
                                 std::size_t tap_after, float* tap);

// Two cascades at once in one bank of lanes: `a` over `block`, tapped as above (after at
// least one section), and `b` over `other`, a block of the same length. The same values as
// running each on its own.
void process_section_lists_paired(Biquad* const* a, std::size_t na, std::span<float> block, std::size_t tap_after,
                                  float* tap, Biquad* const* b, std::size_t nb, float* other);

inline void process_series(Biquad* sections, std::size_t count, std::span<float> block) {
    process_sections(sections, count, block);
}

// Kind indexes of design_biquad.
enum class BiquadKind : std::uint8_t { Bell = 0, LowShelf = 1, HighShelf = 2, LowPass = 3, HighPass = 4, Notch = 5 };

// RBJ designs. Frequency clamped to [1, 0.499 × rate], q raised to at least 0.05; the
// gain is ignored by low-pass, high-pass and notch; an unknown kind designs a bell.
BiquadCoeffs design_biquad(std::uint8_t kind, float freq_hz, float gain_db, float q, float sample_rate);

// Fourth-order Butterworth high-pass as two sections, the lower-Q one first.
std::array<BiquadCoeffs, 2> design_highpass(float freq_hz, float sample_rate);

// Magnitude response in dB of a section at a frequency (for tests and displays).
double biquad_response_db(const BiquadCoeffs& c, double freq_hz, double sample_rate);

}  // namespace bnk::engine::dsp

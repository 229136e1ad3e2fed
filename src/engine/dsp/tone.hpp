#pragma once
// Tone shaper: seventeen fixed-frequency sections realising tilt, warmth, presence and the
// thirteen-band tone match curve. A section whose gain is exactly 0 dB does not run.
#include <array>
#include <cstdint>
#include <span>

#include "engine/dsp/biquad.hpp"

namespace bnk::engine::dsp {

inline constexpr std::size_t kToneSections = 17;
inline constexpr std::size_t kMatchBands = 13;

struct ToneSettings {
    float tilt_db = 0.0f;
    float presence_db = 0.0f;
    float warmth_db = 0.0f;
    std::array<float, kMatchBands> match_gains{};  // dB, already times the match amount
    bool match_on = false;
    bool operator==(const ToneSettings&) const = default;

    // Whether running the shaper would change anything.
    bool active() const;
};

struct ToneDesign {
    std::array<BiquadCoeffs, kToneSections> sections{};
    std::array<float, kToneSections> gains{};
};

class ChainStrip {
public:
    explicit ChainStrip(const ToneSettings& s = {});
    static ToneDesign design(const ToneSettings& s, float sample_rate);
    // Takes a new design: a section that was off (gain 0) and turns on starts from a
    // cleared state; every other section keeps its state.
    void apply(const ToneSettings& s);
    void process(std::span<float> block);

    const ToneSettings& settings() const { return settings_; }
    const std::array<Biquad, kToneSections>& sections() const { return sections_; }
    const std::array<float, kToneSections>& gains() const { return gains_; }

private:
    float sample_rate_ = 48000.0f;
    std::array<Biquad, kToneSections> sections_{};
    std::array<float, kToneSections> gains_{};
    ToneSettings settings_{};
};

}  // namespace bnk::engine::dsp

#pragma once
// Centre cancel: a bin is voice where both channels carry nearly the same signal, inside
// the vocal band (75 Hz .. 14 kHz with one-octave slopes); the mask is each channel's
// share along the common component. Needs no model file and never fails.
#include <array>

#include "engine/dsp/karaoke/stem_model.hpp"

namespace bnk::engine::dsp::karaoke {

inline constexpr std::size_t kCentreBins = 2049;

// The band weight of bin i of a 4096-point transform at 48 kHz.
float centre_weight(std::size_t bin);

class CentreModel final : public StemModel {
public:
    CentreModel();
    std::string name() const override { return "center"; }
    std::size_t frames_per_call() const override { return 1; }
    std::size_t lookahead() const override { return 0; }
    std::size_t context() const override { return 0; }
    Status process(const SpectrumWindow& window, std::span<float> masks) override;
    StemGeometry geometry() const override { return {4096, 1024}; }

private:
    std::array<float, kCentreBins> weights_{};
};

}  // namespace bnk::engine::dsp::karaoke

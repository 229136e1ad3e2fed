#pragma once
// Mastering's loudness readings; the meter itself is the engine's (engine/dsp/loudness),
// the one the live meters use too.
#include <optional>

#include "engine/dsp/loudness.hpp"

namespace bnk::takes {

using engine::dsp::R128Meter;

// A measurement of a whole signal: integrated loudness (when finite and above -70 LUFS),
// true peak in dBTP, loudness range and sample peak.
struct LoudnessReading {
    std::optional<float> lufs;
    float truePeakDb = -100.0f;
    std::optional<float> lra;
    float samplePeakDb = -100.0f;
};

}  // namespace bnk::takes

#pragma once
// A sound's overview for the pages: the lowest and highest sample of each of a fixed
// number of equal stretches, worked out once when the sound is made or loaded (never on
// an audio thread), so a page draws it without the samples.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace bnk::engine {

inline constexpr std::size_t kWaveformPairs = 64;

// min0, max0, min1, max1, ...: kWaveformPairs pairs within -1..1, to 1/1000 (enough to
// draw and short as text). A stretch past the end of a short sound is 0, 0; samples that
// are not numbers are left out.
inline std::vector<float> waveform_pairs(std::span<const float> samples) {
    std::vector<float> out(kWaveformPairs * 2, 0.0f);
    const std::size_t n = samples.size();
    const auto rounded = [](float v) { return std::round(std::clamp(v, -1.0f, 1.0f) * 1000.0f) / 1000.0f; };
    for (std::size_t i = 0; i < kWaveformPairs; ++i) {
        const std::size_t from = n * i / kWaveformPairs;
        const std::size_t to = n * (i + 1) / kWaveformPairs;
        float lo = 0.0f, hi = 0.0f;
        for (std::size_t k = from; k < to; ++k) {
            const float x = samples[k];
            if (!std::isfinite(x)) continue;
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        out[2 * i] = rounded(lo);
        out[2 * i + 1] = rounded(hi);
    }
    return out;
}

}  // namespace bnk::engine

#pragma once
// A sound's overview for the pages: the lowest and highest sample of each of a fixed
// number of equal stretches, worked out once when the sound is made or loaded (never on
// an audio thread), so a page draws it without the samples.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bnk::engine {

inline constexpr std::size_t kWaveformPairs = 64;

// min0, max0, min1, max1, ...: kWaveformPairs pairs in thousandths of full scale
// (-1000..1000: enough to draw, and short as text). A stretch past the end of a short
// sound is 0, 0; samples that are not numbers are left out.
inline std::vector<std::int16_t> waveform_pairs(std::span<const float> samples) {
    std::vector<std::int16_t> out(kWaveformPairs * 2, 0);
    const std::size_t n = samples.size();
    const auto thousandths = [](float v) {
        return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 1000.0f));
    };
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
        out[2 * i] = thousandths(lo);
        out[2 * i + 1] = thousandths(hi);
    }
    return out;
}

// The pairs as a JSON list of numbers, for either of the JSON writers.
template <class W>
void write_waveform(W& w, const std::vector<std::int16_t>& pairs) {
    w.begin_array();
    for (std::int16_t v : pairs) w.i64(v);
    w.end_array();
}

}  // namespace bnk::engine

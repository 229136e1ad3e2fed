#pragma once
// Where a frame can be repeated or left out with the least to hear: the quietest frame of
// interleaved audio (the sum of its channels' magnitudes), never the first or the last,
// which meet the audio on either side. Real-time safe.
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace bnk::rt {

// `frames` interleaved frames of `ch` channels; 0 where there are fewer than three.
inline std::size_t quietest_frame(const float* samples, std::size_t frames, std::uint32_t ch) {
    if (frames < 3) return 0;
    std::size_t best = 1;
    float best_level = INFINITY;
    for (std::size_t i = 1; i + 1 < frames; ++i) {
        float level = 0.0f;
        for (std::uint32_t c = 0; c < ch; ++c) level += std::fabs(samples[i * ch + c]);
        if (level < best_level) {
            best_level = level;
            best = i;
        }
    }
    return best;
}

}  // namespace bnk::rt

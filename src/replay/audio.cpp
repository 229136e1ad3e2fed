/*
 * Sums interleaved sources into one stereo buffer and returns its peak, which may exceed 1.0
 * because nothing is clipped.
 */
#include "replay/audio.hpp"

#include <algorithm>
#include <cmath>

namespace bnk::replay {

float replay_mix_sources(std::span<const MixSource> sources, std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    const std::size_t frames = out.size() / 2;
    for (const auto& s : sources) {
        const std::size_t ch = s.channels == 0 ? 1 : s.channels;
        // Whole frames only: 10 samples of 4 channels give 2 frames. A longer source is cut to the
        // output's length.
        const std::size_t n = std::min(frames, s.samples.size() / ch);
        const float* in = s.samples.data();
        if (ch == 1) {
            for (std::size_t f = 0; f < n; ++f) {
                out[2 * f] += in[f];
                out[2 * f + 1] += in[f];
            }
        } else {
            // Channels after the second are left out.
            for (std::size_t f = 0; f < n; ++f) {
                out[2 * f] += in[f * ch];
                out[2 * f + 1] += in[f * ch + 1];
            }
        }
    }
    float peak = 0.0f;
    for (float v : out)
        if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
    return peak;
}

}  // namespace bnk::replay

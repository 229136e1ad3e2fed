#pragma once
// The stereo mix of a saved replay.
#include <cstdint>
#include <span>
#include <vector>

namespace bnk::replay {

struct MixSource {
    std::span<const float> samples;
    std::uint32_t channels = 1;  // 0 counts as 1; a mono source goes to both sides
};

// Zeroes `out` (interleaved stereo) and adds every source without gain; the largest
// absolute sample of the result (NaN skipped).
float replay_mix_sources(std::span<const MixSource> sources, std::span<float> out);

}  // namespace bnk::replay

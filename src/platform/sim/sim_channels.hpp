#pragma once
// Channel mapping shared by the simulated machine's streams and signal sources.
#include <cstdint>

namespace bnk::platform::sim {

// Channel `d` of a frame taken from a frame with `sc` channels: mono is copied to every
// channel, missing channels are silent.
inline float map_channel(const float* src, std::uint32_t sc, std::uint32_t d) {
    if (sc == 1) return src[0];
    return d < sc ? src[d] : 0.0f;
}

}  // namespace bnk::platform::sim

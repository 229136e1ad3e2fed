#pragma once
// The song encoder's dither: float samples to 16-bit with triangular dither from one
// xorshift generator carried across the whole song.
#include <cstdint>

namespace bnk::sing {

struct SongDither {
    std::uint32_t state = 0x9E3779B9u;
    // round(u1·2⁻³² − u2·2⁻³² + x·32767), clamped to the 16-bit range.
    std::int16_t sample(float x);
};

}  // namespace bnk::sing

#pragma once
// The space step: an echo on a note length of the song's tempo (a short slap-back
// without one), then a reverb, over the shaped vocal lengthened by a tail to ring out.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sing/render/presets.hpp"

namespace bnk::sing::render {

inline constexpr std::int64_t kSlapBack = 5280;  // 110 ms

struct SpaceResult {
    std::vector<float> samples;  // the input plus (1 + decay) s of tail
    std::string echo;            // "1/8 at 120 BPM" or "a short slap-back"
    float reverbMix = 0.0f;
    float reverbDecayS = 0.0f;
    float echoMix = 0.0f;
};

SpaceResult render_space_step(std::span<const float> samples, const SpaceSettings& s, std::optional<float> tempo);

}  // namespace bnk::sing::render

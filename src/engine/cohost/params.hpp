#pragma once
// A guest's strip parameters: the main chain's block built from the guest's own seven
// strip sections, with the light noise suppressor and no limiter, voice, mute or bypass.
#include "engine/params/dsp_params.hpp"
#include "engine/params/params.hpp"

namespace bnk::engine::cohost {

DspParams strip_dsp_params(const CohostMic& mic);
// The strip's added latency in samples: 480 with its noise suppression on.
inline std::uint32_t strip_latency(const CohostMic& mic) { return mic.denoise.enabled ? 480 : 0; }

}  // namespace bnk::engine::cohost

#pragma once
// The reactive loop of "bnk-lights": one pass samples the live values and serves the
// reactive feed, the OSC output and the light state, each on its own schedule.
#include <array>
#include <cstdint>
#include <memory>

#include "lights/module.hpp"

namespace bnk::lights {

// One pass at module time `t`; gives the sleep before the next pass in ms.
std::uint64_t reactive_pass(LightsModule& m, std::uint64_t t);
// The body of "bnk-lights"; returns once the module stops.
void reactive_loop(std::shared_ptr<LightsModule> m);

// level(dB) = clamp((dB + 60) / 60, 0, 1).
double level_of(double db);
// The colour of a key on the circle of fifths.
std::array<std::uint8_t, 3> key_colour(std::uint8_t tonic, bool minor);

}  // namespace bnk::lights

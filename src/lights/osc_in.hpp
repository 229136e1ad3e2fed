#pragma once
// "bnk-osc-in": OSC messages from a controller turned into actions (mute, the lights,
// hotkey actions, sounds).
#include <memory>
#include <optional>
#include <string>

#include "lights/module.hpp"
#include "lights/osc.hpp"

namespace bnk::lights {

struct OscRoute {
    std::string action;
    nlohmann::json args;
};
// The action a message asks for; none when it is not acted on.
std::optional<OscRoute> osc_route(const OscMessage& msg);
bool osc_bool(const OscArg& a);

void osc_in_loop(std::shared_ptr<LightsModule> m);

}  // namespace bnk::lights

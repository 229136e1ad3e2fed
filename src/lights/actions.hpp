#pragma once
// The lights operations behind the commands and API actions: set one setting by path,
// the on/off toggle, the preview and the OSC test message.
#include <memory>
#include <optional>
#include <string>

#include "lights/module.hpp"

namespace bnk::lights {

Result<LightsStatus> set_lights_setting(LightsModule& m, const std::string& path, const nlohmann::json& value);
Result<LightsStatus> toggle_lights(LightsModule& m, std::optional<bool> on);
nlohmann::json preview_lights(LightsModule& m);
Result<nlohmann::json> send_osc_test(LightsModule& m);

// The API actions' handlers, installed on the control API's dispatcher.
void install_api_actions();

}  // namespace bnk::lights

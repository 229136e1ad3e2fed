#pragma once
// The control API's dispatcher handed to modules whose commands run actions by name.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

#include "result.hpp"

namespace bnk::lib {

// Runs a dotted action by name (the control API's dispatcher); its answer passes unchanged.
using ActionDispatch = std::function<Result<nlohmann::json>(const std::string& name, const nlohmann::json& args)>;
std::function<Result<nlohmann::json>(const std::string&, const nlohmann::json&)> action_forwarder(ActionDispatch d);

}  // namespace bnk::lib

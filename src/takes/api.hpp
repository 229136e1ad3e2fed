#pragma once
// The control API's take actions ("takes.list" ... "takes.dawproject").
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "remote/hub.hpp"

namespace bnk::takes {

class TakeTools;

// One action; `tools` null answers the take tools' 503 after the arguments are read.
remote::ApiResult takes_api_action(const std::shared_ptr<TakeTools>& tools, std::string_view action,
                                   const nlohmann::json& args);
// Installs the thirteen handlers on the dispatcher; they hold the tools weakly.
void register_takes_api(const std::shared_ptr<TakeTools>& tools);

}  // namespace bnk::takes

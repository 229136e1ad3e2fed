#pragma once
// The control API's "compare." and "snapshot." actions over the A/B module.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "remote/hub.hpp"

namespace bnk::compare {

class CompareShared;

// One action by name; without the module: 503 "A/B is not available in this process".
remote::ApiResult compare_api_action(const std::shared_ptr<CompareShared>& s, std::string_view action,
                                     const nlohmann::json& args);
// Installs the actions' handlers and the "compare" parts of "state" and "status".
void register_compare_api(const std::shared_ptr<CompareShared>& s);

}  // namespace bnk::compare

#pragma once
// The control API's "compare." and "snapshot." actions over the A/B module.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "remote/hub.hpp"

namespace bnk::compare {

class CompareShared;

// One action by name. Without the module (null): "A/B is not available in this process",
// 503 (400 for "compare.state"); "snapshot.list" and a timed "snapshot.load" still work.
remote::ApiResult compare_api_action(const std::shared_ptr<CompareShared>& s, std::string_view action,
                                     const nlohmann::json& args);
// Installs the actions' handlers and the "compare" parts of "state" and "status" (a null
// module: the handlers' absent answers).
void register_compare_api(const std::shared_ptr<CompareShared>& s);

}  // namespace bnk::compare

#pragma once
// The control API's seventeen "assistant.", "reference." and "gaincal." actions over the
// assistant, and the assistant's part of the API's "status".
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "remote/hub.hpp"

namespace bnk::assistant {

class AssistantShared;

// One action by name; without the assistant: 503 "the assistant is not available in
// this process". `phone` is true for the phone remote's hub, which may not name files.
remote::ApiResult assistant_api_action(const std::shared_ptr<AssistantShared>& s, std::string_view action,
                                       const nlohmann::json& args, remote::ApiHub* hub);
void register_assistant_api(const std::shared_ptr<AssistantShared>& s);

}  // namespace bnk::assistant

#pragma once
// The control APIs' "song." actions over the Sing session.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "remote/hub.hpp"

namespace bnk::sing {

class SingSession;

// One action; a null session answers Sing mode's 503 (after the arguments that are read
// first). `hub` tells the phone remote from the local API.
remote::ApiResult song_api_action(const std::shared_ptr<SingSession>& session, std::string_view action,
                                  const nlohmann::json& args, const remote::ApiHub* hub);
// Installs the ten handlers on the dispatcher; they hold the session weakly.
void register_song_api(const std::shared_ptr<SingSession>& session);

}  // namespace bnk::sing

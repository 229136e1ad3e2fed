#pragma once
// The singing overlay: a transparent page for streaming programs that draws the singer's
// pitch against the melody of the separated vocals, and the JSON state it polls. Both
// routes live on the local API's server and take the API token or the overlay's own.
#include <memory>
#include <string_view>

#include "automation/localapi.hpp"

namespace bnk::remote {
class ApiHub;
}

namespace bnk::karaoke {

class Karaoke;

extern const std::string_view kOverlayPage;

// The state route's body: the snapshot, or the short answer without the module.
std::string overlay_state_text(const std::shared_ptr<Karaoke>& k);

// The page and state handlers; the token is checked against the hub's current token.
automation::OverlayRoutes overlay_routes(std::weak_ptr<Karaoke> k, std::weak_ptr<remote::ApiHub> hub);

}  // namespace bnk::karaoke

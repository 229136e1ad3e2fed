#pragma once
// Picks the front-end host for this run and runs it until the program exits:
// `webview` when a display is available, else `browser` (the choice can be forced
// with BRANNOCK_FRONTEND=webview|browser; BRANNOCK_UI_PORT fixes the browser port).
// A restarted run takes the browser token from the descriptor named by
// BRANNOCK_UI_TOKEN_FD, so open pages keep their access; any other start reuses the
// port (when free) and the token kept by the run before, so pages left open across a
// quit and a new start reconnect.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bnk::shell {

class App;

enum class FrontendKind { Webview, Browser };

// From the variable's value and whether a display is reachable.
FrontendKind choose_frontend(const char* forced, bool display_present);

// Where the browser host served (port 0: the desktop web view ran).
struct FrontendAddress {
    std::uint16_t port = 0;
    std::string token;
};

// The token handed on by the run before a restart: read once from its descriptor,
// which is then closed. Nothing when there is none or it is not a token.
std::optional<std::string> inherited_browser_token();

// Builds the manifest, starts the host, runs the app's setup hook once the host's loop
// runs (the hook decides whether the main window shows) and blocks until an exit is
// requested; returns its code.
int run_frontend(const std::shared_ptr<App>& app, std::span<const std::string_view> args,
                 FrontendAddress* served = nullptr);

}  // namespace bnk::shell

#pragma once
// Picks the front-end host for this run and runs it until the program exits:
// `webview` when a display is available, else `browser` (the choice can be forced
// with BRANNOCK_FRONTEND=webview|browser; BRANNOCK_UI_PORT fixes the browser port).
#include <memory>
#include <span>
#include <string_view>

namespace bnk::shell {

class App;

enum class FrontendKind { Webview, Browser };

// From the variable's value and whether a display is reachable.
FrontendKind choose_frontend(const char* forced, bool display_present);

// Builds the manifest, starts the host, runs the app's setup hook once the host's loop
// runs (the hook decides whether the main window shows) and blocks until an exit is
// requested; returns its code.
int run_frontend(const std::shared_ptr<App>& app, std::span<const std::string_view> args);

}  // namespace bnk::shell

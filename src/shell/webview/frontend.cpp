#include "shell/webview/frontend.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash/crash_report.hpp"
#include "crash/log.hpp"
#include "shell/app.hpp"
#include "shell/webview/browser_host.hpp"
#include "shell/webview/manifest.hpp"
#include "shell/webview/webview_host.hpp"

namespace bnk::shell {

namespace {
constexpr std::string_view kTarget = "brannock_lib::shell";

bool display_present() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

std::uint16_t browser_port() {
    const char* env = std::getenv("BRANNOCK_UI_PORT");
    if (!env || !*env) return 0;
    unsigned value = 0;
    std::string_view s(env);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || p != s.data() + s.size() || value > 65535) {
        log::warn(kTarget, "shell: BRANNOCK_UI_PORT is not a port number; a free port is chosen");
        return 0;
    }
    return static_cast<std::uint16_t>(value);
}
}  // namespace

FrontendKind choose_frontend(const char* forced, bool display) {
    if (forced && std::string_view(forced) == "browser") return FrontendKind::Browser;
    if (forced && std::string_view(forced) == "webview") return FrontendKind::Webview;
    return display ? FrontendKind::Webview : FrontendKind::Browser;
}

int run_frontend(const std::shared_ptr<App>& app, std::span<const std::string_view>) {
    const AppManifest manifest = build_app_context_on_thread(embedded_assets());

    FrontendKind kind = choose_frontend(std::getenv("BRANNOCK_FRONTEND"), display_present());
    if (kind == FrontendKind::Webview) {
        auto host = WebviewHost::create(app, manifest);
        if (host) {
            app->set_frontend(*host);
            // The setup hook runs from the desktop loop once it spins.
            (*host)->run();
            app->set_frontend(nullptr);
            return app->wait_for_exit();
        }
        log::warn(kTarget, "shell: {}; serving the front-end to a browser instead", host.error());
    }

    auto host = BrowserHost::start(app, manifest, {.port = browser_port()});
    // Neither host could be built: the program cannot run.
    if (!host) crash::fatal_exit("error while running Brannock: " + host.error());
    app->set_frontend(*host);
    // This host's loop is already serving: the setup hook runs now, on this thread.
    app->run_setup_hook();
    std::printf("Brannock is running. Open %s\n", (*host)->url().c_str());
    std::fflush(stdout);
    const int code = app->wait_for_exit();
    app->set_frontend(nullptr);
    (*host)->stop();
    return code;
}

}  // namespace bnk::shell

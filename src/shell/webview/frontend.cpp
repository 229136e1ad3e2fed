#include "shell/webview/frontend.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash/crash_report.hpp"
#include "log/log.hpp"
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

std::optional<std::string> inherited_browser_token() {
    const char* env = std::getenv("BRANNOCK_UI_TOKEN_FD");
    if (!env || !*env) return std::nullopt;
    int fd = -1;
    std::string_view s(env);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), fd);
    ::unsetenv("BRANNOCK_UI_TOKEN_FD");
    if (ec != std::errc() || p != s.data() + s.size() || fd < 3) return std::nullopt;
    char buf[128];
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n > 0 && (got += static_cast<std::size_t>(n)) < sizeof buf) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fd);
    std::string token(buf, got);
    if (!is_token(token)) {
        log::warn(kTarget, "shell: the token handed on by the restart does not read; a new one is made");
        return std::nullopt;
    }
    return token;
}

FrontendKind choose_frontend(const char* forced, bool display) {
    if (forced && std::string_view(forced) == "browser") return FrontendKind::Browser;
    if (forced && std::string_view(forced) == "webview") return FrontendKind::Webview;
    return display ? FrontendKind::Webview : FrontendKind::Browser;
}

int run_frontend(const std::shared_ptr<App>& app, std::span<const std::string_view>, FrontendAddress* served) {
    const AppManifest manifest = build_app_context_on_thread(embedded_assets());

    FrontendKind kind = choose_frontend(std::getenv("BRANNOCK_FRONTEND"), display_present());
    if (kind == FrontendKind::Webview) {
        auto host = create_desktop_host(app, manifest);
        if (host) {
            app->set_frontend(*host);
            // The setup hook runs from the desktop loop once it spins.
            (*host)->run();
            app->set_frontend(nullptr);
            return app->wait_for_exit();
        }
        log::warn(kTarget, "shell: {}; serving the front-end to a browser instead", host.error());
    }

    // A page left open from an earlier run knows its port and token: both are reused
    // (the port when it is free), so the page reconnects to this run.
    const auto kept_path = kept_address_path();
    const auto kept = kept_path ? read_kept_address(*kept_path) : std::nullopt;
    BrowserOptions options{.port = browser_port(), .token = inherited_browser_token().value_or("")};
    if (options.token.empty() && kept) options.token = kept->token;
    if (options.port == 0 && kept) {
        options.port = kept->port;
        options.any_port_if_taken = true;
    }
    auto host = BrowserHost::start(app, manifest, options);
    // Neither host could be built: the program cannot run.
    if (!host) crash::fatal_exit("error while running Brannock: " + host.error());
    if (kept_path)
        if (auto s = keep_address(*kept_path, {(*host)->port(), (*host)->token()}); !s)
            log::warn(kTarget, "shell: the page address is not kept for the next start: {}", s.error());
    if (served) *served = {(*host)->port(), (*host)->token()};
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

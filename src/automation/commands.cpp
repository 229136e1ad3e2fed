/*
 * Answers the front end's requests about the local API and its key-pad plug-in. Each handler first
 * fetches the shared API state, then either replies at once or moves the request to a worker that
 * replies when the work ends. A request is answered once on each path, so every refusal is
 * followed by a return.
 */
#include "automation/commands.hpp"

#include <nlohmann/json.hpp>

#include <exception>

#include "automation/localapi.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"

namespace bnk::automation {

using shell::App;
using shell::InvokeRequest;

namespace {

// On null the handlers return without a word, relying on the refusal having been sent here.
std::shared_ptr<LocalApiState> need_state(App& app, InvokeRequest& req) { return shell::state_or_refuse<LocalApiState>(app, req); }

// Work that binds ports, joins a server thread or writes settings.json runs on the
// blocking pool; a failure of the work itself answers "automation task failed: ".
void on_worker(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    // The request is moved into the task, so the body must answer through the reference it
    // receives.
    shell::run_blocking(app, std::move(req), "automation task", std::move(body));
}

}  // namespace

void api_status(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    req.reply.resolve_json(local_api_status(*s).to_json());
}

void api_configure(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    // Both arguments are read before the request is moved away. The outer result reports an
    // unreadable argument; the inner optional is empty when no value was given, and is passed on
    // that way.
    auto enabled = shell::arg<std::optional<bool>>(req, "enabled");
    if (!enabled) return req.reply.reject(enabled.error()), void();
    auto port = shell::arg<std::optional<std::uint16_t>>(req, "port");
    if (!port) return req.reply.reject(port.error()), void();
    // The captured shared_ptr keeps the state alive until the work is done.
    on_worker(app, std::move(req), [s, enabled = *enabled, port = *port](InvokeRequest& r) {
        auto st = configure_local_api(*s, enabled, port);
        if (st) r.reply.resolve_json(st->to_json());
        else r.reply.reject(st.error());
    });
}

void api_regenerate(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    req.reply.resolve_json(regenerate_local_api_token(*s).to_json());
}

void streamdeck_available(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    // Only yes or no is told here; the reason for a missing bundle appears when installing.
    req.reply.resolve(nlohmann::json(streamdeck_offer(*s).has_value()));
}

void streamdeck_install(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    // Looked up before the worker starts, so without a bundle the API's settings stay untouched.
    auto bundle = streamdeck_offer(*s);
    if (!bundle) return req.reply.reject(bundle.error()), void();
    on_worker(app, std::move(req), [s, bundle = *bundle](InvokeRequest& r) {
        // Switches the API on without naming a port. This comes before opening the bundle, and a
        // failure to open it does not switch the API off again.
        auto st = configure_local_api(*s, true, std::nullopt);
        if (!st) return r.reply.reject(st.error()), void();
        if (!s->platform) return r.reply.reject("Could not open the plugin (no desktop in this process)."), void();
        if (auto opened = open_folder(s->platform->desktop(), bundle); !opened)
            return r.reply.reject("Could not open the plugin (" + opened.error() +
                                  "). Is the Stream Deck app installed? Get it from " +
                                  std::string(kStreamDeckDownload) + "."),
                   void();
        // Configuring can succeed while the server is not listening, for instance when binding
        // failed, so the text depends on the running flag.
        const std::string text =
            st->running ? std::string("Stream Deck is installing the Brannock plugin. Drag a Brannock action onto a key.")
                        : "Stream Deck is installing the plugin, but the API is not listening yet: " +
                              st->bindError.value_or("");
        r.reply.resolve(nlohmann::json(text));
    });
}

}  // namespace bnk::automation

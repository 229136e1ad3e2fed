/*
 * Handles the front-end's requests about the phone remote. Each handler fetches the shared
 * RemoteState, reads any arguments, runs an operation on that state and settles the reply, mostly
 * with the status that results. Quick operations answer directly; changing the configuration and
 * adding the firewall rule go through run_blocking, which takes over the request.
 */
#include "remote/commands.hpp"

#include <nlohmann/json.hpp>

#include "remote/firewall.hpp"
#include "remote/mod.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"

namespace bnk::remote {

using shell::App;
using shell::InvokeRequest;

namespace {
// On null the callers return without touching the reply.
std::shared_ptr<RemoteState> need_state(App& app, InvokeRequest& req) {
    return shell::state_or_refuse<RemoteState>(app, req);
}
}  // namespace

void remote_status(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    req.reply.resolve_json(build_remote_status(*s).to_json());
}

void remote_configure(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::optional<bool> enabled, pairing;
    std::optional<std::uint16_t> port;
    if (!shell::take_arg(req, "enabled", enabled) || !shell::take_arg(req, "port", port) ||
        !shell::take_arg(req, "pairing", pairing))
        return;
    // Binding a port and joining the old server thread happen off the command thread.
    shell::run_blocking(app, std::move(req), "remote task", [s, enabled, port, pairing](InvokeRequest& r) {
        // This is the overload taking a RemoteState, not a recursive call. The captured s keeps
        // that state alive until the task has run, and the reply goes through r because req was
        // moved away.
        auto st = remote_configure(*s, enabled, port, pairing);
        if (st) r.reply.resolve_json(st->to_json());
        else r.reply.reject(st.error());
    });
}

void remote_regenerate(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    req.reply.resolve_json(remote_regenerate(*s).to_json());
}

void remote_disconnect(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::uint64_t client = 0;
    if (!shell::take_arg(req, "client", client)) return;
    req.reply.resolve_json(remote_disconnect(*s, client).to_json());
}

void remote_add_firewall_rule(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    shell::run_blocking(app, std::move(req), "remote task", [s](InvokeRequest& r) {
        // Read inside the task, so the rule gets the port reported when it runs, not when it was
        // requested.
        const auto status = build_remote_status(*s);
        auto text = add_remote_firewall_rule(s->platform, status.exePath, status.port);
        if (text) r.reply.resolve(nlohmann::json(*text));
        else r.reply.reject(text.error());
    });
}

}  // namespace bnk::remote

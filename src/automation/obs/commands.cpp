/*
 * Handles the shell's OBS commands and turns each outcome into a reply on the request. A handler
 * takes its arguments, finds the shared client state and then either replies at once from memory,
 * as the status and rules reads do, or moves the request to a worker whose body replies there. The
 * state is held by shared pointer, and the worker bodies capture it, so it outlives the handler
 * that started them.
 */
#include "automation/obs/commands.hpp"

#include <nlohmann/json.hpp>

#include "automation/obs/mod.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"

namespace bnk::automation::obs {

using nlohmann::json;
using shell::App;
using shell::InvokeRequest;

namespace {

constexpr const char* kNotReady = "The OBS connection is not ready yet";

// Null means the request has already been rejected, so the caller must return without replying
// again.
std::shared_ptr<ObsClientState> need_state(App& app, InvokeRequest& req) {
    auto s = app.try_state<ObsClientState>();
    if (!s) req.reply.reject(kNotReady);
    return s;
}

// Takes the request over: whatever may still reject it, such as need_state, has to run before this
// call, and the body replies through the reference it is given.
void on_worker(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    shell::run_blocking(app, std::move(req), "automation task", std::move(body));
}

void answer(InvokeRequest& r, const Result<ObsStatus>& st) {
    if (st) r.reply.resolve_json(st->to_json());
    else r.reply.reject(st.error());
}

void answer_names(InvokeRequest& r, const Result<std::vector<std::string>>& names) {
    if (names) r.reply.resolve(json(*names));
    else r.reply.reject(names.error());
}

}  // namespace

void obs_status(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    req.reply.resolve_json(obs_status_snapshot(*s).to_json());
}

void obs_configure(App& app, InvokeRequest&& req) {
    std::optional<bool> enabled;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    if (!shell::take_arg(req, "enabled", enabled) || !shell::take_arg(req, "host", host) ||
        !shell::take_arg(req, "port", port))
        return;
    auto s = need_state(app, req);
    if (!s) return;
    // An absent port stays absent when widened, instead of turning into 0; 4455 goes on as the
    // 64-bit 4455.
    on_worker(app, std::move(req), [s, enabled, host, port](InvokeRequest& r) {
        answer(r, obs::obs_configure(*s, enabled, host,
                                     port ? std::optional<std::int64_t>(*port) : std::optional<std::int64_t>()));
    });
}

void obs_set_password(App& app, InvokeRequest&& req) {
    std::string password;
    if (!shell::take_arg(req, "password", password)) return;
    auto s = need_state(app, req);
    if (!s) return;
    on_worker(app, std::move(req), [s, password = std::move(password)](InvokeRequest& r) mutable {
        answer(r, obs::obs_set_password(*s, password));
        // Overwrites the body's own string after use, which is why the lambda is mutable.
        std::fill(password.begin(), password.end(), '\0');
    });
}

void obs_rules_get(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    ObsRules copy;
    {
        // Held for the copy alone: the connection loop takes the same mutex on its passes to read
        // the mute source, and building the text under it would hold that up.
        std::lock_guard g(s->rules_m);
        copy = s->rules;
    }
    req.reply.resolve_json(obs_rules_text(copy, false));
}

void obs_rules_set(App& app, InvokeRequest&& req) {
    json value;
    if (!shell::take_arg(req, "rules", value)) return;
    // Checked before the state is looked up, so malformed rules get the argument error even when
    // the client is not ready.
    auto rules = read_obs_rules(value);
    if (!rules) return req.reply.reject(shell::invalid_arg_text("rules", req.command, rules.error())), void();
    auto s = need_state(app, req);
    if (!s) return;
    on_worker(app, std::move(req), [s, rules = std::move(*rules)](InvokeRequest& r) mutable {
        // The captured rules are moved out, so the body can run only once; the reply shows the
        // rules the save returned, not those sent.
        auto saved = save_obs_rules(*s, std::move(rules));
        if (saved) r.reply.resolve_json(obs_rules_text(*saved, false));
        else r.reply.reject(saved.error());
    });
}

void obs_scenes(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    on_worker(app, std::move(req), [s](InvokeRequest& r) { answer_names(r, obs_scene_names(*s)); });
}

void obs_inputs(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    on_worker(app, std::move(req), [s](InvokeRequest& r) { answer_names(r, obs_input_names(*s)); });
}

void obs_switch_scene(App& app, InvokeRequest&& req) {
    std::string scene;
    if (!shell::take_arg(req, "scene", scene)) return;
    auto s = need_state(app, req);
    if (!s) return;
    on_worker(app, std::move(req), [s, scene = std::move(scene)](InvokeRequest& r) {
        // Success carries no data, so the reply is a JSON null.
        auto done = obs_request_set_scene(*s, scene);
        if (done) r.reply.resolve(json(nullptr));
        else r.reply.reject(done.error());
    });
}

}  // namespace bnk::automation::obs

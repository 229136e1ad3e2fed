// Start-up, shutdown and the command handlers of the routing module.
#include <functional>

#include "log/log.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "mixer/mod.hpp"
#include "platform/audio.hpp"
#include "platform/platform.hpp"
#include "routing/commands.hpp"
#include "routing/mod.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"

namespace bnk::routing {

namespace {

using shell::App;
using shell::InvokeRequest;

// Null means the app holds no RoutingState. The handlers below then return at once without
// replying themselves, so the refusal is left to the shared helper. On success the shared pointer
// is copied into the queued body, which keeps the state alive until that body has run.
std::shared_ptr<RoutingState> need_state(App& app, InvokeRequest& req) { return shell::state_or_refuse<RoutingState>(app, req); }

using shell::take_arg;

// The body on the blocking pool; a body that throws answers with what it threw.
void run_blocking(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    // The request is moved away here, so a handler has to take its arguments and send any early
    // refusal before this call. Afterwards the reply goes through the InvokeRequest that the body
    // receives.
    shell::run_blocking(app, std::move(req), "routing task", std::move(body));
}

// routing_get and routing_set both end here, so a change is answered with the same route JSON as a
// read.
void answer_route(InvokeRequest& r, const Result<AppRoute>& route) {
    if (route) r.reply.resolve_json(app_route_json(*route));
    else r.reply.reject(route.error());
}

}  // namespace

void routing_sessions(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    run_blocking(app, std::move(req), [s](InvokeRequest& r) {
        auto snap = build_routing_snapshot(*s);
        if (snap) r.reply.resolve_json(routing_snapshot_json(*snap));
        else r.reply.reject(snap.error());
    });
}

void routing_get(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::uint32_t pid = 0;
    std::string flow_text;
    if (!take_arg(req, "pid", pid) || !take_arg(req, "flow", flow_text)) return;
    // An unknown flow text is refused here, before any work is queued on the pool.
    auto flow = parse_flow(flow_text);
    if (!flow) return (void)req.reply.reject(flow.error());
    run_blocking(app, std::move(req), [s, pid, flow = *flow](InvokeRequest& r) { answer_route(r, read_app_route(*s, pid, flow)); });
}

void routing_set(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::uint32_t pid = 0;
    std::string flow_text, target;
    if (!take_arg(req, "pid", pid) || !take_arg(req, "flow", flow_text) || !take_arg(req, "target", target)) return;
    auto flow = parse_flow(flow_text);
    if (!flow) return (void)req.reply.reject(flow.error());
    // The body runs after this function has returned, so it owns the target text instead of
    // referring to the local string.
    run_blocking(app, std::move(req), [s, pid, flow = *flow, target = std::move(target)](InvokeRequest& r) {
        answer_route(r, set_app_route(*s, pid, flow, target));
    });
}

void routing_clear_all(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    run_blocking(app, std::move(req), [s, mixer = app.try_state<mixer::MixerShared>()](InvokeRequest& r) {
        // This picks the overload that takes a RoutingState, not the handler itself. The mixer
        // step runs only if the routes were cleared, and a failure of either step becomes the
        // answer.
        auto done = routing_clear_all(*s);
        // The mixer's kept outputs would bring cleared choices back at each app's next launch.
        if (done) done = mixer::forget_kept_app_outputs(mixer.get());
        if (done) r.reply.resolve_json("null");
        else r.reply.reject(done.error());
    });
}

void routing_rules(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    // Answered on the calling thread: copying the list touches no audio device, just the rules
    // lock.
    req.reply.resolve_json(rules_json(routing_rules_copy(*s)));
}

void routing_forget(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string exe;
    if (!take_arg(req, "exe", exe)) return;
    run_blocking(app, std::move(req), [s, exe = std::move(exe)](InvokeRequest& r) {
        // Forgetting a name that has no rule is not an error; the caller gets the unchanged list
        // back.
        forget_routing_rule(*s, exe);
        r.reply.resolve_json(rules_json(routing_rules_copy(*s)));
    });
}

// Without an app data folder the path stays empty, the list starts empty and save_locked writes
// nothing, so remembered choices last as long as this state does.
std::shared_ptr<RoutingState> load_routing_state(std::shared_ptr<platform::Platform> platform) {
    std::optional<std::filesystem::path> path;
    if (auto dir = settings::app_data_dir()) path = *dir / "routing.json";
    std::vector<AppRule> rules;
    if (path) rules = settings::lenient_load_routing(*path).apps;
    return std::make_shared<RoutingState>(std::move(platform), path, std::move(rules));
}

// Connects the state to the engine and the speakers output, then registers it with the app. Either
// link is made only if that part is already managed when this runs; otherwise its hook stays unset
// and devices() or source_device() reports nothing.
std::shared_ptr<RoutingState> start_module(App& app, std::shared_ptr<platform::Platform> platform) {
    auto state = load_routing_state(std::move(platform));

    if (auto engine = app.try_state<engine::EngineShared>()) {
        std::weak_ptr<engine::EngineShared> weak = engine;
        state->engine_devices = [weak]() -> EngineDevices {
            auto e = weak.lock();
            if (!e) return {};
            // Both names are read under one lock, so they belong to the same moment.
            std::lock_guard g(e->lock);
            return {e->core.params.inputDevice, e->core.params.outputDevice};
        };
    }
    if (auto speakers = app.try_state<engine::output::OutputEngine>()) {
        // The output engine and the routing state each hold a hook that refers to the other. Weak
        // pointers keep the two from owning each other in a cycle, which would stop both from
        // being freed.
        std::weak_ptr<engine::output::OutputEngine> weak_out = speakers;
        state->speakers_source = [weak_out]() -> std::optional<std::string> {
            auto e = weak_out.lock();
            if (!e) return std::nullopt;
            return engine::output::output_params_snapshot(*e).sourceDevice;
        };
        // The speakers chain's call-app voices read which apps play where.
        std::weak_ptr<RoutingState> weak_state = state;
        std::lock_guard g(speakers->hooks_m);
        speakers->neighbours.list_sessions = [weak_state]() -> Result<std::vector<engine::output::SessionInfo>> {
            auto s = weak_state.lock();
            if (!s) return fail("per-app routing is not running");
            auto names = map_endpoint_ids_to_names(s->audio());
            // A failed name lookup does not stop the listing; it goes on with an empty name table.
            auto list = enumerate_audio_sessions(s->audio(), names ? *names : EndpointNames{});
            if (!list) return fail(list.error());
            std::vector<engine::output::SessionInfo> out;
            out.reserve(list->size());
            for (auto& a : *list)
                out.push_back({std::move(a.exe), std::move(a.displayName), std::move(a.state), std::move(a.flow),
                               std::move(a.endpointId), std::move(a.endpointName), a.systemSounds});
            return out;
        };
    }
    // Registered last, so that whoever finds the state through the app sees its hooks already set.
    app.manage(state);
    return state;
}

// Does nothing until start_module has registered the state.
void start_watcher(App& app) {
    if (auto s = app.try_state<RoutingState>()) start_routing_watcher(s, app.shared_from_this());
}

void stop_module(App& app) {
    if (auto s = app.try_state<RoutingState>()) stop_routing_watcher(*s);
}

}  // namespace bnk::routing

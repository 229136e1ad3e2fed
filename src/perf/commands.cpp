/*
 * Connects the game mode and performance state to the rest of the program. start_module loads the
 * state, registers it with the app and gives the tray, replay and automation hooks into it;
 * start_thread then applies the mode and starts the worker, and stop_module stops it.
 * publish_api_parts offers the same state as a status part and as remote actions, while the
 * remaining functions answer invoke requests. start_module has to come first, because the others
 * look the state up in the app. The long-lived hooks hold it weakly and cope with its absence.
 */
#include "perf/commands.hpp"

#include <nlohmann/json.hpp>

#include "automation_shared/modules.hpp"
#include "log/log.hpp"
#include "engine/engine_shared.hpp"
#include "perf/costs.hpp"
#include "perf/gamemode.hpp"
#include "producer/producer.hpp"
#include "remote/dispatch.hpp"
#include "replay/mod.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "shell/handler.hpp"
#include "tray/tray.hpp"

namespace bnk::perf {

namespace {

using nlohmann::json;
using remote::ApiResult;

// Lets automation toggle game mode without keeping the state alive; once the state is gone, a
// toggle does nothing.
class GameModeSwitch final : public automation::GameModeTarget {
public:
    explicit GameModeSwitch(std::weak_ptr<PerfState> s) : s_(std::move(s)) {}
    void toggle_game_mode() override {
        if (auto s = s_.lock()) (void)perf_toggle_game_mode(*s);
    }

private:
    std::weak_ptr<PerfState> s_;
};

// The view as the actions' reply; a failure to build it is the action's 500.
ApiResult view_reply(std::string_view action, PerfState& s) {
    auto v = serialize_game_mode(s);
    if (!v) return remote::api_fail(std::string(action) + " could not serialise the result: " + v.error(), 500);
    return std::move(*v);
}

// The module, or the dispatcher's 503 while it is absent.
std::expected<std::shared_ptr<PerfState>, remote::ApiError> fetch(const std::weak_ptr<PerfState>& weak) {
    // The returned shared pointer keeps the state alive until the calling handler has built its
    // reply.
    if (auto s = weak.lock()) return s;
    return std::unexpected(remote::module_unavailable(remote::unavailable::kGameMode));
}

}  // namespace

void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform) {
    PerfLinks links;
    links.engine = app.try_state<engine::EngineShared>();
    // Looked up once, here: a producer registered later is not linked, and pause_producer stays
    // unset.
    if (auto producer = app.try_state<producer::Producer>()) {
        std::weak_ptr<producer::Producer> weak = producer;
        links.pause_producer = [weak](bool pause) {
            // Only sets a flag on the producer, and does nothing if the producer has gone.
            if (auto p = weak.lock()) p->game_paused.store(pause);
        };
    }
    auto state = perf_load_state(std::move(platform), std::move(links));
    app.manage(state);
    std::weak_ptr<PerfState> weak = state;
    // For the tray, a state that no longer exists reads as game mode off, and its toggle is
    // ignored.
    app.manage(std::make_shared<tray::GameModeAccess>(tray::GameModeAccess{
        [weak] {
            auto s = weak.lock();
            return s && perf_game_mode_active(*s);
        },
        [weak] {
            if (auto s = weak.lock()) (void)perf_toggle_game_mode(*s);
        }}));
    if (auto replay = app.try_state<replay::ReplayShared>())
        replay->set_neighbours([weak](replay::ReplayNeighbours& n) {
            n.game_mode = [weak]() -> std::optional<bool> {
                auto s = weak.lock();
                // Empty means the state is gone, which replay can tell apart from false, game mode
                // being off.
                if (!s) return std::nullopt;
                return perf_game_mode_active(*s);
            };
        });
    // Changes only the gameMode entry and leaves the other modules in the set as they are.
    automation::update_automation_modules(
        [&](automation::AutomationModules& m) { m.gameMode = std::make_shared<GameModeSwitch>(weak); });
}

void start_thread(shell::App& app) {
    auto s = app.try_state<PerfState>();
    if (!s) return;
    // Set before the mode is applied and the thread starts, so both run with the app already in
    // place.
    s->set_app(app.weak_from_this());
    perf_apply_game_mode(*s);
    start_perf_thread(s);
}

void stop_module(shell::App& app) {
    if (auto s = app.try_state<PerfState>()) stop_perf_thread(*s);
}

void publish_api_parts(shell::App& app) {
    auto perf = app.try_state<PerfState>();
    if (!perf) return;
    std::weak_ptr<PerfState> weak = perf;
    shell::set_status_part("gameMode", shell::weak_part(perf, [](PerfState& s) {
        // One call supplies all three values, so active, reason and game come from the same
        // reading.
        const GameModeFields gm = s.fields();
        json reason = nullptr;
        // The reason stays null while inactive. When active, Manual::On gives "manual" and any
        // other setting gives "game".
        if (gm.active) reason = gm.manual == Manual::On ? "manual" : "game";
        return json{{"active", gm.active}, {"reason", reason}, {"game", gm.game ? json(*gm.game) : json(nullptr)}};
    }));
    remote::set_action_handler("gamemode.state", [weak](const std::shared_ptr<remote::ApiHub>&, const json&) -> ApiResult {
        auto s = fetch(weak);
        if (!s) return std::unexpected(s.error());
        return view_reply("gamemode.state", **s);
    });
    remote::set_action_handler("gamemode.set", [weak](const std::shared_ptr<remote::ApiHub>&, const json& args) -> ApiResult {
        // find() is called only on an object; null or array arguments get the same reply as a
        // missing key.
        const auto it = args.is_object() ? args.find("on") : args.end();
        if (!args.is_object() || it == args.end()) return remote::api_fail("missing \"on\" (true, false or null)");
        if (!it->is_null() && !it->is_boolean()) return remote::api_fail("\"on\" must be true, false or null");
        // Null is a value of its own: {"on": null} passes an empty optional, {"on": false} passes
        // false, and {} was refused above. The arguments are checked before the module, so a
        // malformed call gets its own error even while the module is absent.
        const std::optional<bool> on = it->is_null() ? std::nullopt : std::optional<bool>(it->get<bool>());
        auto s = fetch(weak);
        if (!s) return std::unexpected(s.error());
        (void)perf_game_mode_set(**s, on);
        // Built after the change, so the reply shows the resulting state.
        return view_reply("gamemode.set", **s);
    });
    remote::set_action_handler("gamemode.toggle", [weak](const std::shared_ptr<remote::ApiHub>&, const json&) -> ApiResult {
        auto s = fetch(weak);
        if (!s) return std::unexpected(s.error());
        (void)perf_toggle_game_mode(**s);
        // The toggle's own result is dropped; the reply is a fresh view, in the same form as
        // gamemode.state.
        return view_reply("gamemode.toggle", **s);
    });
}

void perf_state(shell::App& app, shell::InvokeRequest&& req) {
    auto s = shell::state_or_refuse<PerfState>(app, req);
    if (!s) return;
    req.reply.resolve_json(perf_state_snapshot(*s));
}

void perf_set(shell::App& app, shell::InvokeRequest&& req) {
    auto s = shell::state_or_refuse<PerfState>(app, req);
    if (!s) return;
    std::string path;
    if (!shell::take_arg(req, "path", path)) return;
    // Any JSON value, null included, is the value; only a missing key is refused here.
    const json& args = req.args();
    const auto it = args.is_object() ? args.find("value") : args.end();
    // A request with a byte body has no named arguments, so it is refused with the same text as a
    // missing key.
    if (req.is_bytes() || !args.is_object() || it == args.end())
        return (void)req.reply.reject(shell::missing_key_text(req.command, "value"));
    auto r = bnk::perf::perf_set(*s, path, *it);
    // The setter's error text goes to the caller unchanged.
    if (!r) return (void)req.reply.reject(r.error());
    req.reply.resolve_json(std::move(*r));
}

void perf_costs(shell::App& app, shell::InvokeRequest&& req) {
    auto s = shell::state_or_refuse<PerfState>(app, req);
    if (!s) return;
    // This function returns without waiting for the job, so the request moves to shared storage
    // that the job owns. The captured `s` likewise keeps the state alive until the sample is done.
    auto shared = std::make_shared<shell::InvokeRequest>(std::move(req));
    app.spawn_blocking([s, shared] {
        try {
            shared->reply.resolve_json(perf_costs_sample(*s));
        } catch (const std::exception& e) {
            // Turns an exception into a rejection, so the caller still gets an answer when
            // sampling fails.
            shared->reply.reject(std::string("Could not read the costs: ") + e.what());
        }
    });
}

void game_mode_set(shell::App& app, shell::InvokeRequest&& req) {
    auto s = shell::state_or_refuse<PerfState>(app, req);
    if (!s) return;
    std::optional<bool> on;
    if (!shell::take_arg(req, "on", on)) return;
    // An empty `on` is passed through as it is, the same value that gamemode.set passes for null.
    req.reply.resolve_json(perf_game_mode_set(*s, on));
}

void game_mode_toggle(shell::App& app, shell::InvokeRequest&& req) {
    auto s = shell::state_or_refuse<PerfState>(app, req);
    if (!s) return;
    // Replies with the toggle's result directly, where the remote action serialises a separate
    // view.
    req.reply.resolve_json(perf_toggle_game_mode(*s));
}

}  // namespace bnk::perf

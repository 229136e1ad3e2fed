/*
 * Answers the front end's hotkey commands and installs the control API's action handlers. The
 * commands need a HotkeyManager and hand the manager call to a blocking task once the arguments
 * have been checked. The API handlers do without the manager: they read the catalogue and call the
 * shared runner directly, so their latches are the same ones that key presses use.
 */
#include "hotkeys/commands.hpp"

#include <nlohmann/json.hpp>

#include "hotkeys/catalogue.hpp"
#include "hotkeys/manager.hpp"
#include "remote/dispatch.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"
#include "soundboard/mod.hpp"

namespace bnk::hotkeys {

using shell::App;
using shell::InvokeRequest;

void hotkey_list(App& app, InvokeRequest&& req) {
    auto m = shell::state_or_refuse<HotkeyManager>(app, req);
    if (!m) return;
    shell::run_blocking(app, std::move(req), "voice task", [m](InvokeRequest& r) { r.reply.resolve_json(m->snapshot_state()); });
}

void hotkey_mode(App& app, InvokeRequest&& req) {
    auto m = shell::state_or_refuse<HotkeyManager>(app, req);
    if (!m) return;
    auto value = shell::arg<nlohmann::json>(req, "action");
    if (!value) return (void)req.reply.reject(value.error());
    auto action = automation::read_action(*value);
    // A value that is not an object is refused even if read_action accepted it, and its error then
    // names the wrong type instead of the action.
    if (!value->is_object() || !action)
        return (void)req.reply.reject(shell::invalid_arg_text(
            "action", req.command,
            value->is_object() ? action.error()
                               : shell::argread::type_reason(*value, "internally tagged enum Action")));
    auto mode_value = shell::arg<nlohmann::json>(req, "mode");
    if (!mode_value) return (void)req.reply.reject(mode_value.error());
    auto mode = read_trigger_mode(*mode_value);
    if (!mode) return (void)req.reply.reject(shell::invalid_arg_text("mode", req.command, mode.error()));
    // The request is moved into the task, so both arguments are read before this point and travel
    // as copies; replies from here on go through r.
    shell::run_blocking(app, std::move(req), "voice task", [m, a = *action, mode = *mode](InvokeRequest& r) {
        auto state = m->set_mode(a, mode);
        if (!state) return (void)r.reply.reject(state.error());
        r.reply.resolve_json(std::move(*state));
    });
}

void publish_api_actions() {
    using remote::ApiHub;
    using remote::ApiResult;
    // Evaluated at each status request, so a later change of push-to-talk shows up.
    shell::set_status_part("pushToTalk", []() -> std::optional<nlohmann::json> { return push_to_talk_enabled(); });
    remote::set_action_handler("action.list", [](const std::shared_ptr<ApiHub>&, const nlohmann::json&) -> ApiResult {
        return serialize_action_info(list_hotkey_actions());
    });
    remote::set_action_handler("action.run", [](const std::shared_ptr<ApiHub>& hub, const nlohmann::json& args) -> ApiResult {
        // The whole argument value is read as the action, so "pressed" and "mode" sit beside the
        // action's own keys.
        auto action = automation::read_action(args);
        if (!action) return remote::api_fail(action.error());
        // With neither option given, or with null for them, the call counts as a plain key-down.
        bool pressed = true;
        TriggerMode mode = TriggerMode::Press;
        if (args.is_object()) {
            if (auto p = args.find("pressed"); p != args.end() && !p->is_null()) {
                if (!p->is_boolean()) return remote::api_fail("\"pressed\" must be true or false");
                pressed = p->get<bool>();
            }
            if (auto md = args.find("mode"); md != args.end() && !md->is_null()) {
                auto read = read_trigger_mode(*md);
                if (!read) return remote::api_fail("\"mode\" is press, hold or toggle");
                mode = *read;
            }
        }
        automation::ActionContext ctx;
        ctx.engine = hub->context->engine;
        // The hub holds the app weakly; once the app is gone, the context keeps its default
        // soundboard.
        if (auto app = hub->context->app.lock()) ctx.soundboard = app->try_state<soundboard::SoundboardState>();
        ctx.push_to_talk_enabled = push_to_talk_enabled();
        ctx.run_detached = false;
        if (auto s = run_hotkey_action(ctx, *action, pressed, mode); !s) return remote::api_fail(s.error());
        // Echoes the request as understood, not the resulting state: a hold-mode key-up without a
        // latch runs nothing and still gets this answer.
        return nlohmann::json{{"action", std::string(action->name())}, {"mode", std::string(mode_name(mode))},
                              {"pressed", pressed}};
    });
}

}  // namespace bnk::hotkeys

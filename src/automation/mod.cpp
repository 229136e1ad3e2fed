/*
 * Publishes the modules the actions reach, registers the volume and state actions of the control
 * APIs, and ends the action worker at exit. The start fills the shared module table first, so the
 * event tap and the handlers installed after it find the modules in place. Handlers look their
 * modules up anew on each request instead of keeping them. The volume actions share one path:
 * parse the target, gather the engine and mixer handles, run the operation, and turn its report or
 * error into an API answer.
 */
#include "automation/mod.hpp"

#include <nlohmann/json.hpp>

#include "automation/actions.hpp"
#include "automation/api_actions.hpp"
#include "automation/api_support.hpp"
#include "automation/events.hpp"
#include "automation_shared/modules.hpp"
#include "automation/queries.hpp"
#include "automation/volume.hpp"
#include "engine/engine.hpp"
#include "engine/output/mod.hpp"
#include "mixer/mod.hpp"
#include "remote/dispatch.hpp"
#include "shell/app.hpp"

namespace bnk::automation {

using nlohmann::json;
using remote::ApiHub;
using remote::ApiResult;

namespace {

ApiResult report(const Result<VolumeReport>& r) {
    if (!r) return remote::api_fail(r.error());
    return r->to_value();
}

// target, then the action's own number argument.
template <class F>
ApiResult volume_action(const std::shared_ptr<ApiHub>& hub, const json& args, F op) {
    // The target is parsed before the action's own number is looked at, so a request with both a
    // bad target and a bad value gets the error about the target.
    auto text = remote::arg_str(args, "target");
    if (!text) return std::unexpected(text.error());
    auto target = parse_volume_target(*text);
    if (!target) return remote::api_fail(target.error());
    VolumeHandles h;
    // Either handle may stay null: the engine when the hub has no context, the mixer when the
    // module is gone. Nothing is refused here; the operation gets the handles as they are.
    if (hub->context) h.engine = hub->context->engine;
    h.mixer = automation_modules().mixer.lock();
    return op(h, *target);
}

void register_api_actions(shell::App& app) {
    remote::set_action_handler("volume.get", [](const std::shared_ptr<ApiHub>& hub, const json& args) {
        return volume_action(hub, args, [](const VolumeHandles& h, const VolumeTarget& t) { return report(volume_get(h, t)); });
    });
    remote::set_action_handler("volume.set", [](const std::shared_ptr<ApiHub>& hub, const json& args) {
        // Capturing args by reference is fine because volume_action calls the operation before it
        // returns. An operation that ran later would need its own copy.
        return volume_action(hub, args, [&](const VolumeHandles& h, const VolumeTarget& t) -> ApiResult {
            auto v = remote::arg_f64(args, "value");
            if (!v) return std::unexpected(v.error());
            return report(volume_set(h, t, static_cast<float>(*v)));
        });
    });
    remote::set_action_handler("volume.step", [](const std::shared_ptr<ApiHub>& hub, const json& args) {
        return volume_action(hub, args, [&](const VolumeHandles& h, const VolumeTarget& t) -> ApiResult {
            auto d = remote::arg_f64(args, "delta");
            if (!d) return std::unexpected(d.error());
            return report(volume_step(h, t, static_cast<float>(*d)));
        });
    });
    remote::set_action_handler("volume.mute", [](const std::shared_ptr<ApiHub>& hub, const json& args) {
        return volume_action(hub, args, [&](const VolumeHandles& h, const VolumeTarget& t) {
            // An empty optional goes to volume_mute when the argument is absent or is not a
            // boolean, and neither is an error. With {"mute": 1} the value is a number, so the
            // request counts as one without the argument.
            std::optional<bool> mute;
            if (auto it = args.find("mute"); args.is_object() && it != args.end() && it->is_boolean())
                mute = it->get<bool>();
            return report(volume_mute(h, t, mute));
        });
    });
    // No module lookup here: without plug-in hosting the status itself says so.
    remote::set_action_handler("plugins.state", [](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto r = plugins_status();
        if (!r) return remote::api_fail(r.error());
        return std::move(*r);
    });
    remote::set_action_handler("unmask.state", [](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        const auto mods = automation_modules();
        auto speakers = mods.speakers.lock();
        // The speakers are required, while a missing mixer is passed on as a null pointer. Both
        // shared pointers live until the status has been built, so neither module can go away
        // halfway.
        if (!speakers) return std::unexpected(remote::module_unavailable(remote::unavailable::kSpeakers));
        auto mixer = mods.mixer.lock();
        return unmask_status(*speakers, mixer.get());
    });
    register_engine_api_actions();
    register_module_api_actions(app);
}

}  // namespace

void start_automation(shell::App& app, const std::shared_ptr<ApiHub>& local_api_hub) {
    auto speakers = app.try_state<engine::output::OutputEngine>();
    auto mixer = app.try_state<mixer::MixerShared>();
    // Held weakly because the probe below stays in the module table, where a strong reference
    // would keep the engine alive past its own shutdown. Once the engine is gone the probe answers
    // false.
    std::weak_ptr<engine::EngineShared> mic = app.try_state<engine::EngineShared>();
    update_automation_modules([&](AutomationModules& m) {
        m.speakers = speakers;
        m.mixer = mixer;
        // Echo cancelling in "auto" counts as on while it is working.
        m.aecActive = [mic] {
            auto e = mic.lock();
            return e && e->aec.snapshot().active;
        };
    });
    // Without a hub there is nothing to tap, but the actions are registered all the same.
    if (local_api_hub) install_event_tap(app, local_api_hub);
    register_api_actions(app);
}

void stop_automation() { stop_action_worker(); }

}  // namespace bnk::automation

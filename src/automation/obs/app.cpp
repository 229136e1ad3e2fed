/*
 * Ties the OBS client to the application: creates and registers its state, fills in the hooks the
 * caller left empty, starts it, offers its API actions, and takes it down at exit. load_module has
 * to run before start_module, which does nothing without a registered client. The callbacks
 * written here hold the app, the engine and the client weakly, so they don't keep a module alive
 * that is shutting down.
 */
#include "automation/obs/app.hpp"

#include <nlohmann/json.hpp>

#include "automation/obs/fx.hpp"
#include "automation/obs/mod.hpp"
#include "compare/mod.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "mixer/commands.hpp"
#include "mixer/mod.hpp"
#include "platform/credentials.hpp"
#include "platform/platform.hpp"
#include "remote/dispatch.hpp"
#include "settings/mod.hpp"
#include "settings_files/paths.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "tray/tray.hpp"

namespace bnk::automation::obs {

using nlohmann::json;
using remote::ApiHub;
using remote::ApiResult;

namespace {

ApiResult unavailable() { return std::unexpected(remote::module_unavailable(remote::unavailable::kObs)); }

void register_api(const std::shared_ptr<ObsClientState>& s) {
    std::weak_ptr<ObsClientState> weak = s;
    remote::set_action_handler("obs.state", [weak](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto c = weak.lock();
        // A client that is gone gives a null state here and not an error, unlike the two scene
        // actions below.
        if (!c) return json(nullptr);
        return obs_status_snapshot(*c).to_value();
    });
    remote::set_action_handler("obs.scenes", [weak](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto c = weak.lock();
        if (!c) return unavailable();
        auto names = obs_scene_names(*c);
        if (!names) return remote::api_fail(names.error());
        return json(*names);
    });
    remote::set_action_handler("obs.scene.set", [weak](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        // Read before the client is looked up, so a missing scene name is reported even when OBS
        // is unavailable.
        auto scene = remote::arg_str(args, "scene");
        if (!scene) return std::unexpected(scene.error());
        auto c = weak.lock();
        if (!c) return unavailable();
        if (auto r = obs_request_set_scene(*c, *scene); !r) return remote::api_fail(r.error());
        // Repeats the name that was asked for; it is not read back from OBS.
        return json{{"scene", *scene}};
    });
    shell::set_status_part("obs", shell::weak_part(s, [](ObsClientState& c) {
        return obs_status_snapshot(c).to_value();
    }));
}

}  // namespace

void load_module(shell::App& app, const std::shared_ptr<platform::Platform>& platform) {
    // A second call keeps the state already registered.
    if (app.try_state<ObsClientState>()) return;
    // Stays empty when there is no application data folder, and the state is then loaded without a
    // file path.
    std::optional<std::filesystem::path> path;
    if (auto dir = settings::app_data_dir()) path = *dir / "obs.json";
    // The pointer aims at the clock but shares ownership of the platform, so the platform lives as
    // long as the client holds its clock.
    std::shared_ptr<platform::Clock> clock =
        platform ? std::shared_ptr<platform::Clock>(platform, &platform->clock()) : platform::clock_ptr();
    app.manage(obs_load_state(app.try_state<settings::SettingsState>(), std::move(path),
                              app.try_state<platform::Credentials>(), std::move(clock)));
}

void start_module(shell::App& app, ObsHooks hooks) {
    auto s = app.try_state<ObsClientState>();
    if (!s) return;
    auto engine_state = app.try_state<engine::EngineShared>();
    std::weak_ptr<engine::EngineShared> engine = engine_state;
    std::weak_ptr<shell::App> weak_app = app.shared_from_this();
    // Each default is set only where the caller gave no hook of its own. The mic hook can still be
    // empty afterwards, when there is no engine to ask.
    if (!hooks.on_status)
        hooks.on_status = [weak_app](const ObsStatus& st) {
            if (auto a = weak_app.lock()) a->emit("obs:state", st.to_json());
        };
    if (!hooks.mic_muted && engine_state) hooks.mic_muted = engine::mic_muted_probe(engine_state);
    if (!hooks.outputs_state)
        hooks.outputs_state = [flags = status_flags_probe(weak_app)]() {
            // The order is recording, ducking, game mode; obs_output_changed indexes its three
            // targets the same way, so the two must change together.
            const auto f = flags();
            return std::array<bool, 3>{f[0] != 0, f[1] != 0, f[2] != 0};
        };
    if (!hooks.capture_fx)
        hooks.capture_fx = [engine]() -> json {
            auto e = engine.lock();
            return e ? read_fx_chain(*e) : json::object();
        };
    if (!hooks.restore_fx)
        hooks.restore_fx = [engine](const json& fx, std::uint32_t ms) { start_fx_glide(engine.lock(), fx, ms); };
    // Glides are opened before the client starts, since a rule may ask for one as soon as it runs.
    open_fx_glides();
    obs_start(s, std::move(hooks));
    register_api(s);
    // Without an engine there is no FX chain to glide, so the compare module gets no hooks.
    if (!engine.expired())
        compare::set_glide_hooks(compare::GlideHooks{
            [engine](const json& chain, std::uint32_t ms) { start_fx_glide(engine.lock(), chain, ms); },
            [] { stop_fx_glide(); }});
}

void stop_module(shell::App& app) {
    // The compare module loses its hooks first, so it stops asking for glides before they are
    // closed.
    compare::set_glide_hooks({});
    // The exit's steps run side by side: a rule on `bnk-obs` or a request still under way
    // may yet ask for a glide, so none starts from here on, and a running one has ended
    // (its thread joined) before the engine stops.
    close_fx_glides();
    if (auto s = app.try_state<ObsClientState>()) obs_stop(*s);
}

std::function<std::array<std::uint8_t, 3>()> status_flags_probe(std::weak_ptr<shell::App> app) {
    return [app] {
        std::array<std::uint8_t, 3> out{0, 0, 0};
        auto a = app.lock();
        if (!a) return out;
        // A flag is 1 only when the access object exists, its callback is set and the callback
        // says yes. A missing module therefore reads the same as one that is switched off.
        if (auto r = a->try_state<tray::ReplayAccess>(); r && r->recording) out[0] = r->recording() ? 1 : 0;
        if (auto m = a->try_state<mixer::MixerShared>()) out[1] = mixer::read_ducking_settings(*m).enabled ? 1 : 0;
        if (auto p = a->try_state<tray::GameModeAccess>(); p && p->active) out[2] = p->active() ? 1 : 0;
        return out;
    };
}

}  // namespace bnk::automation::obs

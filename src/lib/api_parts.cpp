#include "lib/api_parts.hpp"

#include <nlohmann/json.hpp>

#include "anticheat/module.hpp"
#include "automation_shared/status.hpp"
#include "defaultmic/api.hpp"
#include "device/api.hpp"
#include "dmca/api.hpp"
#include "engine/dsp/voice/commands.hpp"
#include "engine/dsp/voice/presets.hpp"
#include "engine/engine.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/mod.hpp"
#include "hotkeys/commands.hpp"
#include "lib/setup.hpp"
#include "looper/commands.hpp"
#include "mixer/api.hpp"
#include "musicbus/commands.hpp"
#include "perf/commands.hpp"
#include "plugins/api.hpp"
#include "producer/commands.hpp"
#include "producer/producer.hpp"
#include "remote/dispatch.hpp"
#include "replay/api.hpp"
#include "shell/app.hpp"
#include "soundboard/api.hpp"
#include "speak/api.hpp"
#include "takes/mod.hpp"
#include "vmics/api.hpp"

namespace bnk::lib {

using nlohmann::json;
using remote::PartReader;

namespace {

// The engine's parts are published here: the engine sits below the control APIs.

// A reader that holds its module weakly: once the module is gone its part is absent.
template <class T, class F>
PartReader weak_reader(const std::shared_ptr<T>& module, F read) {
    return [weak = std::weak_ptr<T>(module), read = std::move(read)]() -> std::optional<json> {
        auto m = weak.lock();
        if (!m) return std::nullopt;
        return read(*m);
    };
}

// A module's compact JSON text as a value; a text that does not read gives the absent form.
std::optional<json> parsed(const std::string& text) {
    auto v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

void publish_voice_presets() {
    remote::set_state_part("presets", []() -> std::optional<json> {
        auto dir = engine::voice::voices_dir();
        if (!dir) return json::array();
        auto list = engine::voice::list_voice_presets(*dir);
        if (!list) return json::array();
        return engine::voice::voice_preset_summaries(*list);
    });
}

void publish_output(const std::shared_ptr<engine::output::OutputEngine>& out) {
    if (!out) return;
    auto params = [](engine::output::OutputEngine& o) {
        std::lock_guard g(o.lock);
        return o.params;
    };
    remote::set_status_part("outputMode", weak_reader(out, [params](engine::output::OutputEngine& o) -> std::optional<json> {
                                auto mode = params(o).mode;
                                if (!mode) return std::nullopt;
                                return json(*mode);
                            }));
    remote::set_status_part("unmask", weak_reader(out, [params](engine::output::OutputEngine& o) -> std::optional<json> {
                                const auto u = params(o).unmask;
                                return automation::UnmaskSummary{u.enabled, u.depthDb, u.lowHz, u.highHz}.to_value();
                            }));
}

void publish_loudness() {
    remote::set_status_part("loudness", []() -> std::optional<json> {
        auto r = engine::last_loudness_readout();
        if (!r) return std::nullopt;
        for (const auto& p : r->points)
            if (p.point == r->readout) return engine::serialize_loudness_point(p);
        return std::nullopt;
    });
    remote::set_state_part("loudness", []() -> std::optional<json> {
        auto r = engine::last_loudness_readout();
        if (!r) return std::nullopt;
        return engine::serialize_loudness_readout(*r);
    });
}

// The engine's own parts: the co-host runtime's "active" flag and the voice status.
void publish_engine(const std::shared_ptr<engine::EngineShared>& e) {
    if (!e) return;
    remote::set_status_part("cohostActive", weak_reader(e, [](engine::EngineShared& en) -> std::optional<json> {
                                if (!en.cohost) return std::nullopt;
                                return json(engine::cohost::clone_cohost_status(en).active);
                            }));
    remote::set_state_part("voice", weak_reader(e, [](engine::EngineShared& en) -> std::optional<json> {
                               return parsed(engine::voice::voice_status_json(en));
                           }));
}

}  // namespace

void publish_api_parts(shell::App& app, const StartupHandles& h) {
    remote::clear_module_slots();
    device::publish_api_parts(h.device);
    if (h.engine) publish_voice_presets();
    soundboard::publish_api_parts(app);
    mixer::publish_api_parts(app);
    publish_output(app.try_state<engine::output::OutputEngine>());
    publish_loudness();
    defaultmic::publish_api_parts(app);
    replay::publish_api_parts(app);
    dmca::publish_api_parts(app);
    publish_engine(h.engine);
    vmics::publish_api_parts(app);
    plugins::publish_plugin_api();
    // The hotkey actions need no running manager: without one push-to-talk counts as off.
    hotkeys::publish_api_actions();
    looper::publish_api_parts(app);
    musicbus::publish_api_parts(app);
    anticheat::publish_api_parts(app);
    takes::publish_api_parts(app.try_state<takes::TakeTools>());
    producer::publish_api_parts(app.try_state<producer::Producer>());
    perf::publish_api_parts(app);
    speak::publish_api_parts();
    // The profile loaded last and the scene applied last, as the modules announce them.
    app.listen("automation:current", [](std::string_view, const std::string& payload) {
        auto v = json::parse(payload, nullptr, false);
        if (!v.is_object()) return;
        if (auto p = v.find("profile"); p != v.end() && p->is_string()) remote::set_current_profile(p->get<std::string>());
        if (auto s = v.find("scene"); s != v.end() && s->is_string()) remote::set_current_scene(s->get<std::string>());
    });
}

}  // namespace bnk::lib

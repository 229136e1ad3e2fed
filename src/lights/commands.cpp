#include "lights/commands.hpp"

#include <cstdlib>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "json/writer.hpp"
#include "lights/actions.hpp"
#include "lights/devices.hpp"
#include "lights/osc_in.hpp"
#include "lights/reactive.hpp"
#include "platform/credentials.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"
#include "shell/handler.hpp"

namespace bnk::settings {
template <>
struct JsonRecord<lights::LightsSettings> {
    static lights::LightsSettings defaults() { return {}; }
    static nlohmann::json to_value(const lights::LightsSettings& r) { return lights::LightsSettings::serialize(r); }
    static Result<lights::LightsSettings> read_value(const nlohmann::json& v) { return lights::LightsSettings::deserialize(v); }
};
}  // namespace bnk::settings

namespace bnk::lights {

using nlohmann::json;
using shell::App;
using shell::InvokeRequest;

namespace {

std::shared_ptr<LightsModule> module_or_refuse(InvokeRequest& req) {
    auto m = lights_module();
    if (!m) req.reply.reject(kNotRunning);
    return m;
}

void answer(InvokeRequest& req, const Result<LightsStatus>& r) {
    if (!r) req.reply.reject(r.error());
    else req.reply.resolve_json(r->text());
}

// The module check on the background task, then the operation on the blocking pool.
void background(App& app, InvokeRequest&& req, std::function<void(LightsModule&, InvokeRequest&)> body) {
    shell::run_blocking(app, std::move(req), "lights task", [body = std::move(body)](InvokeRequest& r) {
        auto m = lights_module();
        if (!m) {
            r.reply.reject(kNotRunning);
            return;
        }
        body(*m, r);
    });
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::optional<std::uint16_t> env_port(const char* name) {
    auto v = env(name);
    if (!v) return std::nullopt;
    char* end = nullptr;
    const long p = std::strtol(v->c_str(), &end, 10);
    if (*end || p <= 0 || p > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(p);
}

}  // namespace

void lights_state(App&, InvokeRequest&& req) {
    auto m = module_or_refuse(req);
    if (m) req.reply.resolve_json(m->status().text());
}

void lights_set(App&, InvokeRequest&& req) {
    std::string path;
    if (!shell::take_arg(req, "path", path)) return;
    const json& args = req.args();
    if (!args.is_object() || !args.contains("value")) {
        req.reply.reject(shell::missing_key_text(req.command, "value"));
        return;
    }
    auto m = module_or_refuse(req);
    if (m) answer(req, set_lights_setting(*m, path, args["value"]));
}

void lights_toggle(App&, InvokeRequest&& req) {
    std::optional<bool> on;
    if (!shell::take_arg(req, "on", on)) return;
    auto m = module_or_refuse(req);
    if (m) answer(req, toggle_lights(*m, on));
}

void lights_preview(App&, InvokeRequest&& req) {
    auto m = module_or_refuse(req);
    if (m) req.reply.resolve(preview_lights(*m));
}

void lights_osc_test(App&, InvokeRequest&& req) {
    auto m = module_or_refuse(req);
    if (!m) return;
    auto r = send_osc_test(*m);
    if (!r) req.reply.reject(r.error());
    else req.reply.resolve(*r);
}

void lights_hue_discover(App& app, InvokeRequest&& req) {
    background(app, std::move(req), [](LightsModule& m, InvokeRequest& r) {
        auto list = hue_discover_bridges(m);
        if (!list) {
            r.reply.reject(list.error());
            return;
        }
        json out = json::array();
        for (const auto& b : *list) out.push_back({{"id", b.id}, {"ip", b.ip}});
        r.reply.resolve(out);
    });
}

void lights_hue_pair(App& app, InvokeRequest&& req) {
    std::string ip;
    if (!shell::take_arg(req, "ip", ip)) return;
    background(app, std::move(req), [ip](LightsModule& m, InvokeRequest& r) { answer(r, lights_hue_pair_action(m, ip)); });
}

void lights_hue_refresh(App& app, InvokeRequest&& req) {
    background(app, std::move(req), [](LightsModule& m, InvokeRequest& r) { answer(r, lights_hue_refresh_action(m)); });
}

void lights_govee_discover(App& app, InvokeRequest&& req) {
    background(app, std::move(req), [](LightsModule& m, InvokeRequest& r) { answer(r, lights_govee_discover_action(m)); });
}

std::shared_ptr<LightsModule> lights_load_state(std::optional<std::filesystem::path> path, KeyStore keys) {
    auto net = make_lights_network();
    LightsSettings s = path ? settings::load_lenient<LightsSettings>(*path) : LightsSettings{};
    // The key lives in the credential store; a plain key still in the file stays in
    // memory and moves to the store at the next save.
    if (!s.lights.hue.username && keys) {
        if (auto k = keys->read(platform::secret_name::kHue); k && *k) s.lights.hue.username = **k;
    }
    s.normalise();
    return LightsModule::create(std::move(path), std::move(s), std::move(net), std::move(keys));
}

void load_module(App& app) {
    if (app.try_state<LightsModule>()) return;
    std::optional<std::filesystem::path> path;
    if (auto dir = settings::app_data_dir()) path = *dir / "lights.json";
    auto m = lights_load_state(path, app.try_state<platform::Credentials>());
    // The device ports can be moved so that tests talk to peers on this machine (the
    // discovery service is a setting, lights.hue.discovery).
    if (auto p = env_port("BRANNOCK_LIGHTS_HUE_PORT")) m->endpoints.hue_port = *p;
    if (auto g = env("BRANNOCK_LIGHTS_GOVEE_GROUP")) m->endpoints.govee_group = *g;
    if (auto p = env_port("BRANNOCK_LIGHTS_GOVEE_SCAN_PORT")) m->endpoints.govee_scan_port = *p;
    if (auto p = env_port("BRANNOCK_LIGHTS_GOVEE_ANSWER_PORT")) m->endpoints.govee_answer_port = *p;
    if (auto p = env_port("BRANNOCK_LIGHTS_GOVEE_CONTROL_PORT")) m->endpoints.govee_control_port = *p;
    app.manage(m);
}

void start_lights(App& app, SnapshotSource snapshot, ReactiveFeed feed, DispatchHook dispatch) {
    auto m = app.try_state<LightsModule>();
    if (!m || !m->threads.empty()) return;
    // After start-up cleared the dispatcher's slots.
    install_api_actions();
    std::weak_ptr<App> weak = app.shared_from_this();
    m->connect(std::move(snapshot), std::move(feed),
               [weak](std::string_view event, const json& value) {
                   if (auto a = weak.lock()) a->emit(event, bnk::json::dump(value, bnk::json::Layout::Compact));
               },
               std::move(dispatch));
    const auto spawn = [&](const char* name, void (*body)(std::shared_ptr<LightsModule>)) {
        try {
            m->threads.push_back(crash::start_thread(crash::ThreadName::fit(name), [m, body] { body(m); }));
        } catch (const std::system_error& e) {
            log::warn(kLog, "lights: could not start {}: {}", name, e.what());
        }
    };
    spawn("bnk-lights", &reactive_loop);
    spawn("bnk-lights-out", &lights_output_loop);
    spawn("bnk-osc-in", &osc_in_loop);
}

void stop_module(App& app) {
    auto m = app.try_state<LightsModule>();
    if (!m) return;
    m->stop_threads();
    m->network->close();
    if (lights_module() == m) clear_lights_module();
}

}  // namespace bnk::lights

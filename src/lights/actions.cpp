#include "lights/actions.hpp"

#include <cmath>

#include "json/key_rules.hpp"
#include "log/log.hpp"
#include "lights/devices.hpp"
#include "lights/osc.hpp"
#include "remote/dispatch.hpp"

namespace bnk::lights {

using nlohmann::json;

Result<LightsStatus> set_lights_setting(LightsModule& m, const std::string& path, const json& value) {
    {
        std::lock_guard g(m.save_m);
        LightsSettings s = m.settings_snapshot();
        if (auto r = bnk::json::apply_key(bnk::json::descriptor_of<LightsSettings>(), s, path, value,
                                          "Unknown lights setting \"{0}\"");
            !r)
            return fail(r.error());
        if (auto r = m.save_and_apply(s); !r) return fail(r.error());
    }
    LightsStatus st = m.publish_state();
    log::info(kLog, "lights: {} = {}", path, path.find("hue") != std::string::npos ? std::string("\u2026") : value.dump());
    return st;
}

Result<LightsStatus> toggle_lights(LightsModule& m, std::optional<bool> on) {
    const bool next = on ? *on : !m.settings_snapshot().lights.enabled;
    return set_lights_setting(m, "lights.enabled", json(next));
}

json preview_lights(LightsModule& m) {
    m.extend_preview();
    std::lock_guard g(m.runtime_m);
    json out;
    out["frame"] = m.last_frame ? serialize_reactive_frame(*m.last_frame) : json(nullptr);
    if (m.last_light.state == 2) {
        out["out"] = nullptr;
    } else {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string colour = "#";
        for (auto ch : {m.last_light.red, m.last_light.green, m.last_light.blue}) {
            colour += kHex[ch >> 4];
            colour += kHex[ch & 15];
        }
        const float b = static_cast<float>(std::round(static_cast<double>(m.last_light.brightness) * 1000.0) / 1000.0);
        out["out"] = {{"on", m.last_light.state == 1},
                      {"colour", colour},
                      {"brightness", std::isfinite(b) ? json(static_cast<double>(b)) : json(nullptr)}};
    }
    return out;
}

Result<json> send_osc_test(LightsModule& m) {
    const LightsSettings s = m.settings_snapshot();
    std::vector<SocketAddress> to;
    for (const auto& t : s.osc.targets) {
        if (!t.enabled) continue;
        if (auto a = parse_lan_address(t.host)) to.push_back({*a, t.port});
    }
    if (to.empty()) return fail("Add an OSC target first (host:port)");
    const std::string packet = encode_osc_message({"/brannock/test", {std::int32_t{1}}});
    json sent = json::array();
    for (const auto& a : to) {
        if (auto r = m.network->send_udp(a, packet); !r) return fail(r.error());
        sent.push_back(a.text());
    }
    bool busy = false;
    {
        std::lock_guard g(m.runtime_m);
        busy = m.running.osc || m.running.lights;
    }
    if (!busy) m.network->close();
    return json{{"sent", std::move(sent)}};
}

// ---- the control API's actions ----

namespace {

using remote::ApiHub;
using remote::ApiResult;

ApiResult status_reply(const Result<LightsStatus>& r) {
    if (!r) return remote::api_fail(r.error());
    return r->value;
}

template <class F>
void serve(std::string name, F body) {
    remote::set_action_handler(std::move(name), [body](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        auto m = lights_module();
        if (!m) return std::unexpected(remote::module_unavailable(remote::unavailable::kLights));
        return body(*m, args);
    });
}

}  // namespace

void install_api_actions() {
    serve("lights.state", [](LightsModule& m, const json&) -> ApiResult { return m.status().value; });
    remote::set_action_handler("lights.set", [](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        const json* path = args.is_object() && args.contains("path") ? &args["path"] : nullptr;
        if (!path || !path->is_string())
            return remote::api_fail("missing \"path\" (e.g. lights.preset, osc.targets, reactive.rateHz)");
        if (!args.contains("value")) return remote::api_fail("missing \"value\"");
        auto m = lights_module();
        if (!m) return std::unexpected(remote::module_unavailable(remote::unavailable::kLights));
        return status_reply(set_lights_setting(*m, path->get<std::string>(), args["value"]));
    });
    serve("lights.toggle", [](LightsModule& m, const json& args) -> ApiResult {
        std::optional<bool> on;
        if (args.is_object() && args.contains("on") && !args["on"].is_null()) {
            if (!args["on"].is_boolean()) return remote::api_fail("\"on\" must be true or false");
            on = args["on"].get<bool>();
        }
        return status_reply(toggle_lights(m, on));
    });
    serve("lights.hue.discover", [](LightsModule& m, const json&) -> ApiResult {
        auto r = hue_discover_bridges(m);
        if (!r) return remote::api_fail(r.error());
        json out = json::array();
        for (const auto& b : *r) out.push_back({{"id", b.id}, {"ip", b.ip}});
        return out;
    });
    remote::set_action_handler("lights.hue.pair", [](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        if (!args.is_object() || !args.contains("ip") || !args["ip"].is_string())
            return remote::api_fail("missing \"ip\" (the bridge's address; lights.hue.discover finds it)");
        auto m = lights_module();
        if (!m) return std::unexpected(remote::module_unavailable(remote::unavailable::kLights));
        return status_reply(lights_hue_pair_action(*m, args["ip"].get<std::string>()));
    });
    serve("lights.hue.refresh", [](LightsModule& m, const json&) { return status_reply(lights_hue_refresh_action(m)); });
    serve("lights.govee.discover", [](LightsModule& m, const json&) { return status_reply(lights_govee_discover_action(m)); });
    serve("osc.test", [](LightsModule& m, const json&) -> ApiResult {
        auto r = send_osc_test(m);
        if (!r) return remote::api_fail(r.error());
        return *r;
    });
    serve("reactive.frame", [](LightsModule& m, const json&) -> ApiResult { return preview_lights(m); });
}

}  // namespace bnk::lights

// One process's route, setting it, clearing every route, and the routing page's snapshot.
#include <fmt/format.h>

#include <set>

#include "json/excerpt.hpp"
#include "platform/devices.hpp"
#include "log/log.hpp"
#include "json/writer.hpp"
#include "mixer/audio.hpp"
#include "platform/audio.hpp"
#include "routing/mod.hpp"

namespace bnk::routing {

using platform::Flow;

std::string route_target_label(const std::optional<std::string>& id, const std::optional<Endpoint>& brannock,
                               const std::optional<Endpoint>& raw, const std::vector<VmicTarget>& vmics) {
    if (!id) return "default";
    if (brannock && brannock->id == *id) return "brannock";
    if (raw && raw->id == *id) return "raw";
    for (const auto& v : vmics)
        if (v.endpoint && v.endpoint->id == *id) return v.target;
    return "other";
}

Result<Flow> parse_flow(std::string_view flow) {
    if (flow == "render") return Flow::Render;
    if (flow == "capture") return Flow::Capture;
    return fail(fmt::format("unknown flow \"{}\" (expected \"capture\" or \"render\")", bnk::json::excerpt(flow)));
}

namespace {

constexpr const char* kPidZero = "process id 0 is the system sounds session; it cannot be routed";

AppRoute make_route(platform::AudioSystem& audio, const std::optional<std::string>& id, const EndpointNames& names,
                    const std::optional<Endpoint>& brannock, const std::optional<Endpoint>& raw,
                    const std::vector<VmicTarget>& vmics) {
    AppRoute r;
    r.target = route_target_label(id, brannock, raw, vmics);
    if (id) {
        r.endpointId = *id;
        r.endpointName = platform::endpoint_name_or_word(audio, names, *id);
    }
    return r;
}

// What the process's recording is known by, as its row names it (an app of a shared
// runtime has a name of its own); its executable when no capture session shows it.
std::optional<std::string> app_of_process(RoutingState& state, std::uint32_t pid) {
    auto names = map_endpoint_ids_to_names(state.audio());
    if (auto sessions = enumerate_audio_sessions(state.audio(), names ? *names : EndpointNames{}))
        for (const auto& s : *sessions)
            if (s.pid == pid && s.flow == "capture" && !s.exe.empty()) return s.exe;
    if (auto path = process_exe_path(state.audio(), pid)) return exe_of_path(*path);
    return std::nullopt;
}

}  // namespace

Result<AppRoute> read_app_route(RoutingState& state, std::uint32_t pid, Flow flow) {
    // Process id 0 is the system sounds session; asking for it would answer every such session.
    if (pid == 0) return fail(kPidZero);
    auto policy = open_audio_policy_config(state.audio());
    if (!policy) return fail(policy.error());
    auto id = get_app_default_endpoint(*policy->iface, pid, flow);
    if (!id) return fail(id.error());
    auto names = map_endpoint_ids_to_names(state.audio());
    auto brannock = voice_capture_endpoint(state);
    if (!brannock) return fail(brannock.error());
    auto raw = raw_mic_endpoint(state);
    if (!raw) return fail(raw.error());
    auto vmics = list_vmic_targets(state);
    return make_route(state.audio(), *id, names ? *names : EndpointNames{}, *brannock, *raw,
                      vmics ? *vmics : std::vector<VmicTarget>{});
}

Result<AppRoute> set_app_route(RoutingState& state, std::uint32_t pid, Flow flow, std::string_view target) {
    auto endpoint = resolve_route_target(state, flow, target);
    if (!endpoint) return fail(endpoint.error());
    const std::optional<std::string> id = *endpoint ? std::optional<std::string>((*endpoint)->id) : std::nullopt;
    auto route = policy_endpoint_path(pid, flow, id);
    if (!route) return fail(route.error());
    auto policy = open_audio_policy_config(state.audio());
    if (!policy) return fail(policy.error());
    const auto app = app_of_process(state, pid);
    const std::string who = app ? mixer::app_display_name(*app, "", false) : fmt::format("process {}", pid);
    if (auto r = apply_and_confirm_route(state, *policy->iface, *route, *endpoint, who); !r) return fail(r.error());
    {
        std::lock_guard g(state.pids_m);
        state.routed_pids.insert(pid);
    }
    log::info(kRoutingLog, "routing: pid {} {} -> {}", pid, platform::flow_text(flow),
              *endpoint ? (*endpoint)->name : std::string("(system default)"));
    if (flow == Flow::Capture) {
        if (app) {
            if (is_remembered_target(target)) remember_routing_rule(state, *app, target);
            else forget_routing_rule(state, *app);
        }
    }
    return read_app_route(state, pid, flow);
}

Status routing_clear_all(RoutingState& state) {
    auto policy = open_audio_policy_config(state.audio());
    if (!policy) return fail(policy.error());
    if (auto r = policy->iface->clear_all_persisted_endpoints(); !r)
        return fail("ClearAllPersistedApplicationDefaultEndpoints failed: " + code_text(r.error()));
    policy->iface.reset();
    {
        std::lock_guard g(state.pids_m);
        state.routed_pids.clear();
    }
    std::lock_guard g(state.rules_m);
    if (state.rules.empty()) return {};
    state.rules.clear();
    if (state.rules_path)
        if (auto r = save_routing_rules(*state.rules_path, state.rules); !r)
            log::warn(kRoutingLog, "could not save {}: {}", state.rules_path->string(), r.error());
    return {};
}

Result<RoutingSnapshot> build_routing_snapshot(RoutingState& state) {
    auto devices = platform::enumerate_audio_devices(state.audio());
    if (!devices) return fail(devices.error());
    EndpointNames names;
    std::vector<Endpoint> renders;
    RoutingSnapshot s;
    for (const auto& d : *devices) {
        names[d.id] = d.name;
        (d.direction == "capture" ? s.captureDevices : renders).push_back({d.id, d.name});
    }
    const EngineDevices engine = state.devices();
    s.brannock = find_voice_capture_endpoint(s.captureDevices, engine.outputDevice);
    s.raw = find_raw_mic_endpoint(s.captureDevices, engine.inputDevice);
    s.vmics = build_virtual_mic_list(renders, s.captureDevices, engine.outputDevice, state.source_device());
    for (const auto& v : s.vmics)
        if (v.target.starts_with("vmic:") && state.vmic_enabled && state.vmic_enabled(v.target.substr(5)) == false)
            s.vmicRefusals[v.target] = vmic_off_text(v.label);
    auto sessions = enumerate_audio_sessions(state.audio(), names);
    if (!sessions) return fail(sessions.error());
    s.sessions = std::move(*sessions);
    auto defaults = windows_default_endpoints(state.audio(), names);
    if (!defaults) return fail(defaults.error());
    s.defaults = std::move(*defaults);
    if (auto policy = open_audio_policy_config(state.audio())) {
        s.policy = {true, std::string(policy->variant == 0 ? "win11" : "win10"), std::nullopt};
        std::set<std::uint32_t> seen;
        for (const auto& session : s.sessions) {
            if (session.flow != "capture" || session.pid == 0 || !seen.insert(session.pid).second) continue;
            auto id = get_app_default_endpoint(*policy->iface, session.pid, Flow::Capture);
            if (!id) {
                log::debug(kRoutingLog, "routing get pid {}: {}", session.pid, id.error());
                continue;
            }
            s.routes[session.pid] = make_route(state.audio(), *id, names, s.brannock, s.raw, s.vmics);
        }
    } else {
        s.policy = {false, std::nullopt, policy.error()};
    }
    s.rules = routing_rules_copy(state);
    return s;
}

namespace {

void write_route(json::Writer& w, const AppRoute& r) {
    w.begin_object();
    w.key("endpointId").opt_str(r.endpointId);
    w.key("endpointName").opt_str(r.endpointName);
    w.key("target").str(r.target);
    w.end_object();
}

void write_rules(json::Writer& w, const std::vector<AppRule>& rules) {
    w.begin_array();
    for (const auto& r : rules) settings::write_json(w, r);
    w.end_array();
}

}  // namespace

std::string app_route_json(const AppRoute& r) {
    json::Writer w;
    write_route(w, r);
    return w.take();
}

std::string rules_json(const std::vector<AppRule>& rules) {
    json::Writer w;
    write_rules(w, rules);
    return w.take();
}

std::string routing_snapshot_json(const RoutingSnapshot& s) {
    json::Writer w(json::Layout::Compact, 512 + 300 * s.sessions.size());
    w.begin_object();
    w.key("sessions");
    write_audio_sessions(w, s.sessions);
    w.key("defaults").begin_object();
    w.key("capture");
    serialize_endpoint_ref(w, s.defaults.capture);
    w.key("captureCommunications");
    serialize_endpoint_ref(w, s.defaults.captureCommunications);
    w.key("render");
    serialize_endpoint_ref(w, s.defaults.render);
    w.key("renderCommunications");
    serialize_endpoint_ref(w, s.defaults.renderCommunications);
    w.end_object();
    w.key("brannock");
    serialize_endpoint_ref(w, s.brannock);
    w.key("raw");
    serialize_endpoint_ref(w, s.raw);
    w.key("policy").begin_object();
    w.key("available").boolean(s.policy.available);
    w.key("variant").opt_str(s.policy.variant);
    w.key("error").opt_str(s.policy.error);
    w.end_object();
    w.key("routes").begin_object();
    for (const auto& [pid, route] : s.routes) {
        w.key(std::to_string(pid));
        write_route(w, route);
    }
    w.end_object();
    w.key("rules");
    write_rules(w, s.rules);
    w.key("captureDevices").begin_array();
    for (const auto& e : s.captureDevices) serialize_endpoint_ref(w, e);
    w.end_array();
    w.key("vmics").begin_array();
    for (const auto& v : s.vmics) {
        w.begin_object();
        w.key("target").str(v.target);
        w.key("label").str(v.label);
        w.key("endpoint");
        serialize_endpoint_ref(w, v.endpoint);
        const auto refused = s.vmicRefusals.find(v.target);
        w.key("refusal").opt_str(refused == s.vmicRefusals.end() ? std::nullopt : std::optional<std::string>(refused->second));
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace bnk::routing

// The audio policy interface and the route targets.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "json/excerpt.hpp"
#include "platform/devices.hpp"
#include "mixer/audio.hpp"
#include "platform/audio.hpp"
#include "platform/change_watch.hpp"
#include "platform/platform.hpp"
#include "routing/mod.hpp"
#include "routing/vmic_endpoints.hpp"

namespace bnk::routing {

using platform::Flow;
using platform::Role;

RoutingState::RoutingState(std::shared_ptr<platform::Platform> platform, std::optional<std::filesystem::path> path,
                           std::vector<AppRule> loaded)
    : rules_path(std::move(path)), rules(std::move(loaded)), platform_(std::move(platform)) {}

// The reference belongs to the platform object that this state shares ownership of, so it must not
// be kept beyond the state.
platform::AudioSystem& RoutingState::audio() const { return platform_->audio(); }
platform::Clock& RoutingState::clock() const { return platform_->clock(); }
// Used by resolve_route_target to choose the remedy text for a virtual mic without a device.
bool RoutingState::adds_own_devices() const { return platform_->kind() == platform::Kind::Linux; }

// The hook is unset when no engine was running at start-up, and calling an empty std::function
// would throw. Empty names are returned instead, which the endpoint searches treat as "nothing
// configured".
EngineDevices RoutingState::devices() const { return engine_devices ? engine_devices() : EngineDevices{}; }

std::optional<std::string> RoutingState::source_device() const {
    return speakers_source ? speakers_source() : std::nullopt;
}

// A shown code is printed as eight upper-case hex digits, so code 5 becomes 0x00000005; other
// errors give their text.
std::string code_text(const platform::AudioError& e) {
    return e.shown_code ? fmt::format("0x{:08X}", e.code) : std::string(e.text());
}

// On success the interface pointer is not null, so callers may dereference it unchecked. An error
// and a null interface both become a message fit for the user.
Result<AudioPolicyConfig> open_audio_policy_config(platform::AudioSystem& audio) {
    auto r = audio.app_endpoint_policy();
    if (!r) {
        // Neither interface answered: the class exists but offers no known interface.
        if (r.error().code == platform::audio_code::NoInterface)
            return fail(fmt::format(
                "Per-app devices are not available on this system: the sound server offers no per-app choice{}",
                r.error().shown_code ? " (" + code_text(r.error()) + ")" : std::string()));
        return fail("Per-app devices are not available on this system: " + r.error().describe());
    }
    if (!*r) return fail(std::string("Per-app devices are not available on this system."));
    return AudioPolicyConfig{*r, (*r)->variant()};
}

// Keeps three outcomes apart: an error, an empty optional when nothing is stored for this role,
// and the stored endpoint. The policy answers with an interface path, which is turned into a plain
// endpoint id so that it can be compared with Endpoint::id.
std::expected<std::optional<std::string>, platform::AudioError> get_persisted_endpoint(
    platform::AppEndpointPolicy& policy, std::uint32_t pid, Flow flow, Role role) {
    auto r = policy.persisted_default_endpoint(pid, flow, role);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::string>{};
    return std::optional<std::string>{platform::endpoint_id_of_interface_path(**r, flow)};
}

// The first role with a non-empty id decides, Console before Communications. With nothing stored
// for Console and "X" for Communications the result is "X"; with neither, it is an empty optional,
// which stands for the system default.
Result<std::optional<std::string>> get_app_default_endpoint(platform::AppEndpointPolicy& policy, std::uint32_t pid,
                                                            Flow flow) {
    for (Role role : {Role::Console, Role::Communications}) {
        auto r = get_persisted_endpoint(policy, pid, flow, role);
        if (!r) {
            // InvalidArg is read as "this process has no choice of its own", not as a failure.
            if (r.error().code == platform::audio_code::InvalidArg) return std::optional<std::string>{};
            return fail(fmt::format("GetPersistedDefaultAudioEndpoint failed for pid {}: {}", pid, code_text(r.error())));
        }
        if (*r && !(*r)->empty()) return *r;
    }
    return std::optional<std::string>{};
}

// An empty id asks for the system default. The missing path is held as an empty string in
// PolicyRoute, and apply_policy_route turns it back into an empty optional.
Result<PolicyRoute> policy_endpoint_path(std::uint32_t pid, Flow flow, const std::optional<std::string>& id) {
    auto p = mixer::policy_endpoint_path(pid, flow, id);
    if (!p) return fail(p.error());
    return PolicyRoute{p->path.value_or(std::string()), p->roles, p->pid, p->flow};
}

// Sets the roles in their listed order and stops at the first refusal, so roles set before it keep
// the new device.
Status apply_policy_route(platform::AppEndpointPolicy& policy, const PolicyRoute& route) {
    const std::optional<std::string> path =
        route.path.empty() ? std::nullopt : std::optional<std::string>(route.path);
    for (Role role : route.roles) {
        if (auto r = policy.set_persisted_default_endpoint(route.pid, route.flow, role, path); !r)
            return fail(fmt::format("The sound system would not move process {} to that device ({})", route.pid,
                                    code_text(r.error())));
    }
    return {};
}

// A policy call that succeeds is not taken as proof of the move. The stored endpoint is read back
// until it equals the target or kRouteSettle has passed, and the move fails if another device is
// still stored then. The policy, route and target must describe the same change.
Status apply_and_confirm_route(RoutingState& state, platform::AppEndpointPolicy& policy, const PolicyRoute& route,
                               const std::optional<Endpoint>& target, std::string_view app) {
    // Attached before the move, so the server's report of it cannot slip past the wait.
    auto& changes = platform::audio_changes();
    std::mutex m;
    std::condition_variable cv;
    const auto attached = changes.attach(m, cv);
    // The change counter is read before the move as well, so a change that arrives between the
    // move and the first wait still counts as new.
    std::uint64_t seen = changes.generation();
    if (auto applied = apply_policy_route(policy, route); !applied) return applied;
    // An empty optional stands for the system default on both sides, so clearing a route is
    // confirmed by the same comparison as setting one.
    const std::optional<std::string> wanted = target ? std::optional<std::string>(target->id) : std::nullopt;
    platform::Clock& clock = state.clock();
    const auto deadline = clock.steady_now() + kRouteSettle;
    auto now = get_app_default_endpoint(policy, route.pid, route.flow);
    // A route that already reads back correctly skips the wait, and a failed read ends the loop at
    // once. For example, with "A" wanted and "B" read, it waits for a change or the deadline, then
    // reads again.
    while (now && *now != wanted && clock.steady_now() < deadline) {
        std::unique_lock lk(m);
        platform::wait_for_change(clock, changes, lk, cv, seen, deadline, [] { return false; });
        // The policy is read without the wait mutex held.
        lk.unlock();
        now = get_app_default_endpoint(policy, route.pid, route.flow);
    }
    if (!now) return fail(now.error());
    if (*now == wanted) return {};
    std::string stayed = "the system default";
    if (*now) {
        // Names are looked up only on this failure path, to tell the user which device the app
        // stayed on.
        auto names = map_endpoint_ids_to_names(state.audio());
        stayed = platform::endpoint_name_or_word(state.audio(), names ? *names : EndpointNames{}, **now);
    }
    return fail(fmt::format("The sound server kept {} on {} instead of moving it to {}; try again.", app, stayed,
                            target ? target->name : std::string("the system default")));
}

// An empty optional inside a success means that the devices were listed but none fits;
// resolve_route_target turns that into its own message. The engine's output device is the clue
// here, since the voice microphone is the recording side of what the engine plays into.
Result<std::optional<Endpoint>> voice_capture_endpoint(RoutingState& state) {
    auto captures = capture_endpoints(state.audio());
    if (!captures) return fail(captures.error());
    return find_voice_capture_endpoint(*captures, state.devices().outputDevice);
}

Result<std::optional<Endpoint>> raw_mic_endpoint(RoutingState& state) {
    auto captures = capture_endpoints(state.audio());
    if (!captures) return fail(captures.error());
    return find_raw_mic_endpoint(*captures, state.devices().inputDevice);
}

// Builds one target for each matched virtual mic, even one without a capture device. Such a target
// keeps an empty endpoint, so that resolve_route_target can say what is missing instead of
// claiming that the mic does not exist.
std::vector<VmicTarget> build_virtual_mic_list(const std::vector<Endpoint>& renders, const std::vector<Endpoint>& captures,
                                               const std::optional<std::string>& output_device,
                                               const std::optional<std::string>& source_device) {
    std::vector<std::string> render_names, capture_names, in_use;
    for (const auto& e : renders) render_names.push_back(e.name);
    for (const auto& e : captures) capture_names.push_back(e.name);
    if (source_device) in_use.push_back(*source_device);
    std::vector<VmicTarget> out;
    for (const auto& m : match_vmic_endpoints(render_names, capture_names, output_device, std::move(in_use))) {
        if (m.index == 0) continue;  // the main microphone is the target "brannock"
        VmicTarget t{"vmic:" + m.id, m.label, std::nullopt};
        if (m.capture)
            for (const auto& c : captures)
                if (c.name == *m.capture) {
                    // The match yields just a name, so the first capture device with that name
                    // supplies the id.
                    t.endpoint = c;
                    break;
                }
        out.push_back(std::move(t));
    }
    return out;
}

namespace {

struct DeviceLists {
    std::vector<Endpoint> renders;
    std::vector<Endpoint> captures;
};

Result<DeviceLists> device_lists(platform::AudioSystem& audio) {
    auto list = platform::enumerate_audio_devices(audio);
    if (!list) return fail(list.error());
    DeviceLists out;
    // Whatever is not marked "capture" is counted as a playback device.
    for (auto& d : *list) (d.direction == "capture" ? out.captures : out.renders).push_back({d.id, d.name});
    return out;
}

}  // namespace

Result<std::vector<VmicTarget>> list_vmic_targets(RoutingState& state) {
    auto lists = device_lists(state.audio());
    if (!lists) return fail(lists.error());
    return build_virtual_mic_list(lists->renders, lists->captures, state.devices().outputDevice, state.source_device());
}

// These targets are kept as rules. For others, such as "raw", "default" or a device id,
// set_app_default_endpoint drops the app's rule instead.
bool is_remembered_target(std::string_view target) { return target == "brannock" || target.starts_with("vmic:"); }

std::string vmic_off_text(std::string_view label) {
    return fmt::format("The {} is off: turn it on under Virtual mics first", label);
}

// An empty optional as a success means the system default and comes only from "" or "default"; a
// target that cannot be found is an error. The fixed words are tried before device ids and names,
// so a device that is itself named "raw" can be reached by its id. The flow matters only for that
// last search.
Result<std::optional<Endpoint>> resolve_route_target(RoutingState& state, Flow flow, std::string_view target) {
    if (target.empty() || target == "default") return std::optional<Endpoint>{};
    if (target == "raw") {
        auto e = raw_mic_endpoint(state);
        if (!e) return fail(e.error());
        if (!*e) return fail("No raw microphone found (set the engine's input device on the Chain page)");
        return e;
    }
    if (target == "brannock") {
        auto e = voice_capture_endpoint(state);
        if (!e) return fail(e.error());
        if (!*e)
            return fail(
                "The Brannock mic is not present: Brannock's virtual source is missing from the sound server (Audio setup "
                "sets it up again)");
        return e;
    }
    if (target.starts_with("vmic:")) {
        auto list = list_vmic_targets(state);
        if (!list) return fail(list.error());
        for (const auto& t : *list) {
            if (t.target != target) continue;
            // Nothing plays into a virtual mic that is off: the app would record silence.
            if (state.vmic_enabled && state.vmic_enabled(target.substr(5)) == false)
                return fail(vmic_off_text(t.label));
            if (!t.endpoint)
                return fail("The " + t.label + " has no device: " +
                            std::string(missing_vmic_device_remedy(state.adds_own_devices())));
            return std::optional<Endpoint>{t.endpoint};
        }
        return fail(fmt::format("There is no virtual mic \"{}\"", bnk::json::excerpt(target)));
    }
    auto lists = device_lists(state.audio());
    if (!lists) return fail(lists.error());
    // Only devices of the requested direction are searched, and the first match by id or name
    // wins.
    for (const auto& e : flow == Flow::Capture ? lists->captures : lists->renders)
        if (e.id == target || e.name == target) return std::optional<Endpoint>{e};
    return fail(
        fmt::format("no {} device with id or name \"{}\"", platform::flow_text(flow), bnk::json::excerpt(target)));
}

}  // namespace bnk::routing

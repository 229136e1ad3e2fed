// "routing-watch": remembered microphones for new processes, and "routing:sessions".
#include <pthread.h>

#include <chrono>
#include <map>
#include <set>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "platform/audio.hpp"
#include "platform/change_watch.hpp"
#include "platform/clock.hpp"
#include "routing/mod.hpp"
#include "shell/app.hpp"

namespace bnk::routing {

using platform::Flow;

namespace {

constexpr auto kPassInterval = std::chrono::seconds(2);

// Warns about a missing target once until it resolves again.
void warn_missing(RoutingState& state, const std::string& target) {
    {
        std::lock_guard g(state.warned_m);
        if (!state.warned_missing.insert(target).second) return;
    }
    log::warn(kRoutingLog, "routing: a remembered app wants \"{}\" but that mic is not present", target);
}

void clear_missing(RoutingState& state, const std::string& target) {
    std::lock_guard g(state.warned_m);
    state.warned_missing.erase(target);
}

void reapply_rules(RoutingState& state, const std::vector<AudioSession>& sessions) {
    std::vector<AppRule> wanted;
    for (auto& r : routing_rules_copy(state))
        if (is_remembered_target(r.target)) wanted.push_back(std::move(r));
    if (wanted.empty()) return;

    std::vector<std::pair<std::uint32_t, std::string>> candidates;
    {
        std::lock_guard g(state.pids_m);
        std::set<std::uint32_t> taken;
        for (const auto& s : sessions) {
            if (s.flow != "capture" || s.pid == 0 || state.routed_pids.contains(s.pid) || taken.contains(s.pid)) continue;
            // "spotify.exe" rules take "spotify" too; an unreadable image (empty name)
            // falls under no rule.
            const AppRule* rule = rule_of_app(wanted, s.exe);
            if (!rule) continue;
            taken.insert(s.pid);
            candidates.emplace_back(s.pid, rule->target);
        }
    }
    if (candidates.empty()) return;

    auto policy = open_audio_policy_config(state.audio());
    if (!policy) {
        log::warn(kRoutingLog, "routing: {}", policy.error());
        return;
    }
    std::map<std::string, std::optional<Endpoint>> resolved;  // none: missing
    for (const auto& [pid, target] : candidates) {
        auto cached = resolved.find(target);
        if (cached == resolved.end()) {
            auto r = resolve_route_target(state, Flow::Capture, target);
            std::optional<Endpoint> e = r && *r ? **r : std::optional<Endpoint>{};
            cached = resolved.emplace(target, std::move(e)).first;
            if (cached->second) clear_missing(state, target);
        }
        if (!cached->second) {
            warn_missing(state, target);
            continue;  // unmarked: the next pass tries again
        }
        const Endpoint& endpoint = *cached->second;
        auto current = get_app_default_endpoint(*policy->iface, pid, Flow::Capture);
        if (!current || *current != std::optional<std::string>(endpoint.id)) {
            auto route = policy_endpoint_path(pid, Flow::Capture, endpoint.id);
            Status applied = route ? apply_policy_route(*policy->iface, *route) : Status(fail(route.error()));
            if (applied) log::info(kRoutingLog, "routing: pid {} -> {} (remembered)", pid, endpoint.name);
            else log::warn(kRoutingLog, "routing: re-apply for pid {} failed: {}", pid, applied.error());
        }
        std::lock_guard g(state.pids_m);
        state.routed_pids.insert(pid);
    }
}

}  // namespace

void routing_watch_pass(RoutingState& state) {
    auto names = map_endpoint_ids_to_names(state.audio());
    auto sessions = enumerate_audio_sessions(state.audio(), names ? *names : EndpointNames{});
    if (!sessions) {
        log::debug(kRoutingLog, "routing watcher: {}", sessions.error());
        return;
    }
    reapply_rules(state, *sessions);

    const std::uint64_t digest = sessions_digest(*sessions);
    bool changed = false;
    {
        std::lock_guard g(state.digest_m);
        changed = digest != state.digest;
        state.digest = digest;
    }
    if (!changed) return;
    std::lock_guard g(state.app_m);
    if (auto app = state.app.lock()) app->emit("routing:sessions", write_audio_sessions_json(*sessions));
}

void routing_watch_main(std::weak_ptr<RoutingState> weak) {
    std::shared_ptr<RoutingState::WatchControl> control;
    platform::Clock* clock = nullptr;
    {
        auto s = weak.lock();
        if (!s) return;
        control = s->control;
        clock = &s->clock();
    }
    // New processes reach the watcher as new sessions, so a pass follows each change of
    // the audio state; the backstop retries what a pass left undone.
    auto& changes = platform::audio_changes();
    const auto attached = changes.attach(control->m, control->cv);
    std::uint64_t seen = changes.generation();
    platform::Nanos wait = kPassInterval;
    for (;;) {
        {
            std::unique_lock lk(control->m);
            if (platform::wait_for_change(*clock, changes, lk, control->cv, seen, clock->steady_now() + wait,
                                          [&] { return control->stop; }))
                return;
        }
        auto s = weak.lock();
        if (!s) return;
        routing_watch_pass(*s);
        wait = platform::kChangeBackstop;
    }
}

void start_routing_watcher(const std::shared_ptr<RoutingState>& state, const std::shared_ptr<shell::App>& app) {
    {
        std::lock_guard g(state->app_m);
        state->app = app;
    }
    if (state->watcher_started.exchange(true)) return;
    std::weak_ptr<RoutingState> weak = state;
    std::lock_guard g(state->thread_m);
    try {
        state->watcher = crash::start_thread("routing-watch", [weak] { routing_watch_main(weak); });
    } catch (const std::system_error&) {
        throw std::runtime_error("spawn routing watcher");
    }
}

void stop_routing_watcher(RoutingState& state) {
    {
        std::lock_guard g(state.control->m);
        state.control->stop = true;
    }
    state.control->cv.notify_all();
    std::thread t;
    {
        std::lock_guard g(state.thread_m);
        t = std::move(state.watcher);
    }
    if (!t.joinable()) return;
    // The last reference may be dropped by the watcher itself, right after a pass.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
}

RoutingState::~RoutingState() { stop_routing_watcher(*this); }

}  // namespace bnk::routing

/*
 * Connects the check pass to the running program by filling a PassLinks with closures, each of
 * which reads one module when the pass calls it. The closures hold weak pointers, so the links
 * keep no module alive; each locks its pointer per call and has its own answer for a module that
 * is gone. Engine fields are copied under the engine's lock, which is released before another
 * module is asked. The virtual microphones' re-apply is the one link that hands its work to
 * another thread.
 */
#include "doctor/pass_links.hpp"

#include <algorithm>
#include <set>

#include "audiosetup/mod.hpp"
#include "audiosetup/store.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/cells.hpp"
#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "mixer/audio.hpp"
#include "platform/audio.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "routing/mod.hpp"
#include "routing/sessions.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"
#include "vmics/mod.hpp"

namespace bnk::doctor {

namespace {

// The stream and chat mics as the check compares them: the feed the engine's run plays
// into, the feed the endpoints present now resolve to, and whether that output is open.
std::vector<VmicSlot> vmic_slots_of(vmics::VmicsShared& s, const std::optional<std::string>& engine_output) {
    // The lookup of endpoints runs before runtime_m is taken, so the engine's run is not held up
    // by it. The resolved feeds can therefore be slightly older than the current ones.
    const vmics::ConfigCopy config = vmics::vmics_config_snapshot(s);
    const auto resolved = vmics::resolve_vmic_endpoints(config.outputs, vmics::find_vmic_endpoints(s, engine_output));
    std::vector<std::pair<std::uint64_t, std::string>> current;
    std::vector<vmics::VmicRenderStatus> open;
    {
        // Both lists are copied under one lock, so a slot's feed and its open state come from the
        // same moment.
        std::lock_guard g(s.runtime_m);
        current = s.render_targets;
        open = s.render_status;
    }
    // An index without an entry gives nullopt, which the slot carries on as "no feed"; with
    // duplicates the first entry wins.
    auto feed_of = [](const std::vector<std::pair<std::uint64_t, std::string>>& list,
                      std::uint64_t index) -> std::optional<std::string> {
        for (const auto& [i, feed] : list)
            if (i == index) return feed;
        return std::nullopt;
    };
    std::vector<VmicSlot> out;
    // The same number picks the label in VMIC_ENDPOINTS and is matched against the indexes in the
    // lists, so both must keep one numbering. The result holds two slots in this order, even when
    // neither has a feed.
    for (std::uint64_t index : {1u, 2u}) {
        VmicSlot slot;
        slot.label = std::string(routing::VMIC_ENDPOINTS[index].label);
        slot.current = feed_of(current, index);
        slot.resolved = feed_of(resolved, index);
        // An entry whose ok is false counts as not open, the same as having no entry.
        slot.output_open = std::any_of(open.begin(), open.end(),
                                       [&](const vmics::VmicRenderStatus& r) { return r.index == index && r.ok; });
        out.push_back(std::move(slot));
    }
    return out;
}

}  // namespace

// The module states are looked up here, once: one that is not registered yet leaves its link on
// the "gone" answer for good, so call this after they are set up. The plan, apply and emit_status
// members stay empty.
PassLinks make_pass_links(shell::App& app, const std::shared_ptr<platform::Platform>& platform) {
    PassLinks l;
    std::weak_ptr<platform::Platform> weak_platform = platform;
    std::weak_ptr<engine::EngineShared> engine = app.try_state<engine::EngineShared>();
    std::weak_ptr<engine::output::OutputEngine> speakers = app.try_state<engine::output::OutputEngine>();
    std::weak_ptr<settings::SettingsState> settings = app.try_state<settings::SettingsState>();
    std::weak_ptr<routing::RoutingState> routing = app.try_state<routing::RoutingState>();
    l.scan = [weak_platform]() -> Result<std::vector<ScannedEndpoint>> {
        auto p = weak_platform.lock();
        if (!p) return fail("Could not open the audio device enumerator: the machine is gone");
        return scan_endpoints(p->audio());
    };
    // A role gets no entry when its module is gone, so a reader must allow for a missing key as
    // well as for an empty value.
    l.configured = [engine, speakers, settings] {
        std::map<std::string, std::optional<std::string>> c;
        if (auto e = engine.lock()) {
            std::lock_guard g(e->lock);
            c["input"] = e->core.params.inputDevice;
            c["output"] = e->core.params.outputDevice;
            c["monitor"] = e->core.params.monitorDevice;
        }
        if (auto s = speakers.lock()) {
            const auto p = engine::output::output_params_snapshot(*s);
            c["speakersSource"] = p.sourceDevice;
            c["speakersOutput"] = p.outputDevice;
        }
        // The "listen" entry exists only once a listen device is chosen, and it carries the
        // device's name.
        if (auto s = settings.lock())
            if (auto listen = s->snapshot().listenDevice) c["listen"] = listen->name;
        return c;
    };
    l.default_mic = [weak_platform]() -> Result<defaultmic::DefaultMicStatus> {
        auto p = weak_platform.lock();
        if (!p) return fail("no audio system");
        return defaultmic::default_mic_status(p->audio());
    };
    l.routes = [weak_platform, routing]() -> Result<std::vector<RouteCandidate>> {
        auto p = weak_platform.lock();
        auto r = routing.lock();
        // Nothing to compare is a success with an empty list; an error is kept for a machine that
        // could not be read.
        if (!p || !r) return std::vector<RouteCandidate>{};
        const auto ours = [](const routing::AppRule& rule) { return routing::is_remembered_target(rule.target); };
        const std::vector<routing::AppRule> rules = routing::routing_rules_copy(*r);
        // Without a rule that has a remembered target, the costlier walk over endpoints and
        // sessions is skipped.
        if (std::none_of(rules.begin(), rules.end(), ours)) return std::vector<RouteCandidate>{};
        // Failing to read the names does not end the check: the sessions are then listed with an
        // empty name table.
        auto names = routing::map_endpoint_ids_to_names(p->audio());
        auto sessions = routing::enumerate_audio_sessions(p->audio(), names ? *names : routing::EndpointNames{});
        if (!sessions) return fail(sessions.error());
        auto policy = p->audio().app_endpoint_policy();
        if (!policy || !*policy) return fail(policy ? std::string("no policy interface") : policy.error().describe());
        std::vector<RouteCandidate> out;
        std::set<std::uint32_t> seen;
        for (const auto& s : *sessions) {
            if (s.flow != "capture" || s.pid == 0) continue;
            // The rule the watcher applies: the app's own, else its runtime executable's.
            const routing::AppRule* rule = routing::rule_of_app(rules, s.exe);
            // The insert stands last so that a process is marked as seen only once a rule applies
            // to it. A process 4120 with two capture sessions thus yields one candidate, and a
            // failed query below is not repeated for its second session.
            if (!rule || !ours(*rule) || !seen.insert(s.pid).second) continue;
            // The endpoint's id, as the plan compares it: the policy answers a device path.
            auto current = routing::get_app_default_endpoint(**policy, s.pid, platform::Flow::Capture);
            // One process that cannot be queried is left out, and the others are still checked.
            if (!current) {
                log::debug("brannock_lib::routing", "watchdog: routing get pid {}: {}", s.pid, current.error());
                continue;
            }
            out.push_back({s.exe, rule->target, s.pid, *current, mixer::app_display_name(s.exe, s.displayName, false)});
        }
        return out;
    };
    l.system_defaults = [] { return defaultmic::lenient_load_system_defaults(); };
    l.mic_chain = [engine] {
        ChainCheckResult r;
        auto e = engine.lock();
        // A missing engine reads as neither wanted nor running, so no restart is asked for.
        if (!e) return r;
        // Read before the lock is taken, so it may be a moment older than the running state and
        // the error, which belong together.
        r.wanted = e->chain_started.load();
        std::lock_guard g(e->lock);
        r.running = e->core.running;
        r.error = e->core.error;
        return r;
    };
    l.speakers_chain = [speakers] {
        ChainCheckResult r;
        auto s = speakers.lock();
        if (!s) return r;
        r.wanted = s->wanted.load();
        const auto st = engine::output::output_status_snapshot(*s);
        r.running = st.running;
        r.error = st.error;
        return r;
    };
    l.safe_mode = [] { return engine::output::anticheat_safe_mode_active.load(); };
    // The virtual microphones, where they run in this process.
    std::weak_ptr<vmics::VmicsShared> vm = app.try_state<vmics::VmicsShared>();
    // Returning nullopt says the virtual microphones do not run here. The engine's lock ends with
    // the inner block, before vmic_slots_of takes runtime_m, so the two are not nested.
    l.vmic_slots = [vm, engine]() -> std::optional<std::vector<VmicSlot>> {
        auto s = vm.lock();
        if (!s) return std::nullopt;
        std::optional<std::string> output;
        if (auto e = engine.lock()) {
            std::lock_guard g(e->lock);
            output = e->core.params.outputDevice;
        }
        return vmic_slots_of(*s, output);
    };
    l.ensure_engine_running = [engine]() -> Status {
        auto e = engine.lock();
        // With no engine there is nothing to start, and that counts as success.
        if (!e) return {};
        if (auto r = engine::ensure_engine_running(*e); !r) return fail(r.error());
        return {};
    };
    // The mixes re-apply on a thread of their own: the engine's run opens the outputs the
    // endpoints resolve to now, and "vmics:state" follows; the pass does not wait for it.
    l.vmic_apply = [vm](const std::vector<VmicSlot>&) {
        if (vm.expired()) return;
        try {
            crash::start_thread("bnk-vmics-apply", [vm] {
                // Locked again on the new thread, since the state may have gone in between; the
                // strong pointer then keeps it alive until the last call returns.
                auto s = vm.lock();
                if (!s) return;
                if (auto r = vmics::reopen_vmic_outputs(*s); !r)
                    log::warn(kWatchdogLog, "watchdog: could not reopen the virtual mics: {}", r.error());
                // Runs after a failed reopen too, so the state sent out next reflects what the
                // attempt left behind.
                vmics::vmics_refresh(*s);
                vmics::emit_vmics_state(*s);
            }).detach();
        } catch (const std::system_error& e) {
            log::warn(kWatchdogLog, "watchdog: could not start the virtual mics' re-apply: {}", e.what());
        }
    };
    l.auto_repair = [settings] {
        auto s = settings.lock();
        // Repairs count as switched on when the settings are gone.
        return s ? s->snapshot().autoRepair : true;
    };
    // The audio set-up's state comes after the pass at start: asked for when needed.
    std::weak_ptr<shell::App> weak_app = app.weak_from_this();
    // An empty list means the names were checked and none was reset; nullopt means there was no
    // check to make or it could not be done.
    l.reset_names = [weak_platform, weak_app]() -> std::optional<std::vector<std::string>> {
            auto a = weak_app.lock();
            if (!a || !a->try_state<audiosetup::AudioSetupShared>()) return std::nullopt;
            const auto store = audiosetup::lenient_load_device_names();
            const bool named = std::any_of(store.originals.begin(), store.originals.end(),
                                           [](const audiosetup::Original& o) { return o.named; });
            // Settled from the store alone, before the endpoints are listed: only names the
            // product gave can be reset, and a dismissed notice stays quiet.
            if (!named || store.resetDismissed) return std::nullopt;
            auto p = weak_platform.lock();
            if (!p) return std::nullopt;
            auto endpoints = audiosetup::list_audio_endpoints(p->audio());
            if (!endpoints) return std::nullopt;
            std::vector<std::string> names;
            for (const auto& e : audiosetup::list_reset_device_names(store.originals, *endpoints)) names.push_back(e.name);
            return names;
        };
    // Read once, now, and through the pointer directly, so the platform must not be null when the
    // links are made.
    l.exe_path = platform->desktop().exe_path();
    l.own_driver = platform->kind() != platform::Kind::Linux;
    return l;
}

}  // namespace bnk::doctor

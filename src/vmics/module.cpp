// The module's state, its start-up load, the engine hook and the endpoint lookups.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/devices.hpp"
#include "log/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/vmix_levels.hpp"
#include "mixer/mod.hpp"
#include "platform/audio.hpp"
#include "platform/platform.hpp"
#include "replay/sources.hpp"
#include "routing/mod.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"
#include "vmics/mod.hpp"

namespace bnk::vmics {

// `routing` must not be null, since clock() and own_pid() dereference it unchecked. `engine` may
// be null and is tested before use. The replaceable callbacks stay empty here: vmics_load_state
// fills start_capture and restart_engine, start_module fills mixer_apps.
VmicsShared::VmicsShared(std::optional<std::filesystem::path> path, std::shared_ptr<engine::EngineShared> e,
                         std::shared_ptr<routing::RoutingState> r, VmicsConfig c)
    : file_path(std::move(path)), engine(std::move(e)), routing(std::move(r)), config(std::move(c)) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined or
// detached here first. A second stop after stop_module finds no handle and returns.
VmicsShared::~VmicsShared() { stop_vmics_thread(*this); }

platform::Clock& VmicsShared::clock() const { return routing->clock(); }
std::uint32_t VmicsShared::own_pid() const { return routing->audio().own_pid(); }

// Returns a copy, so callers work on the settings without holding the lock. fingerprint_locked
// calls this with the runtime lock held, so the order is runtime_m before config_m; taking
// runtime_m under config_m could deadlock.
ConfigCopy vmics_config_snapshot(VmicsShared& s) {
    std::lock_guard g(s.config_m);
    return {s.config.outputs, s.config.mixMinus};
}

// ---- endpoints ----

std::vector<VmicEndpoint> find_vmic_endpoints(VmicsShared& s, const std::optional<std::string>& engine_output) {
    return find_vmic_endpoints(s, engine_output, platform::enumerate_audio_devices(s.routing->audio()));
}

// A device list that could not be read leaves both name lists empty, and the matching still runs
// on them. Names, not ids, go into the match, and capture_recorders later compares the same names.
std::vector<VmicEndpoint> find_vmic_endpoints(VmicsShared& s, const std::optional<std::string>& engine_output,
                                              const Result<std::vector<platform::DeviceEntry>>& list) {
    std::vector<std::string> renders, captures, in_use;
    if (list) {
        // While the virtual cable must stand in, the own driver's endpoints are not offered.
        const bool safe = engine::VIRTUAL_CABLE_MODE.load();
        for (const auto& d : *list) {
            if (safe && (d.name.starts_with("Brannock ") || d.name.find("(Brannock Virtual Audio)") != std::string::npos))
                continue;
            (d.direction == "render" ? renders : captures).push_back(d.name);
        }
    }
    // The device routing reads from is handed over as already in use.
    if (auto src = s.routing->source_device()) in_use.push_back(*src);
    return routing::match_vmic_endpoints(renders, captures, engine_output, std::move(in_use));
}

// Index 0 is main, which the engine plays through its own output, so it never becomes an extra
// feed. With records 0, 1 and 2, stream (1) switched off and chat (2) enabled with a render side,
// the result holds the single pair for index 2.
std::vector<std::pair<std::uint64_t, std::string>> resolve_vmic_endpoints(const std::vector<OutputConfig>& outputs,
                                                                         const std::vector<VmicEndpoint>& matches) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& m : matches) {
        if (m.index == 0) continue;
        auto it = std::find_if(outputs.begin(), outputs.end(), [&](const OutputConfig& o) { return o.id == m.id; });
        if (it != outputs.end() && it->enabled && m.render) out.emplace_back(m.index, *m.render);
    }
    return out;
}

// ---- start-up load ----

std::shared_ptr<VmicsShared> vmics_load_state(std::shared_ptr<engine::EngineShared> engine,
                                              std::shared_ptr<routing::RoutingState> routing,
                                              std::optional<std::filesystem::path> path) {
    // The settings are read before the next line moves `path` away.
    VmicsConfig config = load_vmics_config(path);
    auto s = std::make_shared<VmicsShared>(std::move(path), engine, std::move(routing), std::move(config));
    // The starter below keeps its own reference to the audio system, so it needs no engine
    // pointer. With no engine it stays null, and each start answers with an error instead of a
    // null capture.
    std::shared_ptr<platform::AudioSystem> audio = engine ? engine->platform_ptr()->audio_ptr() : nullptr;
    s->start_capture = [audio](std::uint32_t pid, const std::string& name)
        -> Result<std::shared_ptr<engine::LoopbackCapture>> {
        if (!audio) return fail(std::string("captures are not available"));
        auto c = replay::start_loopback_capture(audio, static_cast<std::uint32_t>(replay::LoopbackTarget::App), pid, name);
        if (!c) return fail(c.error());
        return std::shared_ptr<engine::LoopbackCapture>(std::move(*c));
    };
    if (engine) {
        std::weak_ptr<engine::EngineShared> weak = engine;
        // Restarts only an engine that runs without an error. Otherwise it reports success and
        // does nothing, because the next start calls plan(), which reads the settings afresh.
        s->restart_engine = [weak]() -> Status {
            auto e = weak.lock();
            if (!e) return {};
            const auto st = engine::engine_build_status(*e);
            if (!st.running || st.error) return {};
            auto r = engine::start_engine(*e);
            if (!r) return fail(r.error());
            return {};
        };
        // The hook refers to the state weakly: the state owns the engine, so a strong reference
        // back from the engine's hook would keep both alive for good.
        engine::set_virtual_mic_hook(*engine, std::make_shared<VmicsEngineHook>(s));
    }
    return s;
}

// ---- the engine hook ----

std::optional<engine::VirtualMicPlan> VmicsEngineHook::plan(const std::string& output_device) {
    // Called for a new engine run. The slow part, listing devices and matching them, happens
    // before the runtime lock is taken; under the lock the mix is built and the link replaced in
    // one step, so no other holder of the lock sees the new link with old targets.
    auto s = weak_.lock();
    if (!s) return std::nullopt;
    const ConfigCopy config = vmics_config_snapshot(*s);
    auto endpoints = find_vmic_endpoints(*s, output_device.empty() ? std::nullopt : std::optional(output_device));
    auto targets = resolve_vmic_endpoints(config.outputs, endpoints);
    const dmca::DmcaGuardList guard = dmca::dmca_music_apps_snapshot();

    engine::VirtualMicPlan plan;
    std::vector<std::shared_ptr<engine::LoopbackCapture>> retired;
    {
        std::lock_guard g(s->runtime_m);
        // Slots of the previous run go before the new link appears; their captures are only
        // collected here and stopped once the lock is free.
        drop_app_slots(*s, retired);
        // Main is live in every run, the others only with a feed. A single target with index 2
        // gives {true, false, true}.
        std::array<bool, 3> live{true, false, false};
        for (const auto& [index, feed] : targets) live[index] = true;
        const auto build = build_bus_settings(config, s->slot_table, recorder_exes_by_output(s->recorders), live, guard);
        // The buffer starts out with the finished mix, so the audio thread has valid settings
        // before any reconcile. The reader travels to the engine in the plan, the writer stays
        // here in the link.
        auto tb = rt::make_triple_buffer<engine::VmixBuses>(build.buses);
        plan.buses = std::move(tb.reader);
        // Peaks of the previous run would otherwise show until the new one overwrites them.
        for (auto& peak : engine::VMIX_BUS_PEAKS) peak.store(0.0f);
        plan.record_tap = true;
        for (const auto& [index, feed] : targets)
            plan.outputs.push_back({static_cast<std::uint32_t>(index), feed, static_cast<std::size_t>(index)});
        // Each start and each stop raises the number, for example 4 to 5 on start and 5 to 6 on
        // stop, so a number noted earlier no longer matches once the run has changed.
        s->link = VmixLink{std::move(tb.writer), ++s->link_generation};
        s->render_targets = targets;
        s->endpoints = std::move(endpoints);
        // Unknown until started() reports what really opened.
        s->render_status.clear();
    }
    if (!targets.empty()) {
        std::string list;
        for (const auto& [index, feed] : targets) {
            if (!list.empty()) list += ", ";
            list += fmt::format("{} -> {}", kOutputs[index].label, feed);
        }
        log::info(kVmicsLog, "vmics: opening {}", list);
    }
    // Captures stop (and join) without the lock.
    for (auto& c : retired) c->stop();
    return plan;
}

void VmicsEngineHook::started(const std::vector<engine::VirtualMicOutput>& outputs) {
    auto s = weak_.lock();
    if (!s) return;
    std::vector<VmicRenderStatus> list;
    for (const auto& o : outputs) {
        VmicRenderStatus st{o.name, std::nullopt, o.number, o.latency_ms, false};
        if (o.error) {
            // The error text has its own lock. It is copied out before the runtime lock is taken,
            // so the two are not nested here.
            std::lock_guard e(o.error->m);
            st.error = o.error->text;
        }
        // Both conditions count: a latency of 0 without an error is not ok, and neither is a
        // latency of 10 ms with one.
        st.ok = o.latency_ms > 0.0f && !st.error;
        list.push_back(std::move(st));
    }
    // Captures opened while the run was starting may have gone to the run it replaced:
    // the slots start again against this run's queue.
    std::vector<std::shared_ptr<engine::LoopbackCapture>> retired;
    {
        std::lock_guard g(s->runtime_m);
        s->render_status = std::move(list);
        drop_app_slots(*s, retired);
    }
    for (auto& c : retired) c->stop();
}

// Clears what belongs to the run. Endpoints, recorders and playing applications stay, because the
// monitor keeps them up to date without an engine too.
void VmicsEngineHook::stopped() {
    auto s = weak_.lock();
    if (!s) return;
    std::vector<std::shared_ptr<engine::LoopbackCapture>> retired;
    {
        std::lock_guard g(s->runtime_m);
        s->link.reset();
        ++s->link_generation;
        drop_app_slots(*s, retired);
        s->render_targets.clear();
        s->render_status.clear();
    }
    for (auto& c : retired) c->stop();
}

// ---- the application's start-up ----

void start_module(shell::App& app) {
    // Without routing no state is registered; start_thread and stop_module then find none and
    // return.
    auto routing = app.try_state<routing::RoutingState>();
    if (!routing) return;
    std::optional<std::filesystem::path> path;
    // With no data directory the path stays empty and the module still loads.
    if (auto dir = settings::app_data_dir()) path = *dir / "vmics.json";
    auto s = vmics_load_state(app.try_state<engine::EngineShared>(), routing, std::move(path));
    // Routing refuses an output that is off (set before the routing watcher starts).
    routing->vmic_enabled = [weak_s = std::weak_ptr<VmicsShared>(s)](std::string_view id) -> std::optional<bool> {
        // No value means the state is gone or the id is unknown, which differs from false, an
        // output that exists but is off.
        auto v = weak_s.lock();
        if (!v) return std::nullopt;
        for (const auto& o : vmics_config_snapshot(*v).outputs)
            if (o.id == id) return o.enabled;
        return std::nullopt;
    };
    {
        // The mixer's state comes after this one at start: it is looked up when asked.
        std::weak_ptr<shell::App> weak_app = app.weak_from_this();
        s->mixer_apps = [weak_app]() -> std::optional<std::vector<MixerAppView>> {
            auto a = weak_app.lock();
            auto m = a ? a->try_state<mixer::MixerShared>() : nullptr;
            // No value tells vmics_refresh to fall back to the audio sessions, while an empty list
            // would mean that no application plays.
            if (!m || !m->running()) return std::nullopt;
            const mixer::MixerSnapshot snap = m->published();
            if (snap.ts == 0) return std::nullopt;  // nothing published yet
            std::vector<MixerAppView> out;
            out.reserve(snap.apps.size());
            for (const auto& a : snap.apps) out.push_back({a.exe, a.name, a.pids, a.state, a.systemSounds});
            return out;
        };
    }
    // Registered after mixer_apps is set, since that callback has no lock of its own.
    app.manage(s);
}

void start_thread(shell::App& app) {
    auto s = app.try_state<VmicsShared>();
    if (!s) return;
    // The application owns the state, so the emitter holds it weakly to avoid a cycle.
    std::weak_ptr<shell::App> weak = app.shared_from_this();
    {
        std::lock_guard g(s->emitter_m);
        s->emitter = [weak](std::string payload) {
            if (auto a = weak.lock()) a->emit("vmics:state", std::move(payload));
        };
    }
    // The music guard reads which apps each output sends.
    if (auto guard = app.try_state<dmca::DmcaGuard>()) {
        std::weak_ptr<VmicsShared> weak = s;
        // The present sources are read, one member is replaced and the set is written back, which
        // keeps the other sources as they were.
        auto sources = guard->sources();
        sources.vmics = [weak]() -> std::optional<std::vector<dmca::VmicOutputFacts>> {
            auto v = weak.lock();
            if (!v) return std::nullopt;
            std::vector<dmca::VmicOutputFacts> out;
            for (const auto& o : vmics_config_snapshot(*v).outputs) {
                // Outputs that are off are listed too, with their flag.
                dmca::VmicOutputFacts f{o.id, o.enabled, {}};
                for (const auto& a : o.apps) f.apps.push_back(a.exe);
                out.push_back(std::move(f));
            }
            return out;
        };
        guard->set_sources(std::move(sources));
    }
    // Last, because the first pass already stores its fingerprint: an event sent before the
    // emitter exists would be lost, and with a stopped engine none follows until something
    // changes.
    start_vmics_thread(s);
}

// The order matters: the thread ends first so that no further pass of it fills slots again, then
// events stop, then the engine loses its hook, and only then are the remaining captures dropped.
void stop_module(shell::App& app) {
    auto s = app.try_state<VmicsShared>();
    if (!s) return;
    stop_vmics_thread(*s);
    {
        std::lock_guard g(s->emitter_m);
        s->emitter = nullptr;
    }
    if (s->engine) engine::set_virtual_mic_hook(*s->engine, nullptr);
    // The captures end with the module.
    std::vector<std::shared_ptr<engine::LoopbackCapture>> retired;
    {
        std::lock_guard g(s->runtime_m);
        drop_app_slots(*s, retired);
    }
    for (auto& c : retired) c->stop();
}

}  // namespace bnk::vmics

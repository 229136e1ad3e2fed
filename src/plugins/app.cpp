/*
 * Creates the plug-in manager at start-up, ties it to the mic engine, the speakers chain,
 * automation, scenes and the shell, and takes it down at exit. The expected order is start_module,
 * ready_module, save_states_at_exit, stop_module; the last three return at once when no manager is
 * published. The callbacks that need the manager or the app hold weak pointers and lock them on
 * each call, so they keep neither alive and have an answer for when it is gone. g_saved carries
 * one fact between the two exit steps: whose states are already stored.
 */
#include "plugins/app.hpp"

#include "automation_shared/modules.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/dsp/rack_node.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/mod.hpp"
#include "engine/output/source.hpp"
#include "json/writer.hpp"
#include "mixer/mod.hpp"
#include "plugins/host/mapping.hpp"
#include "plugins/mod.hpp"
#include "plugins/rt.hpp"
#include "plugins/state.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace bnk::plugins {

namespace fs = std::filesystem;

namespace {

// The mic chain's view of a rack node: one mono block.
class MicNode final : public engine::dsp::MicRackNode {
public:
    explicit MicNode(std::unique_ptr<PluginRackNode> node) : node_(std::move(node)) {}
    // The rack node takes an array of channel spans, so the single block is passed as an array of
    // one.
    void process(std::span<float> block) noexcept override { node_->process(&block, 1); }
    IdleWords idle_words() const noexcept override { return {node_->in_use_word(), node_->holding_flag()}; }

private:
    std::unique_ptr<PluginRackNode> node_;
};

// The speakers chain's view: left and right.
class SpeakersNode final : public engine::output::SpeakersRackNode {
public:
    explicit SpeakersNode(std::unique_ptr<PluginRackNode> node) : node_(std::move(node)) {}
    void process(std::span<float> left, std::span<float> right, std::uint32_t channels) noexcept override {
        std::span<float> slices[2] = {left, right};
        // The array holds two spans, so the count is capped to match: 6 channels become 2, and 1
        // processes the left span alone.
        node_->process(slices, std::min<std::uint32_t>(channels, 2));
    }

private:
    std::unique_ptr<PluginRackNode> node_;
};

// Automation's view of the racks: the bypass arms and the status.
class Target final : public automation::PluginsTarget {
public:
    explicit Target(std::weak_ptr<PluginManager> m) : m_(std::move(m)) {}
    std::array<automation::RackView, 3> racks() override {
        std::array<automation::RackView, 3> out;
        auto m = m_.lock();
        if (!m) return out;
        // Held over the whole loop, so the bypass flags and slot keys of all racks come from the
        // same moment.
        std::lock_guard g(m->config_m);
        for (std::size_t i = 0; i < kRacks; ++i) {
            out[i].bypass = m->config.racks.at(i).bypass;
            for (const auto& s : m->config.racks.at(i).slots) out[i].slotKeys.push_back(s.key);
        }
        return out;
    }
    Status set_bypass(std::uint8_t rack, std::optional<std::uint64_t> key, automation::BypassMode mode) override {
        auto m = m_.lock();
        if (!m) return fail("Plugin hosting is not available in this process");
        if (rack >= kRacks) return fail("No such rack");
        // Any mode other than On and Off is treated as a toggle.
        const BypassRequest r = mode == automation::BypassMode::On    ? BypassRequest::On
                                : mode == automation::BypassMode::Off ? BypassRequest::Off
                                                                      : BypassRequest::Toggle;
        auto v = m->set_bypass(rack, key ? std::optional(static_cast<std::uint32_t>(*key)) : std::nullopt, r);
        if (!v) return fail(v.error());
        return {};
    }
    Result<nlohmann::json> snapshot_value() override {
        auto m = m_.lock();
        if (!m) return fail("Plugin hosting is not available in this process");
        return plugins_state_value(m->snapshot());
    }
    nlohmann::json rack_timings() override {
        auto m = m_.lock();
        return m ? rack_timings_value(m->rack_timings()) : nlohmann::json::array();
    }

private:
    std::weak_ptr<PluginManager> m_;
};

// The initialiser goes by position, so its order must follow the fields of mixer::Slot. A field
// added to a slot has to be added here and in from_mixer, or scenes will lose it.
mixer::Slot to_mixer(const Slot& s) {
    return mixer::Slot{s.key, s.kind, s.path, s.uid, s.name, s.vendor, s.bypass, s.fold, s.state, s.disabled};
}

Slot from_mixer(const mixer::Slot& s) {
    // The key is narrowed to 32 bits, the width used on the plug-in side.
    return Slot{static_cast<std::uint32_t>(s.key), s.kind, s.path, s.uid, s.name, s.vendor, s.bypass, s.fold, s.state,
                s.disabled};
}

// The scenes' hold on the speakers rack: its slots (states asked for first) and a
// stored set put back.
mixer::SpeakersRackHooks speakers_rack_hooks(std::weak_ptr<PluginManager> weak) {
    mixer::SpeakersRackHooks h;
    h.read = [weak]() -> mixer::ScenePlugins {
        mixer::ScenePlugins out;
        auto m = weak.lock();
        if (!m) return out;
        (void)m->save_states(2);
        // The save above comes before this copy so that the slots carry fresh states. Its result
        // is ignored: if it fails, the scene gets whatever states the config holds. The lock then
        // keeps the bypass flag and the slots consistent with each other.
        std::lock_guard g(m->config_m);
        out.bypass = m->config.racks.speakers.bypass;
        for (const auto& s : m->config.racks.speakers.slots) out.slots.push_back(to_mixer(s));
        return out;
    };
    h.replace = [weak](const mixer::ScenePlugins& p) -> Status {
        auto m = weak.lock();
        if (!m) return fail("Plugin hosting is not available in this process");
        std::vector<Slot> slots;
        for (const auto& s : p.slots) slots.push_back(from_mixer(s));
        return m->replace_rack_slots(2, slots, p.bypass);
    };
    return h;
}

std::mutex g_notice_m;
CrashNoticeSink g_notice;

// Linux keeps a link to the running program at this path. If it cannot be read the result is an
// empty path, which start_module hands on to plugin_host_path as it is.
fs::path running_executable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

}  // namespace

void start_module(shell::App& app) {
    // What a killed run left in shared memory goes before this run makes its own.
    if (const auto n = host::remove_dead_mappings(); n > 0)
        log::info(kPluginsLog, "plugins: removed {} shared-memory objects of runs that did not end", n);
    // Each early return from here on leaves the rack-node factories below unset, so the mic engine
    // and the speakers chain are never given a rack node for this run.
    auto folder = settings::app_data_dir();
    if (!folder) {
        log::warn(kPluginsLog, "plugins: {}; plugin hosting is off this session", folder.error());
        return;
    }
    auto m = init_plugin_racks(*folder, plugin_host_path(running_executable()), kDefaultBackoffMs);
    if (!m) {
        log::warn(kPluginsLog, "plugins: {}; plugin hosting is off this session", m.error());
        return;
    }
    if (!publish_plugin_manager(*m)) {
        log::warn(kPluginsLog, "plugins: a manager of an earlier run is still published; plugin hosting is off this session");
        return;
    }
    // The engine and the speakers chain make their rack nodes at each start.
    if (auto mic = app.try_state<engine::EngineShared>()) {
        // The factory is replaced under the mutex that guards the neighbours. It returns null when
        // no node can be created, so its caller has to accept a chain without a rack.
        std::lock_guard g(mic->neighbours_m);
        mic->neighbours.rack_node = [](std::size_t rack) -> std::unique_ptr<engine::dsp::MicRackNode> {
            auto node = PluginRackNode::create(rack);
            if (!node) return nullptr;
            return std::make_unique<MicNode>(std::move(node));
        };
    }
    if (auto speakers = app.try_state<engine::output::OutputEngine>()) {
        std::lock_guard g(speakers->hooks_m);
        speakers->neighbours.rack_node = []() -> std::unique_ptr<engine::output::SpeakersRackNode> {
            // Index 2 is the speakers rack, as in rack_arg.
            auto node = PluginRackNode::create(2);
            if (!node) return nullptr;
            return std::make_unique<SpeakersNode>(std::move(node));
        };
    }
}

// The tests run from the most final outcome to the mildest, and the first match decides the text.
// With name "X" and reason "timed out" alone, the notice starts: The plugin "X" timed out. A
// payload that is not an object gets the general wording, because each lookup is guarded by
// is_object.
std::string crash_notice_text(const nlohmann::json& payload) {
    auto name = payload.is_object() ? payload.find("name") : payload.end();
    const std::string who = payload.is_object() && name != payload.end() && name->is_string()
                                ? "The plugin \"" + name->get<std::string>() + "\""
                                : std::string("A plugin host");
    // No retry to come: supervision gave the rack up.
    auto retry = payload.is_object() ? payload.find("retryInMs") : payload.end();
    // Only an explicit null means that the rack was given up. A missing retryInMs falls through to
    // the tests below.
    if (payload.is_object() && retry != payload.end() && retry->is_null())
        return gave_up_text() + " Retry it from the Plugins card.";
    auto q = payload.is_object() ? payload.find("quarantined") : payload.end();
    if (payload.is_object() && q != payload.end() && q->is_boolean() && q->get<bool>())
        return who + " crashed again and is now bypassed (its rack runs without it). Retry it from the Plugins card.";
    auto reason = payload.is_object() ? payload.find("reason") : payload.end();
    const std::string why = payload.is_object() && reason != payload.end() && reason->is_string()
                                ? reason->get<std::string>()
                                : std::string("crashed");
    return who + " " + why + ". Its rack plays without plugins for a moment and restarts with your settings.";
}

void set_crash_notice_sink(CrashNoticeSink sink) {
    std::lock_guard g(g_notice_m);
    g_notice = std::move(sink);
}

void ready_module(shell::App& app, std::function<std::optional<std::uint64_t>()> main_window) {
    auto m = plugin_manager();
    if (!m) return;
    std::weak_ptr<shell::App> weak_app = app.shared_from_this();
    {
        std::lock_guard g(m->event_hook_m);
        m->event_hook = [weak_app](std::string_view event, const nlohmann::json& payload) {
            if (event == "plugins:crash") {
                CrashNoticeSink sink;
                {
                    std::lock_guard g(g_notice_m);
                    // The sink is copied under the lock and called after it is released, so a slow
                    // sink blocks nobody and one that calls set_crash_notice_sink does not
                    // deadlock.
                    sink = g_notice;
                }
                if (sink) sink("plugins", crash_notice_text(payload));
            }
            // Every event is forwarded to the app, crashes included, and is dropped once the app
            // is gone.
            if (auto a = weak_app.lock()) a->emit(event, json::dump(payload, json::Layout::Compact));
        };
    }
    {
        std::lock_guard g(m->last_state_m);
        // An emitter that is already installed is kept.
        if (!m->state_emitter) m->state_emitter = send_plugins_state;
    }
    {
        std::lock_guard g(m->owner_hook_m);
        // The provider is asked at each call rather than once here, so a window that appears later
        // is still found. A handle of 0 counts as no window.
        m->owner_hook = [main_window = std::move(main_window)]() -> std::optional<OwnerWindow> {
            // The main window's X11 window owns the editors; on Wayland and in the browser
            // host there is none. The shell reports no window position, so editors open
            // where the window manager puts them.
            auto handle = main_window ? main_window() : std::nullopt;
            if (!handle || *handle == 0) return std::nullopt;
            return OwnerWindow{*handle, std::nullopt};
        };
    }
    std::weak_ptr<PluginManager> weak_m = m;
    automation::update_automation_modules([&](automation::AutomationModules& mods) {
        mods.plugins = std::make_shared<Target>(weak_m);
    });
    // Hooks that the mixer already has are left in place.
    if (auto mixer = app.try_state<mixer::MixerShared>(); mixer && !mixer->speakers_rack().available())
        mixer->set_speakers_rack(speakers_rack_hooks(weak_m));
    // A missing engine gives an empty weak pointer, whose lock later returns null just as for one
    // that has been destroyed.
    std::weak_ptr<engine::EngineShared> weak_mic = app.try_state<engine::EngineShared>();
    std::weak_ptr<engine::output::OutputEngine> weak_speakers = app.try_state<engine::output::OutputEngine>();
    {
        std::lock_guard g(m->latency_hook_m);
        m->latency_hook = [weak_mic, weak_speakers] {
            // The shared pointer is held so that the raw pointer passed below stays valid during
            // the call. It may be null; without a speakers chain nothing is republished.
            auto mic = weak_mic.lock();
            if (auto speakers = weak_speakers.lock()) engine::output::republish_after_rack_latency(*speakers, mic.get());
        };
    }
    // The stored racks: what may not load is held back with its reason; supervision
    // starts the rest.
    check_stored_racks(*m);
    // The exchange lets only one caller start the thread, even if this step runs twice. If the
    // start fails the flag is cleared, so a later call can try again. The thread is detached and
    // is handed only a weak pointer, so the hand-over itself does not keep the manager alive.
    if (!m->supervision_started.exchange(true)) {
        try {
            crash::start_thread("bnk-plugins", [weak_m] { PluginManager::supervise(weak_m); }).detach();
        } catch (const std::exception& e) {
            m->supervision_started.store(false);
            log::warn(kPluginsLog, "plugins: could not start supervision: {}", e.what());
        }
    }
}

namespace {
// The manager whose states the exit has saved already.
std::mutex g_saved_m;
// Weak and compared by identity: a manager created later in the same process is not mistaken for
// one that was saved.
std::weak_ptr<PluginManager> g_saved;

void save_all_states(const std::shared_ptr<PluginManager>& m) {
    // One hung host costs its own 5 s, not the others'.
    std::vector<std::thread> savers;
    // Each rack is saved on its own thread. If a thread cannot be started, that rack is saved on
    // the calling thread and the loop goes on. All threads are joined before returning, so callers
    // may rely on every attempt having ended; the results are ignored.
    for (std::size_t i = 0; i < kRacks; ++i) {
        try {
            savers.push_back(crash::start_thread("bnk-plug-save", [m, i] { (void)m->save_states(i); }));
        } catch (const std::system_error&) {
            (void)m->save_states(i);
        }
    }
    for (auto& t : savers) t.join();
}
}  // namespace

void save_states_at_exit() {
    auto m = plugin_manager();
    if (!m) return;
    // Set before saving, so that no host is restarted while the states are collected.
    m->shutting_down.store(true);
    save_all_states(m);
    // Recorded only after the saving has ended, so stop_module cannot skip a save that is still
    // under way.
    std::lock_guard g(g_saved_m);
    g_saved = m;
}

void stop_module() {
    auto m = plugin_manager();
    if (!m) return;
    // Off the slot first: a run that starts after this one, in this process, has its own.
    retire_plugin_manager();
    m->shutting_down.store(true);
    bool saved = false;
    {
        std::lock_guard g(g_saved_m);
        // An empty or expired g_saved locks to null, which never equals m, so the states are then
        // saved below.
        saved = g_saved.lock() == m;
    }
    if (!saved) save_all_states(m);
    // Must come after the save, because the states are asked from hosts that are still running.
    shutdown_plugin_hosts(*m);
}

std::function<std::optional<std::uint64_t>()> main_window_handle_provider(std::weak_ptr<shell::App> app) {
    // Both the app and its window are looked up at each call, so the provider can be made before
    // the window exists and outlive the app.
    return [app]() -> std::optional<std::uint64_t> {
        auto a = app.lock();
        if (!a) return std::nullopt;
        return a->native_window_handle("main");
    };
}

}  // namespace bnk::plugins

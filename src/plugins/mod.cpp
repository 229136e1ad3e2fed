/*
 * Builds the plug-in manager from its stored configuration and scan cache, holds the process-wide
 * reference to it, and carries its changes to disk, to the audio side and to hooks. Start-up runs
 * init_plugin_racks and then publish_plugin_manager, after which plugin_manager hands out shared
 * references until retirement. The audio side is reached through atomics in each rack's shared
 * record, its mapping and the engine's latency tables, while configuration, sessions and hooks
 * each sit behind their own mutex. At exit, shutdown_plugin_hosts takes the sessions out of the
 * racks and ends them together.
 */
#include "plugins/mod.hpp"

#include "log/log.hpp"
#include "engine/status.hpp"
#include "platform/install_layout.hpp"
#include "plugins/session.hpp"
#include "settings_files/files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace bnk::plugins {

namespace fs = std::filesystem;

namespace {

// Written once; readers test it without blocking.
std::mutex g_slot_m;
std::shared_ptr<PluginManager> g_manager;
std::atomic<bool> g_published{false};

}  // namespace

std::shared_ptr<PluginManager> plugin_manager() {
    // Before publication this returns without touching the mutex. Afterwards the pointer is copied
    // under the lock, so a caller's manager stays alive even if the slot is emptied meanwhile.
    if (!g_published.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard g(g_slot_m);
    return g_manager;
}

bool publish_plugin_manager(std::shared_ptr<PluginManager> m) {
    std::lock_guard g(g_slot_m);
    // The first manager wins: a second one, or a null pointer, leaves the slot and the flag as
    // they were.
    if (g_manager || !m) return false;
    g_manager = std::move(m);
    g_published.store(true, std::memory_order_release);
    return true;
}

void retire_plugin_manager() {
    std::lock_guard g(g_slot_m);
    g_published.store(false, std::memory_order_release);
    g_manager.reset();
}

void apply_rack_settings(RackShared& shared, const Rack& rack) {
    // Any mode text other than "next" selects the other mode.
    shared.modeNext.store(rack.mode == "next");
    shared.budgetUs.store(budget_us(rack.budgetMs));
}

Result<std::shared_ptr<PluginManager>> init_plugin_racks(const fs::path& data_folder, const fs::path& host_exe,
                                                         std::vector<std::uint64_t> backoff_ms) {
    PluginsConfig config = load_plugins_config(data_folder);
    normalize_plugins_config(config);
    ScanCache cache = load_scan_cache(data_folder);

    auto m = std::make_shared<PluginManager>();
    for (std::size_t i = 0; i < kRacks; ++i) {
        // A failure releases the mappings made so far with `m`.
        auto mapping = RackMapping::create(kRackNames[i], i == 2 ? 2 : 1);
        // The manager is still local here, so an early return leaves nothing published.
        if (!mapping) return fail(mapping.error());
        auto rack = std::make_unique<RackRuntime>();
        rack->mapping = std::move(*mapping);
        rack->shared = std::make_shared<RackShared>();
        rack->shared->glitchSource = i == 2 ? 3 : 0;
        rack->index = static_cast<std::uint8_t>(i);
        m->racks[i] = std::move(rack);
    }
    m->data_folder = data_folder;
    m->backoff_ms = backoff_ms.empty() ? kDefaultBackoffMs : std::move(backoff_ms);
    m->host_exe = host_exe;
    m->config = std::move(config);
    m->cache = std::move(cache);
    {
        // Needs the configuration already moved into `m`. No other thread can see `m` yet; the
        // lock keeps the rule that apply_rack_settings runs with it held.
        std::lock_guard g(m->config_m);
        for (std::size_t i = 0; i < kRacks; ++i) apply_rack_settings(*m->racks[i]->shared, m->config.racks.at(i));
    }
    return m;
}

void save_plugins_config(PluginManager& m) {
    PluginsConfig copy;
    {
        // Copied so that the slow file work below does not hold up users of the configuration.
        std::lock_guard g(m.config_m);
        copy = m.config;
    }
    // A rack that gained a plug-in gets its host from the supervisor.
    m.wake_supervisor();
    std::lock_guard serial(m.save_m);
    std::error_code ec;
    fs::create_directories(m.data_folder, ec);
    // Catches a path that exists as something else when no error was reported for it.
    if (!ec && !fs::is_directory(m.data_folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        log::warn(kPluginsLog, "plugins: {} (os error {})", ec.message(), ec.value());
        return;
    }
    if (auto w = settings::write_json_text_atomically(m.data_folder / kPluginsFile, plugins_config_text(copy)); !w) {
        log::warn(kPluginsLog, "plugins: Could not save the plugin settings: {}", w.error());
    }
}

// The engine's latency tables keep their old entries until refresh_latency_table next runs and
// reads the cleared in-use word.
void take_rack_out(RackRuntime& r) {
    r.shared->loaded.store(false);
    r.mapping->u32(host::layout::kRackInUseOff).store(0);
    r.mapping->u32(host::layout::kTotalLatencyOff).store(0);
}

void refresh_latency_table(PluginManager& m) {
    bool changed = false;
    for (std::size_t i = 0; i < kRacks; ++i) {
        RackRuntime& r = m.rack(i);
        std::uint32_t value = 0, beyond = 0;
        if (r.mapping->u32(host::layout::kRackInUseOff).load() != 0) {
            // Widened to 64 bits so that adding the block cannot wrap. With a total of 48100 in
            // mode "next", v is 48580: value becomes 48480 and beyond 100.
            std::uint64_t v = r.mapping->u32(host::layout::kTotalLatencyOff).load();
            if (r.shared->modeNext.load()) v += host::layout::kFrames;
            value = static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kMaxRackLatency));
            beyond = static_cast<std::uint32_t>(std::min<std::uint64_t>(v - value, 0xFFFFFFFFu));
        }
        // Each exchange stores and compares in one step, and each has its own `if` so that an
        // earlier change never skips a later store.
        if (engine::RACK_LATENCY_SAMPLES[i].exchange(value) != value) changed = true;
        if (r.shared->uncompensated.exchange(beyond) != beyond) changed = true;
        if (engine::RACK_UNCOMPENSATED_SAMPLES[i].exchange(beyond) != beyond) changed = true;
    }
    if (!changed) return;
    std::lock_guard g(m.latency_hook_m);
    // Runs with the hook's mutex held, so the hook must not replace itself or cause another
    // latency change on this thread.
    if (m.latency_hook) m.latency_hook();
}

void emit_plugin_event(PluginManager& m, std::string_view event, const nlohmann::json& payload) {
    std::lock_guard g(m.event_hook_m);
    if (m.event_hook) m.event_hook(event, payload);
}

void emit_plugins_state(PluginManager& m) {
    std::function<void(PluginManager&)> sender;
    {
        std::lock_guard g(m.last_state_m);
        // Copied out and called unlocked, because the sender takes last_state_m itself to keep the
        // payload it sent.
        sender = m.state_emitter;
    }
    if (sender) sender(m);
}

fs::path plugin_host_path(const fs::path& main_executable) {
    return platform::install_layout_of(main_executable).helper(kHostFileName);
}

void shutdown_plugin_hosts(PluginManager& m) {
    // Set before the wake-up, so the supervisor finds it when it looks.
    m.shutting_down.store(true);
    m.wake_supervisor();
    // All hosts are told at once and share the 1.5 s, so hung ones cost it only once.
    std::vector<std::shared_ptr<PluginHostSession>> sessions;
    for (std::size_t i = 0; i < kRacks; ++i) {
        RackRuntime& r = m.rack(i);
        r.shared->loaded.store(false);
        std::lock_guard g(r.session_m);
        // Moving the session out leaves the rack without one, so a repeated shutdown finds nothing
        // to quit. The session lock ends with each pass, before any host is waited for.
        if (r.session) sessions.push_back(std::move(r.session));
    }
    PluginHostSession::quit_all(sessions, std::chrono::milliseconds(1500));
}

}  // namespace bnk::plugins

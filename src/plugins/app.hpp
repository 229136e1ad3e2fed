#pragma once
// Plug-in hosting in the application's life: the start-up step that creates and
// publishes the manager and lends the rack nodes to the mic engine and the speakers
// chain, the setup step that installs the manager's hooks, and the exit step.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace bnk::shell {
class App;
}

namespace bnk::plugins {

// Start-up: init_plugin_racks with the data folder, the host beside this program and
// the default back-off; on failure hosting is off for the run (logged as a warning).
void start_module(shell::App& app);
// Setup: the event hook (to the front-end) and the latency-change hook (the mic engine
// and the speakers chain take up the new latency table).
// `main_window`: the main window's native handle, which owns the plug-ins' editors.
void ready_module(shell::App& app, std::function<std::optional<std::uint64_t>()> main_window);
// The desktop window's native handle, for plug-in editors; none without a window.
std::function<std::optional<std::uint64_t>()> main_window_handle_provider(std::weak_ptr<shell::App> app);
// Exit, while the hosts still run: no host is restarted from now on, and every rack's
// plug-in states are asked for (the racks side by side, each at most 5 s) and stored.
void save_states_at_exit();
// Exit, after the audio streams stopped: every rack leaves the signal path and its
// host is told to quit (the states are saved first unless that was done already).
void stop_module();

// Where a plug-in crash becomes a notice in the repair history (kind "plugins" and the
// notice text); none is installed until the diagnostics keep such a history.
using CrashNoticeSink = std::function<void(std::string_view kind, const std::string& text)>;
void set_crash_notice_sink(CrashNoticeSink sink);
// The notice of one "plugins:crash" payload.
std::string crash_notice_text(const nlohmann::json& payload);

}  // namespace bnk::plugins

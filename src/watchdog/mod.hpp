#pragma once
// The watchdog in the running program: its repair plan and steps handed to the check
// pass, the remembered device bindings, the thread "watchdog" that runs the passes, the
// status event and the front-end's commands (and the doctor's two control-panel openers).
#include <memory>
#include <string>

#include "shell/command_entry.hpp"

namespace bnk::platform {
class Platform;
}
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::watchdog {

inline constexpr std::string_view kStatusEvent = "watchdog:status";

class WatchdogShared;

// Start-up, after the doctor: the bindings file and the plan and steps on the pass.
void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform);
// The setup hook's part: the front-end handle, the plug-in crash notices, the thread.
void start_thread(shell::App& app);
void stop_module(shell::App& app);

// The status as the front-end reads it.
std::string watchdog_status_json(shell::App& app, WatchdogShared& w);

void watchdog_status(shell::App& app, shell::InvokeRequest&& req);
void watchdog_check(shell::App& app, shell::InvokeRequest&& req);
void watchdog_clear_history(shell::App& app, shell::InvokeRequest&& req);
// A notice the user dismissed: the same cause is not shown again.
void watchdog_dismiss(shell::App& app, shell::InvokeRequest&& req);
void watchdog_keep_windows_default(shell::App& app, shell::InvokeRequest&& req);
void watchdog_install_driver(shell::App& app, shell::InvokeRequest&& req);
void doctor_open_sound_settings(shell::App& app, shell::InvokeRequest&& req);
void doctor_open_power_options(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"watchdog_status", watchdog_status},
    {"watchdog_check", watchdog_check},
    {"watchdog_clear_history", watchdog_clear_history},
    {"watchdog_dismiss", watchdog_dismiss},
    {"watchdog_keep_windows_default", watchdog_keep_windows_default},
    {"watchdog_install_driver", watchdog_install_driver},
    {"doctor_open_sound_settings", doctor_open_sound_settings},
    {"doctor_open_power_options", doctor_open_power_options},
};

}  // namespace bnk::watchdog

#pragma once
// The anti-cheat commands of the front-end.
#include <string>

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::anticheat {

// The virtual cable's download page and the product's compatibility page.
std::string vb_cable_download_url();
std::string compatibility_page_url();

// The whole compatibility table.
void anticheat_compat(shell::App& app, shell::InvokeRequest&& req);
// Opens a link of the compatibility list, the virtual cable's download page or the
// product's compatibility page; any other link is refused.
void anticheat_open_link(shell::App& app, shell::InvokeRequest&& req);
// The state record; a fresh check first; the safe-mode setting changed.
void anticheat_state(shell::App& app, shell::InvokeRequest&& req);
void anticheat_check(shell::App& app, shell::InvokeRequest&& req);
void anticheat_set_mode(shell::App& app, shell::InvokeRequest&& req);
// The problem report as text, and the mail to the support address opened when asked.
void anticheat_report(shell::App& app, shell::InvokeRequest&& req);
// Runs the driver package's uninstaller elevated and records the outcome.
void anticheat_uninstall_driver(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"anticheat_state", anticheat_state},
    {"anticheat_check", anticheat_check},
    {"anticheat_set_mode", anticheat_set_mode},
    {"anticheat_compat", anticheat_compat},
    {"anticheat_report", anticheat_report},
    {"anticheat_uninstall_driver", anticheat_uninstall_driver},
    {"anticheat_open_link", anticheat_open_link},
};

}  // namespace bnk::anticheat

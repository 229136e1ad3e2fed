#pragma once
// The desktop front-end's commands of the phone remote.

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
struct InvokeRequest;
}  // namespace bnk::shell

namespace bnk::remote {

void remote_status(shell::App& app, shell::InvokeRequest&& req);
void remote_configure(shell::App& app, shell::InvokeRequest&& req);
void remote_regenerate(shell::App& app, shell::InvokeRequest&& req);
void remote_disconnect(shell::App& app, shell::InvokeRequest&& req);
void remote_add_firewall_rule(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"remote_status", remote_status},
    {"remote_configure", remote_configure},
    {"remote_regenerate", remote_regenerate},
    {"remote_disconnect", remote_disconnect},
    {"remote_add_firewall_rule", remote_add_firewall_rule},
};

}  // namespace bnk::remote

#pragma once
// The co-host commands: cohost_status, cohost_meters and cohost_check.

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
struct InvokeRequest;
}  // namespace bnk::shell

namespace bnk::engine::cohost {

void cohost_status(shell::App& app, shell::InvokeRequest&& req);
void cohost_meters(shell::App& app, shell::InvokeRequest&& req);
void cohost_check(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"cohost_status", cohost_status},
    {"cohost_meters", cohost_meters},
    {"cohost_check", cohost_check},
};

}  // namespace bnk::engine::cohost

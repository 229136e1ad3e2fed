#pragma once
// The Voices page's hotkey commands that the manager answers itself, and the control
// API's "action.list" and "action.run".

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::hotkeys {

void hotkey_list(shell::App& app, shell::InvokeRequest&& req);
void hotkey_mode(shell::App& app, shell::InvokeRequest&& req);

// Installs "action.list" and "action.run" and the status part "pushToTalk" into the
// control APIs' dispatcher; they work without a running manager (push-to-talk off).
void publish_api_actions();

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"hotkey_list", hotkey_list},
    {"hotkey_mode", hotkey_mode},
};

}  // namespace bnk::hotkeys

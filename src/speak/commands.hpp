#pragma once
// Type-to-speak's eight commands and its start-up with the application.

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::speak {

void speak_state(shell::App& app, shell::InvokeRequest&& req);
void speak_settings(shell::App& app, shell::InvokeRequest&& req);
void speak_set(shell::App& app, shell::InvokeRequest&& req);
void speak_voices(shell::App& app, shell::InvokeRequest&& req);
void speak_say(shell::App& app, shell::InvokeRequest&& req);
void speak_stop(shell::App& app, shell::InvokeRequest&& req);
void speak_box_open(shell::App& app, shell::InvokeRequest&& req);
void speak_box_hide(shell::App& app, shell::InvokeRequest&& req);

// Builds the host from speak.json (after the replay module).
void start_module(shell::App& app);
// The setup hook's part: the state listener and the speak box controller, the host
// published for the commands, the tray, automation and the control APIs, then the
// worker "bnk-speak".
void start_workers(shell::App& app);
// Stops what speaks and ends the worker (before the engine stops).
void stop_module(shell::App& app);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"speak_state", speak_state},
    {"speak_settings", speak_settings},
    {"speak_set", speak_set},
    {"speak_voices", speak_voices},
    {"speak_say", speak_say},
    {"speak_stop", speak_stop},
    {"speak_box_open", speak_box_open},
    {"speak_box_hide", speak_box_hide},
};

}  // namespace bnk::speak

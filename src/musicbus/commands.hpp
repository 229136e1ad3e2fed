#pragma once
// The music bus in the running program: its state object at start-up, the command
// `music_state`, the "music" parts of the control API's status and state, the worker
// "bnk-music" and its stop at exit.

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::musicbus {

void music_state(shell::App& app, shell::InvokeRequest&& req);

// Creates the bus from the loaded engine parameters and publishes it (state, process-wide
// slot, the automation reader).
void start_module(shell::App& app);
// The "music" parts of the control API's status and state (after their slots are cleared).
void publish_api_parts(shell::App& app);
// The emitter of "music:state", then the thread "bnk-music" (once).
void start_worker(shell::App& app);
// Asks the worker to stop and waits for it.
void stop_module(shell::App& app);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"music_state", music_state},
};

}  // namespace bnk::musicbus

#pragma once
// The looper's commands and its place in the program's start and stop.
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

#include <memory>

#include "shell/command_entry.hpp"

namespace bnk::looper {

class LooperShared;

void looper_state(shell::App& app, shell::InvokeRequest&& req);
void looper_set(shell::App& app, shell::InvokeRequest&& req);
void looper_op(shell::App& app, shell::InvokeRequest&& req);
void looper_all(shell::App& app, shell::InvokeRequest&& req);
void looper_select(shell::App& app, shell::InvokeRequest&& req);
void looper_devices(shell::App& app, shell::InvokeRequest&& req);
void chop_grab(shell::App& app, shell::InvokeRequest&& req);
void chop_set(shell::App& app, shell::InvokeRequest&& req);
void chop_play(shell::App& app, shell::InvokeRequest&& req);

// Loads looper.json, registers the state and the process-wide handle, the automation
// target and the status summary.
void start_module(shell::App& app);
// The setup hook's part: the event sender, the settings applied, the thread "bnk-looper".
void start_workers(shell::App& app);
// The control API's "looper." and "instrument." actions (without a looper they answer
// that it is not available). Published with the other API parts, after their slots are cleared.
void publish_api_actions(const std::shared_ptr<LooperShared>& looper);
// The actions above and "looper" in the control APIs' status, over the app's looper.
void publish_api_parts(shell::App& app);
// Ends the looper thread, the MIDI clock and the instrument capture.
void stop_module(shell::App& app);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"looper_state", looper_state},
    {"looper_set", looper_set},
    {"looper_op", looper_op},
    {"looper_all", looper_all},
    {"looper_select", looper_select},
    {"looper_devices", looper_devices},
    {"chop_grab", chop_grab},
    {"chop_set", chop_set},
    {"chop_play", chop_play},
};

}  // namespace bnk::looper

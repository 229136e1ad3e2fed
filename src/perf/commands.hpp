#pragma once
// The performance module in the running program: performance.json loaded at start, the
// thread "perf", the commands, the tray's and the automation's game-mode switch, the
// replay buffer's question and the control APIs' "gamemode." actions and status part.
#include <memory>

#include "shell/command_entry.hpp"

namespace bnk::platform {
class Platform;
}
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::perf {

// Start-up: the state over the engine and the producer, published to its users.
void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform);
// The setup hook's part: the event handle, game mode applied once, then "perf".
void start_thread(shell::App& app);
void stop_module(shell::App& app);
// The control APIs' game-mode actions and the "gameMode" status part.
void publish_api_parts(shell::App& app);

void perf_state(shell::App& app, shell::InvokeRequest&& req);
void perf_set(shell::App& app, shell::InvokeRequest&& req);
void perf_costs(shell::App& app, shell::InvokeRequest&& req);
void game_mode_set(shell::App& app, shell::InvokeRequest&& req);
void game_mode_toggle(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"perf_state", perf_state},
    {"perf_set", perf_set},
    {"perf_costs", perf_costs},
    {"game_mode_set", game_mode_set},
    {"game_mode_toggle", game_mode_toggle},
};

}  // namespace bnk::perf

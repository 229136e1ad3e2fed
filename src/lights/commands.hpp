#pragma once
// The lights commands of the front-end, and the module's start and stop.
#include <functional>
#include <memory>

#include "lights/module.hpp"
#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::lights {

void lights_state(shell::App& app, shell::InvokeRequest&& req);
void lights_set(shell::App& app, shell::InvokeRequest&& req);
void lights_toggle(shell::App& app, shell::InvokeRequest&& req);
void lights_preview(shell::App& app, shell::InvokeRequest&& req);
void lights_osc_test(shell::App& app, shell::InvokeRequest&& req);
void lights_hue_discover(shell::App& app, shell::InvokeRequest&& req);
void lights_hue_pair(shell::App& app, shell::InvokeRequest&& req);
void lights_hue_refresh(shell::App& app, shell::InvokeRequest&& req);
void lights_govee_discover(shell::App& app, shell::InvokeRequest&& req);

// Reads lights.json (the start-up load), creates the module and puts it in the cell.
std::shared_ptr<LightsModule> lights_load_state(std::optional<std::filesystem::path> path, KeyStore keys = nullptr);
// The start-up step: lights.json, the module registered with the app and its actions.
void load_module(shell::App& app);
// The setup step: the four hooks, then "bnk-lights", "bnk-lights-out", "bnk-osc-in".
void start_lights(shell::App& app, SnapshotSource snapshot, ReactiveFeed feed, DispatchHook dispatch);
// Shutdown: the threads end and the cell is emptied.
void stop_module(shell::App& app);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"lights_state", lights_state},
    {"lights_set", lights_set},
    {"lights_toggle", lights_toggle},
    {"lights_preview", lights_preview},
    {"lights_hue_discover", lights_hue_discover},
    {"lights_hue_pair", lights_hue_pair},
    {"lights_hue_refresh", lights_hue_refresh},
    {"lights_govee_discover", lights_govee_discover},
    {"lights_osc_test", lights_osc_test},
};

}  // namespace bnk::lights

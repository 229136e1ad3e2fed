#pragma once
// The front-end's OBS commands: status, connection settings, password, rules, scenes
// and inputs, and switching the program scene.

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::automation::obs {

void obs_status(shell::App& app, shell::InvokeRequest&& req);
void obs_configure(shell::App& app, shell::InvokeRequest&& req);
void obs_set_password(shell::App& app, shell::InvokeRequest&& req);
void obs_rules_get(shell::App& app, shell::InvokeRequest&& req);
void obs_rules_set(shell::App& app, shell::InvokeRequest&& req);
void obs_scenes(shell::App& app, shell::InvokeRequest&& req);
void obs_inputs(shell::App& app, shell::InvokeRequest&& req);
void obs_switch_scene(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"obs_status", obs_status},
    {"obs_configure", obs_configure},
    {"obs_set_password", obs_set_password},
    {"obs_rules_get", obs_rules_get},
    {"obs_rules_set", obs_rules_set},
    {"obs_scenes", obs_scenes},
    {"obs_inputs", obs_inputs},
    {"obs_switch_scene", obs_switch_scene},
};

}  // namespace bnk::automation::obs

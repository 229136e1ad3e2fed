#pragma once
// The virtual microphones' commands of the front-end.

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::vmics {

void vmics_state(shell::App& app, shell::InvokeRequest&& req);
void vmics_set(shell::App& app, shell::InvokeRequest&& req);
void vmics_set_app(shell::App& app, shell::InvokeRequest&& req);
void vmics_set_mix_minus(shell::App& app, shell::InvokeRequest&& req);
void vmics_presets(shell::App& app, shell::InvokeRequest&& req);
void vmics_apply_preset(shell::App& app, shell::InvokeRequest&& req);
void vmics_send_app(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"vmics_state", vmics_state},
    {"vmics_set", vmics_set},
    {"vmics_set_app", vmics_set_app},
    {"vmics_set_mix_minus", vmics_set_mix_minus},
    {"vmics_presets", vmics_presets},
    {"vmics_apply_preset", vmics_apply_preset},
    {"vmics_send_app", vmics_send_app},
};

}  // namespace bnk::vmics

/*
 * Declares the command handlers and pairs each with the name the front-end calls it by. A handler
 * takes the request as an rvalue because it takes it over and may answer from another thread after
 * it has returned. A new command needs both a declaration and a row in kCommands.
 */
#pragma once
// The speakers chain's commands of the front-end.

#include "shell/command_entry.hpp"

namespace bnk::shell {
// Forward declarations are enough, since the signatures use these classes only by reference.
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::engine::output {

// Nothing is returned from a handler: results and refusals both travel through the request's
// reply.
void output_status(shell::App& app, shell::InvokeRequest&& req);
void output_params(shell::App& app, shell::InvokeRequest&& req);
void output_list_sources(shell::App& app, shell::InvokeRequest&& req);
void output_start(shell::App& app, shell::InvokeRequest&& req);
void output_stop(shell::App& app, shell::InvokeRequest&& req);
void output_set(shell::App& app, shell::InvokeRequest&& req);
void output_voices_route(shell::App& app, shell::InvokeRequest&& req);
void mode_list(shell::App& app, shell::InvokeRequest&& req);
void mode_load(shell::App& app, shell::InvokeRequest&& req);
void mode_save(shell::App& app, shell::InvokeRequest&& req);
void mode_delete(shell::App& app, shell::InvokeRequest&& req);
void mode_step(shell::App& app, shell::InvokeRequest&& req);
// Of the four calibration commands, this one replies directly from the engine's state; the three
// below run on the blocking pool.
void hpcal_state(shell::App& app, shell::InvokeRequest&& req);
void hpcal_import(shell::App& app, shell::InvokeRequest&& req);
void hpcal_set_enabled(shell::App& app, shell::InvokeRequest&& req);
void hpcal_remove(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"hpcal_state", hpcal_state},
    {"hpcal_import", hpcal_import},
    {"hpcal_set_enabled", hpcal_set_enabled},
    {"hpcal_remove", hpcal_remove},
    {"output_status", output_status},
    {"output_params", output_params},
    {"output_list_sources", output_list_sources},
    {"output_start", output_start},
    {"output_stop", output_stop},
    {"output_set", output_set},
    {"output_voices_route", output_voices_route},
    {"mode_list", mode_list},
    {"mode_load", mode_load},
    {"mode_save", mode_save},
    {"mode_delete", mode_delete},
    {"mode_step", mode_step},
};

}  // namespace bnk::engine::output

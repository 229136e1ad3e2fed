#pragma once
// The front-end's fifteen assistant commands. Each reads its named arguments, checks
// that the assistant runs, does its work on a blocking worker and answers with the
// whole assistant state or one sentence.

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::assistant {

void assistant_state_cmd(shell::App& app, shell::InvokeRequest&& req);
void assistant_macro_cmd(shell::App& app, shell::InvokeRequest&& req);
void assistant_centre_cmd(shell::App& app, shell::InvokeRequest&& req);
void assistant_keep_cmd(shell::App& app, shell::InvokeRequest&& req);
void reference_import_cmd(shell::App& app, shell::InvokeRequest&& req);
void reference_capture_cmd(shell::App& app, shell::InvokeRequest&& req);
void reference_voice_cmd(shell::App& app, shell::InvokeRequest&& req);
void reference_cancel_cmd(shell::App& app, shell::InvokeRequest&& req);
void reference_select_cmd(shell::App& app, shell::InvokeRequest&& req);
void reference_delete_cmd(shell::App& app, shell::InvokeRequest&& req);
void reference_match_cmd(shell::App& app, shell::InvokeRequest&& req);
void reference_apply_suggestions_cmd(shell::App& app, shell::InvokeRequest&& req);
void gaincal_start_cmd(shell::App& app, shell::InvokeRequest&& req);
void gaincal_cancel_cmd(shell::App& app, shell::InvokeRequest&& req);
void gaincal_apply_cmd(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"assistant_state", assistant_state_cmd},
    {"assistant_macro", assistant_macro_cmd},
    {"assistant_centre", assistant_centre_cmd},
    {"assistant_keep", assistant_keep_cmd},
    {"reference_import", reference_import_cmd},
    {"reference_capture", reference_capture_cmd},
    {"reference_voice", reference_voice_cmd},
    {"reference_cancel", reference_cancel_cmd},
    {"reference_select", reference_select_cmd},
    {"reference_delete", reference_delete_cmd},
    {"reference_match", reference_match_cmd},
    {"reference_apply_suggestions", reference_apply_suggestions_cmd},
    {"gaincal_start", gaincal_start_cmd},
    {"gaincal_cancel", gaincal_cancel_cmd},
    {"gaincal_apply", gaincal_apply_cmd},
};

}  // namespace bnk::assistant

#pragma once
// The front-end's fifteen assistant commands. Each reads its named arguments, checks
// that the assistant runs, does its work on a blocking worker and answers with the
// whole assistant state or one sentence.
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

}  // namespace bnk::assistant

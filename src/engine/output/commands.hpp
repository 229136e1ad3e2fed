#pragma once
// The speakers chain's commands of the front-end.
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::engine::output {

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
void hpcal_state(shell::App& app, shell::InvokeRequest&& req);
void hpcal_import(shell::App& app, shell::InvokeRequest&& req);
void hpcal_set_enabled(shell::App& app, shell::InvokeRequest&& req);
void hpcal_remove(shell::App& app, shell::InvokeRequest&& req);

}  // namespace bnk::engine::output

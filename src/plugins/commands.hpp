#pragma once
// The front-end's sixteen plugins_ commands: arguments read in order, the readiness
// check, then the manager's operation on a blocking worker.
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::plugins {

void plugins_state(shell::App& app, shell::InvokeRequest&& req);
void plugins_catalog(shell::App& app, shell::InvokeRequest&& req);
void plugins_meters(shell::App& app, shell::InvokeRequest&& req);
void plugins_scan(shell::App& app, shell::InvokeRequest&& req);
void plugins_scan_retry(shell::App& app, shell::InvokeRequest&& req);
void plugins_blocklist_remove(shell::App& app, shell::InvokeRequest&& req);
void plugins_folders_set(shell::App& app, shell::InvokeRequest&& req);
void plugins_add(shell::App& app, shell::InvokeRequest&& req);
void plugins_remove(shell::App& app, shell::InvokeRequest&& req);
void plugins_move(shell::App& app, shell::InvokeRequest&& req);
void plugins_bypass(shell::App& app, shell::InvokeRequest&& req);
void plugins_configure(shell::App& app, shell::InvokeRequest&& req);
void plugins_retry(shell::App& app, shell::InvokeRequest&& req);
void plugins_params(shell::App& app, shell::InvokeRequest&& req);
void plugins_set_param(shell::App& app, shell::InvokeRequest&& req);
void plugins_editor(shell::App& app, shell::InvokeRequest&& req);

}  // namespace bnk::plugins

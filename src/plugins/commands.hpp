/*
 * Declares one handler per command, all with the same signature, and pairs each with its front-end
 * name in the constexpr table kCommands. Data comes in through the request and goes back through
 * the reply it carries, so the handlers return nothing. The table names the handlers and so has to
 * stand below their declarations; a new command needs both a declaration and a row.
 */
#pragma once
// The front-end's sixteen plugins_ commands: arguments read in order, the readiness
// check, then the manager's operation on a blocking worker.

#include "shell/command_entry.hpp"

namespace bnk::shell {
// Forward declarations are enough here, as the handlers take both classes only by reference.
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::plugins {

// The rvalue reference lets a handler move the request on to a worker, so a caller must not use it
// after the call.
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

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"plugins_state", plugins_state},
    {"plugins_catalog", plugins_catalog},
    {"plugins_meters", plugins_meters},
    {"plugins_scan", plugins_scan},
    {"plugins_scan_retry", plugins_scan_retry},
    {"plugins_blocklist_remove", plugins_blocklist_remove},
    {"plugins_folders_set", plugins_folders_set},
    {"plugins_add", plugins_add},
    {"plugins_remove", plugins_remove},
    {"plugins_move", plugins_move},
    {"plugins_bypass", plugins_bypass},
    {"plugins_configure", plugins_configure},
    {"plugins_retry", plugins_retry},
    {"plugins_params", plugins_params},
    {"plugins_set_param", plugins_set_param},
    {"plugins_editor", plugins_editor},
};

}  // namespace bnk::plugins

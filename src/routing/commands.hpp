#pragma once
// The routing commands of the front-end.

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::routing {

void routing_sessions(shell::App& app, shell::InvokeRequest&& req);
void routing_get(shell::App& app, shell::InvokeRequest&& req);
void routing_set(shell::App& app, shell::InvokeRequest&& req);
void routing_clear_all(shell::App& app, shell::InvokeRequest&& req);
void routing_rules(shell::App& app, shell::InvokeRequest&& req);
void routing_forget(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"routing_sessions", routing_sessions},
    {"routing_get", routing_get},
    {"routing_set", routing_set},
    {"routing_clear_all", routing_clear_all},
    {"routing_rules", routing_rules},
    {"routing_forget", routing_forget},
};

}  // namespace bnk::routing

#pragma once
// The front-end commands of the Automation settings: the local API's status, its
// switch and port, a new token, and the Stream Deck plug-in.

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::automation {

void api_status(shell::App& app, shell::InvokeRequest&& req);
void api_configure(shell::App& app, shell::InvokeRequest&& req);
void api_regenerate(shell::App& app, shell::InvokeRequest&& req);
void streamdeck_available(shell::App& app, shell::InvokeRequest&& req);
void streamdeck_install(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"api_status", api_status},
    {"api_configure", api_configure},
    {"api_regenerate", api_regenerate},
    {"streamdeck_install", streamdeck_install},
    {"streamdeck_available", streamdeck_available},
};

}  // namespace bnk::automation

#pragma once
// The MIDI page's commands and the control API's MIDI actions over the shared host,
// the modulator commands, and the module's start and stop.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>

#include "result.hpp"
#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell
namespace bnk::platform {
class Platform;
}
namespace bnk::remote {
struct ApiHub;
}

namespace bnk::midi {

void midi_state(shell::App& app, shell::InvokeRequest&& req);
void midi_set(shell::App& app, shell::InvokeRequest&& req);
void midi_map(shell::App& app, shell::InvokeRequest&& req);
void midi_unmap(shell::App& app, shell::InvokeRequest&& req);
void midi_learn(shell::App& app, shell::InvokeRequest&& req);
void midi_notes(shell::App& app, shell::InvokeRequest&& req);
void midi_clock(shell::App& app, shell::InvokeRequest&& req);
void midi_targets(shell::App& app, shell::InvokeRequest&& req);
void midi_panic(shell::App& app, shell::InvokeRequest&& req);
void modulators_state(shell::App& app, shell::InvokeRequest&& req);
void modulators_set(shell::App& app, shell::InvokeRequest&& req);

// Start-up: reads midi.json, publishes the host in the process-wide slot and installs
// the API actions. Before the web view and the servers start.
void start_module(shell::App& app, const std::shared_ptr<platform::Platform>& platform);
// The setup hook: attaches the bridge (its command mappings run through `dispatch`, the
// control API's action dispatcher) and starts `bnk-midi`.
void start_thread(shell::App& app,
                  std::function<Result<nlohmann::json>(const std::string&, const nlohmann::json&)> dispatch);
// Ends `bnk-midi` and closes the ports.
void stop_module(shell::App& app);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"midi_state", midi_state},
    {"midi_set", midi_set},
    {"midi_map", midi_map},
    {"midi_unmap", midi_unmap},
    {"midi_learn", midi_learn},
    {"midi_notes", midi_notes},
    {"midi_clock", midi_clock},
    {"midi_targets", midi_targets},
    {"midi_panic", midi_panic},
    {"modulators_state", modulators_state},
    {"modulators_set", modulators_set},
};

}  // namespace bnk::midi

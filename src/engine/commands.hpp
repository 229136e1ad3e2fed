#pragma once
// The mic engine's command handlers and its start-up with the application.
#include <atomic>
#include <functional>
#include <memory>

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell
namespace bnk::platform {
class Platform;
}

namespace bnk::engine {

// Runs a command body on the blocking pool; a body that throws answers
// "engine task failed: " and the failure.
void run_engine_worker(shell::App& app, shell::InvokeRequest&& req, std::function<void(shell::InvokeRequest&)> body);

void engine_list_devices(shell::App& app, shell::InvokeRequest&& req);
void engine_status(shell::App& app, shell::InvokeRequest&& req);
void engine_params(shell::App& app, shell::InvokeRequest&& req);
void engine_start(shell::App& app, shell::InvokeRequest&& req);
void engine_stop(shell::App& app, shell::InvokeRequest&& req);
void engine_set(shell::App& app, shell::InvokeRequest&& req);
void engine_reset_stage(shell::App& app, shell::InvokeRequest&& req);
// The echo-cancel status record (the "aec:status" payload).
void aec_status(shell::App& app, shell::InvokeRequest&& req);
// The tap-tempo button: answers the record and the number of taps held.
void music_tap(shell::App& app, shell::InvokeRequest&& req);

// The soundboard's "soundboard to me" level follows every "engine:params": the
// listener stores soundboard.meVolume into the cell for as long as the cell lives.
void listen_soundboard_me_volume(shell::App& app, std::weak_ptr<std::atomic<float>> cell);

// Loads engine.json and registers the engine state (and the live-chains answer of the
// updater).
void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform);
// The setup hook's first engine step, before any worker: the engine made ready without
// opening a device (unset choices filled from the endpoint list and saved, the status
// announced).
void ready_module(shell::App& app);
// The setup hook's engine workers: the resume thread, which brings the chain back when
// it was running at the last exit, unless that exit was not clean.
void start_workers(shell::App& app);
// Ends the resume thread and the running chain (the run state keeps saying it ran),
// and writes what is still pending of engine.json.
void stop_module(shell::App& app);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"engine_list_devices", engine_list_devices},
    {"engine_status", engine_status},
    {"engine_params", engine_params},
    {"engine_start", engine_start},
    {"engine_stop", engine_stop},
    {"engine_set", engine_set},
    {"engine_reset_stage", engine_reset_stage},
    {"aec_status", aec_status},
    {"music_tap", music_tap},
};

}  // namespace bnk::engine

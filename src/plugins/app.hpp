#pragma once
// Plug-in hosting in the application's life: the start-up step that creates and
// publishes the manager and lends the rack nodes to the mic engine and the speakers
// chain, the setup step that installs the manager's hooks, and the exit step.
namespace bnk::shell {
class App;
}

namespace bnk::plugins {

// Start-up: init_plugin_racks with the data folder, the host beside this program and
// the default back-off; on failure hosting is off for the run (logged as a warning).
void start_module(shell::App& app);
// Setup: the event hook (to the front-end) and the latency-change hook (the mic engine
// and the speakers chain take up the new latency table).
void ready_module(shell::App& app);
// Exit, after the audio streams stopped: every rack leaves the signal path and its
// host is told to quit.
void stop_module();

}  // namespace bnk::plugins

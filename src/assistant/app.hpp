#pragma once
// The assistant in the application's life: its state made from references.json while the
// module states are created, published with its "assistant:state" sender by the setup
// hook, offered to automation and the control API, and its job threads ended at exit.
namespace bnk::shell {
class App;
}

namespace bnk::assistant {

// Start-up: loads the library and makes the state object (not yet reachable).
void load_module(shell::App& app);
// The setup hook: installs the emitter and publishes the state object.
void start_module(shell::App& app);
// Shutdown: running jobs and the calibration are told to stop and are joined.
void stop_module(shell::App& app);

}  // namespace bnk::assistant

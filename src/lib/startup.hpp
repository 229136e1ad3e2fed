#pragma once
// Bringing the back end up and down: the platform, the module states in their fixed
// order, the shell with its windows, setup hook and command dispatcher, and the ordered
// shutdown. The program and the in-process test harness share it.
#include <memory>
#include <string>
#include <vector>

namespace bnk::shell {
class App;
class SingleInstance;
}  // namespace bnk::shell
namespace bnk::platform {
class Platform;
}

namespace bnk::lib {

struct StartOptions {
    std::vector<std::string> args;
    // Null: chosen from BRANNOCK_PLATFORM and the machine.
    std::shared_ptr<platform::Platform> platform;
    // Keep one running program per user (the program does; tests do not).
    bool single_instance = false;
};

struct Backend {
    std::shared_ptr<shell::App> app;
    std::shared_ptr<platform::Platform> platform;
    std::shared_ptr<shell::SingleInstance> instance;
    // Another instance runs and took this start's arguments: nothing else was made.
    bool handed_over = false;
};

// Everything up to the shell's loop; the app's setup hook (run by the front-end host
// once its loop runs) starts the modules' workers.
Backend start_backend(StartOptions options);
// The shutdown: the modules that own outside resources in order, every wait bounded,
// then the exit handlers and the runtime.
void stop_backend(Backend& backend);
// Whether a shutdown step ran past its limit and was left running: the process must
// then end without running static destructors under that step.
bool shutdown_step_abandoned();

// The main window and the type-to-speak window as the shell creates them.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kSpeakWindow = "speak";

}  // namespace bnk::lib

#pragma once
// Bringing the back end up and down: the platform, the module states in their fixed
// order, the shell with its windows, setup hook and command dispatcher, and the ordered
// shutdown. The program and the in-process test harness share it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
// Counts a step that had to be left running (a device thread that did not end).
void note_abandoned_step();

// One shutdown step: what it is (for the log), how long it may take, what it does.
struct ExitStep {
    std::string_view what;
    std::chrono::milliseconds limit;
    std::function<void()> run;
};
// Steps that do not depend on each other run side by side; the waves run in order.
struct ExitWave {
    std::vector<ExitStep> steps;
};
// The whole shutdown, however many modules hang, ends within about this long.
inline constexpr std::chrono::milliseconds kExitBudget{18000};
// Runs the waves in order, the steps of each on threads of their own; a step is waited
// for at most its limit and never past `budget` from the start (each still gets a
// moment), and one left running counts as abandoned.
void run_exit_waves(const std::vector<ExitWave>& waves, std::chrono::milliseconds budget);
// The shutdown's waves for this back end.
std::vector<ExitWave> exit_waves(const std::shared_ptr<shell::App>& app);

// The main window and the type-to-speak window as the shell creates them.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kSpeakWindow = "speak";

}  // namespace bnk::lib

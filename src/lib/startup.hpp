#pragma once
// Bringing the back end up and down: the platform, the shell with its windows and
// the command dispatcher. The program and the in-process test harness share it.
#include <memory>
#include <string>
#include <vector>

namespace bnk::shell {
class App;
}
namespace bnk::platform {
class Platform;
}

namespace bnk::lib {

struct StartOptions {
    std::vector<std::string> args;
    // Null: chosen from BRANNOCK_PLATFORM and the machine.
    std::shared_ptr<platform::Platform> platform;
};

struct Backend {
    std::shared_ptr<shell::App> app;
    std::shared_ptr<platform::Platform> platform;
};

Backend start_backend(StartOptions options);
// Runs the exit handlers and stops the runtime.
void stop_backend(Backend& backend);

// The main window and the type-to-speak window as the shell creates them.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kSpeakWindow = "speak";

}  // namespace bnk::lib

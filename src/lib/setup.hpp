#pragma once
// The setup hook: what runs once the shell's loop is up. Its first phase starts the core
// services (device manager, engine made ready, tray, history); its second starts the
// remaining modules' workers and decides whether the main window shows.
#include <memory>
#include <string>
#include <vector>

namespace bnk::shell {
class App;
}
namespace bnk::platform {
class Platform;
}
namespace bnk::settings {
struct SettingsState;
class UpdaterStatusState;
class BackupsState;
}  // namespace bnk::settings
namespace bnk::engine {
class EngineShared;
}
namespace bnk::history {
class HistoryStore;
}
namespace bnk::remote {
struct RemoteState;
}
namespace bnk::automation {
struct LocalApiState;
}

namespace bnk::device {
struct DeviceManager;
}

namespace bnk::lib {

using device::DeviceManager;

// One shared reference to every module state the start-up made, handed to the hook.
struct StartupHandles {
    std::shared_ptr<platform::Platform> platform;
    std::shared_ptr<settings::SettingsState> settings;
    std::shared_ptr<settings::UpdaterStatusState> updater;
    std::shared_ptr<settings::BackupsState> backups;
    std::shared_ptr<DeviceManager> device;
    std::shared_ptr<engine::EngineShared> engine;
    std::shared_ptr<history::HistoryStore> history;
    std::shared_ptr<remote::RemoteState> remote;
    std::shared_ptr<automation::LocalApiState> local_api;
    // The process's arguments, the program path first.
    std::vector<std::string> args;
};

// Runs both phases. The tray's failure to show an icon is logged and the hook goes on.
void setup_app(shell::App& app, StartupHandles handles);

// The main window stays hidden only when startMinimized is on, "--minimized" is among
// the arguments after the program path, the current terms are accepted, and a tray
// icon is there to bring it back.
bool start_hidden(bool start_minimized, const std::vector<std::string>& args, bool terms_accepted, bool tray_shown);

}  // namespace bnk::lib

#pragma once
// Start-up of the settings module: the configuration check and recovery, the backup
// thread, settings.json, the updater's status, and the state objects of the commands.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/clock.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::platform {
class Platform;
class Desktop;
}  // namespace bnk::platform

namespace bnk::settings {

class ConfigBackupThread;

// What the module's commands and tasks reach of the machine, and the stop signal of
// its waits (so that no task of ours holds up the end of the program).
class ModuleContext {
public:
    explicit ModuleContext(std::shared_ptr<platform::Platform> platform);
    ~ModuleContext();
    platform::Platform& platform() { return *platform_; }
    platform::Clock& clock();
    platform::Desktop& desktop();
    // Waits on the platform clock; false when the module is stopping.
    bool sleep(platform::Nanos d);
    // Ends every wait and joins the backup thread.
    void stop();
    void set_backup_thread(std::unique_ptr<ConfigBackupThread> t);

private:
    std::shared_ptr<platform::Platform> platform_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::unique_ptr<ConfigBackupThread> backup_thread_;
};

// Runs the start-up check of the configuration files, registers BackupsState and
// starts "config-backup", loads settings.json into SettingsState, creates the
// updater's status, and stops all of it when the app exits. The update task starts
// later, from the setup hook.
void start(shell::App& app, std::shared_ptr<platform::Platform> platform);
// The setup hook's last step: the background update task.
void start_auto_update(shell::App& app);

}  // namespace bnk::settings

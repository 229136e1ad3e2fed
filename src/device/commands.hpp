#pragma once
// The hardware microphone module as start-up and the command table see it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell
namespace bnk::platform {
class Platform;
}

namespace bnk::device {

struct DeviceManager;
struct DeviceBackend;

// Makes the USB backend for the platform (libusb on Linux; on the simulated machine a
// simulated bus with the test-only BRANNOCK_SIM_BEACN scenario), registers it and the
// current-profile record with the shell, and gives the manager its thread body.
std::shared_ptr<DeviceBackend> start_module(shell::App& app, DeviceManager& dm,
                                            std::shared_ptr<platform::Platform> platform);

// The process-wide current mic profile and mixer scene that the automation status reports.
struct CurrentProfileScene {
    std::mutex mutex;
    std::optional<std::string> profile;
    std::optional<std::string> scene;
};
// Sets the profile (the scene stays) and emits "automation:current".
void note_current_profile(shell::App& app, std::string name);
// Sets the scene (the profile stays) and emits "automation:current".
void note_current_scene(shell::App& app, std::string name);

void device_list(shell::App& app, shell::InvokeRequest&& req);
void device_state(shell::App& app, shell::InvokeRequest&& req);
void device_set(shell::App& app, shell::InvokeRequest&& req);
void device_refresh(shell::App& app, shell::InvokeRequest&& req);
void profile_list(shell::App& app, shell::InvokeRequest&& req);
void profile_save(shell::App& app, shell::InvokeRequest&& req);
void profile_load(shell::App& app, shell::InvokeRequest&& req);
void profile_delete(shell::App& app, shell::InvokeRequest&& req);
void profile_rename(shell::App& app, shell::InvokeRequest&& req);
void device_restore_status(shell::App& app, shell::InvokeRequest&& req);
void device_restore_last_known_good(shell::App& app, shell::InvokeRequest&& req);
void device_restore_dismiss(shell::App& app, shell::InvokeRequest&& req);
void device_diagnostics(shell::App& app, shell::InvokeRequest&& req);
void device_repair(shell::App& app, shell::InvokeRequest&& req);

// The "--repair-mic" mode: the facility of the platform BRANNOCK_PLATFORM names.
int repair_mic_mode();

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"device_list", device_list},
    {"device_state", device_state},
    {"device_set", device_set},
    {"device_refresh", device_refresh},
    {"profile_list", profile_list},
    {"profile_save", profile_save},
    {"profile_load", profile_load},
    {"profile_delete", profile_delete},
    {"profile_rename", profile_rename},
    {"device_restore_status", device_restore_status},
    {"device_restore_last_known_good", device_restore_last_known_good},
    {"device_restore_dismiss", device_restore_dismiss},
    {"device_diagnostics", device_diagnostics},
    {"device_repair", device_repair},
};

}  // namespace bnk::device

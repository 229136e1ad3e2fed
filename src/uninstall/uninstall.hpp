#pragma once
// Removing the product cleanly: the audio set-up put back in six steps (with
// "uninstall-report.json"), the administrator-only leftovers (driver, the Remote's
// firewall rule, device names) removed in one elevated run, the preview and run
// commands of the Remove card, and the uninstaller's "--uninstall-cleanup" mode.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_names.hpp"
#include "audiosetup/naming.hpp"
#include "result.hpp"
#include "shell/command_entry.hpp"

namespace bnk::platform {
class Platform;
}
namespace bnk::mixer {
class MixerShared;
}  // namespace bnk::mixer
namespace bnk::routing {
struct RoutingState;
}
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::uninstall {

inline constexpr std::string_view kUninstallLog = "brannock_lib::uninstall";
inline constexpr std::string_view kReportFile = "uninstall-report.json";

struct UninstallStep {
    std::string what;
    bool ok = false;
    std::string detail;
    bool operator==(const UninstallStep&) const = default;
};

struct UninstallReport {
    std::string at;
    std::vector<UninstallStep> steps;
};

// The titles and sentences that name the system, in this desktop's words.
struct Words {
    std::string defaultOutput;   // "System default output"
    std::string defaultMic;      // "System default microphone"
    std::string startup;         // "Start at login"
    std::string appsFollow;      // step 1's success
    std::string noUninstaller;   // the "Uninstaller" step without one
    std::string system;          // "The system default microphone is ..."
};
const Words& uninstall_words();

std::string steps_json(const std::vector<UninstallStep>& steps);
std::string report_json(const UninstallReport& report);

// Appends the step and logs "uninstall cleanup: <what>: ok|FAILED <detail>".
void push_cleanup_step(std::vector<UninstallStep>& steps, std::string what, Result<std::string> outcome);

// The six clean-up steps; writes "uninstall-report.json" (atomically) in the
// application-data folder when there is one. `routing`: the running program's routing
// state, whose remembered apps are forgotten with the file; `mixer`: the running mixer,
// whose kept app outputs are forgotten with the per-app choices (else mixer.json's are).
UninstallReport uninstall_restore_audio(const std::shared_ptr<platform::Platform>& platform,
                                        const std::shared_ptr<routing::RoutingState>& routing = nullptr,
                                        const std::shared_ptr<mixer::MixerShared>& mixer = nullptr);

// ---- the administrator-only leftovers ----

std::vector<platform::Rename> uninstall_names_to_restore(const std::shared_ptr<platform::Platform>& platform);
// Forgets the originals of the names that went back; how many did.
std::size_t forget_restored_names(const std::vector<audiosetup::RenameResult>& results);
bool uninstall_has_firewall_rule(const std::shared_ptr<platform::Platform>& platform);

struct RemovalPlan {
    std::filesystem::path exe;                      // the program itself (the naming mode)
    std::vector<platform::Rename> renames;
    bool firewallRule = false;
    std::optional<std::filesystem::path> driverScript;
};
// The script the elevated PowerShell reads on its input. Each part prints its own
// outcome line ("bnk-names: <results>", "bnk-firewall: <netsh exit code>"); the
// script's exit code is the driver script's, or 0 without one.
std::string compose_removal_script(const RemovalPlan& plan);
// A path inside PowerShell's single quotes.
std::string ps_quote(std::string_view text);

// Appends at most one step "Device names, driver and firewall rule".
void uninstall_remove_driver(const std::shared_ptr<platform::Platform>& platform, bool remove_driver,
                             std::vector<UninstallStep>& steps);

// ---- preview, run and the clean-up mode ----

std::optional<std::filesystem::path> find_uninstaller(const std::shared_ptr<platform::Platform>& platform);
std::string uninstall_preview_json(const std::shared_ptr<platform::Platform>& platform);

void uninstall_preview(shell::App& app, shell::InvokeRequest&& req);
void uninstall_run(shell::App& app, shell::InvokeRequest&& req);

// "--uninstall-cleanup": prints one line per step; the process then ends with 0.
void run_uninstall_cleanup(const std::shared_ptr<platform::Platform>& platform);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"uninstall_preview", uninstall_preview},
    {"uninstall_run", uninstall_run},
};

}  // namespace bnk::uninstall

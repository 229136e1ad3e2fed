#pragma once
// The doctor in the running program: its state and the journal made at start-up, the
// watch thread and the other modules' notice sinks installed by the setup hook, and the
// stop at exit. The front-end's commands of the live counters and the sound check.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "doctor/journal.hpp"
#include "headset/finding.hpp"
#include "shell/command_entry.hpp"

namespace bnk::platform {
class Platform;
}
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::doctor {

class DoctorState;
class Journal;

// Start-up, with the watchdog: the journal (repairs.json) with the start-up fixes of
// the configuration files, and the check pass the watchdog adds its repairs to.
void load_journal(shell::App& app, std::shared_ptr<platform::Platform> platform);
// Start-up, once every module state exists and before the setup hook: the notice sinks of
// the audio set-up, the music guard, headset detection and the co-host mics write to the
// journal (the setup hook's first steps already leave notices).
void connect_notice_sinks(shell::App& app);
// Start-up, later: the doctor's own state over that journal, registered with the shell.
void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform);
// The setup hook's part: the front-end handle, the notice sinks of the other modules,
// the engine's load listener, then the thread "doctor".
void start_thread(shell::App& app);
// Exit: the watch ends and a running check is cancelled and joined.
void stop_module(shell::App& app);

// Puts a repair or a notice in the journal of the running program (any thread); nothing
// when the journal was never made (the special command-line modes).
std::optional<RepairRecord> watchdog_record_repair(shell::App& app, RepairInput in);

// The double-processing check's issues for the sound check; installed by that module.
void set_double_processing_source(std::function<std::vector<headset::Finding>()> source);

void doctor_status(shell::App& app, shell::InvokeRequest&& req);
void doctor_run_check(shell::App& app, shell::InvokeRequest&& req);
void doctor_cancel_check(shell::App& app, shell::InvokeRequest&& req);
void doctor_reset(shell::App& app, shell::InvokeRequest&& req);

// The doctor_status answer: {"live", "check", "report"}.
std::string doctor_status_json(DoctorState& d);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"doctor_status", doctor_status},
    {"doctor_run_check", doctor_run_check},
    {"doctor_cancel_check", doctor_cancel_check},
    {"doctor_reset", doctor_reset},
};

}  // namespace bnk::doctor

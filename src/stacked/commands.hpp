#pragma once
// The front-end's commands of the double-processing check: the last report, a check
// now, a fix, its undo, and opening the settings page where the user can change what
// the program cannot.
#include <string>
#include <string_view>

#include "result.hpp"
#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell
namespace bnk::platform {
class Desktop;
}

namespace bnk::stacked {

class StackedState;
struct StackedReport;

// Discord's own link to its voice and video settings.
inline constexpr std::string_view kDiscordVoiceLink = "discord://-/settings/voice";

// The label a fix records: "Communications ducking", or "Enhancements on "{name}"".
std::string stacked_fix_label(std::string_view target, const StackedReport* last);
// {"message", "report"} as JSON text, or the fix's refusal.
Result<std::string> stacked_fix_apply(StackedState& state, std::string_view target);
Result<std::string> stacked_undo_apply(StackedState& state, std::string_view target);
// The page of a target, or why it could not be opened.
Status stacked_open_page(platform::Desktop& desktop, std::string_view target);

void stacked_report(shell::App& app, shell::InvokeRequest&& req);
void stacked_check(shell::App& app, shell::InvokeRequest&& req);
void stacked_fix(shell::App& app, shell::InvokeRequest&& req);
void stacked_undo(shell::App& app, shell::InvokeRequest&& req);
void stacked_open(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"stacked_report", stacked_report},
    {"stacked_check", stacked_check},
    {"stacked_fix", stacked_fix},
    {"stacked_undo", stacked_undo},
    {"stacked_open", stacked_open},
};

}  // namespace bnk::stacked

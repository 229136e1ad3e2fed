#pragma once
// Command handlers of the settings module (settings, terms, application information,
// problem report, updater, backups) and the shell-opening operations they share.
#include <optional>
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

namespace bnk::settings {

struct Settings;

void settings_get(shell::App& app, shell::InvokeRequest&& req);
void settings_set(shell::App& app, shell::InvokeRequest&& req);
void app_info(shell::App& app, shell::InvokeRequest&& req);
void app_open(shell::App& app, shell::InvokeRequest&& req);
void app_open_url(shell::App& app, shell::InvokeRequest&& req);
void terms_status(shell::App& app, shell::InvokeRequest&& req);
void terms_accept(shell::App& app, shell::InvokeRequest&& req);
void terms_decline(shell::App& app, shell::InvokeRequest&& req);
void app_report_problem(shell::App& app, shell::InvokeRequest&& req);
void updater_check(shell::App& app, shell::InvokeRequest&& req);
void updater_status(shell::App& app, shell::InvokeRequest&& req);
void updater_install(shell::App& app, shell::InvokeRequest&& req);
void updater_rollback_info(shell::App& app, shell::InvokeRequest&& req);
void updater_rollback(shell::App& app, shell::InvokeRequest&& req);
void backups_list(shell::App& app, shell::InvokeRequest&& req);
void backups_create(shell::App& app, shell::InvokeRequest&& req);
void backups_restore(shell::App& app, shell::InvokeRequest&& req);
void backups_delete(shell::App& app, shell::InvokeRequest&& req);
void backups_export(shell::App& app, shell::InvokeRequest&& req);
void backups_import(shell::App& app, shell::InvokeRequest&& req);

// Opens a folder, a file or an address with the desktop's default handler; never a
// program, and of addresses only web, mail and telephone ones. The system's message on failure.
Status open_in_explorer(platform::Desktop& desktop, std::string_view target);
// Opens the sound settings: the recording page for exactly "capture", else playback.
Status open_sound_control_panel(platform::Desktop& desktop, std::string_view flow);
// Whether a link may be opened from the front-end (scheme and allow-list).
bool link_allowed(std::string_view url);
// "mailto:<support>?subject=...&body=..." with the body cut to 1500 bytes.
std::string build_problem_report_mail(std::string_view subject, std::string_view body);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"settings_get", settings_get},
    {"settings_set", settings_set},
    {"app_info", app_info},
    {"app_open", app_open},
    {"app_open_url", app_open_url},
    {"terms_status", terms_status},
    {"terms_accept", terms_accept},
    {"terms_decline", terms_decline},
    {"app_report_problem", app_report_problem},
    {"updater_check", updater_check},
    {"updater_status", updater_status},
    {"updater_install", updater_install},
    {"updater_rollback_info", updater_rollback_info},
    {"updater_rollback", updater_rollback},
    {"backups_list", backups_list},
    {"backups_create", backups_create},
    {"backups_restore", backups_restore},
    {"backups_delete", backups_delete},
    {"backups_export", backups_export},
    {"backups_import", backups_import},
};

}  // namespace bnk::settings

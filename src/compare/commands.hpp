#pragma once
// The front-end's eight A/B and snapshot commands. Each decodes its named arguments,
// checks its slot letter, runs one operation (on a blocking worker, except the state
// read) and answers with the whole compare state or one error sentence.
#include <optional>
#include <string_view>

#include "compare/records.hpp"
#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::compare {

// "a"/"A" and "b"/"B"; anything else is not a slot letter.
std::optional<AbSlot> parse_slot_letter(std::string_view text);

void compare_state_cmd(shell::App& app, shell::InvokeRequest&& req);
void compare_toggle_cmd(shell::App& app, shell::InvokeRequest&& req);
void compare_copy_cmd(shell::App& app, shell::InvokeRequest&& req);
void compare_keep_cmd(shell::App& app, shell::InvokeRequest&& req);
void snapshot_save_cmd(shell::App& app, shell::InvokeRequest&& req);
void snapshot_load_cmd(shell::App& app, shell::InvokeRequest&& req);
void snapshot_compare_cmd(shell::App& app, shell::InvokeRequest&& req);
void snapshot_delete_cmd(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"compare_state", compare_state_cmd},
    {"compare_toggle", compare_toggle_cmd},
    {"compare_copy", compare_copy_cmd},
    {"compare_keep", compare_keep_cmd},
    {"snapshot_save", snapshot_save_cmd},
    {"snapshot_load", snapshot_load_cmd},
    {"snapshot_compare", snapshot_compare_cmd},
    {"snapshot_delete", snapshot_delete_cmd},
};

}  // namespace bnk::compare

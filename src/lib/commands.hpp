#pragma once
// The command table of the front-end: the modules' own command lists joined in the
// order of the module list, fixed when the program is built.
#include <span>
#include <string_view>

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::lib {

using shell::CommandEntry;
using shell::CommandHandler;

// The table in registration order.
std::span<const CommandEntry> command_table();

// Exact byte comparison; no allocation.
const CommandEntry* find_command(std::string_view name);

// The shell's invoke handler: hands a known command's whole request to its handler
// and returns true; leaves an unknown one untouched and returns false (the shell then
// answers "Command <name> not found").
bool dispatch_invoke(shell::App& app, shell::InvokeRequest&& req);

}  // namespace bnk::lib

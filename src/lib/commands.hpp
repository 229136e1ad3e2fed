#pragma once
// The command table of the front-end: every command name and the handler of the
// module that owns it, fixed when the program is built.
#include <cstddef>
#include <span>
#include <string_view>

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::lib {

using CommandHandler = void (*)(shell::App&, shell::InvokeRequest&&);

struct CommandEntry {
    std::string_view name;
    CommandHandler handler;
};

inline constexpr std::size_t kCommandCount = 337;
inline constexpr std::size_t kMinNameLength = 7;
inline constexpr std::size_t kMaxNameLength = 30;

// The table in registration order.
std::span<const CommandEntry> command_table();

// Exact byte comparison; no allocation.
const CommandEntry* find_command(std::string_view name);

// The shell's invoke handler: hands a known command's whole request to its handler
// and returns true; leaves an unknown one untouched and returns false (the shell then
// answers "Command <name> not found").
bool dispatch_invoke(shell::App& app, shell::InvokeRequest&& req);

}  // namespace bnk::lib

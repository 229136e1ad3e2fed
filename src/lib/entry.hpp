#pragma once
// Process entry: the three windowless modes and the normal start.
#include <span>
#include <string>
#include <string_view>

namespace bnk::lib {

enum class Mode { Help, Version, Usage, RepairMic, UninstallCleanup, NameDevices, Normal };

// Exit code when an argument is not valid text.
inline constexpr int kBadArgumentExit = 101;
// Exit code of an unknown option: the usage goes to standard error, nothing starts.
inline constexpr int kUsageExit = 2;

struct ModeChoice {
    Mode mode = Mode::Normal;
    // An argument that is not valid UTF-8 was reached before any switch matched.
    bool bad_argument = false;
    // Mode::Usage: the first option the program does not know.
    std::string_view unknown;
};

// "--help" (or "-h") and "--version" first, among the arguments after the program path;
// then any other argument after it that starts with "-" and is none of the program's
// options (written exactly) is a usage error; then one pass over the whole argument list (program path first) per switch, in the
// order "--repair-mic", "--uninstall-cleanup", "--name-devices". A switch matches only an
// argument equal to it; the first row that matches wins.
ModeChoice choose_mode(std::span<const std::string_view> args);

// What `--help` prints: the options and the environment variables the program reads.
std::string help_text();
// The usage line and the options, which an unknown option prints on standard error.
std::string usage_text();

// Runs a chosen special mode and returns its exit code.
int run_special_mode(Mode mode, std::span<const std::string_view> args);

// The normal start; returns the exit code of the shell's event loop.
int run_normal(std::span<const std::string_view> args);

// Decides between the windowless modes and the normal start; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace bnk::lib

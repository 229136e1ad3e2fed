#pragma once
// Process entry: the three windowless modes and the normal start.
#include <span>
#include <string_view>

namespace bnk::lib {

enum class Mode { RepairMic, UninstallCleanup, NameDevices, Normal };

// Exit code when an argument is not valid text.
inline constexpr int kBadArgumentExit = 101;

struct ModeChoice {
    Mode mode = Mode::Normal;
    // An argument that is not valid UTF-8 was reached before any switch matched.
    bool bad_argument = false;
};

// Three passes over the whole argument list (program path first), one per switch in
// the order "--repair-mic", "--uninstall-cleanup", "--name-devices"; a switch matches
// only an argument equal to it. The first row that matches wins.
ModeChoice choose_mode(std::span<const std::string_view> args);

// Runs a chosen special mode and returns its exit code.
int run_special_mode(Mode mode, std::span<const std::string_view> args);

// The normal start; returns the exit code of the shell's event loop.
int run_normal(std::span<const std::string_view> args);

// Decides between the windowless modes and the normal start; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace bnk::lib

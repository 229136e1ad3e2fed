#pragma once
// This program's installed file, the file a user starts it by, and starting it again in
// place of this process. An update renames the new build over the installed path;
// "/proc/self/exe" then still names the replaced file, so a restart must go through the
// path read at start.
#include <filesystem>
#include <span>
#include <string>

namespace bnk::platform {

// Set by the launcher (bin/brannock) to its own path when it runs the program.
inline constexpr char kLauncherVariable[] = "BRANNOCK_LAUNCHER";

// The installed program's path, read the first time this is asked (the start asks
// first thing, before any update can replace the file). Empty when unknown.
const std::filesystem::path& installed_program();

// What a start command (the start-at-login entry) names: the launcher this run came
// through, else the installed program. Read the first time this is asked, before main,
// when the launcher's variable also leaves the environment, so children do not inherit it.
const std::filesystem::path& start_program();

// Runs the installed program in place of this process with `args` (the program's
// name first), as the launcher does: the stop signals held back until the new run has
// its handler, and the launcher handed on. Returns only when that failed, with errno set.
void exec_installed_program(std::span<const std::string> args);

}  // namespace bnk::platform

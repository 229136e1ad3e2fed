#pragma once
// This program's installed file, and starting it again in place of this process.
// An update renames the new build over the installed path; "/proc/self/exe" then
// still names the replaced file, so a restart must go through the path read at start.
#include <filesystem>
#include <span>
#include <string>

namespace bnk::platform {

// The installed program's path, read the first time this is asked (the start asks
// first thing, before any update can replace the file). Empty when unknown.
const std::filesystem::path& installed_program();

// Runs the installed program in place of this process with `args` (the program's
// name first). Returns only when that failed, with errno set.
void exec_installed_program(std::span<const std::string> args);

}  // namespace bnk::platform

#pragma once
// Processes from /proc, named the way the rest of the system names applications: the
// executable's file name, lower-cased ("discord").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.hpp"

namespace bnk::platform::pulse {

// The executable's path ("/opt/discord/Discord"), whose last part lower-cased is the
// identity; none for pid 0, a process gone, or one whose executable link cannot be read.
std::optional<std::string> proc_image_path(std::uint32_t pid);
// Every process with its parent and identity (from the executable link, or from the
// command name where the link is not readable; a Windows program run by Wine or Proton
// by its own ".exe" name).
std::vector<ProcessEntry> proc_snapshot();

// The Windows program a process runs, from its arguments: an argv[0] that is a Windows
// path to an ".exe" (as Wine sets it), or the first ".exe" argument of a loader (wine,
// wine64, their preloaders, Proton). Its file name as written ("X.exe"); none otherwise.
std::optional<std::string> windows_program_of(std::string_view exe_path, const std::vector<std::string>& args);

}  // namespace bnk::platform::pulse

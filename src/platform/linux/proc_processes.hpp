#pragma once
// Processes from /proc, named the way the rest of the system names applications: the
// executable's file name, lower-cased ("discord").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace bnk::platform::pulse {

// The executable's path ("/opt/discord/Discord"), whose last part lower-cased is the
// identity; none for pid 0, a process gone, or one whose executable link cannot be read.
std::optional<std::string> proc_image_path(std::uint32_t pid);
// Every process with its parent and identity (from the executable link, or from the
// command name where the link is not readable).
std::vector<ProcessEntry> proc_snapshot();

}  // namespace bnk::platform::pulse

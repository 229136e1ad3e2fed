#pragma once
// Room on a drive before a large write: imports, exports, renders, downloads and
// backups that a caller (the front-end, the local API, a phone) can start at will.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "result.hpp"

namespace bnk::platform {

class Desktop;

// The free bytes on the drive of `path`, or of its nearest existing parent folder when
// it does not exist yet, as the desktop reports them (the file system's own answer
// without one); nothing when the system cannot tell.
std::optional<std::uint64_t> free_bytes_near(Desktop* desktop, const std::filesystem::path& path);

// What such writers leave free on a drive, so that the system and other programs keep
// working however often they are started.
inline constexpr std::uint64_t kWriteFloorBytes = 1'000'000'000;

// Success when the drive of `path` holds `bytes` more than the floor, or cannot tell.
// Otherwise: "Not enough disk space on the drive with <path>: <x.x> GB free, <y.y> GB
// needed (Brannock leaves at least 1.0 GB free)."
Status check_free_space(Desktop* desktop, const std::filesystem::path& path, std::uint64_t bytes = 0);

}  // namespace bnk::platform

/*
 * Finds the nearest existing folder at or above a path, asks for the free bytes there, and
 * compares them with the wanted bytes plus the floor.
 */
#include "platform/free_space.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "platform/desktop.hpp"

namespace bnk::platform {

std::optional<std::uint64_t> free_bytes_near(Desktop* desktop, const std::filesystem::path& path) {
    std::filesystem::path p = path.empty() ? std::filesystem::path(".") : path;
    for (;;) {
        std::error_code ec;
        if (std::filesystem::exists(p, ec) && !ec) break;
        // "renders/a.wav" steps to "renders" and then has no parent left, so the search moves to
        // ".".
        if (p.is_relative() && !p.has_parent_path() && p != ".") {
            p = ".";  // a relative path starts in the current folder
            continue;
        }
        // The root is its own parent; without this test the climb would never end.
        if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
        p = p.parent_path();
    }
    return desktop ? desktop->free_disk_bytes(p) : statvfs_free_bytes(p);
}

Status check_free_space(Desktop* desktop, const std::filesystem::path& path, std::uint64_t bytes) {
    const auto free = free_bytes_near(desktop, path);
    // The sum stops at the largest value: wrapping round would turn a huge request into a tiny one
    // that passes.
    const std::uint64_t need =
        bytes > std::numeric_limits<std::uint64_t>::max() - kWriteFloorBytes ? std::numeric_limits<std::uint64_t>::max()
                                                                             : bytes + kWriteFloorBytes;
    // An unknown amount of free space lets the write go ahead.
    if (!free || *free >= need) return {};
    return fail(fmt::format("Not enough disk space on the drive with {}: {:.1f} GB free, {:.1f} GB needed (Brannock "
                            "leaves at least {:.1f} GB free).",
                            path.string(), static_cast<double>(*free) / 1e9, static_cast<double>(need) / 1e9,
                            static_cast<double>(kWriteFloorBytes) / 1e9));
}

}  // namespace bnk::platform

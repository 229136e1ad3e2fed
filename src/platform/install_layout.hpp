#pragma once
// Where this program's own files lie, found from the program's path and never from a
// path fixed at build time. Installed into a prefix P the program is
// P/libexec/brannock/brannock (started by the launcher P/bin/brannock; an older install
// had the program itself in P/bin), its helpers are in P/libexec/brannock, its libraries
// in P/lib/brannock and its data in P/share. In the build tree the helpers and libraries
// lie beside the program and the build stages the data in the folder above it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bnk::platform {

struct InstallLayout {
    std::filesystem::path program;
    std::filesystem::path prefix;  // P, or in the build tree the folder above the program's own
    bool installed = false;        // a prefix install (P/libexec/brannock)

    // Helper programs (the plug-in host) and private libraries (ONNX Runtime).
    std::filesystem::path helper(std::string_view name) const;
    std::filesystem::path library(std::string_view name) const;
    // P/share/brannock, P/share/doc/brannock, P/share/applications/brannock.desktop.
    std::filesystem::path resources() const;
    std::filesystem::path docs() const;
    std::filesystem::path desktop_entry() const;
};

inline constexpr std::string_view kDesktopEntryName = "brannock.desktop";

InstallLayout install_layout_of(const std::filesystem::path& program);
// The layout of the running program (its path as read at start).
const InstallLayout& install_layout();

// The Debian package whose file list holds `file`, from dpkg's database; nothing for a
// file no package installed (a build tree, a `cmake --install` prefix, an unpacked copy).
std::optional<std::string> package_owning(const std::filesystem::path& file,
                                          const std::filesystem::path& dpkg_info = "/var/lib/dpkg/info");
// The start-at-login entry made from the menu's desktop entry: its main group, with
// Exec set to `exec` (already quoted) and the groups and keys that would not hold
// outside the menu left out; a minimal entry when `desktop_entry` has no main group.
std::string autostart_entry(std::string_view desktop_entry, std::string_view exec);

// package_owning of the running program, looked up once (it reads dpkg's whole file list).
const std::optional<std::string>& running_program_package();

}  // namespace bnk::platform

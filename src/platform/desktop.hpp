#pragma once
// The desktop around the program: opening folders, files and links with the user's
// default handlers, the start-with-login entry, the system's sound settings, the
// operating system's name and version, and putting a verified program update in place.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace bnk::platform {

class Desktop {
public:
    virtual ~Desktop() = default;

    // Shows a folder in the file manager. Fails with the system's message.
    virtual Status show_folder(const std::filesystem::path& folder) = 0;
    // Hands a file, a path or an address to its default handler without waiting for
    // it. Fails with the system's message.
    virtual Status open_default(std::string_view target) = 0;

    // The per-user start entry; the entry starts the program with `args`.
    virtual Status set_autostart(bool enabled) = 0;
    virtual Result<bool> autostart_registered() = 0;
    // The arguments the start entry passes (set once at start-up).
    virtual void set_autostart_args(std::string args) = 0;

    // Opens the system's sound settings on the recording (capture) or playback page.
    virtual Status open_sound_settings(bool capture) = 0;

    virtual std::string os_name() = 0;
    // Nothing when the version cannot be read.
    virtual std::optional<std::string> os_version() = 0;
    // The Windows version as "major.minor.build"; nothing on a system that is not
    // Windows (features that need a Windows build then count as absent).
    virtual std::optional<std::string> windows_version() { return std::nullopt; }
    // Full path of the running program; empty when the system cannot tell.
    virtual std::filesystem::path exe_path() = 0;
    // The package (of the system's package manager) that installed the running
    // program; nothing when none did. Such a program is updated by the package manager.
    virtual std::optional<std::string> program_package() = 0;

    // Puts a verified program file in place of the running program, so that the next
    // start runs it. Either the whole replacement happens or nothing changes.
    virtual Status install_program(const std::filesystem::path& staged) = 0;

    // Bytes free to this user on the drive holding an existing path; nothing when the
    // system cannot tell.
    virtual std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& existing);

    // Whether a program is on this machine under an app name ("spotify", "python3
    // (calibre)"): an executable of that name on PATH or a desktop entry for it. A
    // Windows program's name ("spotify.exe") names none here.
    virtual bool program_installed(std::string_view app);
};

// The file system's own answer (statvfs), used by both desktops.
std::optional<std::uint64_t> statvfs_free_bytes(const std::filesystem::path& existing);

std::shared_ptr<Desktop> make_linux_desktop();

}  // namespace bnk::platform

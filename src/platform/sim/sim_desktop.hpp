#pragma once
// The simulated desktop: every request is recorded, nothing is started; a test can
// make the next requests of a kind fail with a message.
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace bnk::platform::sim {

class SimDesktop final : public Desktop {
public:
    Status show_folder(const std::filesystem::path& folder) override;
    Status open_default(std::string_view target) override;
    Status set_autostart(bool enabled) override;
    Result<bool> autostart_registered() override;
    void set_autostart_args(std::string args) override;
    Status open_sound_settings(bool capture) override;
    std::string os_name() override { return "Linux"; }
    std::optional<std::string> os_version() override { return "6.1.0"; }
    std::optional<std::string> windows_version() override;
    // Scripts the Windows version the machine reports (none: not Windows, the default).
    void set_windows_version(std::optional<std::string> version);
    std::filesystem::path exe_path() override;
    // Scripts where the program's executable lies (tests that lay files beside it).
    void set_exe_path(std::filesystem::path path);
    // The running program's own answer until a test scripts one.
    std::optional<std::string> program_package() override;
    void set_program_package(std::optional<std::string> package);
    Status install_program(const std::filesystem::path& staged) override;
    std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& existing) override;
    // The programs a test put on the machine (by app name, either form); none at first.
    bool program_installed(std::string_view app) override;
    void set_installed_programs(std::vector<std::string> apps);

    // What was asked, in order: "folder <path>", "open <target>", "autostart on|off",
    // "sound capture|playback", "install <path>".
    std::vector<std::string> calls() const;
    void clear_calls();
    // The failure message for the following requests of a kind ("open", "folder",
    // "autostart", "sound", "install"); empty clears it.
    void fail(const std::string& kind, std::string message);
    bool autostart_on() const;
    std::string autostart_args() const;
    // Scripts the free space every drive reports: a number, "unknown" (nothing), or
    // back to the real file system's answer.
    void set_free_disk_bytes(std::optional<std::uint64_t> bytes);
    void set_free_disk_unknown();
    void use_real_free_disk();

private:
    Status record(const std::string& kind, std::string call);
    mutable std::mutex m_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, std::string>> failures_;
    bool autostart_ = false;
    std::string autostart_args_;
    enum class Disk { Real, Scripted, Unknown } disk_ = Disk::Real;
    std::uint64_t disk_bytes_ = 0;
    std::optional<std::string> windows_version_;
    // The program that runs, as the settings page shows it, until a test lays one elsewhere.
    std::filesystem::path exe_path_;
    std::vector<std::string> installed_;
    bool exe_scripted_ = false;
    std::optional<std::optional<std::string>> package_;
};

}  // namespace bnk::platform::sim

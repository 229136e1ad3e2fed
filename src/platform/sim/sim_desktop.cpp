/*
 * Logs desktop requests as text and answers questions about the machine from scripted state.
 * Requests go through record(), which notes the call and then looks up a failure for its kind,
 * while queries such as free space or the package are not logged. Free space, the program's path
 * and its package fall back to real answers where nothing is scripted. One mutex guards
 * everything, and record() takes it itself.
 */
#include "platform/sim/sim_desktop.hpp"

#include "platform/app_names.hpp"
#include "platform/install_layout.hpp"
#include "platform/own_program.hpp"

namespace bnk::platform::sim {

// The call is logged before the failure check, so refused requests show up in calls() too. The
// mutex is not recursive: a caller that already holds it would deadlock here.
Status SimDesktop::record(const std::string& kind, std::string call) {
    std::lock_guard g(m_);
    calls_.push_back(std::move(call));
    for (const auto& [k, message] : failures_)
        if (k == kind) return bnk::fail(message);
    return {};
}

Status SimDesktop::show_folder(const std::filesystem::path& folder) { return record("folder", "folder " + folder.string()); }

Status SimDesktop::open_default(std::string_view target) { return record("open", "open " + std::string(target)); }

Status SimDesktop::set_autostart(bool enabled) {
    auto st = record("autostart", enabled ? "autostart on" : "autostart off");
    // The state changes only when the request succeeded; a scripted "autostart" failure is logged
    // but leaves autostart_ as it was. record() has released the lock, so it is taken again.
    if (st) {
        std::lock_guard g(m_);
        autostart_ = enabled;
    }
    return st;
}

Result<bool> SimDesktop::autostart_registered() {
    std::lock_guard g(m_);
    // Shares the "autostart" kind with set_autostart, so one fail() call makes both fail.
    for (const auto& [k, message] : failures_)
        if (k == "autostart") return bnk::fail(message);
    return autostart_;
}

void SimDesktop::set_autostart_args(std::string args) {
    std::lock_guard g(m_);
    autostart_args_ = std::move(args);
}

Status SimDesktop::open_sound_settings(bool capture) {
    return record("sound", capture ? "sound capture" : "sound playback");
}

Status SimDesktop::install_program(const std::filesystem::path& staged) {
    return record("install", "install " + staged.string());
}

std::vector<std::string> SimDesktop::calls() const {
    std::lock_guard g(m_);
    return calls_;
}

void SimDesktop::clear_calls() {
    std::lock_guard g(m_);
    calls_.clear();
}

void SimDesktop::fail(const std::string& kind, std::string message) {
    std::lock_guard g(m_);
    // The old message goes first because record() returns the first match: a second entry for the
    // kind would never be reached.
    std::erase_if(failures_, [&](const auto& f) { return f.first == kind; });
    if (!message.empty()) failures_.emplace_back(kind, std::move(message));
}

bool SimDesktop::autostart_on() const {
    std::lock_guard g(m_);
    return autostart_;
}

std::string SimDesktop::autostart_args() const {
    std::lock_guard g(m_);
    return autostart_args_;
}

}  // namespace bnk::platform::sim

namespace bnk::platform::sim {

std::optional<std::uint64_t> SimDesktop::free_disk_bytes(const std::filesystem::path& existing) {
    {
        // The block ends the lock before the real file system is asked, so a slow query holds up
        // no other call.
        std::lock_guard g(m_);
        if (disk_ == Disk::Scripted) return disk_bytes_;
        if (disk_ == Disk::Unknown) return std::nullopt;
    }
    return statvfs_free_bytes(existing);
}

bool SimDesktop::program_installed(std::string_view app) {
    std::lock_guard g(m_);
    return lists_app(installed_, app_executable(app));
}

void SimDesktop::set_installed_programs(std::vector<std::string> apps) {
    std::lock_guard g(m_);
    installed_ = std::move(apps);
}

void SimDesktop::set_free_disk_bytes(std::optional<std::uint64_t> bytes) {
    std::lock_guard g(m_);
    // None and zero differ: zero reports a full drive, none reports no answer.
    if (!bytes) {
        disk_ = Disk::Unknown;
        return;
    }
    disk_ = Disk::Scripted;
    disk_bytes_ = *bytes;
}

void SimDesktop::set_free_disk_unknown() { set_free_disk_bytes(std::nullopt); }

void SimDesktop::use_real_free_disk() {
    std::lock_guard g(m_);
    disk_ = Disk::Real;
}

std::filesystem::path SimDesktop::exe_path() {
    std::lock_guard g(m_);
    // A flag decides, not an empty path, so an empty path can be scripted too.
    return exe_scripted_ ? exe_path_ : installed_program();
}

void SimDesktop::set_exe_path(std::filesystem::path path) {
    std::lock_guard g(m_);
    exe_path_ = std::move(path);
    exe_scripted_ = true;
}

std::optional<std::string> SimDesktop::program_package() {
    {
        std::lock_guard g(m_);
        // The outer optional tells whether a test scripted an answer, the inner one is the answer.
        // set_program_package(std::nullopt) fills the outer one and so means "no package", not
        // "ask the running program".
        if (package_) return *package_;
        // A program laid elsewhere by a test belongs to no package.
        if (exe_scripted_) return std::nullopt;
    }
    return running_program_package();
}

void SimDesktop::set_program_package(std::optional<std::string> package) {
    std::lock_guard g(m_);
    package_ = std::move(package);
}

std::optional<std::string> SimDesktop::windows_version() {
    std::lock_guard g(m_);
    return windows_version_;
}

void SimDesktop::set_windows_version(std::optional<std::string> version) {
    std::lock_guard g(m_);
    windows_version_ = std::move(version);
}

}  // namespace bnk::platform::sim

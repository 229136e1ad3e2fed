#pragma once
// The updater around the facility: the status the front-end shows and its events,
// the channel's manifest, one check, the install with its guard for live audio,
// update-state.json, the background task and the rollback.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "settings_files/live_chains.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::shell {
class App;
}

namespace bnk::settings {

class ModuleContext;
struct Release;

inline constexpr std::string_view kUpdaterTarget = "brannock_lib::settings::updater";

struct UpdateInfo {
    std::string version;
    std::string currentVersion;
    std::optional<std::string> notes;
    std::optional<std::string> date;
};

struct UpdaterStatus {
    std::string state = "never";
    std::optional<std::string> checkedAt;
    std::optional<UpdateInfo> update;
    std::optional<std::string> error;
};

// Where updates come from and which key they must carry. From the build settings;
// BRANNOCK_UPDATE_SITE replaces the site for this run.
struct UpdaterConfig {
    std::string site_url;
    std::string public_key;
    std::string current_version;
};

class UpdaterStatusState {
public:
    explicit UpdaterStatusState(UpdaterConfig config) : config_(std::move(config)) {}
    UpdaterStatus status() const {
        std::lock_guard g(m_);
        return status_;
    }
    void replace(UpdaterStatus s) {
        std::lock_guard g(m_);
        status_ = std::move(s);
    }
    UpdaterConfig config() const {
        std::lock_guard g(m_);
        return config_;
    }
    void set_config(UpdaterConfig c) {
        std::lock_guard g(m_);
        config_ = std::move(c);
    }

private:
    mutable std::mutex m_;
    UpdaterStatus status_;
    UpdaterConfig config_;
};

std::string update_info_text(const UpdateInfo& u);
std::string updater_status_text(const UpdaterStatus& s);

std::string updater_error_text(std::string_view facility_error);
// The manifest address of a channel: "beta" (exactly) the beta one, else stable.
std::string channel_manifest_url(std::string_view site_url, std::string_view channel);
// The rollback manifest's address with its filtered query.
std::string rollback_manifest_url(std::string_view site_url, std::string_view running,
                                  const std::optional<std::string>& previous);

// Reads a version as the rollback reads it ("v1.3" is 1.3.0); the order is semantic-version precedence.
struct PlainVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    bool isRelease = true;
    std::string preRelease;
};
std::optional<PlainVersion> parse_plain_version(std::string_view text);
bool version_is_older(std::string_view a, std::string_view b);

struct UpdateState {
    std::optional<std::string> previousVersion, updatedTo, updatedAt, channel;
};

// update-state.json's name and top-level members, for the start-up check of the files.
RecordFile update_state_record_file();
UpdateState load_update_state();
void write_update_state(const UpdateState& s);

// The package that installed the running program, whose package manager then installs
// its updates; nothing for a build tree or a prefix install, which update themselves.
std::optional<std::string> program_package(shell::App& app);
// Why an install is left to the package manager, naming the package.
std::string package_manager_text(std::string_view package);

UpdaterStatus set_updater_status(shell::App& app, std::string state, std::optional<UpdateInfo> update,
                                 std::optional<std::string> error);
UpdaterStatus run_update_check(shell::App& app);
std::vector<std::string> running_chains(shell::App& app);
Status refuse_while_running(shell::App& app, bool allow_while_running);
Status install_available_update(shell::App& app);
Status updater_download_and_install(shell::App& app, const Release& release);
// The rollback commands' bodies: the info object's text, or the error.
Result<std::string> updater_rollback_info(shell::App& app);
Status updater_rollback(shell::App& app, bool allow_while_running);
// The background task: 5 s after start, then every six hours.
void auto_update_task(shell::App& app);

}  // namespace bnk::settings

#pragma once
// Configuration backups: the store (one folder per backup under backups/config, each
// with its copies and manifest.json), taking and pruning backups, the start-up check
// that repairs damaged files, restore, and zip export and import.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::settings {

inline constexpr std::string_view kBackupsTarget = "brannock_lib::settings::backups";
inline constexpr std::size_t kKeepRecent = 20;
inline constexpr std::size_t kKeepDays = 30;
inline constexpr std::uint64_t kImportEntryLimit = 16'777'216;
// An import reads at most this many zip entries and this many bytes of settings files in
// all; a larger archive is refused before anything is written.
inline constexpr std::size_t kImportMaxEntries = 2000;
inline constexpr std::uint64_t kImportTotalLimit = 64ull << 20;

struct BackupFile {
    std::string path;
    std::uint64_t bytes = 0;
};

struct Manifest {
    std::string createdAt;
    std::string reason;
    std::string appVersion;
    std::string contentHash;
    std::vector<BackupFile> files;
    std::vector<std::string> skipped;
};

struct BackupSummary {
    std::string id;
    std::string createdAt;
    std::string reason;
    std::string appVersion;
    std::vector<BackupFile> files;
    std::uint64_t bytes = 0;
    std::vector<std::string> skipped;
};

struct StartupFix {
    std::string file;
    std::optional<std::string> movedTo;
    std::optional<std::string> backupId;
    std::optional<std::string> backupAt;
};

// Relative path -> bytes, in ascending byte order of the path.
using FileMap = std::map<std::string, std::string>;

bool is_config_path(std::string_view path);
bool is_json_text(std::string_view bytes);
// Whether a configuration path names a file of the program's own: a module file directly
// in the data folder under its exact name, the sound library, or an item saved in one of
// the folders of saved items (profiles, voices, modes, scenes). Other files there are the
// user's, and the start-up check leaves them as they are.
bool is_own_config_file(std::string_view rel);

// The names a restore or an import takes, each once: a name that differs from a module
// file's name only in letter case, or that repeats an earlier name in any letter case,
// is refused (it would be an extra file here and the same file on Windows).
class ConfigNameSet {
public:
    bool admit(std::string_view relative_path);

private:
    std::set<std::string> seen_;
};
bool is_backup_id(std::string_view name);
// "\"<id>\" is not a backup name"
std::string not_a_backup_name(std::string_view id);

std::filesystem::path backup_store(const std::filesystem::path& data_dir);
std::vector<std::string> collect_backup_files(const std::filesystem::path& data_dir);
Result<Manifest> read_backup_manifest(const std::filesystem::path& backup_folder);
std::uint64_t backup_content_hash(const FileMap& files);
std::vector<BackupSummary> list_config_backups(const std::filesystem::path& data_dir);
Result<BackupSummary> write_backup_manifest(const std::filesystem::path& data_dir, const FileMap& files,
                                            std::string_view reason, const std::vector<std::string>& skipped,
                                            platform::SystemTime now);
// A new backup, nothing to do (no value), or an error. Prunes after writing, sparing
// `spare` (a backup being restored from).
Result<std::optional<BackupSummary>> make_config_backup(const std::filesystem::path& data_dir, std::string_view reason,
                                                        platform::SystemTime now, std::string_view spare = {});
// The ids that survive the plan, from the complete backups' ids.
std::vector<std::string> prune_plan(std::vector<std::string> ids);
void prune_backups(const std::filesystem::path& data_dir, platform::SystemTime now, std::string_view spare = {});
// Metadata hash of the configuration files (paths, sizes, last-write times).
std::uint64_t config_fingerprint(const std::filesystem::path& data_dir);
// Whether a change of the entry `name` in a watched folder (0 the data folder, then the
// copied sub-folders in their order) can change what a backup takes. The module files'
// temporary siblings, the logs and the store's own folder change often and never do, so
// they do not wake the backup thread.
bool backup_watch_counts(std::size_t folder, std::string_view name);

// The start-up check: damaged files of the program's own are moved aside and the newest
// good copy put back.
std::vector<StartupFix> check_config_files(const std::filesystem::path& data_dir, platform::SystemTime now);
// The sentence for one fix: what became of that file's content.
std::string describe_startup_fix(const StartupFix& fix);

struct RestoreReport {
    std::vector<std::string> restored;
    std::vector<std::string> skipped;
    std::optional<std::string> undoBackup;
};

// The module state object of the backups: the folder, the start-up fixes, and the
// one lock that every writer of the store takes (thread and commands alike).
class BackupsState {
public:
    BackupsState(std::filesystem::path data_dir, std::vector<StartupFix> fixes)
        : dir_(std::move(data_dir)), fixes_(std::move(fixes)) {}
    const std::filesystem::path& dir() const { return dir_; }
    std::vector<StartupFix> fixes() const {
        std::lock_guard g(fixes_mutex_);
        return fixes_;
    }
    std::mutex& store_mutex() { return store_mutex_; }

    // The "config-backup" thread has made (or skipped) its start-up backup. Whoever
    // lays out files right after start waits for it, so that backup cannot catch them.
    void mark_startup_pass_done();
    // Waits up to `real_timeout` of real time; true once the pass is done.
    bool wait_startup_pass(std::chrono::milliseconds real_timeout);

private:
    const std::filesystem::path dir_;
    mutable std::mutex fixes_mutex_;
    std::vector<StartupFix> fixes_;
    std::mutex store_mutex_;
    std::mutex startup_mutex_;
    std::condition_variable startup_cv_;
    bool startup_pass_done_ = false;
};

// The compact BackupListing answer.
std::string backup_listing_text(const BackupsState& state);

// Restores a backup's copies (does not restart). Errors: not-a-backup-name,
// incomplete-or-missing, or the write's text.
Result<RestoreReport> restore_backup(BackupsState& state, std::string_view id, platform::SystemTime now);
std::string restore_report_text(const RestoreReport& r);
Status delete_backup(BackupsState& state, std::string_view id);
Status export_backup(BackupsState& state, std::string_view id, const std::filesystem::path& archive);
Status import_backup(BackupsState& state, const std::filesystem::path& archive, platform::SystemTime now);

// The thread "config-backup": a "startup" backup at once, then a look for changes after
// each change the folders announce (every 10 s where they cannot), a "change" backup
// 30 s after the last one, and the daily backup.
class ConfigBackupThread {
public:
    ConfigBackupThread(std::weak_ptr<BackupsState> state, platform::Clock& clock);
    ~ConfigBackupThread();
    // Ends the thread at its next wake-up (at once when it sleeps) and joins it.
    void stop();

private:
    void run();
    std::weak_ptr<BackupsState> state_;
    platform::Clock& clock_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace bnk::settings

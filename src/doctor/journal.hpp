#pragma once
// The repair journal: every repair the checks make and every notice a module wants the
// user to see, kept as the newest 200 records in memory and in repairs.json, logged, and
// pushed to the front-end as "watchdog:repair". Any thread may record.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "settings_files/bad_entries.hpp"

namespace bnk::json {
class Writer;
}
namespace bnk::shell {
class App;
}

namespace bnk::doctor {

inline constexpr std::string_view kWatchdogLog = "brannock_lib::watchdog";
inline constexpr std::string_view kRepairEvent = "watchdog:repair";
inline constexpr std::size_t kHistoryCap = 200;

struct RepairRecord {
    std::uint64_t id = 0;
    std::string at;  // local time, RFC 3339, whole seconds, numeric offset
    std::string kind;
    std::string message;
    bool fixed = false;
    bool ok = true;
    std::string trigger;
    std::optional<std::string> action;
    std::optional<std::string> actionArg;
    // The user dismissed a notice of the same kind and message: it is not shown again.
    bool dismissed = false;
    bool operator==(const RepairRecord&) const = default;
};

// What a caller hands in; the journal adds the id and the time.
struct RepairInput {
    std::string kind;
    std::string message;
    bool fixed = false;
    bool ok = true;
    std::string trigger;
    std::optional<std::string> action;
    std::optional<std::string> actionArg;
};

void write_json(json::Writer& w, const RepairRecord& r);
std::string repair_record_json(const RepairRecord& r);

// A dismissed notice's cause: its kind and message.
struct DismissedKey {
    std::string kind;
    std::string message;
    bool operator==(const DismissedKey&) const = default;
};
inline constexpr std::size_t kDismissedCap = 100;

// The file form: {"records": [...], "dismissed": [{"kind", "message"}, ...]}.
struct HistoryFile {
    std::vector<RepairRecord> records;
    std::vector<DismissedKey> dismissed;
    // The entries a reading left out ("records", "records[2]"), a few named and the rest
    // counted; never written.
    settings::BadEntries unread;
};
void write_json(json::Writer& w, const HistoryFile& f);
// Reads the text of repairs.json, dropping only the records that do not read (each
// named in the loader's warning); a text that is no JSON gives none.
std::vector<RepairRecord> read_history_text(std::string_view text, const std::filesystem::path& shown_path);
// The dismissed causes of repairs.json (entries that do not read are skipped).
std::vector<DismissedKey> read_dismissed_text(std::string_view text);

// "2024-03-05T14:07:09+01:00" for the clock's now.
std::string local_stamp_now();

class Journal {
public:
    // `path`: repairs.json, or nothing to keep the history in memory only.
    Journal(std::optional<std::filesystem::path> path, std::vector<RepairRecord> loaded,
            std::vector<DismissedKey> dismissed = {});

    // Start-up: the application-data folder's repairs.json read leniently.
    static std::shared_ptr<Journal> load();

    // Records one entry; never fails from the caller's point of view.
    RepairRecord record(RepairInput in);
    // Empties the history and rewrites the file; ids keep rising.
    void clear();
    // The user dismissed the notice `id`: it and every later one with the same kind and
    // message are marked dismissed (kept over restarts), until `resolved` says its cause
    // has gone. False for an unknown id.
    bool dismiss(std::uint64_t id);
    // The cause of notices of this kind and message has gone: when it comes back, its
    // notice is shown again.
    void resolved(const std::string& kind, const std::string& message);
    std::vector<RepairRecord> history() const;
    std::uint64_t next_id() const { return next_id_.load(); }
    const std::string& session_started_at() const { return session_started_at_; }
    // The id of this run's first record: the run's own history is told by id, as its
    // start's time stamp has whole seconds and a restart within one took in the last run's.
    std::uint64_t session_first_id() const { return session_first_id_; }
    const std::optional<std::filesystem::path>& path() const { return path_; }

    void set_app(const std::shared_ptr<shell::App>& app);

private:
    // Writes a copy made under the history lock; a copy older than the one on disk is
    // skipped, so the file ends with the newest list.
    void write_copy(HistoryFile copy, std::uint64_t version);

    std::optional<std::filesystem::path> path_;
    std::atomic<std::uint64_t> next_id_{1};
    std::string session_started_at_;
    std::uint64_t session_first_id_ = 1;
    mutable std::mutex history_m_;
    std::vector<RepairRecord> history_;
    std::vector<DismissedKey> dismissed_;
    std::uint64_t version_ = 0;
    std::mutex write_m_;
    std::uint64_t written_ = 0;
    std::mutex app_m_;
    std::weak_ptr<shell::App> app_;
};

}  // namespace bnk::doctor

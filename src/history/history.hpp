#pragma once
// The per-second meter history: "engine:meters" condensed into one row per wall-clock
// second, appended to one JSON-lines file per local day, old days deleted after the
// retention period, and read back merged into buckets for `history_query`.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "result.hpp"
#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::engine {
struct Meters;
}

namespace bnk::history {

inline constexpr std::string_view kHistoryTarget = "brannock_lib::history";
inline constexpr std::int64_t kMaxBuckets = 4000;

// One second of history; written with its keys in this order.
struct Row {
    std::int64_t t = 0;
    float lufsShort = 0.0f;
    float lufsIntegrated = 0.0f;
    float noiseFloorDb = 0.0f;
    float gainDb = 0.0f;
    float speech = 0.0f;
    float spectralTilt = 0.0f;
    float sibilance = 0.0f;
    float peakIn = 0.0f;
    bool operator==(const Row&) const = default;
};

// The compact one-line form of a row (no line end).
std::string row_text(const Row& r);
// An object with all nine keys (others ignored) or an array of the nine values.
std::optional<Row> read_row(std::string_view line);

// A local calendar date.
struct LocalDate {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    auto operator<=>(const LocalDate&) const = default;
};
// The local date of a Unix second; a second the calendar cannot hold counts as `today`.
LocalDate local_date_of(std::int64_t t, LocalDate today);
LocalDate local_date_of(platform::SystemTime now);
// "YYYY-MM-DD.jsonl"
std::string day_file_name(LocalDate d);

// <application data>/history, or none when the data folder cannot be found.
std::optional<std::filesystem::path> history_dir();

class HistoryStore {
public:
    using Now = std::function<platform::SystemTime()>;
    HistoryStore(std::optional<std::filesystem::path> folder, std::uint32_t retention_days, Now now);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    const std::optional<std::filesystem::path>& folder() const { return folder_; }
    std::uint32_t retention_days() const { return retention_.load(); }
    // Never below 1.
    void set_retention_days(std::uint32_t days) { retention_.store(days < 1 ? 1 : days); }
    platform::SystemTime now() const { return now_(); }

    // The listener bodies; `t` is the event's whole Unix second.
    void on_meters(std::string_view payload, std::int64_t t);
    void on_meters(std::string_view payload);
    void add(const engine::Meters& m, std::int64_t t);
    void on_status(std::string_view payload);
    // Writes out the second still being accumulated.
    void flush_pending();

private:
    struct Acc {
        double sums[7] = {};
        std::uint32_t count = 0;
        float peak = 0.0f;
    };
    // Both with mutex_ held.
    void take_and_append(std::int64_t second);
    void history_append_row(const Row& row);

    const std::optional<std::filesystem::path> folder_;
    std::atomic<std::uint32_t> retention_;
    Now now_;

    std::mutex mutex_;
    Acc acc_;
    std::int64_t second_ = 0;
    std::optional<LocalDate> open_date_;
    int fd_ = -1;
};

// The two listeners and the flush, by the names the rest of the program uses.
inline void history_on_meters_event(HistoryStore& s, std::string_view payload) { s.on_meters(payload); }
inline void history_on_status_event(HistoryStore& s, std::string_view payload) { s.on_status(payload); }
inline void history_flush_pending(HistoryStore& s) { s.flush_pending(); }

// Deletes "YYYY-MM-DD.jsonl" files dated before today minus max(days, 1); anything else
// in the folder stays.
void history_purge_old_days(const std::filesystem::path& folder, std::uint32_t days, LocalDate today);
// The stored rows with from <= t <= to, sorted by t (file order kept among equals).
std::vector<Row> history_query_rows(const std::filesystem::path& folder, std::int64_t from, std::int64_t to);
// The range's bucket count check, alone: the two error texts of the merge.
Status history_check_range(std::int64_t from, std::int64_t to, std::int64_t step);
Result<std::vector<Row>> history_bucket_rows(const std::vector<Row>& rows, std::int64_t from, std::int64_t to,
                                             std::int64_t step);
// Flush, read and merge, as the command and the API's history action answer.
Result<std::vector<Row>> history_run_query(HistoryStore* store, std::int64_t from, std::int64_t to, std::int64_t step);
std::string rows_text(const std::vector<Row>& rows);

// History start: retention at least 1 day, old days removed, the two listeners, the
// "history: recording to" record.
void history_start(shell::App& app, const std::shared_ptr<HistoryStore>& store);

// The settings change of historyRetentionDays: the running store takes the new period
// and, with a folder, old days go at once.
void history_apply_retention(shell::App& app, std::uint32_t days);

// Command `history_query` {from, to, stepS}.
void history_query(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"history_query", history_query},
};

}  // namespace bnk::history

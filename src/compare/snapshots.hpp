#pragma once
// Named snapshots of the whole mic chain in snapshots.json: the file (read strictly,
// written atomically in its pretty form), and saving, loading, comparing and deleting.
// Every operation reads the file anew.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "compare/records.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::compare {

class CompareShared;

inline constexpr const char* kSnapshotsFile = "snapshots.json";
inline constexpr std::size_t kMaxSnapshots = 50;
inline constexpr std::size_t kMaxSnapshotName = 60;

struct Snapshot {
    std::string name;
    std::string savedAt;
    nlohmann::json chain;
};

struct SnapshotsFile {
    std::uint32_t version = 0;
    std::vector<Snapshot> snapshots;
};

// A missing file reads as version 0 with no snapshots. Errors: "snapshots.json: " and
// the reader's message, or the system's text for a read failure.
Result<SnapshotsFile> read_snapshots_file(const std::filesystem::path& path);
std::string snapshots_file_text(const SnapshotsFile& file);
Status write_snapshots_file(const std::filesystem::path& path, const SnapshotsFile& file);

// UTC RFC 3339 with "+00:00", the fraction only when not zero (3, 6 or 9 digits).
std::string snapshot_time_text(platform::SystemTime t);
// Same length in bytes and the same characters, A-Z equal to a-z.
bool snapshot_names_match(std::string_view stored, std::string_view wanted);

Result<std::vector<SnapshotInfo>> load_snapshots();
Result<Snapshot> find_snapshot(std::string_view name);
Result<CompareState> save_snapshot(CompareShared& s, std::string_view name);
Result<CompareState> apply_snapshot(CompareShared& s, std::string_view name);
Result<CompareState> compare_snapshot(CompareShared& s, std::string_view name);
Result<CompareState> delete_snapshot(CompareShared& s, std::string_view name);

}  // namespace bnk::compare

#pragma once
// The recordings kept under Music/Brannock/Recordings: their list and their removal.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::replay {

class ReplayShared;

// One entry of the recordings list.
struct RecordingSummary {
    std::string name;
    std::string folder;
    double durationS = 0.0;
    std::uint64_t tracks = 0;
    std::uint64_t bytes = 0;
    bool hasVod = false;
    std::optional<std::string> stoppedBecause;
    bool incomplete = true;
};

RecordingSummary summarize_recording_folder(const std::filesystem::path& folder);
// Every recording folder directly in `recordings`, newest name first; a folder that
// cannot be listed gives nothing.
std::vector<RecordingSummary> scan_recording_folders(const std::filesystem::path& recordings);
Result<std::vector<RecordingSummary>> list_recordings();
std::string recording_list_json(const std::vector<RecordingSummary>& list);
// Removes a recording by name; the list after the removal.
Result<std::vector<RecordingSummary>> delete_recording(ReplayShared& shared, std::string_view name);

}  // namespace bnk::replay

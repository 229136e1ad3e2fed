#pragma once
// The takes on disk: the multitrack recordings in "Recordings" and the replays in
// "Replays" under the Music folder's "Brannock", each with what jobs made beside it.
// Built anew from the file system on every call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replay/recordings.hpp"

namespace bnk::takes {

struct TakeOutput {
    std::string kind;  // "master", "transcript", "stem" or "dawproject"
    std::string name;
    std::string path;
};

struct TakeEntry {
    std::string id;
    std::string kind;  // "recording" or "replay"
    std::string name;
    std::string main;
    std::string folder;
    double durationS = 0.0;
    std::uint64_t tracks = 0;
    bool multitrack = false;
    bool hasVod = false;
    bool busy = false;
    bool transcript = false;
    std::vector<TakeOutput> outputs;
    std::uint64_t modifiedMs = 0;
};

// One folder of "Recordings" as the replay module lists it too.
using RecordingFolder = replay::RecordingSummary;

// The name of the recording session running now, when the replay module runs.
std::optional<std::string> running_session_name();

// Every take, newest first (equal times: the greater name first). Never fails.
std::vector<TakeEntry> recordings_list();
// The takes under a given base folder, with `busy_name` the running session's name.
std::vector<TakeEntry> recordings_list_in(const std::filesystem::path& base, const std::optional<std::string>& busy_name);

// The subfolders of `folder`, by name descending; unreadable gives nothing.
std::vector<RecordingFolder> list_recording_folders(const std::filesystem::path& folder);
// The job results in `folder`, by name ascending; unreadable gives nothing.
std::vector<TakeOutput> list_take_outputs(const std::filesystem::path& folder);

struct TranscriptPaths {
    std::filesystem::path json, srt, txt;
};
// "<safe name> transcript.json", ".srt" and ".txt" in `folder`.
TranscriptPaths transcript_paths(const std::filesystem::path& folder, std::string_view take_name);

}  // namespace bnk::takes

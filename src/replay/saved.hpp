#pragma once
// Saved replays on disk: names from the front-end turned into paths inside the Replays
// folder (never outside it), the list, a replay as one mono buffer, its peaks, and the
// recording folders that the "recording:" target of replay_open names.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::replay {

struct ReplayEntry {
    std::string name;
    std::string path;
    float durationS = 0.0f;
    std::uint64_t bytes = 0;
    std::uint64_t modifiedMs = 0;
    bool stems = false;
};

// Whether `p` lies inside `dir`, once links are resolved on both.
bool path_inside(const std::filesystem::path& dir, const std::filesystem::path& p);
// A file's modification time in milliseconds since 1970; 0 when unreadable or earlier.
std::uint64_t modified_ms(const std::filesystem::path& p);

// The mix file of a replay name, refused with "Not a replay name" or
// "There is no replay called \"{}\"".
Result<std::filesystem::path> resolve_replay_name(std::string_view name);
// A recording's folder, refused with "Not a recording name" or
// "There is no recording called \"{}\"".
Result<std::filesystem::path> resolve_recording_folder(std::string_view name);

// The file's samples averaged to mono (treated as 48 kHz).
Result<std::vector<float>> read_replay_mono(const std::filesystem::path& path);

// Newest first; an absent Replays folder lists nothing.
Result<std::vector<ReplayEntry>> list_replays();
std::string replay_list_json(const std::vector<ReplayEntry>& list);

// 240 window peaks of a mono buffer, each capped at 1.
std::vector<float> replay_peaks_of(const std::vector<float>& mono);
std::string replay_peaks_json(const std::vector<float>& mono);

// [start, end) sample indices of a part of a replay of `samples` samples, or the
// "Pick a part ..." refusal.
Result<std::pair<std::size_t, std::size_t>> trim_range(std::size_t samples, float start_s, float end_s);

// The folder that `which` of replay_open names.
Result<std::filesystem::path> open_target(std::string_view which);

// Copies a file Brannock made under `base` (the Music folder's "Brannock": a recording's
// track, a replay, a take's output, a saved song) to `to`, for a download or a "Save
// as". Only regular files inside `base` (links resolved) are handed out.
Status copy_music_file(const std::filesystem::path& base, std::string_view from, std::string_view to);

}  // namespace bnk::replay

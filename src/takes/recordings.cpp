/*
 * Lists the takes on disk by scanning the "Recordings" and "Replays" folders under a base folder.
 * recordings_list finds the base folder and the running session, then recordings_list_in builds
 * one TakeEntry per recording folder and per replay WAV, asks list_take_outputs for the job
 * results beside each, and sorts the whole. File system errors are swallowed: an unreadable folder
 * adds nothing, and the rest is still listed. Raw names are used for paths and comparisons, and
 * only the text sent out is made valid UTF-8.
 */
#include "takes/recordings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "json/tree.hpp"
#include "replay/mod.hpp"
#include "replay/saved.hpp"
#include "replay/wav.hpp"
#include "settings_files/files.hpp"
#include "soundboard/library.hpp"
#include "takes/output_files.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;

namespace {

// Links are not followed, so a link to a file is not "regular" here and both directory scans skip
// it. is_file_at and is_folder below do follow links.
fs::file_type entry_type(const fs::directory_entry& e) {
    std::error_code ec;
    const auto t = e.symlink_status(ec).type();
    return ec ? fs::file_type::none : t;
}

bool is_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && !ec;
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && !ec;
}

// The extension after the last "." of a name, when that "." is not its first character.
std::optional<std::string> name_extension(const std::string& name) {
    // "a.b.wav" gives "wav", ".wav" gives nothing, and "take." gives an empty extension rather
    // than none.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Sorts a job result by its name alone, with letter case mattering. The ".part" test comes first,
// so a file still being written is never listed. Parts are searched for anywhere in the name
// because a number may follow them: "Jam (vocals) 2.wav" is still a "stem". The first match wins.
std::optional<std::string> output_kind(std::string_view name) {
    if (name.ends_with(".part") || name.starts_with(".")) return std::nullopt;
    if (name.find("(master ") != std::string_view::npos && name.ends_with(".wav")) return "master";
    if (name.find(" transcript.") != std::string_view::npos) return "transcript";
    if ((name.find("(vocals)") != std::string_view::npos || name.find("(accompaniment)") != std::string_view::npos) &&
        name.ends_with(".wav"))
        return "stem";
    if (name.size() >= 11 && name.ends_with(".dawproject")) return "dawproject";
    return std::nullopt;
}

bool by_modified_then_name(const TakeEntry& a, const TakeEntry& b) {
    if (a.modifiedMs != b.modifiedMs) return a.modifiedMs > b.modifiedMs;
    return a.name > b.name;
}

}  // namespace

// The name is copied out while buffers_m is held, so the caller keeps no reference into the
// session.
std::optional<std::string> running_session_name() {
    auto shared = replay::replay_shared();
    if (!shared) return std::nullopt;
    // Only the running session's folder name is needed, not the whole replay state.
    std::lock_guard g(shared->buffers_m);
    if (!shared->buffers.session) return std::nullopt;
    return shared->buffers.session->folderName;
}

std::vector<RecordingFolder> list_recording_folders(const fs::path& folder) {
    return replay::scan_recording_folders(folder);
}

std::vector<TakeOutput> list_take_outputs(const fs::path& folder) {
    std::vector<TakeOutput> out;
    std::error_code ec;
    // A missing folder sets ec at once and the loop never runs; an error midway ends it and keeps
    // the results found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (entry_type(*it) != fs::file_type::regular) continue;
        const std::string name = it->path().filename().string();
        // Shown as text: a name that is not valid UTF-8 in its lossy form.
        if (auto kind = output_kind(name)) out.push_back({*kind, json::to_valid_utf8(name), settings::path_text(it->path())});
    }
    std::sort(out.begin(), out.end(), [](const TakeOutput& a, const TakeOutput& b) { return a.name < b.name; });
    return out;
}

TranscriptPaths transcript_paths(const fs::path& folder, std::string_view take_name) {
    // The take name goes through safe_file_name first, so a take "A: B" has "A- B
    // transcript.json".
    const std::string safe = safe_file_name(take_name);
    return {folder / (safe + " transcript.json"), folder / (safe + " transcript.srt"), folder / (safe + " transcript.txt")};
}

std::vector<TakeEntry> recordings_list_in(const fs::path& base, const std::optional<std::string>& busy_name) {
    std::vector<TakeEntry> list;
    for (const auto& r : list_recording_folders(base / "Recordings")) {
        const fs::path folder = base / "Recordings" / r.name;
        TakeEntry e;
        // Names and ids go out as text: lossy where a name is not valid UTF-8.
        e.name = json::to_valid_utf8(r.name);
        e.id = "recording:" + e.name;
        e.kind = "recording";
        e.main = settings::path_text(folder / "stream-mix.wav");
        e.folder = r.folder;
        e.durationS = r.durationS;
        e.tracks = r.tracks;
        e.multitrack = !r.incomplete;
        e.hasVod = r.hasVod;
        // Compared with the raw folder name, not e.name, whose bytes may have been replaced to
        // make it valid UTF-8.
        e.busy = r.incomplete || (busy_name && *busy_name == r.name);
        e.transcript = is_file_at(transcript_paths(folder, r.name).json);
        e.outputs = list_take_outputs(folder);
        // Adding or renaming a file in a folder changes the folder's own time, so a finished job
        // moves its recording up the list. A replay below uses only the time of its WAV, which
        // results in the stems folder leave alone.
        e.modifiedMs = std::max(replay::modified_ms(folder / "session.json"), replay::modified_ms(folder));
        list.push_back(std::move(e));
    }
    const fs::path replays = base / "Replays";
    std::error_code ec;
    for (fs::directory_iterator it(replays, ec), end; !ec && it != end; it.increment(ec)) {
        if (entry_type(*it) != fs::file_type::regular) continue;
        const std::string file = it->path().filename().string();
        const auto ext = name_extension(file);
        if (!ext || soundboard::lower_unicode(*ext) != "wav") continue;
        // Cuts the extension by its real length, whatever its case: "Mix.WAV" has 7 characters,
        // less 3 and the dot leaves "Mix".
        const std::string stem = file.substr(0, file.size() - ext->size() - 1);
        const fs::path stems = replays / (stem + " stems");
        TakeEntry e;
        e.name = json::to_valid_utf8(stem);
        e.id = "replay:" + e.name;
        e.kind = "replay";
        e.main = settings::path_text(it->path());
        e.folder = settings::path_text(stems);
        // A WAV that cannot be opened is still listed, with a duration of 0.
        if (auto in = replay::wav_open_reader(it->path())) {
            // A header with rate 0 is counted as 1 to avoid dividing by zero. Normally 480000
            // frames at 48000 give 10 seconds.
            const float rate = in->sample_rate == 0 ? 1.0f : static_cast<float>(in->sample_rate);
            e.durationS = static_cast<double>(static_cast<float>(in->total_frames()) / rate);
        }
        e.tracks = 1;
        e.multitrack = is_folder(stems);
        e.transcript = is_file_at(transcript_paths(stems, stem).json);
        e.outputs = list_take_outputs(stems);
        e.modifiedMs = replay::modified_ms(it->path());
        list.push_back(std::move(e));
    }
    // Entries equal in both time and name keep their order of insertion, so a recording comes
    // before a replay.
    std::stable_sort(list.begin(), list.end(), by_modified_then_name);
    return list;
}

// Without a base folder the list is empty; the error itself is dropped.
std::vector<TakeEntry> recordings_list() {
    const auto busy = running_session_name();
    auto base = replay::replay_base_folder();
    if (!base) return {};
    return recordings_list_in(*base, busy);
}

}  // namespace bnk::takes

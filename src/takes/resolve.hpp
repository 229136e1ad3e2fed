#pragma once
// Take references ("recording:<name>", "replay:<name>", "file:<path>" or a bare name)
// turned into the audio file a job reads and the folder its results go to. Recordings
// and replays resolve only inside their folders; "file:" only to a regular file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace bnk::takes {

struct ResolvedTake {
    std::string reference;
    std::string name;
    std::filesystem::path audio_file;
    std::filesystem::path output_folder;
    std::optional<std::filesystem::path> recording_folder;
    std::string kind;  // "recording", "replay" or "file"
};

inline constexpr std::string_view kTakeBusy =
    "This recording is still being written; wait until it stops and its mixes are made";

// The name trimmed, or "\"<name>\" is not a take name" for an empty name or one that
// holds "/", ":", "\", ".." or is ".".
Result<std::string> validate_take_name(std::string_view name);

// prefer_vod: the recording's VOD mix is the audio (a mastering request for "vod").
Result<ResolvedTake> resolve_take(std::string_view reference, bool prefer_vod = false);
// Resolution for a caller outside the program (the control API): a "file:" take must
// also lie in the Music folder, since its results are written beside it.
Result<ResolvedTake> resolve_take_from_outside(std::string_view reference, bool prefer_vod = false);
// Resolution under a given base folder (the Music folder's "Brannock").
Result<ResolvedTake> resolve_take_in(const std::filesystem::path& base, std::string_view reference, bool prefer_vod);

// Refuses a recording that is still being written.
Status check_take_not_busy(const ResolvedTake& take);
Status check_take_not_busy_with(const ResolvedTake& take, const std::optional<std::string>& running_session);

}  // namespace bnk::takes

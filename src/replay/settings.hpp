#pragma once
// The replay module's settings (replay.json): buffer length, game-mode length, desktop
// capture, the applications kept as tracks or counted as music, the recording's optional
// tracks and its free-space floor. Loaded leniently, changed one key at a time.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::json {
class Writer;
class TreeWriter;
}  // namespace bnk::json

namespace bnk::replay {

inline constexpr std::string_view kReplayLog = "brannock_lib::replay";
inline constexpr std::size_t kMaxAppList = 32;
inline constexpr std::size_t kMaxAppNameBytes = 260;

std::vector<std::string> default_music_apps();

struct ReplaySettings {
    bool enabled = true;
    std::uint32_t seconds = 60;
    std::uint32_t gameModeSeconds = 30;
    bool desktop = true;
    std::vector<std::string> trackApps;
    std::vector<std::string> musicApps = default_music_apps();
    bool recordRawMic = true;
    bool recordSoundboard = true;
    bool recordDesktop = true;
    bool recordVirtualMics = true;
    bool recordCohosts = true;
    float minFreeGb = 2.0f;

    bool operator==(const ReplaySettings&) const = default;

    // Brings a loaded record within its ranges, silently.
    void sanitize();
    // The length in force: the game-mode length while game mode is on and it is
    // shorter (and not 0), else `seconds`.
    std::uint32_t effective_seconds(bool game_mode) const;
};

// replay.json's name and top-level members, for the start-up check of the files.
settings::RecordFile replay_record_file();

void write_json(json::Writer& w, const ReplaySettings& s);
void write_json(json::TreeWriter& w, const ReplaySettings& s);
// Strict reader: missing keys default, unknown keys are skipped, a wrong type fails.
Result<ReplaySettings> read_replay_settings(const nlohmann::json& value);
// The settings file's text (pretty, two-space indent).
std::string replay_settings_text(const ReplaySettings& s);
// replay.json of a folder, leniently; defaults for anything missing, then sanitised.
ReplaySettings load_replay_settings(const std::filesystem::path& file);

// Checks one change and applies it to `s`; the error text names `key` as sent.
Status apply_replay_setting(ReplaySettings& s, std::string_view key, const nlohmann::json& value);
// An application list from a JSON value, trimmed, lower-cased, without repeats.
Result<std::vector<std::string>> parse_app_list(std::string_view key, const nlohmann::json& value);

}  // namespace bnk::replay

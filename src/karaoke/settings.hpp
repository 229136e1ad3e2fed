#pragma once
// The karaoke settings ("karaoke.json"): the record, its strict reader, the clamping the
// loader applies, the file text and the one-path setter's validation.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::json {
template <class R>
struct RecordDesc;
}

namespace bnk::karaoke {

struct PlayerSettings {
    std::optional<std::string> file;
    float tempo = 100.0f;
    bool loopOn = false;
    float loopStartS = 0.0f;
    float loopEndS = 0.0f;
    float levelDb = 0.0f;
    bool removeVocals = false;
    bool operator==(const PlayerSettings&) const = default;
};

struct ScoreSettings {
    float toleranceCents = 50.0f;
    bool anyOctave = true;
    bool operator==(const ScoreSettings&) const = default;
};

struct KaraokeSettings {
    std::uint32_t version = 1;
    std::string source = "app";
    std::optional<std::string> app;
    std::string model = "center";
    // DirectML exists on Windows only; a stored "directml" still loads and runs on the CPU.
    std::string provider = "cpu";
    std::optional<std::string> waveformPath;
    std::uint32_t waveformStem = 3;
    std::uint32_t latencyMs = 250;
    float bleed = 0.0f;
    bool acapella = false;
    std::int32_t transpose = 0;
    bool isolate = true;
    PlayerSettings player;
    ScoreSettings score;
    bool operator==(const KaraokeSettings&) const = default;

    static KaraokeSettings defaults() { return {}; }
    nlohmann::json to_value() const;
};

// karaoke.json's name and top-level members, for the start-up check of the files.
settings::RecordFile karaoke_record_file();

// The records' fields, listed once for the reader and the writer (json/reader_record.hpp).
const bnk::json::RecordDesc<PlayerSettings>& record_descriptor(std::type_identity<PlayerSettings>);
const bnk::json::RecordDesc<ScoreSettings>& record_descriptor(std::type_identity<ScoreSettings>);
const bnk::json::RecordDesc<KaraokeSettings>& record_descriptor(std::type_identity<KaraokeSettings>);

// Strict reading from an object (unknown keys ignored) or the array form.
Result<KaraokeSettings> read_karaoke_settings(const nlohmann::json& v);
// The load-time corrections; run on every load.
void clamp_karaoke_settings(KaraokeSettings& s);
// Lenient load plus clamping; defaults without a path or file.
KaraokeSettings load_karaoke_settings(const std::optional<std::filesystem::path>& path);
// The pretty file text (declaration order, ".0" on whole floats, no final newline).
std::string karaoke_settings_text(const KaraokeSettings& s);
Status save_karaoke_settings(const std::filesystem::path& path, const KaraokeSettings& s);

// Validates `value` for `path` and writes it into `s`; the user's sentence otherwise.
// `player.file` is only validated here (trimmed, or null); loading is the caller's.
Status apply_setting_value(KaraokeSettings& s, std::string_view path, const nlohmann::json& value);

// Paths whose change restarts a running karaoke.
bool setting_needs_restart(std::string_view path);

// Trimmed, lower-cased app name (Unicode white space and lower-casing for ASCII and
// Latin-1 letters; other characters are kept).
std::string normalise_app_name(std::string_view raw);

// Loop bounds in frames at 48 kHz: negative as 0, truncated, saturated.
std::uint64_t seconds_to_frames(float s);

}  // namespace bnk::karaoke

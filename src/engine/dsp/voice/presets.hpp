#pragma once
// Voice presets: named copies of the engine's voice section, one JSON file each in the
// "voices" folder of the application-data folder, eight of them built in. Nothing is kept
// in memory; every operation reads the folder again.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/params/params.hpp"
#include "result.hpp"

namespace bnk::engine {
class EngineShared;
}

namespace bnk::engine::voice {

inline constexpr std::string_view kPresetsLog = "brannock_lib::engine::dsp::voice::presets";
// While this file is in the voices folder, the built-ins of this version count as written.
inline constexpr std::string_view kBuiltinsMarker = ".builtins-8b";
// The built-in names in their fixed order, which is also their rank in a listing.
inline constexpr std::array<std::string_view, 8> BUILTIN_PRESETS{"Clean", "Deep", "Chipmunk",  "Robot",
                                                                 "Radio", "Cave", "Megaphone", "Vocoder"};

struct VoicePreset {
    std::string name;
    std::string savedAt;  // UTC "2025-03-07T18:04:09Z"; empty for a built-in made in memory
    bool builtIn = false;
    Voice voice;
    // The file a listing read it from (not written to the file; empty otherwise).
    std::string file;
    bool operator==(const VoicePreset&) const = default;
};

// The voices folder: "voices" in the application-data folder.
Result<std::filesystem::path> voices_dir();
// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (times before 1970 as its first second).
std::string now_utc_parts();

// The voice of a built-in (exact, case-sensitive name), or nothing.
std::optional<Voice> builtin_voice(std::string_view name);
bool is_builtin_name(std::string_view name);

// The preset file's text (pretty, keys name, savedAt, builtIn, voice) and its reader.
std::string voice_preset_to_json_pretty(const VoicePreset& preset);
Result<VoicePreset> read_voice_preset_text(std::string_view text);
// Compact answers of the preset commands.
std::string voice_preset_to_json_compact(const VoicePreset& preset);
std::string voice_presets_to_json_compact(const std::vector<VoicePreset>& presets);
nlohmann::json voice_presets_to_value(const std::vector<VoicePreset>& presets);
// The listing's short form: {name, savedAt, builtIn} per preset, in list order.
nlohmann::json voice_preset_summaries(const std::vector<VoicePreset>& presets);

// Writes missing built-ins (a new folder gets all eight, a folder of an earlier version
// Megaphone and Vocoder), then reads, normalises and sorts every preset of the folder.
Result<std::vector<VoicePreset>> list_voice_presets(const std::filesystem::path& dir);
// The listing as voice_preset_summaries writes it, without copying the presets.
Result<nlohmann::json> list_voice_preset_summaries(const std::filesystem::path& dir);
// The same, for the state snapshot that asks on every call: the files are looked at again
// once a second, or at once after this program wrote a preset.
Result<nlohmann::json> recent_voice_preset_summaries(const std::filesystem::path& dir);
// The named preset (trimmed name's file, else a built-in by the exact name). Writes nothing.
Result<VoicePreset> load_voice_preset(const std::filesystem::path& dir, std::string_view name);
// Writes the preset's file through a temporary file of its own and a rename.
Status save_voice_preset(const std::filesystem::path& dir, const VoicePreset& preset);
Status write_builtin_preset(const std::filesystem::path& dir, std::string_view name);
// Loads the preset `delta` places after the current one (cyclically) into the engine. A
// listed preset is loaded from the file it was listed from, also when its stored name
// differs from the file's name.
Result<EngineParams> step_voice_preset(EngineShared& engine, std::int32_t delta);

}  // namespace bnk::engine::voice

#pragma once
// The user's OBS rules: scene rules, the record and stream rules, whether those are
// undone at the stop, and the OBS input muted with the mic. Held in obs.json.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::automation::obs {

struct SceneRule {
    std::string obsScene;
    std::optional<std::string> profile;
    std::optional<std::string> scene;
    std::optional<std::string> voicePreset;
    std::optional<std::string> duckingPreset;
    std::optional<std::string> outputMode;
    std::optional<std::string> vmicsPreset;
    std::optional<bool> gameMode;
    std::optional<std::string> snapshot;
    std::optional<bool> tune;
    std::optional<bool> harmony;
    std::optional<std::string> harmonyPreset;
    bool restoreOnLeave = false;
    std::uint32_t crossfadeMs = 300;
    bool operator==(const SceneRule&) const = default;
};

struct OutputRule {
    bool recordEverything = false;
    bool ducking = false;
    bool gameMode = false;
    bool operator==(const OutputRule&) const = default;
};

struct ObsRules {
    std::vector<SceneRule> sceneRules;
    OutputRule onRecord;
    OutputRule onStream;
    bool revertOnStop = true;
    std::optional<std::string> muteSource;
    bool operator==(const ObsRules&) const = default;
};

// obs.json's name and top-level members, for the start-up check of the files.
settings::RecordFile obs_record_file();

inline constexpr std::array<std::string_view, 5> HARMONY_PRESETS = {"third", "fifth", "thirdFifth", "octaveDown",
                                                                    "choir"};
inline constexpr std::size_t kMaxSceneRules = 100;
inline constexpr std::uint32_t kMaxCrossfadeMs = 5000;

// Strict: the first field that does not read fails the whole read.
Result<ObsRules> read_obs_rules(const nlohmann::json& value);
// Pretty (obs.json) or compact (command answers); every key, not-set as null.
std::string obs_rules_text(const ObsRules& rules, bool pretty);
nlohmann::json obs_rules_value(const ObsRules& rules);
// Trims the texts, drops blank optional ones, caps the crossfades and checks the scene
// names, the harmony voicings and the count. Errors: the save's texts.
Result<ObsRules> normalise_obs_rules(ObsRules rules);
// The rules in obs.json at `path`, kept leniently; the defaults when it cannot be used.
ObsRules load_obs_rules_file(const std::filesystem::path& path);

}  // namespace bnk::automation::obs

#pragma once
// The seven style presets: the starting point of every choice the song render makes
// (tuning mode, vocal chain, reverb and echo, vocal level, carve and doubler).
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bnk::sing::render {

enum class TuneMode : std::uint8_t { Natural, Modern, Hard };
std::string_view tune_mode_name(TuneMode m);

// The vocal chain's settings, hpfHz to exciterHz.
struct VocalSettings {
    float hpfHz = 90.0f;
    float tiltDb = 0.0f;
    float presenceDb = 0.0f;
    float warmthDb = 0.0f;
    float mudDb = 0.0f;
    float mudHz = 300.0f;
    float compThresholdDb = -24.0f;
    float compRatio = 3.0f;
    float compAttackMs = 8.0f;
    float compReleaseMs = 120.0f;
    float compMakeupDb = 3.0f;
    float deessAmount = 0.4f;
    float deessHz = 6500.0f;
    float exciterAmount = 0.25f;
    float exciterHz = 5000.0f;

    nlohmann::json to_value() const;
};

// Reverb and echo of the space step.
struct SpaceSettings {
    std::string_view echoDivision = "1/8";  // one of kEchoDivisions
    float reverbMix = 0.18f;
    float reverbDecayS = 1.6f;
    float reverbSize = 0.6f;
    float echoMix = 0.1f;
    float echoFeedback = 0.25f;

    nlohmann::json to_value() const;
    // The six members from a stored value; nothing when one is missing or unusable.
    static std::optional<SpaceSettings> read(const nlohmann::json& v);
    // The key form: compact, in the order reverbMix, reverbDecayS, reverbSize,
    // echoDivision, echoMix, echoFeedback.
    std::string key_text() const;
};

inline constexpr std::array<std::string_view, 5> kEchoDivisions = {"1/4", "1/8", "1/8d", "1/8t", "1/16"};

struct StylePreset {
    std::string_view id;
    std::string_view label;
    SpaceSettings space;
    VocalSettings voice;
    float mixTarget = 0.5f;   // LU of the vocal over the backing
    float carveDepth = 3.0f;  // dB
    TuneMode tune = TuneMode::Natural;
    bool doubler = false;
};

extern const std::array<StylePreset, 7> STYLE_PRESETS;

// The preset of a style id (exact), else `auto`.
const StylePreset& style_preset(std::string_view id);
// The preset of a style id, or null when it is not one of the seven.
const StylePreset* find_style_preset(std::string_view id);

}  // namespace bnk::sing::render

#pragma once
// The shape step: the voice measured (tilt, low mids, sibilance, crest), the style's
// vocal settings moved by what was measured and by the singer's note, and the fixed
// vocal chain (level, high-pass, low-middle cut, tone, exciter, compressor, de-esser).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dsp/dynamics.hpp"
#include "engine/dsp/enhance.hpp"
#include "engine/dsp/tone.hpp"
#include "sing/render/presets.hpp"

namespace bnk::sing::render {

struct VoiceAnalysis {
    float tilt = 0.0f;      // dB per octave, 200..8000 Hz
    float lowMids = 0.0f;   // dB, 200..500 Hz over 1..2 kHz
    float sibilance = 0.0f; // dB
    float crest = 0.0f;     // dB
    float seconds = 0.0f;
};

// The mean of the band levels (the first 26) whose centre lies in low..high; -0.0 when
// none does.
float band_mean_db(std::span<const float> levels, float low_hz, float high_hz);

// Nothing for a take too short, silent or otherwise unmeasurable.
std::optional<VoiceAnalysis> analyse_take_voice(std::span<const float> samples);

struct AutomaticVocal {
    VocalSettings settings;
    std::vector<std::string> words;
};
AutomaticVocal automatic_vocal_settings(const StylePreset& preset, const std::optional<VoiceAnalysis>& analysis);

// The phrases of the note it understood ("more echo", "warmer", ...), in a fixed order;
// the note is only searched for these words.
std::vector<std::string> apply_note_keywords(std::string_view note, SpaceSettings& space, VocalSettings& vocal);

// The live stages' settings the vocal chain's tone, exciter, compressor and de-esser run
// with.
struct VocalStageSettings {
    engine::dsp::ToneSettings tone;
    engine::dsp::EnhanceSettings enhance;
    engine::dsp::CompressorSettings comp;
    engine::dsp::DeEsserSettings deess;
};
VocalStageSettings vocal_stage_settings(const VocalSettings& settings);

void run_vocal_chain(std::span<float> samples, const VocalSettings& settings);

}  // namespace bnk::sing::render

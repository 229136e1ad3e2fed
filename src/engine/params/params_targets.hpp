#pragma once
// The continuous parameters that modulator slots may drive. A row's position is its
// identity in the published slot plan, so the order never changes. Accessors over the
// real-time parameter block read and write the one block field that carries the row.
#include "engine/params/dsp_params.hpp"
#include "engine/params/params_names.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace bnk::engine {

struct ModulationTarget {
    std::string_view path;
    std::string_view label;
    float min;
    float max;
    float (*get)(const DspParams&);      // the value in the row's unit
    void (*set)(DspParams&, float);      // writes a value in the row's unit
};

inline float gain_to_db(float gain) { return gain <= 1e-10f ? -200.0f : 20.0f * std::log10(gain); }
inline float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

// Plain rows pass the value through; dB-over-gain rows serve a field the block holds as
// a linear gain (get: 20 log10 of it, -200 at 1e-10 or less; set: 10^(value / 20)).
#define BNK_ROW(PATH, LABEL, MIN, MAX, FIELD) \
    ModulationTarget{PATH, LABEL, MIN, MAX, [](const DspParams& p) { return p.FIELD; }, [](DspParams& p, float v) { p.FIELD = v; }}
#define BNK_DB_ROW(PATH, LABEL, MIN, MAX, FIELD)                                                         \
    ModulationTarget{PATH, LABEL, MIN, MAX, [](const DspParams& p) { return gain_to_db(p.FIELD); }, \
                     [](DspParams& p, float v) { p.FIELD = db_to_gain(v); }}

inline constexpr std::array<ModulationTarget, 46> MODULATION_TARGETS{{
    BNK_ROW("voice.pitch.semitones", "Pitch (semitones)", -12.0f, 12.0f, voice.pitchSemitones),
    BNK_ROW("voice.pitch.formant", "Formant", -12.0f, 12.0f, voice.formantSemitones),
    BNK_ROW("voice.robot.carrierHz", "Robot pitch", 10.0f, 2000.0f, voice.robotCarrierHz),
    BNK_ROW("voice.robot.mix", "Robot mix", 0.0f, 1.0f, voice.robotMix),
    BNK_ROW("voice.radio.lowHz", "Radio low cut", 50.0f, 2000.0f, voice.radioLowHz),
    BNK_ROW("voice.radio.highHz", "Radio high cut", 1000.0f, 12000.0f, voice.radioHighHz),
    BNK_ROW("voice.radio.driveDb", "Radio drive", 0.0f, 36.0f, voice.radioDriveDb),
    BNK_ROW("voice.radio.mix", "Radio mix", 0.0f, 1.0f, voice.radioMix),
    BNK_ROW("voice.reverb.wet", "Reverb wet", 0.0f, 1.0f, voice.reverbWet),
    BNK_ROW("voice.reverb.roomSize", "Reverb size", 0.0f, 1.0f, voice.reverbRoomSize),
    BNK_ROW("voice.reverb.damping", "Reverb damping", 0.0f, 1.0f, voice.reverbDamping),
    BNK_ROW("voice.megaphone.driveDb", "Megaphone drive", 0.0f, 36.0f, voice.megaphoneDriveDb),
    BNK_ROW("voice.megaphone.room", "Megaphone room", 0.0f, 1.0f, voice.megaphoneRoom),
    BNK_ROW("voice.megaphone.mix", "Megaphone mix", 0.0f, 1.0f, voice.megaphoneMix),
    BNK_ROW("voice.vocoder.noise", "Vocoder noise", 0.0f, 1.0f, voice.vocoderNoise),
    BNK_ROW("voice.vocoder.mix", "Vocoder mix", 0.0f, 1.0f, voice.vocoderMix),
    BNK_ROW("voice.echo.feedback", "Echo feedback", 0.0f, 0.9f, voice.echoFeedback),
    BNK_ROW("voice.echo.toneHz", "Echo tone", 500.0f, 12000.0f, voice.echoToneHz),
    BNK_ROW("voice.echo.mix", "Echo mix", 0.0f, 1.0f, voice.echoMix),
    BNK_ROW("tune.speedMs", "Retune speed", 0.0f, 400.0f, tune.speed_ms),
    BNK_ROW("tune.humanize", "Humanize", 0.0f, 1.0f, tune.humanize),
    BNK_ROW("tune.mix", "Live Tune mix", 0.0f, 1.0f, tune.mix),
    BNK_DB_ROW("harmony.voices.0.levelDb", "Harmony voice 1 level", -40.0f, 6.0f, tune.voices[0].gain),
    BNK_DB_ROW("harmony.voices.1.levelDb", "Harmony voice 2 level", -40.0f, 6.0f, tune.voices[1].gain),
    BNK_DB_ROW("harmony.voices.2.levelDb", "Harmony voice 3 level", -40.0f, 6.0f, tune.voices[2].gain),
    BNK_DB_ROW("harmony.voices.3.levelDb", "Harmony voice 4 level", -40.0f, 6.0f, tune.voices[3].gain),
    BNK_ROW("doubler.delayMs", "Doubler delay", 10.0f, 40.0f, tune.doubler.delay_ms),
    BNK_ROW("doubler.detuneCents", "Doubler detune", 0.0f, 25.0f, tune.doubler.detune_cents),
    BNK_ROW("doubler.width", "Doubler width", 0.0f, 1.0f, tune.doubler.width),
    BNK_ROW("doubler.mix", "Doubler mix", 0.0f, 1.0f, tune.doubler.mix),
    BNK_ROW("tone.tiltDb", "Tone tilt", -6.0f, 6.0f, tone.tilt_db),
    BNK_ROW("tone.presenceDb", "Tone presence", -6.0f, 6.0f, tone.presence_db),
    BNK_ROW("tone.warmthDb", "Tone warmth", -6.0f, 6.0f, tone.warmth_db),
    BNK_ROW("enhance.exciter.amount", "Exciter amount", 0.0f, 1.0f, enhance.exciter_amount),
    BNK_ROW("enhance.bass.amount", "Bass enhancer amount", 0.0f, 1.0f, enhance.bass_amount),
    BNK_ROW("eq.0.gain", "EQ band 1 gain", -18.0f, 18.0f, eq[0].gain),
    BNK_ROW("eq.1.gain", "EQ band 2 gain", -18.0f, 18.0f, eq[1].gain),
    BNK_ROW("eq.2.gain", "EQ band 3 gain", -18.0f, 18.0f, eq[2].gain),
    BNK_ROW("eq.3.gain", "EQ band 4 gain", -18.0f, 18.0f, eq[3].gain),
    BNK_ROW("eq.0.frequency", "EQ band 1 frequency", 20.0f, 20000.0f, eq[0].frequency),
    BNK_ROW("eq.1.frequency", "EQ band 2 frequency", 20.0f, 20000.0f, eq[1].frequency),
    BNK_ROW("eq.2.frequency", "EQ band 3 frequency", 20.0f, 20000.0f, eq[2].frequency),
    BNK_ROW("eq.3.frequency", "EQ band 4 frequency", 20.0f, 20000.0f, eq[3].frequency),
    BNK_ROW("deesser.amount", "De-esser amount", 0.0f, 1.0f, chain.deesser_amount),
    BNK_ROW("monitorFx.reverb.mix", "Wet monitor reverb", 0.0f, 1.0f, monitor.reverb_mix),
    BNK_ROW("monitorFx.delay.mix", "Wet monitor delay", 0.0f, 1.0f, monitor.delay_mix),
}};

#undef BNK_ROW
#undef BNK_DB_ROW

// The row whose path equals `path` exactly (no trimming, no prefix match).
constexpr std::optional<std::size_t> modulation_target_index(std::string_view path) {
    for (std::size_t i = 0; i < MODULATION_TARGETS.size(); ++i)
        if (MODULATION_TARGETS[i].path == path) return i;
    return std::nullopt;
}

constexpr bool is_modulation_target(std::string_view path) {
    return modulation_target_index(path).has_value();
}

// The EQ band kind index of a kind text ("bell" 0, "lowShelf" 1, "highShelf" 2,
// "lowPass" 3, "highPass" 4, "notch" 5; exact), or nothing for any other text.
inline std::optional<std::uint8_t> parse_eq_band_kind(std::string_view kind) {
    for (std::size_t i = 0; i < std::size(names::kEqKinds); ++i)
        if (names::kEqKinds[i] == kind) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

// The tempo division index of a division text ("1/4" 0, "1/8" 1, "1/8d" 2, "1/8t" 3,
// "1/16" 4; exact), or nothing for any other text.
inline std::optional<std::uint8_t> parse_note_division(std::string_view division) {
    for (std::size_t i = 0; i < std::size(names::kNoteDivisions); ++i)
        if (names::kNoteDivisions[i] == division) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

}  // namespace bnk::engine

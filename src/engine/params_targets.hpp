/*
 * Lists the parameters open to modulation by dotted path, each with a label and a range, and turns
 * a path into its row number. modulation_target_index does the searching, and is_modulation_target
 * asks it and drops the number. The table and both lookups are constexpr, so they can be used at
 * compile time and share no changing state.
 */
#pragma once
// The continuous parameters that modulator slots may drive. A row's position is its
// identity in the published slot plan, so the order never changes. Accessors over the
// real-time parameter block join each row once that block exists.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace bnk::engine {

// The limits are in the parameter's own unit, such as 10 to 2000 for voice.robot.carrierHz, and
// not shares from 0 to 1. They repeat the limits that the descriptors in readers.cpp put on the
// same fields, so the two have to be changed together.
struct ModulationTarget {
    std::string_view path;
    std::string_view label;
    float min;
    float max;
};

// Paths count list elements from 0 and labels from 1, so harmony.voices.0 is "Harmony voice 1".
// The row count is written by hand: a row too many does not compile, but a row too few leaves an
// empty one at the end, which an empty path would match. A new row goes at the end, with the count
// raised.
inline constexpr std::array<ModulationTarget, 46> MODULATION_TARGETS{{
    {"voice.pitch.semitones", "Pitch (semitones)", -12.0f, 12.0f},
    {"voice.pitch.formant", "Formant", -12.0f, 12.0f},
    {"voice.robot.carrierHz", "Robot pitch", 10.0f, 2000.0f},
    {"voice.robot.mix", "Robot mix", 0.0f, 1.0f},
    {"voice.radio.lowHz", "Radio low cut", 50.0f, 2000.0f},
    {"voice.radio.highHz", "Radio high cut", 1000.0f, 12000.0f},
    {"voice.radio.driveDb", "Radio drive", 0.0f, 36.0f},
    {"voice.radio.mix", "Radio mix", 0.0f, 1.0f},
    {"voice.reverb.wet", "Reverb wet", 0.0f, 1.0f},
    {"voice.reverb.roomSize", "Reverb size", 0.0f, 1.0f},
    {"voice.reverb.damping", "Reverb damping", 0.0f, 1.0f},
    {"voice.megaphone.driveDb", "Megaphone drive", 0.0f, 36.0f},
    {"voice.megaphone.room", "Megaphone room", 0.0f, 1.0f},
    {"voice.megaphone.mix", "Megaphone mix", 0.0f, 1.0f},
    {"voice.vocoder.noise", "Vocoder noise", 0.0f, 1.0f},
    {"voice.vocoder.mix", "Vocoder mix", 0.0f, 1.0f},
    {"voice.echo.feedback", "Echo feedback", 0.0f, 0.9f},
    {"voice.echo.toneHz", "Echo tone", 500.0f, 12000.0f},
    {"voice.echo.mix", "Echo mix", 0.0f, 1.0f},
    {"tune.speedMs", "Retune speed", 0.0f, 400.0f},
    {"tune.humanize", "Humanize", 0.0f, 1.0f},
    {"tune.mix", "Live Tune mix", 0.0f, 1.0f},
    {"harmony.voices.0.levelDb", "Harmony voice 1 level", -40.0f, 6.0f},
    {"harmony.voices.1.levelDb", "Harmony voice 2 level", -40.0f, 6.0f},
    {"harmony.voices.2.levelDb", "Harmony voice 3 level", -40.0f, 6.0f},
    {"harmony.voices.3.levelDb", "Harmony voice 4 level", -40.0f, 6.0f},
    {"doubler.delayMs", "Doubler delay", 10.0f, 40.0f},
    {"doubler.detuneCents", "Doubler detune", 0.0f, 25.0f},
    {"doubler.width", "Doubler width", 0.0f, 1.0f},
    {"doubler.mix", "Doubler mix", 0.0f, 1.0f},
    {"tone.tiltDb", "Tone tilt", -6.0f, 6.0f},
    {"tone.presenceDb", "Tone presence", -6.0f, 6.0f},
    {"tone.warmthDb", "Tone warmth", -6.0f, 6.0f},
    {"enhance.exciter.amount", "Exciter amount", 0.0f, 1.0f},
    {"enhance.bass.amount", "Bass enhancer amount", 0.0f, 1.0f},
    {"eq.0.gain", "EQ band 1 gain", -18.0f, 18.0f},
    {"eq.1.gain", "EQ band 2 gain", -18.0f, 18.0f},
    {"eq.2.gain", "EQ band 3 gain", -18.0f, 18.0f},
    {"eq.3.gain", "EQ band 4 gain", -18.0f, 18.0f},
    {"eq.0.frequency", "EQ band 1 frequency", 20.0f, 20000.0f},
    {"eq.1.frequency", "EQ band 2 frequency", 20.0f, 20000.0f},
    {"eq.2.frequency", "EQ band 3 frequency", 20.0f, 20000.0f},
    {"eq.3.frequency", "EQ band 4 frequency", 20.0f, 20000.0f},
    {"deesser.amount", "De-esser amount", 0.0f, 1.0f},
    {"monitorFx.reverb.mix", "Wet monitor reverb", 0.0f, 1.0f},
    {"monitorFx.delay.mix", "Wet monitor delay", 0.0f, 1.0f},
}};

// The row whose path equals `path` exactly (no trimming, no prefix match).
constexpr std::optional<std::size_t> modulation_target_index(std::string_view path) {
    // "tune.speedMs" gives 19, while "eq.0" gives nothing, as it is only the start of a path. The
    // first row is 0, so a missing path needs the empty optional and cannot be told by a zero.
    for (std::size_t i = 0; i < MODULATION_TARGETS.size(); ++i)
        if (MODULATION_TARGETS[i].path == path) return i;
    return std::nullopt;
}

constexpr bool is_modulation_target(std::string_view path) {
    // Asks whether there is a row, not whether its number is non-zero, so voice.pitch.semitones at
    // row 0 counts.
    return modulation_target_index(path).has_value();
}

}  // namespace bnk::engine

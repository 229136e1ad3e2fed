/*
 * Holds the table of chain parameters and answers lookups by path. find_chain_param tries the path
 * as a plug-in parameter first, then scans the main table, then the macro and reference rows;
 * clamp_to_catalogue builds on it. The rows are constant and live as long as the program, so the
 * returned pointers stay valid and need no lock.
 */
#include "assistant/catalogue.hpp"

#include <algorithm>

#include "beacn/types.hpp"

namespace bnk::assistant {

namespace {

using K = ChainParamKind;
using W = std::string_view;

// The choice rows keep spans into these word lists rather than copies, so the lists must have
// static storage.
constexpr std::array<W, 12> kScales{"major",  "minor",      "harmonicMinor", "chromatic",
                                    "dorian", "phrygian",   "lydian",        "mixolydian",
                                    "locrian", "majorPentatonic", "minorPentatonic", "blues"};
constexpr std::array<W, 5> kHarmony{"third", "fifth", "thirdFifth", "octaveDown", "choir"};
constexpr std::array<W, 8> kPatternKinds{"arpUp", "arpDown", "arpUpDown", "trill",
                                         "trillDown", "fifths", "octaves", "steps"};
constexpr std::array<W, 4> kPatternRates{"1/4", "1/8", "1/16", "1/8t"};
constexpr std::array<W, 4> kCarriers{"follow", "note", "chord", "app"};
constexpr std::array<W, 3> kMusicSources{"manual", "followMusic", "midiClock"};
constexpr std::array<W, 5> kDivisions{"1/4", "1/8", "1/8d", "1/8t", "1/16"};
constexpr std::array<W, 3> kWetTo{"monitor", "record", "everything"};
constexpr std::array<W, 6> kMeterTargets{"podcastStereo", "podcastMono", "stream", "youtube", "apple", "custom"};

// After the range come slew per second and then the largest step, two floats that are easily
// swapped: gate.threshold has slew 2 and step 6.
constexpr ChainParam num(W path, W unit, float lo, float hi, float slew, float step, bool hw = false) {
    return ChainParam{path, unit, {}, lo, hi, slew, step, K::Number, hw};
}
constexpr ChainParam freq(W path, float lo, float hi, float slew, float step) {
    return ChainParam{path, "Hz", {}, lo, hi, slew, step, K::Frequency, false};
}
// A switch is a 0 to 1 range with no rounding, so clamping leaves 0.4 as 0.4.
constexpr ChainParam sw(W path) { return ChainParam{path, "", {}, 0, 1, 0, 1, K::Switch, false}; }
// The numeric range of a choice is 0 to 0, so clamp_to_catalogue turns any ordinary number for
// such a path into 0. The valid values are the words.
constexpr ChainParam choice(W path, std::span<const W> words) {
    return ChainParam{path, "", words, 0, 0, 0, 0, K::Choice, false};
}

}  // namespace

// The array size is fixed by kChainParamCount, so a new row needs that count raised. A count
// larger than the list would still compile and leave default rows with an empty path at the end.
// Keep min no greater than max in every row, because std::clamp requires it.
const std::array<ChainParam, kChainParamCount> CHAIN_PARAMS{{
    sw("gate.enabled"),
    num("gate.threshold", "dBFS", -90, -20, 2, 6),
    num("gate.range", "dB", -90, 0, 5, 12),
    num("gate.release", "ms", 5, 2000, 100, 200),
    sw("denoise.enabled"),
    num("denoise.strength", "", 0, 1, 0.1f, 0.3f),
    sw("hpf.enabled"),
    num("hpf.frequency", "Hz", 40, 200, 10, 40),
    num("gain.targetDb", "dBFS", -24, -12, 1, 3),
    num("gain.maxDb", "dB", 0, 36, 2, 6),
    num("gain.db", "dB", -24, 24, 1, 6),
    sw("compressor.enabled"),
    num("compressor.threshold", "dB", -50, -6, 1, 6),
    num("compressor.ratio", ":1", 1, 10, 0.5f, 2),
    num("compressor.attack", "ms", 0.5f, 100, 5, 20),
    num("compressor.release", "ms", 20, 1000, 50, 200),
    num("compressor.makeupGain", "dB", 0, 12, 1, 3),
    num("compressor.knee", "dB", 0, 24, 2, 6),
    sw("limiter.enabled"),
    num("limiter.ceiling", "dBTP", -6, -0.5f, 0.5f, 2),
    sw("deesser.enabled"),
    num("deesser.amount", "", 0, 0.9f, 0.1f, 0.3f),
    freq("deesser.frequency", 3000, 10000, 0, 0.5f),
    sw("eq.0.enabled"),
    freq("eq.0.frequency", 60, 400, 0, 1),
    num("eq.0.gain", "dB", -12, 12, 1, 3),
    num("eq.0.q", "", 0.3f, 5, 0.5f, 1),
    sw("eq.1.enabled"),
    freq("eq.1.frequency", 150, 2000, 0, 1),
    num("eq.1.gain", "dB", -12, 12, 1, 3),
    num("eq.1.q", "", 0.3f, 5, 0.5f, 1),
    sw("eq.2.enabled"),
    freq("eq.2.frequency", 1000, 8000, 0, 1),
    num("eq.2.gain", "dB", -12, 12, 1, 3),
    num("eq.2.q", "", 0.3f, 5, 0.5f, 1),
    sw("eq.3.enabled"),
    freq("eq.3.frequency", 3000, 16000, 0, 1),
    num("eq.3.gain", "dB", -12, 12, 1, 3),
    num("eq.3.q", "", 0.3f, 5, 0.5f, 1),
    num("mic.micGain", "step", 3, 20, 0.2f, 1, true),
    num("mic.suppressor.sensitivity", "dB", -120, -60, 1, 10, true),
    sw("tune.enabled"),
    num("tune.speedMs", "ms (0 = hard tune)", 0, 400, 0, 400),
    num("tune.humanize", "", 0, 1, 0, 1),
    num("tune.mix", "", 0, 1, 0, 1),
    sw("tune.formant"),
    num("music.key", "(whole number, 0 = C, 9 = A)", 0, 11, 0, 11),
    choice("music.scale", kScales),
    num("music.tempo", "BPM", 40, 240, 0, 200),
    sw("harmony.enabled"),
    choice("harmony.preset", kHarmony),
    sw("doubler.enabled"),
    num("doubler.mix", "", 0, 1, 0, 1),
    num("doubler.detuneCents", "cents", 0, 25, 0, 25),
    sw("tune.pattern.enabled"),
    choice("tune.pattern.kind", kPatternKinds),
    choice("tune.pattern.rate", kPatternRates),
    sw("voice.megaphone.enabled"),
    sw("voice.vocoder.enabled"),
    choice("voice.vocoder.carrier", kCarriers),
    choice("music.source", kMusicSources),
    sw("music.analyser.enabled"),
    sw("music.analyser.lockKey"),
    sw("voice.echo.enabled"),
    choice("voice.echo.division", kDivisions),
    num("voice.echo.feedback", "", 0, 0.9f, 0, 0.9f),
    num("voice.echo.mix", "", 0, 1, 0, 1),
    sw("monitorFx.enabled"),
    choice("monitorFx.wetTo", kWetTo),
    sw("monitorFx.reverb.enabled"),
    num("monitorFx.reverb.mix", "", 0, 1, 0, 1),
    num("monitorFx.reverb.decay", "s", 0.3f, 6, 0, 6),
    sw("monitorFx.delay.enabled"),
    choice("meters.target", kMeterTargets),
    num("tone.tiltDb", "dB (+ brighter)", -6, 6, 0, 6),
    num("tone.presenceDb", "dB", -6, 6, 0, 6),
    num("tone.warmthDb", "dB", -6, 6, 0, 6),
    sw("tone.match.enabled"),
    num("tone.match.amount", "", 0, 1, 0, 1),
    sw("enhance.exciter.enabled"),
    num("enhance.exciter.amount", "", 0, 1, 0, 1),
    freq("enhance.exciter.freqHz", 2000, 10000, 0, 2),
    sw("enhance.bass.enabled"),
    num("enhance.bass.amount", "", 0, 1, 0, 1),
    freq("enhance.bass.freqHz", 60, 250, 0, 2),
    num("gain.trimDb", "dB", -24, 24, 0, 6),
}};

namespace {

// One row stands for all plug-in parameters and one for all bypass switches. Their path is a
// pattern, so a caller that needs the real rack, key and id must parse its own path.
constexpr ChainParam kPluginParam = num("plugin.*", "", 0, 1, 0, 1);
constexpr ChainParam kPluginBypass = sw("plugin.*.bypass");
// These rows are found by find_chain_param but are not in CHAIN_PARAMS, so code that walks that
// table does not see them. The word list of reference.profile is empty, so the row cannot tell
// whether a profile name exists.
constexpr std::array<ChainParam, 7> kExtraRows{{
    num("macro.shape", "(-1 darker .. +1 brighter, 0 = as it was)", -1, 1, 0, 0.5f),
    num("macro.intensity", "(-1 gentler .. +1 more compressed / de-essed)", -1, 1, 0, 0.5f),
    num("macro.presence", "(-1 softer .. +1 clearer upper mids)", -1, 1, 0, 0.5f),
    num("macro.warmth", "(-1 leaner .. +1 warmer low mids)", -1, 1, 0, 0.5f),
    choice("reference.profile", {}),
    sw("reference.enabled"),
    num("reference.amount", "(match amount)", 0, 1, 0, 0.5f),
}};

}  // namespace

// Splits the path without copying it. "plugin.post.12.bypass" gives micPost, key 12 and bypass
// set; "plugin.mic.7.3" gives micPre, key 7 and id 3.
std::optional<PluginParamPath> parse_plugin_param_path(std::string_view path) {
    constexpr std::string_view prefix = "plugin.";
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    std::array<std::string_view, 3> pieces;
    // The first two pieces must end in a dot and the last must contain none, so both
    // "plugin.mic.7" and "plugin.mic.7.3.1" are refused.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        if (i < 2) {
            if (dot == std::string_view::npos) return std::nullopt;
            pieces[i] = rest.substr(0, dot);
            rest.remove_prefix(dot + 1);
        } else {
            if (dot != std::string_view::npos) return std::nullopt;
            pieces[i] = rest;
        }
    }
    PluginParamPath out;
    // The short names "mic" and "post" give the same rack values as the long ones, so paths
    // spelled either way compare equal once parsed.
    if (pieces[0] == "micPre" || pieces[0] == "mic") out.rack = PluginRack::micPre;
    else if (pieces[0] == "micPost" || pieces[0] == "post") out.rack = PluginRack::micPost;
    else if (pieces[0] == "speakers") out.rack = PluginRack::speakers;
    else return std::nullopt;
    auto key = beacn::parse_u32(pieces[1]);
    if (!key) return std::nullopt;
    out.key = *key;
    // The id stays 0 for a bypass path; the flag is what tells it from parameter 0.
    if (pieces[2] == "bypass") {
        out.bypass = true;
    } else {
        auto id = beacn::parse_u32(pieces[2]);
        if (!id) return std::nullopt;
        out.id = *id;
    }
    return out;
}

// A path that starts with "plugin." but does not parse falls through to the tables, matches no row
// there and yields nullptr.
const ChainParam* find_chain_param(std::string_view path) {
    if (parse_plugin_param_path(path))
        return path.size() >= 7 && path.ends_with(".bypass") ? &kPluginBypass : &kPluginParam;
    for (const auto& row : CHAIN_PARAMS)
        if (row.path == path) return &row;
    for (const auto& row : kExtraRows)
        if (row.path == path) return &row;
    return nullptr;
}

// For eq.0.gain, whose range is -12 to 12, 15 becomes 12 and -3 stays as it is. An unknown path
// gives the value back unchanged, so the result does not show that the path exists.
float clamp_to_catalogue(std::string_view path, float value) {
    const ChainParam* row = find_chain_param(path);
    if (!row) return value;
    return std::clamp(value, row->min, row->max);
}

}  // namespace bnk::assistant

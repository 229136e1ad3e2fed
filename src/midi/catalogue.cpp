/*
 * Builds the list of parameters a MIDI control can drive and answers questions about single paths
 * in it. The engine's modulation targets come first, with unit and group worked out from the path
 * text, and hand-written tables follow. A lookup rebuilds that list, searches it and falls back to
 * parsing a plug-in path. The catalogue answer serialises the same list and adds, for the mappable
 * commands, the names their argument can take, gathered from the modules and folders that hold
 * them. No state is kept between calls.
 */
#include "midi/catalogue.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "automation/obs/mod.hpp"
#include "compare/snapshots.hpp"
#include "device/files.hpp"
#include "engine/dsp/voice/presets.hpp"
#include "engine/output/modes.hpp"
#include "engine/params/params_targets.hpp"
#include "hotkeys/catalogue.hpp"
#include "midi/mod.hpp"
#include "mixer/mod.hpp"
#include "mixer/scenes/scenes.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"

namespace bnk::midi {

using nlohmann::json;

namespace {

struct Row {
    std::string_view path, label, group, unit;
    float min, max;
};

// These rows carry their own label, group and unit, so unit_of and group_of are not asked about
// them. The unit also picks the scale: a row marked "Hz", such as hpf.frequency over 20..400, is
// listed as logarithmic, the others as linear.
constexpr Row kExtra[] = {
    {"gain.trimDb", "Input trim", "Chain", "dB", -24, 24},
    {"gate.threshold", "Gate threshold", "Chain", "dB", -90, 0},
    {"denoise.userStrength", "Noise suppression", "Chain", "", 0, 1},
    {"hpf.frequency", "High-pass", "Chain", "Hz", 20, 400},
    {"compressor.threshold", "Compressor threshold", "Chain", "dB", -60, 0},
    {"compressor.ratio", "Compressor ratio", "Chain", ":1", 1, 20},
    {"compressor.makeupGain", "Compressor makeup", "Chain", "dB", 0, 24},
    {"limiter.ceiling", "Limiter ceiling", "Chain", "dB", -12, 0},
    {"sidetone.levelDb", "Hear myself level", "Chain", "dB", -40, 6},
    {"soundboard.micVolume", "Soundboard to the mic", "Chain", "x", 0, 2},
    {"soundboard.meVolume", "Soundboard to me", "Chain", "x", 0, 2},
    {"voice.ambience.levelDb", "Ambience level", "Voice", "dB", -60, 0},
    {"voice.reverb.decay", "Reverb decay", "Voice", "s", 0.1f, 10},
    {"voice.neural.pitch", "Neural voice pitch", "Voice", "st", -24, 24},
    {"voice.neural.indexRate", "Neural voice index rate", "Voice", "", 0, 1},
    {"harmony.voices.0.formant", "Harmony voice 1 formant", "Live Tune", "st", -12, 12},
    {"harmony.voices.1.formant", "Harmony voice 2 formant", "Live Tune", "st", -12, 12},
    {"harmony.voices.2.formant", "Harmony voice 3 formant", "Live Tune", "st", -12, 12},
    {"harmony.voices.3.formant", "Harmony voice 4 formant", "Live Tune", "st", -12, 12},
    {"music.tempo", "Session tempo", "Live Tune", "BPM", 40, 240},
    {"tone.match.amount", "Match EQ amount", "Assistant", "", 0, 1},
    {"enhance.exciter.freqHz", "Exciter frequency", "Chain", "Hz", 2000, 10000},
    {"enhance.bass.freqHz", "Bass enhancer frequency", "Chain", "Hz", 60, 250},
    {"monitorFx.reverb.decay", "Wet monitor decay", "Chain", "s", 0.3f, 6},
    {"monitorFx.delay.feedback", "Wet monitor feedback", "Chain", "", 0, 0.9f},
};

// Paths here lack the "speakers:" prefix, which is added when the list is built: chain.trimDb is
// learnt as speakers:chain.trimDb. These rows are listed as linear whatever their unit, so a row
// in Hz added here would not become logarithmic.
constexpr Row kSpeakers[] = {
    {"chain.trimDb", "Speakers trim", "Speakers", "dB", -24, 12},
    {"chain.footsteps.boostDb", "Footsteps boost", "Speakers", "dB", 0, 12},
    {"chain.clarity.presenceDb", "Voice clarity", "Speakers", "dB", 0, 9},
    {"chain.clarity.mudDb", "Mud cut", "Speakers", "dB", -12, 0},
    {"chain.stereo.width", "Stereo width", "Speakers", "%", 0, 200},
    {"chain.stereo.crossfeed", "Crossfeed", "Speakers", "", 0, 1},
    {"chain.leveler.targetLufs", "Leveler target", "Speakers", "LUFS", -40, -8},
    {"chain.limiter.ceiling", "Speakers limiter ceiling", "Speakers", "dB", -12, 0},
    {"unmask.depthDb", "Unmask depth", "Speakers", "dB", 1, 18},
};

// Derives the unit from the end of the path; the first match wins and case counts. A path ending
// in "Db" gives dB, while "gain.db" matches nothing, so that row is written out with its unit. An
// answer of "Hz" also makes the scale logarithmic.
std::string_view unit_of(std::string_view path) {
    const auto ends = [&](std::string_view s) { return path.ends_with(s); };
    if (ends("Hz") || ends("frequency")) return "Hz";
    if (ends("Db") || ends("gain") || ends("threshold")) return "dB";
    if (ends("Ms")) return "ms";
    if (ends("semitones") || ends("formant")) return "st";
    if (ends("Cents")) return "cents";
    return "";
}

// Goes by the first path segment, dot included, so a longer word that merely starts with "tone"
// does not match. An unknown prefix lands in "Chain".
std::string_view group_of(std::string_view path) {
    if (path.starts_with("voice.")) return "Voice";
    if (path.starts_with("tune.") || path.starts_with("harmony.") || path.starts_with("doubler.")) return "Live Tune";
    if (path.starts_with("tone.") || path.starts_with("enhance.")) return "Assistant";
    return "Chain";
}

// Reads a decimal number that must fill the whole text. Empty text, a sign, trailing characters
// and values beyond 32 bits give none: "12" is 12, while "12a", "-1" and "4294967296" are refused.
std::optional<std::uint32_t> whole(std::string_view s) {
    std::uint32_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops without an error at the first non-digit after a number, so the end pointer
    // has to be checked as well as the error code.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Turns the result of a listing call into a JSON array of the entries' names. A failed result or
// an exception gives an empty array, so one unreadable source leaves its command without names and
// does not fail the whole catalogue.
template <class List, class F>
json names_of(F&& list) {
    json out = json::array();
    try {
        auto r = list();
        if (r)
            for (const auto& e : *r) out.push_back(e.name);
    } catch (...) {
        return json::array();
    }
    return out;
}

}  // namespace

// The order matters to lookup_param_spec, which takes the first row with a matching path: an
// engine target wins over a hand-written row of the same path.
std::vector<ParamSpec> learnable_param_specs() {
    std::vector<ParamSpec> out;
    out.reserve(90);
    for (const auto& t : engine::MODULATION_TARGETS) {
        const auto unit = unit_of(t.path);
        out.push_back({std::string(t.path), std::string(t.label), std::string(group_of(t.path)), t.min, t.max,
                       unit == "Hz", std::string(unit)});
    }
    out.push_back({"gain.db", "Gain", "Chain", -24, 24, false, "dB"});
    for (const auto& r : kExtra)
        out.push_back({std::string(r.path), std::string(r.label), std::string(r.group), r.min, r.max, r.unit == "Hz",
                       std::string(r.unit)});
    for (const auto& r : kSpeakers)
        out.push_back({"speakers:" + std::string(r.path), std::string(r.label), "Speakers", r.min, r.max, false,
                       std::string(r.unit)});
    constexpr std::pair<std::string_view, std::string_view> kMixer[] = {
        {"game", "Game channel"}, {"chat", "Chat channel"}, {"media", "Media channel"}, {"aux", "Aux channel"}};
    for (const auto& [id, label] : kMixer)
        out.push_back({"mixer:" + std::string(id), std::string(label), "Mixer", 0, 1, false, ""});
    out.push_back({"mixer:chatMix", "ChatMix", "Mixer", -1, 1, false, ""});
    constexpr std::pair<std::string_view, std::string_view> kMacros[] = {
        {"shape", "Shape macro"}, {"intensity", "Intensity macro"}, {"presence", "Presence macro"}, {"warmth", "Warmth macro"}};
    for (const auto& [id, label] : kMacros)
        out.push_back({"macro:" + std::string(id), std::string(label), "Assistant", -1, 1, false, ""});
    return out;
}

// Splits what follows "plugin." at the dots and accepts exactly three parts. "plugin.mic.2.5"
// gives rack micPre, slot 2, parameter 5; "plugin.mic..5" also has three parts but fails on its
// empty slot. Only the form is checked, not whether the slot or parameter exists.
std::optional<PluginParamPath> parse_plugin_param_path(std::string_view path) {
    if (!path.starts_with("plugin.")) return std::nullopt;
    path.remove_prefix(7);
    std::vector<std::string_view> parts;
    while (true) {
        const auto dot = path.find('.');
        parts.push_back(path.substr(0, dot));
        if (dot == std::string_view::npos) break;
        path.remove_prefix(dot + 1);
    }
    if (parts.size() != 3) return std::nullopt;
    PluginParamPath p;
    if (parts[0] == "micPre" || parts[0] == "mic") p.rack = "micPre";
    else if (parts[0] == "micPost" || parts[0] == "post") p.rack = "micPost";
    else if (parts[0] == "speakers") p.rack = "speakers";
    else return std::nullopt;
    auto slot = whole(parts[1]);
    if (!slot) return std::nullopt;
    p.slot = *slot;
    // Leaving param unset is how the caller learns that the path means the bypass switch.
    if (parts[2] == "bypass") return p;
    auto param = whole(parts[2]);
    if (!param) return std::nullopt;
    p.param = *param;
    return p;
}

// Builds the full list on each call, so the matching row can be moved out of it, and a caller with
// many paths does better to fetch the list once. A bypass path gives none; a plug-in parameter
// gets its own path as label.
std::optional<ParamSpec> lookup_param_spec(std::string_view path) {
    for (auto& s : learnable_param_specs())
        if (s.path == path) return std::move(s);
    if (auto p = parse_plugin_param_path(path); p && p->param)
        return ParamSpec{std::string(path), std::string(path), "Plugins", 0, 1, false, ""};
    return std::nullopt;
}

json param_spec_value(const ParamSpec& s) {
    return {{"path", s.path},       {"label", s.label}, {"group", s.group}, {"min", f32_value(s.min)},
            {"max", f32_value(s.max)}, {"log", s.log},     {"unit", s.unit}};
}

json midi_targets_action(const std::shared_ptr<shell::App>& app) {
    json params = json::array();
    for (const auto& s : learnable_param_specs()) params.push_back(param_spec_value(s));
    // Plug-in parameters join here once plug-in hosting can list a plug-in's parameters.
    const auto data = settings::app_data_dir();
    json commands = json::array();
    for (const auto& row : MIDI_COMMANDS) {
        // Starts as an empty array, so a command that takes no names, or whose source is absent,
        // still carries a list.
        json names = json::array();
        const std::string_view c = row.command;
        if (c == "scene.apply") {
            if (auto mx = app ? app->try_state<mixer::MixerShared>() : nullptr)
                names = names_of<void>([&] { return mixer::list_scenes(mx->paths().scenes); });
        } else if (c == "snapshot.load") {
            names = names_of<void>([] { return compare::load_snapshots(); });
        } else if (c == "voice.load") {
            if (data) names = names_of<void>([&] { return engine::voice::list_voice_presets(*data / "voices"); });
        } else if (c == "profile.load") {
            if (data) names = names_of<void>([&] { return device::list_device_profiles(*data / "profiles"); });
        } else if (c == "output.mode.load") {
            if (data) names = names_of<void>([&] { return engine::output::list_output_modes(*data / "modes"); });
        } else if (c == "vmics.preset.apply") {
            names = json::array({"streamer", "twoCalls", "reset"});
        } else if (c == "obs.scene.set") {
            if (auto obs = app ? app->try_state<automation::obs::ObsClientState>() : nullptr)
                if (auto scenes = automation::obs::obs_scene_names(*obs)) names = *scenes;
        }
        commands.push_back({{"command", std::string(row.command)},
                            {"arg", std::string(row.arg_key)},
                            {"label", std::string(row.label)},
                            {"names", std::move(names)}});
    }
    return {{"params", std::move(params)},
            {"actions", hotkeys::serialize_action_info(hotkeys::list_hotkey_actions())},
            {"commands", std::move(commands)},
            {"modes", json::array({"press", "hold", "toggle"})}};
}

}  // namespace bnk::midi

#include "engine/params/params_file.hpp"

#include "log/log.hpp"
#include "engine/readers.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::settings {

template <>
struct JsonRecord<engine::EngineParams> {
    static engine::EngineParams defaults() { return engine::EngineParams::defaults(); }
    static nlohmann::json to_value(const engine::EngineParams& p) { return p.to_value(); }
    static Result<engine::EngineParams> read_value(const nlohmann::json& v) { return engine::read_engine_params_value(v); }
};

}  // namespace bnk::settings

namespace bnk::engine {

namespace {

constexpr std::string_view kTarget = "brannock_lib::engine";

// Rebuilt from the file path by path, in this order (harmony.preset is set last, by hand).
constexpr std::array<std::string_view, 98> kLoadPaths{
    "denoise.enabled", "denoise.strength", "denoise.model", "denoise.voiceProtect", "denoise.ceiling",
    "denoise.lock", "hpf.enabled", "hpf.frequency", "gate.enabled", "gate.threshold", "gate.attack",
    "gate.release", "gate.range", "gain.mode", "gain.db", "gain.targetDb", "gain.maxDb", "gain.trimDb",
    "compressor.enabled", "compressor.threshold", "compressor.ratio", "compressor.attack", "compressor.release",
    "compressor.makeupGain", "compressor.knee", "deesser.enabled", "deesser.frequency", "deesser.amount",
    "limiter.enabled", "limiter.ceiling", "limiter.release", "soundboard.micVolume", "soundboard.meVolume",
    "buffer.safetyMs", "buffer.autoTune", "sidetone.mode", "sidetone.levelDb", "sidetone.skipSlow",
    "sidetone.neural", "sidetone.deviceMode", "aec.mode", "aec.reference", "tune.enabled", "tune.tuner",
    "tune.speedMs", "tune.humanize", "tune.formant", "tune.mix", "music.key", "music.scale", "music.tempo",
    "music.analyser.enabled", "music.analyser.listen", "music.analyser.lockKey", "music.source",
    "tune.pattern.enabled", "tune.pattern.kind", "tune.pattern.rate", "harmony.enabled", "harmony.notes",
    "harmony.preset", "doubler.enabled", "doubler.copies", "doubler.delayMs", "doubler.detuneCents",
    "doubler.width", "doubler.mix", "monitorFx.enabled", "monitorFx.wetTo", "monitorFx.reverb.enabled",
    "monitorFx.reverb.mix", "monitorFx.reverb.decay", "monitorFx.reverb.preDelayMs", "monitorFx.reverb.size",
    "monitorFx.reverb.damping", "monitorFx.reverb.lowCutHz", "monitorFx.delay.enabled", "monitorFx.delay.division",
    "monitorFx.delay.timeMs", "monitorFx.delay.feedback", "monitorFx.delay.toneHz", "monitorFx.delay.mix",
    "meters.target", "meters.customLufs", "meters.truePeak", "meters.readout", "tone.tiltDb", "tone.presenceDb",
    "tone.warmthDb", "tone.match.enabled", "tone.match.amount", "tone.match.reference", "enhance.exciter.enabled",
    "enhance.exciter.amount", "enhance.exciter.freqHz", "enhance.bass.enabled", "enhance.bass.amount",
    "enhance.bass.freqHz"};

constexpr std::array<std::string_view, 7> kHarmonyVoiceFields{"enabled", "interval", "unit", "formant",
                                                              "pan",     "levelDb",  "humanize"};
constexpr std::array<std::string_view, 5> kEqFields{"enabled", "kind", "frequency", "gain", "q"};
constexpr std::array<std::string_view, 5> kCohostTop{"enabled", "align", "host.name", "host.weightDb", "host.voice"};
constexpr std::array<std::string_view, 8> kAutomixFields{"enabled",     "offAttenDb", "hostPriorityDb", "thresholdDb",
                                                         "lastMicHold", "bleedGate",  "bleedDb",        "correlate"};
constexpr std::array<std::string_view, 30> kMicFields{
    "enabled", "device", "name", "muted", "weightDb", "voice", "alignMs", "hpf.enabled", "hpf.frequency",
    "denoise.enabled", "denoise.strength", "gate.enabled", "gate.threshold", "gate.attack", "gate.release",
    "gate.range", "gain.mode", "gain.db", "gain.targetDb", "gain.maxDb", "compressor.enabled",
    "compressor.threshold", "compressor.ratio", "compressor.attack", "compressor.release", "compressor.makeupGain",
    "compressor.knee", "deesser.enabled", "deesser.frequency", "deesser.amount"};
constexpr std::array<std::string_view, 11> kSlotFields{"enabled", "kind",  "shape",    "rateHz",    "sync", "depth",
                                                       "target",  "glide", "attackMs", "releaseMs", "steps"};

// "/" and the path with every "." replaced by "/".
std::string pointer_of(std::string_view path) {
    std::string p = "/";
    for (char c : path) p += c == '.' ? '/' : c;
    return p;
}

const nlohmann::json* lookup(const nlohmann::json& tree, const std::string& pointer) {
    if (tree.is_null()) return nullptr;
    try {
        const nlohmann::json::json_pointer ptr(pointer);
        if (!tree.contains(ptr)) return nullptr;
        return &tree.at(ptr);
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
}

std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = path.find('.', start);
        out.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

nlohmann::json value_or_null(auto&& build) {
    try {
        return build();
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

std::optional<std::filesystem::path> engine_params_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "engine.json";
}

Status save_engine_params_to(const std::filesystem::path& path, const EngineParams& params) {
    std::string text;
    try {
        text = params.to_json_pretty();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return settings::write_json_text_atomically(path, text);
}

Status save_engine_params(const EngineParams& params) {
    auto path = engine_params_path();
    if (!path) return fail("No configuration directory available");
    return save_engine_params_to(*path, params);
}

EngineParams sanitize_engine_params(const EngineParams& read) {
    EngineParams r = read;
    EngineParams t = EngineParams::defaults();
    if (r.eq.size() != t.eq.size()) r.eq = t.eq;
    const nlohmann::json v = value_or_null([&] { return r.to_value(); });

    t.inputDevice = r.inputDevice;
    t.outputDevice = r.outputDevice;
    t.monitorDevice = r.monitorDevice;
    t.muted = r.muted;

    const auto apply = [&](const std::string& path) {
        if (const nlohmann::json* value = lookup(v, pointer_of(path))) (void)t.set_path(path, *value);
    };
    for (std::string_view path : kLoadPaths)
        if (path != "harmony.preset") apply(std::string(path));
    for (int i = 0; i < 4; ++i)
        for (std::string_view f : kHarmonyVoiceFields) apply("harmony.voices." + std::to_string(i) + "." + std::string(f));
    for (std::size_t j = 0; j < TONE_MATCH_BANDS; ++j) apply("tone.match.gains." + std::to_string(j));

    static constexpr std::string_view presets[] = {"third", "fifth", "thirdFifth", "octaveDown", "choir"};
    t.harmony.preset.reset();
    if (const nlohmann::json* preset = lookup(v, "/harmony/preset"); preset && preset->is_string()) {
        for (std::string_view name : presets)
            if (preset->get_ref<const std::string&>() == name) t.harmony.preset = std::string(name);
    }

    for (std::size_t b = 0; b < t.eq.size(); ++b)
        for (std::string_view f : kEqFields) apply("eq." + std::to_string(b) + "." + std::string(f));

    t.voice = r.voice;
    sanitize_voice(t.voice);

    // Co-host: leaf by leaf through the section's own patcher.
    {
        const nlohmann::json cv = value_or_null([&] { return params_cohost_to_value(r.cohost); });
        CohostSettings cd = default_params_cohost();
        const auto apply_cohost = [&](const std::string& sub) {
            const nlohmann::json* value = lookup(cv, pointer_of(sub));
            if (!value) return;
            const std::string full = "cohost." + sub;
            auto segments = split(full);
            segments.erase(segments.begin());
            (void)apply_cohost_params(cd, full, segments, *value);
        };
        for (std::string_view f : kCohostTop) apply_cohost(std::string(f));
        for (std::string_view f : kAutomixFields) apply_cohost("automix." + std::string(f));
        for (int n = 1; n <= 4; ++n) {
            for (std::string_view f : kMicFields) {
                const std::string full = "cohost.mics." + std::to_string(n) + "." + std::string(f);
                const std::string ptr = "/mics/" + std::to_string(n - 1) + "/" + pointer_of(f).substr(1);
                if (const nlohmann::json* value = lookup(cv, ptr)) {
                    auto segments = split(full);
                    segments.erase(segments.begin());
                    (void)apply_cohost_params(cd, full, segments, *value);
                }
            }
            for (int b = 0; b < 4; ++b) {
                for (std::string_view f : kEqFields) {
                    const std::string full =
                        "cohost.mics." + std::to_string(n) + ".eq." + std::to_string(b) + "." + std::string(f);
                    const std::string ptr =
                        "/mics/" + std::to_string(n - 1) + "/eq/" + std::to_string(b) + "/" + std::string(f);
                    if (const nlohmann::json* value = lookup(cv, ptr)) {
                        auto segments = split(full);
                        segments.erase(segments.begin());
                        (void)apply_cohost_params(cd, full, segments, *value);
                    }
                }
            }
        }
        t.cohost = std::move(cd);
    }

    // Modulators: slot by slot through the section's own patcher.
    {
        const nlohmann::json mv = value_or_null([&] { return params_modulators_to_value(r.modulators); });
        Modulators md = default_params_modulators();
        if (mv.is_object() && mv.contains("enabled")) {
            const std::string_view seg[] = {"enabled"};
            (void)apply_modulators_path(md, "modulators.enabled", seg, mv.at("enabled"));
        }
        for (std::size_t i = 0; i < MODULATOR_SLOTS; ++i) {
            const std::string index = std::to_string(i);
            for (std::string_view f : kSlotFields) {
                const nlohmann::json* value = lookup(mv, "/slots/" + index + "/" + std::string(f));
                if (!value) continue;
                const std::string full = "modulators.slots." + index + "." + std::string(f);
                const std::string_view seg[] = {"slots", index, f};
                (void)apply_modulators_path(md, full, seg, *value);
            }
        }
        t.modulators = std::move(md);
    }
    return t;
}

Result<EngineParams> read_engine_params_lenient(std::string_view text) {
    auto read = settings::read_lenient<EngineParams>(text);
    if (!read) return fail(read.error());
    return std::move(read->record);
}

std::optional<EngineParams> load_engine_params_from(const std::filesystem::path& path) {
    std::optional<std::string> text = settings::detail::read_module_file(path);
    if (!text) return std::nullopt;
    Result<settings::Lenient<EngineParams>> read = settings::read_lenient<EngineParams>(*text);
    if (!read) {
        log::warn(kTarget, "engine: ignoring unreadable {}: {}{}", settings::path_text(path), read.error(),
                  settings::keep_unusable_file(path));
        return std::nullopt;
    }
    if (!read->dropped.empty()) {
        std::string names;
        for (const std::string& n : read->dropped) {
            if (!names.empty()) names += ", ";
            names += n;
        }
        log::warn(kTarget, "engine: dropped unreadable entries in {}: {}{}", settings::path_text(path), names,
                  settings::keep_unusable_file(path));
    }
    settings::keep_unknown_entries(path, read->unknown);
    EngineParams t = sanitize_engine_params(read->record);
    log::info(kTarget, "engine: loaded {}", settings::path_text(path));
    return t;
}

std::optional<EngineParams> load_engine_params() {
    auto path = engine_params_path();
    if (!path) return std::nullopt;
    return load_engine_params_from(*path);
}

}  // namespace bnk::engine

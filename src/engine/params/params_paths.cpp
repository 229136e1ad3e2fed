// Dotted-path patching of EngineParams: the single place that knows every path, its value
// kind, range, names and refusal sentence. Values are checked before anything is stored.
#include "engine/params/params.hpp"
#include "engine/params/params_detail.hpp"
#include "engine/params/params_targets.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace bnk::engine {

using nlohmann::json;
using namespace detail;

namespace {

using Path = std::string_view;
using Seg = std::string_view;

// ---- sections shared with the co-host strips -----------------------------------------

Status patch_hpf(Hpf& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "frequency") return assign(read_f32(p, v, 20, 400), s.frequency);
    return unknown(p);
}

Status patch_gate(Gate& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "threshold") return assign(read_f32(p, v, -90, 0), s.threshold);
    if (f == "attack") return assign(read_f32(p, v, 0.1f, 100), s.attack);
    if (f == "release") return assign(read_f32(p, v, 5, 2000), s.release);
    if (f == "range") return assign(read_f32(p, v, -90, 0), s.range);
    return unknown(p);
}

Status patch_gain(Gain& s, Seg f, Path p, const json& v) {
    if (f == "mode") return assign(read_enum(p, v, {"manual", "auto"}), s.mode);
    if (f == "db") return assign(read_f32(p, v, -24, 24), s.db);
    if (f == "targetDb") return assign(read_f32(p, v, -30, -10), s.targetDb);
    if (f == "maxDb") return assign(read_f32(p, v, 0, 36), s.maxDb);
    if (f == "trimDb") return assign(read_f32(p, v, -24, 24), s.trimDb);
    return unknown(p);
}

Status patch_eq_band(EqBand& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "kind")
        return assign(read_enum(p, v, {"bell", "lowShelf", "highShelf", "lowPass", "highPass", "notch"}), s.kind);
    if (f == "frequency") return assign(read_f32(p, v, 20, 20000), s.frequency);
    if (f == "gain") return assign(read_f32(p, v, -18, 18), s.gain);
    if (f == "q") return assign(read_f32(p, v, 0.1f, 10), s.q);
    return unknown(p);
}

Status patch_comp(Comp& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "threshold") return assign(read_f32(p, v, -60, 0), s.threshold);
    if (f == "ratio") return assign(read_f32(p, v, 1, 20), s.ratio);
    if (f == "attack") return assign(read_f32(p, v, 0.1f, 200), s.attack);
    if (f == "release") return assign(read_f32(p, v, 5, 2000), s.release);
    if (f == "makeupGain") return assign(read_f32(p, v, 0, 24), s.makeupGain);
    if (f == "knee") return assign(read_f32(p, v, 0, 24), s.knee);
    return unknown(p);
}

Status patch_deesser(DeEss& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "frequency") return assign(read_f32(p, v, 2000, 12000), s.frequency);
    if (f == "amount") return assign(read_f32(p, v, 0, 1), s.amount);
    return unknown(p);
}

// ---- the other sections ------------------------------------------------------------

Status patch_denoise(Denoise& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "strength") return assign(read_f32(p, v, 0, 1), s.strength);
    if (f == "model") {
        auto m = read_enum(p, v, {"rnnoise", "deepfilter"});
        if (!m) return std::unexpected(std::move(m.error()));
        if (*m == "deepfilter")
            return fail("DeepFilterNet is not compiled into this build (build feature \"deepfilter\")");
        s.model = std::move(*m);
        return {};
    }
    if (f == "voiceProtect") return assign(read_bool(p, v), s.voiceProtect);
    if (f == "ceiling") return assign(read_f32(p, v, 0, 1), s.ceiling);
    if (f == "lock") return assign(read_bool(p, v), s.lock);
    if (f == "userStrength") {
        auto x = read_f32(p, v, 0, 1);
        if (!x) return std::unexpected(std::move(x.error()));
        s.strength = *x;
        s.ceiling = *x;
        return {};
    }
    return unknown(p);
}

Status patch_limiter(Limiter& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "ceiling") return assign(read_f32(p, v, -12, 0), s.ceiling);
    if (f == "release") return assign(read_f32(p, v, 1, 500), s.release);
    return unknown(p);
}

Status patch_voice_top(Voice& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "pushToVoice") return assign(read_bool(p, v), s.pushToVoice);
    if (f == "preset") return assign(read_file_name(p, v, 80), s.preset);
    if (f == "held") return assign(read_bool(p, v), s.held);
    return unknown(p);
}

Status patch_voice_effect(Voice& s, Seg effect, Seg f, Path p, const json& v) {
    if (effect == "pitch") {
        auto& e = s.pitch;
        if (f == "enabled") return assign(read_bool(p, v), e.enabled);
        if (f == "semitones") return assign(read_f32(p, v, -12, 12), e.semitones);
        if (f == "formant") return assign(read_f32(p, v, -12, 12), e.formant);
    } else if (effect == "robot") {
        auto& e = s.robot;
        if (f == "enabled") return assign(read_bool(p, v), e.enabled);
        if (f == "carrierHz") return assign(read_f32(p, v, 10, 2000), e.carrierHz);
        if (f == "mix") return assign(read_f32(p, v, 0, 1), e.mix);
    } else if (effect == "radio") {
        auto& e = s.radio;
        if (f == "enabled") return assign(read_bool(p, v), e.enabled);
        if (f == "lowHz") return assign(read_f32(p, v, 50, 2000), e.lowHz);
        if (f == "highHz") return assign(read_f32(p, v, 1000, 12000), e.highHz);
        if (f == "driveDb") return assign(read_f32(p, v, 0, 36), e.driveDb);
        if (f == "mix") return assign(read_f32(p, v, 0, 1), e.mix);
    } else if (effect == "reverb") {
        auto& e = s.reverb;
        if (f == "enabled") return assign(read_bool(p, v), e.enabled);
        if (f == "roomSize") return assign(read_f32(p, v, 0, 1), e.roomSize);
        if (f == "decay") return assign(read_f32(p, v, 0.1f, 10), e.decay);
        if (f == "damping") return assign(read_f32(p, v, 0, 1), e.damping);
        if (f == "wet") return assign(read_f32(p, v, 0, 1), e.wet);
    } else if (effect == "ambience") {
        auto& e = s.ambience;
        if (f == "enabled") return assign(read_bool(p, v), e.enabled);
        if (f == "file") return assign(read_file_name(p, v, 255), e.file);
        if (f == "levelDb") return assign(read_f32(p, v, -60, 0), e.levelDb);
    } else if (effect == "neural") {
        auto& e = s.neural;
        if (f == "enabled") return assign(read_bool(p, v), e.enabled);
        if (f == "model") return assign(read_file_name(p, v, 255), e.model);
        if (f == "provider") return assign(read_enum(p, v, {"cpu", "directml"}), e.provider);
        if (f == "pitch") return assign(read_f32(p, v, -24, 24), e.pitch);
        if (f == "chunkMs") return assign(read_ms10(p, v, 40, 500), e.chunkMs);
        if (f == "extraMs") return assign(read_ms10(p, v, 0, 3000), e.extraMs);
        if (f == "crossfadeMs") return assign(read_ms10(p, v, 10, 200), e.crossfadeMs);
        if (f == "indexRate") return assign(read_f32(p, v, 0, 1), e.indexRate);
        if (f == "standin") return assign(read_bool(p, v), e.standin);
    } else if (effect == "megaphone") {
        auto& e = s.megaphone;
        if (f == "enabled") return assign(read_bool(p, v), e.enabled);
        if (f == "driveDb") return assign(read_f32(p, v, 0, 36), e.driveDb);
        if (f == "room") return assign(read_f32(p, v, 0, 1), e.room);
        if (f == "mix") return assign(read_f32(p, v, 0, 1), e.mix);
    } else if (effect == "vocoder") {
        auto& e = s.vocoder;
        if (f == "enabled") return assign(read_bool(p, v), e.enabled);
        if (f == "carrier") return assign(read_enum(p, v, {"follow", "note", "chord", "app"}), e.carrier);
        if (f == "wave") return assign(read_enum(p, v, {"saw", "supersaw"}), e.wave);
        if (f == "octave") return assign(read_whole(p, v, -2, 1), e.octave);
        if (f == "noise") return assign(read_f32(p, v, 0, 1), e.noise);
        if (f == "mix") return assign(read_f32(p, v, 0, 1), e.mix);
    } else if (effect == "echo") {
        auto& e = s.echo;
        if (f == "enabled") return assign(read_bool(p, v), e.enabled);
        if (f == "division") return assign(read_enum(p, v, {"1/4", "1/8", "1/8d", "1/8t", "1/16"}), e.division);
        if (f == "feedback") return assign(read_f32(p, v, 0, 0.9f), e.feedback);
        if (f == "toneHz") return assign(read_f32(p, v, 500, 12000), e.toneHz);
        if (f == "mix") return assign(read_f32(p, v, 0, 1), e.mix);
    }
    return unknown(p);
}

Status patch_soundboard(SoundboardParams& s, Seg f, Path p, const json& v) {
    if (f == "micVolume") return assign(read_f32(p, v, 0, 2), s.micVolume);
    if (f == "meVolume") return assign(read_f32(p, v, 0, 2), s.meVolume);
    return unknown(p);
}

Status patch_buffer(BufferParams& s, Seg f, Path p, const json& v) {
    if (f == "safetyMs") return assign(read_ms10(p, v, 0, 40), s.safetyMs);
    if (f == "autoTune") return assign(read_bool(p, v), s.autoTune);
    return unknown(p);
}

Status patch_sidetone(Sidetone& s, Seg f, Path p, const json& v) {
    if (f == "mode") return assign(read_enum(p, v, {"off", "raw", "processed"}), s.mode);
    if (f == "levelDb") return assign(read_f32(p, v, -40, 6), s.levelDb);
    if (f == "skipSlow") return assign(read_bool(p, v), s.skipSlow);
    if (f == "neural") return assign(read_enum(p, v, {"neural", "approx"}), s.neural);
    if (f == "deviceMode") return assign(read_enum(p, v, {"shared", "lowLatency", "exclusive"}), s.deviceMode);
    return unknown(p);
}

Status patch_aec(AecSettings& s, Seg f, Path p, const json& v) {
    if (f == "mode") return assign(read_enum(p, v, {"off", "on", "auto"}), s.mode);
    if (f == "reference") return assign(read_device(p, v), s.reference);
    return unknown(p);
}

Status patch_tune(Tune& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "tuner") return assign(read_bool(p, v), s.tuner);
    if (f == "speedMs") return assign(read_f32(p, v, 0, 400), s.speedMs);
    if (f == "humanize") return assign(read_f32(p, v, 0, 1), s.humanize);
    if (f == "formant") return assign(read_bool(p, v), s.formant);
    if (f == "mix") return assign(read_f32(p, v, 0, 1), s.mix);
    if (f == "hard") return assign(read_bool(p, v), s.hard);
    if (f == "midiTarget") {
        auto n = read_whole(p, v, -1, 127);
        if (!n) return std::unexpected(std::move(n.error()));
        s.midiTarget = static_cast<std::int16_t>(*n);
        return {};
    }
    if (f == "vibratoCents") return assign(read_f32(p, v, 0, 100), s.vibratoCents);
    return unknown(p);
}

Status patch_tune_pattern(TunePattern& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "kind")
        return assign(
            read_enum(p, v, {"arpUp", "arpDown", "arpUpDown", "trill", "trillDown", "fifths", "octaves", "steps"}),
            s.kind);
    if (f == "rate") return assign(read_enum(p, v, {"1/4", "1/8", "1/16", "1/8t"}), s.rate);
    return unknown(p);
}

Status patch_music(MusicContext& s, Seg f, Path p, const json& v) {
    if (f == "key") return assign(parse_music_key(p, v), s.key);
    if (f == "scale")
        return assign(read_enum(p, v,
                                {"major", "minor", "harmonicMinor", "chromatic", "dorian", "phrygian", "lydian",
                                 "mixolydian", "locrian", "majorPentatonic", "minorPentatonic", "blues"}),
                      s.scale);
    if (f == "tempo") return assign(read_f32(p, v, 40, 240), s.tempo);
    if (f == "source") {
        auto src = read_enum(p, v, {"manual", "followMusic", "midiClock"});
        if (!src) return std::unexpected(std::move(src.error()));
        // Following the music needs the analyser running.
        if (*src == "followMusic") s.analyser.enabled = true;
        s.source = std::move(*src);
        return {};
    }
    return unknown(p);
}

Status patch_analyser(MusicContext& s, Seg f, Path p, const json& v) {
    if (f == "enabled") {
        auto on = read_bool(p, v);
        if (!on) return std::unexpected(std::move(on.error()));
        s.analyser.enabled = *on;
        if (!*on && s.source == "followMusic") s.source = "manual";
        return {};
    }
    if (f == "listen") return assign(parse_music_listen(p, v), s.analyser.listen);
    if (f == "lockKey") return assign(read_bool(p, v), s.analyser.lockKey);
    return unknown(p);
}

Status patch_harmony_voice(HarmonyVoice& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "interval") return assign(read_whole(p, v, -24, 24), s.interval);
    if (f == "unit") return assign(read_enum(p, v, {"degrees", "semitones"}), s.unit);
    if (f == "formant") return assign(read_f32(p, v, -12, 12), s.formant);
    if (f == "pan") return assign(read_f32(p, v, -1, 1), s.pan);
    if (f == "levelDb") return assign(read_f32(p, v, -40, 6), s.levelDb);
    if (f == "humanize") return assign(read_f32(p, v, 0, 1), s.humanize);
    return unknown(p);
}

Status patch_harmony(Harmony& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "notes") return assign(read_enum(p, v, {"scale", "midi"}), s.notes);
    if (f == "preset") {
        if (v.is_null()) {
            s.preset.reset();
            return {};
        }
        auto name = read_enum(p, v, {"third", "fifth", "thirdFifth", "octaveDown", "choir"});
        if (!name) return std::unexpected(std::move(name.error()));
        s.voices = *harmony_preset_voices(*name);
        s.preset = std::move(*name);
        return {};
    }
    if (f == "held") return assign(read_bool(p, v), s.held);
    if (f == "midiNotes") {
        if (!v.is_array() || v.size() != 4) return fail(fmt::format("{} needs four notes (0..127 or null)", p));
        std::array<std::int16_t, 4> notes{};
        for (std::size_t i = 0; i < 4; ++i) {
            if (v[i].is_null()) {
                notes[i] = -1;
                continue;
            }
            auto n = read_whole(p, v[i], -1, 127);
            if (!n) return std::unexpected(std::move(n.error()));
            notes[i] = static_cast<std::int16_t>(*n);
        }
        s.midiNotes = notes;
        return {};
    }
    if (f == "midiLevels") {
        auto refuse = [&] { return fail(fmt::format("{} needs four levels (0..1)", p)); };
        if (!v.is_array() || v.size() != 4) return refuse();
        std::array<float, 4> levels{};
        for (std::size_t i = 0; i < 4; ++i) {
            auto x = read_f32(p, v[i], 0, 1);
            if (!x) return refuse();
            levels[i] = *x;
        }
        s.midiLevels = levels;
        return {};
    }
    return unknown(p);
}

Status patch_doubler(Doubler& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "copies") {
        auto n = read_whole(p, v, 2, 3);
        if (!n) return std::unexpected(std::move(n.error()));
        s.copies = static_cast<std::uint8_t>(*n);
        return {};
    }
    if (f == "delayMs") return assign(read_f32(p, v, 10, 40), s.delayMs);
    if (f == "detuneCents") return assign(read_f32(p, v, 0, 25), s.detuneCents);
    if (f == "width") return assign(read_f32(p, v, 0, 1), s.width);
    if (f == "mix") return assign(read_f32(p, v, 0, 1), s.mix);
    return unknown(p);
}

Status patch_monitor_reverb(MonitorReverb& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "mix") return assign(read_f32(p, v, 0, 1), s.mix);
    if (f == "decay") return assign(read_f32(p, v, 0.3f, 6), s.decay);
    if (f == "preDelayMs") return assign(read_f32(p, v, 0, 150), s.preDelayMs);
    if (f == "size") return assign(read_f32(p, v, 0, 1), s.size);
    if (f == "damping") return assign(read_f32(p, v, 0, 1), s.damping);
    if (f == "lowCutHz") return assign(read_f32(p, v, 20, 600), s.lowCutHz);
    return unknown(p);
}

Status patch_monitor_delay(MonitorDelay& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "division")
        return assign(read_enum(p, v, {"free", "1/4", "1/8", "1/8d", "1/8t", "1/16"}), s.division);
    if (f == "timeMs") return assign(read_f32(p, v, 20, 1000), s.timeMs);
    if (f == "feedback") return assign(read_f32(p, v, 0, 0.9f), s.feedback);
    if (f == "toneHz") return assign(read_f32(p, v, 500, 12000), s.toneHz);
    if (f == "mix") return assign(read_f32(p, v, 0, 1), s.mix);
    return unknown(p);
}

Status patch_monitor_fx(MonitorFx& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "wetTo") return assign(read_enum(p, v, {"monitor", "record", "everything"}), s.wetTo);
    return unknown(p);
}

Status patch_meters(MeterSettings& s, Seg f, Path p, const json& v) {
    if (f == "target")
        return assign(read_enum(p, v, {"podcastStereo", "podcastMono", "stream", "youtube", "apple", "custom"}),
                      s.target);
    if (f == "customLufs") return assign(read_f32(p, v, -30, -5), s.customLufs);
    if (f == "truePeak") return assign(read_f32(p, v, -6, 0), s.truePeak);
    if (f == "readout") return assign(read_enum(p, v, {"micRaw", "micOut", "speakers", "recorder"}), s.readout);
    return unknown(p);
}

Status patch_tone(Tone& s, Seg f, Path p, const json& v) {
    if (f == "tiltDb") return assign(read_f32(p, v, -6, 6), s.tiltDb);
    if (f == "presenceDb") return assign(read_f32(p, v, -6, 6), s.presenceDb);
    if (f == "warmthDb") return assign(read_f32(p, v, -6, 6), s.warmthDb);
    return unknown(p);
}

Status patch_tone_match(ToneMatch& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "amount") return assign(read_f32(p, v, 0, 1), s.amount);
    if (f == "reference") return assign(read_file_name(p, v, 80), s.reference);
    if (f == "gains") {
        auto refuse = [&] { return fail(fmt::format("{} needs {} numbers", p, TONE_MATCH_BANDS)); };
        if (!v.is_array() || v.size() != TONE_MATCH_BANDS) return refuse();
        std::vector<float> gains;
        gains.reserve(TONE_MATCH_BANDS);
        for (const auto& e : v) {
            if (!e.is_number()) return refuse();
            auto x = read_f32(p, e, -6, 6);
            if (!x) return std::unexpected(std::move(x.error()));
            gains.push_back(*x);
        }
        s.gains = std::move(gains);
        return {};
    }
    return unknown(p);
}

Status patch_enhance_band(EnhanceBand& s, bool exciter, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "amount") return assign(read_f32(p, v, 0, 1), s.amount);
    if (f == "freqHz") {
        if (exciter) return assign(read_f32(p, v, 2000, 10000), s.freqHz);
        return assign(read_f32(p, v, 60, 250), s.freqHz);
    }
    return unknown(p);
}

Status patch_mod_slot(ModSlot& s, Seg f, Path p, const json& v) {
    if (f == "enabled") return assign(read_bool(p, v), s.enabled);
    if (f == "kind") return assign(read_enum(p, v, {"lfo", "envelope", "step"}), s.kind);
    if (f == "shape")
        return assign(read_enum(p, v, {"sine", "triangle", "square", "sawUp", "sawDown", "random"}), s.shape);
    if (f == "rateHz") return assign(read_slot_f32(p, v, 0.01f, 20), s.rateHz);
    if (f == "sync")
        return assign(read_enum(p, v,
                                {"free", "4/1", "2/1", "1/1", "1/2", "1/4", "1/8", "1/16", "1/2t", "1/4t", "1/8t",
                                 "1/8d"}),
                      s.sync);
    if (f == "depth") return assign(read_slot_f32(p, v, -1, 1), s.depth);
    if (f == "target") {
        if (v.is_null()) {
            s.target.reset();
            return {};
        }
        if (!v.is_string()) return fail(fmt::format("{} needs an engine path or null", p));
        const auto& t = v.get_ref<const std::string&>();
        if (!is_modulation_target(t))
            return fail(fmt::format("{}: \"{}\" cannot be modulated (see modulators.state's targets)", p, t));
        s.target = t;
        return {};
    }
    if (f == "steps") {
        auto refuse = [&] { return fail(fmt::format("{} needs 1 to {} numbers (0..1)", p, MODULATOR_MAX_STEPS)); };
        if (!v.is_array() || v.empty() || v.size() > MODULATOR_MAX_STEPS) return refuse();
        std::vector<float> steps;
        steps.reserve(v.size());
        for (const auto& e : v) {
            auto x = read_slot_f32(p, e, 0, 1);
            if (!x) return refuse();
            steps.push_back(*x);
        }
        s.steps = std::move(steps);
        return {};
    }
    if (f == "glide") return assign(read_slot_f32(p, v, 0, 1), s.glide);
    if (f == "attackMs") return assign(read_slot_f32(p, v, 0, 1000), s.attackMs);
    if (f == "releaseMs") return assign(read_slot_f32(p, v, 1, 5000), s.releaseMs);
    return unknown(p);
}

// ---- dispatch by segment count -----------------------------------------------------------

Status set_top(EngineParams& r, Seg f, Path p, const json& v) {
    if (f == "inputDevice") return assign(read_device(p, v), r.inputDevice);
    if (f == "outputDevice") return assign(read_device(p, v), r.outputDevice);
    if (f == "monitorDevice") return assign(read_device(p, v), r.monitorDevice);
    if (f == "muted") return assign(read_bool(p, v), r.muted);
    if (f == "bypass") return assign(read_bool(p, v), r.bypass);
    if (f == "monitorRaw") return assign(read_bool(p, v), r.monitorRaw);
    return unknown(p);
}

Status set_two(EngineParams& r, Seg sec, Seg f, Path p, const json& v) {
    if (sec == "denoise") return patch_denoise(r.denoise, f, p, v);
    if (sec == "hpf") return patch_hpf(r.hpf, f, p, v);
    if (sec == "gate") return patch_gate(r.gate, f, p, v);
    if (sec == "gain") return patch_gain(r.gain, f, p, v);
    if (sec == "compressor") return patch_comp(r.compressor, f, p, v);
    if (sec == "deesser") return patch_deesser(r.deesser, f, p, v);
    if (sec == "limiter") return patch_limiter(r.limiter, f, p, v);
    if (sec == "voice") return patch_voice_top(r.voice, f, p, v);
    if (sec == "soundboard") return patch_soundboard(r.soundboard, f, p, v);
    if (sec == "buffer") return patch_buffer(r.buffer, f, p, v);
    if (sec == "sidetone") return patch_sidetone(r.sidetone, f, p, v);
    if (sec == "aec") return patch_aec(r.aec, f, p, v);
    if (sec == "tune") return patch_tune(r.tune, f, p, v);
    if (sec == "music") return patch_music(r.music, f, p, v);
    if (sec == "harmony") return patch_harmony(r.harmony, f, p, v);
    if (sec == "doubler") return patch_doubler(r.doubler, f, p, v);
    if (sec == "monitorFx") return patch_monitor_fx(r.monitorFx, f, p, v);
    if (sec == "meters") return patch_meters(r.meters, f, p, v);
    if (sec == "tone") return patch_tone(r.tone, f, p, v);
    return unknown(p);
}

Status set_three(EngineParams& r, std::span<const Seg> s, Path p, const json& v) {
    const Seg sec = s[0], mid = s[1], f = s[2];
    if (sec == "voice") return patch_voice_effect(r.voice, mid, f, p, v);
    if (sec == "eq") {
        const auto n = parse_param_index(mid);
        if (!n) return fail(fmt::format("{}: bad band index", p));
        if (*n >= r.eq.size()) return fail(fmt::format("{}: no EQ band {}", p, *n));
        return patch_eq_band(r.eq[*n], f, p, v);
    }
    if (sec == "tune" && mid == "pattern") return patch_tune_pattern(r.tune.pattern, f, p, v);
    if (sec == "tone" && mid == "match") return patch_tone_match(r.tone.match, f, p, v);
    if (sec == "enhance" && mid == "exciter") return patch_enhance_band(r.enhance.exciter, true, f, p, v);
    if (sec == "enhance" && mid == "bass") return patch_enhance_band(r.enhance.bass, false, f, p, v);
    if (sec == "monitorFx" && mid == "reverb") return patch_monitor_reverb(r.monitorFx.reverb, f, p, v);
    if (sec == "monitorFx" && mid == "delay") return patch_monitor_delay(r.monitorFx.delay, f, p, v);
    if (sec == "music" && mid == "analyser") return patch_analyser(r.music, f, p, v);
    return unknown(p);
}

Status set_four(EngineParams& r, std::span<const Seg> s, Path p, const json& v) {
    if (s[0] == "tone" && s[1] == "match" && s[2] == "gains") {
        const auto n = parse_param_index(s[3]);
        if (!n) return fail(fmt::format("{}: bad section index", p));
        auto& gains = r.tone.match.gains;
        if (gains.size() != TONE_MATCH_BANDS) gains.assign(TONE_MATCH_BANDS, 0.0f);
        if (*n >= TONE_MATCH_BANDS) return fail(fmt::format("{}: no section {} (0..12)", p, *n));
        return assign(read_f32(p, v, -6, 6), gains[*n]);
    }
    if (s[0] == "harmony" && s[1] == "voices") {
        const auto n = parse_param_index(s[2]);
        if (!n) return fail(fmt::format("{}: bad voice index", p));
        auto& voices = r.harmony.voices;
        if (*n >= voices.size()) return fail(fmt::format("{}: no harmony voice {} (0..3)", p, *n));
        HarmonyVoice changed = voices[*n];
        if (auto st = patch_harmony_voice(changed, s[3], p, v); !st) return st;
        // A hand-edited voice no longer matches the preset it came from.
        if (!(changed == voices[*n])) r.harmony.preset.reset();
        voices[*n] = std::move(changed);
        return {};
    }
    return unknown(p);
}

}  // namespace

std::optional<std::uint64_t> parse_param_index(std::string_view seg) {
    if (!seg.empty() && seg.front() == '+') seg.remove_prefix(1);
    if (seg.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : seg) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

Result<std::uint8_t> parse_music_key(std::string_view path, const json& v) {
    auto refuse = [&] {
        return fail(fmt::format("{} must be 0..11 (0 = C) or a note name such as \"A\", \"C#\" or \"Bb\"", path));
    };
    if (v.is_number_unsigned() || v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n <= 11) return static_cast<std::uint8_t>(n);
        } else {
            const auto n = v.get<std::int64_t>();
            if (n >= 0 && n <= 11) return static_cast<std::uint8_t>(n);
        }
        return refuse();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d >= 0 && d <= 11 && std::trunc(d) == d) return static_cast<std::uint8_t>(d);
        return refuse();
    }
    if (!v.is_string()) return refuse();
    std::string_view t = trim_unicode(v.get_ref<const std::string&>());
    if (t.empty()) return refuse();
    // Decimal digits, optionally after one "+".
    {
        std::string_view digits = t;
        if (digits.front() == '+') digits.remove_prefix(1);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
            const auto n = parse_param_index(digits);
            if (n && *n <= 11) return static_cast<std::uint8_t>(*n);
            return refuse();
        }
    }
    int base;
    switch (t.front()) {
        case 'C': case 'c': base = 0; break;
        case 'D': case 'd': base = 2; break;
        case 'E': case 'e': base = 4; break;
        case 'F': case 'f': base = 5; break;
        case 'G': case 'g': base = 7; break;
        case 'A': case 'a': base = 9; break;
        case 'B': case 'b': base = 11; break;
        default: return refuse();
    }
    const std::string_view acc = t.substr(1);
    int shift;
    if (acc.empty()) shift = 0;
    else if (acc == "#" || acc == "s" || acc == "\u266F" || acc == "sharp") shift = 1;
    else if (acc == "b" || acc == "\u266D" || acc == "flat") shift = -1;
    else return refuse();
    return static_cast<std::uint8_t>((base + shift + 12) % 12);
}

Result<std::string> parse_music_listen(std::string_view path, const json& v) {
    if (!v.is_string()) return fail(fmt::format("{} needs a string", path));
    const std::string& t = v.get_ref<const std::string&>();
    std::string_view tv = t;
    if (tv == "playing") return std::string("playing");
    if (tv.starts_with("app:")) {
        auto refuse = [&] {
            return fail(fmt::format("\"{}\" is not an app (use app:<name>, e.g. app:spotify)", t));
        };
        const std::string_view rest = tv.substr(4);
        if (!decode_utf8(rest)) return refuse();
        const std::string name = to_lower_utf8(trim_unicode(rest));
        if (name.empty() || name.size() > 255) return refuse();
        const auto cps = decode_utf8(name);
        for (char32_t c : *cps) {
            if (is_control(c)) return refuse();
            switch (c) {
                case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
                    return refuse();
                default: break;
            }
        }
        return "app:" + name;
    }
    if (tv.starts_with("channel:")) {
        const std::string_view rest = tv.substr(8);
        if (rest == "game" || rest == "chat" || rest == "media" || rest == "aux") return t;
        return fail(fmt::format("\"{}\" is not a Mixer channel (game, chat, media or aux)", rest));
    }
    return fail(fmt::format(
        "music.analyser.listen must be \"playing\", \"app:<name>\" or \"channel:<id>\" (got \"{}\")", t));
}

Status apply_modulators_path(Modulators& mods, std::string_view full_path, std::span<const std::string_view> s,
                             const json& v) {
    if (s.size() == 1 && s[0] == "enabled") return assign(read_bool(full_path, v), mods.enabled);
    if (s.size() == 3 && s[0] == "slots") {
        const auto n = parse_param_index(s[1]);
        if (!n) return fail(fmt::format("{}: bad slot index", full_path));
        // The slot list always holds exactly eight slots once a slot is addressed.
        mods.slots.resize(MODULATOR_SLOTS, default_modulator_slot());
        if (*n >= MODULATOR_SLOTS) return fail(fmt::format("{}: no modulator {} (0..7)", full_path, *n));
        ModSlot changed = mods.slots[*n];
        if (auto st = patch_mod_slot(changed, s[2], full_path, v); !st) return st;
        mods.slots[*n] = std::move(changed);
        return {};
    }
    return unknown(full_path);
}

Status EngineParams::set_path(std::string_view path, const json& value) {
    const auto segs = split_path(path);
    const std::span<const Seg> s(segs);
    if (s[0] == "cohost") return apply_cohost_params(cohost, path, s.subspan(1), value);
    if (s[0] == "modulators") return apply_modulators_path(modulators, path, s.subspan(1), value);
    switch (s.size()) {
        case 1: return set_top(*this, s[0], path, value);
        case 2: return set_two(*this, s[0], s[1], path, value);
        case 3: return set_three(*this, s, path, value);
        case 4: return set_four(*this, s, path, value);
        default: return unknown(path);
    }
}

}  // namespace bnk::engine

#include "engine/params/params.hpp"

#include "json/writer.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <type_traits>

namespace bnk::engine {

// ---- defaults ---------------------------------------------------------------------------

std::vector<EqBand> default_eq_bands() {
    return {
        EqBand{false, "lowShelf", 120.0f, 0.0f, 0.7f},
        EqBand{false, "bell", 400.0f, 0.0f, 1.0f},
        EqBand{false, "bell", 2500.0f, 0.0f, 1.0f},
        EqBand{false, "highShelf", 8000.0f, 0.0f, 0.7f},
    };
}

namespace {

// Preset levels are given as linear gains and kept in dB rounded to one decimal.
float level_db(float gain) {
    return static_cast<float>(std::round(200.0 * std::log10(static_cast<double>(gain))) / 10.0);
}

HarmonyVoice hv(bool enabled, std::string unit, std::int32_t interval, float formant, float pan, float gain,
                float humanize) {
    return HarmonyVoice{enabled, interval, std::move(unit), formant, pan, level_db(gain), humanize};
}

HarmonyVoice idle_voice() { return hv(false, "degrees", 2, 0.0f, 0.0f, 0.7f, 0.3f); }

}  // namespace

std::optional<std::vector<HarmonyVoice>> harmony_preset_voices(std::string_view name) {
    if (name == "third")
        return std::vector<HarmonyVoice>{hv(true, "degrees", 2, 0.0f, 0.0f, 0.7f, 0.3f), idle_voice(), idle_voice(),
                                         idle_voice()};
    if (name == "fifth")
        return std::vector<HarmonyVoice>{hv(true, "degrees", 4, 0.0f, 0.0f, 0.7f, 0.3f), idle_voice(), idle_voice(),
                                         idle_voice()};
    if (name == "thirdFifth")
        return std::vector<HarmonyVoice>{hv(true, "degrees", 2, 0.0f, -0.4f, 0.6f, 0.35f),
                                         hv(true, "degrees", 4, 0.0f, 0.4f, 0.55f, 0.35f), idle_voice(),
                                         idle_voice()};
    if (name == "octaveDown")
        return std::vector<HarmonyVoice>{hv(true, "semitones", -12, -2.0f, 0.0f, 0.6f, 0.2f), idle_voice(),
                                         idle_voice(), idle_voice()};
    if (name == "choir")
        return std::vector<HarmonyVoice>{hv(true, "degrees", 2, 0.0f, -0.5f, 0.5f, 0.6f),
                                         hv(true, "degrees", 4, 0.0f, 0.5f, 0.45f, 0.6f),
                                         hv(true, "degrees", -3, -1.0f, -0.2f, 0.45f, 0.7f),
                                         hv(true, "semitones", -12, -3.0f, 0.2f, 0.4f, 0.5f)};
    return std::nullopt;
}

CohostMic default_cohost_mic(std::uint32_t n) {
    CohostMic mic;
    mic.name = "Guest " + std::to_string(n);
    return mic;
}

std::vector<CohostMic> default_cohost_mics() {
    std::vector<CohostMic> mics;
    mics.reserve(4);
    for (std::uint32_t n = 1; n <= 4; ++n) mics.push_back(default_cohost_mic(n));
    return mics;
}

Sidetone default_params_sidetone() { return Sidetone{}; }
Voice default_params_voice() { return Voice{}; }
CohostSettings default_params_cohost() { return CohostSettings{}; }
MusicContext default_params_music() { return MusicContext{}; }
Harmony default_params_harmony() { return Harmony{}; }
Modulators default_params_modulators() { return Modulators{}; }
ModSlot default_modulator_slot() { return ModSlot{}; }

EngineParams EngineParams::defaults() { return EngineParams{}; }

std::uint8_t parse_music_scale(std::string_view name) {
    static constexpr std::string_view names[] = {
        "major",  "minor",      "harmonicMinor", "chromatic",       "dorian",          "phrygian",
        "lydian", "mixolydian", "locrian",       "majorPentatonic", "minorPentatonic", "blues",
    };
    for (std::uint8_t i = 0; i < 12; ++i)
        if (names[i] == name) return i;
    return 255;
}

// ---- writers ----------------------------------------------------------------------------
// One field list per record serves the compact text, the indented text and the value tree:
// the writers share their calls, so keys, order and kinds cannot drift apart.

namespace {

template <class W>
void put(W& w, bool v) { w.boolean(v); }
template <class W>
void put(W& w, float v) { w.f32(v); }
template <class W>
void put(W& w, std::uint8_t v) { w.u64(v); }
template <class W>
void put(W& w, std::uint32_t v) { w.u64(v); }
template <class W>
void put(W& w, std::int32_t v) { w.i64(v); }
template <class W>
void put(W& w, const std::string& v) { w.str(v); }
template <class W>
void put(W& w, const std::optional<std::string>& v) { w.opt_str(v); }
template <class W>
void put(W& w, const std::vector<float>& v) { w.f32_list(v); }

template <class W, class S>
    requires std::is_class_v<S>
void put(W& w, const std::vector<S>& list);

template <class W, class S>
    requires requires(W& w, const S& s) { write_fields(w, s); }
void put(W& w, const S& s) {
    w.begin_object();
    write_fields(w, s);
    w.end_object();
}

template <class W, class S>
    requires std::is_class_v<S>
void put(W& w, const std::vector<S>& list) {
    w.begin_array();
    for (const auto& e : list) put(w, e);
    w.end_array();
}

template <class W, class T>
void field(W& w, std::string_view key, const T& v) {
    w.key(key);
    put(w, v);
}

}  // namespace

// The field lists, in record order. Live-only members are deliberately absent.

template <class W>
void write_fields(W& w, const Denoise& s) {
    field(w, "enabled", s.enabled);
    field(w, "strength", s.strength);
    field(w, "model", s.model);
    field(w, "voiceProtect", s.voiceProtect);
    field(w, "ceiling", s.ceiling);
    field(w, "lock", s.lock);
}

template <class W>
void write_fields(W& w, const Hpf& s) {
    field(w, "enabled", s.enabled);
    field(w, "frequency", s.frequency);
}

template <class W>
void write_fields(W& w, const Gate& s) {
    field(w, "enabled", s.enabled);
    field(w, "threshold", s.threshold);
    field(w, "attack", s.attack);
    field(w, "release", s.release);
    field(w, "range", s.range);
}

template <class W>
void write_fields(W& w, const Gain& s) {
    field(w, "mode", s.mode);
    field(w, "db", s.db);
    field(w, "targetDb", s.targetDb);
    field(w, "maxDb", s.maxDb);
    field(w, "trimDb", s.trimDb);
}

template <class W>
void write_fields(W& w, const EqBand& s) {
    field(w, "enabled", s.enabled);
    field(w, "kind", s.kind);
    field(w, "frequency", s.frequency);
    field(w, "gain", s.gain);
    field(w, "q", s.q);
}

template <class W>
void write_fields(W& w, const Comp& s) {
    field(w, "enabled", s.enabled);
    field(w, "threshold", s.threshold);
    field(w, "ratio", s.ratio);
    field(w, "attack", s.attack);
    field(w, "release", s.release);
    field(w, "makeupGain", s.makeupGain);
    field(w, "knee", s.knee);
}

template <class W>
void write_fields(W& w, const DeEss& s) {
    field(w, "enabled", s.enabled);
    field(w, "frequency", s.frequency);
    field(w, "amount", s.amount);
}

template <class W>
void write_fields(W& w, const Limiter& s) {
    field(w, "enabled", s.enabled);
    field(w, "ceiling", s.ceiling);
    field(w, "release", s.release);
}

template <class W>
void write_fields(W& w, const SoundboardParams& s) {
    field(w, "micVolume", s.micVolume);
    field(w, "meVolume", s.meVolume);
}

template <class W>
void write_fields(W& w, const BufferParams& s) {
    field(w, "safetyMs", s.safetyMs);
    field(w, "autoTune", s.autoTune);
}

template <class W>
void write_fields(W& w, const Sidetone& s) {
    field(w, "mode", s.mode);
    field(w, "levelDb", s.levelDb);
    field(w, "skipSlow", s.skipSlow);
    field(w, "neural", s.neural);
    field(w, "deviceMode", s.deviceMode);
}

template <class W>
void write_fields(W& w, const AecSettings& s) {
    field(w, "mode", s.mode);
    field(w, "reference", s.reference);
}

template <class W>
void write_fields(W& w, const VoicePitch& s) {
    field(w, "enabled", s.enabled);
    field(w, "semitones", s.semitones);
    field(w, "formant", s.formant);
}

template <class W>
void write_fields(W& w, const VoiceRobot& s) {
    field(w, "enabled", s.enabled);
    field(w, "carrierHz", s.carrierHz);
    field(w, "mix", s.mix);
}

template <class W>
void write_fields(W& w, const VoiceRadio& s) {
    field(w, "enabled", s.enabled);
    field(w, "lowHz", s.lowHz);
    field(w, "highHz", s.highHz);
    field(w, "driveDb", s.driveDb);
    field(w, "mix", s.mix);
}

template <class W>
void write_fields(W& w, const VoiceReverb& s) {
    field(w, "enabled", s.enabled);
    field(w, "roomSize", s.roomSize);
    field(w, "decay", s.decay);
    field(w, "damping", s.damping);
    field(w, "wet", s.wet);
}

template <class W>
void write_fields(W& w, const VoiceAmbience& s) {
    field(w, "enabled", s.enabled);
    field(w, "file", s.file);
    field(w, "levelDb", s.levelDb);
}

template <class W>
void write_fields(W& w, const VoiceNeural& s) {
    field(w, "enabled", s.enabled);
    field(w, "model", s.model);
    field(w, "provider", s.provider);
    field(w, "pitch", s.pitch);
    field(w, "chunkMs", s.chunkMs);
    field(w, "extraMs", s.extraMs);
    field(w, "crossfadeMs", s.crossfadeMs);
    field(w, "indexRate", s.indexRate);
    field(w, "standin", s.standin);
}

template <class W>
void write_fields(W& w, const VoiceMegaphone& s) {
    field(w, "enabled", s.enabled);
    field(w, "driveDb", s.driveDb);
    field(w, "room", s.room);
    field(w, "mix", s.mix);
}

template <class W>
void write_fields(W& w, const VoiceVocoder& s) {
    field(w, "enabled", s.enabled);
    field(w, "carrier", s.carrier);
    field(w, "wave", s.wave);
    field(w, "octave", s.octave);
    field(w, "noise", s.noise);
    field(w, "mix", s.mix);
}

template <class W>
void write_fields(W& w, const VoiceEcho& s) {
    field(w, "enabled", s.enabled);
    field(w, "division", s.division);
    field(w, "feedback", s.feedback);
    field(w, "toneHz", s.toneHz);
    field(w, "mix", s.mix);
}

template <class W>
void write_fields(W& w, const Voice& s) {
    field(w, "enabled", s.enabled);
    field(w, "pushToVoice", s.pushToVoice);
    field(w, "preset", s.preset);
    field(w, "pitch", s.pitch);
    field(w, "robot", s.robot);
    field(w, "radio", s.radio);
    field(w, "reverb", s.reverb);
    field(w, "ambience", s.ambience);
    field(w, "neural", s.neural);
    field(w, "megaphone", s.megaphone);
    field(w, "vocoder", s.vocoder);
    field(w, "echo", s.echo);
}

template <class W>
void write_fields(W& w, const AutomixSettings& s) {
    field(w, "enabled", s.enabled);
    field(w, "offAttenDb", s.offAttenDb);
    field(w, "hostPriorityDb", s.hostPriorityDb);
    field(w, "thresholdDb", s.thresholdDb);
    field(w, "lastMicHold", s.lastMicHold);
    field(w, "bleedGate", s.bleedGate);
    field(w, "bleedDb", s.bleedDb);
    field(w, "correlate", s.correlate);
}

template <class W>
void write_fields(W& w, const HostSettings& s) {
    field(w, "name", s.name);
    field(w, "weightDb", s.weightDb);
    field(w, "voice", s.voice);
}

template <class W>
void write_fields(W& w, const StripDenoise& s) {
    field(w, "enabled", s.enabled);
    field(w, "strength", s.strength);
}

template <class W>
void write_fields(W& w, const CohostMic& s) {
    field(w, "enabled", s.enabled);
    field(w, "device", s.device);
    field(w, "name", s.name);
    field(w, "muted", s.muted);
    field(w, "weightDb", s.weightDb);
    field(w, "voice", s.voice);
    field(w, "alignMs", s.alignMs);
    field(w, "hpf", s.hpf);
    field(w, "denoise", s.denoise);
    field(w, "gate", s.gate);
    field(w, "gain", s.gain);
    field(w, "eq", s.eq);
    field(w, "compressor", s.compressor);
    field(w, "deesser", s.deesser);
}

template <class W>
void write_fields(W& w, const CohostSettings& s) {
    field(w, "enabled", s.enabled);
    field(w, "align", s.align);
    field(w, "automix", s.automix);
    field(w, "host", s.host);
    field(w, "mics", s.mics);
}

template <class W>
void write_fields(W& w, const TunePattern& s) {
    field(w, "enabled", s.enabled);
    field(w, "kind", s.kind);
    field(w, "rate", s.rate);
}

template <class W>
void write_fields(W& w, const Tune& s) {
    field(w, "enabled", s.enabled);
    field(w, "tuner", s.tuner);
    field(w, "speedMs", s.speedMs);
    field(w, "humanize", s.humanize);
    field(w, "formant", s.formant);
    field(w, "mix", s.mix);
    field(w, "pattern", s.pattern);
}

template <class W>
void write_fields(W& w, const AnalyserSettings& s) {
    field(w, "enabled", s.enabled);
    field(w, "listen", s.listen);
    field(w, "lockKey", s.lockKey);
}

template <class W>
void write_fields(W& w, const MusicContext& s) {
    field(w, "key", s.key);
    field(w, "scale", s.scale);
    field(w, "tempo", s.tempo);
    field(w, "source", s.source);
    field(w, "analyser", s.analyser);
}

template <class W>
void write_fields(W& w, const HarmonyVoice& s) {
    field(w, "enabled", s.enabled);
    field(w, "interval", s.interval);
    field(w, "unit", s.unit);
    field(w, "formant", s.formant);
    field(w, "pan", s.pan);
    field(w, "levelDb", s.levelDb);
    field(w, "humanize", s.humanize);
}

template <class W>
void write_fields(W& w, const Harmony& s) {
    field(w, "enabled", s.enabled);
    field(w, "notes", s.notes);
    field(w, "preset", s.preset);
    field(w, "voices", s.voices);
}

template <class W>
void write_fields(W& w, const Doubler& s) {
    field(w, "enabled", s.enabled);
    field(w, "copies", s.copies);
    field(w, "delayMs", s.delayMs);
    field(w, "detuneCents", s.detuneCents);
    field(w, "width", s.width);
    field(w, "mix", s.mix);
}

template <class W>
void write_fields(W& w, const MonitorReverb& s) {
    field(w, "enabled", s.enabled);
    field(w, "mix", s.mix);
    field(w, "decay", s.decay);
    field(w, "preDelayMs", s.preDelayMs);
    field(w, "size", s.size);
    field(w, "damping", s.damping);
    field(w, "lowCutHz", s.lowCutHz);
}

template <class W>
void write_fields(W& w, const MonitorDelay& s) {
    field(w, "enabled", s.enabled);
    field(w, "division", s.division);
    field(w, "timeMs", s.timeMs);
    field(w, "feedback", s.feedback);
    field(w, "toneHz", s.toneHz);
    field(w, "mix", s.mix);
}

template <class W>
void write_fields(W& w, const MonitorFx& s) {
    field(w, "enabled", s.enabled);
    field(w, "wetTo", s.wetTo);
    field(w, "reverb", s.reverb);
    field(w, "delay", s.delay);
}

template <class W>
void write_fields(W& w, const MeterSettings& s) {
    field(w, "target", s.target);
    field(w, "customLufs", s.customLufs);
    field(w, "truePeak", s.truePeak);
    field(w, "readout", s.readout);
}

template <class W>
void write_fields(W& w, const ToneMatch& s) {
    field(w, "enabled", s.enabled);
    field(w, "amount", s.amount);
    field(w, "reference", s.reference);
    field(w, "gains", s.gains);
}

template <class W>
void write_fields(W& w, const Tone& s) {
    field(w, "tiltDb", s.tiltDb);
    field(w, "presenceDb", s.presenceDb);
    field(w, "warmthDb", s.warmthDb);
    field(w, "match", s.match);
}

template <class W>
void write_fields(W& w, const EnhanceBand& s) {
    field(w, "enabled", s.enabled);
    field(w, "amount", s.amount);
    field(w, "freqHz", s.freqHz);
}

template <class W>
void write_fields(W& w, const Enhance& s) {
    field(w, "exciter", s.exciter);
    field(w, "bass", s.bass);
}

template <class W>
void write_fields(W& w, const ModSlot& s) {
    field(w, "enabled", s.enabled);
    field(w, "kind", s.kind);
    field(w, "shape", s.shape);
    field(w, "rateHz", s.rateHz);
    field(w, "sync", s.sync);
    field(w, "depth", s.depth);
    field(w, "target", s.target);
    field(w, "steps", s.steps);
    field(w, "glide", s.glide);
    field(w, "attackMs", s.attackMs);
    field(w, "releaseMs", s.releaseMs);
}

template <class W>
void write_fields(W& w, const Modulators& s) {
    field(w, "enabled", s.enabled);
    field(w, "slots", s.slots);
}

template <class W>
void write_fields(W& w, const EngineParams& s) {
    field(w, "inputDevice", s.inputDevice);
    field(w, "outputDevice", s.outputDevice);
    field(w, "monitorDevice", s.monitorDevice);
    field(w, "muted", s.muted);
    field(w, "bypass", s.bypass);
    field(w, "monitorRaw", s.monitorRaw);
    field(w, "denoise", s.denoise);
    field(w, "hpf", s.hpf);
    field(w, "gate", s.gate);
    field(w, "gain", s.gain);
    field(w, "eq", s.eq);
    field(w, "compressor", s.compressor);
    field(w, "deesser", s.deesser);
    field(w, "limiter", s.limiter);
    field(w, "voice", s.voice);
    field(w, "soundboard", s.soundboard);
    field(w, "buffer", s.buffer);
    field(w, "sidetone", s.sidetone);
    field(w, "aec", s.aec);
    field(w, "cohost", s.cohost);
    field(w, "tune", s.tune);
    field(w, "music", s.music);
    field(w, "harmony", s.harmony);
    field(w, "doubler", s.doubler);
    field(w, "monitorFx", s.monitorFx);
    field(w, "meters", s.meters);
    field(w, "tone", s.tone);
    field(w, "enhance", s.enhance);
    field(w, "modulators", s.modulators);
}

template <class W, class S>
void write_section(W& w, const S& section) {
    put(w, section);
}

template <class S>
std::string section_to_json_compact(const S& section) {
    json::Writer w(json::Layout::Compact);
    put(w, section);
    return w.take();
}

template <class S>
std::string section_to_json_pretty(const S& section) {
    json::Writer w(json::Layout::Pretty, 1024);
    put(w, section);
    return w.take();
}

template <class S>
nlohmann::json section_to_value(const S& section) {
    json::TreeWriter w;
    put(w, section);
    return w.take();
}

#define BNK_PARAMS_SECTION(S)                                                \
    template void write_section<json::Writer, S>(json::Writer&, const S&);   \
    template void write_section<json::TreeWriter, S>(json::TreeWriter&, const S&); \
    template std::string section_to_json_compact<S>(const S&);               \
    template std::string section_to_json_pretty<S>(const S&);                \
    template nlohmann::json section_to_value<S>(const S&);

BNK_PARAMS_SECTION(Denoise)
BNK_PARAMS_SECTION(Hpf)
BNK_PARAMS_SECTION(Gate)
BNK_PARAMS_SECTION(Gain)
BNK_PARAMS_SECTION(EqBand)
BNK_PARAMS_SECTION(Comp)
BNK_PARAMS_SECTION(DeEss)
BNK_PARAMS_SECTION(Limiter)
BNK_PARAMS_SECTION(SoundboardParams)
BNK_PARAMS_SECTION(BufferParams)
BNK_PARAMS_SECTION(Sidetone)
BNK_PARAMS_SECTION(AecSettings)
BNK_PARAMS_SECTION(VoicePitch)
BNK_PARAMS_SECTION(VoiceRobot)
BNK_PARAMS_SECTION(VoiceRadio)
BNK_PARAMS_SECTION(VoiceReverb)
BNK_PARAMS_SECTION(VoiceAmbience)
BNK_PARAMS_SECTION(VoiceNeural)
BNK_PARAMS_SECTION(VoiceMegaphone)
BNK_PARAMS_SECTION(VoiceVocoder)
BNK_PARAMS_SECTION(VoiceEcho)
BNK_PARAMS_SECTION(Voice)
BNK_PARAMS_SECTION(AutomixSettings)
BNK_PARAMS_SECTION(HostSettings)
BNK_PARAMS_SECTION(StripDenoise)
BNK_PARAMS_SECTION(CohostMic)
BNK_PARAMS_SECTION(CohostSettings)
BNK_PARAMS_SECTION(TunePattern)
BNK_PARAMS_SECTION(Tune)
BNK_PARAMS_SECTION(AnalyserSettings)
BNK_PARAMS_SECTION(MusicContext)
BNK_PARAMS_SECTION(HarmonyVoice)
BNK_PARAMS_SECTION(Harmony)
BNK_PARAMS_SECTION(Doubler)
BNK_PARAMS_SECTION(MonitorReverb)
BNK_PARAMS_SECTION(MonitorDelay)
BNK_PARAMS_SECTION(MonitorFx)
BNK_PARAMS_SECTION(MeterSettings)
BNK_PARAMS_SECTION(ToneMatch)
BNK_PARAMS_SECTION(Tone)
BNK_PARAMS_SECTION(EnhanceBand)
BNK_PARAMS_SECTION(Enhance)
BNK_PARAMS_SECTION(ModSlot)
BNK_PARAMS_SECTION(Modulators)
BNK_PARAMS_SECTION(EngineParams)

#undef BNK_PARAMS_SECTION

std::string EngineParams::to_json_pretty() const { return section_to_json_pretty(*this); }
std::string EngineParams::to_json_compact() const { return section_to_json_compact(*this); }
nlohmann::json EngineParams::to_value() const { return section_to_value(*this); }

std::string params_limiter_to_json_compact(const Limiter& s) { return section_to_json_compact(s); }
std::string params_limiter_to_json_pretty(const Limiter& s) { return section_to_json_pretty(s); }
nlohmann::json params_limiter_to_value(const Limiter& s) { return section_to_value(s); }
std::string params_voice_to_json_compact(const Voice& s) { return section_to_json_compact(s); }
std::string params_voice_to_json_pretty(const Voice& s) { return section_to_json_pretty(s); }
nlohmann::json params_voice_to_value(const Voice& s) { return section_to_value(s); }
void params_voice_field_to_value(const Voice& s, nlohmann::json& object) { object["voice"] = section_to_value(s); }
nlohmann::json params_modulators_to_value(const Modulators& s) { return section_to_value(s); }
nlohmann::json params_monitorfx_to_value(const MonitorFx& s) { return section_to_value(s); }
nlohmann::json params_doubler_to_value(const Doubler& s) { return section_to_value(s); }
nlohmann::json params_harmony_to_value(const Harmony& s) { return section_to_value(s); }
nlohmann::json params_music_to_value(const MusicContext& s) { return section_to_value(s); }
nlohmann::json params_tune_to_value(const Tune& s) { return section_to_value(s); }
nlohmann::json params_tune_pattern_to_value(const TunePattern& s) { return section_to_value(s); }
nlohmann::json params_echo_to_value(const VoiceEcho& s) { return section_to_value(s); }
nlohmann::json params_cohost_to_value(const CohostSettings& s) { return section_to_value(s); }

}  // namespace bnk::engine

#pragma once
// The microphone engine's parameter record: every setting a user, a preset, the producer,
// automation, MIDI or the control APIs can change. Plain values throughout: a copy shares
// nothing. Member names are the JSON keys. Fields marked "live only" serve the running
// engine and are written by no JSON form.
#include "result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::json {
class Writer;
class TreeWriter;
}  // namespace bnk::json

namespace bnk::engine {

// ---- input and dynamics sections --------------------------------------------------

struct Denoise {
    bool enabled = true;
    float strength = 0.8f;
    std::string model = "rnnoise";
    bool voiceProtect = true;
    float ceiling = 1.0f;
    bool lock = false;
    bool operator==(const Denoise&) const = default;
};

struct Hpf {
    bool enabled = true;
    float frequency = 80.0f;
    bool operator==(const Hpf&) const = default;
};

struct Gate {
    bool enabled = true;
    float threshold = -55.0f;
    float attack = 5.0f;
    float release = 150.0f;
    float range = -60.0f;
    bool operator==(const Gate&) const = default;
};

struct Gain {
    std::string mode = "auto";
    float db = 0.0f;
    float targetDb = -18.0f;
    float maxDb = 24.0f;
    float trimDb = 0.0f;
    bool operator==(const Gain&) const = default;
};

struct EqBand {
    bool enabled = false;
    std::string kind = "bell";
    float frequency = 1000.0f;
    float gain = 0.0f;
    float q = 1.0f;
    bool operator==(const EqBand&) const = default;
};

// The four default bands of the main chain and of every co-host strip.
std::vector<EqBand> default_eq_bands();

struct Comp {
    bool enabled = true;
    float threshold = -20.0f;
    float ratio = 3.0f;
    float attack = 8.0f;
    float release = 120.0f;
    float makeupGain = 0.0f;
    float knee = 6.0f;
    bool operator==(const Comp&) const = default;
};

struct DeEss {
    bool enabled = true;
    float frequency = 6500.0f;
    float amount = 0.3f;
    bool operator==(const DeEss&) const = default;
};

struct Limiter {
    bool enabled = true;
    float ceiling = -1.0f;
    float release = 50.0f;
    bool operator==(const Limiter&) const = default;
};

struct SoundboardParams {
    float micVolume = 1.0f;
    float meVolume = 1.0f;
    bool operator==(const SoundboardParams&) const = default;
};

struct BufferParams {
    std::uint32_t safetyMs = 0;
    bool autoTune = true;
    bool operator==(const BufferParams&) const = default;
};

struct Sidetone {
    std::string mode = "processed";
    float levelDb = 0.0f;
    bool skipSlow = false;
    std::string neural = "neural";
    std::string deviceMode = "lowLatency";
    bool operator==(const Sidetone&) const = default;
};

struct AecSettings {
    std::string mode = "auto";
    std::optional<std::string> reference;
    bool operator==(const AecSettings&) const = default;
};

// ---- voice -------------------------------------------------------------------------

struct VoicePitch {
    bool enabled = false;
    float semitones = 0.0f;
    float formant = 0.0f;
    bool operator==(const VoicePitch&) const = default;
};

struct VoiceRobot {
    bool enabled = false;
    float carrierHz = 60.0f;
    float mix = 1.0f;
    bool operator==(const VoiceRobot&) const = default;
};

struct VoiceRadio {
    bool enabled = false;
    float lowHz = 300.0f;
    float highHz = 3400.0f;
    float driveDb = 12.0f;
    float mix = 1.0f;
    bool operator==(const VoiceRadio&) const = default;
};

struct VoiceReverb {
    bool enabled = false;
    float roomSize = 0.5f;
    float decay = 1.5f;
    float damping = 0.4f;
    float wet = 0.3f;
    bool operator==(const VoiceReverb&) const = default;
};

struct VoiceAmbience {
    bool enabled = false;
    std::optional<std::string> file;
    float levelDb = -24.0f;
    bool operator==(const VoiceAmbience&) const = default;
};

struct VoiceNeural {
    bool enabled = false;
    std::optional<std::string> model;
    std::string provider = "cpu";
    float pitch = 0.0f;
    std::uint32_t chunkMs = 100;
    std::uint32_t extraMs = 500;
    std::uint32_t crossfadeMs = 40;
    float indexRate = 0.0f;
    bool standin = false;
    bool operator==(const VoiceNeural&) const = default;
};

struct VoiceMegaphone {
    bool enabled = false;
    float driveDb = 14.0f;
    float room = 0.35f;
    float mix = 1.0f;
    bool operator==(const VoiceMegaphone&) const = default;
};

struct VoiceVocoder {
    bool enabled = false;
    std::string carrier = "follow";
    std::string wave = "supersaw";
    std::int32_t octave = 0;
    float noise = 0.25f;
    float mix = 1.0f;
    bool operator==(const VoiceVocoder&) const = default;
};

struct VoiceEcho {
    bool enabled = false;
    std::string division = "1/8";
    float feedback = 0.35f;
    float toneHz = 4500.0f;
    float mix = 0.3f;
    bool operator==(const VoiceEcho&) const = default;
};

struct Voice {
    bool enabled = false;
    bool pushToVoice = false;
    std::optional<std::string> preset;
    VoicePitch pitch;
    VoiceRobot robot;
    VoiceRadio radio;
    VoiceReverb reverb;
    VoiceAmbience ambience;
    VoiceNeural neural;
    VoiceMegaphone megaphone;
    VoiceVocoder vocoder;
    VoiceEcho echo;
    bool held = false;  // live only: the push-to-voice control is held now
    bool operator==(const Voice&) const = default;
};

// ---- co-host -----------------------------------------------------------------------

struct AutomixSettings {
    bool enabled = true;
    float offAttenDb = 15.0f;
    float hostPriorityDb = 0.0f;
    float thresholdDb = 6.0f;
    bool lastMicHold = true;
    bool bleedGate = true;
    float bleedDb = 10.0f;
    bool correlate = true;
    bool operator==(const AutomixSettings&) const = default;
};

struct HostSettings {
    std::string name = "Host";
    float weightDb = 0.0f;
    bool voice = true;
    bool operator==(const HostSettings&) const = default;
};

struct StripDenoise {
    bool enabled = true;
    float strength = 0.7f;
    bool operator==(const StripDenoise&) const = default;
};

struct CohostMic {
    bool enabled = false;
    std::optional<std::string> device;
    std::string name = "Guest 1";
    bool muted = false;
    float weightDb = 0.0f;
    bool voice = false;
    float alignMs = 0.0f;
    Hpf hpf;
    StripDenoise denoise;
    Gate gate{true, -50.0f, 5.0f, 200.0f, -30.0f};
    Gain gain;
    std::vector<EqBand> eq = default_eq_bands();
    Comp compressor;
    DeEss deesser;
    bool operator==(const CohostMic&) const = default;
};

// Guest 1 to Guest 4.
std::vector<CohostMic> default_cohost_mics();

struct CohostSettings {
    bool enabled = false;
    std::string align = "auto";
    AutomixSettings automix;
    HostSettings host;
    std::vector<CohostMic> mics = default_cohost_mics();
    bool operator==(const CohostSettings&) const = default;
};

// ---- live tune, music, harmony, effects --------------------------------------------

struct TunePattern {
    bool enabled = false;
    std::string kind = "arpUp";
    std::string rate = "1/8";
    bool operator==(const TunePattern&) const = default;
};

struct Tune {
    bool enabled = false;
    bool tuner = false;
    float speedMs = 50.0f;
    float humanize = 0.3f;
    bool formant = true;
    float mix = 1.0f;
    TunePattern pattern;
    float vibratoCents = 0.0f;     // live only
    std::int16_t midiTarget = -1;  // live only, -1 for none
    bool hard = false;             // live only
    bool operator==(const Tune&) const = default;
};

struct AnalyserSettings {
    bool enabled = false;
    std::string listen = "playing";
    bool lockKey = false;
    bool operator==(const AnalyserSettings&) const = default;
};

struct MusicContext {
    std::uint8_t key = 0;
    std::string scale = "major";
    float tempo = 120.0f;
    std::string source = "manual";
    AnalyserSettings analyser;
    bool operator==(const MusicContext&) const = default;
};

struct HarmonyVoice {
    bool enabled = false;
    std::int32_t interval = 2;
    std::string unit = "degrees";
    float formant = 0.0f;
    float pan = 0.0f;
    float levelDb = -3.1f;
    float humanize = 0.3f;
    bool operator==(const HarmonyVoice&) const = default;
};

// The four voices of a harmony preset ("third", "fifth", "thirdFifth", "octaveDown",
// "choir"); nothing for any other name.
std::optional<std::vector<HarmonyVoice>> harmony_preset_voices(std::string_view name);

struct Harmony {
    bool enabled = false;
    std::string notes = "scale";
    std::optional<std::string> preset = std::string("third");
    std::vector<HarmonyVoice> voices = *harmony_preset_voices("third");
    std::array<std::int16_t, 4> midiNotes{-1, -1, -1, -1};  // live only
    std::array<float, 4> midiLevels{1.0f, 1.0f, 1.0f, 1.0f};   // live only
    bool held = false;                                        // live only
    bool operator==(const Harmony&) const = default;
};

struct Doubler {
    bool enabled = false;
    std::uint8_t copies = 2;
    float delayMs = 22.0f;
    float detuneCents = 9.0f;
    float width = 0.7f;
    float mix = 0.6f;
    bool operator==(const Doubler&) const = default;
};

struct MonitorReverb {
    bool enabled = true;
    float mix = 0.25f;
    float decay = 1.6f;
    float preDelayMs = 20.0f;
    float size = 0.6f;
    float damping = 0.5f;
    float lowCutHz = 150.0f;
    bool operator==(const MonitorReverb&) const = default;
};

struct MonitorDelay {
    bool enabled = false;
    std::string division = "free";
    float timeMs = 110.0f;
    float feedback = 0.15f;
    float toneHz = 4000.0f;
    float mix = 0.2f;
    bool operator==(const MonitorDelay&) const = default;
};

struct MonitorFx {
    bool enabled = false;
    std::string wetTo = "monitor";
    MonitorReverb reverb;
    MonitorDelay delay;
    bool operator==(const MonitorFx&) const = default;
};

struct MeterSettings {
    std::string target = "podcastStereo";
    float customLufs = -16.0f;
    float truePeak = -1.0f;
    std::string readout = "micOut";
    bool operator==(const MeterSettings&) const = default;
};

inline constexpr std::size_t TONE_MATCH_BANDS = 13;

struct ToneMatch {
    bool enabled = false;
    float amount = 0.7f;
    std::optional<std::string> reference;
    std::vector<float> gains = std::vector<float>(TONE_MATCH_BANDS, 0.0f);
    bool operator==(const ToneMatch&) const = default;
};

struct Tone {
    float tiltDb = 0.0f;
    float presenceDb = 0.0f;
    float warmthDb = 0.0f;
    ToneMatch match;
    bool operator==(const Tone&) const = default;
};

struct EnhanceBand {
    bool enabled = false;
    float amount = 0.3f;
    float freqHz = 4000.0f;
    bool operator==(const EnhanceBand&) const = default;
};

struct Enhance {
    EnhanceBand exciter{false, 0.3f, 4000.0f};
    EnhanceBand bass{false, 0.3f, 120.0f};
    bool operator==(const Enhance&) const = default;
};

inline constexpr std::size_t MODULATOR_SLOTS = 8;
inline constexpr std::size_t MODULATOR_MAX_STEPS = 16;

struct ModSlot {
    bool enabled = false;
    std::string kind = "lfo";
    std::string shape = "sine";
    float rateHz = 1.0f;
    std::string sync = "free";
    float depth = 0.25f;
    std::optional<std::string> target;
    std::vector<float> steps{0.0f, 1.0f, 0.5f, 1.0f};
    float glide = 0.0f;
    float attackMs = 10.0f;
    float releaseMs = 200.0f;
    bool operator==(const ModSlot&) const = default;
};

struct Modulators {
    bool enabled = true;
    std::vector<ModSlot> slots = std::vector<ModSlot>(MODULATOR_SLOTS);
    bool operator==(const Modulators&) const = default;
};

// ---- section defaults --------------------------------------------------------------

Sidetone default_params_sidetone();
Voice default_params_voice();
CohostSettings default_params_cohost();
CohostMic default_cohost_mic(std::uint32_t n);
MusicContext default_params_music();
Harmony default_params_harmony();
Modulators default_params_modulators();
ModSlot default_modulator_slot();

// Index of a scale name 0..11 (exact, case-sensitive), 255 for any other text.
std::uint8_t parse_music_scale(std::string_view name);

// ---- the record ----------------------------------------------------------------------

struct EngineParams {
    std::optional<std::string> inputDevice;
    std::optional<std::string> outputDevice;
    std::optional<std::string> monitorDevice;
    bool muted = false;
    bool bypass = false;
    bool monitorRaw = false;
    Denoise denoise;
    Hpf hpf;
    Gate gate;
    Gain gain;
    std::vector<EqBand> eq = default_eq_bands();
    Comp compressor;
    DeEss deesser;
    Limiter limiter;
    Voice voice;
    SoundboardParams soundboard;
    BufferParams buffer;
    Sidetone sidetone;
    AecSettings aec;
    CohostSettings cohost;
    Tune tune;
    MusicContext music;
    Harmony harmony;
    Doubler doubler;
    MonitorFx monitorFx;
    MeterSettings meters;
    Tone tone;
    Enhance enhance;
    Modulators modulators;

    bool operator==(const EngineParams&) const = default;

    // The default record (the same as a value-initialised one).
    static EngineParams defaults();

    // The three JSON forms: indented (engine.json), compact (events and answers) and
    // the value tree (byte-ordered keys, 32-bit numbers widened to double).
    std::string to_json_pretty() const;
    std::string to_json_compact() const;
    nlohmann::json to_value() const;
    // The value tree at a dotted path ("eq.2.gain"), as to_value() holds it, written from
    // the path's own section alone; nothing when the record holds no such path.
    std::optional<nlohmann::json> value_at(std::string_view path) const;

    // Changes one value by dotted path ("eq.2.gain"). Refuses out-of-range or
    // ill-typed values with one sentence; the record is left as it was, except for the
    // modulator-slot and tone-match-gain list normalisations.
    Status set_path(std::string_view path, const nlohmann::json& value);
};

// ---- section writers -----------------------------------------------------------------
// Every section (and nested record) writes in the three forms from one field list.
// write_section writes the section as one JSON value (an object) into a writer;
// it is instantiated for every section type above with both writer kinds.
template <class W, class S>
void write_section(W& w, const S& section);

template <class S>
std::string section_to_json_compact(const S& section);
template <class S>
std::string section_to_json_pretty(const S& section);
template <class S>
nlohmann::json section_to_value(const S& section);

std::string params_limiter_to_json_compact(const Limiter& s);
std::string params_limiter_to_json_pretty(const Limiter& s);
nlohmann::json params_limiter_to_value(const Limiter& s);
std::string params_voice_to_json_compact(const Voice& s);
std::string params_voice_to_json_pretty(const Voice& s);
nlohmann::json params_voice_to_value(const Voice& s);
// Inserts the voice's value tree under the key "voice" into `object` (an object).
void params_voice_field_to_value(const Voice& s, nlohmann::json& object);
nlohmann::json params_modulators_to_value(const Modulators& s);
nlohmann::json params_monitorfx_to_value(const MonitorFx& s);
nlohmann::json params_doubler_to_value(const Doubler& s);
nlohmann::json params_harmony_to_value(const Harmony& s);
nlohmann::json params_music_to_value(const MusicContext& s);
nlohmann::json params_tune_to_value(const Tune& s);
nlohmann::json params_tune_pattern_to_value(const TunePattern& s);
nlohmann::json params_echo_to_value(const VoiceEcho& s);
nlohmann::json params_cohost_to_value(const CohostSettings& s);

// ---- path helpers shared with other modules ---------------------------------------

// An index segment: decimal digits, optionally after one "+"; nothing else.
std::optional<std::uint64_t> parse_param_index(std::string_view segment);

// The pitch class 0..11 of a JSON number or note-name text, or the refusal text.
Result<std::uint8_t> parse_music_key(std::string_view path, const nlohmann::json& value);

// The text to store for music.analyser.listen, or the refusal text.
Result<std::string> parse_music_listen(std::string_view path, const nlohmann::json& value);

// The 46 dotted paths of the voice section's written fields, in writer order (from the
// voice records' path lists).
extern const std::array<std::string_view, 46> VOICE_PATHS;

// Brings a voice section in line with the path rules: every written field keeps its value
// when set_path accepts it and takes its default otherwise; the held state ends false.
void sanitize_voice(Voice& voice);

}  // namespace bnk::engine

#pragma once
// The flat real-time parameter block: everything the audio thread needs from
// EngineParams, as plain numbers, codes and flags of fixed size. It is copied whole into
// the triple buffer and compared field by field with the block in force, so it holds no
// texts, lists or pointers. Floats are 32-bit, flags one byte, codes unsigned 8-bit.
#include "engine/params/params.hpp"

#include <array>
#include <cstdint>
#include <type_traits>

namespace bnk::engine {

inline constexpr std::size_t DSP_EQ_BANDS = 4;
inline constexpr std::size_t DSP_HARMONY_VOICES = 4;

// Monitor effects part (read by the monitor effects block).
struct MonitorFxParams {
    bool free = false;          // delay division is "free"
    float time_ms = 110.0f;
    float feedback = 0.15f;
    float tone_hz = 4000.0f;
    float delay_mix = 0.2f;
    float tempo = 120.0f;       // music.tempo
    std::uint8_t division = 1;  // 1/4 0, 1/8 1, 1/8d 2, 1/8t 3, 1/16 4
    float size = 0.6f;
    float decay = 1.6f;
    float damping = 0.5f;
    float reverb_mix = 0.25f;
    float pre_delay_ms = 20.0f;
    float low_cut_hz = 150.0f;
    bool enabled = false;
    bool reverb_on = true;
    bool delay_on = false;
    std::uint8_t wet_to = 0;    // monitor 0, record 1, everything 2
    bool operator==(const MonitorFxParams&) const = default;
};

// Sidetone entry (read by the audio loop); also what resolve_sidetone answers.
struct SidetoneParams {
    float gain = 1.0f;         // linear
    float neural_pitch = 0.0f; // semitones
    std::uint8_t mode = 2;     // off 0, raw 1, processed 2, processed without the slow stages 3
    bool approx = false;       // approximate the neural voice in the sidetone
    bool operator==(const SidetoneParams&) const = default;
};

struct EqBandParams {
    float frequency = 1000.0f;
    float gain = 0.0f;
    float q = 1.0f;
    std::uint8_t kind = 0;  // bell 0, lowShelf 1, highShelf 2, lowPass 3, highPass 4, notch 5
    bool enabled = false;
    bool operator==(const EqBandParams&) const = default;
};

struct EnhanceParams {
    float exciter_amount = 0.3f;
    float exciter_freq_hz = 4000.0f;
    float bass_amount = 0.3f;
    float bass_freq_hz = 120.0f;
    bool exciter_on = false;
    bool bass_on = false;
    bool operator==(const EnhanceParams&) const = default;
};

struct ToneParams {
    float tilt_db = 0.0f;
    float presence_db = 0.0f;
    float warmth_db = 0.0f;
    std::array<float, TONE_MATCH_BANDS> match_gains{};  // dB, gain x amount
    bool match_on = false;
    bool operator==(const ToneParams&) const = default;
};

// Voice part (read by the voice effects block), in the voice block's field order.
struct VoiceParams {
    float radioLowHz = 300.0f;
    float radioHighHz = 3400.0f;
    float radioDriveDb = 12.0f;
    float radioMix = 1.0f;
    float reverbRoomSize = 0.5f;
    float reverbDecay = 1.5f;
    float reverbDamping = 0.4f;
    float reverbWet = 0.3f;
    float robotCarrierHz = 60.0f;
    float robotMix = 1.0f;
    std::uint32_t neuralLatency = 0;  // engine-owned: samples of the loaded neural voice
    float pitchSemitones = 0.0f;
    float formantSemitones = 0.0f;
    float ambienceGain = 0.0630957f;
    float megaphoneDriveDb = 14.0f;
    float megaphoneRoom = 0.35f;
    float megaphoneMix = 1.0f;
    float echoFeedback = 0.35f;
    float echoToneHz = 4500.0f;
    float echoMix = 0.3f;
    float tempoBpm = 120.0f;
    std::uint8_t echoDivision = 1;
    std::int32_t vocoderOctave = 0;
    float vocoderNoise = 0.25f;
    float vocoderMix = 1.0f;
    std::uint8_t key = 0;
    std::uint8_t scale = 0;
    std::uint8_t vocoderCarrier = 0;  // follow 0, note 1, chord 2, app 3
    std::uint8_t vocoderWave = 1;     // saw 0, supersaw 1
    bool enabled = false;
    bool pushToVoice = false;
    bool held = false;
    bool neural = false;  // enabled and a model named
    bool pitch = false;
    bool robot = false;
    bool radio = false;
    bool reverb = false;
    bool ambience = false;  // enabled and a file named
    bool megaphone = false;
    bool vocoder = false;
    bool echo = false;
    float neuralPitch = 0.0f;  // voice.neural.pitch
    bool operator==(const VoiceParams&) const = default;
};

struct HarmonyVoiceParams {
    std::int32_t interval = 2;
    float formant = 0.0f;
    float pan = 0.0f;
    float gain = 0.7f;  // linear, from levelDb
    float humanize = 0.3f;
    bool enabled = false;
    bool semitones = false;  // interval in semitones, else scale degrees
    bool operator==(const HarmonyVoiceParams&) const = default;
};

struct DoublerParams {
    float delay_ms = 22.0f;
    float detune_cents = 9.0f;
    float width = 0.7f;
    float mix = 0.6f;
    std::uint8_t copies = 2;
    bool enabled = false;
    bool operator==(const DoublerParams&) const = default;
};

// Tune part (read by the tune block, with harmony and doubler).
struct TuneParams {
    float speed_ms = 50.0f;
    float humanize = 0.3f;
    float mix = 1.0f;
    float tempo = 120.0f;
    float vibrato_cents = 0.0f;
    std::array<float, 4> midi_levels{1.0f, 1.0f, 1.0f, 1.0f};
    std::array<std::int16_t, 4> midi_notes{-1, -1, -1, -1};
    std::array<HarmonyVoiceParams, DSP_HARMONY_VOICES> voices{};
    bool harmony_active = false;
    bool notes_midi = false;
    DoublerParams doubler{};
    std::int16_t midi_target = -1;
    std::uint8_t key = 0;
    std::uint8_t scale = 0;
    bool pattern_enabled = false;
    std::uint8_t pattern_rate = 1;  // 1/4 0, 1/8 1, 1/16 2, 1/8t 3
    std::uint8_t pattern_kind = 0;
    bool enabled = false;
    bool tuner = false;
    bool formant = true;
    bool hard = false;
    bool vocoder_follow = false;
    bool operator==(const TuneParams&) const = default;
};

inline constexpr std::size_t MOD_PLAN_STEPS = MODULATOR_MAX_STEPS;

// One modulator slot as the audio loop evaluates it.
struct ModSlotPlan {
    std::array<float, MOD_PLAN_STEPS> steps{};  // clamped to 0..1
    std::uint8_t stepCount = 4;
    float rateHz = 1.0f;
    float beats = 0.0f;  // cycle length in beats; 0 runs free
    float depth = 0.25f;
    float glide = 0.0f;
    float attackMs = 10.0f;
    float releaseMs = 200.0f;
    std::uint8_t shape = 0;  // sine 0, triangle 1, square 2, sawUp 3, sawDown 4, random 5
    std::uint8_t kind = 0;   // lfo 0, envelope 1, step 2
    bool targetFound = false;
    std::uint8_t targetIndex = 0;  // row of MODULATION_TARGETS when targetFound
    bool enabled = false;
    bool operator==(const ModSlotPlan&) const = default;
};

struct ModulatorPlan {
    bool enabled = true;
    std::array<ModSlotPlan, MODULATOR_SLOTS> slots{};
    bool operator==(const ModulatorPlan&) const = default;
};

// Chain part (read by the mic chain itself).
struct ChainParams {
    float denoise_strength = 0.8f;
    float hpf_frequency = 80.0f;
    float gate_threshold = -55.0f;
    float gate_attack = 5.0f;
    float gate_release = 150.0f;
    float gate_range = -60.0f;
    float gain_db = 0.0f;
    float gain_target_db = -18.0f;
    float gain_max_db = 24.0f;
    float comp_threshold = -20.0f;
    float comp_ratio = 3.0f;
    float comp_attack = 8.0f;
    float comp_release = 120.0f;
    float comp_makeup = 0.0f;
    float comp_knee = 6.0f;
    float deesser_frequency = 6500.0f;
    float deesser_amount = 0.3f;
    float limiter_ceiling = -1.0f;
    float limiter_release = 50.0f;
    float mic_volume = 1.0f;  // soundboard, clamped 0..4; not read by the chain
    float me_volume = 1.0f;
    float trim_db = 0.0f;
    bool muted = false;
    bool bypass = false;
    bool denoise_on = true;
    bool denoise_deep = false;  // the deep model instead of the light suppressor
    bool denoise_light = false;  // game mode's light suppressor instead of the main one
    bool voice_protect = true;
    bool monitor_raw = false;  // read by the audio loop
    bool hpf_on = true;
    bool gate_on = true;
    bool auto_gain = true;
    bool comp_on = true;
    bool deesser_on = true;
    bool limiter_on = true;
    bool operator==(const ChainParams&) const = default;
};

// Filled by the engine from its own live state before publishing; 0 from the builder.
struct EngineOwnedParams {
    bool cleared_flag = false;
    bool flag = false;
    std::uint32_t value = 0;
    std::array<std::uint32_t, 2> latencies{};
    float live_a = 0.0f;
    float live_b = 0.0f;
    float state = 0.0f;
    bool operator==(const EngineOwnedParams&) const = default;
};

struct DspParams {
    MonitorFxParams monitor{};
    SidetoneParams sidetone{};
    std::array<EqBandParams, DSP_EQ_BANDS> eq{};
    EnhanceParams enhance{};
    ToneParams tone{};
    VoiceParams voice{};
    TuneParams tune{};
    ModulatorPlan modulators{};
    ChainParams chain{};
    EngineOwnedParams engine{};

    bool operator==(const DspParams&) const = default;
    // Field by field, floats as numbers (a NaN always differs).
    static bool equals(const DspParams& a, const DspParams& b) { return a == b; }
};

static_assert(std::is_trivially_copyable_v<DspParams>);
static_assert(std::is_standard_layout_v<DspParams>);

// Flattens a parameter record. Pure; no locks, no allocation.
DspParams build_dsp_params(const EngineParams& params);
void build_dsp_params(const EngineParams& params, DspParams& out);

// The sidetone entry from the sidetone section, whether the voice effects are enabled,
// whether a neural voice is on, and the neural pitch.
SidetoneParams resolve_sidetone(const Sidetone& sidetone, bool voice_effects_enabled, bool neural_on,
                                float neural_pitch);

// Beats of a sync division ("1/4" is 1); 0 for "free" and any other text.
float sync_beats(std::string_view sync);

}  // namespace bnk::engine

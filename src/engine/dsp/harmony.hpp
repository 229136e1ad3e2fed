#pragma once
// Harmony voices: up to four PSOLA-shifted copies of the dry voice, each an interval away
// from the tuned lead (in scale degrees of the key or in semitones) or on a held MIDI key,
// with its own formant, level, pitch drift and small delay. Runs inside the tune block once
// per 240-sample hop; the voices are summed into the tune block's wet buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/dsp/psola.hpp"
#include "engine/params/dsp_params.hpp"

namespace bnk::engine::dsp {

// ---- keys and scales -------------------------------------------------------------------

inline constexpr std::size_t kScaleCount = 12;
// Scale index of a name ("major" 0 ... "blues" 11); any other name gives 0.
std::uint8_t scale_index(std::string_view name);
// Whether note n belongs to the scale (index outside the table: major) in the key.
bool note_in_scale(int n, std::uint8_t key, std::uint8_t scale);
// Moves |steps| scale steps in the direction of its sign; each step goes one semitone at a
// time until a note of the scale is reached, at most 13 semitones.
int move_scale_steps(int note, int steps, std::uint8_t key, std::uint8_t scale);

// ---- parameters --------------------------------------------------------------------------

// Per voice: interval in steps from the lead (negative below), formant in semitones used
// clamped to -12..12, pan carried but unused in this mono block, linear gain used clamped
// to 0..4, humanize used clamped to 0..1.
using engine::HarmonyVoiceParams;
using engine::TuneParams;

// The harmony part of the tune parameters.
struct HarmonyParams {
    std::array<float, 4> midi_levels{1.0f, 1.0f, 1.0f, 1.0f};
    std::array<std::int16_t, 4> midi_notes{-1, -1, -1, -1};
    std::array<HarmonyVoiceParams, 4> voices{};
    bool harmony_active = false;
    bool notes_midi = false;
};

// The harmony part of a tune parameter block.
HarmonyParams harmony_params(const TuneParams& p);
// Whether the harmony parts of two blocks are equal (floats as numbers).
bool harmony_params_equal(const TuneParams& a, const TuneParams& b);

// What the tune block hands the bank for one hop.
struct HarmonyHop {
    const float* dry = nullptr;   // the hop before correction
    float* wet = nullptr;         // the tune block's wet buffer at this hop's offset
    std::size_t h = 0;
    bool voiced = false;
    float period = 0.0f;
    float midi = 0.0f;            // detected note (0 when unvoiced)
    std::optional<std::int32_t> target;
    std::int32_t pattern_offset = 0;
    float correction = 0.0f;
    bool tuning_enabled = false;
    float vibrato = 0.0f;         // semitones
    std::uint8_t key = 0;
    std::uint8_t scale = 0;
};

class HarmonyBank {
public:
    static constexpr std::size_t kVoices = 4;
    static constexpr std::size_t kDelayRing = 1442;
    static constexpr std::size_t kMaxDelay = 1441;
    static constexpr std::size_t kHop = 240;

    explicit HarmonyBank(const HarmonyParams& params);

    // New harmony parameters: newly active silent voices start clean; delays follow.
    void update(const HarmonyParams& params);
    // One hop; fade is the tune block's harmony fade, moved here.
    void hop(const HarmonyHop& hop, float& fade);

    // Every voice back to silence with its drift cleared; voiced history cleared.
    void reset_all();
    bool any_level() const;
    std::array<std::optional<std::int32_t>, kVoices> notes() const;

    float level(std::size_t i) const { return voices_[i].level; }
    float shift(std::size_t i) const { return voices_[i].shift; }
    std::size_t delay_samples(std::size_t i) const { return voices_[i].delay_len; }

private:
    struct Voice {
        Psola shifter;
        std::vector<float> delay;
        std::uint64_t write = 0;
        std::size_t delay_len = 0;
        std::optional<std::int32_t> note;
        std::array<float, 2> phase{};
        float level = 0.0f;
        float shift = 0.0f;
    };
    bool active(std::size_t i, const HarmonyParams& p) const;
    void reset_voice(Voice& v, bool full);
    void update_delays();

    std::array<Voice, kVoices> voices_;
    std::vector<float> work_;
    std::array<bool, 3> history_{};
    std::size_t history_index_ = 0;
    HarmonyParams params_;
    float fade_ = 0.0f;
};

// Humanize delay of voice i, in samples (0 when humanize <= 0, at most 1441).
std::size_t harmony_delay_samples(std::size_t voice, float humanize);

}  // namespace bnk::engine::dsp

#pragma once
// Live tune: per 240-sample hop the voice's pitch is tracked, a target note is chosen (the
// nearest note of the key and scale, or a MIDI key), and a correction glides towards it at
// the retune speed with humanize, vibrato and an optional melodic pattern; the lead is
// shifted with PSOLA. Hosts the harmony voices and the doubler, whose output is left in
// the wet buffer for the chain to add. All memory is reserved at construction.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/dsp/doubler.hpp"
#include "engine/dsp/harmony.hpp"
#include "engine/dsp/pitch_tracker.hpp"
#include "engine/dsp/psola.hpp"

namespace bnk::engine::dsp {

// The tune part of the parameter block: speed_ms used clamped to 0..400, humanize and mix
// to 0..1, tempo to 20..400, vibrato_cents to 0..100; midi_target -1 for none; key the
// tonic pitch class; scale a scale_index(); pattern_rate "1/4" 0, "1/8" 1, "1/16" 2,
// "1/8t" 3; pattern_kind "arpUp" 0 ... "steps" 7.
using engine::TuneParams;

// Field by field; floats by value, so a NaN always counts as a change.
bool tune_params_equal(const TuneParams& a, const TuneParams& b);

// Index of a pattern rate name ("1/4" 0, "1/16" 2, "1/8t" 3, anything else 1) and of a
// pattern kind name ("arpUp" 0 ... "steps" 7, anything else 0).
std::uint8_t pattern_rate_index(std::string_view name);
std::uint8_t pattern_kind_index(std::string_view name);
// Pattern step length in samples at a tempo.
double pattern_step_samples(float tempo, std::uint8_t rate);
std::size_t pattern_length(std::uint8_t kind);
// The pattern's note at step index (taken modulo the pattern length) from a target note.
int pattern_note(int target, std::size_t index, std::uint8_t kind, std::uint8_t key, std::uint8_t scale);

// The target note for a detected MIDI note: MIDI target key, else the nearest scale note
// with hysteresis towards the current target.
int choose_target_note(float midi, std::optional<std::int32_t> current, std::int16_t midi_target,
                       std::uint8_t key, std::uint8_t scale);

struct TuneStatus {
    std::optional<std::int32_t> target;
    std::array<std::optional<std::int32_t>, 4> harmony{};
    float hz = 0.0f;
    float midi = 0.0f;
    float clarity = 0.0f;
    float correction_cents = 0.0f;
    float output_midi = 0.0f;
    bool valid = false;
    bool voiced = false;
};

class TuneBlock {
public:
    static constexpr std::size_t kHop = 240;
    static constexpr std::size_t kWet = 2048;
    static constexpr std::size_t kDryDelay = 720;

    explicit TuneBlock(const TuneParams& params);

    void apply_params(const TuneParams& params);
    // Corrects the lead in place (the first min(n, 2048) samples) and fills the wet buffer.
    TuneStatus process(float* samples, std::size_t n);
    // Tracker only: for the tuner or a follower of the pitch, nothing corrected or added.
    TuneStatus track_block(const float* samples, std::size_t n);
    void reset();

    // Harmony voices and doubler copies of the last process() call.
    std::span<const float> wet() const { return {wet_.data(), wet_count_}; }
    // Harmony voices or doubler copies still sounding (the block must keep running).
    bool tails_sounding() const;
    const TuneParams& params() const { return params_; }
    const TuneStatus& status() const { return status_; }
    float correction() const { return correction_; }
    std::int32_t pattern_offset() const { return pattern_offset_; }
    std::optional<std::int32_t> target() const { return target_; }
    const HarmonyBank& harmony() const { return harmony_; }
    const Doubler& doubler() const { return doubler_; }

private:
    static GrainRatios grain_ratios(const void* self, std::int64_t mark_position);
    void fill_status(bool tracked, const PitchEstimate& est);

    PitchTracker tracker_;
    Psola main_;
    std::vector<float> dry_delay_;
    std::size_t dry_index_ = 0;
    std::vector<float> dry_hop_;
    HarmonyBank harmony_;
    std::vector<float> wet_;
    std::size_t wet_count_ = 0;
    Doubler doubler_;
    std::vector<float> doubler_scratch_;
    std::optional<std::int32_t> target_;
    TuneStatus status_{};
    TuneParams params_;
    std::uint64_t total_ = 0;
    std::uint64_t phrase_start_ = 0;
    std::int32_t pattern_offset_ = 0;
    float hold_ms_ = 0.0f;
    float unvoiced_ms_ = 0.0f;
    float correction_ = 0.0f;
    float deviation_smooth_ = 0.0f;
    float mix_now_ = 1.0f;
    float harmony_fade_ = 0.0f;
    float doubler_fade_ = 0.0f;
    float vibrato_phase_ = 0.0f;
    // Per-hop values the grain ratio callback reads.
    float grain_shift_ = 0.0f;
    double step_samples_ = 1.0;
    bool pattern_live_ = false;
};

}  // namespace bnk::engine::dsp

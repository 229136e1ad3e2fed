#pragma once
// The chain's gate (hysteresis and a 60 ms hold), its automatic gain and the block
// level helpers. Plain state records; the chain designs and runs them.
#include <cstdint>
#include <span>

#include "engine/dsp/common.hpp"

namespace bnk::engine::dsp {

struct BlockLevels {
    float peak_db = -200.0f;
    float rms_db = -200.0f;
};
// Peak and RMS of a block in dBFS (-200 at or below 1e-10; an empty block counts as n = 1).
BlockLevels block_levels(std::span<const float> block);

// Multiplies the block by a linear ramp from `from` to `to`: sample k gets
// from + (k + 1) × (to - from) / 480.
void apply_gain_ramp(std::span<float> block, float from, float to);

struct GateResult {
    float reduction_db = 0.0f;
    bool open = false;
};

struct GateState {
    float sample_rate = kSampleRate;
    float open_threshold = 0.0f;
    float close_threshold = 0.0f;
    float floor = 0.0f;
    float gain_attack = 0.0f;
    float gain_release = 0.0f;
    std::uint32_t hold_length = 2880;  // 60 ms
    std::uint32_t hold = 0;
    float envelope = 0.0f;
    float env_attack = 0.0408105254f;     // 0.5 ms
    float env_release = 0.000832974911f;  // 25 ms
    float gain = 1.0f;
    bool open = false;

    // Thresholds and ballistics from the settings; envelope, hold and gain stay.
    void set(float threshold_db, float attack_ms, float release_ms, float range_db);
    GateResult process(std::span<float> block);
};

struct AutoGain {
    float target_db = -18.0f;
    float max_db = 24.0f;
    float rate = 0.01f;  // dB per block
    float current_db = 0.0f;
    float smoothed_db = 0.0f;
    bool smoothed_set = false;
    std::uint32_t count = 0;
    std::uint32_t clip_hold = 0;
    std::uint32_t min_count = 50;

    void init(float target, float maximum);
    // New target and maximum; the present gain is pulled into [-12, maximum].
    void set(float target, float maximum);
    // One block: levels after the gate and the speech decision; returns the gain in dB.
    float update(float peak_db, float rms_db, bool speech);
};

// The input noise floor: seeded by the first measurement, rises 0.02 dB per block, drops
// to the level at once, never below -100 dB, moves only for an RMS above 1e-7.
struct NoiseFloor {
    float db = -60.0f;
    bool seeded = false;
    void update(float rms_linear, float rms_db);
};

}  // namespace bnk::engine::dsp

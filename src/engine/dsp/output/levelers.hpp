#pragma once
// The speakers chain's loudness stages: the voices leveler (call voices to a loudness
// target), the leveler (programme material to a loudness target) and unmasking (a band
// cut while the user speaks). Loudness is ITU-R BS.1770: K-weighting, mean square,
// 10·log10(mean square) - 0.691. Each stage works in place on one 480-frame block.
#include <array>
#include <cstddef>
#include <span>

#include "engine/dsp/biquad.hpp"
#include "engine/output/rt_block.hpp"

namespace bnk::engine::dsp {

// The linear gain reached at the end of the previous block, ramped to a new target over
// one block; a block at unity staying at unity is left alone.
struct RampedGain {
    float gain = 1.0f;
    void apply(float target, std::span<float> left, std::span<float> right) noexcept;
};

// The two K-weighting sections at 48 kHz.
struct KWeighting {
    Biquad pre, hp;
    KWeighting();
    float tick(float x) noexcept { return hp.tick(pre.tick(x)); }
    void clear() noexcept {
        pre.clear();
        hp.clear();
    }
};

struct VoicesMeters {
    float gainDb = 0.0f;
    float lufs = -100.0f;
    bool active = false;
};

class VoicesLeveler {
public:
    explicit VoicesLeveler(const output::RtVoices& settings = {});
    void set(const output::RtVoices& settings) noexcept { settings_ = settings; }
    VoicesMeters process(std::span<float> left, std::span<float> right) noexcept;

private:
    output::RtVoices settings_;
    KWeighting k_;
    Biquad speech_hp_, speech_lp_;
    std::array<double, 30> long_{};
    std::size_t long_pos_ = 0, long_count_ = 0;
    std::array<double, 5> short_{};
    std::size_t short_pos_ = 0, short_count_ = 0;
    float floor_db_ = -80.0f;
    bool floor_set_ = false;
    int hold_ = 0;
    float gain_db_ = 0.0f;
    RampedGain ramp_;
    float loudness_ = -100.0f;
    bool active_ = false;
};

// A fresh voices leveler keeping its settings.
VoicesLeveler new_voices_leveler(const output::RtVoices& settings);

struct LevelerMeters {
    float gainDb = 0.0f;
    float lufs = -100.0f;
    bool frozen = false;
};

class Leveler {
public:
    void set(const output::RtLeveler& settings) noexcept { settings_ = settings; }
    LevelerMeters process(std::span<float> left, std::span<float> right) noexcept;
    void reset() noexcept;

    float short_term() const noexcept { return short_term_; }
    float momentary() const noexcept { return momentary_; }

private:
    output::RtLeveler settings_;
    KWeighting kl_, kr_;
    std::array<double, 300> long_{};
    double long_sum_ = 0.0;
    std::size_t long_pos_ = 0, long_count_ = 0;
    std::array<double, 40> short_{};
    double short_sum_ = 0.0;
    std::size_t short_pos_ = 0, short_count_ = 0;
    float gain_db_ = 0.0f;
    RampedGain ramp_;
    float short_term_ = -100.0f;
    float momentary_ = -100.0f;
    bool frozen_ = true;
};

// The band cut while the user speaks; always present, it works whenever its depth or
// the mixer's request is above 0.
class Unmask {
public:
    void set(const output::RtUnmask& settings, bool enabled) noexcept {
        settings_ = settings;
        enabled_ = enabled;
    }
    // `speaking` and `voice_db` are the microphone's activity for this block (already
    // stale-checked); `request_db` the mixer's unmask request. Returns the depth reached.
    float process(std::span<float> left, std::span<float> right, bool speaking, float voice_db,
                  float request_db) noexcept;
    float depth() const noexcept { return depth_; }

private:
    output::RtUnmask settings_;
    bool enabled_ = false;
    Biquad l_, r_;
    float depth_ = 0.0f;
};

}  // namespace bnk::engine::dsp

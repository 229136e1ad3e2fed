#pragma once
// The speakers chain's last dynamics stage: a stereo look-ahead true-peak limiter. Each
// channel goes through the limiters' guard band, its peaks then come from the shared
// true-peak detector; the gain follows the lowest
// release-follower value of the look-ahead window, smoothed by a moving average, and is
// applied to the guarded audio delayed by the window plus the detector's lag less one, so
// it has reached the needed reduction when the peak leaves the delay line.
#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/dsp/limiter.hpp"

namespace bnk::engine::dsp {

class OutputLimiter {
public:
    static constexpr float kSampleRate = 48000.0f;

    // Window 72, delay 119 (the delay line's 87 and the guard's 32), ceiling -1 dB,
    // release 50 ms; silent and at unity gain.
    OutputLimiter();

    // Ceiling above 0 dB counts as 0 dB, release below 1 ms as 1 ms. A change of the
    // window length starts from a clean state.
    void set_params(float ceiling_db, float release_ms) noexcept;
    // Both channels in place; the block's largest gain reduction in dB (0 for none).
    float process(float* left, float* right, std::size_t frames) noexcept;
    // Rings, histories and delay lines back to their start values.
    void reset() noexcept;

    std::uint32_t window() const noexcept { return window_; }
    // Input to output.
    std::uint32_t delay() const noexcept { return delay_ + static_cast<std::uint32_t>(kGuardReach); }
    float ceiling_linear() const noexcept { return ceiling_linear_; }
    float release_coef() const noexcept { return release_coef_; }

private:
    static constexpr std::size_t kChunk = 256;
    static constexpr std::size_t kKeep = 2 * kTruePeakReach;
    std::uint32_t window_ = 0;
    std::uint32_t delay_ = 0;
    float ceiling_linear_ = 1.0f;
    float release_coef_ = 0.0f;
    float follower_ = 1.0f;
    // The lowest follower value of the last W + 1 samples, kept as a queue of candidates
    // (values rising from front to back, with the sample number each was written at):
    // the front is the window minimum, found without rescanning the window.
    std::array<float, 256> min_values_{};
    std::array<std::uint64_t, 256> min_written_{};
    std::uint32_t min_front_ = 0, min_count_ = 0;
    std::uint64_t written_ = 0;
    float min_value_ = 1.0f;
    std::array<float, 256> avg_ring_{};
    std::uint32_t avg_pos_ = 0;
    double avg_sum_ = 0.0;
    static constexpr std::size_t kMaxDelay = 255 + kTruePeakLag - 1;
    std::array<float, kMaxDelay> delay_left_{};
    std::array<float, kMaxDelay> delay_right_{};
    std::uint32_t delay_pos_ = 0;
    std::array<GuardBand, 2> guard_{};
    std::array<std::array<float, kChunk>, 2> guarded_{};
    // Each channel's last 32 guarded inputs, then the chunk's; the chunk's peaks.
    std::array<std::array<float, kKeep + kChunk>, 2> history_{};
    std::array<std::array<float, kChunk>, 2> peaks_{};
};

}  // namespace bnk::engine::dsp

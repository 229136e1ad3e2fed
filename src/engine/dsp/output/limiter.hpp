#pragma once
// The speakers chain's last dynamics stage: a stereo look-ahead true-peak limiter. Each
// channel's detector estimates the peak between two samples at four times the rate;
// the gain follows the lowest release-follower value of the look-ahead window, smoothed
// by a moving average, and is applied to the audio delayed by window + 5 samples, so it
// has reached the needed reduction when the peak leaves the delay line.
#include <array>
#include <cstddef>
#include <cstdint>

namespace bnk::engine::dsp {

// The interpolation rows, stored tap-reversed so that a row runs over the history
// from oldest to newest, and interleaved by tap (lane p of `lanes[k]` is row p's tap k)
// so the three points are summed side by side.
struct TruePeakTable {
    std::array<std::array<float, 12>, 3> rows{};
    alignas(16) std::array<std::array<float, 4>, 12> lanes{};
};
TruePeakTable make_true_peak_table();

// One channel's detector: the last 12 samples, kept twice so every window is contiguous.
struct TruePeakDetector {
    std::array<float, 24> history{};
    std::uint32_t pos = 0;

    // Stores `s` and returns the true-peak estimate of the span 5 to 6 samples back.
    float push(float s, const TruePeakTable& table) noexcept;
    void clear() noexcept {
        history.fill(0.0f);
        pos = 0;
    }
};

class OutputLimiter {
public:
    static constexpr float kSampleRate = 48000.0f;

    // Window 72, delay 77, ceiling -1 dB, release 50 ms; silent and at unity gain.
    OutputLimiter();

    // Ceiling above 0 dB counts as 0 dB, release below 1 ms as 1 ms. A change of the
    // window length starts from a clean state.
    void set_params(float ceiling_db, float release_ms) noexcept;
    // Both channels in place; the block's largest gain reduction in dB (0 for none).
    float process(float* left, float* right, std::size_t frames) noexcept;
    // Rings, histories and delay lines back to their start values.
    void reset() noexcept;

    std::uint32_t window() const noexcept { return window_; }
    std::uint32_t delay() const noexcept { return delay_; }
    float ceiling_linear() const noexcept { return ceiling_linear_; }
    float release_coef() const noexcept { return release_coef_; }
    const TruePeakTable& table() const noexcept { return table_; }

private:
    TruePeakTable table_;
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
    std::array<float, 268> delay_left_{};
    std::array<float, 268> delay_right_{};
    std::uint32_t delay_pos_ = 0;
    TruePeakDetector detectors_[2];
};

}  // namespace bnk::engine::dsp

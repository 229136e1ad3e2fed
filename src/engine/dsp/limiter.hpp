#pragma once
// Look-ahead true-peak limiter of the microphone chain: four-times interpolated peak
// estimate, minimum hold over the look-ahead window, moving-average smoothing and a
// delay so the gain is down when the peak arrives.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bnk::engine::dsp {

// The true-peak interpolation table: rows for the points a quarter, a half and three
// quarters between two samples, 12 windowed-sinc taps each (tap 0 on the newest sample),
// each row scaled to unity gain at DC.
std::array<std::array<float, 12>, 3> true_peak_taps();

class ChainLimiter {
public:
    ChainLimiter(float ceiling_db = -1.0f, float release_ms = 50.0f);
    void set(float ceiling_db, float release_ms);
    // Whole block in place; returns the block's largest gain reduction in dB.
    float process(std::span<float> block);

    float block_peak() const { return block_peak_; }
    float ceiling() const { return ceiling_; }
    std::uint64_t lookahead() const { return lookahead_; }
    std::uint64_t delay_length() const { return delay_length_; }
    // Interpolation taps for the quarter, half and three-quarter points.
    const std::array<std::array<float, 12>, 3>& taps() const { return taps_; }

private:
    void reset_rings();
    void estimate_peaks(std::size_t n);

    std::array<float, 256> hold_ring_{};
    std::array<float, 256> avg_ring_{};
    std::array<std::array<float, 12>, 3> taps_{};
    static constexpr std::size_t kChunk = 480;
    // The 11 inputs before the chunk, then the chunk: every interpolation window is contiguous.
    std::array<float, 11 + kChunk> history_{};
    // Per-sample true-peak estimates of the chunk.
    std::array<float, kChunk> peaks_{};
    // Each tap four times over, for four samples at once.
    alignas(16) std::array<float, 3 * 12 * 4> broadcast_taps_{};
    std::array<float, 268> delay_ring_{};
    std::uint64_t lookahead_ = 0;
    std::uint64_t hold_index_ = 0;
    std::uint64_t min_age_ = 0;
    std::uint64_t avg_index_ = 0;
    double avg_sum_ = 0.0;
    std::uint64_t delay_index_ = 0;
    std::uint64_t delay_length_ = 0;
    float sample_rate_ = 48000.0f;
    float ceiling_ = 1.0f;
    float release_coeff_ = 0.0f;
    float gain_ = 1.0f;
    float held_min_ = 1.0f;
    float block_peak_ = 0.0f;
};

}  // namespace bnk::engine::dsp

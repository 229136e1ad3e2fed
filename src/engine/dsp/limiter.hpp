#pragma once
// Look-ahead true-peak limiter of the microphone chain: the guard band, the shared
// true-peak detector, minimum hold over the look-ahead window, moving-average smoothing
// and a delay so the gain is down when the peak arrives. Only the gain's release is a
// sample-by-sample recursion; the rest runs over whole chunks in vector lanes, and the
// hold is a monotonic queue of the window's falling minima.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/dsp/true_peak.hpp"

namespace bnk::engine::dsp {

// Every limiter (the mic chain's, the speakers', mastering's) first takes out what lies
// above 21.75 kHz: a 65-tap linear-phase low-pass, flat within 0.01 dB to 20 kHz and
// 30 dB down at 23 kHz. A peak made of content just under 24 kHz (clipped noise, naive
// squares) sits between samples where no short kernel reads it, so a limiter that let
// that band through went up to 1.4 dB over its ceiling; with the band gone the detector
// reads what the limiter puts out. Each guarded sample lags its input by kGuardReach.
inline constexpr std::size_t kGuardReach = 32;
// out[i] for i < count: the guarded value of x[i], reading x[i - 32 stride] .. x[i + 32
// stride] (interleaved channels: stride the channel count, each position its own
// channel's). Every build of the loops gives the same bits.
void guard_band(const float* x, std::size_t count, std::size_t stride, float* out);

// One channel's guard band over a stream fed block by block, silence before it.
class GuardBand {
public:
    // n samples in (x[0], x[stride], ...), n guarded ones out, each kGuardReach behind.
    void process(const float* x, std::size_t n, std::size_t stride, float* out);
    void reset() { lane_.fill(0.0f); }

private:
    static constexpr std::size_t kKeep = 2 * kGuardReach;
    static constexpr std::size_t kPiece = 512;
    std::array<float, kKeep + kPiece> lane_{};
};

// The detector reads a stretch once its last neighbour is in, this many samples after
// the stretch's first sample; the delay line is the look-ahead plus this lag less one,
// so the gain is fully down when the stretch leaves it.
inline constexpr std::uint64_t kTruePeakLag = kTruePeakReach;
// The chain limiter's delay at 48 kHz (look-ahead 72, then the detector and the guard).
inline constexpr std::uint64_t kChainLimiterDelay = 72 + kTruePeakLag - 1 + kGuardReach;

class ChainLimiter {
public:
    ChainLimiter(float ceiling_db = -1.0f, float release_ms = 50.0f);
    void set(float ceiling_db, float release_ms);
    // Whole block in place; returns the block's largest gain reduction in dB.
    float process(std::span<float> block);

    float block_peak() const { return block_peak_; }
    float ceiling() const { return ceiling_; }
    std::uint64_t lookahead() const { return lookahead_; }
    // Input to output: the delay line and the guard band.
    std::uint64_t delay_length() const { return delay_length_ + kGuardReach; }

private:
    void reset_rings();
    void estimate_peaks(std::size_t n);
    // Steps 3-5 over the chunk: held_[L + k] for k < n, and the chunk's largest peak.
    void hold_gains(std::size_t n);

    static constexpr std::size_t kChunk = 480;
    static constexpr std::size_t kMaxLookahead = 255;
    static constexpr std::size_t kMaxDelay = kMaxLookahead + kTruePeakLag - 1;
    static constexpr std::size_t kKeep = 2 * kTruePeakReach;
    GuardBand guard_;
    // The 32 inputs before the chunk, then the chunk: every detector window is contiguous.
    std::array<float, kKeep + kChunk> history_{};
    // Per-sample true-peak estimates of the chunk, then the gains they call for (later
    // the gains applied).
    std::array<float, kChunk> peaks_{};
    std::array<float, kChunk> targets_{};
    float chunk_peak_ = 0.0f;
    // The hold window's falling minima, oldest first: values and the sample each came at.
    std::array<float, 256> queue_value_{};
    std::array<std::uint64_t, 256> queue_at_{};
    std::size_t queue_head_ = 0;
    std::size_t queue_size_ = 0;
    std::uint64_t sample_ = 0;
    // The last L held minima, then the chunk's (the moving average's window).
    std::array<float, kMaxLookahead + kChunk> held_{};
    // The running sums of the moving average over the chunk.
    std::array<double, kChunk> sums_{};
    // The last D guarded inputs, then the chunk's (the delay line).
    std::array<float, kMaxDelay + kChunk> delayed_{};
    std::uint64_t lookahead_ = 0;
    double avg_sum_ = 0.0;
    std::uint64_t delay_length_ = 0;
    float sample_rate_ = 48000.0f;
    float ceiling_ = 1.0f;
    float release_coeff_ = 0.0f;
    float gain_ = 1.0f;
    float block_peak_ = 0.0f;
};

}  // namespace bnk::engine::dsp

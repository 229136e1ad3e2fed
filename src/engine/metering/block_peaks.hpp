#pragma once
// The true peaks a meter point reports of its blocks: the last block's, the largest since
// a reset and each reader's largest since its previous report, every one as the
// detector reads the stream block by block.
//
// Measuring a block is most of what a point costs. A block whose samples are too quiet
// to raise the largest peak or any reader's is not measured when it comes: the detector
// never reads more than kBound times the largest sample of what it reads, and none of
// those can change. Its own peak, which the last block's reading still asks for, is
// measured from a copy when someone asks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/dsp/true_peak.hpp"

namespace bnk::engine {

class BlockPeaks {
public:
    // How far above the largest sample it reads the detector's peak of a stretch can be:
    // each of its points sums its 32 taps' magnitudes (2.43 at most), and the parabola
    // through the largest point and its two neighbours lifts it by (u - v)^2 / 8 (u + v),
    // u and v its heights above them: with each at most 2P (P the largest magnitude of
    // any point), at most P/4. 3.04 in all, with room for the rounding; a hard search
    // finds 2.43 (bank_test).
    static constexpr float kBound = 3.1f;

    explicit BlockPeaks(std::uint32_t channels);

    // One block of whole interleaved frames (a trailing part of a frame is ignored);
    // an empty block changes nothing.
    void add(std::span<const float> samples);
    // The last block's peak (the larger of its sample peak and the stretches it
    // completed); 0 before the first block and after a reset.
    float last();
    // The largest block peak since the start or the reset.
    float largest() const { return largest_; }
    // The reader's largest block peak since its previous take, which starts its next
    // period; a reader's first take answers the last block's.
    float take(std::uint64_t reader);
    void drop(std::uint64_t reader);
    // The last, the largest and every reader's back to 0; the stream goes on.
    void reset();
    // Blocks measured as they came (the others waited to be asked).
    std::uint64_t measured() const { return measured_; }

private:
    static constexpr std::size_t kReach = 2 * dsp::kTruePeakReach;  // samples a block's stretches read before it

    // The smallest peak a block must reach to change a reading.
    float floor() const;
    // The block's peak through the streams, from its sample peak.
    float measure(std::span<const float> block, std::size_t frames, float sample_peak);
    void keep_tail(std::span<const float> block, std::size_t frames);

    std::uint32_t channels_;
    std::array<dsp::TruePeakStream, 2> streams_;
    // Each channel's last kReach samples and the largest of them all.
    std::array<std::array<float, kReach>, 2> tail_{};
    float tail_peak_ = 0.0f;
    float last_ = 0.0f;
    float largest_ = 0.0f;
    std::vector<std::pair<std::uint64_t, float>> since_;
    // The last block when it was not measured: each channel's samples before it, then
    // the block itself.
    bool pending_ = false;
    std::array<std::array<float, kReach>, 2> pending_tail_{};
    std::vector<float> pending_block_;
    float pending_sample_peak_ = 0.0f;
    std::uint64_t measured_ = 0;
};

// The largest magnitude of the samples, 0 for none; a NaN is passed over.
float sample_peak(std::span<const float> x);

}  // namespace bnk::engine

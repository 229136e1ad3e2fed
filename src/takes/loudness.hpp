#pragma once
// EBU R128 loudness at 48 kHz for the offline jobs (mastering and the song render's mix):
// K-weighting, 400 ms gating blocks every 100 ms with the absolute (-70 LUFS) and
// relative (-10 LU) gates, and optionally the loudness range of EBU Tech 3342 (3 s blocks
// every second, 10th to 95th percentile). With `histogram` the gates read block
// energies sorted into 0.1 LU bins, as libebur128's histogram mode does, so the readings
// match the live meters'; without it every block is kept.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace bnk::takes {

// A measurement of a whole signal: integrated loudness (when finite and above -70 LUFS),
// true peak in dBTP, loudness range and sample peak.
struct LoudnessReading {
    std::optional<float> lufs;
    float truePeakDb = -100.0f;
    std::optional<float> lra;
    float samplePeakDb = -100.0f;
};

class R128Meter {
public:
    struct Modes {
        bool histogram = false;
        bool range = false;     // needs histogram
        bool dual_mono = false; // one channel counted twice: a mono signal played on both sides
    };

    R128Meter(unsigned channels, Modes modes);

    unsigned channels() const { return channels_; }
    // Whole interleaved frames (a trailing partial frame is ignored).
    void add(std::span<const float> interleaved);
    // a.add(xa) and b.add(xb): two stereo meters at the same point of their 100 ms fed as
    // many frames step side by side, each as it would alone; otherwise one after the other.
    static void add_pair(R128Meter& a, std::span<const float> xa, R128Meter& b, std::span<const float> xb);
    // Up to four meters of one or two channels, each fed as many frames (meter m takes
    // inputs[m]), their filters side by side in vector lanes, each as it would alone;
    // otherwise one after the other.
    static void add_group(std::span<R128Meter* const> meters, std::span<const std::span<const float>> inputs);
    // The gated loudness in LUFS; minus infinity when no block passed the gates.
    double integrated() const;
    // The loudness range in LU; 0 without enough blocks (or without the range mode).
    double range() const;

private:
    static constexpr std::size_t kSub = 4800;         // 100 ms
    static constexpr std::size_t kGateSubs = 4;       // 400 ms
    static constexpr std::size_t kShortSubs = 30;     // 3 s

    void close_sub();
    void add_block(double energy);

    unsigned channels_;
    Modes modes_;
    // The K-weighting's state, per channel.
    std::vector<std::array<double, 4>> state_;
    std::vector<double> acc_;  // the current 100 ms' squared sums, per channel
    std::size_t in_sub_ = 0;   // frames in it
    // The last 30 sub-blocks' weighted sums (a ring) and how many closed so far.
    std::array<double, kShortSubs> subs_{};
    std::size_t closed_ = 0;
    std::vector<double> blocks_;  // gating block energies, without the histogram
    std::vector<unsigned long> block_bins_, short_bins_;
};

}  // namespace bnk::takes

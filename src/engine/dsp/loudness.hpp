#pragma once
// EBU R128 loudness at 48 kHz, the one meter of the program: the live meter bank, mastering
// and the song render's mix. K-weighting, 400 ms gating blocks every 100 ms with the
// absolute (-70 LUFS) and relative (-10 LU) gates, momentary and short-term loudness of the
// last 400 ms and 3 s in 100 ms steps, and optionally the loudness range of EBU Tech 3342
// (3 s blocks every 100 ms, 10th to 95th percentile, -20 LU relative gate).
//
// With `histogram` the blocks are counted in 0.01 LU bins that keep their blocks' summed
// energy as well, so memory stays fixed and the gated loudness is the exact mean of the
// blocks that pass (a bin's centre would bias a steady tone by up to 0.05 LU); only blocks
// within 0.01 LU of the relative gate may fall on the wrong side of it. Without it every
// block is kept.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bnk::engine::dsp {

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
    // The loudness of the last 400 ms and the last 3 s of whole 100 ms pieces, LUFS (the
    // time before the first piece counts as silence); minus infinity for silence.
    double momentary() const;
    double short_term() const;
    // Back to the state of a new meter (no allocation).
    void reset();
    // The 100 ms pieces closed since the start or the reset: integrated() and range()
    // change only when it does.
    std::size_t pieces() const { return closed_; }

private:
    static constexpr std::size_t kSub = 4800;         // 100 ms
    static constexpr std::size_t kGateSubs = 4;       // 400 ms
    static constexpr std::size_t kShortSubs = 30;     // 3 s

    void close_sub();
    // The mean energy of the last `subs` pieces.
    double window(std::size_t subs) const;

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

    // Per 0.01 LU bin from -70 LUFS: the blocks counted there and their summed energies,
    // held as running sums over the bins (binary indexed), so a gated mean or a
    // percentile reads a few partial sums where a scan read all 10000 bins.
    struct Bins {
        std::vector<std::uint32_t> count;  // over bins from the lowest up
        std::vector<double> energy;        // over bins from the highest down
        std::size_t total_count = 0;
        double total_energy = 0.0;
        void assign();
        void add(std::size_t bin, double e);
        void clear();
        // The blocks and their energy from `first` to the top bin.
        std::size_t count_from(std::size_t first) const;
        double energy_from(std::size_t first) const;
        // The bin holding the block at (0-based) position `rank` counted up from `first`.
        std::size_t bin_at(std::size_t first, std::size_t rank) const;
        std::size_t count_below(std::size_t bin) const;
    };
    Bins block_bins_, short_bins_;
};

}  // namespace bnk::engine::dsp

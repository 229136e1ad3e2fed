#pragma once
// The band analyser of the engine meter event: the last 2048 samples of a signal, a
// Hann-windowed 2048-point FFT and 32 smoothed bands from 50 Hz to 20 kHz; also the
// mean power of any frequency range after a recompute. Runs on the analysis thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/metering/sample_history.hpp"

namespace bnk::engine {

namespace dsp {
class RealFft;
}

class BandAnalyser {
public:
    static constexpr std::size_t kSize = 2048;
    static constexpr std::size_t kBands = 32;

    BandAnalyser();
    ~BandAnalyser();
    BandAnalyser(const BandAnalyser&) = delete;
    BandAnalyser& operator=(const BandAnalyser&) = delete;

    // Appends samples to the history (the newest 2048 are kept).
    void push(std::span<const float> samples);
    // Windows the history, transforms it and updates the smoothed band levels.
    void recompute();
    // The band levels alone: while every band rests on the floor (a floor reading leaves
    // it where it is) and the history is too quiet for a transform to lift one off it,
    // they stay as they are without one (band_mean then reads the last transform made).
    void recompute_levels();
    // Transforms made so far.
    std::uint64_t transforms() const { return transforms_; }
    // Smoothed band levels in dB (start at -100).
    const std::array<float, kBands>& levels() const { return levels_; }
    // Mean bin power over lo..hi Hz after the last recompute, dB (-120 … 20).
    float band_mean(double lo_hz, double hi_hz) const;

private:
    SampleHistory history_;
    std::vector<float> window_;
    std::vector<float> power_;  // per bin, from the last recompute
    std::unique_ptr<dsp::RealFft> fft_;
    std::array<std::pair<std::size_t, std::size_t>, kBands> bins_{};
    std::array<float, kBands> levels_{};
    // The newest samples in a row that are quiet (at most kQuietSample, so no bin's power
    // can read above the floor), up to kSize; the history starts silent.
    std::size_t quiet_ = kSize;
    bool floored_ = true;  // every level where a floor reading (-100) leaves it
    std::uint64_t transforms_ = 0;
};

}  // namespace bnk::engine

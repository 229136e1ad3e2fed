#pragma once
// Tempo finding on a 12 kHz signal: a spectral-flux onset envelope at 93.75 frames per
// second over the last 10 s, its autocorrelation searched for a beat period between 60
// and 200 bpm about twice a second, and a settled tempo that needs three agreeing
// estimates in a row.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace bnk::engine::dsp {
class RealFft;
}

namespace bnk::musicbus {

struct TempoEstimate {
    bool valid = false;
    double beat = 0.0;  // onset-frame index of the most recent beat
    float bpm = 0.0f;
    float confidence = 0.0f;
    bool operator==(const TempoEstimate&) const = default;
};

// The double-time rule: the doubled tempo wins when it scores at least 90 % of the base
// above 160 bpm, 80 % otherwise.
bool prefer_double_time(float doubled_bpm, float doubled_score, float base_score);

class TempoTracker {
public:
    static constexpr std::size_t kFrame = 512;
    static constexpr std::size_t kBins = kFrame / 2 + 1;
    static constexpr std::size_t kHop = 128;
    static constexpr std::size_t kEnvelope = 937;
    static constexpr std::size_t kLags = 379;
    static constexpr double kFramesPerMinute = 5625.0;  // 60 x 93.75

    TempoTracker();
    ~TempoTracker();
    TempoTracker(const TempoTracker&) = delete;
    TempoTracker& operator=(const TempoTracker&) = delete;

    // One 12 kHz sample; true when an estimate settled a tempo anew.
    bool push(float y);
    // Empties the rings, the activity and the tempo; keeps the frame and onset counts.
    void reset();

    const TempoEstimate& tempo() const { return tempo_; }
    const TempoEstimate& last_estimate() const { return last_; }
    std::uint64_t frames() const { return frames_; }
    std::uint64_t onsets() const { return onsets_; }
    std::uint64_t active_frames() const { return active_; }

    // The estimate from the present envelope (valid or not).
    TempoEstimate estimate();
    // Folds an estimate into the settled tempo; true when it settled anew.
    bool settle(const TempoEstimate& e);
    // The mean autocorrelation at the multiples of `period` frames (the estimate's score).
    float score(double period) const;

private:
    bool frame();
    double refine(double bpm) const;

    std::unique_ptr<engine::dsp::RealFft> fft_;
    std::unique_ptr<float[]> ring_;
    std::unique_ptr<float[]> window_;
    std::unique_ptr<float[]> prev_;
    std::unique_ptr<float[]> env_;
    std::unique_ptr<double[]> cum_;
    std::unique_ptr<float[]> g_;
    std::unique_ptr<float[]> r_;
    std::unique_ptr<float[]> acf_;
    std::size_t write_ = 0;
    std::size_t hop_count_ = 0;
    std::size_t env_write_ = 0;
    std::uint64_t frames_ = 0;
    bool sound_seen_ = false;
    std::uint64_t last_loud_ = 0;
    std::uint64_t active_ = 0;
    bool onset_seen_ = false;
    std::uint64_t last_onset_ = 0;
    std::uint64_t onsets_ = 0;
    float p_ = 0.0f, q_ = 0.0f, slow_ = 0.0f;
    TempoEstimate last_{};
    TempoEstimate tempo_{};
    std::uint32_t agree_ = 0;
    std::array<float, 3> recent_{};
};

}  // namespace bnk::musicbus

#pragma once
// Mastering's peak readings: sample peaks, and true peaks through the detector the live
// limiters and meters share (engine/dsp/true_peak.hpp), so what the mastering limiter
// keeps under its ceiling is what every meter reads.
#include <cstddef>
#include <span>
#include <vector>

#include "engine/dsp/true_peak.hpp"

namespace bnk::takes {

// The largest magnitude of the samples (0 for none).
float sample_peak(std::span<const float> samples);

// The true peak of every channel of a stream of interleaved frames: the largest sample
// and in-between value seen, with silence before the first frame and after the last.
class TruePeakMeter {
public:
    explicit TruePeakMeter(unsigned channels);
    void add(std::span<const float> interleaved);
    // Takes up after the given frames (interleaved, the stream's last ones; silence before
    // them when fewer than the detector's window), as if they had been added, without
    // reading their peaks: the stretches they leave open are read by what is added next.
    void seed(std::span<const float> last_frames);
    // Linear; counts the stretches after the last frame as if the stream ended now.
    double peak() const;

private:
    unsigned channels_;
    std::vector<engine::dsp::TruePeakStream> streams_;
    float peak_ = 0.0f;
};

}  // namespace bnk::takes

/*
 * Reads peaks two ways: a vectorised scan for the largest sample magnitude, and a meter that feeds
 * each channel of interleaved frames to its own stream and keeps the highest value returned.
 */
#include "takes/true_peak.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/clones.hpp"

namespace bnk::takes {

namespace {

using v8 = float __attribute__((vector_size(32)));

BNK_CLONES float peak_kernel(const float* x, std::size_t n) {
    v8 most{};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8 m;
        std::memcpy(&m, x + i, sizeof m);
        m = m < 0.0f ? -m : m;
        most = most > m ? most : m;
    }
    float top = 0.0f;
    for (int l = 0; l < 8; ++l) top = std::max(top, most[l]);
    // Takes the last n % 8 samples singly: 19 samples are two blocks and three singles.
    for (; i < n; ++i) top = std::max(top, std::fabs(x[i]));
    return top;
}

}  // namespace

float sample_peak(std::span<const float> samples) { return peak_kernel(samples.data(), samples.size()); }

// At least one channel, so the divisions by channels_ are defined.
TruePeakMeter::TruePeakMeter(unsigned channels) : channels_(std::max(1u, channels)), streams_(channels_) {}

void TruePeakMeter::add(std::span<const float> interleaved) {
    const std::size_t frames = interleaved.size() / channels_;
    for (unsigned c = 0; c < channels_; ++c)
        peak_ = std::max(peak_, streams_[c].add(interleaved.data() + c, frames, channels_));
}

void TruePeakMeter::seed(std::span<const float> last_frames) {
    const std::size_t frames = last_frames.size() / channels_;
    for (unsigned c = 0; c < channels_; ++c) streams_[c].seed(last_frames.data() + c, frames, channels_);
}

double TruePeakMeter::peak() const {
    // Works on a copy, so a reading taken mid-stream does not fix the still open stretches into
    // peak_.
    float p = peak_;
    for (const auto& s : streams_) p = std::max(p, s.open_peak());
    return p;
}

}  // namespace bnk::takes

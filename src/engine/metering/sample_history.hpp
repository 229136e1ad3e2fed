#pragma once
// The newest samples of a signal in a ring, for the meters' transforms: blocks go in as
// whole copies, and the transform's input comes out oldest first, windowed, without a
// wrap test per sample.
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace bnk::engine {

// Whether every sample's magnitude is at most `limit`; a NaN is not.
bool all_within(std::span<const float> x, float limit);

class SampleHistory {
public:
    SampleHistory() = default;
    explicit SampleHistory(std::size_t size) : ring_(size, 0.0f) {}

    std::size_t size() const { return ring_.size(); }

    // Appends the samples; the newest size() are kept.
    void push(std::span<const float> samples) {
        const std::size_t n = ring_.size();
        if (n == 0) return;  // nothing kept (and no run would advance)
        std::size_t done = 0;
        while (done < samples.size()) {
            const std::size_t run = std::min(n - write_, samples.size() - done);
            std::copy_n(samples.data() + done, run, ring_.data() + write_);
            done += run;
            write_ += run;
            if (write_ == n) write_ = 0;
        }
    }

    // out[i] = the i-th kept sample, oldest first, times window[i] (size() of each).
    void windowed(const float* window, float* out) const {
        const std::size_t n = ring_.size();
        const std::size_t first = n - write_;  // from the oldest to the ring's end
        const float* older = ring_.data() + write_;
        for (std::size_t i = 0; i < first; ++i) out[i] = older[i] * window[i];
        for (std::size_t i = first; i < n; ++i) out[i] = ring_[i - first] * window[i];
    }

    // Whether every kept sample's magnitude is at most `limit` (a NaN is not).
    bool all_within(float limit) const { return bnk::engine::all_within(ring_, limit); }

private:
    std::vector<float> ring_;
    std::size_t write_ = 0;  // the oldest sample, where the next one goes
};

}  // namespace bnk::engine

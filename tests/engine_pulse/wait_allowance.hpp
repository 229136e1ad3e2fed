#pragma once
// How far above where it stood a figure of the graph path may be, from the dropouts the run
// counted, or from what a witness that is not the program saw. A playback that met a wait
// of the graph plays on through it a cycle later and gives the cycle back at the keeper's
// 12 frames a second (0.25 ms a second); every such wait is counted at least once. So the
// allowance goes up by a cycle for each dropout counted and down at the keeper's rate; a
// figure above it was put up by something else, or kept up.
// Dropouts counted while the figures are not known are a stream of the chain away, not
// waits: its path begins anew at its least delay when it is back.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace bnk::test {

class WaitAllowance {
public:
    static constexpr double kGiveBackMsPerSecond = 12.0 / 48.0;

    explicit WaitAllowance(double cycle_ms = 256.0 / 48.0) : cycle_ms_(cycle_ms) {}

    // A poll: its time, the dropouts the run counted by then and whether the figures were
    // known, in the order polled, with what a witness that is not the program saw since the
    // poll before (the delay it may have put the figures up by, ms): the larger counts, as
    // each may miss a wait the other tells. Dropouts counted before the first poll are taken
    // as counted at it.
    void add(std::chrono::steady_clock::time_point at, std::uint64_t dropouts, bool known = true,
             double witnessed_ms = 0.0) {
        const bool counts = known && (known_ || ms_.empty());
        const double counted = cycle_ms_ * static_cast<double>(dropouts - std::min(dropouts, dropouts_));
        double ms = counts ? std::max(counted, witnessed_ms) : 0.0;
        if (!ms_.empty()) {
            const double since = std::chrono::duration<double>(at - at_).count();
            ms += std::max(0.0, ms_.back() - kGiveBackMsPerSecond * since);
        }
        ms_.push_back(ms);
        at_ = at;
        dropouts_ = std::max(dropouts, dropouts_);
        known_ = known;
    }

    // At poll k (ms): a wait counted by the next poll may already show in this one's figure.
    double at(std::size_t k) const {
        return std::max(ms_.at(k), k + 1 < ms_.size() ? ms_[k + 1] : 0.0);
    }

private:
    double cycle_ms_;
    std::vector<double> ms_;
    std::chrono::steady_clock::time_point at_{};
    std::uint64_t dropouts_ = 0;
    bool known_ = true;
};

}  // namespace bnk::test

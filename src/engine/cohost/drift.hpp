#pragma once
// Clock drift correction: turns a FIFO filled at another device's clock into exactly
// one engine block per call, resampling (Catmull-Rom) at a ratio within 1 ± 0.002 that
// a PI loop steers by the FIFO's fill. Used by the co-host guests and the instrument.
#include <array>
#include <cstdint>
#include <span>

#include "engine/cohost/rt.hpp"

namespace bnk::engine::cohost {

struct DriftStats {
    std::uint64_t underruns = 0;
    std::uint64_t overflows = 0;
    float drift_ppm = 0.0f;
    float fill = 0.0f;
    std::uint32_t target = 0;
    bool locked = false;
};

class DriftCorrector {
public:
    static constexpr std::size_t kBuffer = 7680;
    static constexpr std::uint32_t kInitialTarget = 720;
    static constexpr std::uint32_t kMaxTarget = 1920;

    DriftCorrector() { reset_buffer(); }

    const DriftStats& stats() const { return stats_; }
    double ratio() const { return ratio_; }
    bool primed() const { return primed_; }
    std::uint32_t target() const { return target_; }

    // Fills `out` from the FIFO; false while priming (silence), true otherwise (an
    // underrun block ends in zeros). `extra_fill`: see packet_extra_fill.
    bool correct(CaptureFifo::Consumer& fifo, std::span<float> out, double extra_fill) noexcept;

private:
    void reset_buffer() noexcept {
        buf_[0] = 0.0f;
        fill_ = 1;
        pos_ = 1.0;
    }
    void discard_consumed() noexcept;

    std::array<float, kBuffer> buf_{};
    std::size_t fill_ = 1;
    double pos_ = 1.0;
    double ratio_ = 1.0;
    double integral_ = 0.0;
    double smoothed_ = 0.0;
    double drift_ = 0.0;
    std::uint32_t target_ = kInitialTarget;
    bool primed_ = false;
    DriftStats stats_{0, 0, 0.0f, 0.0f, kInitialTarget, false};
};

// The free form the co-host stage calls.
inline bool correct_cohost_drift(DriftCorrector& c, CaptureFifo::Consumer& fifo, std::span<float> out,
                                 double extra_fill) noexcept {
    return c.correct(fifo, out, extra_fill);
}

}  // namespace bnk::engine::cohost

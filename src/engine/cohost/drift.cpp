/*
 * Reads a FIFO filled at a foreign clock at a slightly adjusted speed, so that its fill stays near
 * a target. Each correct call takes in new samples, handles overflow and priming, interpolates one
 * block and then updates the ratio for the next call. packet_extra_fill smooths the steps that
 * whole packets put into the measured fill.
 */
#include "engine/cohost/drift.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/clock.hpp"

namespace bnk::engine::cohost {

std::uint64_t process_clock_us() {
    static const std::int64_t origin = platform::clock().steady_now().time_since_epoch().count();
    const std::int64_t now = platform::clock().steady_now().time_since_epoch().count();
    // The added 1 keeps a real time from being 0, which packet_extra_fill reads as no packet yet.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(now - origin, 0) / 1000) + 1;
}

double packet_extra_fill(const PacketClock* clock, std::uint64_t now_us) noexcept {
    if (!clock) return 0.0;
    const std::uint64_t t = clock->time_us.load(std::memory_order_acquire);
    if (t == 0) return 0.0;
    const double f = static_cast<double>(clock->frames.load(std::memory_order_relaxed));
    const double elapsed = now_us > t ? static_cast<double>(now_us - t) * 1e-6 * 48000.0 : 0.0;
    // Swings from minus to plus half a packet and averages zero. With 480 frames it is -240 on
    // arrival, 0 after 5 ms and +240 from 10 ms on, cancelling the fill's sawtooth.
    return std::min(elapsed, f) - f / 2.0;
}

void DriftCorrector::discard_consumed() noexcept {
    const auto whole = static_cast<std::size_t>(std::floor(pos_));
    // Keeps the sample before the read position, which the cubic needs: pos_ 481.3 drops 480
    // samples and becomes 1.3.
    std::size_t d = whole == 0 ? 0 : whole - 1;
    d = std::min(d, fill_);
    if (d == 0) return;
    std::memmove(buf_.data(), buf_.data() + d, (fill_ - d) * sizeof(float));
    fill_ -= d;
    pos_ -= static_cast<double>(d);
}

bool DriftCorrector::correct(CaptureFifo::Consumer& fifo, std::span<float> out, double extra_fill) noexcept {
    // 1. Take what fits.
    fill_ += fifo.pop(std::span<float>(buf_.data() + fill_, kBuffer - fill_));
    // 2. Overflow: the FIFO still holds samples, or too much is buffered here.
    auto local = [this] { return static_cast<double>(fill_) - std::floor(pos_); };
    // With the initial target of 720 the local limit is 4560 samples. The read position then jumps
    // ahead so that just the target remains.
    if (fifo.available() > 0 || local() > static_cast<double>(target_) + 3840.0) {
        fifo.drain();
        pos_ += std::max(local() - static_cast<double>(target_), 0.0);
        ++stats_.overflows;
        smoothed_ = target_;
    }
    // 3. Priming.
    if (!primed_) {
        // The first block plays once 722 samples wait at a target of 720; the extra two are the
        // cubic's look-ahead.
        if (local() < static_cast<double>(target_) + 2.0) {
            std::fill(out.begin(), out.end(), 0.0f);
            discard_consumed();
            stats_.locked = false;
            return false;
        }
        primed_ = true;
        smoothed_ = local();
    }
    // 4. Interpolate.
    for (std::size_t k = 0; k < out.size(); ++k) {
        // The read position never drops below 1, so truncation is its floor.
        const auto i = static_cast<std::size_t>(pos_);
        const double t = pos_ - static_cast<double>(i);
        // The cubic reads from i - 1 to i + 2, so it stops before that window leaves the buffer.
        if (i + 2 >= fill_ || i == 0) {
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), 0.0f);
            ++stats_.underruns;
            // Each underrun buys 5 ms more cushion, from 720 up to 1920, and the target is not
            // lowered again. Ratio and integral survive the reset, so the learned clock difference
            // is kept.
            target_ = std::min(target_ + 240, kMaxTarget);
            stats_.target = target_;
            reset_buffer();
            primed_ = false;
            stats_.locked = false;
            return true;
        }
        const double xm = buf_[i - 1], x0 = buf_[i], x1 = buf_[i + 1], x2 = buf_[i + 2];
        const double a1 = 0.5 * (x1 - xm);
        const double a2 = xm - 2.5 * x0 + 2.0 * x1 - 0.5 * x2;
        const double a3 = 1.5 * (x0 - x1) + 0.5 * (x2 - xm);
        out[k] = static_cast<float>(((a3 * t + a2) * t + a1) * t + x0);
        pos_ += ratio_;
    }
    // 5.
    discard_consumed();
    // 6. Control.
    const double fl = std::floor(pos_);
    const double measured = (static_cast<double>(fill_) - fl) + (fl - pos_) + extra_fill;
    smoothed_ += 0.02 * (measured - smoothed_);
    // A fill above the target gives a ratio above 1, which reads faster and drains the surplus.
    const double e = smoothed_ - static_cast<double>(target_);
    // 250000 × 8e-9 is exactly the 0.002 ratio limit, so the integral cannot wind up beyond what
    // the ratio can use.
    integral_ = std::clamp(integral_ + e, -250000.0, 250000.0);
    ratio_ = 1.0 + std::clamp(8e-9 * integral_ + 4e-6 * e, -0.002, 0.002);
    // A slow average in ppm for display; the control loop does not read it.
    drift_ += ((ratio_ - 1.0) * 1e6 - drift_) / 6000.0;
    stats_.drift_ppm = static_cast<float>(drift_);
    stats_.fill = static_cast<float>(measured);
    stats_.target = target_;
    stats_.locked = true;
    return true;
}

}  // namespace bnk::engine::cohost

#pragma once
// The fast loop's one-second summaries of the meter frames.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "engine/metering/meters_reader.hpp"
#include "producer/measure.hpp"

namespace bnk::producer {

inline constexpr std::size_t kTelemetryKept = 180;

class TelemetryWindow {
public:
    using Instant = std::chrono::nanoseconds;  // a monotonic reading
    explicit TelemetryWindow(Instant created) : created_(created), start_(created) {}
    // Counts the frame; once a second has passed since the window started, answers the
    // window's summary and starts a new window.
    std::optional<TelemetrySample> add(const engine::Meters& m, Instant now);

private:
    Instant created_, start_;
    std::uint64_t frames_ = 0, speech_ = 0, gate_open_ = 0;
    float floor_min_ = NAN, peak_max_ = NAN;
    double lufs_ = 0, sib_ = 0, tilt_ = 0, plos_ = 0, prox_ = 0, gain_ = 0;
    std::optional<engine::Meters> last_;
    std::optional<std::uint64_t> prev_clips_;
};

// Pushes a sample, keeping the newest 180.
void push_sample(std::deque<TelemetrySample>& history, TelemetrySample s);

}  // namespace bnk::producer

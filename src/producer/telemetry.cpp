/*
 * Folds a stream of meter frames into samples covering at least one second each. Every frame
 * updates running extremes, counts and speech-only sums; the frame that finds a second elapsed
 * also builds the sample and clears them. The clip count and the creation time outlive a window,
 * since later samples are measured against them.
 */
#include "producer/telemetry.hpp"

#include <cmath>

namespace bnk::producer {

namespace {
// A minimum or maximum that ignores values that are not numbers.
void keep_min(float& acc, float v) {
    if (std::isnan(v)) return;
    // NaN in acc means no number seen yet, so the first real value replaces it. A window of NaN
    // frames alone reports NaN.
    if (std::isnan(acc) || v < acc) acc = v;
}
void keep_max(float& acc, float v) {
    if (std::isnan(v)) return;
    if (std::isnan(acc) || v > acc) acc = v;
}
}  // namespace

std::optional<TelemetrySample> TelemetryWindow::add(const engine::Meters& m, Instant now) {
    ++frames_;
    keep_min(floor_min_, m.noiseFloorDb);
    keep_max(peak_max_, m.peakIn);
    if (m.gateOpen) ++gate_open_;
    if (m.speechActive) {
        ++speech_;
        lufs_ += m.lufsShort;
        sib_ += m.sibilance;
        tilt_ += m.spectralTilt;
        plos_ += m.plosivesPerS;
        prox_ += m.proximityDb;
        gain_ += m.gainDb;
    }
    last_ = m;
    if (now - start_ < std::chrono::seconds(1)) return std::nullopt;

    TelemetrySample s;
    s.t = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - created_).count());
    // Clips since the previous sample: 5 then 8 gives 3. The first window, or a counter that went
    // down, gives 0.
    s.clipCount = prev_clips_ && m.clipCount >= *prev_clips_ ? m.clipCount - *prev_clips_ : 0;
    prev_clips_ = m.clipCount;
    const bool speech = speech_ > 0;
    const double n = static_cast<double>(speech ? speech_ : 1);
    // Without speech there is nothing to average, so the closing frame's own value stands in.
    auto mean = [&](double sum, float last) { return speech ? static_cast<float>(sum / n) : last; };
    s.lufsShort = mean(lufs_, m.lufsShort);
    s.lufsIntegrated = m.lufsIntegrated;
    s.noiseFloorDb = floor_min_;
    s.sibilance = mean(sib_, m.sibilance);
    s.spectralTilt = mean(tilt_, m.spectralTilt);
    s.plosivesPerS = mean(plos_, m.plosivesPerS);
    s.proximityDb = mean(prox_, m.proximityDb);
    s.gainDb = mean(gain_, m.gainDb);
    s.peakIn = peak_max_;
    s.speechRmsDb = m.speechRmsDb;
    const float frames = static_cast<float>(frames_ ? frames_ : 1);
    s.speechFraction = static_cast<float>(speech_) / frames;
    s.gateOpenFraction = static_cast<float>(gate_open_) / frames;

    frames_ = speech_ = gate_open_ = 0;
    floor_min_ = peak_max_ = NAN;
    lufs_ = sib_ = tilt_ = plos_ = prox_ = gain_ = 0;
    // The next window starts at this frame's time, so a late frame lengthens one window without
    // shortening the next.
    start_ = now;
    return s;
}

void push_sample(std::deque<TelemetrySample>& history, TelemetrySample s) {
    history.push_back(s);
    while (history.size() > kTelemetryKept) history.pop_front();
}

}  // namespace bnk::producer

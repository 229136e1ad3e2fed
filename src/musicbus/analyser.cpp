#include "musicbus/analyser.hpp"

#include <cmath>
#include <numbers>

namespace bnk::musicbus {

MusicAnalyser::MusicAnalyser(AnalyserParts parts) : with_tempo_(parts == AnalyserParts::KeyAndTempo) {
    design_filter();
}

// Windowed-sinc low-pass at 0.09375 of the input rate (4.5 kHz), unity gain at 0 Hz.
void MusicAnalyser::design_filter() {
    double sum = 0.0;
    std::array<double, kTaps> t{};
    for (std::size_t i = 0; i < kTaps; ++i) {
        const double c = static_cast<double>(i) - 31.5;
        const double sinc = std::abs(c) < 1e-6 ? 0.1875 : std::sin(0.589048624 * c) / (std::numbers::pi * c);
        const double x = static_cast<double>(i) / 63.0;
        const double b = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * x) + 0.08 * std::cos(4.0 * std::numbers::pi * x);
        t[i] = b * sinc;
        sum += t[i];
    }
    for (std::size_t i = 0; i < kTaps; ++i) taps_[i] = static_cast<float>(t[i] / sum);
    ring_.fill(0.0f);
    write_ = 0;
    decimate_ = 0;
}

std::pair<bool, bool> MusicAnalyser::push(std::span<const float> samples) {
    bool key_changed = false, tempo_changed = false;
    const std::size_t pairs = samples.size() / 2;
    for (std::size_t n = 0; n < pairs; ++n) {
        const float mono = (samples[2 * n] + samples[2 * n + 1]) * 0.5f;
        ring_[write_] = mono;
        ring_[write_ + kTaps] = mono;
        write_ = (write_ + 1) % kTaps;
        if (++decimate_ < 4) continue;
        decimate_ = 0;
        // After the advance the write position holds the oldest of the last 64 samples;
        // they follow it in order (summed oldest first, as always).
        const float* window = ring_.data() + write_;
        float y = 0.0f;
        for (std::size_t t = 0; t < kTaps; ++t) y += taps_[t] * window[t];
        level_ += (y * y - level_) * level_coeff_;
        key_changed = key_.push(y) || key_changed;
        if (with_tempo_) tempo_changed = tempo_.push(y) || tempo_changed;
    }
    return {key_changed, tempo_changed};
}

void MusicAnalyser::reset() {
    design_filter();
    key_.reset();
    tempo_.reset();
    level_ = 0.0f;
}

double MusicAnalyser::beat_phase() const {
    const auto& t = tempo_.tempo();
    if (!t.valid || !(t.bpm > 0.0f)) return 0.0;
    const double period = (60.0 / static_cast<double>(t.bpm)) * 93.75;
    double phase = std::fmod((static_cast<double>(frames()) - 1.0 - t.beat) / period, 1.0);
    if (phase < 0.0) phase += 1.0;
    return phase >= 1.0 ? 0.0 : phase;
}

}  // namespace bnk::musicbus

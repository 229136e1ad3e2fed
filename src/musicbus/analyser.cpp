#include "musicbus/analyser.hpp"

#include <algorithm>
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
    line_.fill(0.0f);
    decimate_ = 0;
}

float MusicAnalyser::filtered(const float* window) const {
    float y = 0.0f;
    for (std::size_t t = 0; t < kTaps; ++t) y += taps_[t] * window[t];
    return y;
}

std::pair<bool, bool> MusicAnalyser::push(std::span<const float> samples) {
    bool key_changed = false, tempo_changed = false;
    const std::size_t pairs = samples.size() / 2;
    float* const line = line_.data();
    for (std::size_t done = 0; done < pairs;) {
        const std::size_t m = std::min(kChunk, pairs - done);
        for (std::size_t i = 0; i < m; ++i)
            line[kTaps + i] = (samples[2 * (done + i)] + samples[2 * (done + i) + 1]) * 0.5f;
        // Every fourth sample gives an output from the kTaps samples ending with it.
        // Outputs are independent sums: eight are summed side by side, each in the
        // same order as alone, so the numbers are the same as one at a time.
        std::size_t j = 3 - decimate_;  // the chunk's first output sample
        float ys[8];
        while (j < m) {
            std::size_t count = 0;
            if (j + 4 * 7 < m) {
                // Eight running sums in registers (an array here would live in memory).
                float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f, a4 = 0.0f, a5 = 0.0f, a6 = 0.0f, a7 = 0.0f;
                const float* w = line + j + 1;
                for (std::size_t t = 0; t < kTaps; ++t) {
                    const float c = taps_[t];
                    a0 += c * w[t];
                    a1 += c * w[t + 4];
                    a2 += c * w[t + 8];
                    a3 += c * w[t + 12];
                    a4 += c * w[t + 16];
                    a5 += c * w[t + 20];
                    a6 += c * w[t + 24];
                    a7 += c * w[t + 28];
                }
                ys[0] = a0, ys[1] = a1, ys[2] = a2, ys[3] = a3, ys[4] = a4, ys[5] = a5, ys[6] = a6, ys[7] = a7;
                count = 8;
            } else {
                ys[0] = filtered(line + j + 1);
                count = 1;
            }
            for (std::size_t k = 0; k < count; ++k) {
                const float y = ys[k];
                level_ += (y * y - level_) * level_coeff_;
                key_changed = key_.push(y) || key_changed;
                if (with_tempo_) tempo_changed = tempo_.push(y) || tempo_changed;
            }
            j += 4 * count;
        }
        decimate_ = static_cast<std::uint32_t>((decimate_ + m) % 4);
        std::copy(line + m, line + m + kTaps, line);
        done += m;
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

#include "engine/dsp/pitch_tracker.hpp"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <compare>
#include <vector>

#include "engine/dsp/fft.hpp"

namespace bnk::engine::dsp {

float midi_note(float hz) {
    return 12.0f * std::log2(std::max(hz, 0.001f) / 440.0f) + 69.0f;
}

struct PitchTracker::Buffers {
    // The transform's time buffer holds the zero-padded window going in and the
    // autocorrelation (times kFftSize) coming back.
    RealFft fft{static_cast<int>(kFftSize)};
    std::vector<float> window = std::vector<float>(kWindow, 0.0f);  // mean-free
    float nsdf[kNsdfLen] = {};
    float den[kNsdfLen] = {};
};

PitchTracker::PitchTracker()
    : ring_(new float[kWindow]()), buf_(std::make_unique<Buffers>()) {}

PitchTracker::~PitchTracker() = default;
PitchTracker::PitchTracker(PitchTracker&&) noexcept = default;
PitchTracker& PitchTracker::operator=(PitchTracker&&) noexcept = default;

void PitchTracker::reset() {
    std::fill_n(ring_.get(), kWindow, 0.0f);
    write_ = 0;
    last_ = PitchEstimate{};
}

std::span<const float> PitchTracker::nsdf() const { return {buf_->nsdf, kNsdfLen}; }

PitchEstimate PitchTracker::detect() {
    Buffers& b = *buf_;
    float* x = b.window.data();

    // Unroll the ring oldest first.
    const std::size_t head = kWindow - write_;
    std::copy_n(ring_.get() + write_, head, x);
    std::copy_n(ring_.get(), write_, x + head);

    // Sums in double so that a constant input leaves exactly nothing after the mean; four
    // partial sums keep the additions independent.
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < kWindow; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) part[j] += x[i + j];
    }
    const auto mean = static_cast<float>((part[0] + part[1] + part[2] + part[3]) / static_cast<double>(kWindow));
    double sq[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < kWindow; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            const float v = x[i + j] - mean;
            x[i + j] = v;
            sq[j] += static_cast<double>(v) * v;
        }
    }
    const auto energy = static_cast<float>(sq[0] + sq[1] + sq[2] + sq[3]);

    PitchEstimate est;
    est.level_db = 10.0f * std::log10(std::max(energy / static_cast<float>(kWindow), 1e-20f));
    if (est.level_db < -55.0f) {
        last_ = est;
        return est;
    }

    // Autocorrelation: power spectrum of the zero-padded window, transformed back.
    float* t = b.fft.time();
    std::copy_n(x, kWindow, t);
    std::fill_n(t + kWindow, kFftSize - kWindow, 0.0f);
    b.fft.forward();
    std::complex<float>* power = b.fft.freq();
    for (std::size_t k = 0; k < kBins; ++k) power[k] = std::complex<float>(std::norm(power[k]), 0.0f);
    b.fft.inverse();
    const float* acf = t;
    const float inv_n = 1.0f / static_cast<float>(kFftSize);

    // NSDF with the denominator updated lag by lag.
    float* nsdf = b.nsdf;
    nsdf[0] = 1.0f;
    // The denominators in order (a running difference), then the ratios, which vectorise;
    // a denominator too small for a ratio divides by 1 and its result is dropped.
    float* den = b.den;
    float m = 2.0f * energy;
    for (std::size_t tau = 1; tau < kNsdfLen; ++tau) {
        const float a = x[tau - 1];
        const float c = x[kWindow - tau];
        m = m - a * a - c * c;
        den[tau] = m;
    }
    std::size_t tau0 = 1;
#if defined(__SSE2__)
    {
        // Lane by lane the scalar steps below: std::clamp(v, lo, hi) is max(lo, min(hi, v)).
        const __m128 tiny = _mm_set1_ps(1e-12f), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
        const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f), scale = _mm_set1_ps(inv_n);
        for (; tau0 + 4 <= kNsdfLen; tau0 += 4) {
            const __m128 md = _mm_loadu_ps(den + tau0);
            const __m128 usable = _mm_cmpgt_ps(md, tiny);
            const __m128 d = _mm_or_ps(_mm_and_ps(usable, md), _mm_andnot_ps(usable, one));
            const __m128 r = _mm_mul_ps(_mm_loadu_ps(acf + tau0), scale);
            const __m128 v = _mm_max_ps(lo, _mm_min_ps(hi, _mm_div_ps(_mm_mul_ps(two, r), d)));
            _mm_storeu_ps(nsdf + tau0, _mm_and_ps(usable, v));
        }
    }
#endif
    for (std::size_t tau = tau0; tau < kNsdfLen; ++tau) {
        const float md = den[tau];
        const bool usable = md > 1e-12f;
        const float r = acf[tau] * inv_n;
        const float v = std::clamp(2.0f * r / (usable ? md : 1.0f), -1.0f, 1.0f);
        nsdf[tau] = usable ? v : 0.0f;
    }

    // Skip the lobe around lag 0.
    std::size_t tau = 1;
    while (tau <= kMaxLag && nsdf[tau] > 0.0f) ++tau;

    std::size_t key_lag[kMaxKeyMaxima];
    float key_val[kMaxKeyMaxima];
    std::size_t keys = 0;
    float highest = 0.0f;
    if (tau <= kMaxLag) {
        bool in_run = false;
        std::size_t run_lag = 0;
        float run_max = 0.0f;
        auto record = [&](std::size_t lag, float value) {
            if (lag >= kMinLag && keys < kMaxKeyMaxima) {
                key_lag[keys] = lag;
                key_val[keys] = value;
                ++keys;
                highest = keys == 1 ? value : std::max(highest, value);
            }
        };
        for (; tau <= kMaxLag; ++tau) {
            const float v = nsdf[tau];
            if (v > 0.0f) {
                if (!in_run) {
                    in_run = true;
                    run_lag = tau;
                    run_max = v;
                } else if (v > run_max) {
                    run_lag = tau;
                    run_max = v;
                }
            } else if (in_run) {
                record(run_lag, run_max);
                in_run = false;
            }
        }
        // A run still rising at the end of the range has no known maximum.
        if (in_run && run_lag < kMaxLag) record(run_lag, run_max);
    }

    std::size_t chosen = 0;
    bool found = false;
    for (std::size_t k = 0; k < keys; ++k) {
        if (key_val[k] >= 0.88f * highest) {
            chosen = key_lag[k];
            found = true;
            break;
        }
    }
    if (!found) {
        last_ = est;
        return est;
    }

    const float a = nsdf[chosen - 1];
    const float bb = nsdf[chosen];
    const float c = nsdf[chosen + 1];
    const float d = a - 2.0f * bb + c;
    float offset = 0.0f;
    float peak = bb;
    if (std::fabs(d) > 1e-9f) {
        offset = std::clamp((a - c) * 0.5f / d, -0.5f, 0.5f);
        peak = bb - 0.25f * (a - c) * offset;
    }
    est.period = static_cast<float>(chosen) + offset;
    est.hz = kSampleRate / est.period;
    est.clarity = std::clamp(peak, 0.0f, 1.0f);
    est.voiced = est.clarity >= 0.75f;
    last_ = est;
    return est;
}

std::optional<float> analyse_loop_pitch(std::span<const float> samples) {
    PitchTracker tracker;
    std::vector<float> notes;
    std::size_t pos = 0;
    while (pos < samples.size()) {
        const std::size_t h = std::min<std::size_t>(240, samples.size() - pos);
        tracker.push(samples.subspan(pos, h));
        pos += h;
        const PitchEstimate e = tracker.detect();
        if (e.voiced && e.hz > 0.0f) notes.push_back(midi_note(e.hz));
    }
    if (notes.size() < 8) return std::nullopt;
    std::sort(notes.begin(), notes.end(), [](float l, float r) {
        return std::strong_order(l, r) < 0;
    });
    return notes[notes.size() / 2];
}

}  // namespace bnk::engine::dsp

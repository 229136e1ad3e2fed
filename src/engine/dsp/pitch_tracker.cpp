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

namespace {

float mean_of(const double* part) {
    return static_cast<float>((part[0] + part[1] + part[2] + part[3]) / static_cast<double>(PitchTracker::kWindow));
}

float energy_of(const double* sq) { return static_cast<float>(sq[0] + sq[1] + sq[2] + sq[3]); }

// Copies the window (kWindow samples) less its mean to `out` (which may be `in`) and
// returns the energy left. Sums in double so that a constant input leaves exactly nothing
// after the mean; four partial sums keep the additions independent.
float centre_window(const float* in, float* out) {
    constexpr std::size_t kWindow = PitchTracker::kWindow;
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    double sq[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
#if defined(__SSE2__)
    // Partial sums 0 and 1, 2 and 3 in the two lanes of a pair: the same additions.
    __m128d p01 = _mm_setzero_pd(), p23 = _mm_setzero_pd();
    for (; i < kWindow; i += 4) {
        const __m128 v = _mm_loadu_ps(in + i);
        p01 = _mm_add_pd(p01, _mm_cvtps_pd(v));
        p23 = _mm_add_pd(p23, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    _mm_storeu_pd(part, p01);
    _mm_storeu_pd(part + 2, p23);
#endif
    for (; i < kWindow; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) part[j] += in[i + j];
    }
    const float mean = mean_of(part);
    i = 0;
#if defined(__SSE2__)
    {
        const __m128 m = _mm_set1_ps(mean);
        __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
        for (; i < kWindow; i += 4) {
            const __m128 v = _mm_sub_ps(_mm_loadu_ps(in + i), m);
            _mm_storeu_ps(out + i, v);
            const __m128d lo = _mm_cvtps_pd(v), hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
            s01 = _mm_add_pd(s01, _mm_mul_pd(lo, lo));
            s23 = _mm_add_pd(s23, _mm_mul_pd(hi, hi));
        }
        _mm_storeu_pd(sq, s01);
        _mm_storeu_pd(sq + 2, s23);
    }
#endif
    for (; i < kWindow; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            const float v = in[i + j] - mean;
            out[i + j] = v;
            sq[j] += static_cast<double>(v) * v;
        }
    }
    return energy_of(sq);
}

// centre_window for PitchTracker::kBatch windows, into out (one every kFftSize), their
// sums' chains side by side: each window's additions are its own, in the same order.
void centre_windows(const float* const* in, float* out, float* energy) {
    constexpr std::size_t kWindow = PitchTracker::kWindow;
    constexpr std::size_t kBatch = PitchTracker::kBatch;
#if defined(__SSE2__)
    __m128d p01[kBatch], p23[kBatch];
    for (std::size_t w = 0; w < kBatch; ++w) p01[w] = p23[w] = _mm_setzero_pd();
    for (std::size_t i = 0; i < kWindow; i += 4) {
        for (std::size_t w = 0; w < kBatch; ++w) {
            const __m128 v = _mm_loadu_ps(in[w] + i);
            p01[w] = _mm_add_pd(p01[w], _mm_cvtps_pd(v));
            p23[w] = _mm_add_pd(p23[w], _mm_cvtps_pd(_mm_movehl_ps(v, v)));
        }
    }
    __m128 m[kBatch];
    for (std::size_t w = 0; w < kBatch; ++w) {
        double part[4];
        _mm_storeu_pd(part, p01[w]);
        _mm_storeu_pd(part + 2, p23[w]);
        m[w] = _mm_set1_ps(mean_of(part));
        p01[w] = p23[w] = _mm_setzero_pd();
    }
    for (std::size_t i = 0; i < kWindow; i += 4) {
        for (std::size_t w = 0; w < kBatch; ++w) {
            const __m128 v = _mm_sub_ps(_mm_loadu_ps(in[w] + i), m[w]);
            _mm_storeu_ps(out + w * PitchTracker::kFftSize + i, v);
            const __m128d lo = _mm_cvtps_pd(v), hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
            p01[w] = _mm_add_pd(p01[w], _mm_mul_pd(lo, lo));
            p23[w] = _mm_add_pd(p23[w], _mm_mul_pd(hi, hi));
        }
    }
    for (std::size_t w = 0; w < kBatch; ++w) {
        double sq[4];
        _mm_storeu_pd(sq, p01[w]);
        _mm_storeu_pd(sq + 2, p23[w]);
        energy[w] = energy_of(sq);
    }
#else
    for (std::size_t w = 0; w < kBatch; ++w) energy[w] = centre_window(in[w], out + w * PitchTracker::kFftSize);
#endif
}

float level_of(float energy) {
    return 10.0f * std::log10(std::max(energy / static_cast<float>(PitchTracker::kWindow), 1e-20f));
}

// The estimate from an NSDF (lags 0..687): past the lobe around lag 0, the first key
// maximum within 0.88 of the highest (lags 40..686), refined by a parabola.
void pick_pitch(const float* nsdf, PitchEstimate& est) {
    // Skip the lobe around lag 0.
    std::size_t tau = 1;
    while (tau <= PitchTracker::kMaxLag && nsdf[tau] > 0.0f) ++tau;

    std::size_t key_lag[PitchTracker::kMaxKeyMaxima];
    float key_val[PitchTracker::kMaxKeyMaxima];
    std::size_t keys = 0;
    float highest = 0.0f;
    if (tau <= PitchTracker::kMaxLag) {
        auto record = [&](std::size_t lag, float value) {
            if (lag >= PitchTracker::kMinLag && keys < PitchTracker::kMaxKeyMaxima) {
                key_lag[keys] = lag;
                key_val[keys] = value;
                ++keys;
                highest = keys == 1 ? value : std::max(highest, value);
            }
        };
        // Runs of positive values, each its first highest value; a run still rising at the
        // end of the range has no known maximum.
        for (;;) {
            while (tau <= PitchTracker::kMaxLag && !(nsdf[tau] > 0.0f)) ++tau;
            if (tau > PitchTracker::kMaxLag) break;
            std::size_t run_lag = tau;
            float run_max = nsdf[tau];
            for (++tau; tau <= PitchTracker::kMaxLag && nsdf[tau] > 0.0f; ++tau) {
                if (nsdf[tau] > run_max) {
                    run_lag = tau;
                    run_max = nsdf[tau];
                }
            }
            if (tau <= PitchTracker::kMaxLag || run_lag < PitchTracker::kMaxLag) record(run_lag, run_max);
        }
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
    if (!found) return;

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
    est.hz = PitchTracker::kSampleRate / est.period;
    est.clarity = std::clamp(peak, 0.0f, 1.0f);
    est.voiced = est.clarity >= 0.75f;
}


// NSDF values 1..687 from the autocorrelation (times 1 / scale) and the denominators; a
// denominator too small for a ratio divides by 1 and its result is dropped.
void nsdf_ratios(const float* acf, const float* den, float inv_n, float* nsdf) {
    std::size_t tau0 = 1;
#if defined(__SSE2__)
    {
        // Lane by lane the scalar steps below: std::clamp(v, lo, hi) is max(lo, min(hi, v)).
        const __m128 tiny = _mm_set1_ps(1e-12f), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
        const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f), scale = _mm_set1_ps(inv_n);
        for (; tau0 + 4 <= PitchTracker::kNsdfLen; tau0 += 4) {
            const __m128 md = _mm_loadu_ps(den + tau0);
            const __m128 usable = _mm_cmpgt_ps(md, tiny);
            const __m128 d = _mm_or_ps(_mm_and_ps(usable, md), _mm_andnot_ps(usable, one));
            const __m128 r = _mm_mul_ps(_mm_loadu_ps(acf + tau0), scale);
            const __m128 v = _mm_max_ps(lo, _mm_min_ps(hi, _mm_div_ps(_mm_mul_ps(two, r), d)));
            _mm_storeu_ps(nsdf + tau0, _mm_and_ps(usable, v));
        }
    }
#endif
    for (std::size_t tau = tau0; tau < PitchTracker::kNsdfLen; ++tau) {
        const float md = den[tau];
        const bool usable = md > 1e-12f;
        const float r = acf[tau] * inv_n;
        const float v = std::clamp(2.0f * r / (usable ? md : 1.0f), -1.0f, 1.0f);
        nsdf[tau] = usable ? v : 0.0f;
    }
}

#if defined(__SSE2__)
// Bins `bin` and `bin` + 1 to their power in the real parts, 0 in the imaginary ones.
inline void power_pair(float* f, std::size_t bin) {
    const __m128 real_lanes = _mm_castsi128_ps(_mm_set_epi32(0, -1, 0, -1));
    const __m128 v = _mm_loadu_ps(f + 2 * bin);
    const __m128 sq = _mm_mul_ps(v, v);
    const __m128 swapped = _mm_shuffle_ps(sq, sq, _MM_SHUFFLE(2, 3, 0, 1));
    _mm_storeu_ps(f + 2 * bin, _mm_and_ps(_mm_add_ps(sq, swapped), real_lanes));
}
#endif

}  // namespace

struct PitchTracker::Buffers {
    RealFft fft{static_cast<int>(kFftSize)};
    std::vector<float> window = std::vector<float>(kWindow, 0.0f);  // the ring unrolled
    float nsdf[kNsdfLen] = {};
    float den[kNsdfLen] = {};
    // A batch's mean-free windows, each zero-padded to the transform's length, read by it
    // in place; and their denominators, lag by lag a window a lane.
    RealBuffer centred{kBatch * kFftSize};
    std::vector<float> den_lanes = std::vector<float>(kBatch * kNsdfLen, 0.0f);
};

void PitchTracker::denominators(Buffers& b, const float* energy, std::size_t count) {
    const float* x[kBatch];
    for (std::size_t w = 0; w < kBatch; ++w) x[w] = b.centred.data() + w * kFftSize;
    float* d = b.den_lanes.data();
#if defined(__SSE2__)
    static_assert(kBatch == 4);
    (void)count;
    // Lane by lane the scalar chain m = m - a * a - c * c.
    __m128 m = _mm_mul_ps(_mm_set1_ps(2.0f), _mm_loadu_ps(energy));
    for (std::size_t tau = 1; tau < kNsdfLen; ++tau) {
        const __m128 a = _mm_setr_ps(x[0][tau - 1], x[1][tau - 1], x[2][tau - 1], x[3][tau - 1]);
        const __m128 c = _mm_setr_ps(x[0][kWindow - tau], x[1][kWindow - tau], x[2][kWindow - tau], x[3][kWindow - tau]);
        m = _mm_sub_ps(_mm_sub_ps(m, _mm_mul_ps(a, a)), _mm_mul_ps(c, c));
        _mm_storeu_ps(d + kBatch * tau, m);
    }
#else
    for (std::size_t w = 0; w < count; ++w) {
        float m = 2.0f * energy[w];
        for (std::size_t tau = 1; tau < kNsdfLen; ++tau) {
            const float a = x[w][tau - 1];
            const float c = x[w][kWindow - tau];
            m = m - a * a - c * c;
            d[kBatch * tau + w] = m;
        }
    }
#endif
}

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
    // Unroll the ring oldest first.
    float* x = buf_->window.data();
    const std::size_t head = kWindow - write_;
    std::copy_n(ring_.get() + write_, head, x);
    std::copy_n(ring_.get(), write_, x + head);
    last_ = estimate(x);
    return last_;
}

PitchEstimate PitchTracker::detect(const float* window) {
    last_ = estimate(window);
    return last_;
}

PitchEstimate PitchTracker::estimate(const float* window) {
    Buffers& b = *buf_;
    // The transform's time buffer takes the mean-free window, zero-padded, and gives back
    // the autocorrelation (times kFftSize).
    float* x = b.fft.time();
    const float energy = centre_window(window, x);

    PitchEstimate est;
    est.level_db = level_of(energy);
    if (est.level_db < -55.0f) return est;

    std::fill_n(x + kWindow, kFftSize - kWindow, 0.0f);
    b.fft.forward();

    // The denominators in order (a running difference) while the window is still there,
    // and beside their chain of dependent steps the power spectrum (each bin's real part;
    // the imaginary parts become 0), two bins a step.
    float* den = b.den;
    auto* f = reinterpret_cast<float*>(b.fft.freq());
    float m = 2.0f * energy;
    std::size_t k = 0;
    for (std::size_t tau = 1; tau < kNsdfLen; ++tau) {
        const float a = x[tau - 1];
        const float c = x[kWindow - tau];
        m = m - a * a - c * c;
        den[tau] = m;
#if defined(__SSE2__)
        if (k + 2 <= kBins) {
            power_pair(f, k);
            k += 2;
        }
#endif
    }
    finish(est, k);
    return est;
}

void PitchTracker::finish(PitchEstimate& est, std::size_t k) {
    Buffers& b = *buf_;
    auto* f = reinterpret_cast<float*>(b.fft.freq());
#if defined(__SSE2__)
    for (; k + 2 <= kBins; k += 2) power_pair(f, k);
#endif
    for (; k < kBins; ++k) {
        f[2 * k] = f[2 * k] * f[2 * k] + f[2 * k + 1] * f[2 * k + 1];
        f[2 * k + 1] = 0.0f;
    }
    b.fft.inverse();

    float* nsdf = b.nsdf;
    nsdf[0] = 1.0f;
    nsdf_ratios(b.fft.time(), b.den, 1.0f / static_cast<float>(kFftSize), nsdf);
    pick_pitch(nsdf, est);
}

void PitchTracker::detect(const float* const* windows, std::size_t count, PitchEstimate* out) {
    Buffers& b = *buf_;
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t here = std::min(kBatch, count - first);
        // Each window's mean-free copy and energy; those loud enough to estimate share
        // one run of the denominators' chains, a lane each.
        float energy[kBatch] = {};
        bool loud[kBatch] = {};
        std::size_t louds = 0;
        // A short batch fills its spare lanes with its first window.
        const float* in[kBatch];
        for (std::size_t w = 0; w < kBatch; ++w) in[w] = windows[first + (w < here ? w : 0)];
        centre_windows(in, b.centred.data(), energy);
        for (std::size_t w = 0; w < here; ++w) {
            out[first + w] = PitchEstimate{};
            out[first + w].level_db = level_of(energy[w]);
            loud[w] = !(out[first + w].level_db < -55.0f);
            louds += loud[w] ? 1 : 0;
        }
        if (louds == 0) continue;
        denominators(b, energy, here);
        for (std::size_t w = 0; w < here; ++w) {
            if (!loud[w]) continue;
            b.fft.forward(b.centred.data() + w * kFftSize);
            for (std::size_t tau = 1; tau < kNsdfLen; ++tau) b.den[tau] = b.den_lanes[kBatch * tau + w];
            finish(out[first + w], 0);
        }
    }
    if (count > 0) last_ = out[count - 1];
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

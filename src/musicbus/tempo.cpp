/*
 * Follows the tempo of a sample stream. Every 128 samples push runs frame, which turns the rise in
 * spectral energy into one onset value, counts onsets and stores the value in a ring. About twice
 * a second, once enough sound was heard, estimate autocorrelates that ring, picks the best-scoring
 * beat period and places the latest beat, and settle decides whether the result changes the
 * settled tempo. score reads the autocorrelation that estimate fills, so it means nothing before
 * that.
 */
#include "musicbus/tempo.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/dsp/fft.hpp"

namespace bnk::musicbus {

namespace {

// Scores can be negative, so a search for the maximum starts here to let its first candidate win.
constexpr float kLowest = -3.4028235e38f;
// Bands of the flux: 0-211, 211-820, 820-2508 and 2508-6000 Hz.
constexpr std::size_t kBandEdges[] = {0, 9, 35, 107, 257};

}  // namespace

// With a base score of 0.50, a doubled score of 0.42 wins at 150 bpm (0.40 needed) but loses at
// 170 (0.45 needed).
bool prefer_double_time(float doubled_bpm, float doubled_score, float base_score) {
    return doubled_score >= base_score * (doubled_bpm > 160.0f ? 0.9f : 0.8f);
}

TempoTracker::TempoTracker()
    : fft_(std::make_unique<engine::dsp::RealFft>(static_cast<int>(kFrame))),
      ring_(std::make_unique<float[]>(kFrame)),
      window_(std::make_unique<float[]>(kFrame)),
      prev_(std::make_unique<float[]>(kBins)),
      env_(std::make_unique<float[]>(kEnvelope)),
      cum_(std::make_unique<double[]>(kEnvelope + 1)),
      g_(std::make_unique<float[]>(kEnvelope)),
      r_(std::make_unique<float[]>(kEnvelope)),
      acf_(std::make_unique<float[]>(kLags)) {
    for (std::size_t i = 0; i < kFrame; ++i)
        window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kFrame));
    reset();
}

TempoTracker::~TempoTracker() = default;

// recent_ may keep old values: with agree_ at 0, settle needs two new estimates before it
// compares, and by then they have replaced the old ones. frames_ runs on, so beat indices never go
// back.
void TempoTracker::reset() {
    std::fill(ring_.get(), ring_.get() + kFrame, 0.0f);
    write_ = 0;
    hop_count_ = 0;
    std::fill(prev_.get(), prev_.get() + kBins, 0.0f);
    std::fill(env_.get(), env_.get() + kEnvelope, 0.0f);
    env_write_ = 0;
    sound_seen_ = false;
    active_ = 0;
    agree_ = 0;
    tempo_ = {};
    last_ = {};
}

bool TempoTracker::push(float y) {
    ring_[write_] = y;
    if (++write_ == kFrame) write_ = 0;
    if (++hop_count_ < kHop) return false;
    hop_count_ = 0;
    return frame();
}

bool TempoTracker::frame() {
    const std::uint64_t now = frames_;
    float e = 0.0f;
    if (fft_->planned()) {
        float* in = fft_->time();
        double energy = 0.0;
        for (std::size_t i = 0; i < kFrame; ++i) {
            const float s = ring_[(write_ + i) % kFrame];
            energy += static_cast<double>(s) * s;
            in[i] = s * window_[i];
        }
        // The floor stops digital silence from reaching log10(0); it reads as -200 dB.
        const double level_db = 10.0 * std::log10(std::max(energy / kFrame, 1e-20));
        fft_->forward();
        const auto* X = fft_->freq();
        double flux = 0.0;
        for (std::size_t b = 0; b < 4; ++b) {
            double band = 0.0;
            for (std::size_t k = kBandEdges[b]; k < kBandEdges[b + 1]; ++k) {
                // The logarithm makes a rise count by ratio more than by size: a magnitude going
                // from 0.1 to 0.9 adds ln 10 - ln 2, about 1.61. Falling bins add nothing.
                const float o = std::log(10.0f * std::abs(X[k]) + 1.0f);
                band += std::max(o - prev_[k], 0.0f);
                prev_[k] = o;
            }
            // The mean per bin lets the 9 bins of the lowest band weigh as much as the 150 of the
            // highest.
            flux += band / static_cast<double>(kBandEdges[b + 1] - kBandEdges[b]);
        }
        e = static_cast<float>(flux);
        if (level_db >= -55.0) {
            sound_seen_ = true;
            last_loud_ = now;
            ++active_;
        } else {
            // Quiet frames within 92 of the last loud one (about 1 s) still count as active, so
            // gaps between beats do not delay the first estimate.
            if (sound_seen_ && now - last_loud_ <= 92) ++active_;
            e = 0.0f;
        }
    }
    // Tests the previous frame, since a peak shows only once the next value is no higher. With
    // slow_ at 0.10 it must exceed 0.17. Peaks less than 8 frames (85 ms) after the last counted
    // onset are dropped.
    if (p_ >= e && p_ > q_ && p_ > 1.5f * slow_ + 0.02f) {
        if (!(onset_seen_ && now - last_onset_ < 8)) {
            ++onsets_;
            onset_seen_ = true;
            last_onset_ = now;
        }
    }
    slow_ += (e - slow_) / 46.875f;
    q_ = p_;
    p_ = e;
    env_[env_write_] = e;
    env_write_ = (env_write_ + 1) % kEnvelope;
    ++frames_;
    // Estimates come every 46 frames (0.49 s), and only after 469 active frames, about 5 s.
    if (frames_ % 46 != 0 || active_ < 469) return false;
    return settle(estimate());
}

// At 120 bpm the period is 46.875 frames, so eight multiples up to lag 375 are averaged. A mean
// rather than a sum keeps short periods from winning by having more multiples. The period must be
// positive, or the loop would not end.
float TempoTracker::score(double period) const {
    if (period > 377.0) return 0.0f;
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t h = 1; period * static_cast<double>(h) <= 377.0; ++h) {
        const double x = period * static_cast<double>(h);
        const auto i = static_cast<std::size_t>(x);
        if (i + 1 >= kLags) sum += acf_[i];
        else sum += acf_[i] + (x - static_cast<double>(i)) * (acf_[i + 1] - acf_[i]);
        ++n;
    }
    return n == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(n));
}

double TempoTracker::refine(double bpm) const {
    double best = bpm;
    float best_score = score(kFramesPerMinute / bpm);
    // Tries steps of 0.02 bpm around the coarse value within 60 to 200; ties keep the starting
    // tempo.
    const double lo = std::max(bpm - 1.5, 60.0), hi = std::min(bpm + 1.5, 200.0);
    for (std::size_t i = 0;; ++i) {
        const double b = lo + 0.02 * static_cast<double>(i);
        if (b > hi + 1e-9) break;
        const float s = score(kFramesPerMinute / b);
        if (s > best_score) {
            best_score = s;
            best = b;
        }
    }
    return best;
}

TempoEstimate TempoTracker::estimate() {
    constexpr std::size_t N = kEnvelope;
    // Oldest to newest: the write position holds the oldest value.
    auto v = [&](std::size_t i) { return env_[(env_write_ + i) % N]; };
    cum_[0] = 0.0;
    for (std::size_t i = 0; i < N; ++i) cum_[i + 1] = cum_[i] + v(i);
    double mean_g = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t a = i >= 8 ? i - 8 : 0;
        const std::size_t b = std::min(i + 8, N - 1);
        const double local = (cum_[b + 1] - cum_[a]) / static_cast<double>(b - a + 1);
        // Subtracting the mean of up to 17 surrounding frames leaves only what stands out locally,
        // so a steady loud passage does not pass for beats.
        g_[i] = static_cast<float>(std::max(static_cast<double>(v(i)) - local, 0.0));
        mean_g += g_[i];
    }
    mean_g /= static_cast<double>(N);
    double var = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        r_[i] = static_cast<float>(g_[i] - mean_g);
        var += static_cast<double>(r_[i]) * r_[i];
    }
    var /= static_cast<double>(N);
    // A flat envelope has no period, and its variance would be a zero divisor below.
    if (var <= 1e-12) return {};
    for (std::size_t l = 0; l < kLags; ++l) {
        double s = 0.0;
        for (std::size_t i = 0; i + l < N; ++i) s += static_cast<double>(r_[i]) * r_[i + l];
        // Dividing by the N - l overlapping pairs keeps long lags from scoring lower just for
        // having fewer; lag 0 comes out as 1.
        acf_[l] = static_cast<float>(s / static_cast<double>(N - l) / var);
    }

    double coarse = 60.0;
    float coarse_score = kLowest;
    for (std::size_t i = 0;; ++i) {
        const double b = 60.0 + 0.25 * static_cast<double>(i);
        if (b > 200.001) break;
        const float s = score(kFramesPerMinute / b);
        if (s > coarse_score) {
            coarse_score = s;
            coarse = b;
        }
    }
    double bpm = refine(coarse);
    const float base = score(kFramesPerMinute / bpm);
    // A beat also correlates at twice its period, so half the true tempo can score as well. A
    // result of 70 bpm is therefore checked against about 140.
    if (2.0 * bpm <= 200.0) {
        const double d = refine(2.0 * bpm);
        if (prefer_double_time(static_cast<float>(d), score(kFramesPerMinute / d), base)) bpm = d;
    }
    const float confidence = std::clamp(score(kFramesPerMinute / bpm), 0.0f, 1.0f);
    if (confidence < 0.3f) return {};

    // Where the beats of the last 4 s fall: the offset whose grid collects the most onset.
    const double P = kFramesPerMinute / bpm;
    const auto n = std::max<std::size_t>(static_cast<std::size_t>(std::floor(375.0 / P)), 1);
    double best_offset = 0.0;
    double best_sum = kLowest;
    for (std::size_t k = 0;; ++k) {
        const double a = 0.25 * static_cast<double>(k);
        if (a >= P) break;
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            // Steps back from the newest frame by the offset and whole beats; at 120 bpm n is 8.
            const double pos = static_cast<double>(N - 1) - a - static_cast<double>(j) * P;
            if (pos < 0.0) break;
            const auto i = static_cast<std::size_t>(pos);
            const double frac = pos - static_cast<double>(i);
            sum += i + 1 < N ? g_[i] + frac * (g_[i + 1] - g_[i]) : g_[i];
        }
        if (sum > best_sum) {
            best_sum = sum;
            best_offset = a;
        }
    }
    TempoEstimate e;
    e.valid = true;
    e.bpm = static_cast<float>(bpm);
    e.confidence = confidence;
    e.beat = static_cast<double>(frames_ - 1) - best_offset - 1.0;
    return e;
}

// An invalid estimate breaks the run of agreement but leaves the settled tempo standing.
bool TempoTracker::settle(const TempoEstimate& e) {
    last_ = e;
    if (!e.valid) {
        agree_ = 0;
        return false;
    }
    const std::uint32_t before = agree_;
    recent_ = {recent_[1], recent_[2], e.bpm};
    agree_ = std::min<std::uint32_t>(agree_ + 1, 3);
    auto near = [&](float prev) { return std::abs(prev / e.bpm - 1.0f) <= 0.02f; };
    // 119, 120 and 121 agree within 2 % of the newest and settle at 120. If the settled tempo is
    // already within 1 bpm, control drops to the smoothing below.
    if (before >= 2 && near(recent_[0]) && near(recent_[1])) {
        if (!tempo_.valid || std::abs(tempo_.bpm - e.bpm) > 1.0f) {
            tempo_.valid = true;
            tempo_.bpm = (recent_[0] + recent_[1] + recent_[2]) / 3.0f;
            tempo_.beat = e.beat;
            tempo_.confidence = e.confidence;
            return true;
        }
    } else if (!(tempo_.valid && std::abs(tempo_.bpm - e.bpm) <= 1.0f)) {
        return false;
    }
    // A settled 120 and a new 121 give 120.3; the beat is taken over unsmoothed, as it moves on
    // with time.
    tempo_.bpm = 0.7f * tempo_.bpm + 0.3f * e.bpm;
    tempo_.beat = e.beat;
    tempo_.confidence = e.confidence;
    return false;
}

}  // namespace bnk::musicbus

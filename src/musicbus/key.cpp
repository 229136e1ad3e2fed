#include "musicbus/key.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/dsp/fft.hpp"

namespace bnk::musicbus {

namespace {

// Krumhansl-Kessler probe-tone profiles, tonic first.
constexpr std::array<float, 12> kMajor = {6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f,
                                          2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
constexpr std::array<float, 12> kMinor = {6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f,
                                          2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f};

// What a key's notes put into a spectrum's pitch classes: each note with its first six
// harmonics at 0.7 of the one before. The second and fourth fall on the note itself, the
// third and sixth a fifth above, the fifth a major third above; a plain profile hears every
// bright chord's dominant (C major's harmonics read as G major).
constexpr std::array<float, 12> with_harmonics(const std::array<float, 12>& k) {
    constexpr float h2 = 0.7f, h3 = h2 * 0.7f, h4 = h3 * 0.7f, h5 = h4 * 0.7f, h6 = h5 * 0.7f;
    std::array<float, 12> t{};
    for (std::size_t n = 0; n < 12; ++n) {
        t[n] += k[n] * (1.0f + h2 + h4);
        t[(n + 7) % 12] += k[n] * (h3 + h6);
        t[(n + 4) % 12] += k[n] * h5;
    }
    return t;
}
constexpr std::array<float, 12> kMajorSpectrum = with_harmonics(kMajor);
constexpr std::array<float, 12> kMinorSpectrum = with_harmonics(kMinor);

constexpr float kHopSeconds = 0.170666665f;  // 2048 / 12000
constexpr float kBinHz = 1.46484375f;         // 12000 / 8192

float correlation(const std::array<float, 12>& a, const std::array<float, 12>& k, std::size_t tonic) {
    double ma = 0.0, mk = 0.0;
    for (std::size_t p = 0; p < 12; ++p) {
        ma += a[p];
        mk += k[p];
    }
    ma /= 12.0;
    mk /= 12.0;
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t p = 0; p < 12; ++p) {
        const double x = a[p] - ma;
        const double y = k[(p + 12 - tonic) % 12] - mk;
        sab += x * y;
        saa += x * x;
        sbb += y * y;
    }
    if (saa <= 1e-12 || sbb <= 1e-12) return 0.0f;
    return static_cast<float>(sab / std::sqrt(saa * sbb));
}

float profile_sum(const std::array<float, 12>& p) {
    float s = 0.0f;
    for (float v : p) s += v;
    return s;
}

std::size_t pitch_class(double note) { return static_cast<std::size_t>(((static_cast<long long>(note) % 12) + 12) % 12); }

// A partial lies within this many cents (and a fraction of a bin) of its place on a
// note's series: the equal-tempered third above a low root's fifth harmonic, 14 cents
// away, is a note of its own.
constexpr double kPartialCents = 5.0;
constexpr double kPartialSlackHz = 0.3;

// The ear gives low notes far less weight than a spectrum's magnitude does: left at
// full weight, the ringing A1 and A2 under C major's plucked I-vi-IV-V outweighed its
// C and named it A minor. Below this a peak counts in proportion to its frequency.
constexpr double kFullWeightHz = 200.0;
float heard_weight(double hz) { return static_cast<float>(std::min(1.0, hz / kFullWeightHz)); }

KeyEstimate pick(const KeyScores& scores) {
    std::size_t win = 0;
    for (std::size_t i = 1; i < 24; ++i)
        if (scores[i] > scores[win]) win = i;
    const float s = scores[win];
    float s2 = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < 24; ++i)
        if (i != win && !std::isnan(scores[i])) s2 = std::max(s2, scores[i]);
    KeyEstimate e;
    e.score = s;
    e.confidence = std::clamp((s - 0.45f) / 0.35f, 0.0f, 1.0f) * (0.4f + 0.6f * std::clamp((s - s2) / 0.06f, 0.0f, 1.0f));
    e.mode = win < 12 ? KeyMode::Major : KeyMode::Minor;
    e.tonic = static_cast<std::uint8_t>(win % 12);
    return e;
}

}  // namespace

void score_keys(const std::array<float, 12>& profile, KeyScores& out, KeyProfiles profiles) {
    const auto& major = profiles == KeyProfiles::Spectrum ? kMajorSpectrum : kMajor;
    const auto& minor = profiles == KeyProfiles::Spectrum ? kMinorSpectrum : kMinor;
    for (std::size_t t = 0; t < 12; ++t) {
        out[t] = correlation(profile, major, t);
        out[12 + t] = correlation(profile, minor, t);
    }
}

KeyEstimate best_key_score(const std::array<float, 12>& profile, KeyProfiles profiles) {
    if (profile_sum(profile) <= 1e-9f) return {};
    KeyScores scores;
    score_keys(profile, scores, profiles);
    return pick(scores);
}

void spectrum_magnitudes(const std::complex<float>* X, float* mag, std::size_t n) {
    // hypotf of finite parts is the square root in double of the squares' sum in double,
    // rounded to float: two bins a step.
    const auto* f = reinterpret_cast<const float*>(X);
    std::size_t k = 0;
#if defined(__SSE2__)
    for (; k + 2 <= n; k += 2) {
        const __m128 v = _mm_loadu_ps(f + 2 * k);
        const __m128d a = _mm_cvtps_pd(v), b = _mm_cvtps_pd(_mm_movehl_ps(v, v));
        const __m128d sa = _mm_mul_pd(a, a), sb = _mm_mul_pd(b, b);
        const __m128d sum = _mm_add_pd(_mm_unpacklo_pd(sa, sb), _mm_unpackhi_pd(sa, sb));
        _mm_storel_pi(reinterpret_cast<__m64*>(mag + k), _mm_cvtpd_ps(_mm_sqrt_pd(sum)));
    }
#endif
    for (; k < n; ++k) {
        const double re = f[2 * k], im = f[2 * k + 1];
        mag[k] = static_cast<float>(std::sqrt(re * re + im * im));
    }
    // An infinite part beside a NaN one: hypot's infinity.
    for (k = 0; k < n; ++k)
        if (std::isnan(mag[k])) mag[k] = std::abs(X[k]);
}

KeyDetector::KeyDetector()
    : fft_(std::make_unique<engine::dsp::RealFft>(static_cast<int>(kSize))),
      ring_(std::make_unique<float[]>(kSize)),
      window_(std::make_unique<float[]>(kSize)),
      mag_(std::make_unique<float[]>(kBins)),
      peaks_(std::make_unique<Peak[]>(kMaxPeaks)) {
    for (std::size_t i = 0; i < kSize; ++i)
        window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kSize));
    reset();
}

KeyDetector::~KeyDetector() = default;

void KeyDetector::reset() {
    std::fill(ring_.get(), ring_.get() + kSize, 0.0f);
    write_ = 0;
    hop_count_ = 0;
    for (auto& h : history_) h.fill(0.0f);
    slot_ = 0;
    filled_ = 0;
    sum_.fill(0.0);
    stored_ = 0;
    key_ = {};
    latest_ = {};
    pending_mode_ = KeyMode::None;
    pending_tonic_ = 0;
    pending_timer_ = 0.0f;
}

bool KeyDetector::push(float y) {
    ring_[write_] = y;
    if (++write_ == kSize) write_ = 0;
    if (++hop_count_ < kHop) return false;
    hop_count_ = 0;
    return hop();
}

bool KeyDetector::hop() {
    if (!fft_->planned()) return false;
    float* in = fft_->time();
    double energy = 0.0;
    for (std::size_t i = 0; i < kSize; ++i) {
        const float s = ring_[(write_ + i) % kSize];
        energy += static_cast<double>(s) * s;
        in[i] = s * window_[i];
    }
    if (10.0 * std::log10(std::max(energy / kSize, 1e-20)) < -50.0) return false;
    fft_->forward();
    const auto* X = fft_->freq();
    spectrum_magnitudes(X, mag_.get(), kBins);
    float mmax = 0.0f;
    for (std::size_t k = 0; k < kBins; ++k) {
        if (!std::isnan(mag_[k])) mmax = std::max(mmax, mag_[k]);
    }

    std::size_t count = 0;
    for (std::size_t k = std::max<std::size_t>(kLowBin, 1); k <= kHighBin; ++k) {
        const float F = mag_[k], L = mag_[k - 1], R = mag_[k + 1];
        if (!(F >= 0.003f * mmax && F > L && F >= R)) continue;
        const double a = std::log(std::max<double>(L, 1e-12));
        const double b = std::log(std::max<double>(F, 1e-12));
        const double c = std::log(std::max<double>(R, 1e-12));
        const double d = a - 2.0 * b + c;
        const double offset = std::abs(d) > 1e-12 ? std::clamp(0.5 * (a - c) / d, -0.5, 0.5) : 0.0;
        const double f = (static_cast<double>(k) + offset) * kBinHz;
        const double n = 12.0 * std::log2(f / 440.0) + 69.0;
        const double N = std::round(n);
        const double w = std::clamp(1.0 - std::max(std::abs(n - N) - 0.2, 0.0) / 0.3, 0.0, 1.0);
        peaks_[count++] = Peak{f, static_cast<std::uint8_t>(pitch_class(N)), static_cast<float>(w), F, F};
    }
    hear_notes(count);
    std::array<float, 12> profile{};
    for (std::size_t i = 0; i < count; ++i)
        if (peaks_[i].left > 0.0f)
            profile[peaks_[i].pitch_class] += peaks_[i].left * peaks_[i].weight * heard_weight(peaks_[i].hz);

    const float total = profile_sum(profile);
    if (total <= 1e-9f) return false;
    for (float& v : profile) v /= total;
    auto& slot = history_[slot_];
    if (filled_ == kSlots)
        for (std::size_t p = 0; p < 12; ++p) sum_[p] -= slot[p];
    slot = profile;
    for (std::size_t p = 0; p < 12; ++p) sum_[p] += profile[p];
    slot_ = (slot_ + 1) % kSlots;
    filled_ = std::min(filled_ + 1, kSlots);
    if (++stored_ % 512 == 0) {
        // Exact recount, so subtracting old slots never drifts far.
        sum_.fill(0.0);
        for (std::size_t i = 0; i < filled_; ++i)
            for (std::size_t p = 0; p < 12; ++p) sum_[p] += history_[i][p];
    }
    std::array<float, 12> running{};
    for (std::size_t p = 0; p < 12; ++p) running[p] = static_cast<float>(sum_[p]);
    KeyScores scores;
    KeyEstimate result;
    if (profile_sum(running) > 1e-9f) {
        score_keys(running, scores, KeyProfiles::Spectrum);
        result = pick(scores);
    }
    latest_ = result;
    if (result.mode == KeyMode::None) return false;
    if (filled_ < kMinSlots || result.confidence < 0.35f) {
        pending_mode_ = KeyMode::None;
        pending_timer_ = 0.0f;
        return false;
    }
    if (key_.mode == KeyMode::None) return decide(result);
    if (result.mode == key_.mode && result.tonic == key_.tonic) {
        key_.score = result.score;
        key_.confidence = result.confidence;
        pending_mode_ = KeyMode::None;
        pending_timer_ = 0.0f;
        return false;
    }
    // A rival must lead the current key clearly, and for longer.
    const float current = scores[(key_.mode == KeyMode::Minor ? 12 : 0) + key_.tonic];
    if (result.score - current < 0.04f) {
        key_.score = current;
        pending_mode_ = KeyMode::None;
        pending_timer_ = 0.0f;
        return false;
    }
    return decide(result);
}

// A note's upper partials are its colour, not notes: a low string rings with a fifth
// harmonic as strong as itself, a major third above its pitch class, which read as a chord
// tone named A minor's i-iv-V-i plucked over doubled roots A major. Walking up from the
// lowest peak, each note claims the peaks on its harmonic series, and from the fifth
// harmonic up what they hold (at most twice the larger of the two partials before, so a
// chord tone that lands on the series keeps what the series does not explain) leaves the
// chroma. The second to fourth harmonics stay: the key profiles count them. So do a bass
// note's partials on its own pitch class and its fifth, where the chord above it sounds
// its root and fifth (a root doubled two octaves down has the chord's fifth as its sixth
// harmonic). A peak in the band's lowest octave with a peak half as high again above it is
// the second harmonic of a note below the band.
void KeyDetector::hear_notes(std::size_t count) {
    constexpr double kTopHz = static_cast<double>(kHighBin) * kBinHz;
    constexpr double kBelowBandHz = 2.0 * static_cast<double>(kLowBin) * kBinHz;
    const double cents = std::exp2(kPartialCents / 1200.0) - 1.0;
    // The peak within the tolerance of `hz` nearest to it, from `from` up; count when none.
    const auto nearest = [&](std::size_t from, double hz) {
        const double tol = hz * cents + kPartialSlackHz;
        std::size_t best = count;
        for (std::size_t q = from; q < count && peaks_[q].hz <= hz + tol; ++q)
            if (peaks_[q].hz >= hz - tol && (best == count || std::abs(peaks_[q].hz - hz) < std::abs(peaks_[best].hz - hz)))
                best = q;
        return best;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const Peak& note = peaks_[i];
        if (note.left <= 0.0f) continue;  // wholly another note's partial
        const bool in_bass = note.hz < kBassTopHz;
        double f0 = note.hz;
        int h = 2;
        if (note.hz < kBelowBandHz) {
            const std::size_t third = nearest(i + 1, 1.5 * note.hz);
            if (third < count && peaks_[third].left > 0.0f) {
                f0 = note.hz / 2.0;
                h = 3;
            }
        }
        float prev = note.mag, before = note.mag;
        int missing = 0;
        std::size_t from = i + 1;
        for (; h * f0 <= kTopHz; ++h) {
            const double hz = h * f0;
            while (from < count && peaks_[from].hz < hz - hz * cents - kPartialSlackHz) ++from;
            const std::size_t p = nearest(from, hz);
            if (p == count) {
                if (++missing == 2) break;
                continue;
            }
            missing = 0;
            Peak& partial = peaks_[p];
            const float take = std::min(partial.left, 2.0f * std::max(prev, before));
            before = prev;
            prev = take;
            // The series' own frequency, from its highest partial so far.
            f0 = partial.hz / h;
            int odd = h;
            while (odd % 2 == 0) odd /= 2;
            if (h >= 5 && !(in_bass && (odd == 1 || odd == 3))) partial.left -= take;
        }
    }
}

// The pending-key rule: the same result hop after hop until its timer reaches the
// threshold (2 s for a first key, 4 s to replace one).
bool KeyDetector::decide(const KeyEstimate& result) {
    const float threshold = key_.mode == KeyMode::None ? 2.0f : 4.0f;
    if (pending_mode_ == result.mode && pending_tonic_ == result.tonic) {
        pending_timer_ += kHopSeconds;
        if (pending_timer_ >= threshold) {
            key_ = result;
            pending_mode_ = KeyMode::None;
            pending_timer_ = 0.0f;
            return true;
        }
        return false;
    }
    pending_mode_ = result.mode;
    pending_tonic_ = result.tonic;
    pending_timer_ = kHopSeconds;
    return false;
}

}  // namespace bnk::musicbus

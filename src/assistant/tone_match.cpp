/*
 * Turns the difference between two band spectra into a bounded correction curve, then fits 13
 * equaliser gains to that curve by damped least squares. The design and magnitude helpers only
 * model the filters, so no audio passes through here. analyse_tone_match evaluates that model at
 * 48 kHz repeatedly, through tone_match_response, to see how far its present gains miss the
 * target. applied_match_response uses the same model but with literal shelf coefficients. No state
 * is kept between calls.
 */
#include "assistant/tone_match.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "assistant/analysis.hpp"

namespace bnk::assistant {

namespace {

// Not normalised: a0 stays in place because magnitude_db takes the ratio of both polynomials,
// where a common factor cancels.
struct Coeffs {
    double b0, b1, b2, a0, a1, a2;
};

enum class Kind { LowShelf, Peak, HighShelf };

// Here a is the square root of the linear gain. At a = 1 numerator and denominator coincide, which
// makes the section flat.
Coeffs design(Kind kind, double a, double cw, double alpha) {
    switch (kind) {
        case Kind::Peak:
            return {1 + alpha * a, -2 * cw, 1 - alpha * a, 1 + alpha / a, -2 * cw, 1 - alpha / a};
        case Kind::LowShelf: {
            const double s = 2 * std::sqrt(a) * alpha;
            return {a * ((a + 1) - (a - 1) * cw + s), 2 * a * ((a - 1) - (a + 1) * cw), a * ((a + 1) - (a - 1) * cw - s),
                    (a + 1) + (a - 1) * cw + s,      -2 * ((a - 1) + (a + 1) * cw),    (a + 1) + (a - 1) * cw - s};
        }
        case Kind::HighShelf: {
            const double s = 2 * std::sqrt(a) * alpha;
            return {a * ((a + 1) + (a - 1) * cw + s), -2 * a * ((a - 1) + (a + 1) * cw), a * ((a + 1) + (a - 1) * cw - s),
                    (a + 1) - (a - 1) * cw + s,      2 * ((a - 1) - (a + 1) * cw),     (a + 1) - (a - 1) * cw - s};
        }
    }
    return {1, 0, 0, 1, 0, 0};
}

constexpr std::array<double, 11> kPeakHz{80, 125, 200, 315, 500, 800, 1250, 2000, 3150, 5000, 8000};

// Section k of the equaliser at `rate`, from the cookbook formulas.
Coeffs section(std::size_t k, double gain_db, double rate) {
    // Divided by 40, not 20, because a section applies a twice: 6 dB gives a = 1.413 and a peak
    // gain of a * a = 1.995.
    const double a = std::pow(10.0, gain_db / 40.0);
    auto w = [&](double f) { return 2 * std::numbers::pi * f / rate; };
    if (k == 0) {
        // Staying below half the rate keeps the sine, and so alpha, positive. At 16 kHz the limit
        // is 7984 Hz, which also lowers the 8 kHz peak and the 10 kHz shelf.
        const double w0 = w(std::min(63.0, 0.499 * rate));
        return design(Kind::LowShelf, a, std::cos(w0), std::sin(w0) / (2 * 0.7));
    }
    if (k == 12) {
        const double w0 = w(std::min(10000.0, 0.499 * rate));
        return design(Kind::HighShelf, a, std::cos(w0), std::sin(w0) / (2 * 0.7));
    }
    // Sections 1 to 11 use kPeakHz[0] to [10]. A k above 12 would read past the table, so callers
    // stop at kMatchSections.
    const double w0 = w(std::clamp(kPeakHz[k - 1], 1.0, 0.499 * rate));
    return design(Kind::Peak, a, std::cos(w0), std::sin(w0) / (2 * 1.4));
}

double magnitude_db(const Coeffs& c, double w) {
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2 * w);
    // std::norm is the squared magnitude, hence 10 and not 20 before the logarithm.
    const double num = std::norm(c.b0 + c.b1 * z1 + c.b2 * z2);
    const double den = std::norm(c.a0 + c.a1 * z1 + c.a2 * z2);
    return 10.0 * std::log10(num / std::max(den, 1e-30));
}

std::array<double, 26> response_of(std::span<const float> gains, double rate) {
    std::array<double, 26> r{};
    for (std::size_t k = 0; k < gains.size() && k < kMatchSections; ++k) {
        // A zero gain means 0 dB at every band, so skipping it changes nothing. The other sections
        // sum in dB, as filters in series do.
        if (gains[k] == 0.0f) continue;
        const Coeffs c = section(k, gains[k], rate);
        for (std::size_t i = 0; i < 26; ++i) r[i] += magnitude_db(c, 2 * std::numbers::pi * ANALYSIS_BANDS_HZ[i] / rate);
    }
    return r;
}

}  // namespace

void smooth_bands(std::span<float> b) {
    if (b.size() < 3) return;
    // Without the copy a band would average in its already smoothed left neighbour. The two end
    // bands keep their values.
    std::vector<float> old(b.begin(), b.end());
    for (std::size_t i = 1; i + 1 < b.size(); ++i) b[i] = 0.25f * old[i - 1] + 0.5f * old[i] + 0.25f * old[i + 1];
}

std::array<float, 26> tone_match_response(float sample_rate, std::span<const float> gains) {
    const auto r = response_of(gains, sample_rate);
    std::array<float, 26> out{};
    for (std::size_t i = 0; i < 26; ++i) out[i] = static_cast<float>(r[i]);
    return out;
}

std::array<double, 26> applied_match_response(std::span<const float> gains) {
    std::array<double, 26> r{};
    for (std::size_t k = 0; k < gains.size() && k < kMatchSections; ++k) {
        if (gains[k] == 0.0f) continue;
        const double a = std::pow(10.0, gains[k] / 40.0);
        Coeffs c;
        // cos(w0) and alpha for 63 Hz and 10 kHz at 48 kHz, written out: sin(2π·63/48000) / 1.4 =
        // 0.00589. Changing the shelves in section() does not change these.
        if (k == 0) c = design(Kind::LowShelf, a, 0.999966025, 0.0058904206);
        else if (k == 12) c = design(Kind::HighShelf, a, 0.25881895, 0.68994707);
        else c = section(k, gains[k], 48000.0);
        for (std::size_t i = 0; i < 26; ++i) r[i] += magnitude_db(c, 2 * std::numbers::pi * ANALYSIS_BANDS_HZ[i] / 48000.0);
    }
    return r;
}

Result<ToneMatchResult> analyse_tone_match(std::span<const float> reference, std::span<const float> voice,
                                           std::span<const float> offset) {
    if (reference.size() != 26 || voice.size() != 26 || offset.size() != 26)
        return fail("A reference or voice analysis has the wrong number of bands");
    std::array<float, 26> v{}, r{};
    float vmax = -INFINITY, rmax = -INFINITY;
    for (std::size_t i = 0; i < 26; ++i) {
        v[i] = voice[i] - offset[i];
        r[i] = reference[i];
        if (!std::isnan(v[i])) vmax = std::max(vmax, v[i]);
        if (!std::isnan(r[i])) rmax = std::max(rmax, r[i]);
    }
    std::array<bool, 26> usable{};
    // A NaN band compares false and so becomes unusable. With a peak of -20 dB, a band must lie
    // above -70 dB in its own clip.
    for (std::size_t i = 0; i < 26; ++i) usable[i] = v[i] > vmax - 50.0f && r[i] > rmax - 50.0f;
    // Guarantees at least one usable band among 7 to 19, the same range the mean below is taken
    // over, so count cannot be zero there.
    if (std::none_of(usable.begin() + 7, usable.begin() + 20, [](bool u) { return u; }))
        return fail("Neither clip has anything between 250 Hz and 4 kHz to compare");

    std::array<float, 26> d{};
    for (std::size_t i = 0; i < 26; ++i) d[i] = usable[i] ? r[i] - v[i] : 0.0f;
    float sum = 0.0f;
    int count = 0;
    for (std::size_t i = 7; i <= 19; ++i)
        if (usable[i]) sum += d[i], ++count;
    // Removing the mean makes overall loudness irrelevant: a reference 10 dB louder in every band
    // gives a target of 0. Unusable bands stay at 0 and change only through smoothing.
    const float m = sum / static_cast<float>(count);
    for (std::size_t i = 0; i < 26; ++i)
        if (usable[i]) d[i] -= m;
    // Two passes spread a lone 8 dB spike, away from the ends, into 0.5, 2, 3, 2, 0.5.
    smooth_bands(d);
    smooth_bands(d);
    std::array<float, 26> t{};
    for (std::size_t i = 0; i < 26; ++i) t[i] = std::round(std::clamp(d[i], -6.0f, 6.0f) * 100.0f) / 100.0f;

    std::array<float, 13> g{};
    // Starts from the target at every other band, so the iterations only have to correct for
    // overlap between sections.
    for (std::size_t k = 0; k < 13; ++k) g[k] = t[2 * k];
    for (int iter = 0; iter < 12; ++iter) {
        const auto R = tone_match_response(48000.0f, g);
        std::array<double, 26> e{};
        bool done = true;
        for (std::size_t i = 0; i < 26; ++i) {
            e[i] = static_cast<double>(t[i]) - R[i];
            // The tolerance is half of the 0.01 dB step the target is rounded to.
            if (std::fabs(e[i]) >= 0.005) done = false;
        }
        if (done) break;
        std::array<std::array<double, 13>, 26> J{};
        for (std::size_t k = 0; k < 13; ++k) {
            auto gk = g;
            // The slope is measured, not derived: raise one gain by 0.1 dB and see how many dB
            // each band moves per dB of gain.
            gk[k] += 0.1f;
            const auto R2 = tone_match_response(48000.0f, gk);
            for (std::size_t i = 0; i < 26; ++i) J[i][k] = (static_cast<double>(R2[i]) - R[i]) / 0.1;
        }
        std::array<std::array<double, 14>, 13> A{};  // augmented [JᵀJ + λI | Jᵀe]
        for (std::size_t a = 0; a < 13; ++a) {
            for (std::size_t b = 0; b < 13; ++b) {
                double s = 0.0;
                for (std::size_t i = 0; i < 26; ++i) s += J[i][a] * J[i][b];
                // The small diagonal term damps the step and keeps the matrix solvable when
                // neighbouring sections act almost alike.
                A[a][b] = s + (a == b ? 0.001 : 0.0);
            }
            double s = 0.0;
            for (std::size_t i = 0; i < 26; ++i) s += J[i][a] * e[i];
            A[a][13] = s;
        }
        bool singular = false;
        for (std::size_t col = 0; col < 13 && !singular; ++col) {
            std::size_t piv = col;
            for (std::size_t row = col + 1; row < 13; ++row)
                if (std::fabs(A[row][col]) >= std::fabs(A[piv][col])) piv = row;
            // Giving up here keeps the gains of the previous round, which still go through the
            // limit and rounding below.
            if (std::fabs(A[piv][col]) < 1e-12) {
                singular = true;
                break;
            }
            std::swap(A[piv], A[col]);
            for (std::size_t row = col + 1; row < 13; ++row) {
                const double f = A[row][col] / A[col][col];
                for (std::size_t c = col; c < 14; ++c) A[row][c] -= f * A[col][c];
            }
        }
        if (singular) break;
        std::array<double, 13> delta{};
        // Solves from the last row up, since each row needs the deltas after it. The
        // test-then-decrement form runs 12 down to 0 without wrapping the unsigned index.
        for (std::size_t row = 13; row-- > 0;) {
            double s = A[row][13];
            for (std::size_t c = row + 1; c < 13; ++c) s -= A[row][c] * delta[c];
            delta[row] = s / A[row][row];
        }
        for (std::size_t k = 0; k < 13; ++k)
            g[k] = std::clamp(static_cast<float>(g[k] + delta[k]), -18.0f, 18.0f);
    }
    // Computed afresh because the last round may have moved g after its own response was taken.
    const auto R = tone_match_response(48000.0f, g);
    float p = 0.0f;
    for (float x : R) p = std::max(p, std::fabs(x));
    // A peak of 8 dB scales the gains by 0.75. The response in dB is not exactly proportional to
    // the gains, so the new peak lands near 6, not precisely on it.
    if (p > 6.0f)
        for (auto& x : g) x *= 6.0f / p;

    ToneMatchResult out;
    out.targetDb.assign(t.begin(), t.end());
    for (float x : g) out.gains.push_back(std::round(x * 100.0f) / 100.0f);
    for (std::size_t i = 0; i < 26; ++i)
        if (!usable[i]) out.skippedHz.push_back(ANALYSIS_BANDS_HZ[i]);
    return out;
}

}  // namespace bnk::assistant

#include "engine/dsp/biquad.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

namespace bnk::engine::dsp {
namespace {

float clamp_freq(float f, float sample_rate) {
    const float hi = 0.499f * sample_rate;
    if (!(f >= 1.0f)) f = 1.0f;  // NaN designs at 1 Hz as well
    return std::min(f, hi);
}

BiquadCoeffs normalise(float b0, float b1, float b2, float a0, float a1, float a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace

BiquadCoeffs design_biquad(std::uint8_t kind, float freq_hz, float gain_db, float q, float sample_rate) {
    const float f = clamp_freq(freq_hz, sample_rate);
    const float w = kTwoPi * f / sample_rate;
    const float cw = std::cos(w);
    const float sw = std::sin(w);
    const float A = std::pow(10.0f, gain_db / 40.0f);
    const float alpha = sw / (2.0f * std::max(q, 0.05f));
    switch (static_cast<BiquadKind>(kind)) {
        case BiquadKind::LowShelf: {
            const float r = 2.0f * std::sqrt(A) * alpha;
            return normalise(A * ((A + 1) - (A - 1) * cw + r), 2 * A * ((A - 1) - (A + 1) * cw),
                             A * ((A + 1) - (A - 1) * cw - r), (A + 1) + (A - 1) * cw + r,
                             -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - r);
        }
        case BiquadKind::HighShelf: {
            const float r = 2.0f * std::sqrt(A) * alpha;
            return normalise(A * ((A + 1) + (A - 1) * cw + r), -2 * A * ((A - 1) + (A + 1) * cw),
                             A * ((A + 1) + (A - 1) * cw - r), (A + 1) - (A - 1) * cw + r,
                             2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - r);
        }
        case BiquadKind::LowPass:
            return normalise((1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
        case BiquadKind::HighPass:
            return normalise((1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
        case BiquadKind::Notch:
            return normalise(1, -2 * cw, 1, 1 + alpha, -2 * cw, 1 - alpha);
        case BiquadKind::Bell:
        default:
            return normalise(1 + alpha * A, -2 * cw, 1 - alpha * A, 1 + alpha / A, -2 * cw, 1 - alpha / A);
    }
}

std::array<BiquadCoeffs, 2> design_highpass(float freq_hz, float sample_rate) {
    const float f = clamp_freq(freq_hz, sample_rate);
    const float w = kTwoPi * f / sample_rate;
    const float cw = std::cos(w);
    const float sw = std::sin(w);
    std::array<BiquadCoeffs, 2> out{};
    const float two_q[2] = {1.0823922f, 2.613126f};
    for (int i = 0; i < 2; ++i) {
        const float alpha = sw / two_q[i];
        const float k = 1.0f / (1.0f + alpha);
        const float b0 = (1.0f + cw) / 2.0f * k;
        out[i] = {b0, -(1.0f + cw) * k, b0, -2.0f * cw * k, (1.0f - alpha) * k};
    }
    return out;
}

double biquad_response_db(const BiquadCoeffs& c, double freq_hz, double sample_rate) {
    const double w = 2.0 * M_PI * freq_hz / sample_rate;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> num = double(c.b0) + double(c.b1) * z1 + double(c.b2) * z2;
    const std::complex<double> den = 1.0 + double(c.a1) * z1 + double(c.a2) * z2;
    return 20.0 * std::log10(std::abs(num / den));
}

}  // namespace bnk::engine::dsp

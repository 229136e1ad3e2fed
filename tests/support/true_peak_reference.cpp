/*
 * Measures peaks between samples by moving a signal into the frequency domain, copying the wanted
 * bins into a longer spectrum and transforming back. The public helpers split interleaved frames
 * into channels and pass each through the same upsampler. An incomplete frame at the end is
 * ignored, and the channel count must not be zero.
 */
#include "support/true_peak_reference.hpp"

#include <algorithm>
#include <cmath>

namespace bnk::test {

// Iterative radix-2 transform; the length must be a power of two. Neither direction scales its
// result, so the caller divides.
void fft_in_place(std::vector<std::complex<double>>& a, bool inverse) {
    const std::size_t n = a.size();
    // Puts the elements in bit-reversed order, with j counting in reverse: for 8 elements, 1 swaps
    // with 4 and 3 with 6. Testing i < j swaps each pair once.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double ang = 2.0 * M_PI / static_cast<double>(len) * (inverse ? 1.0 : -1.0);
        const std::complex<double> step(std::cos(ang), std::sin(ang));
        std::vector<std::complex<double>> w(len / 2);
        w[0] = 1.0;
        // Every 64th factor is computed afresh, so rounding errors from the repeated
        // multiplication cannot build up.
        for (std::size_t k = 1; k < len / 2; ++k) w[k] = k % 64 == 0 ? std::polar(1.0, ang * static_cast<double>(k)) : w[k - 1] * step;
        for (std::size_t i = 0; i < n; i += len)
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k], v = a[i + k + len / 2] * w[k];
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    }
}

std::vector<double> band_limited_upsample(std::span<const float> x, std::size_t factor, double band_hz,
                                          std::size_t* pad_out) {
    // Silence on both sides keeps the transform's wrap-around from joining the signal's end to its
    // start. 1000 samples need 9192 places and get 16384.
    const std::size_t pad = 4096;
    std::size_t n = 1;
    while (n < x.size() + 2 * pad) n <<= 1;
    std::vector<std::complex<double>> a(n);
    for (std::size_t i = 0; i < x.size(); ++i) a[pad + i] = x[i];
    fft_in_place(a, false);
    const std::size_t m = n * factor;
    std::vector<std::complex<double>> b(m);
    // The highest bin kept, for a 48 kHz input: 24000 Hz with n = 16384 gives 8192, the Nyquist
    // bin.
    const auto last = static_cast<std::size_t>(std::floor(band_hz / 48000.0 * static_cast<double>(n)));
    for (std::size_t k = 0; k < n / 2 && k <= last; ++k) {
        b[k] = a[k];
        // Negative frequencies sit at the end of the spectrum, so they move to the end of the
        // longer one.
        if (k > 0) b[m - k] = a[n - k];
    }
    if (last >= n / 2) {  // the Nyquist bin, shared between its two images
        b[n / 2] = a[n / 2] * 0.5;
        b[m - n / 2] = a[n / 2] * 0.5;
    }
    fft_in_place(b, true);
    std::vector<double> y(m);
    // Divides by n, not m: the bins were summed over n inputs, so levels stay the same at any
    // factor.
    for (std::size_t i = 0; i < m; ++i) y[i] = b[i].real() / static_cast<double>(n);
    if (pad_out) *pad_out = pad;
    return y;
}

std::vector<float> band_limited(std::span<const float> interleaved, std::size_t channels, double band_hz) {
    const std::size_t frames = interleaved.size() / channels;
    std::vector<float> out(frames * channels), lane(frames);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t f = 0; f < frames; ++f) lane[f] = interleaved[f * channels + c];
        std::size_t pad = 0;
        const auto y = band_limited_upsample(lane, 1, band_hz, &pad);
        for (std::size_t f = 0; f < frames; ++f) out[f * channels + c] = static_cast<float>(y[pad + f]);
    }
    return out;
}

double reference_true_peak(std::span<const float> interleaved, std::size_t channels, double band_hz,
                           std::size_t factor) {
    const std::size_t frames = interleaved.size() / channels;
    double peak = 0.0;
    std::vector<float> lane(frames);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t f = 0; f < frames; ++f) lane[f] = interleaved[f * channels + c];
        // Scans the padding too, so ringing beyond the signal's ends counts towards the peak.
        for (double v : band_limited_upsample(lane, factor, band_hz)) peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

double db_of(double linear) { return 20.0 * std::log10(std::max(linear, 1e-12)); }

}  // namespace bnk::test

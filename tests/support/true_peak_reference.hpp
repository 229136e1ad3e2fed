#pragma once
// An independent true-peak reference for tests: the whole signal band-limited by zero
// padding its spectrum (a double-precision FFT of its own, with silence around the
// signal), read at 32 times the rate. Exact band-limited interpolation, so it shares
// nothing with the program's detector but the definition; 32 points a sample leave at
// most 0.01 dB between them below 23 kHz (16 points, 0.04 dB). Compiled once, optimised,
// in bnk_test_reference: the tests around it are built without optimisation, where its
// transforms took most of their time.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace bnk::test {

void fft_in_place(std::vector<std::complex<double>>& a, bool inverse);

// One channel's band-limited signal at `factor` times the rate (a power of two), with
// everything above `band_hz` removed; the signal starts at output index pad * factor.
std::vector<double> band_limited_upsample(std::span<const float> x, std::size_t factor, double band_hz,
                                          std::size_t* pad_out = nullptr);

// Interleaved frames with everything above `band_hz` removed from every channel.
std::vector<float> band_limited(std::span<const float> interleaved, std::size_t channels, double band_hz);

// The largest magnitude of the band-limited signal, linear, over every channel of the
// interleaved frames.
double reference_true_peak(std::span<const float> interleaved, std::size_t channels = 1, double band_hz = 24000.0,
                           std::size_t factor = 32);

double db_of(double linear);

}  // namespace bnk::test

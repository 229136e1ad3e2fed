#pragma once
// The one true-peak detector of the program: the mic chain's and the speakers' limiters,
// the meter bank and mastering all read peaks through it, so what a limiter holds under
// its ceiling is what every meter shows.
//
// Between each pair of 48 kHz samples it places three points (four times the rate) with
// a 32-tap Kaiser-windowed sinc, flat within 0.01 dB up to 21 kHz, and refines each point
// by the parabola through it and its two neighbours, which finds the crest between the
// points: a tone up to 21 kHz reads within 0.04 dB of its peak. The shorter kernels the
// meters and limiters used before read 0.5 dB low at 20 kHz and more above, so hot
// material went over its ceiling.
#include <array>
#include <cstddef>

namespace bnk::engine::dsp {

inline constexpr std::size_t kTruePeakTaps = 32;
// The estimate of the stretch from x[i] to x[i + 1] reads x[i - reach] .. x[i + reach].
inline constexpr std::size_t kTruePeakReach = kTruePeakTaps / 2;

// The modified Bessel function of order 0, which shapes the Kaiser windows of the
// detector's kernel and the limiters' guard band.
double bessel_i0(double x);

// For each i < n: the true peak of the stretch from x[i] up to x[i + 1] (x[i] included,
// x[i + 1] belongs to the next stretch), reading x[i - 16] .. x[i + 16]. Into out[i], or
// with no `out` only the largest is returned. Every build of the loops gives the same bits.
float true_peaks(const float* x, std::size_t n, float* out);
// The same for interleaved stereo frames: out[2 i + c] is channel c's stretch i, as
// true_peaks gives it for that channel alone; the largest of all is returned.
float true_peaks_stereo(const float* x, std::size_t frames, float* out);

// One channel's true peak over a stream fed block by block, with silence before its first
// sample. A stretch is read once its last neighbour has arrived, 16 samples later.
class TruePeakStream {
public:
    // Adds n samples (x[0], x[stride], ...); returns the largest peak of the stretches
    // they complete (0 when none).
    float add(const float* x, std::size_t n, std::size_t stride = 1);
    // The largest peak of the stretches still open, as if silence followed now.
    float open_peak() const;
    // Takes up after these samples (the stream's last ones, oldest first) as if they had
    // been added, without reading their peaks.
    void seed(const float* x, std::size_t n, std::size_t stride = 1);
    void reset();

private:
    static constexpr std::size_t kKeep = 2 * kTruePeakReach;
    static constexpr std::size_t kPiece = 512;
    // The last 32 samples, then the piece being added.
    std::array<float, kKeep + kPiece> lane_{};
};

}  // namespace bnk::engine::dsp

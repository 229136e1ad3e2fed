#pragma once
// The measurement of one clip: integrated loudness and loudness range, 26 third-octave
// band levels, crest, sibilance, pauses, the weight of the bass and a verdict on whether
// the clip is a music track. Take mastering and the song render compare against the
// same figures, so they are a shared contract.
#include <array>
#include <span>

#include "assistant/library.hpp"
#include "result.hpp"

namespace bnk::assistant {

inline constexpr std::size_t kAnalysisBands = 26;
inline constexpr std::array<float, kAnalysisBands> ANALYSIS_BANDS_HZ{
    50,   63,   80,   100,  125,  160,  200,  250,  315,   400,   500,   630,   800,
    1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000};

struct BandBins {
    int first = 0;
    int last = 0;
};
// The inclusive FFT bins (of 11.71875 Hz) each band sums.
std::array<BandBins, kAnalysisBands> analysis_band_bins();

inline constexpr std::size_t kShortestClip = 144000;

// What a caller reads: `Spectrum` leaves out the loudness and its range (left at -70 LUFS
// and 0 LU), the dearest part, for callers that read only the balance, crest and
// sibilance; every other figure is as `All` gives it.
enum class AnalysisParts { All, Spectrum };

// Mono 48 kHz samples in; the clip's `Analysis` or the reason it cannot be measured.
Result<Analysis> analyse_reference_clip(std::span<const float> samples, AnalysisParts parts = AnalysisParts::All);

// Whether every figure is a finite number: a stored null would lose the whole profile
// at the next load, so nothing else is ever stored.
bool analysis_finite(const Analysis& a);

// 10·log10 of the summed power of bands a..b, as single precision.
float band_energy_db(std::span<const float> bandsDb, std::size_t a, std::size_t b);

}  // namespace bnk::assistant

#pragma once
// Key finding on a 12 kHz signal: pitch-class profiles of the notes in 8,192-point spectra
// every 2,048 samples (each note's upper partials left out, low notes weighed down as the
// ear hears them), a running sum over the last 70 of them, and the correlation with the
// Krumhansl-Kessler profiles (as a spectrum shows their notes) that names the key. A key
// is adopted only after it wins a run of hops in a row.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace bnk::engine::dsp {
class RealFft;
}

namespace bnk::musicbus {

enum class KeyMode : std::uint8_t { None = 0, Major = 1, Minor = 2 };

struct KeyEstimate {
    float score = 0.0f;
    float confidence = 0.0f;
    KeyMode mode = KeyMode::None;
    std::uint8_t tonic = 0;
    bool operator==(const KeyEstimate&) const = default;
};

// Scores of the 24 keys: major C..B, then minor C..B.
using KeyScores = std::array<float, 24>;

// Notes: weights of notes themselves (counts of sung notes). Spectrum: pitch classes read
// off a spectrum, where each note's harmonics add to other classes too.
enum class KeyProfiles : std::uint8_t { Notes, Spectrum };

// Pearson correlations of `profile` with the 24 rotated key profiles (0 when either side
// is flat).
void score_keys(const std::array<float, 12>& profile, KeyScores& out, KeyProfiles profiles = KeyProfiles::Notes);
// The best of the 24 keys for a profile of non-negative weights; mode none for an empty one.
KeyEstimate best_key_score(const std::array<float, 12>& profile, KeyProfiles profiles = KeyProfiles::Notes);

// |X[k]| of n spectrum bins, to the bit as std::abs gives it.
void spectrum_magnitudes(const std::complex<float>* X, float* mag, std::size_t n);

class KeyDetector {
public:
    static constexpr std::size_t kSize = 8192;
    static constexpr std::size_t kBins = kSize / 2 + 1;
    static constexpr std::size_t kHop = 2048;
    static constexpr std::size_t kSlots = 70;
    static constexpr std::size_t kLowBin = 34;
    static constexpr std::size_t kHighBin = 1707;
    // Hops whose evidence reaches 4 s (slots x 2048 / 12000 >= 4).
    static constexpr std::size_t kMinSlots = 24;

    KeyDetector();
    ~KeyDetector();
    KeyDetector(const KeyDetector&) = delete;
    KeyDetector& operator=(const KeyDetector&) = delete;

    // One 12 kHz sample; true when a hop adopted a new current key.
    bool push(float y);
    // Back to an empty history and no key; the plan and window stay.
    void reset();

    const KeyEstimate& key() const { return key_; }
    const KeyEstimate& latest() const { return latest_; }
    std::size_t filled() const { return filled_; }

private:
    // A peak of a hop's spectrum: where it lies, its note's pitch class, how close to an
    // equal-tempered note it lies (1 within 0.2 semitone, 0 from 0.5), its magnitude and
    // the part of it that is heard as a note rather than another note's partial.
    struct Peak {
        double hz;
        std::uint8_t pitch_class;
        float weight;
        float mag;
        float left;
    };
    // Peaks lie at least two bins apart.
    static constexpr std::size_t kMaxPeaks = (kHighBin - kLowBin) / 2 + 1;
    // The bass register: notes below C3.
    static constexpr double kBassTopHz = 131.0;

    bool hop();
    void hear_notes(std::size_t count);
    bool decide(const KeyEstimate& result);

    std::unique_ptr<engine::dsp::RealFft> fft_;
    std::unique_ptr<float[]> ring_;
    std::unique_ptr<float[]> window_;
    std::unique_ptr<float[]> mag_;
    std::unique_ptr<Peak[]> peaks_;
    std::size_t write_ = 0;
    std::size_t hop_count_ = 0;
    std::array<std::array<float, 12>, kSlots> history_{};
    std::size_t slot_ = 0;
    std::size_t filled_ = 0;
    std::array<double, 12> sum_{};
    std::uint64_t stored_ = 0;
    KeyEstimate key_{};
    KeyEstimate latest_{};
    KeyMode pending_mode_ = KeyMode::None;
    std::uint8_t pending_tonic_ = 0;
    float pending_timer_ = 0.0f;
};

}  // namespace bnk::musicbus

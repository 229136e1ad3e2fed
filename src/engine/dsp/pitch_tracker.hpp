#pragma once
// Fundamental-frequency tracker for one voice: the normalised square difference function
// over the last 32 ms, its autocorrelation taken through a real FFT of twice the window.
// One owner per tracker; detect() allocates nothing (all buffers and plans are made in the
// constructor).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace bnk::engine::dsp {

struct PitchEstimate {
    float hz = 0.0f;        // 0 when nothing was found
    float period = 0.0f;    // refined lag in samples; 0 when nothing was found
    float clarity = 0.0f;   // height of the chosen maximum, 0..1
    float level_db = -200.0f;
    bool voiced = false;    // clarity >= 0.75
};

// Fractional MIDI note of a frequency: 12·log2(max(hz, 0.001) / 440) + 69.
float midi_note(float hz);

class PitchTracker {
public:
    static constexpr std::size_t kWindow = 1536;  // 32 ms at 48 kHz
    static constexpr std::size_t kFftSize = 2 * kWindow;
    static constexpr std::size_t kBins = kFftSize / 2 + 1;
    static constexpr std::size_t kNsdfLen = 688;
    static constexpr std::size_t kMinLag = 40;
    static constexpr std::size_t kMaxLag = 686;
    static constexpr std::size_t kMaxKeyMaxima = 32;
    static constexpr float kSampleRate = 48000.0f;
    // Windows whose denominators run side by side in detect(windows, count, out).
    static constexpr std::size_t kBatch = 4;

    PitchTracker();
    ~PitchTracker();
    PitchTracker(PitchTracker&&) noexcept;
    PitchTracker& operator=(PitchTracker&&) noexcept;
    PitchTracker(const PitchTracker&) = delete;
    PitchTracker& operator=(const PitchTracker&) = delete;

    void push(float sample) {
        ring_[write_] = sample;
        if (++write_ == kWindow) write_ = 0;
    }
    void push(std::span<const float> samples) {
        for (float s : samples) push(s);
    }

    // Estimate from the ring's present contents; also kept as last().
    PitchEstimate detect();
    // The same for a window of kWindow samples (oldest first) handed in, as a recording
    // held in memory gives it; the ring is left as it is.
    PitchEstimate detect(const float* window);
    // The same for `count` windows, each estimate the one detect(window) gives, in turn;
    // last() and nsdf() are then as after the last of them.
    void detect(const float* const* windows, std::size_t count, PitchEstimate* out);
    const PitchEstimate& last() const { return last_; }

    // Ring, write index and last estimate back to a fresh tracker's.
    void reset();

    // The NSDF of the last detect() that got past the level check (lags 0..687).
    std::span<const float> nsdf() const;

private:
    struct Buffers;
    PitchEstimate estimate(const float* window);
    // From a forward transform of the window in the time buffer and its denominators in
    // Buffers::den: the power spectrum from bin k on, the inverse, the NSDF and the pick.
    void finish(PitchEstimate& est, std::size_t k);
    // The denominators of the first `count` (1..kBatch) windows in Buffers::centred.
    static void denominators(Buffers& b, const float* energy, std::size_t count);

    std::unique_ptr<float[]> ring_;
    std::size_t write_ = 0;
    std::unique_ptr<Buffers> buf_;
    PitchEstimate last_{};
};

// Root note of a recorded phrase: the median MIDI note of its voiced 240-sample hops, or
// nothing with fewer than 8 voiced hops. Builds a tracker, so not for the audio thread.
std::optional<float> analyse_loop_pitch(std::span<const float> samples);

}  // namespace bnk::engine::dsp

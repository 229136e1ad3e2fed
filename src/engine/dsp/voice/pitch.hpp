#pragma once
// Pitch and formant shifter of the voice block: a phase vocoder (1024-point frames, hop
// 256) with identity phase locking around spectral peaks, a cepstral envelope that lets
// the formants move apart from the pitch, and a resampling read-out. Fixed latency of 1023
// samples; every buffer is sized at build.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/dsp/fft.hpp"

namespace bnk::engine::dsp {

// 2^(max(s, -12) / 12), and exactly 2 above +12 semitones.
float voice_shift_ratio(float semitones);

class VoicePitchShifter {
public:
    static constexpr std::size_t kFrame = 1024;
    static constexpr std::size_t kHop = 256;
    static constexpr std::size_t kBins = kFrame / 2 + 1;
    static constexpr std::size_t kRing = 8192;
    static constexpr std::uint64_t kLatency = 1023;

    // Plans its transform and sizes its buffers; not for the audio thread.
    VoicePitchShifter();

    void set_ratios(float pitch_ratio, float formant_ratio) {
        pitch_ratio_ = pitch_ratio;
        formant_ratio_ = formant_ratio;
    }
    float pitch_ratio() const { return pitch_ratio_; }
    float formant_ratio() const { return formant_ratio_; }

    // Shifts the block in place (any length up to a few thousand samples).
    void process(std::span<float> block);
    // Rings, phases and counters back to the state after build (1023 samples of silence).
    void clear();

    std::uint64_t frames_done() const { return frames_; }
    // Nothing fed since the last clear.
    bool idle() const { return input_count_ == 0; }

private:
    void run_frame();
    void synth_phases(std::size_t h);
    float deviation(std::size_t k) const;
    float envelope_at(float x) const;

    std::unique_ptr<RealFft> fft_;
    std::vector<float> window_;
    std::vector<float> input_;  // kRing
    std::uint64_t input_count_ = 0;
    std::uint64_t frames_ = 0;
    // Phases are kept as unit phasors: the analysis phase of each bin now and in the
    // previous frame, and the synthesis phase. Locking a bin to its peak is then a
    // rotation, and only the peaks need an angle.
    std::vector<float> mag_, envelope_, shaped_;
    std::vector<std::complex<float>> unit_, prev_unit_, synth_;
    std::vector<std::uint16_t> peaks_;
    std::size_t peak_count_ = 0;
    std::vector<float> accum_, power_;  // kRing each
    std::uint64_t write_pos_ = 0;
    std::uint64_t clear_pos_ = 0;
    double read_pos_ = 0.0;
    std::vector<float> queue_;  // kRing
    std::uint64_t queue_write_ = kLatency;
    std::uint64_t queue_read_ = 0;
    float pitch_ratio_ = 1.0f;
    float formant_ratio_ = 1.0f;
};

}  // namespace bnk::engine::dsp

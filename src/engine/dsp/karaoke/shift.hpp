#pragma once
// Key and tempo of the karaoke output, independently: a phase vocoder with identity phase
// locking stretches the stereo signal in time, then a cubic resampler reads it at the
// pitch ratio. Fixed delay 3584 samples. Every buffer is reserved at construction, so a
// call allocates nothing in the steady state. (The voice effects have their own shifter,
// `VoicePitchShifter`; this one serves the backing.)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace bnk::engine::dsp {
class RealFft;
}

namespace bnk::engine::dsp::karaoke {

class PitchShifter {
public:
    static constexpr std::size_t kFrame = 4096;
    static constexpr std::size_t kHop = 512;
    static constexpr std::size_t kBins = kFrame / 2 + 1;
    static constexpr std::size_t kDelay = kFrame - kHop;  // 3584

    PitchShifter();
    ~PitchShifter();
    PitchShifter(const PitchShifter&) = delete;
    PitchShifter& operator=(const PitchShifter&) = delete;

    // Owners keep pitch within 0.5 .. 2 and tempo within 0.5 .. 1.5.
    void set_ratios(float pitch, float tempo) {
        pitch_ = pitch;
        tempo_ = tempo;
    }
    float pitch_ratio() const { return pitch_; }
    float tempo_ratio() const { return tempo_; }

    // Interleaved stereo in; results are appended to output().
    void process(std::span<const float> interleaved);
    std::vector<float>& output() { return out_; }
    // The analysis hop of the last frame.
    std::size_t last_hop() const { return prev_hop_; }
    std::uint64_t frames_analysed() const { return frames_; }

private:
    struct Channel {
        std::vector<float> in, prev_phase_a, prev_phase_s, acc, stretched;
    };
    void analysis_frame();
    void resample();

    std::unique_ptr<RealFft> fft_;
    std::vector<float> window_;
    float g_ = 0.0f;
    Channel ch_[2];
    std::vector<float> mag_, phase_a_, phase_s_;
    std::vector<std::int32_t> peak_of_;
    std::vector<std::int32_t> peaks_;
    float pitch_ = 1.0f, tempo_ = 1.0f;
    double frac_ = 0.0;
    std::size_t prev_hop_ = kHop;
    double read_ = 1.0;
    bool first_ = true;
    std::uint64_t frames_ = 0;
    std::vector<float> out_;
};

// The worker's mapping of its parameters to the shifter's ratios.
float pitch_ratio_for(std::int32_t semitones);
float tempo_ratio_for(float tempo);

}  // namespace bnk::engine::dsp::karaoke

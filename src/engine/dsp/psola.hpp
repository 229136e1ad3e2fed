#pragma once
// Streaming pitch-synchronous overlap-add shifter with separate pitch and formant ratios
// and a fixed latency of 720 samples. Analysis marks sit one period apart on the input's
// positive peaks; grains cut around them are laid down at synthesis marks spaced by
// period / pitch ratio and read at the formant ratio. Allocation happens only in the
// constructor.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bnk::engine::dsp {

struct PitchMark {
    std::int64_t position = 0;  // absolute input sample index
    float period = 0.0f;        // samples; 0 for unvoiced marks
    bool voiced = false;
};

// Ratios for one grain, asked for by the per-grain form of process().
struct GrainRatios {
    float pitch = 1.0f;
    float formant = 1.0f;
};

class Psola {
public:
    static constexpr std::size_t kRing = 8192;
    static constexpr std::size_t kMarks = 128;
    static constexpr std::uint64_t kLatency = 720;
    static constexpr float kMaxHalf = 358.0f;

    Psola();

    // Shifts n samples in place. voiced and period come from the tracker's estimate for
    // this block; pitch_ratio is a frequency ratio, formant_ratio the grain read speed.
    void process(float* samples, std::size_t n, bool voiced, float period, float pitch_ratio,
                 float formant_ratio);

    // As process(), with the ratios chosen per grain from the analysis mark's absolute
    // input position.
    using RatioFn = GrainRatios (*)(const void* context, std::int64_t mark_position);
    void process(float* samples, std::size_t n, bool voiced, float period, RatioFn ratios,
                 const void* context);

    void reset();

    // Extends the analysis marks up to the written input.
    void place_marks(bool voiced, float period);
    // Input at a fractional absolute position, Catmull-Rom interpolated; 0 outside the ring.
    float read_at(double position) const;

    std::int64_t write_pos() const { return write_pos_; }
    std::uint64_t mark_count() const { return mark_head_ - mark_tail_; }
    // Mark k counted from the oldest held (0 .. mark_count() - 1).
    const PitchMark& mark(std::uint64_t k) const { return marks_[(mark_tail_ + k) % kMarks]; }

private:
    template <class Ratios>
    void run(float* samples, std::size_t n, bool voiced, float period, const Ratios& ratios);
    void append_mark(const PitchMark& m);
    [[gnu::always_inline]] inline float read_inline(double position) const;
    // read_inline for a position of at least 1 whose neighbours are all in the ring.
    [[gnu::always_inline]] inline float read_inside(double position) const;
    float input_at(std::int64_t p) const;
    // Adds the grain's samples first .. first + n - 1 with the weights in weights_.
    void add_grain(std::int64_t first, std::size_t n, double centre, double formant, bool inside);

    // Weights of one grain (a grain spans at most 2 x 358 + 2 samples; longer ones would
    // go through in pieces).
    static constexpr std::size_t kGrainScratch = 1024;

    std::vector<float> input_;
    std::vector<float> output_;
    std::vector<PitchMark> marks_;
    std::vector<float> weights_;
    std::uint64_t latency_ = kLatency;
    std::int64_t write_pos_ = 0;
    std::uint64_t mark_tail_ = 0;
    std::uint64_t mark_head_ = 1;
    double synth_time_ = static_cast<double>(kLatency);
    double prev_step_ = 240.0;
    double prev_half_ = 240.0;
    float max_half_ = kMaxHalf;
};

}  // namespace bnk::engine::dsp

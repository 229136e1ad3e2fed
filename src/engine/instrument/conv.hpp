#pragma once
// The cabinet: an impulse response prepared on a control thread and run by a uniformly
// partitioned overlap-save convolver (960-point FFTs, 480-sample partitions); and the
// instrument chain the audio thread runs on every block: input gain, gate, amp model,
// cabinet, three-band tone stack, output level.
#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/dsp/biquad.hpp"
#include "engine/instrument/mod.hpp"
#include "result.hpp"

namespace bnk::engine::dsp {
class RealFft;
}

namespace bnk::engine::instrument {

inline constexpr std::size_t kMaxIrSamples = 48000;
inline constexpr std::size_t kIrFade = 240;
inline constexpr std::string_view kSilentIr = "The impulse response is silent.";

// Trims, cuts, fades and normalises a decoded response (48 kHz mono); the error is the
// silent text.
Result<std::vector<float>> prepare_impulse_response(std::vector<float> samples);

class Convolver {
public:
    static constexpr std::size_t kBlock = 480;
    static constexpr std::size_t kBins = kBlock + 1;

    // Partitions a prepared response (at least one sample); allocates and plans.
    explicit Convolver(std::span<const float> ir);
    ~Convolver();
    Convolver(const Convolver&) = delete;
    Convolver& operator=(const Convolver&) = delete;

    std::size_t partitions() const { return parts_; }
    std::size_t length() const { return length_; }
    // One block of exactly 480 samples, in place. No allocation, no lock.
    void process(float* block) noexcept;

private:
    std::size_t length_ = 0;
    std::size_t parts_ = 0;
    std::size_t pos_ = 0;
    std::vector<std::complex<float>> spectra_;  // parts × kBins
    std::vector<std::complex<float>> delay_;    // parts × kBins
    std::vector<std::complex<float>> acc_;
    std::vector<float> prev_;
    std::unique_ptr<dsp::RealFft> fft_;
};

// A convolver from decoded samples: the prepared response, partitioned.
Result<std::unique_ptr<Convolver>> build_convolver(std::vector<float> samples);

// The chain. Made once per engine run (allocates then); on the audio thread afterwards.
class InstrumentChain {
public:
    InstrumentChain();
    ~InstrumentChain();
    InstrumentChain(const InstrumentChain&) = delete;
    InstrumentChain& operator=(const InstrumentChain&) = delete;

    // New coefficients when the block differs from the one last applied; states stay.
    void apply(const InstrumentParamBlock& p) noexcept;
    const InstrumentParamBlock& params() const { return p_; }
    // The first min(count, 480) samples, in place.
    void process(float* samples, std::size_t count) noexcept;

    // Swap in a new object between blocks; the old one comes back, to be freed off the
    // audio thread.
    std::unique_ptr<AmpModel> replace_model(std::unique_ptr<AmpModel> m) noexcept;
    std::unique_ptr<Convolver> replace_convolver(std::unique_ptr<Convolver> c) noexcept;
    bool has_model() const { return model_ != nullptr; }
    bool has_convolver() const { return conv_ != nullptr; }
    bool gate_open() const { return open_; }
    float gate_gain() const { return gate_gain_; }

private:
    void design(const InstrumentParamBlock& p) noexcept;

    InstrumentParamBlock p_;
    std::vector<float> work_;
    std::unique_ptr<AmpModel> model_;
    std::unique_ptr<Convolver> conv_;
    float open_th_ = 0.0f, close_th_ = 0.0f, floor_gain_ = 0.0f;
    float attack_ = 0.0f, release_ = 0.0f;
    std::size_t hold_ = 0;
    float env_ = 0.0f;
    float gate_gain_ = 1.0f;
    bool open_ = false;
    dsp::Biquad bass_, mid_, treble_;
    float in_gain_ = 1.0f, level_gain_ = 1.0f;
    float in_target_ = 1.0f, level_target_ = 1.0f;
};

// Runs the chain over a block and publishes its peaks before and after (the figures'
// cost and reader fields are the caller's).
void run_instrument_block(InstrumentChain& chain, float* samples, std::size_t count, InstrumentFigures& figures) noexcept;

}  // namespace bnk::engine::instrument

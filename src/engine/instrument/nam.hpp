#pragma once
// Neural amp models from ".nam" files (WaveNet, LSTM, Linear): the loader, which builds
// a network with every buffer it will ever need, and the networks, which then run on
// the audio thread without allocating or locking.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::engine::instrument {

enum class Activation : std::uint8_t { Tanh, FastTanh, ReLU, LeakyReLU, Sigmoid, HardTanh };

// A network: turns n input samples into n output samples, keeping its state between
// calls, with the same result whatever the split into calls.
class AmpModel {
public:
    virtual ~AmpModel() = default;
    // No allocation, no lock; `out` holds at least n samples and may not alias `in`.
    virtual void process(const float* in, float* out, std::size_t n) noexcept = 0;
    // Multiply-accumulates per sample (biases not counted).
    virtual std::uint64_t macs_per_sample() const noexcept = 0;
    // Zero samples that settle its state.
    virtual std::size_t settle_samples() const noexcept = 0;
    // Heap bytes of weights and run-time buffers.
    virtual std::size_t memory_bytes() const noexcept = 0;
};

class LinearNet final : public AmpModel {
public:
    // kernel[k] meets the input k samples back.
    LinearNet(std::vector<float> kernel, float bias);
    void process(const float* in, float* out, std::size_t n) noexcept override;
    std::uint64_t macs_per_sample() const noexcept override { return kernel_.size(); }
    std::size_t settle_samples() const noexcept override { return kernel_.size(); }
    std::size_t memory_bytes() const noexcept override;

private:
    std::vector<float> kernel_;
    float bias_;
    // The last R inputs twice over, so a window is always contiguous: newest at pos_.
    std::vector<float> ring_;
    std::size_t pos_ = 0;
};

class LstmNet final : public AmpModel {
public:
    struct Layer {
        std::size_t in = 1, hidden = 1;
        std::vector<float> w;     // column by column: (I + H) columns of 4H gate rows
        std::vector<float> bias;  // 4H
        std::vector<float> xh;    // input then hidden state
        std::vector<float> c;     // cell state
        std::vector<float> g;     // gate work
    };
    LstmNet(std::vector<Layer> layers, std::vector<float> head_w, float head_bias);
    void process(const float* in, float* out, std::size_t n) noexcept override;
    std::uint64_t macs_per_sample() const noexcept override;
    std::size_t settle_samples() const noexcept override { return 24000; }
    std::size_t memory_bytes() const noexcept override;

private:
    float step(float x) noexcept;
    std::vector<Layer> layers_;
    std::vector<float> head_w_;
    float head_bias_;
};

class WaveNet final : public AmpModel {
public:
    static constexpr std::size_t kPiece = 1024;
    static constexpr std::size_t kSpare = 4096;

    struct Layer {
        std::size_t dilation = 1;
        // C' rows of K·C + condition size columns: tap k's input i at k·C + i (tap 0 the
        // oldest), then the input mixin.
        std::vector<float> conv;
        std::vector<float> conv_bias;  // C'
        std::vector<float> w1x1;      // C × C
        std::vector<float> b1x1;      // C
        std::vector<float> history;   // C rows × (Rmax + kSpare); sized by allocate()
    };
    struct LayerArray {
        std::size_t input_size = 1, condition_size = 1, head_size = 1, channels = 1, kernel = 1;
        bool gated = false, head_bias = false;
        Activation activation = Activation::Tanh;
        std::vector<float> rechannel;  // C × input size
        std::vector<Layer> layers;
        std::vector<float> head_w;     // head size × C
        std::vector<float> head_b;     // head size
        // Run-time buffers, sized by allocate().
        std::size_t rmax = 0, pos = 0;
        std::vector<float> z, acc, out, head_out;
        std::vector<const float*> srcs;  // the matrix products' input rows

        std::size_t gate_rows() const { return gated ? 2 * channels : channels; }
    };

    WaveNet(std::vector<LayerArray> arrays, float head_scale);
    // Floats of one layer array's run-time buffers, Rmax its longest look-back.
    static std::size_t buffer_floats(std::size_t layers, std::size_t channels, std::size_t gate_rows,
                                     std::size_t head_size, std::size_t rmax) noexcept;
    // Bytes of the run-time buffers allocate() makes.
    std::size_t buffer_bytes() const noexcept;
    // Sizes and zeroes every run-time buffer (the loader's step, off the audio thread).
    void allocate();
    void process(const float* in, float* out, std::size_t n) noexcept override;
    std::uint64_t macs_per_sample() const noexcept override;
    std::size_t settle_samples() const noexcept override;
    std::size_t memory_bytes() const noexcept override;

private:
    void run_piece(const float* in, float* out, std::size_t n) noexcept;
    std::vector<LayerArray> arrays_;
    float head_scale_;
};

// A parsed, built (not yet prewarmed) model and what the file declares.
struct NamModel {
    std::unique_ptr<AmpModel> net;
    std::string architecture;
    std::optional<float> sampleRate;
    std::optional<float> loudness;
};

// Reads and builds a ".nam" text; the error is the loader's lower-case text. The text is
// read without a value tree, and the model's memory is reckoned from its declared shape
// and held to the cap before anything is built, so a hostile file costs about its own
// size.
Result<NamModel> build_nam(std::string_view text);

// Runs the model's settling length of zeros through it in pieces of at most 1024 and
// returns the least time one 480-sample piece took, in microseconds. Stops early (and
// answers that time) once a piece took more than `give_up_us`.
double prewarm(AmpModel& net, double give_up_us);

// Caps on what an amp model may take of the audio thread.
inline constexpr double kMaxBlockShare = 0.30;                        // of a 10 ms block
inline constexpr std::size_t kMaxModelBytes = std::size_t{64} << 20;  // 64 MB
inline constexpr std::uint64_t kMaxMacsPerSample = 600000;

// build_nam, the cost cap, then prewarm and the measured cost; `name` is kept by the caller.
Result<NamModel> load_nam(std::string_view text);

}  // namespace bnk::engine::instrument

#pragma once
// The conversion pipeline's plain signal parts: chunk layout and the synchronised
// overlap-add splice, the windowed-sinc resampler, the log-mel front end and the pitch
// decoding. All buffers are made at construction; processing allocates nothing.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "result.hpp"

namespace bnk::engine::dsp {
class RealFft;
}

namespace bnk::engine::voice::neural::rvc {

struct RvcLayout {
    std::size_t chunk = 0, crossfade = 0, search = 480;
    std::size_t window48 = 0, window16 = 0, encoder48 = 0, encoder16 = 0, input48 = 0, frames = 0;
    std::uint32_t windowMs = 0, encoderMs = 0, historyMs = 0;

    static Result<RvcLayout> from_settings(std::uint32_t chunkMs, std::uint32_t extraMs, std::uint32_t crossfadeMs,
                                           std::optional<std::size_t> fixed_encoder16);
};

class SolaScheduler {
public:
    static Result<SolaScheduler> create(std::size_t input, std::size_t chunk, std::size_t crossfade, std::size_t search);
    void push(std::span<const float> chunk);
    // Writes `chunk` samples of output from a converted window (at least chunk +
    // crossfade + search samples).
    void splice(std::span<const float> converted, std::span<float> out);
    void reset();
    std::span<const float> input() const { return input_; }
    std::size_t offset() const { return offset_; }
    std::span<const float> fade_in() const { return fade_in_; }

private:
    std::vector<float> input_, tail_, fade_in_, fade_out_;
    std::size_t chunk_ = 0, crossfade_ = 0, search_ = 0, offset_ = 0;
};

class Resampler {
public:
    Resampler(std::uint32_t from, std::uint32_t to);
    void process(std::span<const float> in, std::span<float> out) const;
    std::size_t up() const { return up_; }
    std::size_t down() const { return down_; }
    std::span<const float> taps(std::size_t phase) const { return {taps_.data() + phase * 97, 97}; }

private:
    std::uint32_t from_, to_;
    std::size_t up_ = 1, down_ = 1;
    std::vector<float> taps_;
};

class MelFrontEnd {
public:
    explicit MelFrontEnd(std::size_t max_input);
    ~MelFrontEnd();
    MelFrontEnd(MelFrontEnd&&) noexcept;
    // Band-major output: (band b, frame t) at b * Tcap + t with Tcap = out.size() / 128.
    Status compute(std::span<const float> in, std::span<float> out);

    struct Filter {
        std::size_t first = 0;
        std::vector<float> weights;
    };
    const std::array<Filter, 128>& filters() const { return filters_; }

private:
    std::size_t max_;
    std::vector<float> window_, padded_, mags_;
    std::array<Filter, 128> filters_;
    std::unique_ptr<dsp::RealFft> fft_;
};

// Pitch from 360 salience bins per frame: f0 in Hz per frame (0 unvoiced).
float decode_f0(std::span<const float> salience);
// The coarse pitch 1..255 of a (shifted) f0.
std::int64_t coarse_pitch(float f0);

}  // namespace bnk::engine::voice::neural::rvc

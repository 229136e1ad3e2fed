#pragma once
// The mask source a streaming separator asks, frame batch by frame batch, how much of
// each bin belongs to the stem it takes out (the voice).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "result.hpp"

namespace bnk::engine::dsp::karaoke {

inline constexpr std::string_view kKaraokeLog = "brannock_lib::karaoke";

using Bin = std::complex<float>;

struct StemGeometry {
    std::size_t n = 0;    // frame length
    std::size_t hop = 0;  // hop
};

// What a model sees: the spectrum histories of both channels (C slots of F bins; frame k
// in slot k mod C), the window's length and its first frame (negative at the start of a
// stream: such frames do not exist and count as silence).
struct SpectrumWindow {
    std::span<const Bin> left;
    std::span<const Bin> right;
    std::size_t frames = 0;  // Cc + A + B
    std::size_t bins = 0;    // F
    std::size_t depth = 0;   // C
    std::int64_t first = 0;

    // Slot of stream frame k (k >= 0).
    const Bin* frame(std::span<const Bin> history, std::int64_t k) const {
        return history.data() + static_cast<std::size_t>(k % static_cast<std::int64_t>(depth)) * bins;
    }
};

class StemModel {
public:
    virtual ~StemModel() = default;
    virtual std::string name() const = 0;
    virtual std::size_t frames_per_call() const = 0;  // A
    virtual std::size_t lookahead() const = 0;        // B
    virtual std::size_t context() const = 0;          // Cc
    // Fills 2·A·F masks, channel-major, then frame, then bin.
    virtual Status process(const SpectrumWindow& window, std::span<float> masks) = 0;
    virtual StemGeometry geometry() const = 0;
};

}  // namespace bnk::engine::dsp::karaoke

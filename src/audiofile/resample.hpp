#pragma once
// Resampling to 48 kHz as decoded samples arrive (the decoder's side of
// resample_to_48k, decode.hpp): windowed sinc, 64 taps, weights normalised by their sum.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace bnk::audiofile {

// The 48 kHz frames that n source frames at `rate` become: floor(n / e), e = rate / 48000.
std::uint64_t output_frames(std::uint64_t n, std::uint32_t rate);

class StreamResampler;

// The decoded channels of one constant-rate stretch, resampled as they arrive. A rate
// change finishes the stretch and starts a new one, so each part plays at its own
// pitch.
class ChannelSink {
public:
    explicit ChannelSink(unsigned channels);
    ~ChannelSink();
    ChannelSink(const ChannelSink&) = delete;
    ChannelSink& operator=(const ChannelSink&) = delete;

    void set_rate(std::uint32_t rate);
    // The 48 kHz frames the whole decode makes once `more` source frames at the
    // current rate are pushed: what a block would cost, known before it is resampled.
    std::uint64_t frames_after(std::uint64_t more) const;
    // One block: the same number of source frames on every channel.
    void push(std::span<const std::span<const float>> block);
    std::vector<std::vector<float>> finish();

private:
    void finish_stretch();
    std::vector<std::vector<float>> out_;
    std::unique_ptr<StreamResampler> rs_;
    std::uint32_t rate_ = 0;
    std::uint64_t finished_ = 0;  // output frames of the stretches before this one
    std::uint64_t stretch_ = 0;   // source frames of this one
};

}  // namespace bnk::audiofile

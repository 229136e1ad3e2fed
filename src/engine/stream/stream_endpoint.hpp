#pragma once
// Endpoint lookup and shared-mode streams: the one way every subsystem opens an audio
// endpoint in shared mode, the device sample format and the conversions between the
// system's 32-bit float samples and a device's interleaved frames.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/audio.hpp"
#include "result.hpp"

namespace bnk::engine {

inline constexpr std::string_view kStreamLog = "brannock_lib::engine::stream";

// One endpoint together with the flow under which it was found.
struct EndpointHandle {
    std::shared_ptr<platform::AudioEndpoint> device;
    platform::Flow flow = platform::Flow::Render;
};

// The device's sample layout as the stream delivers or accepts it.
struct StreamFormat {
    std::uint32_t channels = 2;
    std::uint32_t bytes_per_sample = 4;  // 2, 3 or 4
    std::uint32_t valid_bits = 32;
    bool is_float = true;

    std::uint32_t bytes_per_frame() const { return channels * bytes_per_sample; }
};

// An opened, not yet started shared-mode stream. Dropping it releases the client and
// the event.
struct SharedStream {
    std::uint32_t bytes_per_frame = 0;
    std::unique_ptr<platform::AudioClient> client;
    bool capture = false;
    StreamFormat format;
    std::shared_ptr<platform::AudioEvent> event;
    std::uint32_t buffer_frames = 0;
    float device_period_ms = 0.0f;
    float buffer_ms = 0.0f;
};

// Finds the first active endpoint of `flow` whose friendly name, stock cable label or
// id equals `wanted` exactly.
Result<EndpointHandle> find_endpoint(platform::AudioSystem& audio, platform::Flow flow, std::string_view wanted);

// A label of a VB-Audio cable that carries one of the product's names, turned back
// into the cable's stock label; any other label unchanged.
std::string stock_cable_label(std::string_view label);

// How a caller wants its shared streams: the channel count asked for first (the mix
// format's own when 0), raw capture, and where the fallback warning is logged.
struct SharedStreamOptions {
    std::uint32_t channels = 0;
    bool raw_capture = true;
    // A render stream that plays each cycle right after the capture's (stream_flags::FollowCapture).
    bool follow_capture = false;
    std::string_view log_prefix = "engine";
    std::string_view log_target = kStreamLog;
};

// Opens an event-driven shared stream asking for 48 kHz float, falling back to the
// mix format. A capture stream on a render endpoint is a loopback capture.
// `buffer_periods` sets the buffer length in default device periods.
Result<SharedStream> open_shared_stream(platform::AudioSystem& audio, const EndpointHandle& endpoint,
                                        platform::Flow flow, bool capture, std::uint32_t buffer_periods,
                                        const SharedStreamOptions& options = {});

// One device frame per mono sample, the sample in every channel. `out` holds at least
// samples × bytes-per-frame bytes.
void write_device_frames(const StreamFormat& format, std::span<const float> samples, std::span<std::byte> out);
// One device frame per interleaved left/right pair.
void write_device_frames_stereo(const StreamFormat& format, std::span<const float> pairs, std::span<std::byte> out);
// One device sample as a float: 32-bit float unchanged; 16-, 24- and 32-bit signed
// integers scaled by 2^-15, 2^-23 and 2^-31.
float read_sample_f32(const std::byte* sample, std::uint32_t bytes_per_sample, bool is_float);
// Whole device frames to left and right floats: a mono device feeds both sides, further
// channels are ignored. Converts min(frames, left.size(), right.size(), whole frames held).
std::size_t deinterleave_stereo(std::span<const std::byte> bytes, const StreamFormat& format, std::size_t frames,
                                std::span<float> left, std::span<float> right);
// Whole device frames to one mono float each (channels averaged); returns
// min(frames, out.size()).
std::size_t convert_capture_format(const StreamFormat& format, std::span<const std::byte> bytes, std::size_t frames,
                                   std::span<float> out);

}  // namespace bnk::engine

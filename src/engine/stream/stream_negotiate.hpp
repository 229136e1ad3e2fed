#pragma once
// Low-latency and exclusive render streams for the monitor. Each attempt gives either
// a ready stream or a short lower-case reason the caller puts into its fallback note.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/stream/stream_endpoint.hpp"

namespace bnk::engine {

enum class RenderMode : std::uint8_t { Shared = 0, LowLatency = 1, Exclusive = 2 };

// An initialised, not yet started low-latency or exclusive render stream.
class NegotiatedStream {
public:
    NegotiatedStream() = default;
    NegotiatedStream(NegotiatedStream&&) noexcept = default;
    NegotiatedStream& operator=(NegotiatedStream&& o) noexcept;
    ~NegotiatedStream() { close(); }

    std::shared_ptr<platform::AudioEvent> event;
    std::uint32_t buffer_frames = 0;
    std::uint32_t write_chunk = 0;
    std::uint32_t period_frames = 0;
    std::unique_ptr<platform::AudioClient> client;
    std::shared_ptr<platform::RenderService> render;
    StreamFormat format;
    RenderMode mode = RenderMode::LowLatency;

    // Exclusive: the whole buffer; low-latency: the write chunk minus what is queued
    // (0 when more is queued). The error is the platform's description.
    Result<std::uint32_t> frames_free();
    // Writes n frames from `bytes` (never more than it holds).
    Status write_frames(std::span<const std::byte> bytes, std::uint32_t n);
    // Stops the client (ignoring a failure) and releases everything.
    void close();
};

// Finds an endpoint by id through a fresh enumerator.
Result<EndpointHandle> open_endpoint_by_id(platform::AudioSystem& audio, std::string_view id);

Result<StreamFormat> stream_format_from_wave_format(const platform::WaveFormat& f);

// Tries one mode (low-latency or exclusive) on a render endpoint.
Result<NegotiatedStream> negotiate_render_mode(platform::AudioSystem& audio, std::string_view endpoint_id,
                                               RenderMode mode);

// The standard channel mask for a channel count (mono centre, stereo, quad, 5.1, 7.1),
// else the lowest min(channels, 18) bits.
std::uint32_t standard_channel_mask(std::uint32_t channels);

}  // namespace bnk::engine

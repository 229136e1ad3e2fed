/*
 * Turns an endpoint id into an initialised 48 kHz render stream, or into the text of why that
 * failed. negotiate_render_mode opens the endpoint and picks one of two paths, which agree a
 * format and period with the driver in different ways and then meet in finish, where the event,
 * render service and write limit are added. The stream comes out unstarted: its owner starts the
 * client, waits on the event, then pairs frames_free with write_frames. No path falls back to
 * another mode; that is left to the caller.
 */
#include "engine/stream/stream_negotiate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace bnk::engine {

using platform::AudioError;
using platform::WaveFormat;
namespace code = platform::audio_code;

// The held stream is closed first, so a running client is stopped before its pointer is replaced.
// Without the self check, close() would release the very stream being assigned.
NegotiatedStream& NegotiatedStream::operator=(NegotiatedStream&& o) noexcept {
    if (this != &o) {
        close();
        event = std::move(o.event);
        buffer_frames = o.buffer_frames;
        write_chunk = o.write_chunk;
        period_frames = o.period_frames;
        client = std::move(o.client);
        render = std::move(o.render);
        format = o.format;
        mode = o.mode;
    }
    return *this;
}

// Exclusive mode never asks for the padding: each event hands over the whole buffer, so one full
// write per event is expected. In low-latency mode a chunk of 256 with 100 queued leaves 156; with
// 300 queued the comparison gives 0 where the unsigned subtraction would wrap.
Result<std::uint32_t> NegotiatedStream::frames_free() {
    if (mode == RenderMode::Exclusive) return buffer_frames;
    auto padding = client->current_padding();
    if (!padding) return fail(padding.error().describe());
    return *padding > write_chunk ? 0u : write_chunk - *padding;
}

Status NegotiatedStream::write_frames(std::span<const std::byte> bytes, std::uint32_t n) {
    auto buf = render->get_buffer(n);
    if (!buf) return fail(buf.error().describe());
    // Bounded by the request, the source and the device buffer, so neither side is overrun: 480
    // stereo float frames come to 480 × 8 = 3840 bytes.
    const std::size_t count = std::min({static_cast<std::size_t>(n) * format.bytes_per_frame(), bytes.size(), buf->size()});
    std::memcpy(buf->data(), bytes.data(), count);
    if (auto r = render->release_buffer(n, 0); !r) return fail(r.error().describe());
    return {};
}

// Stops the client while it still exists, then lets go of the service before the client it came
// from. Null pointers are skipped, so a second call, or the destructor of a moved-from stream,
// does nothing.
void NegotiatedStream::close() {
    if (client) (void)client->stop();
    render.reset();
    client.reset();
    event.reset();
}

Result<EndpointHandle> open_endpoint_by_id(platform::AudioSystem& audio, std::string_view id) {
    auto enumerator = audio.create_enumerator();
    if (!enumerator) return fail("Could not open the audio device enumerator: " + enumerator.error().describe());
    auto device = (*enumerator)->device(id);
    if (!device) return fail("Could not open the device: " + device.error().describe());
    // The flow is read from the device, since the id alone was given.
    return EndpointHandle{*device, (*device)->flow()};
}

Result<StreamFormat> stream_format_from_wave_format(const WaveFormat& f) {
    bool is_float = f.tag == WaveFormat::kTagFloat;
    std::uint32_t valid = f.bits;
    // An extensible header carries 22 extra bytes, and its real sample type sits in the first four
    // bytes of the sub-format, where 3 means float. 24 valid bits in a 32-bit container give 4
    // bytes per sample and valid 24; a valid count of 0 means the full container.
    if (f.tag == WaveFormat::kTagExtensible && f.extra_size >= 22) {
        std::uint32_t first;
        std::memcpy(&first, f.sub_format.data(), 4);
        is_float = first == 3;
        valid = f.valid_bits != 0 ? f.valid_bits : f.bits;
    }
    if (f.channels == 0 || f.sample_rate == 0) return fail("the device reported a format Brannock cannot read");
    // Nothing here resamples, and periods are converted to time at 48,000 frames a second.
    if (f.sample_rate != 48000)
        return fail(fmt::format("the device's audio engine runs at {} Hz; this mode needs 48 kHz", f.sample_rate));
    const std::uint32_t bytes = f.bits / 8;
    const bool ok = is_float ? (f.bits == 32) : (f.bits == 16 || f.bits == 24 || f.bits == 32);
    if (!ok) return fail(fmt::format("unsupported sample format ({} bits)", f.bits));
    return StreamFormat{f.channels, bytes, valid, is_float};
}

// Quad and 7.1 need their own cases because their speaker bits are not contiguous. Three channels
// take the default: (1 << 3) - 1 = 0x7.
std::uint32_t standard_channel_mask(std::uint32_t channels) {
    switch (channels) {
        case 1: return 0x4;
        case 2: return 0x3;
        case 4: return 0x33;
        case 6: return 0x3F;
        case 8: return 0x63F;
        default: {
            const auto n = std::min<std::uint32_t>(channels, 18);
            return n == 0 ? 0u : static_cast<std::uint32_t>((1ull << n) - 1);
        }
    }
}

namespace {

std::string paren(std::string_view text, const AudioError& e) { return fmt::format("{} ({})", text, e.describe()); }

// Expects a client already initialised for event callbacks. It owns the client, so any early
// return releases it. `cap` limits how much is kept queued: a 1056-frame buffer with a cap of 256
// gives a write chunk of 256.
Result<NegotiatedStream> finish(platform::AudioSystem& audio, std::unique_ptr<platform::AudioClient> client,
                                StreamFormat format, RenderMode mode, std::uint32_t period, std::uint32_t cap) {
    auto event = audio.create_event();
    if (!event) return fail(paren("could not create the stream event", event.error()));
    if (auto r = client->set_event_handle(*event); !r) return fail(paren("could not attach the stream event", r.error()));
    auto render = client->render_service();
    if (!render) return fail(paren("could not get the render client", render.error()));
    auto size = client->buffer_size();
    if (!size) return fail(size.error().describe());
    NegotiatedStream s;
    s.event = std::move(*event);
    s.buffer_frames = *size;
    s.write_chunk = std::max<std::uint32_t>(1, std::min(*size, cap));
    s.period_frames = period;
    s.client = std::move(client);
    s.render = std::move(*render);
    s.format = format;
    s.mode = mode;
    return s;
}

Result<NegotiatedStream> low_latency(platform::AudioSystem& audio, const EndpointHandle& ep) {
    auto client = ep.device->activate_client(true);
    if (!client) return fail(paren("IAudioClient3 is not available", client.error()));
    auto mix = (*client)->mix_format();
    if (!mix) return fail(paren("could not read the device format", mix.error()));
    auto format = stream_format_from_wave_format(*mix);
    if (!format) return fail(format.error());
    auto periods = (*client)->shared_engine_period(*mix);
    if (!periods) return fail(paren("the driver does not report its engine periods", periods.error()));
    // A minimum equal to the default would gain nothing over shared mode, so 480 against 480 is
    // refused and 128 against 480 goes on.
    if (periods->minimum_frames == 0 || periods->minimum_frames >= periods->default_frames)
        return fail(fmt::format("the driver offers no period below its default of {:.1f} ms",
                                static_cast<double>(periods->default_frames) * 1000.0 / 48000.0));
    if (auto r = (*client)->initialize_shared_stream(platform::stream_flags::EventCallback, periods->minimum_frames, *mix);
        !r)
        return fail(paren("the low-latency stream was refused", r.error()));
    const auto min = periods->minimum_frames;
    // Two periods may be queued, one playing and one waiting: 256 frames, about 5.3 ms, at a
    // 128-frame period.
    return finish(audio, std::move(*client), *format, RenderMode::LowLatency, min, std::max<std::uint32_t>(1, 2 * min));
}

Result<NegotiatedStream> exclusive(platform::AudioSystem& audio, const EndpointHandle& ep) {
    auto client = ep.device->activate_client(false);
    if (!client) return fail(paren("could not open the audio client", client.error()));
    auto mix = (*client)->mix_format();
    if (!mix) return fail(paren("could not read the device format", mix.error()));
    const std::uint16_t channels = (mix->channels == 0 || mix->sample_rate == 0) ? 2 : mix->channels;
    const std::uint32_t mask = mix->is_extensible() ? mix->channel_mask : standard_channel_mask(channels);

    struct Candidate {
        std::uint16_t bits;
        std::uint16_t valid;
        bool is_float;
    };
    // Tried in order, and the first one the driver accepts wins, so 16-bit is used only when the
    // three wider layouts are refused.
    static constexpr Candidate candidates[] = {{32, 32, true}, {32, 24, false}, {24, 24, false}, {16, 16, false}};
    std::optional<WaveFormat> accepted;
    for (const auto& c : candidates) {
        const auto f = WaveFormat::extensible(channels, 48000, c.bits, c.valid, mask, c.is_float);
        if ((*client)->is_format_supported(platform::ShareMode::Exclusive, f)) {
            accepted = f;
            break;
        }
    }
    if (!accepted) return fail("the device does not accept 48 kHz in exclusive mode");
    auto format = stream_format_from_wave_format(*accepted);
    if (!format) return fail(format.error());
    auto periods = (*client)->device_period();
    if (!periods) return fail(paren("could not read the device period", periods.error()));
    // In 100 ns units: the floor of 2500 is 0.25 ms, or 12 frames.
    const std::int64_t period = std::max<std::int64_t>(periods->minimum_hns, 2500);

    auto refused = [](const AudioError& e) {
        return fmt::format("exclusive mode was refused ({}); another app may be using the device", e.describe());
    };
    auto init = (*client)->initialize(platform::ShareMode::Exclusive, platform::stream_flags::EventCallback, period,
                                      period, *accepted);
    // The refused client can still tell the aligned buffer size, so it is read before that client
    // is dropped. A client whose initialisation failed this way is replaced by a new one for the
    // retry, which happens once.
    if (!init && init.error().code == code::BufferSizeNotAligned) {
        auto frames = (*client)->buffer_size();
        if (!frames) return fail(frames.error().describe());
        client->reset();
        client = ep.device->activate_client(false);
        if (!client) return fail(client.error().describe());
        // Frames to 100 ns units, rounded to nearest by adding half the divisor: 128 frames give
        // 26667, where truncation gives 26666. The product needs 64 bits, as 448 frames already
        // make 4,480,000,000.
        const std::int64_t aligned = (static_cast<std::int64_t>(*frames) * 10'000'000 + 24000) / 48000;
        init = (*client)->initialize(platform::ShareMode::Exclusive, platform::stream_flags::EventCallback, aligned,
                                     aligned, *accepted);
    }
    if (!init) return fail(refused(init.error()));
    // Read after the final initialisation, since the retry can change it; the whole buffer serves
    // as both period and write limit.
    auto size = (*client)->buffer_size();
    if (!size) return fail(size.error().describe());
    return finish(audio, std::move(*client), *format, RenderMode::Exclusive, *size, *size);
}

}  // namespace

// Any mode other than Exclusive takes the low-latency path, Shared included.
Result<NegotiatedStream> negotiate_render_mode(platform::AudioSystem& audio, std::string_view endpoint_id,
                                               RenderMode mode) {
    auto ep = open_endpoint_by_id(audio, endpoint_id);
    if (!ep) return fail(ep.error());
    if (mode == RenderMode::Exclusive) return exclusive(audio, *ep);
    return low_latency(audio, *ep);
}

}  // namespace bnk::engine

#include "engine/stream/stream_endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/excerpt.hpp"
#include "platform/device_names.hpp"
#include "log/log.hpp"

namespace bnk::engine {

using platform::AudioError;
using platform::Flow;

namespace {

std::string with(std::string_view context, const AudioError& e) { return fmt::format("{}: {}", context, e.describe()); }

}  // namespace

std::string stock_cable_label(std::string_view label) { return platform::canonical_endpoint_name(label); }

Result<EndpointHandle> find_endpoint(platform::AudioSystem& audio, Flow flow, std::string_view wanted) {
    auto enumerator = audio.create_enumerator();
    if (!enumerator) return fail(with("Could not open the audio device enumerator", enumerator.error()));
    auto list = (*enumerator)->endpoints(flow, platform::kStateActive);
    if (!list) return fail(with("Could not list audio devices", list.error()));
    for (auto& device : *list) {
        if (!device) continue;
        if (auto props = device->properties(); props && props->friendly_name) {
            if (*props->friendly_name == wanted) return EndpointHandle{device, flow};
            if (stock_cable_label(*props->friendly_name) == wanted) return EndpointHandle{device, flow};
        }
        if (auto id = device->id(); id && *id == wanted) return EndpointHandle{device, flow};
    }
    return fail(
        fmt::format("Audio device \"{}\" was not found. Is it connected and enabled?", bnk::json::excerpt(wanted)));
}

Result<SharedStream> open_shared_stream(platform::AudioSystem& audio, const EndpointHandle& endpoint, Flow flow,
                                        bool capture, std::uint32_t buffer_periods, const SharedStreamOptions& options) {
    namespace sf = platform::stream_flags;
    auto client = endpoint.device->activate_client(false);
    if (!client) return fail(with("Could not open the audio client", client.error()));

    platform::ClientProperties raw;
    raw.options = platform::ClientProperties::kOptionRaw;
    const bool want_raw = capture && options.raw_capture;
    if (want_raw) {
        if (auto r = (*client)->set_client_properties(raw); !r)
            log::warn(kStreamLog, "engine: raw capture mode not accepted ({}); the system's sound effects stay on",
                      r.error().describe());
    }
    auto mix = (*client)->mix_format();
    if (!mix) return fail(with("Could not read the device format", mix.error()));
    auto periods = (*client)->device_period();
    if (!periods) return fail(with("Could not read the device period", periods.error()));
    const std::int64_t buffer_hns = static_cast<std::int64_t>(buffer_periods) * periods->default_hns;

    const std::uint32_t asked = options.channels ? options.channels : mix->channels;
    const auto wished = platform::WaveFormat::extensible(static_cast<std::uint16_t>(asked), 48000, 32, 32,
                                                         platform::low_channel_mask(asked), true);
    const std::uint32_t loopback = (capture && flow == Flow::Render) ? sf::Loopback : 0u;
    const std::uint32_t follow = !capture && options.follow_capture ? sf::FollowCapture : 0u;

    StreamFormat format{asked, 4, 32, true};
    auto init = (*client)->initialize(platform::ShareMode::Shared,
                                      sf::EventCallback | sf::AutoConvertPcm | sf::SrcDefaultQuality | loopback | follow,
                                      buffer_hns, 0, wished);
    if (!init) {
        log::warn(options.log_target, "{}: 48 kHz float{} rejected ({}); using the mix format {}", options.log_prefix,
                  asked == 2 && options.channels ? " stereo" : "", init.error().describe(), mix->describe());
        client->reset();
        client = endpoint.device->activate_client(false);
        if (!client) return fail(with("Could not open the audio client", client.error()));
        if (want_raw) (void)(*client)->set_client_properties(raw);
        auto second = (*client)->initialize(platform::ShareMode::Shared, sf::EventCallback | loopback | follow, buffer_hns,
                                             0, *mix);
        if (!second) return fail(with("Could not initialise the audio stream", second.error()));
        if (mix->sample_rate != 48000)
            return fail(fmt::format("The device runs at {} Hz and the sound system refused to convert it to 48 kHz",
                                    mix->sample_rate));
        // The plain float tag is float as well; reading it as integers would be noise.
        const bool is_float = mix->is_extensible() ? mix->sub_format == platform::WaveFormat::kSubFloat
                                                   : mix->tag == platform::WaveFormat::kTagFloat;
        if (is_float) {
            if (mix->bits != 32) return fail(fmt::format("Unsupported float sample size: {} bits", mix->bits));
        } else if (mix->bits != 16 && mix->bits != 24 && mix->bits != 32) {
            return fail(fmt::format("Unsupported integer sample size: {} bits", mix->bits));
        }
        format = StreamFormat{mix->channels, static_cast<std::uint32_t>(mix->bits / 8),
                              mix->is_extensible() ? mix->valid_bits : mix->bits, is_float};
    }

    auto event = audio.create_event();
    if (!event) return fail(with("Could not create the stream event", event.error()));
    if (auto r = (*client)->set_event_handle(*event); !r) return fail(with("Could not create the stream event", r.error()));
    auto size = (*client)->buffer_size();
    if (!size) return fail(with("Could not read the buffer size", size.error()));

    SharedStream s;
    s.bytes_per_frame = format.bytes_per_frame();
    s.client = std::move(*client);
    s.capture = capture;
    s.format = format;
    s.event = std::move(*event);
    s.buffer_frames = *size;
    s.device_period_ms = static_cast<float>(periods->default_hns) / 10000.0f;
    s.buffer_ms = static_cast<float>(*size) * 1000.0f / 48000.0f;
    return s;
}

namespace {

inline void put_sample(std::byte* p, const StreamFormat& f, float v) {
    if (f.is_float) {
        std::memcpy(p, &v, 4);
        return;
    }
    const float c = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
    if (f.bytes_per_sample == 2) {
        const float scaled = std::clamp(c * 32767.0f, -32768.0f, 32767.0f);
        const auto s = static_cast<std::int16_t>(scaled);  // truncates toward zero
        std::memcpy(p, &s, 2);
    } else if (f.bytes_per_sample == 3) {
        const double scaled = static_cast<double>(c) * 8388607.0;
        const auto s = static_cast<std::int32_t>(std::clamp(scaled, -2147483648.0, 2147483647.0));
        p[0] = static_cast<std::byte>(s & 0xFF);
        p[1] = static_cast<std::byte>((s >> 8) & 0xFF);
        p[2] = static_cast<std::byte>((s >> 16) & 0xFF);
    } else {
        const double scaled = std::clamp(static_cast<double>(c) * 2147483647.0, -2147483648.0, 2147483647.0);
        const auto s = static_cast<std::int32_t>(scaled);
        std::memcpy(p, &s, 4);
    }
}

// Float frames of C channels, each channel from `pick(i, c)`: with the channel count fixed
// the compiler makes the loop straight-line (the float layouts the streams ask for).
template <std::uint32_t C, class Pick>
void float_frames(std::byte* out, std::size_t n, Pick pick) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::uint32_t c = 0; c < C; ++c) {
            const float v = pick(i, c);
            std::memcpy(out + (i * C + c) * sizeof(float), &v, sizeof(float));
        }
}

}  // namespace

void write_device_frames(const StreamFormat& format, std::span<const float> samples, std::span<std::byte> out) {
    const std::uint32_t bpf = format.bytes_per_frame();
    const std::size_t n = std::min(samples.size(), bpf ? out.size() / bpf : 0);
    if (format.is_float && format.bytes_per_sample == 4 && (format.channels == 1 || format.channels == 2)) {
        const float* s = samples.data();
        if (n == 0) return;
        if (format.channels == 1) std::memcpy(out.data(), s, n * sizeof(float));
        else float_frames<2>(out.data(), n, [s](std::size_t i, std::uint32_t) { return s[i]; });
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::byte* frame = out.data() + i * bpf;
        for (std::uint32_t c = 0; c < format.channels; ++c)
            put_sample(frame + c * format.bytes_per_sample, format, samples[i]);
    }
}

void write_device_frames_stereo(const StreamFormat& format, std::span<const float> pairs, std::span<std::byte> out) {
    const std::uint32_t bpf = format.bytes_per_frame();
    const std::size_t n = std::min(pairs.size() / 2, bpf ? out.size() / bpf : 0);
    if (format.is_float && format.bytes_per_sample == 4 && (format.channels == 1 || format.channels == 2)) {
        const float* s = pairs.data();
        if (n == 0) return;
        if (format.channels == 2) std::memcpy(out.data(), s, n * 2 * sizeof(float));
        else float_frames<1>(out.data(), n, [s](std::size_t i, std::uint32_t) { return (s[2 * i] + s[2 * i + 1]) * 0.5f; });
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::byte* frame = out.data() + i * bpf;
        const float l = pairs[2 * i];
        const float r = pairs[2 * i + 1];
        if (format.channels == 1) {
            put_sample(frame, format, (l + r) * 0.5f);
            continue;
        }
        for (std::uint32_t c = 0; c < format.channels; ++c)
            put_sample(frame + c * format.bytes_per_sample, format, c == 0 ? l : (c == 1 ? r : 0.0f));
    }
}

float read_sample_f32(const std::byte* p, std::uint32_t bytes_per_sample, bool is_float) {
    if (is_float) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    if (bytes_per_sample == 2) {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    if (bytes_per_sample == 3) {
        std::int32_t v = static_cast<std::int32_t>(std::to_integer<std::uint32_t>(p[0]) |
                                                   (std::to_integer<std::uint32_t>(p[1]) << 8) |
                                                   (std::to_integer<std::uint32_t>(p[2]) << 16));
        if (v & 0x800000) v |= ~0xFFFFFF;
        return static_cast<float>(v) * (1.0f / 8388608.0f);
    }
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
}

std::size_t deinterleave_stereo(std::span<const std::byte> bytes, const StreamFormat& format, std::size_t frames,
                                std::span<float> left, std::span<float> right) {
    const std::uint32_t bpf = format.bytes_per_frame();
    if (bpf == 0) return 0;
    const std::size_t n = std::min({frames, left.size(), right.size(), bytes.size() / bpf});
    const std::uint32_t bps = format.bytes_per_sample;
    if (format.is_float && format.channels == 2) {
        // The common case: float stereo as the stream was asked for.
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(&left[i], bytes.data() + i * 8, 4);
            std::memcpy(&right[i], bytes.data() + i * 8 + 4, 4);
        }
        return n;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::byte* frame = bytes.data() + i * bpf;
        const float l = read_sample_f32(frame, bps, format.is_float);
        left[i] = l;
        right[i] = format.channels >= 2 ? read_sample_f32(frame + bps, bps, format.is_float) : l;
    }
    return n;
}

std::size_t convert_capture_format(const StreamFormat& format, std::span<const std::byte> bytes, std::size_t frames,
                                   std::span<float> out) {
    const std::uint32_t bpf = format.bytes_per_frame();
    if (bpf == 0) return 0;
    const std::size_t n = std::min({frames, out.size(), bytes.size() / bpf});
    const float inv = 1.0f / static_cast<float>(format.channels);
    for (std::size_t i = 0; i < n; ++i) {
        const std::byte* frame = bytes.data() + i * bpf;
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < format.channels; ++c)
            sum += read_sample_f32(frame + c * format.bytes_per_sample, format.bytes_per_sample, format.is_float);
        out[i] = sum * inv;
    }
    return n;
}

}  // namespace bnk::engine

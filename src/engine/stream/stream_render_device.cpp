#include "engine/stream/stream_render_device.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "crash/log.hpp"
#include "engine/stream/stream_endpoint.hpp"
#include "platform/clock.hpp"

namespace bnk::engine {

void report_engine_thread_error(const FaultReporter& reporter, const std::string& text) {
    log::error(reporter.log_target, "{}: {}", reporter.log_prefix, text);
    if (reporter.error) {
        std::lock_guard g(reporter.error->m);
        if (!reporter.error->text) reporter.error->text = text;
    }
    if (reporter.stop) reporter.stop->store(true);
}

void join_pro_audio() {
    sched_param p{};
    p.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO));
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

void SampleRingReader::discard(std::size_t samples) {
    std::array<float, 256> sink{};
    while (samples > 0) {
        const std::size_t n = r_.pop(std::span<float>(sink.data(), std::min(samples, sink.size())));
        if (n == 0) break;
        samples -= n;
    }
}

namespace {

std::string mode_note(std::string_view mode, std::string_view device, std::string_view reason,
                      std::string_view fallback) {
    return fmt::format("{} mode is not available on \"{}\": {}. Using {} mode", mode, device, reason, fallback);
}

// Either kind of opened stream behind the three services the loop needs.
struct Target {
    std::optional<SharedStream> shared;
    std::shared_ptr<platform::RenderService> shared_render;
    std::optional<NegotiatedStream> negotiated;

    platform::AudioEvent& event() { return shared ? *shared->event : *negotiated->event; }
    const StreamFormat& format() const { return shared ? shared->format : negotiated->format; }
    std::uint32_t bytes_per_frame() const { return format().bytes_per_frame(); }

    Result<std::uint32_t> frames_free() {
        if (negotiated) return negotiated->frames_free();
        auto padding = shared->client->current_padding();
        if (!padding) return fail(padding.error().describe());
        return shared->buffer_frames - std::min(*padding, shared->buffer_frames);
    }
    Status write(std::span<const std::byte> bytes, std::uint32_t n) {
        if (negotiated) return negotiated->write_frames(bytes, n);
        auto buf = shared_render->get_buffer(n);
        if (!buf) return fail(buf.error().describe());
        std::memcpy(buf->data(), bytes.data(), std::min(buf->size(), bytes.size()));
        if (auto r = shared_render->release_buffer(n, 0); !r) return fail(r.error().describe());
        return {};
    }
    platform::AudioClient& client() { return shared ? *shared->client : *negotiated->client; }
};

}  // namespace

void run_render_device(platform::AudioSystem& audio, RenderDeviceArgs args) {
    auto& clock = platform::clock();
    const std::string& device = args.endpoint;
    bool reported = false;
    auto report = [&](Result<RenderOpenReport> r) {
        if (reported || !args.report) return;
        reported = true;
        args.report(std::move(r));
    };

    auto ep = find_endpoint(audio, platform::Flow::Render, device);
    if (!ep) return report(fail(ep.error()));

    Target target;
    RenderMode opened = RenderMode::Shared;
    std::optional<std::string> notes;
    auto add_note = [&](std::string n) { notes = notes ? *notes + "; " + n : n; };

    if (args.mode != RenderMode::Shared) {
        auto id = ep->device->id();
        if (!id) return report(fail("Could not read the device id: " + id.error().describe()));
        bool try_low_latency = args.mode == RenderMode::LowLatency;
        if (args.mode == RenderMode::Exclusive) {
            auto ex = negotiate_render_mode(audio, *id, RenderMode::Exclusive);
            if (ex) {
                target.negotiated = std::move(*ex);
                opened = RenderMode::Exclusive;
            } else {
                add_note(mode_note("Exclusive", device, ex.error(), "Low-latency"));
                try_low_latency = true;
            }
        }
        if (try_low_latency && !target.negotiated) {
            auto ll = negotiate_render_mode(audio, *id, RenderMode::LowLatency);
            if (ll) {
                target.negotiated = std::move(*ll);
                opened = RenderMode::LowLatency;
            } else {
                add_note(mode_note("Low-latency", device, ll.error(), "Shared"));
            }
        }
    }
    if (!target.negotiated) {
        auto s = open_shared_stream(audio, *ep, platform::Flow::Render, false, 1);
        if (!s) return report(fail(s.error()));
        auto render = s->client->render_service();
        if (!render) return report(fail("Could not get the render client: " + render.error().describe()));
        target.shared = std::move(*s);
        target.shared_render = std::move(*render);
        opened = RenderMode::Shared;
    }

    // Derived values, fixed for the stream.
    const std::uint32_t P = target.negotiated ? target.negotiated->period_frames
                                              : static_cast<std::uint32_t>(target.shared->device_period_ms * 48.0f);
    const std::uint32_t B = target.negotiated ? target.negotiated->write_chunk : target.shared->buffer_frames;
    const double period_ms = static_cast<double>(P) * 1000.0 / 48000.0;
    const auto late = std::chrono::duration_cast<platform::Nanos>(
        std::chrono::duration<double, std::milli>(std::max(3.0 * period_ms, 30.0)));

    const std::uint32_t ch = std::max<std::uint32_t>(args.ring_channels, 1);
    const std::uint32_t scratch_frames = std::max<std::uint32_t>(B, 480);
    std::vector<std::byte> bytes(static_cast<std::size_t>(scratch_frames) * target.bytes_per_frame());
    std::vector<float> floats(static_cast<std::size_t>(scratch_frames) * ch);
    if (auto f = target.frames_free()) {
        const auto n = std::min(*f, scratch_frames);
        std::fill(bytes.begin(), bytes.end(), std::byte{0});
        if (n > 0) (void)target.write(std::span<const std::byte>(bytes.data(), static_cast<std::size_t>(n) * target.bytes_per_frame()), n);
    }
    if (auto r = target.client().start(); !r) {
        return report(fail("Could not start the render stream: " + r.error().describe()));
    }
    RenderOpenReport ok;
    ok.notes = notes;
    ok.mode = opened;
    if (target.negotiated) {
        ok.period_frames = P;
        ok.device_period_ms = static_cast<float>(P) * 1000.0f / 48000.0f;
        ok.buffer_ms = static_cast<float>(B) * 1000.0f / 48000.0f;
    } else {
        ok.device_period_ms = target.shared->device_period_ms;
        ok.buffer_ms = target.shared->buffer_ms;
    }
    if (args.register_wake) args.register_wake(target.shared ? target.shared->event : target.negotiated->event);
    report(ok);
    join_pro_audio();
    const auto start = clock.steady_now();

    auto glitch_at = [&](std::uint8_t kind) {
        if (args.record_glitch) args.record_glitch(args.glitch_source, kind);
    };
    auto dropout = [&] {
        if (args.fault.dropouts) args.fault.dropouts->fetch_add(1);
    };
    auto stopped = [&] {
        return (args.fault.stop && args.fault.stop->load()) || (args.second_stop && args.second_stop->load());
    };

    bool primed = false;
    int timeouts = 0;
    bool have_previous = false;
    platform::SteadyTime previous{};
    const bool negotiated = target.negotiated.has_value();
    auto& ring = *args.ring;
    while (!stopped()) {
        if (!target.event().wait(std::chrono::milliseconds(500))) {
            have_previous = false;
            if (++timeouts >= 6) {
                report_engine_thread_error(args.fault,
                                           fmt::format("The output device \"{}\" stopped accepting audio (unplugged?)", device));
                break;
            }
            continue;
        }
        timeouts = 0;
        const auto now = clock.steady_now();
        const bool warm = now - start > std::chrono::milliseconds(300);
        if (have_previous && now - previous > late && warm) glitch_at(glitch::kLate);
        previous = now;
        have_previous = true;

        auto free = target.frames_free();
        if (!free) {
            report_engine_thread_error(args.fault, fmt::format("Writing to \"{}\" failed: {}", device, free.error()));
            break;
        }
        if (*free == 0) continue;
        const std::uint32_t n = std::min(*free, scratch_frames);
        const bool drained = B > 1.5 * P && primed && n >= B && warm;
        const std::uint64_t safety = args.safety_frames ? args.safety_frames->load() : 0;
        const std::uint64_t C = std::max<std::uint64_t>(safety, negotiated ? P : 0);
        std::uint64_t R = ring.available() / ch;

        if (R > std::max<std::uint64_t>(C + 1440, 1920)) {
            const std::uint64_t keep = std::max<std::uint64_t>(C + 480, 960);
            ring.discard(static_cast<std::size_t>((R - keep) * ch));
            R = keep;
            if (warm) {
                dropout();
                glitch_at(glitch::kOverflow);
            }
        }
        if (C > 0 && !primed && R < C + n) {
            std::fill(floats.begin(), floats.begin() + static_cast<std::ptrdiff_t>(n) * ch, 0.0f);
        } else {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(R, n)) * ch;
            const std::size_t got = ring.read(std::span<float>(floats.data(), want));
            if (got >= static_cast<std::size_t>(n) * ch) {
                primed = true;
                if (drained) glitch_at(glitch::kUnderrun);
            } else {
                std::fill(floats.begin() + static_cast<std::ptrdiff_t>(got), floats.begin() + static_cast<std::ptrdiff_t>(n) * ch, 0.0f);
                if (warm && primed) {
                    dropout();
                    glitch_at(glitch::kUnderrun);
                }
                if (C > 0) primed = false;
            }
        }
        const std::span<const float> block(floats.data(), static_cast<std::size_t>(n) * ch);
        if (ch == 2) write_device_frames_stereo(target.format(), block, bytes);
        else write_device_frames(target.format(), block, bytes);
        if (auto w = target.write(std::span<const std::byte>(bytes.data(), static_cast<std::size_t>(n) * target.bytes_per_frame()), n); !w) {
            report_engine_thread_error(args.fault, fmt::format("Writing to \"{}\" failed: {}", device, w.error()));
            break;
        }
    }

    // Stop either kind of stream before the pause, so the device stops signalling a
    // thread that no longer waits for it.
    if (target.shared) (void)target.shared->client->stop();
    if (target.negotiated && target.negotiated->client) (void)target.negotiated->client->stop();
    clock.sleep_for(std::chrono::milliseconds(20));
    target = Target{};
}

}  // namespace bnk::engine

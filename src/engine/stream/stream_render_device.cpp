#include "engine/stream/stream_render_device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/glitch_log.hpp"
#include "log/log.hpp"
#include "engine/stream/render_level.hpp"
#include "engine/stream/stream_endpoint.hpp"
#include "platform/clock.hpp"
#include "platform/lateness.hpp"
#include "platform/realtime.hpp"

namespace bnk::engine {

void report_engine_thread_error(const FaultReporter& reporter, const std::string& text) {
    log::error(reporter.log_target, "{}: {}", reporter.log_prefix, text);
    if (reporter.error) {
        std::lock_guard g(reporter.error->m);
        if (!reporter.error->text) reporter.error->text = text;
    }
    if (reporter.stop) reporter.stop->store(true);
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

    // A sound server takes whatever it is given, whatever the stream's period: its
    // streams are filled up to their whole buffer, never a period at a time.
    bool whole_buffer = false;

    Result<std::uint32_t> frames_free() {
        if (negotiated && whole_buffer) {
            auto padding = negotiated->client->current_padding();
            if (!padding) return fail(padding.error().describe());
            return negotiated->buffer_frames - std::min(*padding, negotiated->buffer_frames);
        }
        if (negotiated) return negotiated->frames_free();
        auto padding = shared->client->current_padding();
        if (!padding) return fail(padding.error().describe());
        return shared->buffer_frames - std::min(*padding, shared->buffer_frames);
    }
    // `n` frames that `fill` makes: straight into a shared stream's buffer, or into
    // `scratch` and written from there.
    template <class Fill>
    Status write_made(std::uint32_t n, Fill&& fill, std::span<std::byte> scratch) {
        if (negotiated) {
            const auto size = std::min(scratch.size(), static_cast<std::size_t>(n) * bytes_per_frame());
            fill(scratch.first(size));
            return negotiated->write_frames(scratch.first(size), n);
        }
        auto buf = shared_render->get_buffer(n);
        if (!buf) return fail(buf.error().describe());
        fill(*buf);
        if (auto r = shared_render->release_buffer(n, 0); !r) return fail(r.error().describe());
        return {};
    }
    platform::AudioClient& client() { return shared ? *shared->client : *negotiated->client; }
};

// Where a render thread tells of a gap the listener heard, and whether it is to stop.
struct Faults {
    const RenderDeviceArgs& a;
    void glitch(std::uint8_t kind) const {
        if (a.record_glitch) a.record_glitch(a.glitch_source, kind);
    }
    void dropout() const {
        if (a.fault.dropouts) a.fault.dropouts->fetch_add(1);
    }
    bool stopped() const { return (a.fault.stop && a.fault.stop->load()) || (a.second_stop && a.second_stop->load()); }
};

// What a placed device's drain keeps: the ring's frames, each with its place, into the
// device, on whichever thread runs it (the render thread, or the ring's writer where the
// drain is handed over: see PlacedPump).
struct PlacedDrain {
    RenderDeviceArgs& args;
    SharedStream& stream;
    platform::RenderService& service;
    std::uint32_t ch = 1;
    std::vector<float> floats;
    std::uint64_t taken = 0;  // frames read from the ring
    // A device call failed in a drain the writer ran: the render thread drains again
    // itself and reports what it meets (nothing is formatted on the writer's thread).
    std::atomic<bool> failed{false};
    std::optional<std::string> error;  // the thread's own drain's, for it to report

    static constexpr std::uint32_t kChunk = 960;

    static void on_writer(void* self) {
        auto* d = static_cast<PlacedDrain*>(self);
        if (!d->failed.load(std::memory_order_relaxed) && !d->drain(false)) {
            d->failed.store(true, std::memory_order_release);
            d->stream.event->signal();
        }
    }

    // Everything the ring holds, or `R` frames of it; false when the device failed.
    bool drain(bool own_thread, std::uint64_t R = ~std::uint64_t{0}) {
        auto& ring = *args.ring;
        R = std::min<std::uint64_t>(R, ring.available() / ch);
        while (R > 0) {
            std::uint64_t n = std::min<std::uint64_t>(R, kChunk);
            std::optional<std::int64_t> at;
            if (args.places) {
                at = args.places->position_of(taken);
                if (const auto jump = args.places->next_jump(taken)) n = std::min<std::uint64_t>(n, *jump - taken);
            }
            const std::size_t got = ring.read(std::span<float>(floats.data(), static_cast<std::size_t>(n) * ch)) / ch;
            if (got == 0) break;
            taken += got;
            R -= std::min<std::uint64_t>(R, got);
            const auto frames = static_cast<std::uint32_t>(got);
            auto buf = service.get_buffer(frames);
            if (!buf) {
                if (own_thread) error = fmt::format("Writing to \"{}\" failed: {}", args.endpoint, buf.error().describe());
                return false;
            }
            const std::span<const float> block(floats.data(), got * ch);
            if (ch == 2) write_device_frames_stereo(stream.format, block, *buf);
            else write_device_frames(stream.format, block, *buf);
            if (at) service.place_next(*at);
            if (auto r = service.release_buffer(frames, 0); !r) {
                if (own_thread) error = fmt::format("Writing to \"{}\" failed: {}", args.endpoint, r.error().describe());
                return false;
            }
        }
        return true;
    }
};

// A device that plays each frame at its place on the capture's clock, a delay it keeps
// fixed (a node of a sound server's graph): every frame goes on as soon as it comes, with
// its place; the thread keeps no level. What the listener missed, the device tells. Where
// the ring's writer takes the drain (args.pump), the frames go on in the writer's own
// cycle and this thread wakes every few milliseconds for the rest: the safety buffer, an
// idle monitor, a device that stopped taking audio, the gaps and the figures.
void run_placed(RenderDeviceArgs& args, SharedStream& stream, platform::RenderService& service, RenderMode mode,
                const std::optional<std::string>& notes, const std::function<void(Result<RenderOpenReport>)>& report) {
    auto& clock = platform::clock();
    const std::string& device = args.endpoint;
    // Frames the device may hold before it counts as having stopped taking them.
    constexpr std::uint64_t kStalled = 24000;
    PlacedDrain drain{args, stream, service};
    drain.taken = args.ring_taken;
    drain.ch = std::max<std::uint32_t>(args.ring_channels, 1);
    drain.floats.resize(static_cast<std::size_t>(PlacedDrain::kChunk) * drain.ch);
    service.wake_on_requests(false);
    const auto safety = [&]() -> std::uint32_t {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(args.safety_frames ? args.safety_frames->load() : 0, 48000));
    };
    std::uint32_t extra = safety();
    service.set_extra_delay(extra);
    if (auto r = stream.client->start(); !r) return report(fail("Could not start the render stream: " + r.error().describe()));
    RenderOpenReport ok;
    ok.notes = notes;
    ok.mode = mode;
    ok.event = stream.event;
    ok.placed = true;
    const auto cycle = service.cycle_frames();
    ok.device_period_ms = cycle ? static_cast<float>(*cycle) * 1000.0f / 48000.0f : stream.device_period_ms;
    ok.buffer_ms = stream.buffer_ms;
    if (args.register_wake) args.register_wake(stream.event);
    if (args.figures) args.figures->timed.store(true, std::memory_order_relaxed);
    report(ok);
    platform::join_pro_audio();
    const auto start = clock.steady_now();

    const Faults faults{args};
    auto& ring = *args.ring;
    PlacedPump* const pump = args.pump.get();
    bool idle = false;
    bool handed = false;  // the writer runs the drain
    auto hand_over = [&](bool on) {
        if (!pump || on == handed) return;
        pump->set(on ? &PlacedDrain::on_writer : nullptr, &drain);
        handed = on;
    };
    platform::RenderService::PlaceGaps told = service.place_gaps();
    // Since when the capture is there (none: away), and the dry cycles not told yet.
    std::optional<std::chrono::steady_clock::time_point> capture_back;
    constexpr auto kCaptureSettles = std::chrono::milliseconds(300), kCaptureGoes = std::chrono::milliseconds(100);
    std::uint64_t pending_dry = 0;
    std::chrono::steady_clock::time_point pending_since{};
    while (!faults.stopped()) {
        // Woken by the ring's writer, a stop, or the device's loss; a quiet writer is no
        // fault. With the drain handed over, every few milliseconds for the rest.
        const bool woken = stream.event->wait(std::chrono::milliseconds(handed ? 20 : 500));
        const auto* capture = args.capture ? args.capture->load(std::memory_order_acquire) : nullptr;
        const bool capture_away = capture && !capture->device_latency();
        if (capture_away) capture_back = {};
        else if (!capture_back) capture_back = clock.steady_now();
        if (!woken && !handed) {
            // A capture away (its server restarting) leaves the way not known until it is back.
            if (args.figures && capture_away) args.figures->way.store(INT32_MIN, std::memory_order_relaxed);
            continue;
        }
        auto queued = stream.client->current_padding();
        if (!queued) {
            hand_over(false);
            report_engine_thread_error(args.fault, fmt::format("Writing to \"{}\" failed: {}", device, queued.error().describe()));
            break;
        }
        const bool warm = clock.steady_now() - start > std::chrono::milliseconds(300);
        const bool wanted = args.idle && args.idle->load(std::memory_order_acquire);
        // The device took nothing for half a second (its graph stopped): the backlog goes.
        const bool stalled = *queued > kStalled && ring.available() > 0;
        // What reads the ring here takes the drain back first; the rest leaves it running.
        if (!handed || wanted != idle || idle || stalled || drain.failed.load(std::memory_order_acquire)) {
            hand_over(false);
            if (drain.failed.exchange(false, std::memory_order_acquire) && !drain.drain(true)) {
                report_engine_thread_error(args.fault, drain.error.value_or("Writing to \"" + device + "\" failed"));
                break;
            }
            if (wanted != idle) {
                idle = wanted;
                service.set_idle(idle);
            }
            std::uint64_t R = ring.available() / drain.ch;
            if (idle) {
                ring.discard(static_cast<std::size_t>(R * drain.ch));
                drain.taken += R;
                continue;
            }
            if (stalled && R > 0) {
                ring.discard(static_cast<std::size_t>(R * drain.ch));
                drain.taken += R;
                if (warm) {
                    faults.dropout();
                    faults.glitch(glitch::kOverflow);
                }
                R = 0;
            }
            if (!drain.drain(true, R)) {
                report_engine_thread_error(args.fault, drain.error.value_or("Writing to \"" + device + "\" failed"));
                return;
            }
        }
        if (const auto e = safety(); e != extra) service.set_extra_delay(extra = e);
        // Each cycle whose audio had not come in time, and each the graph ran without the
        // stream, is a gap the listener heard: the first the program's lateness (it ran
        // dry), the second the graph's, which a larger safety buffer would not have saved
        // (told as the server's discontinuity). Cycles run dry as the capture went away
        // (its device gone, its links or its server), while it was and as it starts again
        // are the capture's loss, told once by the capture: dry cycles are told only once
        // the capture has been there from a while before them to a while after.
        const auto now = service.place_gaps();
        const auto t = clock.steady_now();
        if (!capture_back || t - *capture_back < kCaptureSettles) {
            pending_dry = 0;
        } else if (now.dry > told.dry) {
            if (pending_dry == 0) pending_since = t;
            pending_dry += now.dry - told.dry;
        }
        if (pending_dry > 0 && t - pending_since >= kCaptureGoes) {
            for (; pending_dry > 0; --pending_dry) {
                faults.dropout();
                faults.glitch(glitch::kUnderrun);
            }
        }
        for (std::uint64_t k = told.missed; k < now.missed; ++k) {
            faults.dropout();
            faults.glitch(glitch::kDiscontinuity);
        }
        told = now;
        if (args.figures) {
            // The way from the capture's device: its own delay, the delay kept between the
            // two streams' places, and this device's own.
            auto& f = *args.figures;
            const auto kept = service.kept_delay();
            const auto out = service.device_latency();
            f.level.store(kept.value_or(0), std::memory_order_relaxed);
            f.target.store(kept.value_or(0), std::memory_order_relaxed);
            if (out) f.device.store(static_cast<std::uint32_t>(std::max<std::int32_t>(*out, 0)), std::memory_order_relaxed);
            f.missed.store(now.dry + now.missed, std::memory_order_relaxed);
            const auto* capture = args.capture ? args.capture->load(std::memory_order_acquire) : nullptr;
            const auto in = capture ? capture->device_latency() : std::nullopt;
            // Not known while a stream is away (its server restarting): none until it is back.
            f.way.store(kept && out && in ? std::max<std::int32_t>(*in, 0) + static_cast<std::int32_t>(*kept) +
                                                std::max<std::int32_t>(*out, 0)
                                          : INT32_MIN,
                        std::memory_order_relaxed);
        }
        hand_over(true);
    }
    hand_over(false);
    (void)stream.client->stop();
    clock.sleep_for(std::chrono::milliseconds(20));
}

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
    // The mode the graph's node stands for, where the negotiated stream turned out to be one.
    std::optional<RenderMode> graph_mode;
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
        // A sound server plays each block from its own buffer as soon as it comes, so what
        // sets the delay is the level kept there, not the period: a shorter period only
        // leaves the server a buffer smaller than the chain's block, which runs dry. On a
        // graph the program's own node at the graph's cycle, with no buffer on top, played
        // right after the capture's (below), is the lowest the server gives: that
        // is what this mode opens there.
        if (target.negotiated && args.data_wakes && target.negotiated->render &&
            target.negotiated->render->wants_data_wakes()) {
            if (target.negotiated->render->keeps_places()) {
                if (opened == RenderMode::Exclusive)
                    add_note(mode_note("Exclusive", device, "the monitor is a node of the sound server's graph, shared",
                                       "Low-latency"));
                graph_mode = RenderMode::LowLatency;
            } else
                add_note(mode_note(opened == RenderMode::Exclusive ? "Exclusive" : "Low-latency", device,
                                   "a sound server's buffer in that mode is smaller than the chain's 10 ms block",
                                   "Shared"));
            target.negotiated.reset();
        }
    }
    if (!target.negotiated) {
        // Low latency on a graph, fed by the chain in the capture's own cycle (its writer
        // drains into the device there): the node plays each cycle right after the capture's.
        SharedStreamOptions options;
        options.follow_capture = graph_mode == RenderMode::LowLatency && args.pump;
        auto s = open_shared_stream(audio, *ep, platform::Flow::Render, false, 1, options);
        if (!s) return report(fail(s.error()));
        auto render = s->client->render_service();
        if (!render) return report(fail("Could not get the render client: " + render.error().describe()));
        target.shared = std::move(*s);
        target.shared_render = std::move(*render);
        opened = RenderMode::Shared;
    }

    // A device that keeps each frame's place on the capture's clock keeps the delay itself.
    if (target.shared && target.shared_render && target.shared_render->keeps_places() && args.data_wakes) {
        run_placed(args, *target.shared, *target.shared_render, graph_mode.value_or(RenderMode::Shared), notes, report);
        return;
    }

    // Derived values, fixed for the stream.
    const std::uint32_t P = target.negotiated ? target.negotiated->period_frames
                                              : static_cast<std::uint32_t>(target.shared->device_period_ms * 48.0f);
    const auto& service = target.shared ? target.shared_render : target.negotiated->render;
    target.whole_buffer = args.data_wakes && service && service->wants_data_wakes();
    if (target.whole_buffer) service->wake_on_requests(false);
    bool request_wakes = false;
    const std::uint32_t B = !target.negotiated ? target.shared->buffer_frames
                            : target.whole_buffer ? target.negotiated->buffer_frames
                                                  : target.negotiated->write_chunk;
    const double period_ms = static_cast<double>(P) * 1000.0 / 48000.0;
    const auto late = std::chrono::duration_cast<platform::Nanos>(
        std::chrono::duration<double, std::milli>(std::max(3.0 * period_ms, 30.0)));

    const std::uint32_t ch = std::max<std::uint32_t>(args.ring_channels, 1);
    const std::uint32_t scratch_frames = std::max<std::uint32_t>(B, 480);
    std::vector<std::byte> bytes(static_cast<std::size_t>(scratch_frames) * target.bytes_per_frame());
    // One frame more than a write, for a repeated one.
    std::vector<float> floats(static_cast<std::size_t>(scratch_frames + 1) * ch);
    const bool negotiated = target.negotiated.has_value();
    // The level sits a margin above what the device takes at a time, or above the safety
    // buffer when that is larger. A device the program fills takes its period; a sound
    // server takes a request (a quarter of its buffer of two periods: half a period),
    // and the rest of a period held there would only be delay.
    // A sound server on timers of its own (PulseAudio) hands a recording over in pieces of
    // its source's timer, whose phase against the chain's blocks creeps: a block is complete
    // anywhere up to a block later than the most prompt ones, by which the level is reckoned,
    // and the level keeps that block too, whatever else it keeps. (A server that runs
    // everything on one clock, a cycle at a time, hands each block over whole.)
    const bool one_clock = service && service->one_clock_with_capture();
    // A server's stream on its own clock keeps its place through a gap where it can: the
    // keeper below keeps ahead of where it plays.
    if (target.whole_buffer && !one_clock) (void)service->keep_time();
    const std::uint32_t takes = target.whole_buffer ? P / 2 : P;
    const std::uint32_t swing = target.whole_buffer && !one_clock ? RenderLevel::kHandOverSwing : 0;
    auto cushion = [&] {
        const std::uint64_t safety = args.safety_frames ? args.safety_frames->load() : 0;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(safety, takes) + swing, 48000));
    };
    RenderLevel level(cushion(), one_clock ? RenderLevel::kOneClockMargin : RenderLevel::kMargin);
    // A PulseAudio sink takes a stream's frames at a rate that depends on where the writes
    // end: a null sink (the virtual mic's feed is one) fed 480 frames at a time takes 48,000
    // a second, but 40-250 ppm more or fewer while the frames handed since the start are not
    // a whole number of milliseconds (measured: a 479-frame write once a second, 62 ppm
    // fast; a 474, 42 ppm slow; a 432, exact). A frame the keeper dropped or repeated then
    // moved the level by up to two. The count handed to a server's stream stays
    // on whole milliseconds (`kGrain`): what is left over waits in the ring for the next
    // write (under a millisecond), and a slip still takes or adds one frame. (PipeWire's
    // PulseAudio server plays a stream on the capture's clock, a cycle at a time: not there.)
    constexpr std::uint64_t kGrain = 48;
    const std::uint64_t grain = target.whole_buffer && !one_clock ? kGrain : 1;
    std::uint64_t handed = 0;
    const auto on_grain = [&](std::uint64_t n) { return n - (handed + n) % grain; };
    // Frames the thread took out of the way from the capture to the device (thrown away,
    // dropped) less those it put in (silence, repeats): the hold between the two streams'
    // positions less this is the way the audio takes.
    double removed = 0.0;
    // Frames handed to the device since the stream opened.
    double written = 0.0;
    std::optional<double> hold_mean;
    // The way is the hold only while every frame the capture took came through this ring,
    // or is counted where it did not (an idle's).
    const bool counted_way = target.whole_buffer && args.capture && (!args.idle || args.skipped);
    if (args.figures) args.figures->timed.store(target.whole_buffer, std::memory_order_relaxed);
    // The device starts with silence, so it does not run dry before the first audio: a
    // device the program fills gets all it takes, a server the level's worth (more would
    // only be delay).
    if (auto f = target.frames_free()) {
        const auto n = static_cast<std::uint32_t>(
            on_grain(std::min({*f, scratch_frames, target.whole_buffer ? level.target() : scratch_frames})));
        if (n > 0 &&
            target.write_made(n, [](std::span<std::byte> out) { std::fill(out.begin(), out.end(), std::byte{0}); }, bytes)) {
            removed -= n;
            written += n;
            handed += n;
        }
    }
    if (auto r = target.client().start(); !r) {
        return report(fail("Could not start the render stream: " + r.error().describe()));
    }
    RenderOpenReport ok;
    ok.notes = notes;
    ok.mode = opened;
    if (target.whole_buffer) ok.event = target.shared ? target.shared->event : target.negotiated->event;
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
    platform::join_pro_audio();
    const auto start = clock.steady_now();

    const Faults faults{args};
    auto write_frames = [&](std::size_t n) -> Status {
        const std::span<const float> block(floats.data(), n * ch);
        auto r = target.write_made(
            static_cast<std::uint32_t>(n),
            [&](std::span<std::byte> out) {
                if (ch == 2) write_device_frames_stereo(target.format(), block, out);
                else write_device_frames(target.format(), block, out);
            },
            bytes);
        if (r) {
            written += static_cast<double>(n);
            handed += n;
        }
        return r;
    };

    // A device that counts its own underflows tells each one; others show it by having
    // played everything they held.
    const platform::RenderService* counter = target.shared ? target.shared_render.get()
                                             : target.negotiated->render ? target.negotiated->render.get()
                                                                         : nullptr;
    const auto told_now = [&] { return counter ? counter->underflows() : std::nullopt; };
    const bool counts = told_now().has_value();
    std::uint64_t underflows = told_now().value_or(0);
    bool primed = false;
    bool quiet = false;  // a sound server's stream gets silence in the audio's place (see keep_level)
    int timeouts = 0;
    bool have_previous = false;
    platform::SteadyTime previous{};
    std::uint64_t left = 0;  // ring frames left unwritten at the previous wake
    const auto capture_losses = [&]() -> std::uint64_t {
        if (!args.capture_glitches) return 0;
        return glitch::glitch_count(*args.capture_glitches, glitch::kDiscontinuity) +
               glitch::glitch_count(*args.capture_glitches, glitch::kOverflow);
    };
    std::uint64_t capture_lost = capture_losses();
    std::uint64_t missed = 0;  // the keeper's told misses counted
    bool idle = false;
    auto& ring = *args.ring;

    // Ceiling: the device stopped taking what the ring gets; the backlog goes.
    auto trim_backlog = [&](std::uint64_t C, std::uint64_t& R, bool warm, std::uint64_t over = 1440) {
        if (R <= std::max<std::uint64_t>(C + over, 1920)) return false;
        const std::uint64_t keep = std::max<std::uint64_t>(C + 480, 960);
        ring.discard(static_cast<std::size_t>((R - keep) * ch));
        removed += static_cast<double>(R - keep);
        R = keep;
        if (warm) {
            faults.dropout();
            faults.glitch(glitch::kOverflow);
        }
        return true;
    };

    // A device the program fills on its own clock, a period at a time, is kept full: what
    // the ring lacks when the device asks goes out as silence, counted as an underrun once
    // the stream ran.
    auto keep_pace = [&](bool warm, std::uint32_t free, std::uint64_t R) -> Status {
        if (free == 0) return {};
        const std::uint32_t n = std::min(free, scratch_frames);
        const bool drained = B > 1.5 * P && primed && n >= B && warm;
        const std::uint64_t safety = args.safety_frames ? args.safety_frames->load() : 0;
        const std::uint64_t C = std::max<std::uint64_t>(safety, negotiated ? P : 0);
        trim_backlog(C, R, warm);
        if (C > 0 && !primed && R < C + n) {
            std::fill(floats.begin(), floats.begin() + static_cast<std::ptrdiff_t>(n) * ch, 0.0f);
        } else {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(R, n)) * ch;
            const std::size_t got = ring.read(std::span<float>(floats.data(), want));
            if (got >= static_cast<std::size_t>(n) * ch) {
                primed = true;
                if (drained) faults.glitch(glitch::kUnderrun);
            } else {
                std::fill(floats.begin() + static_cast<std::ptrdiff_t>(got), floats.begin() + static_cast<std::ptrdiff_t>(n) * ch, 0.0f);
                if (warm && primed) {
                    faults.dropout();
                    faults.glitch(glitch::kUnderrun);
                }
                if (C > 0) primed = false;
            }
        }
        return write_frames(n);
    };

    // A sound server's stream gets only what the ring holds, at once, and plays on from its
    // own buffer: silence made up here would cut the voice. The level toward it is kept at
    // its target a frame at a time (see RenderLevel). From the first audio until the level
    // has settled and its correction went in, the device gets silence in the audio's place
    // (`quiet`): what the settling moves is silence, and the voice starts at the settled
    // level, neither cut nor padded. Until then nothing backs up in the ring that a listener
    // misses, so the newest is kept of what does (uncounted). After it a backlog (a stall of
    // the threads before the ring) goes on to the device, whose level the keeper gives back
    // a frame at a time; only one past kMaxBacklog tells a device that stopped taking, and
    // goes (counted).
    static constexpr std::uint64_t kMaxBacklog = 4800;
    // How long after the program's own lateness a gap the server tells counts as the
    // program's: the news comes within a few milliseconds of the gap, and the gap within
    // the lateness.
    static constexpr std::chrono::milliseconds kOwnWindow{500};
    // A device that keeps its place, behind after a gap, waits for the audio the capture
    // still has to hand on: what the capture's timing says is on its way beyond what it
    // keeps there as a rule (`on_way_mean`), for up to kBacklogLimit (a busy machine hands
    // a stall's backlog on over tens of milliseconds). Without that figure it waits
    // kBacklogWait.
    static constexpr std::chrono::milliseconds kBacklogWait{20};
    static constexpr std::chrono::milliseconds kBacklogLimit{500};
    static constexpr std::uint32_t kMaxSkip = 2 * kMaxBacklog;
    std::optional<platform::SteadyTime> behind_since;
    std::optional<double> on_way_mean;
    static constexpr std::uint64_t kFreshBlock = 480;  // what the capture hands on at a time
    static constexpr std::chrono::seconds kQuietLimit{5};
    platform::SteadyTime quiet_since{};
    // The way from the capture, from the servers' timing, wanders a little between their
    // reports and is smoothed. A change past kWayStep that stays kWayHeld is a step of the
    // way: the figure takes it at once. A step up that no dry run told within kWayTold
    // before it, on PipeWire's PulseAudio server, is a gap the server left without a word
    // (it runs a cycle without the stream now and then, and says nothing): counted as one.
    // (PulseAudio itself tells each.) A change that comes back sooner is the timing's, and
    // moves nothing.
    static constexpr double kWayStep = 96.0;
    static constexpr std::chrono::milliseconds kWayHeld{300};
    static constexpr std::chrono::milliseconds kWayTold{1000};
    std::optional<platform::SteadyTime> way_off_since;
    platform::SteadyTime last_told{};
    // When the ring last brought fresh audio, and when it last came after a wait of half
    // what the output keeps ahead or more beyond its block (the producer's lateness). With
    // a capture before the ring its thread tells the witness of its own lateness, and an
    // empty ring is its server's while that stood still; with none the producer is the
    // program's own, and so is a gap its empty ring left.
    std::optional<platform::SteadyTime> fresh_at, starved_at;
    static constexpr std::chrono::milliseconds kBlockTime{10};
    auto keep_level = [&](platform::SteadyTime now, bool warm, std::uint32_t free, std::uint64_t R) -> Status {
        const std::uint32_t C = cushion();
        level.set_cushion(C);
        const std::uint64_t queued = B - std::min(free, B);
        const bool heard = primed && !quiet;
        if (trim_backlog(C, R, heard && warm, heard ? kMaxBacklog : 1440)) left = std::min(left, R);
        std::uint32_t room = std::min(free, scratch_frames);
        std::uint32_t discarded = 0, silence = 0;
        // Nothing fresh (the server's own request woke the thread): the server plays on
        // from what it holds, then its own silence, and the level is measured when audio
        // comes. (Less than a grain is what the last write left over: nothing to hand on.)
        if (R < grain) {
            left = 0;
            return {};
        }
        const auto half = std::chrono::microseconds(level.target() * 1000 / 96);
        if (R > left) {
            const bool fed = args.capture && args.capture->load(std::memory_order_acquire);
            const auto waited = fresh_at ? now - *fresh_at - kBlockTime : platform::Nanos{0};
            if (primed && !fed && waited >= std::max<platform::Nanos>(half, platform::kProgramLate)) starved_at = now;
            fresh_at = now;
        }
        // Silence enough to put the level's worth ahead of the fresh audio, less what goes
        // on ahead of it besides what the device holds (`behind`).
        const auto lead = [&](std::uint64_t behind = 0) {
            const std::uint64_t ahead = std::min<std::uint64_t>(queued + behind, level.target());
            return static_cast<std::uint32_t>(std::min<std::uint64_t>(level.target() - ahead, room));
        };
        const bool was_primed = primed;
        if (!primed) {
            // The first audio: the device gets the level's worth ahead of it.
            primed = true;
            quiet = true;
            quiet_since = now;
            hold_mean.reset();
            on_way_mean.reset();
            way_off_since.reset();
            level.settle(now);
            left = 0;
            silence = lead();
        }
        // Each time the device played everything it had is a gap the listener heard,
        // counted from the first audio on; a gap in the silence before it is none, though
        // the margin grows for it alike. Only a device that does not count its own is taken
        // to have run dry when the level reads nothing queued: a server's level is reckoned
        // from its requests and its rate, and while the server stalls (neither playing nor
        // asking) it reads nothing with the audio still there, which under load told a burst
        // of dropouts that never were, each raising the margin and settling again.
        //
        // A gap is the program's when its audio path ran late enough just before (the
        // thread that reads the microphone, the chain's, this one, the one that hands on to
        // the server: each tells the witness as it comes to its work late), which a larger
        // safety buffer would have saved: "ran dry"; so is one after the program's own
        // producer left the ring empty that long (see `starved_at`). Otherwise the program
        // waited on its server, which stood still or ran late itself: the server's, told as
        // its discontinuity, and no margin for it. (It is weighed only once fresh audio is
        // here: a thread held up tells of it as it comes back.)
        const std::uint64_t told = told_now().value_or(0);
        std::uint64_t gaps = told - underflows;
        if (!counts && gaps == 0 && queued == 0 && B > 1.5 * P) gaps = 1;
        underflows = told;
        if (gaps > 0) last_told = now;
        if (was_primed && gaps > 0 && warm) {
            // (Late by half what the output keeps ahead, or more: less could not have run
            // it dry while the server kept its time.)
            const auto most = platform::program_late_within(now, kOwnWindow);
            const bool starved = starved_at && now - *starved_at <= kOwnWindow;
            const bool own = !counts || starved || (most >= platform::kProgramLate && most >= half);
            for (std::uint64_t g = 0; g < gaps && !quiet; ++g) {
                faults.dropout();
                faults.glitch(own ? glitch::kUnderrun : glitch::kDiscontinuity);
            }
            // A device that keeps its place loses what the gap held up, not the delay: the
            // level took no step, and more margin would not have saved the server's gap.
            if (own || !service->keeps_time()) level.ran_dry(now);
        }
        // The way from the capture now, from the servers' timing, before this wake's silence.
        std::optional<double> way_now, to;
        if (const auto* capture = args.capture ? args.capture->load(std::memory_order_acquire) : nullptr) {
            const auto from = capture->position();
            to = from ? service->position() : std::nullopt;
            if (to) {
                const double upstream =
                    (args.inserted ? static_cast<double>(args.inserted->load(std::memory_order_acquire)) : 0.0) -
                    (args.skipped ? static_cast<double>(args.skipped->load(std::memory_order_acquire)) : 0.0);
                way_now = *from - *to - (removed - upstream);
            }
        }
        // Dry, a server on its own clock (PulseAudio) waits for a period and plays on from
        // what it is given then: the fresh audio gets the level's worth ahead of it, as the
        // first did, or the level grows back only through gap after gap, each heard. (On
        // one clock with the capture a told dry cycle can leave audio queued, which plays.)
        // A server that tells its gaps and plays again already (the news came after audio
        // handed since) has audio ahead of the fresh block: silence there would be a
        // second gap. (One that tells nothing is taken to wait, as `playing` says nothing.)
        // What the gap held back is on its way ahead of the fresh block too (the ring's
        // backlog, or what a stalled server still has to hand on from the capture: the way
        // grew by it): silence goes in only for what that lacks of the level, or the gap is
        // heard longer and its delay stays, given back a frame at a time.
        // (One that keeps its place through a gap played on in silence meanwhile: what the
        // gap held up and comes late is dropped there, the rest is at its place already.)
        if (was_primed && gaps > 0 && !quiet && !one_clock && !service->keeps_time() &&
            !(counts && service->playing())) {
            std::uint64_t behind = R - std::min<std::uint64_t>(R, kFreshBlock);
            if (way_now && hold_mean && *way_now > *hold_mean)
                behind = std::max(behind, static_cast<std::uint64_t>(*way_now - *hold_mean));
            silence = lead(behind);
        }

        // A device that keeps its place through a gap drops what lands behind where it
        // plays: what this wake hands on must end up ahead of it. Behind it with all the
        // fresh audio, and with all the audio the capture still has to hand on counted
        // (the first audio, or a gap whose audio never comes: the capture lost it), the
        // device's write place moves on by what puts the level's worth ahead again, at once,
        // the device playing silence there. Audio still on its way (a stall before the gap
        // held it up) is waited for, as it lands at its place and the delay stays as it was:
        // a write place moved on before it came would put it, and the delay, later by as
        // much.
        const bool capture_lost_now = capture_losses() != capture_lost;
        if (service->keeps_time() && to) {
            const double read_at = *to + static_cast<double>(std::max(service->device_latency().value_or(0), 0));
            // The capture's audio not in the ring yet: the way from it less what is queued
            // past the ring's end toward the device.
            const std::optional<double> on_way =
                way_now ? std::optional<double>(*way_now + *to - written - static_cast<double>(R)) : std::nullopt;
            if (written + static_cast<double>(R) < read_at) {
                if (!behind_since) behind_since = now;
                const auto waited = now - *behind_since;
                const double coming = on_way && on_way_mean ? std::max(*on_way - *on_way_mean, 0.0) : 0.0;
                const bool wait = was_primed && (on_way && on_way_mean
                                                     ? coming > static_cast<double>(kFreshBlock) && waited < kBacklogLimit
                                                     : !capture_lost_now && waited < kBacklogWait);
                if (!wait) {
                    // (Waited out with audio still said to come: that figure is off, and is
                    // measured anew.)
                    const bool trusted = waited < kBacklogLimit;
                    if (!trusted) on_way_mean.reset();
                    // (At most kMaxSkip at once: more is timing that is not the stream's; the
                    // next wake weighs it again.)
                    const double ahead = written + static_cast<double>(left) + silence - *to + (trusted ? coming : 0.0);
                    const auto jump = static_cast<std::uint32_t>(
                        std::clamp(static_cast<double>(level.target()) - ahead, 0.0, static_cast<double>(kMaxSkip)));
                    if (jump > 0 && service->skip_ahead(jump)) {
                        written += jump;
                        removed -= jump;
                        if (way_now) *way_now += jump;
                    }
                    behind_since.reset();
                }
            } else {
                behind_since.reset();
                if (on_way) on_way_mean = on_way_mean ? *on_way_mean + 0.02 * (*on_way - *on_way_mean) : *on_way;
            }
        }

        // A loss of the capture leaves the hold counting audio that never came.
        if (const auto lost = capture_losses(); lost != capture_lost) {
            if (was_primed) level.remeasure(now);
            last_told = now;
            capture_lost = lost;
        }
        // The level just before this wake's fresh audio joined it, and the hold from the
        // servers' timing; where both tell, the level too is reckoned from the device's
        // timing (what was handed to it and not played yet), not from its requests.
        std::optional<double> hold;
        std::uint64_t seen = queued + left + silence;
        if (way_now) {
            hold = *way_now + silence;
            seen = static_cast<std::uint64_t>(std::max(0.0, written + silence + static_cast<double>(left) - *to));
        }
        auto step = level.observe(seen, hold, now, service->playing());
        step.silence = std::max(step.silence, silence);
        // (A server that never tells it plays leaves the level settling: its audio goes on
        // all the same after kQuietLimit.)
        if (quiet && ((!level.settling() && step.discard == 0 && step.silence == 0) || now - quiet_since >= kQuietLimit))
            quiet = false;
        if (step.discard) {
            discarded = static_cast<std::uint32_t>(std::min<std::uint64_t>(step.discard, R));
            ring.discard(static_cast<std::size_t>(discarded) * ch);
            R -= discarded;
            removed += discarded;
        }
        if (step.silence && room > 0) {
            // On the grain: a few frames more than asked where there is room, else fewer.
            const auto up = static_cast<std::uint32_t>((step.silence + grain - 1) / grain * grain);
            silence = up <= room ? up : static_cast<std::uint32_t>(on_grain(room));
            if (silence > 0) {
                std::fill(floats.begin(), floats.begin() + static_cast<std::ptrdiff_t>(silence) * ch, 0.0f);
                if (auto w = write_frames(silence); !w) return w;
                room -= silence;
                removed -= silence;
            }
        }
        // Everything the ring holds that the device can take, on the grain, from one frame
        // more or one fewer of the ring when the level drifts: `handing` goes to the device
        // and `taking` comes from the ring.
        int slipped = quiet ? 0 : step.slip;
        std::uint64_t handing = 0, taking = 0;
        const auto plan = [&] {
            const std::int64_t top = std::min<std::int64_t>(room, static_cast<std::int64_t>(R) + slipped);
            handing = top > 0 ? on_grain(static_cast<std::uint64_t>(top)) : 0;
            taking = static_cast<std::uint64_t>(std::max<std::int64_t>(static_cast<std::int64_t>(handing) - slipped, 0));
        };
        plan();
        if (slipped != 0 && taking < 3) {
            slipped = 0;
            plan();
        }
        std::size_t n = taking ? ring.read(std::span<float>(floats.data(), static_cast<std::size_t>(taking) * ch)) / ch : 0;
        R -= std::min<std::uint64_t>(R, n);
        if (quiet) std::fill(floats.begin(), floats.begin() + static_cast<std::ptrdiff_t>(n) * ch, 0.0f);
        else if (slipped < 0 && n == taking) n = drop_quietest_frame(floats, n, ch);
        else if (slipped > 0 && n == taking) n = repeat_quietest_frame(floats, n, ch);
        else slipped = 0;
        removed -= slipped;  // a drop (-1) took a frame out
        level.applied(discarded, silence, slipped);
        // A miss the server did not tell is a gap the listener heard all the same: the
        // server's (it took what it held, or held it longer, without a word).
        for (; missed < level.missed(); ++missed) {
            faults.dropout();
            faults.glitch(glitch::kDiscontinuity);
        }
        if (args.figures) {
            // What a fresh block finds ahead of it, what the server adds beyond, and the way
            // from the capture, each once the level has settled (none before: a figure is
            // published only once it is known).
            auto& f = *args.figures;
            f.level.store(quiet ? 0 : level.held(), std::memory_order_relaxed);
            f.target.store(level.target(), std::memory_order_relaxed);
            const auto d = quiet ? std::nullopt : service->device_latency();
            f.device.store(d ? static_cast<std::uint32_t>(std::max<std::int32_t>(*d, 0)) : 0, std::memory_order_relaxed);
            f.dropped.store(level.dropped(), std::memory_order_relaxed);
            f.repeated.store(level.repeated(), std::memory_order_relaxed);
            f.corrections.store(level.corrections(), std::memory_order_relaxed);
            f.missed.store(level.missed(), std::memory_order_relaxed);
            // (A way below nothing is timing that is not the stream's yet: a playback's first
            // answers can place it far past all it was handed. It tells no figure.)
            if (hold && *hold >= 0.0 && counted_way && !quiet) {
                if (!hold_mean || std::fabs(*hold - *hold_mean) <= kWayStep) {
                    way_off_since.reset();
                    hold_mean = hold_mean ? *hold_mean + 0.04 * (*hold - *hold_mean) : *hold;
                } else if (!way_off_since) {
                    way_off_since = now;
                } else if (now - *way_off_since >= kWayHeld) {
                    if (one_clock && *hold > *hold_mean && now - last_told > kWayTold + kWayHeld && warm) {
                        faults.dropout();
                        faults.glitch(glitch::kDiscontinuity);
                        level.ran_dry(now);
                    }
                    hold_mean = *hold;
                    way_off_since.reset();
                }
                f.way.store(static_cast<std::int32_t>(std::lround(*hold_mean)), std::memory_order_relaxed);
            } else if (quiet) {
                f.way.store(INT32_MIN, std::memory_order_relaxed);
            }
            f.drift.store(static_cast<float>(level.drift()), std::memory_order_relaxed);
        }
        left = R;
        if (n == 0) return {};
        return write_frames(n);
    };

    constexpr auto kDataWait = std::chrono::milliseconds(25);
    while (!faults.stopped()) {
        // A thread woken by fresh audio hears the device's requests only while it holds
        // audio the device had no room for.
        if (target.whole_buffer && (left > 0) != request_wakes) {
            request_wakes = left > 0;
            service->wake_on_requests(request_wakes);
        }
        // A server's stream fed by the capture expects a block every 10 ms: its thread waits
        // little longer, so that a wait that ran out late tells it was held up itself (the
        // event tells the witness), where one that ran out in time waited on the capture.
        const bool expecting = target.whole_buffer && !idle;
        if (!target.event().wait(expecting ? kDataWait : std::chrono::milliseconds(500))) {
            if (expecting && target.event().woke_late() >= late &&
                clock.steady_now() - start > std::chrono::milliseconds(300))
                faults.glitch(glitch::kLate);
            have_previous = false;
            // A thread woken only by its producer sleeps while nothing comes (its producer
            // stalled, not the device); the device's loss wakes it of its own.
            if (!target.whole_buffer && ++timeouts >= 6) {
                report_engine_thread_error(args.fault,
                                           fmt::format("The output device \"{}\" stopped accepting audio (unplugged?)", device));
                break;
            }
            continue;
        }
        timeouts = 0;
        const auto now = clock.steady_now();
        // Idle and back: a sound server's stream waits corked, one the program fills plays
        // silence; either starts again as at the start. What the ring held before the flag
        // was read goes: a block written after it ended the idle already.
        const std::size_t held = args.idle ? ring.available() : 0;
        if (const bool wanted = args.idle && args.idle->load(std::memory_order_acquire); wanted != idle) {
            idle = wanted;
            if (idle) {
                ring.discard(held);
                removed += static_cast<double>(held / ch);
                left = 0;
                // A sound server's stream drops what it has not read yet (see
                // RenderService::set_idle): that much of what went to it never plays, and
                // the level reckoned from its position after the idle would count it.
                if (target.whole_buffer) {
                    double there = 0.0;
                    if (const auto to = service->position())
                        there = written - *to - static_cast<double>(std::max(service->device_latency().value_or(0), 0));
                    else if (const auto f = target.frames_free())
                        there = static_cast<double>(B - std::min(*f, B));
                    there = std::max(there, 0.0);
                    written -= there;
                    removed += there;
                }
            } else {
                underflows = told_now().value_or(0);
            }
            primed = false;
            have_previous = false;
            if (target.whole_buffer) service->set_idle(idle);
        }
        auto free = target.frames_free();
        if (!free) {
            report_engine_thread_error(args.fault, fmt::format("Writing to \"{}\" failed: {}", device, free.error()));
            break;
        }
        // Corked, it is woken only for its stop, the audio that ends the idle, or its
        // device's loss (told just above).
        if (idle && target.whole_buffer) continue;
        const bool warm = now - start > std::chrono::milliseconds(300) && !idle;
        // Late: a device the program fills by the time since its last wake; a server's
        // stream, woken by its producer, by how late this thread came to its wake itself
        // (a producer or a server that stood still leaves it waiting, not late).
        const bool was_late = target.whole_buffer ? target.event().woke_late() >= late : have_previous && now - previous > late;
        if (was_late && warm) faults.glitch(glitch::kLate);
        previous = now;
        have_previous = true;

        std::uint64_t R = ring.available() / ch;
        const Status wrote = target.whole_buffer ? keep_level(now, warm, *free, R) : keep_pace(warm, *free, R);
        if (!wrote) {
            report_engine_thread_error(args.fault, fmt::format("Writing to \"{}\" failed: {}", device, wrote.error()));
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

#include "engine/output/source.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/dsp/output/state.hpp"
#include "engine/glitch_log.hpp"
#include "engine/output/cells.hpp"
#include "platform/clock.hpp"
#include "platform/realtime.hpp"

namespace bnk::engine::output {

namespace {

constexpr std::size_t N = 480;
constexpr std::size_t kPeriods = 10;       // loopback buffer, device periods
constexpr std::size_t kClockPeriods = 2;   // clock stream buffer, device periods

thread_local bool t_output_audio = false;

struct AudioScope {
    AudioScope() noexcept { t_output_audio = true; }
    ~AudioScope() { t_output_audio = false; }
    AudioScope(const AudioScope&) = delete;
    AudioScope& operator=(const AudioScope&) = delete;
};

// Monotonic microseconds of this thread's work, straight from the kernel.
std::uint64_t now_us() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::uint32_t elapsed(std::uint64_t from, std::uint64_t to) noexcept {
    if (from == 0 || to == 0 || to < from) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(to - from, UINT32_MAX));
}

float level_db(float v) noexcept { return v > 1e-10f ? 20.0f * std::log10(v) : -200.0f; }

// Peak and RMS in dB of both channels.
void levels(const float* l, const float* r, float& peak_db, float& rms_db) noexcept {
    float peak = 0.0f;
    double sum = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        peak = std::max({peak, std::fabs(l[i]), std::fabs(r[i])});
        sum += static_cast<double>(l[i]) * l[i] + static_cast<double>(r[i]) * r[i];
    }
    peak_db = level_db(peak);
    rms_db = level_db(static_cast<float>(std::sqrt(sum / (2.0 * N))));
}

void interleave(const float* l, const float* r, float* out) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        out[2 * i] = l[i];
        out[2 * i + 1] = r[i];
    }
}

std::string with(std::string_view what, const platform::AudioError& e) { return fmt::format("{}: {}", what, e.describe()); }

// Writes up to min(max(R, 480), free) frames of silence to the clock stream.
platform::AudioStatus top_up_clock(SharedStream& clock, platform::RenderService& render, std::uint32_t& padding_error) {
    auto padding = clock.client->current_padding();
    if (!padding) {
        padding_error = 1;
        return std::unexpected(padding.error());
    }
    const std::uint32_t R = clock.buffer_frames;
    const std::uint32_t free = R - std::min(*padding, R);
    const std::uint32_t n = std::min(std::max(R, 480u), free);
    if (n == 0) return {};
    auto buf = render.get_buffer(n);
    if (!buf) return std::unexpected(buf.error());
    std::memset(buf->data(), 0, buf->size());
    return render.release_buffer(n, platform::packet_flags::Silent);
}

}  // namespace

bool on_output_audio_thread() noexcept { return t_output_audio; }

void process_output_block(dsp::OutputDspState& dsp, std::span<float> l, std::span<float> r, const MicVoice& mic,
                          float unmask_request, SpeakersRackNode* rack, OutputMeterFrame& frame) noexcept {
    const OutputRtParams& p = dsp.last;
    levels(l.data(), r.data(), frame.peakIn, frame.rmsIn);
    if (p.bypass) {
        frame.peakOut = frame.peakIn;
        frame.rmsOut = frame.rmsIn;
        return;
    }
    const std::uint64_t t0 = now_us();
    dsp::output_trim(dsp, p, l, r);
    const std::uint64_t t1 = now_us();
    dsp::output_headphone(dsp, p, l, r);
    dsp::output_eq(dsp, p, l, r);
    const std::uint64_t t2 = now_us();
    const dsp::FootstepsMeters fm = dsp::output_footsteps(dsp, p, l, r);
    frame.upwardGainDb = fm.upwardGainDb;
    frame.transientDb = fm.transientDb;
    const std::uint64_t t3 = now_us();
    dsp::output_clarity(dsp, p, l, r);
    const std::uint64_t t4 = now_us();
    dsp::output_stereo(dsp, p, l, r);
    const std::uint64_t t5 = now_us();
    if (p.voicesActive) {
        const dsp::VoicesMeters vm = dsp.voices.process(l, r);
        frame.voicesGainDb = vm.gainDb;
        frame.voicesLufs = vm.lufs;
        frame.voicesActive = vm.active ? 1 : 0;
    }
    const std::uint64_t t6 = now_us();
    if (p.levelerEnabled) {
        const dsp::LevelerMeters lm = dsp.leveler.process(l, r);
        frame.levelerGainDb = lm.gainDb;
        frame.levelerLufs = lm.lufs;
        frame.levelerFrozen = lm.frozen ? 1 : 0;
    }
    const std::uint64_t t7 = now_us();
    if (rack) rack->process(l, r, 2);
    const std::uint64_t t8 = now_us();
    dsp::output_compare_trim(dsp, p, l, r);
    if (p.limiterEnabled) frame.limiterGrDb = dsp.limiter.process(l.data(), r.data(), l.size());
    const std::uint64_t t9 = now_us();
    frame.unmaskDb = dsp.unmask.process(l, r, mic.speaking, mic.level_db, unmask_request);
    const std::uint64_t t10 = now_us();
    levels(l.data(), r.data(), frame.peakOut, frame.rmsOut);
    const std::uint64_t t11 = now_us();
    frame.stageUs = {elapsed(t0, t1), elapsed(t1, t2), elapsed(t2, t3), elapsed(t3, t4), elapsed(t4, t5),
                     elapsed(t5, t6), elapsed(t6, t7), elapsed(t8, t9), elapsed(t10, t11)};
    frame.unmaskUs = elapsed(t9, t10);
    frame.totalUs = elapsed(t0, t11);
}

void output_source_thread(platform::AudioSystem& audio, SourceThreadStart st) {
    auto& clk = platform::clock();
    const std::string& device = st.source_device;
    bool reported = false;
    auto report = [&](Result<SourceOpenReport> r) {
        if (reported || !st.report) return;
        reported = true;
        st.report(std::move(r));
    };

    // ---- opening ----
    auto ep = output_lookup_endpoint(audio, device);
    if (!ep) return report(fail(ep.error()));
    auto loop = output_open_stream(audio, *ep, true, kPeriods);
    if (!loop) return report(fail(fmt::format("loopback capture: {}", loop.error())));
    auto capture_r = loop->client->capture_service();
    if (!capture_r || !*capture_r) {
        return report(fail(capture_r ? std::string("Could not get the loopback capture client: the service is missing")
                                     : with("Could not get the loopback capture client", capture_r.error())));
    }
    auto clock_stream = output_open_stream(audio, *ep, false, kClockPeriods);
    if (!clock_stream) return report(fail(fmt::format("clock stream: {}", clock_stream.error())));
    auto render_r = clock_stream->client->render_service();
    if (!render_r || !*render_r) {
        return report(fail(render_r ? std::string("Could not get the clock render client: the service is missing")
                                    : with("Could not get the clock render client", render_r.error())));
    }
    ep = {};
    platform::CaptureService& capture = **capture_r;
    platform::RenderService& clock_render = **render_r;

    auto dsp = std::make_unique<dsp::OutputDspState>(dsp::new_output_dsp(st.first));
    std::unique_ptr<SpeakersRackNode> rack = std::move(st.rack);
    std::unique_ptr<SpeakersKaraokeBus> karaoke = std::move(st.karaoke);

    const std::size_t B = std::max<std::size_t>(loop->buffer_frames, 1920);
    SampleFifo acc_left = new_sample_fifo(2 * B + 1920);
    SampleFifo acc_right = new_sample_fifo(2 * B + 1920);
    std::vector<float> pkt_left(B), pkt_right(B);
    std::vector<float> left(N), right(N), pre(2 * N), post(2 * N);

    const std::uint32_t extra = st.first.limiterEnabled ? dsp->limiter.delay() : 0u;
    SourceOpenReport ready;
    ready.capturePeriodMs = loop->device_period_ms;
    ready.captureBufferMs = loop->buffer_ms;
    ready.chainLatencyMs = static_cast<float>(extra + st.first.rackLatencyFrames) * 1000.0f / 48000.0f;
    ready.capture = *capture_r;

    std::uint32_t ignored = 0;
    (void)top_up_clock(*clock_stream, clock_render, ignored);
    if (auto r = clock_stream->client->start(); !r) return report(fail(with("Could not start the clock stream", r.error())));
    if (auto r = loop->client->start(); !r) {
        (void)clock_stream->client->stop();
        return report(fail(with("Could not start the loopback capture", r.error())));
    }
    // A render device that plays each block at its place on the loopback's clock wants
    // each block as soon as the loopback brought it: the thread wakes with the loopback
    // then, not with its clock stream (on a graph a loopback runs whether anything plays
    // or not).
    platform::AudioEvent& pace = st.render_placed ? *loop->event : *clock_stream->event;
    if (st.register_wake) st.register_wake(st.render_placed ? loop->event : clock_stream->event);
    // This thread wakes at its clock stream's pace and hands on what the loopback brought
    // since: on a sound server, which asks for a playback's audio once per buffer, a clock
    // buffer's worth (two blocks) at a time, not one. The render level toward the output
    // covers that much, or it runs dry between two wakes from the first audio on.
    if (st.render_wake && st.render_cushion && !st.render_placed)
        st.render_cushion->store(std::max<std::uint64_t>(
            static_cast<std::uint64_t>(std::lround(clock_stream->device_period_ms * 48.0f)) * kClockPeriods, N));
    report(ready);
    platform::join_pro_audio();

    const auto start = clk.steady_now();
    LateWakeChecker late(std::chrono::duration_cast<platform::Nanos>(
        std::chrono::duration<double, std::milli>(std::max(3.0 * clock_stream->device_period_ms, 30.0))));
    auto& run = st.run;
    auto& stop = *run.fault.stop;
    auto xrun = [&] { run.fault.dropouts->fetch_add(1, std::memory_order_relaxed); };
    auto failure = [&](std::string text) { report_stream_error(run, text); };

    // Loop state.
    std::uint64_t seq = 0;
    float duck_gain = 1.0f;
    double avg_us = 0.0;
    bool warm = false;
    OutputMeterFrame frame{};
    bool handed_on = false;  // a block went to the render ring in this wake
    // The first wake that makes blocks hands on only what the loopback caught since it
    // started, less than a wake brings: a sound server's render level placed by it would
    // sit that much too low (the level is kept at its low point, just before a wake's
    // audio joins it), and be corrected with a stretch of silence while the sound plays.
    // Its blocks go on after as much silence as they lack of a wake's: the start's lead,
    // before the first sound, and none of the sound skipped.
    bool partial_wake = static_cast<bool>(st.render_wake) && !st.render_placed;
    // The device position of the accumulators' first frame and of the block in hand: where
    // each block sits on the loopback's clock.
    std::uint64_t acc_pos = 0, block_pos = 0;
    rt::PlacedWrites rendered{st.render_places.get()};

    auto process_block = [&] {
        // 1. Parameters: the newest block, applied only where it differs.
        if (st.params.update()) {
            const OutputRtParams& fresh = st.params.front();
            if (!(fresh == dsp->last)) dsp::apply_output_rt_params(*dsp, fresh, false);
        }
        // 2. The karaoke bus.
        std::span<float> l(left.data(), N), r(right.data(), N);
        if (karaoke) karaoke->process(l, r);
        // 3. The block before the chain.
        interleave(left.data(), right.data(), pre.data());
        // 4. Shared cells.
        const std::uint64_t stamp = process_stamp_ms();
        const OutputRtParams& p = dsp->last;
        const MicVoice mic = read_mic_voice(stamp);
        const float request = unmask_request_db.load(std::memory_order_relaxed);
        if (p.unmaskEnabled) unmask_demand_stamp.store(stamp, std::memory_order_relaxed);
        frame = OutputMeterFrame{};
        frame.seq = seq++;
        process_output_block(*dsp, l, r, mic, request, rack.get(), frame);
        // 8. The depth reached (a bypassed block publishes nothing).
        if (!p.bypass) applied_unmask_depth_db.store(frame.unmaskDb, std::memory_order_relaxed);

        // 10. The mixer's duck, after the meters.
        const float depth = speakers_duck_db.load(std::memory_order_relaxed);
        const float target = std::pow(10.0f, -std::max(depth, 0.0f) / 20.0f);
        if (std::fabs(target - duck_gain) >= 1e-6f) {
            const float step = (target - duck_gain) / static_cast<float>(N);
            for (std::size_t i = 0; i < N; ++i) {
                const float g = duck_gain + static_cast<float>(i + 1) * step;
                left[i] *= g;
                right[i] *= g;
            }
        } else if (std::fabs(target - 1.0f) > 1e-6f) {
            for (std::size_t i = 0; i < N; ++i) {
                left[i] *= target;
                right[i] *= target;
            }
        }
        duck_gain = target;
        applied_speakers_duck_db.store(std::max(-20.0f * std::log10(target), 0.0f), std::memory_order_relaxed);
        // 11. Heartbeat.
        speakers_heartbeat.store(stamp, std::memory_order_relaxed);
        // 12. Load.
        if (frame.totalUs > 10000 && warm) glitch::record_glitch(kGlitchSource, glitch::kOverrun);
        avg_us += (static_cast<double>(frame.totalUs) - avg_us) * 0.05;
        frame.cpuPercent = static_cast<float>(avg_us * 100.0 / 10000.0);
        // 13-15. Rings: whole blocks or nothing.
        interleave(left.data(), right.data(), post.data());
        if (!partial_wake) {
            if (st.render.free_space() >= 2 * N) {
                rendered.next(static_cast<std::int64_t>(block_pos), N);
                (void)st.render.push(std::span<const float>(post.data(), 2 * N));
                handed_on = true;
            } else if (warm) {
                xrun();
                glitch::record_glitch(kGlitchOutput, glitch::kOverflow);
            }
        }
        if (st.meter_in && st.meter_out && st.meter_in.free_space() >= 2 * N && st.meter_out.free_space() >= 2 * N) {
            (void)st.meter_in.push(std::span<const float>(pre.data(), 2 * N));
            (void)st.meter_out.push(std::span<const float>(post.data(), 2 * N));
        }
        // 16. The meter frame.
        if (st.meters) {
            st.meters.back() = frame;
            st.meters.publish();
        }
    };

    AudioScope scope;
    int timeouts = 0;
    for (;;) {
        if (!pace.wait(std::chrono::milliseconds(500))) {
            late.forget();
            if (stop.load(std::memory_order_relaxed)) break;
            if (++timeouts >= 6) {
                failure(fmt::format("The source device \"{}\" stopped ticking (unplugged?)", device));
                break;
            }
            continue;
        }
        timeouts = 0;
        const auto now = clk.steady_now();
        warm = now - start > std::chrono::milliseconds(300);
        if (late.late_wake_check(now) && warm) glitch::record_glitch(kGlitchSource, glitch::kLate);

        std::uint32_t padding_failed = 0;
        if (auto r = top_up_clock(*clock_stream, clock_render, padding_failed); !r) {
            failure(padding_failed ? fmt::format("The source device \"{}\" failed: {}", device, r.error().describe())
                                   : fmt::format("Writing silence to \"{}\" failed: {}", device, r.error().describe()));
            break;
        }

        bool read_failed = false;
        for (;;) {
            auto size = capture.next_packet_size();
            if (!size) {
                failure(fmt::format("Reading the loopback of \"{}\" failed: {}", device, size.error().describe()));
                read_failed = true;
                break;
            }
            if (*size == 0) break;
            auto packet = capture.get_buffer();
            if (!packet) {
                failure(fmt::format("Reading the loopback of \"{}\" failed: {}", device, packet.error().describe()));
                read_failed = true;
                break;
            }
            const std::size_t frames = std::min<std::size_t>(packet->frames, B);
            const bool empty = frames == 0;
            if (!empty) {
                if (packet->flags & platform::packet_flags::Silent) {
                    std::fill(pkt_left.begin(), pkt_left.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
                    std::fill(pkt_right.begin(), pkt_right.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
                } else {
                    deinterleave_stereo(packet->data, loop->format, frames, pkt_left, pkt_right);
                }
                if ((packet->flags & platform::packet_flags::DataDiscontinuity) && warm) {
                    xrun();
                    glitch::record_glitch(kGlitchSource, glitch::kDiscontinuity);
                }
                if (acc_left.free_space() < frames || acc_right.free_space() < frames) {
                    xrun();
                    glitch::record_glitch(kGlitchSource, glitch::kOverflow);
                    acc_left.clear();
                    acc_right.clear();
                }
                // A packet that does not follow on from the last one's place starts a block of
                // its own (see the capture loop).
                if (acc_left.size() > 0 && packet->device_position != acc_pos + acc_left.size()) {
                    acc_left.clear();
                    acc_right.clear();
                }
                if (acc_left.size() == 0) acc_pos = packet->device_position;
                (void)acc_left.push(pkt_left.data(), frames);
                (void)acc_right.push(pkt_right.data(), frames);
            }
            if (auto rel = capture.release_buffer(packet->frames); !rel) {
                failure(fmt::format("Reading the loopback of \"{}\" failed: {}", device, rel.error().describe()));
                read_failed = true;
                break;
            }
            if (empty) break;
        }
        if (read_failed) break;
        if (stop.load(std::memory_order_relaxed)) break;

        // A sound server's render thread is woken once a wake, with all of the wake's
        // blocks: its level is read at its low point, before the wake's audio joins it.
        const bool blocks = acc_left.size() >= N;
        handed_on = false;
        if (partial_wake && blocks) {
            const std::size_t have = acc_left.size() / N * N;
            const std::size_t wake = st.render_cushion ? static_cast<std::size_t>(st.render_cushion->load()) : 0;
            std::fill(post.begin(), post.end(), 0.0f);
            for (std::size_t lead = wake > have ? wake - have : 0; lead > 0;) {
                const std::size_t n = std::min(lead, N);
                if (st.render.free_space() < 2 * n) break;
                if (st.render_inserted) st.render_inserted->fetch_add(n, std::memory_order_release);
                (void)st.render.push(std::span<const float>(post.data(), 2 * n));
                lead -= n;
            }
            partial_wake = false;
        }
        while (acc_left.size() >= N) {
            (void)acc_left.pop(left.data(), N);
            (void)acc_right.pop(right.data(), N);
            block_pos = acc_pos;
            acc_pos += N;
            process_block();
        }
        if (handed_on && st.render_wake) st.render_wake->signal();
    }

    // ---- ending ----
    (void)loop->client->stop();
    (void)clock_stream->client->stop();
}

}  // namespace bnk::engine::output

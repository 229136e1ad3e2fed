#include "engine/capture_loop.hpp"

#include "engine/cohost/automix.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/dsp/biquad.hpp"
#include "engine/dsp/chain_guard.hpp"
#include "engine/dsp/common.hpp"
#include "engine/dsp/dynamics.hpp"
#include "engine/dsp/monitor_fx.hpp"
#include "engine/looper/link.hpp"
#include "engine/looper/node.hpp"
#include "engine/looper/mix.hpp"
#include "engine/dsp/tune.hpp"
#include "engine/dsp/voice/resource.hpp"
#include "engine/glitch_log.hpp"
#include "engine/modulators.hpp"
#include "engine/raw_delay.hpp"
#include "engine/stream/stream_endpoint.hpp"
#include "engine/vmix_levels.hpp"
#include "platform/clock.hpp"
#include "engine/dsp/limiter.hpp"
#include "engine/fast_monitor_path.hpp"
#include "platform/realtime.hpp"

namespace bnk::engine {

namespace {

constexpr std::size_t N = ENGINE_BLOCK_FRAMES;
// The block goes in before the delayed one comes out: the line holds the longest delay
// and a block, so that the longest delay still reads what came in that long ago and not
// the block just written.
constexpr std::size_t kRawDelay = kRawDelayMax + N;

using fast_monitor::FastMonitorPath;

// `n` samples into / out of a ring from position `at`, wrapping at its end (n is at
// most the ring's size).
void ring_copy_in(std::vector<float>& ring, std::size_t at, const float* from, std::size_t n) {
    const std::size_t first = std::min(n, ring.size() - at);
    std::copy_n(from, first, ring.data() + at);
    std::copy_n(from + first, n - first, ring.data());
}
void ring_copy_out(const std::vector<float>& ring, std::size_t at, float* to, std::size_t n) {
    const std::size_t first = std::min(n, ring.size() - at);
    std::copy_n(ring.data() + at, first, to);
    std::copy_n(ring.data(), n - first, to + first);
}

// Device frames to one mono float each, as convert_capture_format makes them (the same
// sums in the same order); the float layouts the streams ask for get a loop with the
// channel count fixed, which the compiler makes straight-line.
template <std::uint32_t C>
void mono_from_float(const std::byte* bytes, std::size_t frames, float* out) {
    const float inv = 1.0f / static_cast<float>(C);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < C; ++c) {
            float v;
            std::memcpy(&v, bytes + (i * C + c) * sizeof(float), sizeof(float));
            sum += v;
        }
        out[i] = sum * inv;
    }
}
void capture_to_mono(const StreamFormat& f, std::span<const std::byte> bytes, std::size_t frames, float* out) {
    const std::uint32_t bpf = f.bytes_per_frame();
    if (f.is_float && f.bytes_per_sample == 4 && (f.channels == 1 || f.channels == 2)) {
        const std::size_t n = std::min(frames, bytes.size() / bpf);
        if (f.channels == 1) mono_from_float<1>(bytes.data(), n, out);
        else mono_from_float<2>(bytes.data(), n, out);
        return;
    }
    (void)convert_capture_format(f, bytes, frames, std::span<float>(out, frames));
}

// Gains ramped linearly across one block.
void ramp_mul(float* x, float from, float to) {
    const float step = (to - from) / static_cast<float>(N);
    for (std::size_t i = 0; i < N; ++i) x[i] *= from + step * static_cast<float>(i + 1);
}

}  // namespace

namespace {
std::uint32_t voice_share_samples(const DspParams& p) {
    if (!p.voice.enabled) return 0;
    return std::min<std::uint32_t>((p.voice.neural ? p.voice.neuralLatency : 0) + (p.voice.pitch ? 1023 : 0), 16384);
}
}  // namespace

std::uint32_t pre_fx_latency_samples(const DspParams& p) {
    const std::uint32_t all = chain_latency_samples(p);
    // Without the voice block the copy is the finished block.
    if (!p.voice.enabled) return all;
    // Taken before the voice effects: neither their share nor the rack after the chain.
    return all - voice_share_samples(p) - p.engine.latencies[1];
}

std::uint32_t chain_latency_samples(const DspParams& p) {
    const std::uint32_t voice = voice_share_samples(p);
    return voice + (p.chain.denoise_on ? 480 : 0) + (p.chain.limiter_on ? static_cast<std::uint32_t>(dsp::kChainLimiterDelay) : 0) + (p.tune.enabled ? 720 : 0) +
           (p.engine.flag ? static_cast<std::uint32_t>(dsp::kAecFallbackDelay) : 0) + p.engine.latencies[0] +
           p.engine.latencies[1];
}

VoiceParams fast_path_voice(const DspParams& p) {
    VoiceParams v = p.voice;
    v.neural = false;
    v.neuralLatency = 0;
    v.ambience = false;
    if (v.vocoderCarrier == 3) v.vocoderCarrier = 2;
    if (p.sidetone.approx) {
        const float sum = std::clamp((v.pitch ? v.pitchSemitones : 0.0f) + p.sidetone.neural_pitch, -12.0f, 12.0f);
        v.pitchSemitones = sum;
        v.pitch = std::fabs(sum) > 0.01f;
    }
    return v;
}

namespace {
bool link_tap_room(cohost::CohostLoopEnds& link) { return link.tap && link.tap.free_space() > 0; }

// One run of the capture thread: every buffer, stage and ring end its blocks touch, sized
// before the stream starts, and one block's steps as the functions below, in the order
// cycle() calls them. Only run() waits (for the device's event); a block waits for
// nothing: its steps read triple buffers and rings, run their stages and hand blocks on.
struct CaptureRun {
    // What one block's steps tell the steps after them.
    struct Block {
        const DspParams* p = nullptr;
        bool muted = false;
        bool want_clean = false;      // a bus takes the voice before its effects
        bool cohosts_live = false;
        bool speaking = false;        // a typed phrase plays
        std::int64_t now_ns = 0;      // when the chain finished the block
        bool want_raw_bus = false;    // a bus takes the raw voice
        bool rec = false;             // the engine's record tap is wired
        float* rec_planes = nullptr;
        float match_from = 1.0f, match_to = 1.0f;
        std::uint8_t tap = 0;         // the sidetone tap
        const float* source = nullptr;
        bool crossfade = false;
        bool silenced = false;
        bool chain_wet = false;
        bool have_wet = false;
        float d = 0.0f, s_to = 0.0f;
        bool monitor_heard = false;
        const float* voice_blk = nullptr;
        bool sb_sound = false;
        const float* out_blk = nullptr;
    };

    CaptureRun(platform::AudioSystem& audio, CaptureArgs& a, SharedStream& s, platform::CaptureService& svc)
        : clock(platform::clock()), args(a), stream(s), service(svc),
          B(std::max<std::size_t>(stream.buffer_frames, 1920)), fifo(2 * B + 1920, 0.0f), input(N), chain_out(N),
          raw_delayed(N), raw_voice(N), monitor_voice(N), fast(N), wet(N), monitor(N), stream_blk(N), soundboard(N),
          main_blk(N), vmic_blk(2 * N), silence(N), loop_owned(looper::take_node(audio)), loop_node(loop_owned.get()),
          rec_item(std::make_unique<EngineRecBlock>()), vmic_item(std::make_unique<VmicRecBlock>()),
          raw_line(kRawDelay, 0.0f), chain(args.initial), fast_path(args.initial), monitor_fx(args.initial.monitor),
          block(&args.initial), stop(*args.fault.stop), output_at{args.output_places.get()},
          monitor_at{args.monitor_places.get()} {
        rec_item->planes.fill(0.0f);
        rec_silent.fill(true);
        vmic_item->mixes.fill(0.0f);
        chain.set_racks(args.racks[0].get(), args.racks[1].get());
        if (args.cohost) {
            cohost_stage = std::make_unique<cohost::CohostMixer>(args.cohost->meters);
            align_tap = std::make_unique<cohost::AlignmentTap>();
            cohost_item = std::make_unique<CohostRecBlock>();
            check_item = std::make_unique<cohost::CohostCheckItem>();
            cohost_stage->set_block(&args.cohost->block.front());
        }
        sidetone_gain = block->sidetone.gain;
        stall = std::chrono::duration_cast<platform::Nanos>(
            std::chrono::duration<double, std::milli>(std::max(3.0 * stream.device_period_ms, 30.0)));
        for (const auto& v : args.vmics) vmic_at.push_back(rt::PlacedWrites{v.places.get()});
    }

    // The device's wakes until a stop or a failure (returned).
    std::optional<std::string> run();
    // The stream stopped and what the chain holds from the control side let go.
    void finish();

private:
    // On the graph the blocks are cut and processed in the capture node's own cycle, on
    // the server's real-time data thread: the chain's only wait is the one every client of
    // the graph has. Each hop to a thread of ours would add a wake-up, and a wake-up, at
    // any real-time priority, can come milliseconds late on a machine busy with other work
    // (traced beside a compile on every core: the data thread itself up to 5 ms, the hop
    // after it 3.4 ms more, where the playback's margin is one 5.33 ms cycle). This thread
    // then only watches (watch_device_cycles); where the device cannot, it reads the
    // packets itself, woken by the stream's event.
    static void on_device_cycle(void* self) { static_cast<CaptureRun*>(self)->device_cycle(); }
    void device_cycle();
    bool watch_device_cycles();
    // A wake of the reader at `now`.
    void woke(platform::SteadyTime now);
    std::optional<std::string> read_packets();
    // A reading error in the device's cycle: told to the watching thread, which reads
    // again and reports it (nothing is formatted on the real-time thread).
    void fail_in_cycle() {
        cycle_failed.store(true, std::memory_order_release);
        stream.event->signal();
    }
    bool take_packet(const platform::CapturePacket& pk);

    // One block, from `input`.
    void cycle() {
        cur = Block{};
        take_params();
        take_handovers();
        take_cohosts();
        run_chain();
        feed_sing_tap();
        run_looper();
        publish_voice_cells();
        delay_raw_voice();
        match_raw_loudness();
        pick_monitor_voice();
        make_monitor_wet();
        mix_monitor();
        feed_align_tap();
        mix_stream();
        mix_buses();
        feed_record_taps();
        hand_on_outputs();
        publish_meters();
    }
    void take_params();
    void take_handovers();
    void take_cohosts();
    void run_chain();
    void feed_sing_tap();
    void run_looper();
    void publish_voice_cells();
    void delay_raw_voice();
    void match_raw_loudness();
    void pick_monitor_voice();
    void make_monitor_wet();
    void mix_monitor();
    void feed_align_tap();
    void mix_stream();
    void mix_buses();
    void feed_record_taps();
    void hand_on_outputs();
    void publish_meters() {
        args.meters.back() = meter;
        args.meters.publish();
    }

    void dropout() {
        if (args.fault.dropouts) args.fault.dropouts->fetch_add(1, std::memory_order_relaxed);
    }
    // A render side that falls behind loses the block: a dropout like any other, with its
    // glitch. A ring whose reader has gone (its device failed, which is reported) has no
    // listener left to lose anything.
    // A device that took over its drain has it run here, without a wake.
    void hand_on(rt::SampleWriter& ring, std::span<const float> blk, const std::shared_ptr<platform::AudioEvent>& wake,
                 std::uint8_t source, rt::PlacedWrites& at, PlacedPump* pump) {
        if (ring.free_space() >= blk.size()) {
            at.next(static_cast<std::int64_t>(block_pos), N);  // every block is one of N frames
            ring.push(blk);
            if (!(pump && pump->run()) && wake) wake->signal();
        } else if (warm && !ring.sole_owner()) {
            dropout();
            glitch::record_glitch(source, glitch::kOverflow);
        }
    }
    // The record item's planes that hold silence: the item outlives the block, so a plane
    // silent in the last block as in this one is not written again.
    void set_plane(std::size_t p, const float* from) {
        std::memcpy(rec_item->planes.data() + p * N, from, N * sizeof(float));
        rec_silent[p] = false;
    }
    void clear_plane(std::size_t p) {
        if (rec_silent[p]) return;
        std::fill_n(rec_item->planes.data() + p * N, N, 0.0f);
        rec_silent[p] = true;
    }
    std::int64_t stamp(std::size_t behind);

    platform::Clock& clock;
    CaptureArgs& args;
    SharedStream& stream;
    platform::CaptureService& service;

    // Everything the block cycle touches, sized now.
    const std::size_t B;
    std::vector<float> fifo;
    std::size_t fifo_read = 0, fifo_fill = 0;
    std::uint64_t fifo_pos = 0;
    std::vector<float> input, chain_out, raw_delayed, raw_voice, monitor_voice, fast, wet, monitor, stream_blk,
        soundboard, main_blk, vmic_blk, silence;
    // The looper's node of this run, offered by the engine's start.
    const std::unique_ptr<looper::EngineLooper> loop_owned;
    looper::EngineLooper* const loop_node;
    VmixSources sources;
    std::array<float, VMIX_BUSES> bus_peaks{};
    std::unique_ptr<EngineRecBlock> rec_item;
    std::unique_ptr<VmicRecBlock> vmic_item;
    std::array<bool, 5> rec_silent;
    std::vector<float> raw_line;
    std::size_t raw_pos = 0;

    dsp::MicChain chain;
    dsp::ChainGuard guard;
    // The co-host stage, its strips arriving through the link.
    std::unique_ptr<cohost::CohostMixer> cohost_stage;
    std::unique_ptr<cohost::AlignmentTap> align_tap;
    std::unique_ptr<CohostRecBlock> cohost_item;
    std::unique_ptr<cohost::CohostCheckItem> check_item;
    FastMonitorPath fast_path;
    dsp::MonitorFxBlock monitor_fx;
    ModulatorRunner modulators;
    std::array<ResourceItem, 3> installed{};
    // The echo link in use; a replaced one goes back to be freed off this thread.
    EchoLinkEntry echo_link;
    MeterBlock meter{};
    const DspParams* block;
    VirtualMix* vmix = nullptr;

    platform::SteadyTime start{};
    platform::Nanos stall{};
    std::atomic<bool>& stop;
    // The reader's wakes: the last one, whether there was one since the last quiet spell.
    platform::SteadyTime prev{};
    bool have_prev = false;
    // Reading in the device's cycle: the cycles run, an error met there, the device gone
    // quiet (seen by the watcher).
    bool in_cycle = false;
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<bool> cycle_failed{false};
    bool went_quiet = false;

    // Loop state.
    float monitor_raw_mix = 0.0f, sidetone_gain = 0.0f, match_gain = 1.0f, compare_gain = 1.0f, speak_gain = 0.0f;
    bool ab_valid = false;
    // The match and the compare trim change seldom: their gains are kept between blocks.
    dsp::DbGain match_of_db, trim_of_db;
    // Blocks in a row nothing reached the monitor in, and whether it is left idle. Nothing
    // has reached it before the first block: a monitor nothing reaches goes idle at once,
    // rather than being fed a second of silence a sink still awake from a run before may
    // not take (its trims were counted as the monitor's dropouts).
    int monitor_quiet = kMonitorIdleBlocks;
    bool monitor_idle = false;
    double p_raw = 0.0, p_out = 0.0;
    double avg_us = 0.0;
    bool warm = false;
    // The device position of the block in hand's first frame: where each ring's blocks sit
    // on the capture's clock, for a device that plays them there.
    std::uint64_t block_pos = 0;
    rt::PlacedWrites output_at, monitor_at;
    std::vector<rt::PlacedWrites> vmic_at;

    // When the block in hand reached the program (steady clock, ns).
    std::int64_t wake_ns = 0, block_ns = 0;
    // Frames taken from the service since the stream started, and the least delay seen
    // between the device's time of a block and its wake (ns; -1 none yet). Frames lost
    // before they were taken move the device's place on without them: the least delay is
    // measured again from such a loss on.
    std::uint64_t taken = 0;
    std::int64_t least_delay = -1;
    // Whether the next block a record tap (the engine's, the virtual mics', the co-hosts')
    // is given does not follow on from its last one: input was lost before it, or the tap
    // had no room for a block. A recording puts such a block at its place, with silence
    // for what is missing, rather than taking the loss for a clock that drifted.
    std::array<bool, 3> tap_gap{};

    Block cur;  // the block in hand
};

// By the wake, less what waits after the block's last frame (`behind` frames in the
// fifo). A server that hands its audio on in pieces a little longer than a block beats
// against the blocks: stamped by their wakes, the blocks come later and later for
// seconds, then one a block sooner, as a slow clock would. Where the capture tells where
// its device is, a block is stamped by when the device took its last frame in instead
// (on a server's own stream, when the server took it: the arrival a wake at once would
// have seen), plus the least delay seen, so that the stamps stay on the scale of the
// other tracks' arrival times. The block was in hand at the wake: a report that puts it
// later is off.
std::int64_t CaptureRun::stamp(std::size_t behind) {
    const std::int64_t woke = wake_ns - static_cast<std::int64_t>(behind) * 1'000'000'000 / 48000;
    const auto at = service.position();
    if (!at) return woke;
    const double ahead = *at - static_cast<double>(taken - behind);
    if (std::fabs(ahead) > 48000.0) return woke;
    const std::int64_t took =
        clock.steady_now().time_since_epoch().count() - static_cast<std::int64_t>(ahead * (1e9 / 48000.0));
    const std::int64_t delay = std::max<std::int64_t>(woke - took, 0);
    if (least_delay < 0 || delay < least_delay) least_delay = delay;
    return std::min(took + least_delay, woke);
}

// 1. Parameters, through the modulators.
void CaptureRun::take_params() {
    const bool fresh = args.params.update();
    const DspParams& front = args.params.front();
    const auto outcome = modulators.run(front, fresh, std::span<const float>(input.data(), N));
    block = outcome.block;
    if (outcome.update) {
        if (!(chain.params() == *block)) chain.apply_params(*block, false);
        if (!(fast_path.params() == *block)) fast_path.apply_params(*block, false);
        monitor_fx.apply_params(block->monitor);
    }
    cur.p = block;
    cur.muted = block->chain.muted;
}

// 2. Objects handed over by the control side, then the bus settings, the app sources and
// the looper's commands.
void CaptureRun::take_handovers() {
    // A suppressor state the chain's denoiser retired goes back to be freed.
    if (dsp::Suppressor* used = chain.take_retired_suppressor()) {
        ResourceItem back{3, used, &dsp::release_suppressor};
        if (!args.retired.try_push(back)) back.dispose();
    }
    ResourceItem item;
    while (args.resources.try_pop(item)) {
        if (item.kind == 3) {
            dsp::Suppressor* back = chain.offer_denoise_spare(static_cast<dsp::Suppressor*>(item.object));
            ResourceItem out{3, back, item.release};
            if (back && !args.retired.try_push(out)) out.dispose();
            continue;
        }
        const std::size_t slot = item.kind == 0 ? 0 : item.kind == 2 ? 2 : 1;
        ResourceItem old = installed[slot];
        installed[slot] = item;
        if (item.kind == kAmbienceResource) chain.voice().set_ambience(ambience_in(item));
        if (item.kind == 1) chain.voice().set_neural(static_cast<dsp::NeuralFeed*>(item.object));
        if (item.kind == 2) chain.voice().set_app_feed(static_cast<dsp::AppCarrierFeed*>(item.object));
        if (old.object && !args.retired.try_push(old)) old.dispose();
    }
    if (args.echo.links) {
        EchoLinkEntry next;
        while (args.echo.links.try_pop(next)) {
            std::swap(echo_link, next);
            // Only when the return ring is full is a link freed here.
            if (next && !(args.echo.retired && args.echo.retired.try_push(std::move(next)))) next.reset();
        }
    }
    vmix = args.vmix.get();
    if (vmix) vmix->update_buses();
    // App sources: a message is taken only when its replaced source can go back
    // through the return ring, so nothing is ever released here.
    if (args.app_sources.queue) {
        while (!args.app_sources.queue.empty() && args.app_sources.returned.free_space() >= 1) {
            AppSourceMessage msg;
            if (!args.app_sources.queue.try_pop(msg)) break;
            rt::SampleReader back;
            if (vmix && msg.slot < VMIX_APPS)
                back = vmix->install_app(static_cast<std::size_t>(msg.slot),
                                         msg.source ? std::move(*msg.source) : rt::SampleReader{});
            else if (msg.source)
                back = std::move(*msg.source);
            if (back) (void)args.app_sources.returned.try_push(std::move(back));
        }
    }
    cur.want_clean = vmix && vmix->wants_voice(2);
    // Looper commands; the engaged looper may record the voice before its effects.
    if (loop_node) loop_node->poll_commands();
    chain.set_tap(cur.want_clean || (loop_node && loop_node->wants_pre_fx()));
}

// 3. Co-host strips, their parameters and the host's raw block.
void CaptureRun::take_cohosts() {
    if (!cohost_stage) return;
    auto& link = *args.cohost;
    cohost::CohostCommand cmd;
    bool installed_new = false;
    while (link.commands.try_pop(cmd)) {
        std::unique_ptr<cohost::CohostStrip> old =
            cohost_stage->install(cmd.slot, std::unique_ptr<cohost::CohostStrip>(cmd.strip));
        installed_new = installed_new || cmd.strip != nullptr;
        // The return ring outsizes what can be in flight, so nothing is freed here.
        if (old) (void)link.returns.try_push(old.release());
    }
    if (link.block.update() || installed_new) {
        cohost_stage->set_block(&link.block.front());
        cohost_stage->apply_strip_params();
    }
    cur.cohosts_live = cohost_stage->has_lanes();
    if (cur.cohosts_live) {
        cohost_stage->set_host_input(std::span<const float>(input.data(), N), cur.muted);
        cohost_stage->set_now(cohost::process_clock_us());
    }
    chain.set_cohost(cur.cohosts_live ? cohost_stage.get() : nullptr);
}

// 4. The chain, with typed speech played inside it (not into the raw taps).
void CaptureRun::run_chain() {
    meter.chain = dsp::ChainReport{};
    chain.process(meter.chain, std::span<const float>(input.data(), N), std::span<float>(chain_out.data(), N),
                  echo_link.get(), args.speech.get(), cur.muted);
    // The monitor's copies of the stages start over with the chain's.
    if (guard.after_block(chain, std::span<float>(chain_out.data(), N), meter.chain, args.speech.get(), echo_link.get())) {
        fast_path.reset();
        monitor_fx.reset();
    }
    cur.speaking = args.speech && args.speech->active();
    const double us = meter.chain.totalUs;
    if (us >= 10001.0 && warm) glitch::record_glitch(glitch::kSourceInput, glitch::kOverrun);
    avg_us += (us - avg_us) * 0.05;
    meter.cpuPercent = static_cast<float>(avg_us * 100.0 / 10000.0);
}

// 5. Sing-recorder tap.
void CaptureRun::feed_sing_tap() {
    cur.now_ns = clock.steady_now().time_since_epoch().count();
    SingTap::instance().push_block(std::span<const float>(input.data(), N), cur.muted, cur.now_ns);
}

// 6. The looper node and the instrument feed.
void CaptureRun::run_looper() {
    if (!loop_node) return;
    const DspParams& p = *cur.p;
    const auto lat = static_cast<std::uint32_t>(p.chain.bypass ? 0 : chain_latency_samples(p));
    const std::span<const float> voice(cur.muted ? silence.data() : chain_out.data(), N);
    const bool tapped = !cur.muted && chain.tap().size() >= N;
    const auto pre = tapped ? chain.tap().first(N) : voice;
    const auto pre_lat = tapped && !p.chain.bypass ? pre_fx_latency_samples(p) : lat;
    loop_node->process_block(voice, pre, lat, pre_lat, p.monitor.tempo, static_cast<std::uint64_t>(cur.now_ns / 1000));
}

// 7. Ducking cells and the heartbeat.
void CaptureRun::publish_voice_cells() {
    // A guest talking counts as voice too.
    const bool guests_talk = cur.cohosts_live && cohost_stage->guests_speaking();
    MIC_VOICE_ACTIVE.store((!cur.muted && meter.chain.speechActive != 0) || cur.speaking || guests_talk,
                           std::memory_order_relaxed);
    MIC_HEARTBEAT_MS.store(static_cast<std::uint64_t>(cur.now_ns / 1'000'000) + 1, std::memory_order_relaxed);
    MIC_PEAK_DB.store(meter.chain.peakOutDb, std::memory_order_relaxed);
}

// 8. Raw delay line, matched to the chain's latency; the raw bus's and the recorder's copies.
void CaptureRun::delay_raw_voice() {
    const DspParams& p = *cur.p;
    const std::uint32_t chain_lat = p.chain.bypass ? 0 : chain_latency_samples(p);
    const std::size_t D = std::min(chain_lat, kRawDelayMax);
    MIC_STAGES_LATENCY_SAMPLES.store(p.chain.bypass ? 0 : chain_lat - p.engine.latencies[0] - p.engine.latencies[1],
                                     std::memory_order_relaxed);
    // The block goes in first, then the delayed one comes out (with D under a block
    // it overlaps what just went in), each in at most two runs of the ring.
    ring_copy_in(raw_line, raw_pos, input.data(), N);
    ring_copy_out(raw_line, (raw_pos + kRawDelay - D) % kRawDelay, raw_delayed.data(), N);
    raw_pos = (raw_pos + N) % kRawDelay;
    cur.want_raw_bus = vmix && vmix->wants_voice(3);
    if (cur.want_raw_bus) {
        if (cur.muted) std::fill(raw_voice.begin(), raw_voice.end(), 0.0f);
        else std::memcpy(raw_voice.data(), raw_delayed.data(), N * sizeof(float));
    }
    cur.rec = static_cast<bool>(args.rec_tap);
    cur.rec_planes = cur.rec ? rec_item->planes.data() : nullptr;
    if (cur.rec) {
        if (!cur.muted && RECORD_WANTS_RAW.load(std::memory_order_relaxed)) set_plane(1, raw_delayed.data());
        else clear_plane(1);
    }
}

// A/B loudness match of the raw signal to the processed one.
void CaptureRun::match_raw_loudness() {
    float match_db = 0.0f;
    if (!cur.muted && meter.chain.speechActive) {
        double pr = 0.0, po = 0.0;
        for (std::size_t i = 0; i < N; ++i) {
            pr += static_cast<double>(raw_delayed[i]) * raw_delayed[i];
            po += static_cast<double>(chain_out[i]) * chain_out[i];
        }
        pr /= N;
        po /= N;
        if (pr >= 1e-10 && po >= 1e-10) {
            if (!ab_valid) p_raw = pr, p_out = po, ab_valid = true;
            else p_raw += (pr - p_raw) * 0.02, p_out += (po - p_out) * 0.02;
        }
    }
    if (ab_valid)
        match_db = static_cast<float>(std::clamp(10.0 * std::log10(p_out / std::max(p_raw, 1e-12)), -24.0, 24.0));
    meter.abMatchDb = match_db;
    cur.match_from = match_gain;
    cur.match_to = match_of_db(match_db);
    match_gain = cur.match_to;
}

// 9. Monitor voice by the sidetone tap.
void CaptureRun::pick_monitor_voice() {
    const DspParams& p = *cur.p;
    cur.tap = p.sidetone.mode;
    cur.source = chain_out.data();
    if (cur.tap == 1) cur.source = input.data();
    else if (cur.tap == 3) {
        fast_path.process(input.data(), fast.data(), meter.chain.gainDb);
        // A stage gone bad is cleared at once, its block heard as silence.
        if (dsp::replace_non_finite(std::span<float>(fast.data(), N)) > 0) {
            std::fill(fast.begin(), fast.end(), 0.0f);
            fast_path.reset();
        }
        cur.source = fast.data();
    }
    cur.silenced = cur.muted || PREVIEW_PLAYING.load(std::memory_order_relaxed);
    // With hear myself off (and no crossfade) the voice is weighed by 0 below and
    // never read: it is not copied.
    if (cur.silenced) {
        if (cur.tap != 0) std::fill(monitor_voice.begin(), monitor_voice.end(), 0.0f);
    } else if (p.chain.monitor_raw || monitor_raw_mix > 0.0f) {
        cur.crossfade = true;
        // The raw voice at the processed one's loudness, which only this crossfade hears.
        ramp_mul(raw_delayed.data(), cur.match_from, cur.match_to);
        const float to = p.chain.monitor_raw ? 1.0f : 0.0f;
        const float step = (to - monitor_raw_mix) / static_cast<float>(N);
        for (std::size_t i = 0; i < N; ++i) {
            const float g = monitor_raw_mix + step * static_cast<float>(i + 1);
            monitor_voice[i] = (1.0f - g) * chain_out[i] + g * raw_delayed[i];
        }
        monitor_raw_mix = to;
    } else if (cur.tap != 0) {
        std::memcpy(monitor_voice.data(), cur.source, N * sizeof(float));
    }
    meter.monitorRaw = monitor_raw_mix > 0.5f;
}

// Monitor effects: 3 the monitor makes its own wet; 2 the chain's wet copy is added (wet
// to record); 1 the chain output already carries it (everything).
void CaptureRun::make_monitor_wet() {
    const DspParams& p = *cur.p;
    int wet_mode = 0;
    cur.chain_wet = chain.monitor_wet_ready();
    if (p.monitor.enabled && cur.tap != 0 && (p.monitor.reverb_on || p.monitor.delay_on)) wet_mode = 3;
    if (cur.tap == 2 && p.monitor.wet_to != 0 && cur.chain_wet) wet_mode = p.monitor.wet_to == 1 ? 2 : 1;
    if (wet_mode == 3 && !cur.crossfade && !cur.silenced) cur.have_wet = monitor_fx.process(cur.source, N, true, wet.data(), N);
    if (cur.have_wet && dsp::replace_non_finite(std::span<float>(wet.data(), N)) > 0) {
        std::fill(wet.begin(), wet.end(), 0.0f);
        monitor_fx.reset();
    }
    if (wet_mode == 2) {
        const auto cw = chain.monitor_wet();
        const std::size_t n = std::min(cw.size(), N);
        if (cur.have_wet) for (std::size_t i = 0; i < n; ++i) wet[i] += cw[i];
        else {
            std::fill(wet.begin(), wet.end(), 0.0f);
            std::copy_n(cw.begin(), n, wet.begin());
        }
        cur.have_wet = true;
    }
}

// 10. Monitor mix: (d × voice + wet) × sidetone level, then the compare trim, a spoken
// phrase and the looper.
void CaptureRun::mix_monitor() {
    const DspParams& p = *cur.p;
    cur.d = (cur.tap != 0 || cur.crossfade) ? 1.0f : 0.0f;
    cur.s_to = p.sidetone.gain;
    // What can reach the monitor: the voice or its wet (hear myself on, or a comparison
    // playing), a spoken phrase, the looper's parts and the soundboard at their levels.
    cur.monitor_heard = cur.d > 0.0f || cur.have_wet;
    if (cur.monitor_heard) {
        const float* voice = cur.d > 0.0f ? monitor_voice.data() : silence.data();
        const float s_step = (cur.s_to - sidetone_gain) / static_cast<float>(N);
        for (std::size_t i = 0; i < N; ++i) {
            const float s = sidetone_gain + s_step * static_cast<float>(i + 1);
            monitor[i] = (cur.d * voice[i] + (cur.have_wet ? wet[i] : 0.0f)) * s;
        }
    } else {
        // Neither voice nor wet: the block is silence, whatever the levels.
        std::fill(monitor.begin(), monitor.end(), 0.0f);
    }
    sidetone_gain = cur.s_to;
    const float trim_db = p.engine.state;
    meter.compareTrimDb = cur.crossfade ? 0.0f : trim_db;
    const float compare_to = cur.crossfade ? 1.0f : trim_of_db(trim_db);
    if (cur.monitor_heard) ramp_mul(monitor.data(), compare_gain, compare_to);
    compare_gain = compare_to;
    // A spoken phrase is heard at the feed's monitor gain, less what the sidetone carries.
    if (args.speech) {
        const float speech_level = args.speech->headphone_level();
        const float carried = (cur.d > 0.0f && !cur.silenced) ? cur.s_to : 0.0f;
        const float to = cur.speaking ? std::max(speech_level - carried, 0.0f) : 0.0f;
        if (to > 0.0f || speak_gain > 0.0f) {
            cur.monitor_heard = true;
            const float step = (to - speak_gain) / static_cast<float>(N);
            for (std::size_t i = 0; i < N; ++i) monitor[i] += chain_out[i] * (speak_gain + step * static_cast<float>(i + 1));
        }
        speak_gain = to;
    }
    // The looper and the instrument at their monitor levels, the click as it is.
    if (loop_node && looper::mix_looper_monitor(*loop_node, monitor.data(), N)) cur.monitor_heard = true;
}

// The alignment tap: the host as it entered the chain, each guest as corrected.
void CaptureRun::feed_align_tap() {
    if (!(cur.cohosts_live && cohost::ALIGN_TAP_ON.load(std::memory_order_relaxed) && link_tap_room(*args.cohost))) return;
    auto& t = *align_tap;
    std::copy_n(input.data(), std::min<std::size_t>(N, cohost::kBlock), t.host.data());
    for (std::size_t g = 0; g < cohost::kGuests; ++g) {
        const cohost::CohostStrip* s = cohost_stage->strip(g);
        t.valid[g] = s && s->locked ? 1 : 0;
        t.targets[g] = s ? static_cast<std::int32_t>(s->corrector.target()) : 0;
        if (s) std::copy(s->corrected.begin(), s->corrected.end(), t.guests[g].begin());
        else t.guests[g].fill(0.0f);
    }
    (void)args.cohost->tap.try_push(t);
}

// 11. Stream: the chain output, silence while muted (unless a phrase plays or co-hosts are
// mixed in), then the looper and the soundboard.
void CaptureRun::mix_stream() {
    const DspParams& p = *cur.p;
    // The voice alone, before the looper and the soundboard join the stream.
    cur.voice_blk = cur.muted && !cur.speaking && !cur.cohosts_live ? silence.data() : chain_out.data();
    std::memcpy(stream_blk.data(), cur.voice_blk, N * sizeof(float));
    if (loop_node) looper::mix_looper_stream(*loop_node, stream_blk.data(), N);
    if (args.soundboard) {
        cur.sb_sound = args.soundboard->render(std::span<float>(soundboard.data(), N));
        if (cur.sb_sound) {
            const float gs = std::clamp(p.chain.mic_volume, 0.0f, 4.0f);
            const float gm = std::clamp(p.chain.me_volume, 0.0f, 4.0f);
            if (gm > 0.0f) cur.monitor_heard = true;
            for (std::size_t i = 0; i < N; ++i) {
                stream_blk[i] += soundboard[i] * gs;
                monitor[i] += soundboard[i] * gm;
            }
        }
    }
}

// 12. The buses: the main one, each virtual mic's (handed on to its ring) and the
// recorder's copies of the other two.
void CaptureRun::mix_buses() {
    cur.out_blk = stream_blk.data();
    if (!vmix) return;
    vmix->pull_apps();
    sources.clear();
    sources.entries[vmix_src::kProcessed] = std::span<const float>(cur.voice_blk, N);
    if (cur.want_clean && !cur.muted && chain.tap().size() >= N) sources.entries[vmix_src::kClean] = chain.tap().first(N);
    else sources.entries[vmix_src::kClean] = std::span<const float>(cur.voice_blk, N);
    if (cur.want_raw_bus) sources.entries[vmix_src::kRaw] = std::span<const float>(raw_voice.data(), N);
    if (cur.sb_sound) sources.entries[vmix_src::kSoundboard] = std::span<const float>(soundboard.data(), N);
    if (cur.cohosts_live) cohost::fill_vmix_taps(*cohost_stage, sources);
    if (loop_node && loop_node->ran()) sources.entries[vmix_src::kLooper] = std::span<const float>(loop_node->output(), N);
    if (loop_node && loop_node->instrument_produced())
        sources.entries[vmix_src::kInstrument] = std::span<const float>(loop_node->instrument(), N);
    bool apps = false;
    for (std::size_t i = 0; i < VMIX_APPS; ++i)
        if (vmix->has_audio(i)) {
            sources.entries[vmix_src::kApps + i] = vmix->app_block(i);
            if (vmix->buses()[0].app_gains[i] > 0.0f) apps = true;
        }
    const VmixBus& main = vmix->buses()[0];
    const bool unit = main.enabled && main.voice_source == 1 && main.mic == 0 && main.voice_gain == 1.0f &&
                      main.soundboard_gain == 1.0f && main.looper_gain == 1.0f && main.instrument_gain == 1.0f &&
                      !apps;
    float peak = 0.0f;
    if (unit) {
        for (std::size_t i = 0; i < N; ++i) peak = std::max(peak, std::fabs(stream_blk[i]));
    } else {
        // The main bus mixes the soundboard at its own gain, not the stream's.
        peak = mix_bus(main, sources, main_blk.data(), N, 1);
        cur.out_blk = main_blk.data();
    }
    bus_peaks[0] = peak > bus_peaks[0] ? peak : 0.97f * bus_peaks[0] + 0.03f * peak;
    for (std::size_t v = 0; v < args.vmics.size(); ++v) {
        auto& ring = args.vmics[v];
        const std::size_t bus = std::min<std::size_t>(ring.bus, VMIX_BUSES - 1);
        const float pk = mix_bus(vmix->buses()[bus], sources, vmic_blk.data(), 2 * N, 2);
        bus_peaks[bus] = pk > bus_peaks[bus] ? pk : 0.97f * bus_peaks[bus] + 0.03f * pk;
        hand_on(ring.writer, std::span<const float>(vmic_blk.data(), 2 * N), ring.wake, glitch::kSourceOutput,
                vmic_at[v], ring.pump.get());
    }
    for (std::size_t b = 0; b < VMIX_BUSES; ++b) VMIX_BUS_PEAKS[b].store(bus_peaks[b], std::memory_order_relaxed);
    if (args.vmic_tap && RECORD_WANTS_VMICS.load(std::memory_order_relaxed) && args.vmic_tap.free_space() >= 1) {
        (void)mix_bus(vmix->buses()[1], sources, vmic_item->mixes.data(), 2 * N, 2);
        (void)mix_bus(vmix->buses()[2], sources, vmic_item->mixes.data() + 2 * N, 2 * N, 2);
        vmic_item->captured_ns = block_ns;
        vmic_item->gap_before = tap_gap[1];
        tap_gap[1] = !args.vmic_tap.try_push(*vmic_item);
    } else if (args.vmic_tap) {
        tap_gap[1] = true;
    }
}

// The co-hosts' track and check items and the engine's record item.
void CaptureRun::feed_record_taps() {
    const DspParams& p = *cur.p;
    if (cur.cohosts_live && args.cohost->track && RECORD_WANTS_COHOSTS.load(std::memory_order_relaxed) &&
        args.cohost->track.free_space() >= 1) {
        cohost::fill_track_block(*cohost_stage, *cohost_item);
        cohost_item->captured_ns = block_ns;
        cohost_item->gap_before = tap_gap[2];
        tap_gap[2] = !args.cohost->track.try_push(*cohost_item);
    } else if (cur.cohosts_live && args.cohost->track) {
        tap_gap[2] = true;
    }
    if (cur.cohosts_live && args.cohost->check && cohost::CHECK_WANTS_DATA.load(std::memory_order_relaxed) &&
        args.cohost->check.free_space() >= 1) {
        cohost::fill_check_item(*cohost_stage, *check_item);
        (void)args.cohost->check.try_push(*check_item);
    }
    if (!cur.rec) return;
    std::memcpy(cur.rec_planes, cur.voice_blk, N * sizeof(float));
    if (p.monitor.wet_to == 1 && cur.chain_wet) {
        const auto cw = chain.monitor_wet();
        for (std::size_t i = 0; i < std::min(cw.size(), N); ++i) cur.rec_planes[i] += cw[i];
    }
    if (cur.sb_sound) set_plane(2, soundboard.data());
    else clear_plane(2);
    if (loop_node && loop_node->ran()) set_plane(3, loop_node->output());
    else clear_plane(3);
    if (loop_node && loop_node->instrument_produced()) set_plane(4, loop_node->instrument());
    else clear_plane(4);
    rec_item->captured_ns = block_ns;
    rec_item->gap_before = tap_gap[0];
    tap_gap[0] = !(args.rec_tap.free_space() >= 1 && args.rec_tap.try_push(*rec_item));
}

// The output's and the monitor's rings, and the analysis taps.
void CaptureRun::hand_on_outputs() {
    hand_on(args.output, std::span<const float>(cur.out_blk, N), args.output_wake, glitch::kSourceOutput, output_at,
            args.output_pump.get());
    if (args.monitor) {
        // A monitor nothing reached for a while is left idle (its stream corked: no
        // wakes, no requests); the first block that carries something resumes it.
        monitor_quiet = cur.monitor_heard ? 0 : std::min(monitor_quiet + 1, kMonitorIdleBlocks);
        const bool idle = args.monitor_idle && monitor_quiet >= kMonitorIdleBlocks;
        if (idle != monitor_idle) {
            monitor_idle = idle;
            args.monitor_idle->store(idle, std::memory_order_release);
            if (idle && args.monitor_wake) args.monitor_wake->signal();
        }
        if (!monitor_idle)
            hand_on(args.monitor, std::span<const float>(monitor.data(), N), args.monitor_wake, glitch::kSourceMonitor,
                    monitor_at, args.monitor_pump.get());
        else if (args.monitor_skipped)
            args.monitor_skipped->fetch_add(N, std::memory_order_release);
    }
    if (args.analysis_in && args.analysis_out && args.analysis_in.free_space() >= N &&
        args.analysis_out.free_space() >= N) {
        args.analysis_in.push(std::span<const float>(input.data(), N));
        args.analysis_out.push(std::span<const float>(chain_out.data(), N));
    }
}

std::optional<std::string> CaptureRun::run() {
    start = clock.steady_now();
    while (service.run_in_cycle(&CaptureRun::on_device_cycle, this)) {
        const bool stopped = watch_device_cycles();
        (void)service.run_in_cycle(nullptr, nullptr);
        if (stopped) return std::nullopt;
        if (went_quiet)
            return fmt::format("The input device \"{}\" stopped delivering audio (unplugged?)", args.input_device);
        // An error in the cycle, a loss or a stray wake: read here once; an error ends the
        // run as it does in this thread's own loop, anything else gives the device its cycles back.
        cycle_failed.store(false, std::memory_order_relaxed);
        woke(clock.steady_now());
        if (auto failure = read_packets()) return failure;
    }
    int timeouts = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        if (!stream.event->wait(std::chrono::milliseconds(500))) {
            have_prev = false;
            if (stop.load()) break;
            // The server's own wait (a session manager starting again) is not the device's.
            if (service.awaiting_server()) timeouts = 0;
            else if (++timeouts >= 6)
                return fmt::format("The input device \"{}\" stopped delivering audio (unplugged?)", args.input_device);
            continue;
        }
        timeouts = 0;
        woke(clock.steady_now());
        if (auto failure = read_packets()) return failure;
    }
    return std::nullopt;
}

void CaptureRun::woke(platform::SteadyTime now) {
    wake_ns = now.time_since_epoch().count();
    warm = now - start > std::chrono::milliseconds(300);
    // In the device's cycle a late wake is the graph's own, told by the cycles it ran without us.
    if (!in_cycle && have_prev && now - prev > stall && warm) glitch::record_glitch(glitch::kSourceInput, glitch::kLate);
    prev = now;
    have_prev = true;
}

// In the device's cycle, with a packet waiting.
void CaptureRun::device_cycle() {
    if (cycle_failed.load(std::memory_order_relaxed) || stop.load(std::memory_order_relaxed)) return;
    in_cycle = true;
    const auto now = clock.steady_now();
    // A cycle after a quiet spell (as long as this thread's own loop waits before it
    // counts a time-out) follows no wake.
    if (have_prev && now - prev >= std::chrono::milliseconds(500)) have_prev = false;
    woke(now);
    (void)read_packets();
    in_cycle = false;
    cycles.fetch_add(1, std::memory_order_relaxed);
}

// While the device's cycles read the packets: true at a stop; false when the cycle met an
// error, the stream's event was signalled (a loss) or no cycle came for 3 s (went_quiet),
// not counting the server's own waits.
bool CaptureRun::watch_device_cycles() {
    std::uint64_t seen = cycles.load(std::memory_order_relaxed);
    int quiet = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        const bool signalled = stream.event->wait(std::chrono::milliseconds(500));
        if (stop.load()) break;
        if (signalled || cycle_failed.load(std::memory_order_acquire)) return false;
        const auto n = cycles.load(std::memory_order_relaxed);
        if (n != seen || service.awaiting_server()) {
            seen = n;
            quiet = 0;
        } else if (++quiet >= 6) {
            went_quiet = true;
            return false;
        }
    }
    return true;
}

// Every packet the service holds, until it has none or a stop is asked for.
std::optional<std::string> CaptureRun::read_packets() {
    for (;;) {
        auto next = service.next_packet_size();
        if (!next && in_cycle) return fail_in_cycle(), std::nullopt;
        if (!next) return fmt::format("Reading from \"{}\" failed: {}", args.input_device, next.error().describe());
        if (*next == 0) return std::nullopt;
        auto pk = service.get_buffer();
        if (!pk && in_cycle) return fail_in_cycle(), std::nullopt;
        if (!pk) return fmt::format("Reading from \"{}\" failed: {}", args.input_device, pk.error().describe());
        if (!take_packet(*pk)) return std::nullopt;
    }
}

// One packet into the block (or the fifo), and every block it completes through the
// cycle; false when a stop was asked for.
bool CaptureRun::take_packet(const platform::CapturePacket& pk) {
    const std::size_t frames = std::min<std::size_t>(pk.frames, B);
    const std::uint32_t flags = pk.flags;
    const std::uint32_t breaks = pk.breaks;
    // A packet the fifo has no room for: what it holds is lost (counted below).
    const bool overflow = fifo.size() - fifo_fill < frames;
    if (overflow) fifo_fill = fifo_read = 0;
    // A packet whose place does not follow on from the fifo's last frame (the device's
    // clock moved on without it: a new driver of the graph, frames lost before they
    // came) starts a block of its own; what the fifo held of the block before is left
    // out, a gap to the recorders. A packet into an empty fifo gives the fifo's place.
    if (fifo_fill > 0 && pk.device_position != fifo_pos + fifo_fill) {
        fifo_fill = fifo_read = 0;
        tap_gap.fill(true);
    }
    if (fifo_fill == 0) fifo_pos = pk.device_position;
    // A whole block into an empty fifo, the usual case, is converted straight into
    // the block; anything else goes into the fifo, in at most two runs.
    const bool direct = fifo_fill == 0 && frames == N;
    // A sample that is not a number is silence from here on: every path (the
    // chain, the monitor and its effects, the raw voice, the recorder) hears the
    // same block, and one such sample would stay in any stage's state for good.
    std::size_t replaced = 0;
    auto take = [&](float* to, std::size_t from, std::size_t n) {
        if (flags & platform::packet_flags::Silent) {
            std::fill_n(to, n, 0.0f);
            return;
        }
        const std::size_t skip = std::min(pk.data.size(), from * stream.bytes_per_frame);
        capture_to_mono(stream.format, pk.data.subspan(skip), n, to);
        replaced += dsp::replace_non_finite(std::span<float>(to, n));
    };
    if (direct) {
        take(input.data(), 0, N);
    } else {
        const std::size_t at = (fifo_read + fifo_fill) % fifo.size();
        const std::size_t first = std::min(frames, fifo.size() - at);
        take(fifo.data() + at, 0, first);
        if (first < frames) take(fifo.data(), first, frames - first);
    }
    (void)service.release_buffer(pk.frames);
    taken += pk.frames;
    if (replaced > 0) dsp::MIC_SAMPLES_REPLACED.fetch_add(replaced, std::memory_order_relaxed);

    AudioThreadScope rt_scope;
    if ((flags & platform::packet_flags::DataDiscontinuity) && warm) {
        for (std::uint32_t k = 0; k < std::max<std::uint32_t>(breaks, 1); ++k) {
            dropout();
            glitch::record_glitch(glitch::kSourceInput, glitch::kDiscontinuity);
        }
    }
    if (overflow) {
        dropout();
        glitch::record_glitch(glitch::kSourceInput, glitch::kOverflow);
    }
    // Cycles the graph ran this thread so late in that what comes after the outputs may
    // have missed them (the machine stalled it): told as late wakes, not dropouts, as a
    // larger safety buffer would not have saved them.
    if (warm)
        for (std::uint32_t k = 0; k < pk.late; ++k) glitch::record_glitch(glitch::kSourceInput, glitch::kLate);
    if (overflow || (flags & platform::packet_flags::DataDiscontinuity)) tap_gap.fill(true);
    if (flags & platform::packet_flags::DataDiscontinuity) least_delay = -1;
    if (!direct) fifo_fill += frames;
    if (stop.load(std::memory_order_relaxed)) return false;
    if (direct) {
        block_ns = stamp(0);
        block_pos = pk.device_position;
        cycle();
    }
    while (fifo_fill >= N) {
        ring_copy_out(fifo, fifo_read, input.data(), N);
        fifo_read = (fifo_read + N) % fifo.size();
        fifo_fill -= N;
        block_ns = stamp(fifo_fill);
        block_pos = fifo_pos;
        fifo_pos += N;
        cycle();
    }
    return true;
}

void CaptureRun::finish() {
    MIC_STAGES_LATENCY_SAMPLES.store(0, std::memory_order_relaxed);
    (void)stream.client->stop();
    chain.voice().set_ambience(nullptr);
    chain.voice().set_neural(nullptr);
    for (auto& it : installed) it.dispose();
}

}  // namespace

void run_capture_loop(platform::AudioSystem& audio, CaptureArgs args) {
    bool reported = false;
    auto report = [&](Result<CaptureOpenReport> r) {
        if (reported || !args.report) return;
        reported = true;
        args.report(std::move(r));
    };

    auto ep = find_endpoint(audio, platform::Flow::Capture, args.input_device);
    if (!ep) return report(fail(ep.error()));
    auto stream = open_shared_stream(audio, *ep, platform::Flow::Capture, true, 10);
    ep = {};
    if (!stream) return report(fail(stream.error()));
    auto service_r = stream->client->capture_service();
    if (!service_r) return report(fail("Could not get the capture client: " + service_r.error().describe()));

    CaptureRun run(audio, args, *stream, **service_r);
    if (auto r = stream->client->start(); !r) {
        return report(fail("Could not start the capture stream: " + r.error().describe()));
    }
    if (args.register_wake) args.register_wake(stream->event);

    CaptureOpenReport ok;
    ok.device_period_ms = stream->device_period_ms;
    ok.device_buffer_ms = stream->buffer_ms;
    ok.chain_latency_ms = static_cast<float>(chain_latency_samples(args.initial)) * 1000.0f / 48000.0f;
    ok.service = *service_r;
    report(ok);
    platform::join_pro_audio();

    if (auto failure = run.run()) report_engine_thread_error(args.fault, *failure);
    run.finish();
    bool faulted = false;
    if (args.fault.error) {
        std::lock_guard g(args.fault.error->m);
        faulted = args.fault.error->text.has_value();
    }
    if (faulted && args.on_fault) args.on_fault();
}

}  // namespace bnk::engine

// The capture loop on the simulated machine, with render sides the test drains itself or
// leaves full: a block that finds its ring full is lost to that render side, and each such
// loss counts as a dropout (what the status shows) with the glitch of that render's source
// (what the doctor reads), whichever ring it is; a ring whose reader has gone loses
// nothing anyone hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <atomic>
#include <thread>

#include "engine/capture_loop.hpp"
#include "engine/dsp/chain_guard.hpp"
#include "engine/engine_shared.hpp"
#include "engine/glitch_log.hpp"
#include "engine/raw_delay.hpp"
#include "engine/vmix.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform_audio/sim_fixture.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace glitch = engine::glitch;

class CaptureLoop : public SimAudioTest {
protected:
    void SetUp() override {
        SimAudioTest::SetUp();
        platform::sim::add_standard_endpoints(*audio);
    }

    // One run's buffers, rings and fault reporter besides the render rings a case adds,
    // and its thread.
    struct Run {
        rt::TripleEnds<engine::DspParams> params;
        rt::TripleEnds<engine::MeterBlock> meters = rt::make_triple_buffer<engine::MeterBlock>();
        rt::SpscEnds<engine::ResourceItem> resources = rt::make_spsc_ring<engine::ResourceItem>(8);
        rt::SpscEnds<engine::ResourceItem> retired = rt::make_spsc_ring<engine::ResourceItem>(8);
        engine::FaultReporter fault{std::make_shared<std::atomic<bool>>(false),
                                    std::make_shared<std::atomic<std::uint64_t>>(0),
                                    std::make_shared<engine::ErrorSlot>()};
        std::atomic<bool> opened{false}, ended{false};
        std::thread loop;
        engine::CaptureArgs args;

        explicit Run(const engine::DspParams& block = {}) : params(rt::make_triple_buffer<engine::DspParams>(block)) {
            args.input_device = "Microphone (USB Audio Device)";
            args.params = std::move(params.reader);
            args.initial = block;
            args.meters = std::move(meters.writer);
            args.resources = std::move(resources.consumer);
            args.retired = std::move(retired.producer);
            args.fault = fault;
            args.report = [this](Result<engine::CaptureOpenReport> r) {
                EXPECT_TRUE(r) << r.error();
                opened = true;
            };
        }
    };

    // Starts the loop; true once its stream runs (device time then moves with it).
    bool start(Run& run) {
        run.loop = std::thread([this, &run] {
            engine::run_capture_loop(*audio, std::move(run.args));
            run.ended = true;
        });
        const bool up = eventually([&] { return run.opened.load() || run.ended.load(); });
        EXPECT_TRUE(up && !run.ended.load());
        return up;
    }

    void finish(Run& run) {
        run.fault.stop->store(true);
        advance_until([&] { return run.ended.load(); }, 2s);
        run.loop.join();
        EXPECT_FALSE(run.fault.error->text) << run.fault.error->text.value_or("");
    }
};

TEST_F(CaptureLoop, ABlockARenderRingHasNoRoomForIsACountedDropout) {
    enum class Ring { Output, Monitor, VirtualMic };
    struct Case {
        const char* what;
        Ring full;           // the ring nobody drains
        bool reader_gone;    // its reader was dropped (its device failed)
        std::uint8_t source;  // the glitch source that loss is noted under
    } cases[] = {
        {"the output", Ring::Output, false, glitch::kSourceOutput},
        {"the monitor", Ring::Monitor, false, glitch::kSourceMonitor},
        {"a virtual mic", Ring::VirtualMic, false, glitch::kSourceOutput},
        {"a monitor whose device stopped", Ring::Monitor, true, glitch::kSourceMonitor},
        {"a virtual mic whose device stopped", Ring::VirtualMic, true, glitch::kSourceOutput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Run run;
        auto buses = rt::make_triple_buffer<engine::VmixBuses>();
        auto output = rt::make_sample_ring(engine::kOutputRingSamples);
        auto monitor = rt::make_sample_ring(engine::kOutputRingSamples);
        auto vmic = rt::make_sample_ring(engine::kVmicRingSamples);
        auto& a = run.args;
        a.output = output.producer;
        a.monitor = monitor.producer;
        a.vmics.push_back(engine::VmicRing{vmic.producer, 1, nullptr});
        a.vmix = std::make_unique<engine::VirtualMix>(std::move(buses.reader),
                                                      std::array<rt::SampleReader, engine::VMIX_APPS>{});
        // Each reader the test keeps is drained after every step of device time; the full
        // one is kept undrained, or dropped.
        std::vector<rt::SampleReader*> drained{&output.consumer, &monitor.consumer, &vmic.consumer};
        rt::SampleReader& full = c.full == Ring::Output ? output.consumer : c.full == Ring::Monitor ? monitor.consumer
                                                                                                  : vmic.consumer;
        std::erase(drained, &full);
        if (c.reader_gone) full = {};
        output.producer = {};
        monitor.producer = {};
        vmic.producer = {};

        const auto noted_before = glitch::glitch_count(c.source, glitch::kOverflow);
        // Device time moves once the stream runs, so each step is one the loop takes part in.
        const bool up = start(run);
        std::vector<float> sink(engine::kVmicRingSamples);
        for (int step = 0; up && step < 100; ++step) {  // a second of device time
            audio->advance(10ms);
            for (auto* r : drained) r->pop(std::span<float>(sink));
        }
        const auto dropouts = run.fault.dropouts->load();
        const auto noted = glitch::glitch_count(c.source, glitch::kOverflow) - noted_before;
        finish(run);

        if (c.reader_gone) {
            EXPECT_EQ(dropouts, 0u);
            EXPECT_EQ(noted, 0u);
        } else {
            // The ring holds 160 ms; the loop counts from 300 ms on: most of the second's
            // blocks are lost, each one dropout and one glitch of its source.
            EXPECT_GE(dropouts, 50u);
            EXPECT_EQ(noted, dropouts);
        }
    }
}

// A monitor nothing reaches goes idle after a second: its blocks stop and its flag is up;
// until then they are silence, whatever the voice. Hear myself or a comparison on the
// monitor keep it fed with the voice; turned on later, hear myself brings it back on the
// block it starts in.
TEST_F(CaptureLoop, AMonitorNothingReachesIdlesAndWhatReachesItBringsItBack) {
    struct Case {
        const char* what;
        std::uint8_t tap;        // sidetone: off 0, processed 2
        bool compare;            // the raw voice compared on the monitor
        bool idles;              // after a second and a half
        bool hear_later;         // hear myself turned on after that
    } cases[] = {
        {"hear myself off", 0, false, true, false},
        {"hear myself on", 2, false, false, false},
        {"a comparison on the monitor", 0, true, false, false},
        {"hear myself turned on while idle", 0, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine::DspParams block{};
        block.sidetone.mode = c.tap;
        block.chain.monitor_raw = c.compare;
        Run run(block);
        auto output = rt::make_sample_ring(engine::kOutputRingSamples);
        auto monitor = rt::make_sample_ring(engine::kOutputRingSamples);
        auto idle = std::make_shared<std::atomic<bool>>(false);
        run.args.output = std::move(output.producer);
        run.args.monitor = std::move(monitor.producer);
        run.args.monitor_idle = idle;
        audio->set_source("{0.0.1.00000000}.{sim-usb-mic}", platform::sim::sine_source(440.0, 0.3f));
        const bool up = start(run);
        // Device time in 10 ms steps, and what the monitor ring got over them.
        std::vector<float> sink(engine::kOutputRingSamples);
        float peak = 0.0f;
        auto steps_of = [&](int steps) {
            std::size_t got = 0;
            for (int step = 0; up && step < steps; ++step) {
                audio->advance(10ms);
                output.consumer.pop(std::span<float>(sink));
                const std::size_t n = monitor.consumer.pop(std::span<float>(sink));
                for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(sink[i]));
                got += n;
            }
            return got;
        };
        (void)steps_of(150);
        EXPECT_EQ(idle->load(), c.idles);
        if (c.idles) EXPECT_EQ(peak, 0.0f);
        else EXPECT_GT(peak, 0.01f);
        // Idle: nothing at all comes; else every block.
        const std::size_t while_idle = steps_of(50);
        if (c.idles) EXPECT_EQ(while_idle, 0u);
        else EXPECT_GE(while_idle, 40 * engine::ENGINE_BLOCK_FRAMES);
        if (c.hear_later) {
            block.sidetone.mode = 2;
            run.params.writer.write(block);
            EXPECT_GE(steps_of(50), 40 * engine::ENGINE_BLOCK_FRAMES);
            EXPECT_FALSE(idle->load());
        }
        EXPECT_EQ(run.fault.dropouts->load(), 0u);
        finish(run);
    }
}

// A comparison on the monitor plays the raw voice at the processed one's loudness: here the
// chain adds 12 dB (less what the compressor takes), and the monitor still matches the
// output within a decibel.
TEST_F(CaptureLoop, AComparisonPlaysTheRawVoiceAtTheProcessedLoudness) {
    engine::DspParams block{};
    block.sidetone.mode = 0;
    block.chain.monitor_raw = true;
    block.chain.denoise_on = false;
    block.chain.auto_gain = false;
    block.chain.gain_db = 12.0f;
    Run run(block);
    auto output = rt::make_sample_ring(engine::kOutputRingSamples);
    auto monitor = rt::make_sample_ring(engine::kOutputRingSamples);
    run.args.output = std::move(output.producer);
    run.args.monitor = std::move(monitor.producer);
    // A room's faint hiss, then a held tone the chain takes for speech, over and over.
    std::vector<float> talk(48000);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < talk.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        talk[i] = i < 14400 ? (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 2e-4f
                            : 0.05f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 * double(i) / 48000.0));
    }
    audio->set_source("{0.0.1.00000000}.{sim-usb-mic}", platform::sim::samples_source(talk, 1, true));
    const bool up = start(run);
    std::vector<float> sink(engine::kOutputRingSamples);
    double out_power = 0.0, monitor_power = 0.0;
    for (int step = 0; up && step < 200; ++step) {
        audio->advance(10ms);
        const std::size_t n = output.consumer.pop(std::span<float>(sink));
        for (std::size_t i = 0; i < n && step >= 100; ++i) out_power += double(sink[i]) * sink[i];
        const std::size_t m = monitor.consumer.pop(std::span<float>(sink));
        for (std::size_t i = 0; i < m && step >= 100; ++i) monitor_power += double(sink[i]) * sink[i];
    }
    ASSERT_GT(out_power, 0.0);
    ASSERT_GT(monitor_power, 0.0);
    EXPECT_NEAR(10.0 * std::log10(monitor_power / out_power), 0.0, 1.0);
    finish(run);
}

// The blocks the chain gets are the device's frames in order, one mono sample each (the
// channels' mean), whether packets come a block at a time or in other sizes that the loop
// gathers across its fifo's end. Frame i carries i / 65536 on the left and half that on
// the right, so each sample names the frame it came from.
TEST_F(CaptureLoop, TheBlocksAreTheDevicesFramesInOrderWhateverThePacketSize) {
    const struct {
        const char* what;
        std::uint32_t channels, packet_frames;
    } cases[] = {
        {"mono, block-sized packets", 1, 0},  {"stereo, block-sized packets", 2, 0},
        {"stereo, 441-frame packets", 2, 441}, {"mono, 1000-frame packets", 1, 1000},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "{0.0.1.00000000}.{sim-frames-mic-" + std::to_string(++n) + "}";
        auto mic = platform::sim::SimEndpointSetup::microphone(id, "Frames Microphone " + std::to_string(n));
        const std::uint32_t mask = c.channels == 2 ? 0x3 : 0x4;
        mic.mix_format = platform::WaveFormat::extensible(c.channels, 48000, 32, 32, mask, true);
        mic.packet_frames = c.packet_frames;
        audio->add_endpoint(mic);
        std::vector<float> frames(48000 * c.channels);
        for (std::size_t i = 0; i < 48000; ++i) {
            const float v = static_cast<float>(i) / 65536.0f;
            frames[i * c.channels] = v;
            if (c.channels == 2) frames[i * 2 + 1] = v * 0.5f;
        }
        audio->set_source(id, platform::sim::samples_source(frames, c.channels));
        const double per_frame = (c.channels == 2 ? 0.75 : 1.0) / 65536.0;

        Run run;
        run.args.input_device = mic.name;
        auto output = rt::make_sample_ring(engine::kOutputRingSamples);
        auto taken = rt::make_sample_ring(engine::kAnalysisRingSamples);
        auto processed = rt::make_sample_ring(engine::kAnalysisRingSamples);
        run.args.output = std::move(output.producer);
        run.args.analysis_in = std::move(taken.producer);
        run.args.analysis_out = std::move(processed.producer);
        const bool up = start(run);
        std::vector<float> got, sink(engine::kAnalysisRingSamples);
        for (int step = 0; up && step < 50; ++step) {
            audio->advance(10ms);
            const std::size_t k = taken.consumer.pop(std::span<float>(sink));
            got.insert(got.end(), sink.begin(), sink.begin() + static_cast<std::ptrdiff_t>(k));
            processed.consumer.pop(std::span<float>(sink));
            output.consumer.pop(std::span<float>(sink));
        }
        finish(run);
        ASSERT_GE(got.size(), 30 * engine::ENGINE_BLOCK_FRAMES);
        const double first = got[0] / per_frame;
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], static_cast<float>((first + static_cast<double>(i)) * per_frame)) << "sample " << i;
    }
}

// A rack that delays the voice by its latency, as a plug-in host does.
class DelayRack : public engine::dsp::MicRackNode {
public:
    explicit DelayRack(std::size_t latency) : line_(latency, 0.0f) {}
    void process(std::span<float> block) noexcept override {
        for (float& v : block) {
            std::swap(v, line_[pos_]);
            pos_ = (pos_ + 1) % line_.size();
        }
    }

private:
    std::vector<float> line_;
    std::size_t pos_ = 0;
};

// The raw track is the raw microphone delayed by the chain's latency: with a rack of
// 980 ms, 1000 ms, one sample more, exactly the longest delay (1010 ms) and beyond it, the
// raw voice lines up with the processed voice to the sample up to the longest delay, and
// past it is early by exactly what is left over; it is the microphone's ramp without a
// step at any block. The chain's own stages are off, so the rack is all its latency.
TEST_F(CaptureLoop, TheRawVoiceIsDelayedByTheChainsLatencyUpToTheLongestDelay) {
    const std::size_t latencies[] = {47000, 48000, 48001, 48480, 60000, 120000};
    // Frame n of the microphone carries (n + 1) / 2^24, so each sample names its frame;
    // the device's time runs on from one case to the next.
    constexpr std::size_t kFrames = 48000 * 30;
    std::vector<float> ramp(kFrames);
    for (std::size_t n = 0; n < kFrames; ++n) ramp[n] = static_cast<float>(n + 1) / 16777216.0f;
    auto frame_of = [](float v) { return static_cast<std::int64_t>(std::lround(static_cast<double>(v) * 16777216.0)) - 1; };
    audio->set_source("{0.0.1.00000000}.{sim-usb-mic}", platform::sim::samples_source(ramp, 1));
    engine::RECORD_WANTS_RAW.store(true);
    for (const std::size_t latency : latencies) {
        SCOPED_TRACE(latency);
        engine::DspParams block{};
        auto& c = block.chain;
        c.denoise_on = c.hpf_on = c.gate_on = c.auto_gain = c.comp_on = c.deesser_on = c.limiter_on = false;
        // The rack's line makes up for the longest delay; the chain counts what it can.
        block.engine.latencies = {0, static_cast<std::uint32_t>(std::min<std::size_t>(latency, engine::kRawDelayMax))};
        Run run(block);
        auto tap = rt::make_spsc_ring<engine::EngineRecBlock>(64);
        run.args.rec_tap = std::move(tap.producer);
        run.args.racks[1] = std::make_unique<DelayRack>(latency);
        auto output = rt::make_sample_ring(engine::kOutputRingSamples);
        run.args.output = std::move(output.producer);
        const bool up = start(run);
        std::vector<float> processed, raw, sink(engine::kOutputRingSamples);
        engine::EngineRecBlock b;
        for (int step = 0; up && step < 330; ++step) {
            audio->advance(10ms);
            output.consumer.pop(std::span<float>(sink));
            while (tap.consumer.try_pop(b)) {
                processed.insert(processed.end(), b.planes.begin(), b.planes.begin() + 480);
                raw.insert(raw.end(), b.planes.begin() + 480, b.planes.begin() + 960);
            }
        }
        EXPECT_EQ(engine::MIC_STAGES_LATENCY_SAMPLES.load(), 0u);
        finish(run);
        EXPECT_EQ(engine::MIC_STAGES_LATENCY_SAMPLES.load(), 0u);
        ASSERT_GE(raw.size(), 300u * 480u);
        const std::size_t delay = std::min<std::size_t>(latency, engine::kRawDelayMax);
        std::size_t compared = 0;
        const std::int64_t first = frame_of(raw[delay]);  // the run's first frame
        for (std::size_t s = 0; s < raw.size(); ++s) {
            const std::int64_t r = frame_of(raw[s]);
            // The raw voice is the microphone from the run's first frame on, one frame a
            // sample, after `delay` samples of silence.
            if (s >= delay) ASSERT_EQ(r, first + static_cast<std::int64_t>(s - delay)) << "sample " << s;
            else ASSERT_EQ(raw[s], 0.0f) << "sample " << s;
            if (processed[s] == 0.0f) continue;
            // Processed frame n is heard with raw frame n + what was not made up for.
            ASSERT_EQ(r - frame_of(processed[s]), static_cast<std::int64_t>(latency - delay)) << "sample " << s;
            ++compared;
        }
        EXPECT_GE(compared, 33600u);
    }
    engine::RECORD_WANTS_RAW.store(false);
}

// Samples from the first frame a stream asks for on: each run hears them from the start.
class FromTheStart final : public platform::sim::SignalSource {
public:
    explicit FromTheStart(std::vector<float> s) : s_(std::move(s)) {}
    void fill(std::span<float> out, std::uint32_t channels, std::uint32_t, std::uint64_t pos) override {
        if (!origin_) origin_ = pos;
        for (std::size_t i = 0; i < out.size() / channels; ++i)
            for (std::uint32_t c = 0; c < channels; ++c) {
                const std::uint64_t f = pos - *origin_ + i;
                out[i * channels + c] = f < s_.size() ? s_[f] : 0.0f;
            }
    }

private:
    std::vector<float> s_;
    std::optional<std::uint64_t> origin_;
};

// A microphone that now and then sends samples that are not numbers (one NaN, a run of
// them, infinities of both signs, a whole block of them mixed) is heard as silence where
// the loop takes it in, each such sample counted. No path ever carries one, and every path
// has the voice again within a block of the burst's end: the virtual mic, a virtual mic on
// the raw voice, the recorder's processed and raw planes, and the monitor by each of its
// taps, with and without its effects. One such sample used to stay in the monitor's fast
// path and in its effects for the rest of the run, and the raw paths passed it on.
TEST_F(CaptureLoop, SamplesThatAreNotNumbersAreSilenceWhereTakenInAndEveryPathComesBack) {
    const struct {
        const char* what;
        std::uint8_t tap;  // sidetone: raw 1, processed 2, the fast path 3
        bool effects;      // monitor effects (reverb and echo) on that tap
    } cases[] = {
        {"the processed voice on the monitor", 2, false},
        {"the raw voice on the monitor", 1, false},
        {"the monitor's fast path", 3, false},
        {"monitor effects on the raw voice", 1, true},
        {"monitor effects on the fast path", 3, true},
    };
    constexpr std::size_t kFrames = 48000 * 4;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> mic(kFrames);
    for (std::size_t n = 0; n < kFrames; ++n)
        mic[n] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(n) / 48000.0));
    // Burst starts and lengths; the longest is a block.
    const std::array<std::pair<std::size_t, std::size_t>, 4> bursts{{{48000, 1}, {72000, 100}, {96000, 100}, {120100, 480}}};
    std::size_t bad = 0;
    for (const auto& [at, len] : bursts)
        for (std::size_t k = 0; k < len; ++k, ++bad) mic[at + k] = len == 100 && at == 96000 ? (k < 50 ? inf : -inf)
                                                                  : k % 3 == 0 ? nan : k % 3 == 1 ? inf : -inf;
    engine::RECORD_WANTS_RAW.store(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        audio->set_source("{0.0.1.00000000}.{sim-usb-mic}", std::make_shared<FromTheStart>(mic));
        engine::DspParams block{};
        block.chain.denoise_on = false;  // a tone is what a suppressor takes away
        block.sidetone.mode = c.tap;
        block.monitor.enabled = c.effects;
        block.monitor.reverb_on = block.monitor.delay_on = true;
        block.eq[0].enabled = true;
        block.eq[0].gain = 3.0f;
        Run run(block);
        auto buses = rt::make_triple_buffer<engine::VmixBuses>();
        engine::VmixBuses b{};
        b[1].voice_source = 3;  // the raw voice
        buses.writer.write(b);
        auto output = rt::make_sample_ring(engine::kOutputRingSamples);
        auto monitor = rt::make_sample_ring(engine::kOutputRingSamples);
        auto vmic = rt::make_sample_ring(engine::kVmicRingSamples);
        auto tap = rt::make_spsc_ring<engine::EngineRecBlock>(64);
        auto& a = run.args;
        a.output = std::move(output.producer);
        a.monitor = std::move(monitor.producer);
        a.vmics.push_back(engine::VmicRing{std::move(vmic.producer), 1, nullptr});
        a.vmix = std::make_unique<engine::VirtualMix>(std::move(buses.reader),
                                                      std::array<rt::SampleReader, engine::VMIX_APPS>{});
        a.rec_tap = std::move(tap.producer);
        const auto replaced_before = engine::dsp::MIC_SAMPLES_REPLACED.load();
        const bool up = start(run);
        struct Path {
            const char* what;
            std::vector<float> heard;
        } paths[] = {{"virtual mic"}, {"raw-voice virtual mic"}, {"monitor"}, {"recorded voice"}, {"recorded raw voice"}};
        std::vector<float> sink(engine::kVmicRingSamples);
        auto take = [&](rt::SampleReader& r, std::vector<float>& to, std::size_t stride) {
            const std::size_t n = r.pop(std::span<float>(sink));
            for (std::size_t i = 0; i < n; i += stride) to.push_back(sink[i]);
        };
        engine::EngineRecBlock rb;
        for (int step = 0; up && step < 400; ++step) {
            audio->advance(10ms);
            take(output.consumer, paths[0].heard, 1);
            take(vmic.consumer, paths[1].heard, 2);  // the left side of the stereo mix
            take(monitor.consumer, paths[2].heard, 1);
            while (tap.consumer.try_pop(rb)) {
                paths[3].heard.insert(paths[3].heard.end(), rb.planes.begin(), rb.planes.begin() + 480);
                paths[4].heard.insert(paths[4].heard.end(), rb.planes.begin() + 480, rb.planes.begin() + 960);
            }
        }
        finish(run);
        EXPECT_EQ(engine::dsp::MIC_SAMPLES_REPLACED.load() - replaced_before, bad);
        for (const auto& path : paths) {
            SCOPED_TRACE(path.what);
            ASSERT_GE(path.heard.size(), kFrames - 4800);
            std::size_t broken = 0, run_len = 0, longest = 0;
            // From half a second in (the chain's gain has settled) to the tone's end.
            for (std::size_t i = 24000; i < kFrames - 4800; ++i) {
                const float v = path.heard[i];
                if (!std::isfinite(v)) ++broken;
                run_len = std::isfinite(v) && std::fabs(v) < 1e-3f ? run_len + 1 : 0;
                longest = std::max(longest, run_len);
            }
            EXPECT_EQ(broken, 0u) << "samples that are not numbers";
            EXPECT_LE(longest, 2u * 480u) << "samples of silence in a row";
        }
    }
    engine::RECORD_WANTS_RAW.store(false);
}

}  // namespace
}  // namespace bnk::test

// The speakers chain's threads on the simulated machine: what an application plays into
// the source endpoint comes out of the listening device processed; the clock stream keeps
// an idle source ticking; silent packets, bursts, lost devices and bad device choices.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <future>
#include <thread>

#include "alloc_counter.hpp"
#include "engine/glitch_log.hpp"
#include "engine/output/cells.hpp"
#include "engine/output/rt_params.hpp"
#include "engine/output/run.hpp"
#include "platform_audio/sim_fixture.hpp"

namespace bnk::engine::output {
namespace {

using namespace std::chrono_literals;
namespace sim = platform::sim;

constexpr const char* kSource = "Brannock Speakers (Brannock Virtual Audio)";
constexpr const char* kSourceId = "{0.0.0.00000000}.{sim-brannock-speakers}";
constexpr const char* kOutput = "Headphones (Sim Headset)";
constexpr const char* kOutputId = "{0.0.0.00000000}.{sim-headset}";

float peak_of(const std::vector<float>& v, std::size_t from, std::size_t to) {
    float p = 0.0f;
    for (std::size_t i = from; i < std::min(to, v.size()); ++i) p = std::max(p, std::fabs(v[i]));
    return p;
}

std::optional<std::size_t> first_above(const std::vector<float>& v, float level) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (std::fabs(v[i]) > level) return i;
    return std::nullopt;
}

class SpeakersChain : public test::SimAudioTest {
protected:
    void SetUp() override {
        SimAudioTest::SetUp();
        // The chain's cells are process-wide and each case has a clock of its own from
        // zero: a stamp an earlier case left would pass for this chain's.
        speakers_heartbeat = 0;
        speakers_duck_db = 0.0f;
        applied_speakers_duck_db = 0.0f;
        sim::add_standard_endpoints(*audio);
        audio->add_process(500, "C:\\Program Files\\Player\\player.exe");
    }
    void TearDown() override {
        stop();
        SimAudioTest::TearDown();
    }

    // Runs `f` on another thread while device time moves (threads need periods to open
    // and close their streams).
    template <class F>
    void while_time_moves(F&& f) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            f();
            done = true;
        });
        while (!done) {
            std::this_thread::sleep_for(1ms);
            audio->advance(10ms);
        }
        t.join();
    }
    Result<std::unique_ptr<OutputRun>> start(OutputRtParams first, std::string source = kSource,
                                              std::string output = kOutput) {
        OutputRunSetup s;
        s.source = std::move(source);
        s.output = std::move(output);
        s.first = first;
        Result<std::unique_ptr<OutputRun>> r = fail("not started");
        while_time_moves([&] { r = OutputRun::start(audio, std::move(s)); });
        return r;
    }
    void start_ok(OutputRtParams first = {}) {
        auto r = start(first);
        ASSERT_TRUE(r) << r.error();
        run = std::move(*r);
    }
    void stop() {
        if (run) while_time_moves([&] { run->stop(); });
    }
    // A moment of real time per block, so the chain's threads keep pace with the device
    // on a loaded machine.
    void run_for(std::chrono::milliseconds d) {
        for (auto t = 0ms; t < d; t += 10ms) {
            audio->advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
    }
    // Stereo frames of the listening device: the left channel.
    std::vector<float> heard() const {
        const auto all = audio->rendered(kOutputId);
        std::vector<float> left(all.size() / 2);
        for (std::size_t i = 0; i < left.size(); ++i) left[i] = all[2 * i];
        return left;
    }

    std::unique_ptr<OutputRun> run;
};

TEST_F(SpeakersChain, AToneComesOutProcessedAndFollowsNewBlocks) {
    OutputParams params;
    params.chain.trimDb = -6.0f;
    const auto underruns = glitch::glitch_count(kGlitchOutput, glitch::kUnderrun);
    start_ok(build_output_rt_params(params, false, 0.0f));
    EXPECT_GT(run->render_report().buffer_ms, 0.0f);
    EXPECT_EQ(run->source_report().capturePeriodMs, 10.0f);
    EXPECT_EQ(run->source_report().chainLatencyMs, 0.0f);

    audio->play(500, sim::sine_source(1000.0, 0.5f), std::string(kSourceId));
    run_for(600ms);
    auto out = heard();
    const auto played = audio->rendered(kSourceId);
    const auto onset_in = first_above(played, 0.1f);
    const auto onset_out = first_above(out, 0.05f);
    ASSERT_TRUE(onset_in && onset_out);
    const auto latency = static_cast<double>(*onset_out) - static_cast<double>(*onset_in / 2);
    EXPECT_GE(latency, 0.0);
    EXPECT_LT(latency, 4800.0) << "more than 100 ms from the source to the listening device";
    EXPECT_NEAR(peak_of(out, out.size() - 9600, out.size()), 0.5f * 0.501f, 0.01f);

    // A new block reaches the running chain: trim back to 0 dB, limiter on at -12 dB.
    params.chain.trimDb = 0.0f;
    params.chain.limiter = {true, -12.0f, 50.0f};
    run->params().write(build_output_rt_params(params, false, 0.0f));
    run_for(300ms);
    out = heard();
    EXPECT_NEAR(peak_of(out, out.size() - 4800, out.size()), 0.995f * 0.2512f, 0.01f);
    EXPECT_TRUE(run->live());
    // The source's clock stream and the listening device tick at the same device instants
    // and either thread may run first in a tick: one where the device reads before the
    // first block of that tick was pushed plays a block of silence. It happens at most
    // once (the ring then holds a block whichever thread goes first); dropouts that
    // repeat would count one a tick.
    EXPECT_LE(run->objects().xruns(), 1u);
    EXPECT_EQ(glitch::glitch_count(kGlitchOutput, glitch::kUnderrun) - underruns, run->objects().xruns())
        << "a dropout other than that tick's";
    EXPECT_GT(speakers_heartbeat.load(), 0u);

    // Stopping ends both threads without an error.
    stop();
    EXPECT_FALSE(run->objects().error());
    EXPECT_EQ(audio->running_streams(kSourceId), 0u);
    EXPECT_EQ(audio->running_streams(kOutputId), 0u);
}

TEST_F(SpeakersChain, AnIdleSourceStillTicksThroughTheClockStream) {
    start_ok();
    EXPECT_EQ(audio->running_streams(kSourceId), 2u);  // the loopback and the silent clock
    // A block made after this point stamps a later time than now.
    const std::uint64_t before = process_stamp_ms();
    const auto underruns = glitch::glitch_count(kGlitchOutput, glitch::kUnderrun);
    run_for(1000ms);
    EXPECT_GT(speakers_heartbeat.load(), before);
    // Blocks of silence flow all the way: about a hundred meter frames and no steady
    // dropouts (a loaded machine may starve the chain's thread for a block or two; a
    // clock stream that stopped would drop nearly every one).
    ASSERT_TRUE(run->meters().update());
    EXPECT_GE(run->meters().front().seq, 90u);
    EXPECT_EQ(run->meters().front().peakIn, -200.0f);
    EXPECT_LE(glitch::glitch_count(kGlitchOutput, glitch::kUnderrun) - underruns, 2u);
    EXPECT_LE(run->objects().xruns(), 2u);
    EXPECT_EQ(peak_of(heard(), 0, SIZE_MAX), 0.0f);
}

TEST_F(SpeakersChain, BypassSilentPacketsAndTheDuck) {
    OutputRtParams p;
    p.bypass = true;
    p.trimDb = -20.0f;  // ignored while bypassed
    start_ok(p);
    audio->play(500, sim::constant_source({0.5f, 0.25f}), std::string(kSourceId));
    run_for(400ms);
    auto out = heard();
    EXPECT_FLOAT_EQ(out.back(), 0.5f);
    ASSERT_TRUE(run->meters().update());
    EXPECT_EQ(run->meters().front().peakOut, run->meters().front().peakIn);
    EXPECT_EQ(run->meters().front().totalUs, 0u);

    // Five silent packets give five blocks of zeros.
    audio->flag_next_packets(kSourceId, 5, platform::packet_flags::Silent);
    run_for(300ms);
    out = heard();
    const auto tone = first_above(out, 0.4f);
    ASSERT_TRUE(tone);
    std::size_t longest = 0, current = 0;
    for (std::size_t i = *tone; i < out.size(); ++i) {
        current = out[i] == 0.0f ? current + 1 : 0;
        longest = std::max(longest, current);
    }
    EXPECT_GE(longest, 5u * 480u);
    EXPECT_LT(longest, 10u * 480u);

    // The mixer's duck applies to a bypassed block too, after the meters.
    speakers_duck_db = 6.0f;
    run_for(200ms);
    speakers_duck_db = 0.0f;
    out = heard();
    EXPECT_NEAR(out.back(), 0.5f * 0.501f, 1e-3f);
    EXPECT_NEAR(applied_speakers_duck_db.load(), 6.0f, 1e-4f);
    EXPECT_NEAR(run->meters().read().peakOut, 20.0f * std::log10(0.5f), 1e-3f);
}

TEST_F(SpeakersChain, TheSourceThreadDoesNotAllocate) {
    OutputParams params;
    params.chain.eq.enabled = true;
    for (auto& b : params.chain.eq.bands) b.enabled = true;
    params.chain.footsteps.enabled = params.chain.clarity.enabled = params.chain.stereo.enabled = true;
    params.chain.leveler.enabled = params.chain.limiter.enabled = params.unmask.enabled = true;
    start_ok(build_output_rt_params(params, true, 1.0f));
    audio->play(500, sim::sine_source(440.0, 0.5f), std::string(kSourceId));
    run_for(100ms);
    alloc_count::start_counting(&on_output_audio_thread);
    run_for(500ms);
    params.chain.trimDb = -3.0f;
    run->params().write(build_output_rt_params(params, true, 1.0f));
    run_for(100ms);
    alloc_count::stop_counting();
    EXPECT_EQ(alloc_count::allocations(), 0u);
    EXPECT_TRUE(run->live());
}

TEST_F(SpeakersChain, ALostSourceStopsTickingAndEndsTheRun) {
    start_ok();
    run_for(200ms);
    audio->unplug(kSourceId);
    run_for(3500ms);
    EXPECT_FALSE(run->live());
    EXPECT_EQ(run->objects().error(),
              std::string("The source device \"") + kSource + "\" stopped ticking (unplugged?)");
    EXPECT_TRUE(run->objects().stopping());
    EXPECT_EQ(audio->running_streams(kOutputId), 0u);  // the render thread ended with it
}

TEST_F(SpeakersChain, ALostOutputStopsAcceptingAudio) {
    start_ok();
    run_for(200ms);
    audio->unplug(kOutputId);
    run_for(3500ms);
    EXPECT_EQ(run->objects().error(),
              std::string("The output device \"") + kOutput + "\" stopped accepting audio (unplugged?)");
}

TEST_F(SpeakersChain, BadDeviceChoicesFailWithTheirTexts) {
    const std::string feedback = "The output cannot be the source device itself (that would be a feedback loop)";
    struct Case {
        std::string source, output, error;
    } cases[] = {
        {"Nope", kOutput, "Audio device \"Nope\" was not found. Is it connected and enabled?"},
        {kSource, "Gone", "Audio device \"Gone\" was not found. Is it connected and enabled?"},
        {kSource, kSource, feedback},
        {kSourceId, kSource, feedback},  // one endpoint under two names
        {"Microphone (USB Audio Device)", kOutput,
         "Audio device \"Microphone (USB Audio Device)\" was not found. Is it connected and enabled?"},
    };
    for (const auto& c : cases) {
        auto r = start({}, c.source, c.output);
        ASSERT_FALSE(r) << c.source << " -> " << c.output;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(audio->running_streams(kOutputId), 0u);

    // A device at 44.1 kHz that refuses conversion.
    auto odd = sim::SimEndpointSetup::speakers("{0.0.0.00000000}.{sim-odd}", "Odd (Sim)");
    odd.mix_format = platform::WaveFormat::extensible(2, 44100, 32, 32, 0x3, true);
    odd.converts = false;
    audio->add_endpoint(odd);
    auto r = start({}, kSource, "Odd (Sim)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The device runs at 44100 Hz and the sound system refused to convert it to 48 kHz");
}

TEST_F(SpeakersChain, ABurstIsTrimmedToTwentyMilliseconds) {
    auto ring = rt::make_sample_ring(kRenderRingSamples);
    auto objects = OutputRunObjects::make();
    std::promise<Result<RenderReady>> opened;
    RenderThreadArgs a;
    a.endpoint = kOutput;
    a.ring = std::move(ring.consumer);
    a.run = objects;
    a.report = [&](Result<RenderReady> r) { opened.set_value(std::move(r)); };
    std::thread t([&] { output_render_thread(*audio, std::move(a)); });
    auto ready = opened.get_future().get();
    ASSERT_TRUE(ready) << ready.error();
    run_for(400ms);  // warmed up; never fed, so no underrun counts
    EXPECT_EQ(objects.xruns(), 0u);
    const auto overflows = glitch::glitch_count(kGlitchOutput, glitch::kOverflow);

    std::vector<float> burst(2 * 2400, 0.25f);  // 50 ms
    ASSERT_EQ(ring.producer.push(burst), burst.size());
    run_for(10ms);
    EXPECT_EQ(objects.xruns(), 1u);
    EXPECT_EQ(glitch::glitch_count(kGlitchOutput, glitch::kOverflow), overflows + 1);
    // Once the kept 20 ms have played the ring runs dry: each period is an underrun now.
    const auto underruns = glitch::glitch_count(kGlitchOutput, glitch::kUnderrun);
    run_for(200ms);
    EXPECT_GT(glitch::glitch_count(kGlitchOutput, glitch::kUnderrun), underruns);
    EXPECT_EQ(glitch::glitch_count(kGlitchOutput, glitch::kOverflow), overflows + 1);
    const auto out = heard();
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.25f), 960);  // 20 ms were kept
    objects.fault.stop->store(true);
    while_time_moves([&] { t.join(); });
    EXPECT_FALSE(objects.error());
}

}  // namespace
}  // namespace bnk::engine::output

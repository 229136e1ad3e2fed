// The virtual microphones: the audio thread's per-block mix of the three buses with
// eight application sources while the control side keeps publishing new bus settings
// (target: under 50 µs a block, no allocation), and an engine start's plan while a
// reconcile pass waits one second for a capture to open (target: the start is held up
// by under 100 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "engine/engine.hpp"
#include "engine/rectap.hpp"
#include "engine/vmix.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "routing/mod.hpp"
#include "vmics/mod.hpp"

namespace {
using namespace bnk;
using Clock = std::chrono::steady_clock;

void BM_VmixBlockWhilePlansChange(benchmark::State& state) {
    auto tb = rt::make_triple_buffer<engine::VmixBuses>(vmics::start_vmix_settings());
    std::array<rt::SampleReader, engine::VMIX_APPS> readers;
    std::vector<rt::SampleWriter> writers;
    for (std::size_t i = 0; i < engine::VMIX_APPS; ++i) {
        // The ring is split: the producer stays here to play the captures, and the consumer goes
        // to the mix. 192000 samples are 200 pushes of 960.
        auto r = rt::make_sample_ring(192000);
        writers.push_back(std::move(r.producer));
        readers[i] = std::move(r.consumer);
    }
    engine::VirtualMix mix(std::move(tb.reader), readers);
    std::vector<float> feed(960);
    for (std::size_t i = 0; i < feed.size(); ++i) feed[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    std::vector<float> voice(480, 0.2f), sb(480, 0.05f), main_out(480), stereo(960);
    engine::VmixSources sources;
    std::array<engine::VmixBuses, 2> plans{};
    // The two plans differ only in the voice gain, 0.8 against 0.9, so each publication really
    // changes the settings.
    for (std::size_t p = 0; p < plans.size(); ++p) {
        plans[p] = vmics::start_vmix_settings();
        for (auto& b : plans[p]) {
            b.enabled = true;
            b.voice_source = 1;
            b.voice_gain = 0.8f + 0.1f * static_cast<float>(p);
            for (auto& g : b.app_gains) g = 0.5f;
        }
    }
    double seconds = 0.0;
    std::uint64_t blocks = 0, allocs = 0;
    for (auto _ : state) {
        for (auto& w : writers) w.push(std::span<const float>(feed));  // the captures
        // Publishes on every fourth block, plans in turn: block 0 sends plan 0, block 4 plan 1,
        // block 8 plan 0 again. This and the pushes stand before the counter and the clock start,
        // so the control side's work is charged to neither.
        if (blocks % 4 == 0) tb.writer.write(plans[(blocks / 4) % 2]);  // the reconciler
        alloc_count::start_counting();
        const auto t0 = Clock::now();
        // New settings are taken over before any audio is pulled, so the whole block is mixed with
        // one set of buses.
        mix.update_buses();
        mix.pull_apps();
        // Emptied for each block because the loop below writes an entry only for applications with
        // audio; one that fell silent would otherwise keep its entry from an earlier block.
        sources.clear();
        sources.entries[engine::vmix_src::kProcessed] = voice;
        sources.entries[engine::vmix_src::kSoundboard] = sb;
        for (std::size_t i = 0; i < engine::VMIX_APPS; ++i)
            if (mix.has_audio(i)) sources.entries[engine::vmix_src::kApps + i] = mix.app_block(i);
        // Bus 0 is mixed as mono, 480 samples, and the others as stereo, 960 samples for the same
        // 480 frames. The stereo buses share one buffer, as only the peaks are used afterwards.
        float peak = engine::mix_bus(mix.buses()[0], sources, main_out.data(), 480, 1);
        for (std::size_t b = 1; b < engine::VMIX_BUSES; ++b)
            peak += engine::mix_bus(mix.buses()[b], sources, stereo.data(), 960, 2);
        benchmark::DoNotOptimize(peak);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        alloc_count::stop_counting();
        allocs += alloc_count::allocations();
        ++blocks;
    }
    state.counters["us_per_block"] = 1e6 * seconds / static_cast<double>(blocks);
    // The total over all blocks, not an average like the time above, so a single allocation in a
    // long run still shows.
    state.counters["allocs"] = static_cast<double>(allocs);
}
BENCHMARK(BM_VmixBlockWhilePlansChange);

// A capture that takes a second to open.
class SlowCapture final : public engine::LoopbackCapture {
public:
    // The ring stays empty: reader() gives out only the consumer, and nothing here pushes. The
    // second's delay lies in the start_capture function below, not in this class.
    SlowCapture() : ends_(rt::make_sample_ring(1920)) {}
    rt::SampleReader& reader() override { return ends_.consumer; }
    void stop() override {}

private:
    rt::SpscEnds<float> ends_;
};

void BM_EngineStartDuringSlowCaptureOpen(benchmark::State& state) {
    auto platform = std::make_shared<platform::sim::SimPlatform>(false);
    platform::sim::add_standard_endpoints(platform->sim_audio());
    // The executable's name is what set_vmic_app is given below, so the main microphone has a
    // running, playing application to capture.
    platform->sim_audio().add_process(4100, "C:\\Games\\game.exe");
    platform->sim_audio().play(4100, platform::sim::sine_source(440.0, 0.2), std::nullopt, {}, platform::Flow::Render);
    auto engine = engine::EngineShared::create(platform, engine::EngineParams{});
    auto routing = std::make_shared<routing::RoutingState>(platform, std::nullopt, std::vector<routing::AppRule>{});
    auto s = vmics::vmics_load_state(engine, routing, std::nullopt);
    s->start_capture = [](std::uint32_t, const std::string&) -> Result<std::shared_ptr<engine::LoopbackCapture>> {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return std::shared_ptr<engine::LoopbackCapture>(std::make_shared<SlowCapture>());
    };
    (void)vmics::set_vmic_app(*s, "main", "game.exe", true, {});
    vmics::vmics_refresh(*s);
    vmics::VmicsEngineHook hook(s);
    double worst_ms = 0.0;
    for (auto _ : state) {
        (void)hook.plan("");  // a running engine, so the pass wants a capture
        // The async policy puts the pass on a thread of its own at once; a deferred one would not
        // run until wait().
        auto pass = std::async(std::launch::async, [&] { vmics::vmics_reconcile(*s); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the capture is opening
        // The pass has about 900 ms of its one-second open left here. A plan that had to wait for
        // it would take about that long, well clear of the 100 ms target.
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(hook.plan(""));  // the engine starts meanwhile
        worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // The pass has to end before stopped() is called, so the two never overlap and the next
        // iteration begins with no pass under way.
        pass.wait();
        hook.stopped();
    }
    // The figure to read. The benchmark's own time per iteration also holds the sleep and the slow
    // open, so it is over a second whatever the plan costs.
    state.counters["start_delay_ms"] = worst_ms;
}
BENCHMARK(BM_EngineStartDuringSlowCaptureOpen)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

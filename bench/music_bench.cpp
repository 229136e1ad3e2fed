// The music analyser on 60 s of stereo music (target: over 100 x real time, no
// allocations in push); one pass of the music bus while it captures 20 ms of music
// (target: under 200 µs, 1 % of a core at 50 passes a second); the chop pad's first note
// render (under 100 ms) and its cache hit (under 1 ms).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "alloc_counter.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "looper/chop.hpp"
#include "musicbus/analyser.hpp"
#include "musicbus/bus.hpp"
#include "platform/sim/sim_platform.hpp"
#include "soundboard/decode.hpp"

namespace {

// A minor triad under a 120 bpm click: key and tempo both have work to do.
std::vector<float> music(double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * 48000.0);
    // Interleaved stereo, two floats per frame, so 60 s comes to 5,760,000 floats.
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        double s = 0.0;
        for (double hz : {220.0, 261.63, 329.63}) s += 0.15 * std::sin(2.0 * std::numbers::pi * hz * t);
        // Time since the last beat: 0.5 s between clicks gives 120 a minute. At t = 1.01, `into`
        // is 0.01, so the click still sounds, decayed to exp(-2), about 0.14 of its start. From 20
        // ms on only the chord is left.
        const double into = std::fmod(t, 0.5);
        if (into < 0.02) s += 0.5 * std::exp(-into * 200.0) * std::sin(2.0 * std::numbers::pi * 1800.0 * t);
        out[2 * i] = out[2 * i + 1] = static_cast<float>(s);
    }
    return out;
}

void analyser_push(benchmark::State& state) {
    const auto input = music(60.0);
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        // A new analyser each round, so no key or tempo state carries over. Building it falls
        // inside the timed loop but before the allocation count starts.
        bnk::musicbus::MusicAnalyser a;
        bnk::alloc_count::start_counting();
        // 9600 floats are 4800 stereo frames, or 100 ms, which makes 600 pushes for the whole
        // input. The min shortens the last piece when the length is no multiple of 9600.
        for (std::size_t at = 0; at < input.size(); at += 9600)
            a.push(std::span<const float>(input).subspan(at, std::min<std::size_t>(9600, input.size() - at)));
        bnk::alloc_count::stop_counting();
        allocations += bnk::alloc_count::allocations();
        benchmark::DoNotOptimize(a.key());
    }
    // Seconds of music analysed per second of work.
    state.counters["realtime_x"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    // A total over all iterations, not a figure per run.
    state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(analyser_push)->Unit(benchmark::kMillisecond)->UseRealTime();

void bus_pass(benchmark::State& state) {
    using namespace std::chrono_literals;
    namespace sim = bnk::platform::sim;
    auto platform = std::make_shared<sim::SimPlatform>(true);
    sim::add_standard_endpoints(platform->sim_audio());
    // The clock is process-wide, so the previous one is kept and put back at the end.
    const auto saved = bnk::platform::clock_ptr();
    // The aliasing shared_ptr points at the clock but owns the platform, which keeps the clock's
    // memory alive for as long as it is installed.
    bnk::platform::set_clock(std::shared_ptr<bnk::platform::Clock>(platform, platform->sim_clock()));
    {
        // The inner scope destroys the worker, bus and engine before the saved clock returns, so
        // they never see time jump from simulated to real.
        auto engine = bnk::engine::EngineShared::create(platform, bnk::engine::EngineParams{});
        (void)bnk::engine::set_engine_param(*engine, "music.analyser.enabled", true, true);
        platform->sim_audio().add_process(100, "C:\\Apps\\player.exe");
        platform->sim_audio().play(100, sim::samples_source(music(4.0), 2, true), "{0.0.0.00000000}.{sim-speakers}");
        auto bus = std::make_shared<bnk::musicbus::MusicBus>(engine);
        bnk::musicbus::BusWorker worker(bus, nullptr);
        for (auto _ : state) {
            // Advancing the simulated devices is kept out of the figure; only the pass over the
            // new 20 ms is timed.
            state.PauseTiming();
            platform->sim_audio().advance(20ms);
            state.ResumeTiming();
            benchmark::DoNotOptimize(worker.pass());
        }
    }
    bnk::platform::set_clock(saved);
}
BENCHMARK(bus_pass)->Unit(benchmark::kMicrosecond)->Iterations(1000);

void chop_first_note(benchmark::State& state) {
    std::vector<float> phrase(96000);
    for (std::size_t i = 0; i < phrase.size(); ++i)
        phrase[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(i) / 48000.0));
    const bool formant = state.range(0) != 0;
    for (auto _ : state) {
        const auto target = bnk::looper::chop_target(62.3f, 0, "major", 4);
        // Converts a shift in semitones to a frequency ratio: 12 gives 2.0, -12 gives 0.5.
        auto out = bnk::looper::render_chop(phrase, std::pow(2.0, target.shift / 12.0), formant);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(chop_first_note)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void chop_cache_hit(benchmark::State& state) {
    bnk::looper::ChopRenderCache cache;
    // The 36 keys differ only in the third field, and the lookup below uses 7, one of them. The
    // clips are empty because only the lookup is timed.
    for (std::int32_t d = -14; d <= 21; ++d)
        cache.insert({"major", 3, d, 0, false}, std::make_shared<const bnk::soundboard::DecodedClip>());
    for (auto _ : state) benchmark::DoNotOptimize(cache.find({"major", 3, 7, 0, false}));
}
BENCHMARK(chop_cache_hit);

}  // namespace

BENCHMARK_MAIN();

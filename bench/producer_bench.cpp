// The producer's hot spots: the status built and written (what every "producer:state"
// costs; target well under 1 ms) and a slow-loop tick that makes no call (target under
// 1 ms), both over a full telemetry window and action list; the analysis of a whole
// calibration run (target under 50 ms); the fast loop over ten minutes of meter frames
// (p99 per frame, frames that missed their slot); the change check; and the status emit
// under 100 engine events a second (at most 4 a second, the lock time of each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "engine/params/params.hpp"
#include "producer/calibration/calibration.hpp"
#include "producer/producer.hpp"
#include "producer/fast_loop.hpp"
#include "producer/prompt.hpp"
#include "producer/slow_loop.hpp"
#include "platform/clock.hpp"
#include "platform/sim/sim_clock.hpp"
#include "shell/app.hpp"

namespace {

namespace producer = bnk::producer;

std::shared_ptr<producer::Producer> full_producer() {
    ::unsetenv("ANTHROPIC_API_KEY");
    auto p = std::make_shared<producer::Producer>(producer::ProducerDeps{});
    std::lock_guard g(p->lock);
    for (std::uint64_t t = 1; t <= 180; ++t) {
        producer::TelemetrySample s;
        s.t = t;
        s.speechFraction = 0.5f;
        s.lufsShort = -18.0f;
        p->telemetry.push_back(s);
    }
    for (std::uint64_t i = 1; i <= 500; ++i) {
        producer::ProducerAction a;
        a.id = i;
        a.param = "gate.threshold";
        a.from = -50.0;
        a.to = -52.0;
        p->actions.push_back(a);
    }
    return p;
}

void BM_StatusBuildAndWrite(benchmark::State& state) {
    auto p = full_producer();
    for (auto _ : state) benchmark::DoNotOptimize(p->build_status().dump());
    state.counters["budget_ms"] = 1.0;
}
BENCHMARK(BM_StatusBuildAndWrite)->Unit(benchmark::kMicrosecond);

void BM_SlowTickWithoutCall(benchmark::State& state) {
    auto p = full_producer();
    producer::SlowLoopMemory mem;
    for (auto _ : state) producer::slow_tick(*p, mem);
    state.counters["budget_ms"] = 1.0;
}
BENCHMARK(BM_SlowTickWithoutCall)->Unit(benchmark::kMicrosecond);

// A full run: 6 s of silence, 21 s of passage and 20 s after the clap, at 20 snapshots a second.
void BM_CalibrationAnalysis(benchmark::State& state) {
    auto make = [](std::size_t n, float rms, bool speech) {
        std::vector<producer::CalibrationFrame> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            out[i].rmsIn = rms - static_cast<float>(i % 17);
            out[i].peakIn = out[i].rmsIn + 10.0f;
            out[i].speechActive = speech;
            out[i].bandLevels.bands.assign(producer::kBands, -50.0f - static_cast<float>(i % 7));
        }
        return out;
    };
    const auto silence = make(120, -70.0f, false), passage = make(420, -22.0f, true), clap = make(400, -15.0f, false);
    const bnk::engine::EngineParams params;
    const producer::ProducerSettings settings;
    for (auto _ : state)
        benchmark::DoNotOptimize(producer::analyse_calibration(silence, passage, clap, params, {true, 10}, settings));
    state.counters["budget_ms"] = 50.0;
}
BENCHMARK(BM_CalibrationAnalysis)->Unit(benchmark::kMicrosecond);

using Steady = std::chrono::steady_clock;

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Ten minutes of the meters' frames (20 a second) through what the fast loop does with
// each: the frame into the live state, and a rules pass every 100 ms. A frame "drops"
// when its work takes longer than its 50 ms slot.
void BM_FastLoopTenMinutesOfFrames(benchmark::State& state) {
    constexpr int kFrames = 10 * 60 * 20;
    auto p = full_producer();
    const bnk::engine::EngineParams params;
    std::vector<double> us;
    std::uint64_t dropped = 0;
    for (auto _ : state) {
        producer::FastRules rules;
        us.clear();
        dropped = 0;
        for (int i = 0; i < kFrames; ++i) {
            bnk::engine::Meters m;
            const bool speech = (i / 40) % 3 != 0;  // two seconds of talk, one of pause
            m.speechActive = speech;
            m.speechRmsDb = speech ? -20.0f - static_cast<float>(i % 7) : -100.0f;
            m.noiseFloorDb = -58.0f + static_cast<float>(i % 11) * 0.3f;
            m.peakIn = speech ? -8.0f : -50.0f;
            m.sibilance = speech ? 0.2f + static_cast<float>(i % 5) * 0.05f : 0.0f;
            m.proximityDb = static_cast<float>(i % 9) - 4.0f;
            m.spectrum.assign(64, -60.0f);
            const auto t0 = Steady::now();
            producer::handle_meter_frame(*p, m);
            if (i % 2 == 0) {
                producer::FastPassInput in;
                in.meters = &m;
                in.params = &params;
                benchmark::DoNotOptimize(rules.pass(in, std::chrono::milliseconds(50) * i));
            }
            const double took = std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
            us.push_back(took);
            if (took > 50'000.0) ++dropped;
        }
    }
    state.counters["frames"] = kFrames;
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["max_us"] = percentile(us, 1.0);
    state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_FastLoopTenMinutesOfFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

// The check every proposed change passes (catalogue row, range, the value's kind).
void BM_ValidateProducerChange(benchmark::State& state) {
    const std::vector<std::string> curves;
    const std::pair<const char*, double> changes[] = {
        {"gate.threshold", -52.0}, {"denoise.strength", 0.6}, {"deesser.threshold", -30.0}, {"highpass.frequency", 90.0}};
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [path, to] = changes[i++ % 4];
        benchmark::DoNotOptimize(producer::validate_producer_change(path, nlohmann::json(to - 1.0), nlohmann::json(to), curves));
    }
}
BENCHMARK(BM_ValidateProducerChange)->Unit(benchmark::kNanosecond);

// 100 engine events a second for 10 s of device time, as the engine sends "engine:params"
// and "engine:status" to the producer: how many states it publishes a second, and how
// long each holds the producer lock (the status built under it).
void BM_StatusEmitUnderEngineEvents(benchmark::State& state) {
    auto clock = std::make_shared<bnk::platform::sim::SimClock>();
    auto saved = bnk::platform::clock_ptr();
    bnk::platform::set_clock(clock);
    auto app = std::make_shared<bnk::shell::App>();
    auto p = full_producer();
    p->set_app(app);
    std::uint64_t emitted = 0;
    std::vector<double> lock_us;
    app->listen("producer:state", [&](std::string_view, const std::string&) { ++emitted; });
    for (auto _ : state) {
        emitted = 0;
        lock_us.clear();
        for (int i = 0; i < 1000; ++i) {
            clock->advance(std::chrono::milliseconds(10));
            p->emit_state_coalesced();
            if (i % 100 == 99) p->flush_coalesced_state();  // the slow loop's second
        }
        for (int i = 0; i < 200; ++i) {
            const auto t0 = Steady::now();
            benchmark::DoNotOptimize(p->build_status());
            lock_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        }
    }
    state.counters["events_per_s"] = 100;
    state.counters["emits_per_s"] = static_cast<double>(emitted) / 10.0;
    state.counters["budget_emits_per_s"] = 4;
    state.counters["lock_p50_us"] = percentile(lock_us, 0.5);
    state.counters["lock_max_us"] = percentile(lock_us, 1.0);
    bnk::platform::set_clock(saved);
}
BENCHMARK(BM_StatusEmitUnderEngineEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

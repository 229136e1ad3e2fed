// The glitch log's writer as the audio threads call it (four writers at once; target
// under 100 ns a call and no allocation), and one doctor tick over a full hour's
// timeline (target under 1 ms).
#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "doctor/state.hpp"
#include "engine/glitch_log.hpp"
#include "platform/sim/sim_clock.hpp"

namespace {

namespace glitch = bnk::engine::glitch;

void BM_RecordGlitch(benchmark::State& state) {
    if (state.thread_index() == 0) bnk::alloc_count::start_counting();
    const auto source = static_cast<std::uint8_t>(state.thread_index() % glitch::kSources);
    for (auto _ : state) glitch::record_glitch(source, 1);
    if (state.thread_index() == 0) {
        bnk::alloc_count::stop_counting();
        state.counters["allocations"] = static_cast<double>(bnk::alloc_count::allocations());
    }
}
BENCHMARK(BM_RecordGlitch)->Threads(4)->UseRealTime();

void BM_DoctorTickFullTimeline(benchmark::State& state) {
    bnk::platform::sim::SimClock clock;
    bnk::doctor::DoctorLinks links;
    links.engine = [] {
        bnk::doctor::EngineView v;
        v.running = true;
        v.safetyMs = 40;
        return v;
    };
    links.slow_meters = [] { return false; };
    auto d = std::make_shared<bnk::doctor::DoctorState>(clock, links, nullptr);
    // An hour of buckets, each with glitches, and a full list of the latest.
    const std::uint64_t now = d->now_ms();
    {
        std::lock_guard g(d->m);
        for (std::uint64_t i = 0; i < 241; ++i)
            d->live.timeline.push_back({(now / 15'000 - 240 + i) * 15, 3});
        for (int i = 0; i < 50; ++i) d->live.recent.push_back({now, 1, 1});
    }
    std::optional<bnk::platform::SteadyTime> last;
    for (auto _ : state) {
        glitch::record_glitch(1, 1);
        last.reset();  // every tick builds and writes the live view
        bnk::doctor::doctor_tick(*d, last);
    }
}
BENCHMARK(BM_DoctorTickFullTimeline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

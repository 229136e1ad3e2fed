// The event tap on the emitting thread: the cost of one "engine:params" event (parse,
// seven status readers and writers, the change tests; target under 0.2 ms), and of one
// "engine:meters" event with 10 local API subscribers (target under 1 % of a core at 20
// events per second, that is under 0.5 ms per event), and without any subscriber.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "automation/events.hpp"
#include "engine/metering/meters_reader.hpp"
#include "engine/params/params.hpp"
#include "remote/hub.hpp"

namespace {

using namespace bnk;

std::string meters_text() {
    nlohmann::json m = {{"peakIn", -12.5}, {"rmsIn", -24.0}, {"peakOut", -6.0}, {"rmsOut", -18.0},
                        {"lufsShort", -20.0}, {"gateOpen", true}, {"gainReductionDb", 3.5}};
    m["spectrum"] = std::vector<float>(64, -60.0f);
    m["stageUs"] = std::vector<float>(16, 12.0f);
    return m.dump();
}

void BM_EngineParamsEvent(benchmark::State& state) {
    auto hub = remote::ApiHub::create(nullptr, "t", "api");
    auto rx = hub->channels->events.subscribe();
    automation::StatusMirror mirror;
    engine::EngineParams p;
    std::string texts[2];
    texts[0] = p.to_json_compact();
    p.muted = true;
    p.tune.enabled = true;
    texts[1] = p.to_json_compact();
    std::size_t i = 0;
    for (auto _ : state) {
        // Alternating payloads: every event changes "mute" and "tune".
        automation::on_app_event(*hub, mirror, "engine:params", texts[i++ & 1]);
        while (rx->try_recv().message) {
        }
    }
    state.counters["target_ms"] = 0.2;
}
BENCHMARK(BM_EngineParamsEvent)->Unit(benchmark::kMicrosecond);

void BM_MetersEvent(benchmark::State& state) {
    auto hub = remote::ApiHub::create(nullptr, "t", "api");
    std::vector<std::shared_ptr<remote::BroadcastReceiver>> subscribers;
    for (int i = 0; i < state.range(0); ++i) subscribers.push_back(hub->channels->events.subscribe());
    automation::StatusMirror mirror;
    const std::string text = meters_text();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Each event goes through the gate: the timer is reset so every event is sent.
        mirror.meters_timer.last.reset();
        automation::on_app_event(*hub, mirror, "engine:meters", text);
        for (auto& s : subscribers)
            while (s->try_recv().message) {
            }
    }
    const double per_event_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    // At 20 events per second, the share of one core in percent.
    state.counters["core_percent_at_20Hz"] = per_event_s * 20.0 * 100.0;
}
BENCHMARK(BM_MetersEvent)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

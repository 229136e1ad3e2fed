// The plug-in rack node per 480-frame block against the real host running the internal
// gain plug-in: mode "same" with a 2 ms budget (round trip p50/p99, the longest wait
// against the budget, the node's own work, allocations) and mode "next" (never waits).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "plugins/mod.hpp"
#include "plugins/rt.hpp"
#include "plugins/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bnk::plugins;
using Clock = std::chrono::steady_clock;

struct Rig {
    fs::path dir;
    std::shared_ptr<PluginManager> m;
    bool ok = false;

    explicit Rig(const std::string& mode) {
        char tmpl[] = "/tmp/bnk-plugins-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("BNK_PLUGINHOST_INTERNAL", "1", 1);
        auto made = init_plugin_racks(dir, BNK_PLUGINHOST_PATH, {});
        if (!made) return;
        m = *made;
        {
            std::lock_guard g(m->config_m);
            Rack& r = m->config.racks.micPre;
            r.mode = mode;
            r.budgetMs = 2.0f;
            r.slots = {Slot{.key = 1, .kind = "internal", .path = "internal", .uid = "gain"}};
        }
        ok = static_cast<bool>(PluginHostSession::start_and_load(*m, 0));
    }
    ~Rig() {
        if (m) shutdown_plugin_hosts(*m);
        fs::remove_all(dir);
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void run(benchmark::State& state, const std::string& mode) {
    Rig rig(mode);
    if (!rig.ok) {
        state.SkipWithError("the plugin host did not start");
        return;
    }
    RackRuntime& rack = rig.m->rack(0);
    PluginRackNode node(rack.mapping, rack.shared, 1);
    std::vector<float> block(480, 0.25f);
    std::span<float> s(block);
    std::vector<double> round_us, own_us;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        bnk::alloc_count::start_counting();
        const auto t0 = Clock::now();
        node.process(&s, 1);
        const auto t1 = Clock::now();
        bnk::alloc_count::stop_counting();
        allocations += bnk::alloc_count::allocations();
        const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        round_us.push_back(us);
        own_us.push_back(mode == "same" ? std::max(0.0, us - rack.shared->waitUs.load()) : us);
        benchmark::DoNotOptimize(block.data());
        // Blocks come every 10 ms on the audio thread; leave the host a moment between them.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
    state.counters["p50_us"] = percentile(round_us, 0.5);
    state.counters["p99_us"] = percentile(round_us, 0.99);
    state.counters["own_p99_us"] = percentile(own_us, 0.99);
    state.counters["max_wait_us"] = rack.shared->maxWaitUs.load();
    state.counters["budget_us"] = rack.shared->budgetUs.load();
    state.counters["misses"] = static_cast<double>(rack.shared->misses.load());
    state.counters["allocations"] = static_cast<double>(allocations);
}

void BM_RackNodeSame(benchmark::State& state) { run(state, "same"); }
BENCHMARK(BM_RackNodeSame)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_RackNodeNext(benchmark::State& state) { run(state, "next"); }
BENCHMARK(BM_RackNodeNext)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

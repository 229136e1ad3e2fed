// The plug-in rack node per 480-frame block against the real host running the internal
// gain plug-in: mode "same" with a 2 ms budget (round trip p50/p99, the longest wait
// against the budget, the node's own work, allocations) and mode "next" (never waits).
// Also the supervision tick with three running racks (snapshot, JSON, compare; budget
// 1 ms) and a scan of 200 unchanged files that all come from the cache (budget 1 s).
// The test CLAP gain and the test VST3 gain, each in a rack through the same mapping (p99
// round trip under 1 ms with a 2 ms budget), and their processing on a rack audio thread
// while parameters change (allocations on that thread: 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "plugins/host/clap_host.hpp"
#include "plugins/host/vst3_host.hpp"
#include "plugins/mod.hpp"
#include "plugins/rt.hpp"
#include "plugins/scan.hpp"
#include "plugins/session.hpp"
#include "plugins/state.hpp"

#include <atomic>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace bnk::plugins;
using Clock = std::chrono::steady_clock;

const Slot kInternalGain{.key = 1, .kind = "internal", .path = "internal", .uid = "gain"};

struct Rig {
    fs::path dir;
    std::shared_ptr<PluginManager> m;
    bool ok = false;

    explicit Rig(const std::string& mode, const Slot& slot = kInternalGain) {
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
            r.slots = {slot};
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

void run(benchmark::State& state, const std::string& mode, std::optional<Slot> slot = std::nullopt) {
    Rig rig(mode, slot.value_or(kInternalGain));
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

void BM_ClapRackNodeSame(benchmark::State& state) {
    unsetenv("BNK_TEST_CLAP_LOG");
    run(state, "same", Slot{.key = 1, .kind = "clap", .path = BNK_TEST_CLAP_GAIN, .uid = "org.brannock.test.gain"});
}
BENCHMARK(BM_ClapRackNodeSame)->Iterations(2000)->Unit(benchmark::kMicrosecond);

namespace host = bnk::plugins::host;

// A plug-in's processor on a thread marked as the rack's audio thread, fed a parameter
// change per block from the calling thread; only the audio thread's allocations count.
void process_with_param_changes(benchmark::State& state, bnk::Result<host::LoadedPlugin> loaded,
                                std::uint32_t param) {
    if (!loaded) {
        state.SkipWithError(loaded.error().c_str());
        return;
    }
    std::vector<float> in(480, 0.5f), out_l(480), out_r(480);
    const float* ins[] = {in.data()};
    float* outs[] = {out_l.data(), out_r.data()};
    std::vector<double> block_us;
    block_us.reserve(4096);
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        std::atomic<int> go{0};
        std::atomic<bool> done{false};
        std::thread audio([&] {
            host::mark_rack_audio_thread();
            loaded->processor->start_processing();
            for (int i = 0; i < 2000; ++i) {
                while (go.load() <= i) std::this_thread::yield();
                const auto t0 = Clock::now();
                loaded->processor->process(ins, 1, outs, 2, 480);
                block_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            loaded->processor->stop_processing();
            done = true;
        });
        bnk::alloc_count::start_counting(+[] { return host::on_rack_audio_thread(); });
        for (int i = 0; i < 2000; ++i) {
            (void)loaded->unit->set_param(param, (i % 100) / 100.0);
            go.store(i + 1);
        }
        while (!done.load()) std::this_thread::yield();
        bnk::alloc_count::stop_counting();
        audio.join();
        allocations += bnk::alloc_count::allocations();
    }
    state.counters["block_p99_us"] = percentile(block_us, 0.99);
    state.counters["allocations"] = static_cast<double>(allocations);
}

void BM_ClapProcessAllocations(benchmark::State& state) {
    unsetenv("BNK_TEST_CLAP_LOG");
    process_with_param_changes(state, host::load_clap_plugin(BNK_TEST_CLAP_GAIN, "org.brannock.test.gain"), 7);
}
BENCHMARK(BM_ClapProcessAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr const char* kVst3GainUid = "4272616E6E6F636B565354334761696E";

void BM_Vst3RackNodeSame(benchmark::State& state) {
    unsetenv("BNK_TEST_VST3_LOG");
    run(state, "same", Slot{.key = 1, .kind = "vst3", .path = BNK_TEST_VST3_GAIN, .uid = kVst3GainUid});
}
BENCHMARK(BM_Vst3RackNodeSame)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_Vst3ProcessAllocations(benchmark::State& state) {
    unsetenv("BNK_TEST_VST3_LOG");
    process_with_param_changes(state, host::load_vst3_plugin(BNK_TEST_VST3_GAIN, kVst3GainUid, 1), 7);
}
BENCHMARK(BM_Vst3ProcessAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);

// Three racks with a running host each; ticks without crashes or state saves due.
void BM_SupervisionTick(benchmark::State& state) {
    Rig rig("same");
    if (!rig.ok) {
        state.SkipWithError("the plugin host did not start");
        return;
    }
    auto& m = *rig.m;
    m.state_emitter = send_plugins_state;
    for (std::size_t i = 1; i < kRacks; ++i) {
        {
            std::lock_guard g(m.config_m);
            m.config.racks.at(i).slots = {Slot{.key = static_cast<std::uint32_t>(10 + i), .kind = "internal",
                                               .path = "internal", .uid = i == 2 ? "stereo" : "gain"}};
        }
        (void)PluginHostSession::start_and_load(m, i);
    }
    for (std::size_t i = 0; i < kRacks; ++i) {
        std::lock_guard g(m.rack(i).state_m);
        m.rack(i).last_states_save = bnk::platform::clock().steady_now() + std::chrono::hours(1);
    }
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        PluginManager::supervise_tick(rig.m);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.counters["p50_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["budget_us"] = 1000;
}
BENCHMARK(BM_SupervisionTick)->Iterations(500)->Unit(benchmark::kMicrosecond);

// 200 plug-in files found again unchanged: no child is started.
void BM_ScanOfCachedFiles(benchmark::State& state) {
    char tmpl[] = "/tmp/bnk-scan-bench-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    auto made = init_plugin_racks(dir / "data", dir / "no-host", {});
    if (!made) {
        state.SkipWithError(made.error().c_str());
        return;
    }
    auto m = *made;
    std::vector<std::string> files;
    for (int i = 0; i < 200; ++i) {
        const fs::path p = dir / "plugins" / ("p" + std::to_string(i) + ".vst3");
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        files.push_back(p.string());
    }
    {
        std::lock_guard g(m->config_m);
        m->config.folders = {(dir / "plugins").string()};
    }
    // The cache as an earlier scan left it: every file measured, one class each.
    for (const auto& f : files) {
        const auto size = fs::file_size(f);
        const auto when = std::chrono::file_clock::to_sys(fs::last_write_time(f));
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        ScannedClass c;
        c.kind = "vst3";
        c.path = f;
        c.uid = f;
        c.name = f;
        m->cache.entries.push_back(CacheEntry{f, size, static_cast<std::uint64_t>(secs), {c}, {}, std::nullopt});
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        update_scan_cache(files, m, false, false);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["budget_ms"] = 1000;
    fs::remove_all(dir);
}
BENCHMARK(BM_ScanOfCachedFiles)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

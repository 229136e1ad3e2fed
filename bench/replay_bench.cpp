// The replay buffer's costs: its memory for 60 s of the mic, the desktop and 4
// applications; one worker drain with 8 application captures (p99 against 5 ms of its
// 20 ms pass); the read of 60 s of every source under the buffer lock (target under
// 50 ms); and saving that read as a replay.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unistd.h>

#include "engine/handover.hpp"
#include "replay/mod.hpp"
#include "rt/spsc_ring.hpp"

namespace {

using namespace bnk;
using replay::ReplayBuffers;
using replay::ReplayTrack;

constexpr std::uint64_t kSixty = 60 * replay::kRate;

// A capture whose ring the bench fills as a device would.
class FedCapture final : public engine::LoopbackCapture {
public:
    FedCapture() {
        auto ends = rt::make_sample_ring(192000);
        writer = std::move(ends.producer);
        reader_ = std::move(ends.consumer);
    }
    rt::SampleReader& reader() override { return reader_; }
    void stop() override {}
    rt::SampleWriter writer;

private:
    rt::SampleReader reader_;
};

double now_s(clockid_t id = CLOCK_MONOTONIC) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The buffers of a running 60 s replay: main, desktop and `apps` applications, each
// fed by a capture the caller keeps; the histories full of sound.
struct Running {
    explicit Running(int apps, bool desktop_history = true) : b(0) {
        b.running = true;
        b.main.ring().set_history(true, kSixty);
        b.desktop.emplace(2, 0);
        if (desktop_history) b.desktop->ring().set_history(true, kSixty);
        for (int i = 0; i < apps; ++i) {
            auto [it, _] = b.replay_apps.emplace("app" + std::to_string(i) + ".exe", ReplayTrack(2, 0));
            it->second.ring().set_history(true, kSixty);
        }
        auto feed = [&](ReplayTrack& t) {
            auto c = std::make_unique<FedCapture>();
            captures.push_back(c.get());
            t.src.tap = engine::RecTap::Loopback{std::move(c)};
        };
        feed(*b.desktop);
        for (auto& [_, t] : b.replay_apps) feed(t);
        auto ends = rt::make_spsc_ring<engine::EngineRecBlock>(engine::kRecTapBlocks);
        tap = std::move(ends.producer);
        b.main.src.tap = engine::RecTap::Engine{std::move(ends.consumer)};
        b.filling_start = 0;
        b.target_length = kSixty;
        // 61 s of passes fill every history.
        for (int i = 0; i < 61 * 50; ++i) pass();
    }
    // One 20 ms pass: what the devices delivered meanwhile, then the drain.
    void pass() {
        clock += 960;
        engine::EngineRecBlock blk{};
        std::fill(blk.planes.begin(), blk.planes.end(), 0.3f);
        (void)tap.try_push(blk);
        (void)tap.try_push(blk);
        std::vector<float> stereo(1920, 0.2f);
        for (auto* c : captures) (void)c->writer.push(stereo);
        replay::drain_tracks(b, clock);
    }
    // What the devices deliver in `blocks` blocks of a tone (the defaults' 50 ms passes
    // take 5): every sample differs from the one before, as a voice's do.
    void feed_tone(int blocks) {
        clock += 480 * static_cast<std::uint64_t>(blocks);
        engine::EngineRecBlock blk{};
        auto tone = [&](double step, float level, std::size_t i) {
            return level * static_cast<float>(std::sin(step * static_cast<double>(phase + i)));
        };
        std::vector<float> stereo(960 * static_cast<std::size_t>(blocks));
        for (int k = 0; k < blocks; ++k) {
            for (std::size_t i = 0; i < blk.planes.size(); ++i) blk.planes[i] = tone(0.031, 0.5f, i);
            (void)tap.try_push(blk);
            phase += 480;
        }
        for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = tone(0.017, 0.25f, i);
        for (auto* c : captures) (void)c->writer.push(stereo);
    }
    std::uint64_t phase = 0;
    ReplayBuffers b;
    std::vector<FedCapture*> captures;
    rt::SpscProducer<engine::EngineRecBlock> tap;
    std::uint64_t clock = 1440;
};

void BM_ReplayMemory60sMicDesktopFourApps(benchmark::State& state) {
    for (auto _ : state) {
        Running r(4);
        state.counters["memory_MB"] = static_cast<double>(r.b.memory_bytes()) / 1e6;
        benchmark::DoNotOptimize(r.b.main.ring().counter);
    }
}
BENCHMARK(BM_ReplayMemory60sMicDesktopFourApps)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReplayWorkerPassEightApps(benchmark::State& state) {
    Running r(8);
    std::vector<double> times;
    for (auto _ : state) {
        const double t0 = now_s();
        r.pass();
        times.push_back(now_s() - t0);
    }
    std::sort(times.begin(), times.end());
    const double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["p99_ms"] = p99 * 1e3;
    state.counters["pass_budget_pct"] = p99 / 0.020 * 100.0;
    if (p99 > 0.005) state.SkipWithError("a pass took more than 5 ms at the 99th percentile");
}
BENCHMARK(BM_ReplayWorkerPassEightApps)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The defaults: a pass every 50 ms over the mic's five channels and the desktop, each
// with its 60 s history; the thread's own time per pass at the median.
void BM_ReplayWorkerPassDefaults(benchmark::State& state) {
    Running r(0);
    std::vector<double> cpu;
    for (auto _ : state) {
        state.PauseTiming();
        r.feed_tone(5);
        state.ResumeTiming();
        const double c0 = now_s(CLOCK_THREAD_CPUTIME_ID);
        replay::drain_tracks(r.b, r.clock);
        cpu.push_back(now_s(CLOCK_THREAD_CPUTIME_ID) - c0);
    }
    std::sort(cpu.begin(), cpu.end());
    state.counters["median_cpu_us"] = cpu[cpu.size() / 2] * 1e6;
    state.counters["p90_cpu_us"] = cpu[cpu.size() * 9 / 10] * 1e6;
}
BENCHMARK(BM_ReplayWorkerPassDefaults)->Unit(benchmark::kMicrosecond)->Iterations(3000);

// Arg 0: the mic and the desktop; arg 4: music kept out, four applications added up
// in place of the desktop.
void BM_ReplayRead60sUnderTheLock(benchmark::State& state) {
    const int apps = static_cast<int>(state.range(0));
    Running r(apps, apps == 0);
    std::vector<double> wall, cpu;
    for (auto _ : state) {
        auto prepared = replay::prepare_snapshot(kSixty);  // as the reader does before locking
        const double t0 = now_s(), c0 = now_s(CLOCK_THREAD_CPUTIME_ID);
        auto snap = replay::read_snapshot_locked(r.b, r.clock + 6240, kSixty, std::move(prepared));
        wall.push_back(now_s() - t0);
        cpu.push_back(now_s(CLOCK_THREAD_CPUTIME_ID) - c0);
        if (!snap) state.SkipWithError(snap.error().c_str());
        benchmark::DoNotOptimize(snap);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    state.counters["median_ms"] = wall[wall.size() / 2] * 1e3;
    state.counters["worst_ms"] = wall.back() * 1e3;
    // Judged on the thread's own time: a shared machine stretches the wall time.
    const double median_cpu = cpu[cpu.size() / 2];
    state.counters["median_cpu_ms"] = median_cpu * 1e3;
    if (median_cpu > 0.050)
        state.SkipWithError(("reading 60 s took " + std::to_string(median_cpu * 1e3) + " ms, more than 50").c_str());
}
BENCHMARK(BM_ReplayRead60sUnderTheLock)->Unit(benchmark::kMillisecond)->Iterations(10)->Arg(0)->Arg(4);

void BM_ReplaySave60sAllSources(benchmark::State& state) {
    Running r(4);
    auto snap = replay::read_snapshot_locked(r.b, r.clock + 6240, kSixty);
    if (!snap) {
        state.SkipWithError(snap.error().c_str());
        return;
    }
    std::fill(snap->soundboard.begin(), snap->soundboard.end(), 0.1f);
    std::fill(snap->looper.begin(), snap->looper.end(), 0.1f);
    std::fill(snap->instrument.begin(), snap->instrument.end(), 0.1f);
    const auto dir = std::filesystem::temp_directory_path() / ("bnk-replay-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int n = 0;
    for (auto _ : state) {
        auto r2 = replay::write_replay_files(*snap, dir / ("save " + std::to_string(n++) + ".wav"), "desktop.wav");
        if (!r2) state.SkipWithError(r2.error().c_str());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReplaySave60sAllSources)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

// Sing mode. Targets: both recording taps' producer step per block with no allocation
// and no wait on the audio side, and the recorder's drain of them; finishing a 15-minute
// take under 10 s (peak memory reported); building the Sing state with 200 songs under 5 ms.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "alloc_counter.hpp"
#include "platform/clock.hpp"
#include "sing/recorder.hpp"

namespace {

using namespace bnk;
namespace fs = std::filesystem;

fs::path scratch_dir(const char* name) {
    const fs::path p = fs::temp_directory_path() / (std::string("bnk-sing-bench-") + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// The audio threads' side of both taps, one block each, as the engine and the speakers
// chain run it; the recorder drains every 2 blocks, as its 20 ms tick does.
void BM_TapProducersPerBlock(benchmark::State& state) {
    const fs::path dir = scratch_dir("taps");
    sing::TakeRecording take;
    take.mic.path = dir / "m.wav";
    take.mic.writer = std::move(*replay::wav_create(take.mic.path, 1));
    sing::TakeTrack b;
    b.channels = 2;
    b.path = dir / "b.wav";
    b.writer = std::move(*replay::wav_create(b.path, 2));
    take.backing = std::move(b);
    take.taps = sing::sing_taps_open();
    std::vector<float> block(480, 0.25f);
    engine::output::SingMusicRecord rec{};
    auto& mtap = engine::output::sing_music_tap();
    std::uint64_t producer_allocs = 0, blocks = 0;
    for (auto _ : state) {
        alloc_count::start_counting();
        const std::int64_t now = platform::clock().steady_now().time_since_epoch().count();
        engine::SingTap::instance().push_block(block, false, now);
        // The music producer's step (the speakers chain's source thread).
        if (mtap.on.load(std::memory_order_acquire)) {
            const std::uint64_t seq = mtap.seq.fetch_add(1);
            bool expected = false;
            if (mtap.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                auto* ring = mtap.ring.load(std::memory_order_acquire);
                rec.seq = seq;
                rec.time_ns = static_cast<std::uint64_t>(now - mtap.reference_ns.load());
                if (!ring || !ring->try_push(rec)) mtap.drops.fetch_add(1);
                mtap.busy.store(false, std::memory_order_release);
            } else {
                mtap.drops.fetch_add(1);
            }
        }
        alloc_count::stop_counting();
        producer_allocs += alloc_count::allocations();
        if (++blocks % 2 == 0) {
            float peak = 0.0f;
            (void)take.drain(peak);
        }
    }
    state.counters["producer_allocations"] = static_cast<double>(producer_allocs);
    state.counters["dropped"] = static_cast<double>(take.taps.dropped());
    take.cancel();
    fs::remove_all(dir);
}
BENCHMARK(BM_TapProducersPerBlock);

// The recorder's drain of 2 blocks of each tap into the take's files.
void BM_DrainTwoBlocks(benchmark::State& state) {
    const fs::path dir = scratch_dir("drain");
    sing::TakeRecording take;
    take.mic.path = dir / "m.wav";
    take.mic.writer = std::move(*replay::wav_create(take.mic.path, 1));
    take.taps = sing::sing_taps_open();
    std::vector<float> block(480, 0.25f);
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) engine::SingTap::instance().push_block(block, false, 0);
        float peak = 0.0f;
        benchmark::DoNotOptimize(take.drain(peak));
    }
    take.cancel();
    fs::remove_all(dir);
}
BENCHMARK(BM_DrainTwoBlocks);

long peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

// Finishing a 15-minute take with a backing on a clock 50 ppm off (the interpolating path).
void BM_FinishFifteenMinuteTake(benchmark::State& state) {
    constexpr std::size_t kBlocks = 90000;  // 900 s
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = scratch_dir("finish");
        auto session = std::make_shared<sing::SingSession>(sing::SingLinks{}, platform::clock_ptr());
        {
            std::lock_guard g(session->m);
            sing::Project p;
            p.source.kind = "file";
            session->open_song_locked(dir, p);
            session->phase = sing::kPhaseFinishing;
        }
        auto take = std::make_unique<sing::TakeRecording>();
        take->n = 1;
        take->songFolder = dir;
        fs::create_directories(dir / ".work");
        take->mic.path = dir / ".work" / "rec 1 mic.wav";
        take->mic.writer = std::move(*replay::wav_create(take->mic.path, 1));
        sing::TakeTrack b;
        b.channels = 2;
        b.path = dir / ".work" / "rec 1 backing.wav";
        b.writer = std::move(*replay::wav_create(b.path, 2));
        take->backing = std::move(b);
        std::vector<float> mono(480), stereo(960);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> d(-0.5f, 0.5f);
        for (auto& v : mono) v = d(rng);
        for (auto& v : stereo) v = d(rng);
        for (std::size_t s = 0; s < kBlocks; ++s) {
            const auto x = static_cast<double>((s + 1) * 480) * sing::kNominalNsPerFrame;
            (void)sing::write_tap_block(take->mic, {mono, s, static_cast<std::uint64_t>(x)});
            (void)sing::write_tap_block(*take->backing, {stereo, s, static_cast<std::uint64_t>(x * (1 + 50e-6) + 4e6)});
        }
        take->maxPeak = 0.5f;
        state.ResumeTiming();
        sing::finish_take(std::move(take), session, 1);
        state.PauseTiming();
        if (session->message) state.SkipWithError(session->message->c_str());
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["peak_rss_mb"] = static_cast<double>(peak_rss_mb());
}
BENCHMARK(BM_FinishFifteenMinuteTake)->Unit(benchmark::kSecond)->Iterations(1);

// The Sing state over a songs folder of 200 songs.
void BM_BuildStateWith200Songs(benchmark::State& state) {
    const fs::path dir = scratch_dir("songs");
    for (int i = 0; i < 200; ++i) {
        sing::Project p;
        p.name = "Song " + std::to_string(i);
        p.source.kind = i % 2 ? "file" : "voice";
        p.updatedMs = static_cast<std::uint64_t>(i);
        for (std::uint32_t t = 1; t <= 3; ++t) p.takes.push_back(sing::Take{t, "Take.wav"});
        fs::create_directories(dir / p.name);
        std::ofstream(dir / p.name / "project.json") << sing::project_file_text(p);
    }
    sing::SingLinks links;
    links.songs_folder = [dir] { return Result<fs::path>(dir); };
    links.engine = [] { return std::optional<sing::EngineView>(sing::EngineView{true, "Mic", "Phones"}); };
    auto session = std::make_shared<sing::SingSession>(std::move(links), platform::clock_ptr());
    for (auto _ : state) benchmark::DoNotOptimize(session->build_state());
    state.counters["songs"] = static_cast<double>(session->build_state().songs.size());
    fs::remove_all(dir);
}
BENCHMARK(BM_BuildStateWith200Songs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

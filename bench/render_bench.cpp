// The song render on a synthetic 3:30 song with a stereo backing: a full render with the
// program's steps, a rerun after an echo change (under 1 s), and each step alone (clean,
// tune, shape, space, mix: each over 100x real time on one core, under 2.1 s), with the
// heap allocations each makes (set-up and per note or per chunk, none per hop or block);
// peak memory is reported. The pass-through full render isolates the driver, the cache,
// the step files and the mastering. With BNK_RENDER_BENCH_KEEP set to a folder, the full
// render's work folder is copied there, so two builds' outputs can be compared. The full
// renders report their user and kernel CPU time apart.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>

#include "alloc_counter.hpp"
#include "thread_cpu.hpp"
#include "replay/wav.hpp"
#include "sing/render/clean.hpp"
#include "sing/render/mix.hpp"
#include "sing/render/mod.hpp"
#include "sing/render/shape.hpp"
#include "sing/render/space.hpp"
#include "sing/render/stages.hpp"
#include "sing/render/tune.hpp"
#include "sing/render/work.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bnk::sing::render;

constexpr double kSongSeconds = 210.0;

void write(const fs::path& p, std::uint16_t channels, const std::vector<float>& s) {
    auto f = bnk::replay::wav_create(p, channels);
    if (!f) return;
    (void)bnk::replay::wav_write_samples(*f, s);
    (void)bnk::replay::wav_finish(std::move(*f));
}

struct Folder {
    fs::path path;
    Folder() {
        // Each its own: the steps' take is read from a folder of its own that is gone again.
        static int made = 0;
        path = fs::temp_directory_path() /
               ("bnk-render-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
        fs::create_directories(path);
        const std::size_t n = static_cast<std::size_t>(kSongSeconds * 48000.0);
        std::vector<float> voice(n), backing(2 * n);
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.0005f);
        double phase = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / 48000.0;
            // Phrases of 4 s with 2 s breaths, so the room's noise floor shows.
            const bool singing = t > 2.0 && t < kSongSeconds - 3.0 && std::fmod(t, 6.0) < 4.0;
            // A slightly flat A3 with vibrato and a few harmonics, so the tracker finds notes.
            const double hz = 218.0 * std::exp2(0.3 / 12.0 * std::sin(2 * std::numbers::pi * 5.5 * t));
            phase += 2 * std::numbers::pi * hz / 48000.0;
            const float tone = static_cast<float>(std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase));
            voice[i] = noise(rng) + (singing ? 0.15f * tone : 0.0f);
            backing[2 * i] = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 110.0 * t));
            backing[2 * i + 1] = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 165.0 * t));
        }
        write(path / "take-1.wav", 1, voice);
        write(path / "take-1-backing.wav", 2, backing);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

RenderStages pass_through() {
    const auto pass = [](std::span<const float> s) {
        return StageOutput{{s.begin(), s.end()}, {}, {}, nlohmann::json::object()};
    };
    RenderStages st;
    st.tune = [pass](const TuneInput& in) -> bnk::Result<StageOutput> { return pass(in.samples); };
    st.vocal = [pass](const VocalInput& in) -> bnk::Result<StageOutput> { return pass(in.samples); };
    st.space = [pass](const SpaceInput& in) -> bnk::Result<StageOutput> { return pass(in.samples); };
    st.mix = [](const MixInput& in) -> bnk::Result<StageOutput> {
        // Written a chunk at a time, as the real mix step writes, so the stand-in costs
        // the file writes and not a song-long buffer.
        for (const auto& [path, src] : {std::pair{in.mix_partial, in.processed}, std::pair{in.before_partial, in.unprocessed}}) {
            auto f = bnk::replay::wav_create(path, 2);
            if (!f) return bnk::fail(f.error());
            std::vector<float> stereo(2 * kMixChunk);
            for (std::size_t c0 = 0; c0 < src.size(); c0 += kMixChunk) {
                const std::size_t n = std::min(kMixChunk, src.size() - c0);
                for (std::size_t i = 0; i < n; ++i) stereo[2 * i] = stereo[2 * i + 1] = src[c0 + i];
                if (auto w = bnk::replay::wav_write_samples(*f, std::span<const float>(stereo.data(), 2 * n)); !w)
                    return bnk::fail(w.error());
            }
            if (auto w = bnk::replay::wav_finish(std::move(*f)); !w) return bnk::fail(w.error());
        }
        return StageOutput{{}, {}, {}, nlohmann::json::object()};
    };
    return st;
}

RenderRequest request(const Folder& f) {
    RenderRequest r;
    r.folder = f.path;
    r.vocal = "take-1.wav";
    r.backing = "take-1-backing.wav";
    r.take = 1;
    r.style = "pop";
    return r;
}

void peak_memory(benchmark::State& state) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["peak_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

void full_render(benchmark::State& state, const RenderStages& stages, bool keep = false) {
    Folder f;
    bnk::takes::JobContext ctx;
    double user_ms = 0.0, kernel_ms = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(f.path / ".work");
        state.ResumeTiming();
        const auto before = bnk::bench::thread_cpu_ms();
        auto r = render_song(request(f), ctx, stages);
        const auto after = bnk::bench::thread_cpu_ms();
        user_ms += after.first - before.first;
        kernel_ms += after.second - before.second;
        if (!r) state.SkipWithError(r.error().c_str());
    }
    // The render's CPU time apart: the kernel's share is the fresh pages of its files and
    // buffers, which costs more on a loaded or virtual machine.
    const auto renders = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["user_ms"] = user_ms / renders;
    state.counters["kernel_ms"] = kernel_ms / renders;
    peak_memory(state);
    if (const char* to = std::getenv("BNK_RENDER_BENCH_KEEP"); keep && to && *to) {
        std::error_code ec;
        fs::remove_all(to, ec);
        fs::copy(f.path / ".work", to, fs::copy_options::recursive, ec);
    }
}

void BM_FullRender(benchmark::State& state) { full_render(state, song_render_stages(), true); }
BENCHMARK(BM_FullRender)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FullRenderPassThrough(benchmark::State& state) { full_render(state, pass_through()); }
BENCHMARK(BM_FullRenderPassThrough)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RerunAfterEchoChange(benchmark::State& state) {
    Folder f;
    const auto stages = song_render_stages();
    bnk::takes::JobContext ctx;
    auto req = request(f);
    (void)render_song(req, ctx, stages);
    float echo = 0.0f;
    for (auto _ : state) {
        echo = echo > 0.5f ? 0.0f : echo + 0.1f;
        req.echo = echo;
        auto r = render_song(req, ctx, stages);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    peak_memory(state);
}
BENCHMARK(BM_RerunAfterEchoChange)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CleanStep(benchmark::State& state) {
    Folder f;
    fs::create_directories(f.path / ".work");
    for (auto _ : state) {
        auto r = run_clean_step(f.path / "take-1.wav", true, f.path / ".work" / "clean.wav");
        if (!r) state.SkipWithError(r.error().c_str());
    }
    peak_memory(state);
}
BENCHMARK(BM_CleanStep)->Unit(benchmark::kMillisecond)->Iterations(3);

// The take as the steps see it.
const std::vector<float>& take() {
    static const std::vector<float> samples = [] {
        Folder f;
        auto s = read_take_mono(f.path / "take-1.wav");
        return s ? *s : std::vector<float>{};
    }();
    return samples;
}

template <class Run>
void step(benchmark::State& state, Run&& run) {
    std::uint64_t allocs = 0;
    for (auto _ : state) {
        bnk::alloc_count::start_counting();
        run();
        bnk::alloc_count::stop_counting();
        allocs = bnk::alloc_count::allocations();
    }
    state.counters["allocations"] = static_cast<double>(allocs);
    state.counters["x_realtime"] = benchmark::Counter(kSongSeconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    peak_memory(state);
}

void BM_TuneStep(benchmark::State& state) {
    const auto& s = take();
    step(state, [&] { benchmark::DoNotOptimize(render_tune_step(s, TuneParams{1.0f, 9, 1, TuneMode::Modern})); });
}
BENCHMARK(BM_TuneStep)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ShapeStep(benchmark::State& state) {
    const auto& s = take();
    step(state, [&] {
        std::vector<float> v = s;
        const auto a = analyse_take_voice(v);
        run_vocal_chain(v, automatic_vocal_settings(style_preset("pop"), a).settings);
        benchmark::DoNotOptimize(v.data());
    });
}
BENCHMARK(BM_ShapeStep)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SpaceStep(benchmark::State& state) {
    const auto& s = take();
    step(state, [&] { benchmark::DoNotOptimize(render_space_step(s, style_preset("pop").space, 120.0f)); });
}
BENCHMARK(BM_SpaceStep)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MixStep(benchmark::State& state) {
    Folder f;
    const auto& s = take();
    bnk::takes::JobContext ctx;
    step(state, [&] {
        auto r = render_mix_step(s, s, f.path / "take-1-backing.wav", MixOptions{0.5f, 3.5f, true, 0},
                                 f.path / "mix.wav", f.path / "before.wav", ctx);
        if (!r) state.SkipWithError(r.error().c_str());
    });
}
BENCHMARK(BM_MixStep)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

// Sing mode. Targets: both recording taps' producer step per block with no allocation
// and no wait on the audio side, and the recorder's drain of them; finishing a 15-minute
// take under 10 s (peak memory reported); building the Sing state with 200 songs under 5 ms;
// opening a song of 1,000 takes well under a second (10,000 to show it grows with the takes
// alone); encoding a 4-minute song to MP3 over 100x real time and to M4A over 25x (the
// AAC encoder's two-loop coder, which holds a bright mix's peaks where its fast one lifts
// them), both with flat memory; the playback's mix of one chunk with no allocation and,
// through seeks and switches, no chunk slower than its own playing time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>

#include "alloc_counter.hpp"
#include "thread_cpu.hpp"
#include "platform/clock.hpp"
#include "engine/track_player.hpp"
#include "sing/commands.hpp"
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
    // The thread's own CPU time, split into user and kernel (open, read and close of each
    // project.json), per build.
    const auto before = bench::thread_cpu_ms();
    for (auto _ : state) benchmark::DoNotOptimize(session->build_state());
    const auto after = bench::thread_cpu_ms();
    const auto builds = static_cast<double>(state.iterations());
    state.counters["user_ms"] = (after.first - before.first) / builds;
    state.counters["kernel_ms"] = (after.second - before.second) / builds;
    state.counters["songs"] = static_cast<double>(session->build_state().songs.size());
    fs::remove_all(dir);
}
BENCHMARK(BM_BuildStateWith200Songs)->Unit(benchmark::kMillisecond);

// Opening a song of `takes` takes of 2 s each (one vocal's bytes under every take's
// name), as `sing_open` does, to the state answered; and the time until every take's
// waveform, read after the answer, is in.
void BM_OpenSongWithTakes(benchmark::State& state) {
    const auto takes = static_cast<std::uint32_t>(state.range(0));
    const fs::path dir = scratch_dir("open");
    const fs::path folder = dir / "Many";
    fs::create_directories(folder);
    {
        auto w = replay::wav_create(folder / "Take 1.wav", 1);
        std::vector<float> voice(2 * 48000);
        for (std::size_t i = 0; i < voice.size(); ++i)
            voice[i] = 0.3f * static_cast<float>(std::sin(2.0 * 3.14159265 * 220.0 * static_cast<double>(i) / 48000.0));
        (void)replay::wav_write_samples(*w, voice);
        (void)replay::wav_finish(std::move(*w));
    }
    sing::Project p;
    p.version = 1;
    p.name = "Many";
    p.source.kind = "voice";
    for (std::uint32_t t = 1; t <= takes; ++t) {
        const std::string vocal = "Take " + std::to_string(t) + ".wav";
        if (t > 1) fs::create_hard_link(folder / "Take 1.wav", folder / vocal);
        p.takes.push_back(sing::Take{t, vocal, std::nullopt, 2.0f, 0, -10.0f});
    }
    std::ofstream(folder / "project.json") << sing::project_file_text(p);
    sing::SingLinks links;
    links.songs_folder = [dir] { return Result<fs::path>(dir); };
    links.engine = [] { return std::optional<sing::EngineView>(sing::EngineView{true, "Mic", "Phones"}); };
    auto session = std::make_shared<sing::SingSession>(std::move(links), platform::clock_ptr());
    std::size_t opened = 0;
    double read_s = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = sing::sing_open_song(session, "Many");
        if (!r) {
            state.SkipWithError(r.error().c_str());
            break;
        }
        opened = r->song ? r->song->project.takes.size() : 0;
        benchmark::DoNotOptimize(r);
        // The waveforms that follow, read on their own thread.
        state.PauseTiming();
        for (;;) {
            {
                std::lock_guard g(session->m);
                if (session->take_waveforms.size() >= takes) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        read_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
    }
    state.counters["takes"] = static_cast<double>(opened);
    state.counters["waveforms_in_s"] = read_s;
    fs::remove_all(dir);
}
BENCHMARK(BM_OpenSongWithTakes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A stereo 48 kHz mix of `seconds` of a tone with a little noise.
fs::path write_song(const fs::path& dir, double seconds) {
    const fs::path p = dir / "mix.wav";
    auto w = replay::wav_create(p, 2);
    std::vector<float> block(9600);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    const auto frames = static_cast<std::size_t>(seconds * 48000.0);
    for (std::size_t at = 0; at < frames; at += 4800) {
        for (std::size_t i = 0; i < 4800; ++i) {
            const float v = 0.3f * static_cast<float>(std::sin(2.0 * 3.14159265 * 220.0 * static_cast<double>(at + i) / 48000.0));
            block[2 * i] = v + d(rng);
            block[2 * i + 1] = v - d(rng);
        }
        (void)replay::wav_write_samples(*w, block);
    }
    (void)replay::wav_finish(std::move(*w));
    return p;
}

// Encoding 4 minutes; reported as times real time (by the clock and by the encoding
// thread's CPU time), with the peak memory before and after.
void BM_EncodeFourMinutes(benchmark::State& state) {
    const auto format = state.range(0) == 0 ? sing::ExportFormat::Mp3 : sing::ExportFormat::M4a;
    const char* out = format == sing::ExportFormat::Mp3 ? "out.mp3" : "out.m4a";
    const fs::path dir = scratch_dir(state.range(0) == 0 ? "mp3" : "m4a");
    const fs::path mix = write_song(dir, 240.0);
    const long rss_before = peak_rss_mb();
    double seconds = 0.0, cpu_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto c0 = bench::thread_cpu_ms();
        auto st = sing::encode_song(mix, dir / out, format);
        const auto c1 = bench::thread_cpu_ms();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu_ms += (c1.first - c0.first) + (c1.second - c0.second);
        if (!st) state.SkipWithError(st.error().c_str());
    }
    // With BNK_ENCODE_BENCH_KEEP set to a folder the file is copied there, so two builds'
    // files can be compared.
    if (const char* to = std::getenv("BNK_ENCODE_BENCH_KEEP"); to && *to) {
        std::error_code ec;
        fs::create_directories(to, ec);
        fs::copy_file(dir / out, fs::path(to) / out, fs::copy_options::overwrite_existing, ec);
    }
    state.counters["x_real_time"] = 240.0 * static_cast<double>(state.iterations()) / seconds;
    // The encoding thread's own CPU time (the reader runs beside it): what a machine with a
    // core to spare gives, whatever else is running here.
    state.counters["x_real_time_cpu"] = 240e3 * static_cast<double>(state.iterations()) / cpu_ms;
    state.counters["peak_rss_growth_mb"] = static_cast<double>(peak_rss_mb() - rss_before);
    fs::remove_all(dir);
}
BENCHMARK(BM_EncodeFourMinutes)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

// The playback's mix of one 480-frame chunk of the after set (vocal and backing) and the
// before set, with a seek every 200 chunks and a switch every 50: allocations counted,
// and the slowest chunk against its 10 ms of playing time.
void BM_PlaybackMixPerChunk(benchmark::State& state) {
    const fs::path dir = scratch_dir("play");
    const fs::path song = write_song(dir, 30.0);
    const auto open_set = [&](int n) {
        std::vector<engine::PlaybackTrack> t;
        for (int i = 0; i < n; ++i) t.push_back({std::move(*replay::wav_open_reader(song)), 0.7f});
        return std::make_unique<engine::PlaybackTrackSet>(std::move(t));
    };
    auto after = open_set(2);
    auto before = open_set(1);
    std::vector<float> out(2 * 480);
    std::uint64_t allocs = 0, chunks = 0, pos = 0;
    double slowest = 0.0;
    float gain = 1.0f, target = 1.0f;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        alloc_count::start_counting();
        if (chunks % 200 == 199) {
            pos = (pos * 7 + 48000) % (25 * 48000);
            after->seek(pos);
            before->seek(pos);
        }
        if (chunks % 50 == 49) target = 1.0f - target;
        std::fill(out.begin(), out.end(), 0.0f);
        const float next = gain < target ? std::min(gain + 480.0f / 1440.0f, 1.0f) : std::max(gain - 480.0f / 1440.0f, target);
        after->mix_chunk(out, 480, gain, next);
        before->mix_chunk(out, 480, 1.0f - gain, 1.0f - next);
        gain = next;
        alloc_count::stop_counting();
        allocs += alloc_count::allocations();
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(out.data());
        if (++chunks % 2500 == 0) {
            after->seek(0);
            before->seek(0);
        }
    }
    state.counters["allocations"] = static_cast<double>(allocs);
    state.counters["slowest_chunk_ms"] = slowest;
    state.counters["underruns"] = slowest > 10.0 ? 1.0 : 0.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_PlaybackMixPerChunk);

}  // namespace

BENCHMARK_MAIN();

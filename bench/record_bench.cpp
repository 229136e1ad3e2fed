// Multitrack recording's costs: the disk writer with 16 tracks (how many times faster
// than real time it writes, and whether a 1 s disk stall costs queue entries), the
// pump's pass with 8 sources, and mixing a 10-track session (reported as the time one
// hour of session would take; target under 60 s).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "engine/rectap.hpp"
#include "platform/clock.hpp"
#include "replay/mod.hpp"
#include "replay/session.hpp"
#include "replay/wav.hpp"

namespace {

using namespace bnk;
using namespace bnk::replay;
namespace fs = std::filesystem;

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

fs::path scratch(const char* name) {
    auto p = fs::temp_directory_path() / (std::string("bnk-record-bench-") + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(p);
    return p;
}

std::vector<TrackPlan> plans_of(int tracks) {
    std::vector<TrackPlan> out;
    for (int i = 0; i < tracks; ++i) {
        TrackPlan p;
        p.id = "t" + std::to_string(i);
        p.file = p.id + ".wav";
        p.name = p.id;
        p.channels = i % 2 ? 2 : 1;
        p.source = {i % 2 ? TrackSource::Type::App : TrackSource::Type::MainRing, 0, "app" + std::to_string(i) + ".exe"};
        p.kind = i % 2 ? TrackKind::App : TrackKind::Mic;
        out.push_back(std::move(p));
    }
    return out;
}

// 16 tracks, 60 s of 20 ms blocks handed to the writer; counters: real-time factor.
void BM_DiskWriter16Tracks(benchmark::State& state) {
    const auto plans = plans_of(16);
    for (auto _ : state) {
        const auto dir = scratch("writer");
        auto s = recording_disk_writer(dir, plans, 0, {}, platform::clock());
        if (!s) {
            state.SkipWithError(s.error().c_str());
            return;
        }
        const double t0 = now_s();
        for (int tick = 0; tick < 60 * 50; ++tick)
            for (std::size_t i = 0; i < plans.size(); ++i)
                s->queue->send({WriterMessage::Type::Block, i, std::vector<float>(960 * plans[i].channels, 0.25f), 0});
        s->written = 60 * 48000;
        (void)s->stop_and_join(platform::clock());
        state.counters["realtime_x"] = 60.0 / (now_s() - t0);
        fs::remove_all(dir);
    }
}
BENCHMARK(BM_DiskWriter16Tracks)->Unit(benchmark::kMillisecond)->Iterations(1);

// A disk that stalls for 1 s: 50 passes of 16 blocks queue up with nobody writing;
// counters: refused entries (target 0) and the queue's fill.
void BM_DiskStallOneSecond(benchmark::State& state) {
    for (auto _ : state) {
        WriterQueue q(kWriterQueueLimit);
        std::uint64_t refused = 0;
        for (int tick = 0; tick < 50; ++tick)
            for (std::size_t i = 0; i < 16; ++i) {
                WriterMessage m{WriterMessage::Type::Block, i, std::vector<float>(1920, 0.1f), 0};
                if (!q.try_send(m)) ++refused;
            }
        state.counters["refused"] = static_cast<double>(refused);
        state.counters["queued"] = static_cast<double>(q.size());
    }
}
BENCHMARK(BM_DiskStallOneSecond)->Iterations(1);

// One pump pass (20 ms of frames) over 8 sources: the main ring's three channels, the
// desktop and four applications.
void BM_Pump8Sources(benchmark::State& state) {
    ReplayBuffers b(0);
    b.running = true;
    b.desktop.emplace(2, 0);
    std::vector<TrackPlan> plans;
    auto add = [&](std::string id, TrackSource src, std::uint64_t ch) {
        TrackPlan p;
        p.id = id;
        p.file = id + ".wav";
        p.source = std::move(src);
        p.channels = ch;
        plans.push_back(std::move(p));
    };
    using T = TrackSource::Type;
    for (std::uint32_t c = 0; c < 3; ++c) add("main" + std::to_string(c), {T::MainRing, c, {}}, 1);
    add("desktop", {T::Desktop, 0, {}}, 2);
    for (int i = 0; i < 4; ++i) {
        const std::string exe = "app" + std::to_string(i) + ".exe";
        b.recording_apps.emplace(exe, ReplayTrack(2, 0));
        add(exe, {T::App, 0, exe}, 2);
    }
    RecordingSession s;
    s.queue = std::make_shared<WriterQueue>(1 << 20);
    for (auto& p : plans) s.tracks.push_back(TrackState{std::nullopt, p, 0, 0, 0, 0, kLevelFloorDb});
    std::uint64_t pos = 0;
    auto advance = [&](ReplayTrack& t) { t.ring().counter = pos + 6240; };
    for (auto _ : state) {
        pos += 960;
        advance(b.main);
        advance(*b.desktop);
        for (auto& [_, t] : b.recording_apps) advance(t);
        s.pump(b, {}, pos);
        state.PauseTiming();
        while (s.queue->size() > 0) (void)s.queue->receive();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Pump8Sources)->Unit(benchmark::kMicrosecond);

// Mixing a 10-track session of `range(0)` seconds; the counter projects one hour.
void BM_MixTenTracks(benchmark::State& state) {
    const auto seconds = static_cast<std::uint64_t>(state.range(0));
    const auto dir = scratch("mix");
    fs::create_directories(dir);
    std::vector<std::string> files;
    std::vector<float> chunk(2 * 48000, 0.1f);
    for (int i = 0; i < 10; ++i) {
        const std::uint16_t ch = i < 2 ? 2 : 1;
        files.push_back("t" + std::to_string(i) + ".wav");
        auto w = wav_create(dir / files.back(), ch);
        for (std::uint64_t s = 0; s < seconds; ++s)
            (void)wav_write_samples(*w, std::span<const float>(chunk.data(), 48000 * ch));
        (void)wav_finish(std::move(*w));
    }
    for (auto _ : state) {
        const double t0 = now_s();
        auto g = write_session_mix(dir, files, "stream-mix.wav");
        if (!g) state.SkipWithError(g.error().c_str());
        state.counters["s_per_hour"] = (now_s() - t0) * 3600.0 / static_cast<double>(seconds);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_MixTenTracks)->Arg(120)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

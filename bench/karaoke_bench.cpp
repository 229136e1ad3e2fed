// Karaoke separation: the worker per 10 ms block on the app source (centre model, shifter
// and melody), the backing player with a key and tempo change, and the separator offline
// on a 4-minute song. Targets: a worker block under 1 ms with no allocation once its
// pipeline is built; the offline separator over 100 times real time. The karaoke module:
// one pass of its thread (pitch, score, watchdogs; under 2 ms of its 20 ms), the
// overlay's state answer at 20 requests a second (under 2 ms each), and the mic feed per
// block (no allocation, never a wait).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "block_measure.hpp"
#include "engine/dsp/karaoke/center.hpp"
#include "engine/dsp/karaoke/separator.hpp"
#include "engine/dsp/karaoke/worker.hpp"
#include "engine/metering/analysis.hpp"
#include "engine/output/karaoke.hpp"
#include "karaoke/mod.hpp"
#include "karaoke/overlay.hpp"

namespace {

namespace kd = bnk::engine::dsp::karaoke;
using bnk::engine::output::KaraokeBlock;

// Stereo music: a centred melody over a wide accompaniment.
std::vector<float> song(std::size_t frames) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double note = 220.0 * std::pow(2.0, static_cast<double>((i / 24000) % 12) / 12.0);
        const double voice = 0.3 * std::sin(2 * std::numbers::pi * note * t);
        const double pad = 0.15 * std::sin(2 * std::numbers::pi * 110 * t) + 0.05 * std::sin(2 * std::numbers::pi * 3300 * t);
        v[2 * i] = static_cast<float>(voice + pad);
        v[2 * i + 1] = static_cast<float>(voice - pad);
    }
    return v;
}

struct Bus {
    bnk::rt::SpscProducer<KaraokeBlock> send;
    bnk::rt::SpscConsumer<KaraokeBlock> ret;
    Bus() {
        auto s = bnk::rt::make_spsc_ring<KaraokeBlock>(96);
        auto r = bnk::rt::make_spsc_ring<KaraokeBlock>(96);
        auto ti = bnk::rt::make_spsc_ring<bnk::rt::SampleWriter>(4);
        auto tb = bnk::rt::make_spsc_ring<bnk::rt::SampleWriter>(5);
        send = std::move(s.producer);
        ret = std::move(r.consumer);
        auto& slots = bnk::engine::output::karaoke_bus_slots();
        std::lock_guard g(slots.ends_m);
        slots.ends = bnk::engine::output::KaraokeWorkerEnds{std::move(s.consumer), std::move(r.producer),
                                                            std::move(ti.producer), std::move(tb.consumer)};
    }
};

void run_worker(benchmark::State& state, bool file) {
    auto link = std::make_shared<kd::WorkerLink>();
    kd::WorkerParams p;
    p.source_kind = file ? 2 : 1;
    p.delay = 5760;
    p.transpose = 2;
    p.tempo = file ? 1.25f : 1.0f;
    p.remove_vocals = true;
    link->set_params(p);
    const std::vector<float> music = song(48000 * 20);
    if (file) {
        auto t = std::make_shared<kd::BackingTrack>();
        t->frames = music.size() / 2;
        t->samples.resize(music.size());
        for (std::size_t i = 0; i < music.size(); ++i) t->samples[i] = static_cast<std::int16_t>(music[i] * 32767.0f);
        link->player()->set_track(std::shared_ptr<const kd::BackingTrack>(std::move(t)));
        link->player()->edit_transport([](kd::Transport& tr) { tr.loop_on = true; tr.loop_end = 48000 * 19; });
        (void)link->player()->set_playing(true);
    }
    Bus bus;
    kd::KaraokeWorker worker(link);
    KaraokeBlock in, out;
    in.run_id = 1;
    std::size_t pos = 0;
    auto one = [&] {
        std::copy_n(music.data() + pos, 960, in.samples.begin());
        pos = (pos + 960) % music.size();
        (void)bus.send.try_push(in);
        worker.pass();
        while (bus.ret.try_pop(out)) benchmark::DoNotOptimize(out.samples.data());
    };
    for (int i = 0; i < 400; ++i) one();  // the pipeline is built and its queues settle
    bnk::bench::measure(state, one);
}

void BM_KaraokeWorkerAppBlock(benchmark::State& s) { run_worker(s, false); }
void BM_KaraokeWorkerBackingBlock(benchmark::State& s) { run_worker(s, true); }

void BM_SeparatorOfflineFourMinutes(benchmark::State& state) {
    const std::vector<float> music = song(48000 * 240);
    double secs = 0.0;
    for (auto _ : state) {
        timespec t0{}, t1{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        kd::StftSeparator sep(4096, 1024, std::make_unique<kd::CentreModel>());
        for (std::size_t i = 0; i < music.size(); i += 2 * 8192) {
            sep.push_samples(std::span<const float>(music).subspan(i, std::min<std::size_t>(2 * 8192, music.size() - i)));
            benchmark::DoNotOptimize(sep.stereo_out().data());
            sep.consume(sep.frames_ready());
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        secs += static_cast<double>(t1.tv_sec - t0.tv_sec) + 1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
    }
    state.counters["x_realtime"] = 240.0 * static_cast<double>(state.iterations()) / secs;
}

// Karaoke on over a backing track (no model: the pass is the module's own work), with a
// full singer history and melody.
std::shared_ptr<bnk::karaoke::Karaoke> running_karaoke() {
    namespace k = bnk::karaoke;
    k::KaraokeLinks l;
    l.speakers = [] { return k::SpeakersView{true, "Speakers source", "Headphones"}; };
    l.mixer_running = [] { return false; };
    k::KaraokeSettings s;
    s.source = "file";
    s.player.removeVocals = true;  // a melody to score against
    auto kar = k::karaoke_load_state(s, std::nullopt, std::make_shared<kd::WorkerLink>(), l);
    auto t = std::make_shared<kd::BackingTrack>();
    t->frames = 48000 * 10;
    t->samples.assign(2 * t->frames, 0);
    t->tonic = 9;
    t->scale = "minor";
    kar->link()->player()->set_track(std::shared_ptr<const kd::BackingTrack>(std::move(t)));
    if (!kar->set_on(1)) return nullptr;
    kar->edit_score([](k::ScoreState& sc) {
        for (int i = 0; i < 350; ++i) sc.singer.emplace_back(3.0 + i * 0.02, 60.0f + static_cast<float>(i % 12));
    });
    // 10 s into the song, the melody of the last 20 s (one point a block) served.
    static auto chain_bus = bnk::engine::output::create_karaoke_bus();
    auto bus = kd::WorkerLink::bus_shared();
    bus->blocks.store(1000);
    bus->ack_run_id.store(bus->run_id.load());
    for (std::uint64_t i = 0; i < kd::kMelodyEntries; ++i)
        kar->link()->push_melody(bus->run_id.load(), {i * 480, 60.0f + static_cast<float>(i % 7)});
    return kar;
}

void BM_KaraokeThreadPass(benchmark::State& state) {
    auto kar = running_karaoke();
    if (!kar) return state.SkipWithError("karaoke did not start");
    std::vector<float> voice(960);
    for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 48000.0f);
    std::int64_t now = 0;
    for (auto _ : state) {
        bnk::engine::feed_karaoke_mic(std::span<const float>(voice).first(480));
        bnk::engine::feed_karaoke_mic(std::span<const float>(voice).last(480));
        kar->tick(now += 20);
    }
    (void)kar->set_on(0);
}

void BM_OverlayStateRoute(benchmark::State& state) {
    auto kar = running_karaoke();
    if (!kar) return state.SkipWithError("karaoke did not start");
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string body = bnk::karaoke::overlay_state_text(kar);
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    (void)kar->set_on(0);
}

void BM_KaraokeMicFeedBlock(benchmark::State& state) {
    auto ring = bnk::rt::make_sample_ring(48000);
    bnk::engine::set_karaoke_mic_feed(std::move(ring.producer));
    std::vector<float> block(480, 0.1f), sink(480);
    bnk::bench::measure(state, [&] {
        bnk::engine::feed_karaoke_mic(block);
        ring.consumer.pop(sink);  // the karaoke thread's side keeps the ring from filling
    });
    bnk::engine::set_karaoke_mic_feed(bnk::rt::SampleWriter{});
}

}  // namespace

BENCHMARK(BM_KaraokeThreadPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OverlayStateRoute)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KaraokeMicFeedBlock)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_KaraokeWorkerAppBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KaraokeWorkerBackingBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SeparatorOfflineFourMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();

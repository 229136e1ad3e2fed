// Echo cancelling: the canceller's cost per 480-frame block on the worker (target under
// 1 ms), the chain's hand-over on the audio thread (no allocations), a 60 s run paced
// in real time with the worker on its own thread, counting the blocks that came back late
// (target 0 once the first block is through), and what it does to two talkers in a room
// 20, 60 and 120 ms away against speexdsp's canceller (echo loss with the far end alone,
// just after double talk, and the near talker's SI-SDR in double talk and alone).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "dsp/echo_scene.hpp"
#include "engine/dsp/aec.hpp"
#include "engine/dsp/mod.hpp"
#include "platform/clock.hpp"

namespace {
using namespace bnk::engine::dsp;
using bnk::rt::SampleReader;
using bnk::rt::SampleWriter;

constexpr std::size_t B = 480;

// Ten seconds of what the speakers play and what the microphone hears of it 60 ms later.
struct Room {
    std::vector<float> ref, mic;
    Room() : ref(48000 * 10), mic(48000 * 10) {
        std::mt19937 rng(3);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        float lp = 0.0f, y = 0.0f;
        for (std::size_t i = 0; i < ref.size(); ++i) {
            lp = 0.9f * lp + 0.1f * nd(rng);
            ref[i] = 0.5f * lp + 0.1f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 48000.0f);
            const float x = i >= 2880 ? ref[i - 2880] : 0.0f;
            y = 0.7f * y + 0.3f * x;
            mic[i] = 0.4f * y + 0.001f * nd(rng);
        }
    }
};

struct Run {
    std::shared_ptr<EchoStats> stats = std::make_shared<EchoStats>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<bnk::rt::Parker> wake = std::make_shared<bnk::rt::Parker>();
    SampleWriter reference;
    std::optional<AecWorker> worker;
    std::unique_ptr<EchoLink> link = std::make_unique<EchoLink>();
    SampleWriter mic;     // direct feed when no link is used
    SampleReader out;

    Run() {
        auto module = make_echo_canceller();
        if (!module) std::abort();
        auto in = bnk::rt::make_sample_ring(kAecRingSamples);
        auto ref = bnk::rt::make_sample_ring(kAecReferenceSamples);
        auto o = bnk::rt::make_sample_ring(kAecRingSamples);
        reference = std::move(ref.producer);
        worker.emplace(std::move(*module), std::move(in.consumer), std::move(ref.consumer), std::move(o.producer), stats,
                       stop, wake, &bnk::platform::clock());
        link->mic_out = std::move(in.producer);
        link->clean_in = std::move(o.consumer);
        link->stats = stats;
        link->wake = wake;
    }
    void tick() { stats->last_tick_ms.store(echo_clock_ms(bnk::platform::clock())); }
};

// The worker's cost per block, with a live reference.
void BM_CancellerBlock(benchmark::State& state) {
    static const Room room;
    Run run;
    std::vector<float> sink(B);
    std::size_t at = 0;
    for (auto _ : state) {
        run.tick();
        run.reference.push(std::span<const float>(room.ref.data() + at, B));
        run.link->mic_out.push(std::span<const float>(room.mic.data() + at, B));
        run.worker->process_block();
        run.link->clean_in.pop(sink);
        at = at + B + B <= room.ref.size() ? at + B : 0;
    }
    state.counters["cost_us"] = run.stats->cost_us.load();
    state.counters["budget_pct"] = run.stats->cost_us.load() / 10000.0 * 100.0;
}
BENCHMARK(BM_CancellerBlock);

thread_local bool g_audio = false;
bool on_audio() { return g_audio; }

// The chain with its echo stage on, the worker on its own thread: the audio thread's
// share and its allocations.
void BM_ChainWithEcho(benchmark::State& state) {
    static const Room room;
    Run run;
    std::thread worker([&] { run.worker->run(); });
    bnk::engine::DspParams p = bnk::engine::build_dsp_params(bnk::engine::EngineParams{});
    p.engine.flag = true;
    MicChain chain(p);
    ChainReport report;
    std::vector<float> out(B);
    std::size_t at = 0;
    g_audio = true;
    bnk::alloc_count::start_counting(&on_audio);
    for (auto _ : state) {
        run.tick();
        run.reference.push(std::span<const float>(room.ref.data() + at, B));
        chain.process(report, std::span<const float>(room.mic.data() + at, B), out, run.link.get());
        at = at + B + B <= room.ref.size() ? at + B : 0;
    }
    bnk::alloc_count::stop_counting();
    g_audio = false;
    run.stop->store(true);
    run.wake->unpark();
    worker.join();
    state.counters["allocations"] = static_cast<double>(bnk::alloc_count::allocations());
    if (bnk::alloc_count::allocations() != 0) state.SkipWithError("allocated on the audio thread");
}
BENCHMARK(BM_ChainWithEcho);

// 60 s of blocks paced every 10 ms of real time: the blocks the worker did not return in
// time, after the first (which can never be back yet).
void BM_LateBlocksPaced(benchmark::State& state) {
    static const Room room;
    const auto seconds = state.range(0);
    for (auto _ : state) {
        Run run;
        std::thread worker([&] { run.worker->run(); });
        std::vector<float> blk(B);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        std::size_t at = 0;
        std::uint64_t late_after_first = 0;
        for (long k = 0; k < seconds * 100; ++k) {
            next.tv_nsec += 10'000'000;
            if (next.tv_nsec >= 1'000'000'000) next.tv_nsec -= 1'000'000'000, ++next.tv_sec;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            run.tick();
            run.reference.push(std::span<const float>(room.ref.data() + at, B));
            std::copy_n(room.mic.data() + at, B, blk.data());
            const auto before = run.stats->late_blocks.load();
            (void)echo_handover(*run.link, blk);
            if (k > 0) late_after_first += run.stats->late_blocks.load() - before;
            at = at + B + B <= room.ref.size() ? at + B : 0;
        }
        run.stop->store(true);
        run.wake->unpark();
        worker.join();
        state.counters["late_blocks"] = static_cast<double>(late_after_first);
        state.counters["cost_us"] = run.stats->cost_us.load();
    }
}
BENCHMARK(BM_LateBlocksPaced)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TwoTalkersInARoom(benchmark::State& state) {
    const auto delay_ms = static_cast<std::size_t>(state.range(0));
    const auto scene = test::make_scene(delay_ms, static_cast<unsigned>(delay_ms));
    test::Figures ours{}, speex{};
    for (auto _ : state) {
        auto module = make_echo_canceller();
        if (!module) std::abort();
        ours = test::measure_module(scene, **module);
        speex = test::measure_speexdsp(scene);
    }
    state.counters["erle_db"] = ours.erle;
    state.counters["after_dt_erle_db"] = ours.after_double_talk;
    state.counters["dt_si_sdr_db"] = ours.double_talk_si_sdr;
    state.counters["alone_si_sdr_db"] = ours.alone_si_sdr;
    state.counters["speex_erle_db"] = speex.erle;
    state.counters["speex_after_dt_erle_db"] = speex.after_double_talk;
    state.counters["speex_dt_si_sdr_db"] = speex.double_talk_si_sdr;
    state.counters["speex_alone_si_sdr_db"] = speex.alone_si_sdr;
    state.counters["delay_samples"] = static_cast<double>(ours.lag);
}
BENCHMARK(BM_TwoTalkersInARoom)->Arg(20)->Arg(60)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

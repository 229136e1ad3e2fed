// How whole the processed voice reaches the virtual microphone on real sound servers, on
// a quiet machine and beside a busy loop on every core: a private PulseAudio and a private
// PipeWire (with its PulseAudio server and session manager) each, the engine in process
// with one stage on (a fixed gain, so the voice can be read sample by sample), a known
// signal into the microphone for a minute, and the virtual mic and the microphone recorded
// from outside. Printed for each: the steps of the delay and the runs of inserted silence
// the virtual mic holds beyond the microphone's own, the frames the level keeper dropped
// and repeated (and the drift it followed), the dropouts the program counted, and the delay
// (the figure the status reports, from both servers' timing of their streams; the latency
// test holds it within 5 ms of a trip measured round a loop). Targets: on one clock no step
// and no silence after the settling but what counted dropouts explain, nothing dropped or
// repeated without one; loaded as quiet.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "engine/capture_loop.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "engine/stream/render_level.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "engine_pulse/kept.hpp"
#include "engine_pulse/voice_signal.hpp"
#include "platform_pulse/busy_loops.hpp"
#include "platform_pulse/daemon.hpp"

namespace {

using namespace std::chrono_literals;
namespace engine = bnk::engine;
namespace test = bnk::test;
namespace pulse = bnk::platform::pulse;

constexpr double kSeconds = 60.0;

engine::EngineParams one_stage() {
    engine::EngineParams p;
    p.inputDevice = "Test Mic";
    p.outputDevice = std::string(pulse::kMicFeedName);
    p.denoise.enabled = false;
    p.hpf.enabled = false;
    p.gate.enabled = false;
    p.compressor.enabled = false;
    p.deesser.enabled = false;
    p.limiter.enabled = false;
    p.gain.mode = "manual";
    p.gain.db = -6.0f;
    p.buffer.autoTune = false;
    return p;
}

bool blocks_lately() {
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return engine::MIC_HEARTBEAT_MS.load() + 100 >= static_cast<std::uint64_t>(now_ms);
}

// A private server of the bench's kind with the engine started on it and past its
// keeper's settling; empty with the reason in `why` where that failed.
struct Running {
    std::unique_ptr<test::Daemon> daemon;
    std::unique_ptr<test::BusyLoops> loops;  // loaded: a busy loop on every core
    std::shared_ptr<engine::EngineShared> engine;
    std::string why;
    ~Running() {
        if (engine) engine::stop_engine(*engine);
    }
};

std::unique_ptr<Running> start_settled(test::ServerKind kind, bool loaded) {
    auto r = std::make_unique<Running>();
    r->daemon = std::make_unique<test::Daemon>(kind);
    if (auto why = r->daemon->start(); !why.empty()) {
        r->why = why;
        return r;
    }
    ::setenv("XDG_CONFIG_HOME", (r->daemon->dir + "/config").c_str(), 1);
    pulse::PulseOptions o;
    o.server = r->daemon->server;
    auto audio = std::make_shared<pulse::PulseAudioSystem>(o);
    if (!audio->wait_connected(5s)) {
        r->why = "the server did not answer";
        return r;
    }
    if (loaded) r->loops = std::make_unique<test::BusyLoops>();
    auto engine = engine::EngineShared::create(std::make_shared<test::PulsePlatform>(audio), one_stage());
    if (auto started = engine::start_engine(*engine); !started) {
        r->why = started.error();
        return r;
    }
    r->engine = engine;
    // Signals start once the output has had audio for longer than its keeper takes to
    // settle, as a voice starts on a running path.
    if (!test::eventually(blocks_lately, 10s)) {
        r->why = "the engine ran no block from the microphone";
        return r;
    }
    const auto audio_since = std::chrono::steady_clock::now();
    (void)test::eventually(
        [&] { return std::chrono::steady_clock::now() - audio_since > engine::RenderLevel::kSettleLimit + 1s; }, 10s);
    return r;
}

// The benchmark's server (its first argument: 0 PulseAudio, 1 PipeWire).
test::ServerKind server_of(const benchmark::State& state) {
    return state.range(0) == 0 ? test::ServerKind::PulseAudio : test::ServerKind::PipeWire;
}

// A settled run for the benchmark, or none once the benchmark was skipped with the reason.
std::unique_ptr<Running> settled_or_skip(benchmark::State& state, bool loaded) {
    auto run = start_settled(server_of(state), loaded);
    if (!run->why.empty()) {
        state.SkipWithError(run->why.c_str());
        run.reset();
    }
    return run;
}

void BM_KeptVoice(benchmark::State& state) {
    const bool loaded = state.range(1) != 0;
    const std::string name = fmt::format("{}, {}", test::server_name(server_of(state)), loaded ? "loaded" : "quiet");
    for (auto _ : state) {
        auto run = settled_or_skip(state, loaded);
        if (!run) return;
        auto& daemon = *run->daemon;
        auto engine = run->engine;
        const auto xruns_before = engine::engine_build_status(*engine).xruns;
        const std::string signal = daemon.dir + "/signal.raw";
        test::voice::write_raw_stereo(signal, kSeconds + 3.0);
        test::Recording mic("bnk_test_mic", daemon.dir + "/mic.raw");
        test::Recording vmic(std::string(pulse::kMicSource), daemon.dir + "/vmic.raw");
        pid_t player = test::spawn({test::find_program("pacat"), "--playback", "--raw", "--format=float32le",
                                    "--rate=48000", "--channels=2", "--device=" + std::string(test::kToneSink),
                                    "--client-name=Player", signal});
        double reported_lo = 1e9, reported_hi = 0.0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSeconds + 30.0);
        for (int st = 0; player > 0 && std::chrono::steady_clock::now() < until;) {
            if (::waitpid(player, &st, WNOHANG) == player) player = -1;
            else std::this_thread::sleep_for(500ms);
            const double ms = engine::engine_build_status(*engine).latencyMs;
            reported_lo = std::min(reported_lo, ms);
            reported_hi = std::max(reported_hi, ms);
        }
        mic.finish();
        vmic.finish();
        test::stop(player);
        const auto status = engine::engine_build_status(*engine);
        const auto k = test::kept(*engine);
        const auto dropped = k.dropped, repeated = k.repeated, corrections = k.corrections;
        const auto drift = k.drift;
        run.reset();

        const auto heard = test::voice::analyse(test::voice::read_raw_mix(mic.file), 1.0);
        const auto a = test::voice::analyse(test::voice::read_raw_left(vmic.file), std::pow(10.0, -6.0 / 20.0));
        const auto dropouts = status.xruns - xruns_before;
        std::string steps;
        for (std::size_t i = 0; i < a.steps.size() && i < 12; ++i)
            steps += fmt::format("{}{}@{}", i ? ", " : ": ", a.steps[i].frames, a.steps[i].at);
        fmt::print(stderr,
                   "{}: {} steps{} (the microphone {}), {} silence runs of {} frames (the microphone {} of {}), "
                   "{} frames dropped and {} repeated by the keeper (drift {:.2f} frames/s, {} corrections), "
                   "{} dropouts, delay {:.2f}-{:.2f} ms reported\n",
                   name, a.steps.size(), steps, heard.steps.size(), a.silence_runs, a.silence_frames, heard.silence_runs,
                   heard.silence_frames, dropped, repeated, drift, corrections, dropouts, reported_lo, reported_hi);
        state.counters["steps"] = static_cast<double>(a.steps.size());
        state.counters["mic_steps"] = static_cast<double>(heard.steps.size());
        state.counters["silences"] = static_cast<double>(a.silence_runs);
        state.counters["mic_silences"] = static_cast<double>(heard.silence_runs);
        state.counters["dropped"] = static_cast<double>(dropped);
        state.counters["repeated"] = static_cast<double>(repeated);
        state.counters["dropouts"] = static_cast<double>(dropouts);
        state.counters["delay_ms"] = 0.5 * (reported_lo + reported_hi);
    }
}

// The margin a burst of load added, given back: 6 s of a busy loop on every core, then
// the level and the reported delay each second for four minutes. Printed: the dropouts
// the burst made, the level before, at its highest and at the end, how long it took to be
// back within its band, the dropouts after the burst (a run with any was not steady), and
// the frames dropped and corrections made meanwhile (a give-back moves a frame at a time;
// a correction after a dry run fills its gap, it never cuts). Target: back within a few
// minutes of steady running, the reported delay with it.
void BM_MarginGivenBack(benchmark::State& state) {
    for (auto _ : state) {
        auto run = settled_or_skip(state, false);
        if (!run) return;
        auto& engine = *run->engine;
        const auto before = test::kept(engine);
        const auto status_before = engine::engine_build_status(engine);
        {
            test::BusyLoops burst;
            std::this_thread::sleep_for(6s);
        }
        const auto after_burst = test::kept(engine);
        const auto dropouts = engine::engine_build_status(engine).xruns - status_before.xruns;
        std::uint32_t highest = after_burst.level;
        float latency_highest = 0.0f, latency_end = 0.0f;
        double back_after = -1.0;
        const auto from = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - from < 240s) {
            std::this_thread::sleep_for(1s);
            const auto k = test::kept(engine);
            const auto ms = engine::engine_build_status(engine).latencyMs;
            highest = std::max(highest, k.level);
            latency_highest = std::max(latency_highest, ms);
            latency_end = ms;
            if (back_after < 0.0 && k.target == before.target && k.level <= before.target + engine::RenderLevel::kBand)
                back_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        }
        const auto end = test::kept(engine);
        const auto dropouts_after = engine::engine_build_status(engine).xruns - status_before.xruns - dropouts;
        fmt::print(stderr,
                   "{}: {} dropouts in the burst; level {} frames before (target {}), {} at its highest, {} at the end "
                   "(target {}); back within its band after {}; {} dropouts after the burst (other load: not steady); {} frames dropped and {} repeated, {} corrections "
                   "after the burst; delay {:.2f} ms reported before, {:.2f} at its highest, {:.2f} at the end\n",
                   test::server_name(server_of(state)), dropouts, before.level, before.target, highest, end.level, end.target,
                   back_after < 0.0 ? std::string("not within 4 minutes") : fmt::format("{:.0f} s", back_after), dropouts_after,
                   end.dropped - after_burst.dropped, end.repeated - after_burst.repeated,
                   end.corrections - after_burst.corrections, status_before.latencyMs, latency_highest, latency_end);
        state.counters["dropouts"] = static_cast<double>(dropouts);
        state.counters["back_s"] = back_after;
        state.counters["corrections"] = static_cast<double>(end.corrections - after_burst.corrections);
        state.counters["kept_ms"] = (static_cast<double>(end.level) - before.level) / 48.0;
    }
}

}  // namespace

BENCHMARK(BM_KeptVoice)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"server", "loaded"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarginGivenBack)->Arg(0)->Arg(1)->ArgName("server")->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// How whole the processed voice reaches the virtual microphone on real sound servers, on
// a quiet machine, beside a busy loop on every core and beside a compile on every core: a
// private PulseAudio and a private PipeWire (with its PulseAudio server and session
// manager) each, on PipeWire both ways the program can carry its streams (as nodes of the
// graph, its default, and through the PulseAudio server, as BRANNOCK_AUDIO=pulse does),
// the engine in process with one stage on (a fixed gain, so the voice can be read sample by
// sample), a known signal into the microphone for a minute, and the virtual mic, the
// microphone and a reference recorded from outside at the same time: a source of the
// same shape as the virtual mic that a plain player feeds (on PipeWire a native client of
// the graph), so that what the recorder itself misses shows there too. Printed for each:
// the steps of the delay and the runs of silence each holds, the frames the level keeper
// dropped and repeated (none on the graph, whose streams keep their delay), the dropouts
// the program counted, and the delay it reported. Targets: no step and no silence in the
// virtual mic but what the microphone, the reference and counted dropouts explain;
// loaded as quiet.
//
// And what the engine costs with its defaults, per server and way: the process's share
// of a core and its busiest threads, beside the chain's own time per block (the figure
// chain_bench gives for the defaults and every stage on). Target: the graph costs less
// than the PulseAudio server's way it replaces.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "engine/capture_loop.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/glitch_log.hpp"
#include "engine/status.hpp"
#include "engine/stream/render_level.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "chain_setup.hpp"
#include "engine_pulse/kept.hpp"
#include "engine_pulse/voice_rig.hpp"
#include "engine_pulse/voice_signal.hpp"
#include "platform_pulse/busy_loops.hpp"
#include "platform_pulse/compile_load.hpp"
#include "platform_pulse/daemon.hpp"

namespace {

using namespace std::chrono_literals;
namespace engine = bnk::engine;
namespace test = bnk::test;
namespace pulse = bnk::platform::pulse;

// A minute, or BNK_KEPT_SECONDS (a longer run finds what a minute is too short for).
const double kSeconds = [] {
    const char* v = std::getenv("BNK_KEPT_SECONDS");
    const double s = v ? std::atof(v) : 0.0;
    return s > 0.0 ? s : 60.0;
}();


bool blocks_lately() {
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return engine::MIC_HEARTBEAT_MS.load() + 100 >= static_cast<std::uint64_t>(now_ms);
}

// The bench's run: its server (0 PulseAudio, 1 PipeWire), the way the program's streams
// go (0 through the PulseAudio server, 1 as nodes of PipeWire's graph) and the load beside
// it (0 none, 1 a busy loop on every core, 2 a compile on every core).
struct Setup {
    test::ServerKind kind = test::ServerKind::PulseAudio;
    bool graph = false;
    int load = 0;
    std::string name() const {
        return fmt::format("{}{}, {}", test::server_name(kind),
                           kind == test::ServerKind::PipeWire ? (graph ? " (graph)" : " (PulseAudio server)") : "",
                           load == 0 ? "quiet" : load == 1 ? "busy loops" : "compiles");
    }
};

Setup setup_of(const benchmark::State& state) {
    Setup s;
    s.kind = state.range(0) == 0 ? test::ServerKind::PulseAudio : test::ServerKind::PipeWire;
    s.graph = state.range(1) != 0;
    s.load = static_cast<int>(state.range(2));
    return s;
}

// A plain player's source of the virtual mic's shape, untouched by the program.
const std::vector<std::string> kReference{
    "module-null-sink sink_name=bnk_test_ref format=float32le rate=48000 channels=2",
    "module-remap-source master=bnk_test_ref.monitor source_name=bnk_test_ref_mic"};

// A private server with the engine started on it and past its keeper's settling; empty
// with the reason in `why` where that failed.
struct Running {
    std::unique_ptr<test::Daemon> daemon;
    std::unique_ptr<test::BusyLoops> loops;
    std::unique_ptr<test::CompileLoad> compiles;
    std::shared_ptr<engine::EngineShared> engine;
    std::string why;
    ~Running() {
        if (engine) engine::stop_engine(*engine);
    }
};

std::unique_ptr<Running> start_settled(const Setup& setup, const engine::EngineParams& params) {
    auto r = std::make_unique<Running>();
    r->daemon = std::make_unique<test::Daemon>(setup.kind);
    if (auto why = r->daemon->start(); !why.empty()) {
        r->why = why;
        return r;
    }
    r->daemon->keep_default_source();
    for (const auto& m : kReference)
        if (auto why = r->daemon->load_module(m); !why.empty()) {
            r->why = "the reference did not load: " + why;
            return r;
        }
    ::setenv("XDG_CONFIG_HOME", (r->daemon->dir + "/config").c_str(), 1);
    pulse::PulseOptions o;
    o.server = r->daemon->server;
    o.streams = setup.graph ? pulse::PulseOptions::Streams::Graph : pulse::PulseOptions::Streams::Pulse;
    auto audio = std::make_shared<pulse::PulseAudioSystem>(o);
    if (!audio->wait_connected(5s)) {
        r->why = "the server did not answer";
        return r;
    }
    if (audio->streams_in_graph() != setup.graph) {
        r->why = setup.graph ? "the program's streams are not in the graph" : "the program's streams are in the graph";
        return r;
    }
    if (setup.load == 1) r->loops = std::make_unique<test::BusyLoops>();
    if (setup.load == 2) r->compiles = std::make_unique<test::CompileLoad>(r->daemon->dir);
    auto engine = engine::EngineShared::create(std::make_shared<test::PulsePlatform>(audio), params);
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

// A settled run for the benchmark, or none once the benchmark was skipped with the reason.
std::unique_ptr<Running> settled_or_skip(benchmark::State& state, const Setup& setup,
                                         const engine::EngineParams& params = test::one_stage_params()) {
    auto run = start_settled(setup, params);
    if (!run->why.empty()) {
        state.SkipWithError(run->why.c_str());
        run.reset();
    }
    return run;
}

// A player of the signal into `sink`: a native client of the graph on PipeWire, pacat
// (the PulseAudio protocol) elsewhere.
pid_t play_signal(const test::Daemon& daemon, const std::string& sink, const std::string& raw, const std::string& wav,
                  bool native) {
    if (native) return daemon.native_player(sink, wav);
    return test::spawn({test::find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                        "--channels=2", "--device=" + sink, "--client-name=Player", raw});
}

// Each stream's and kind's count of the process-wide glitch log.
std::vector<std::uint64_t> glitch_counts() {
    namespace glitch = engine::glitch;
    std::vector<std::uint64_t> n;
    for (std::uint8_t s = 0; s < glitch::kSources; ++s)
        for (std::uint8_t k = 0; k < glitch::kKinds; ++k) n.push_back(glitch::glitch_count(s, k));
    return n;
}
// What was counted since `before`, as "Virtual mic output underrun 3, …" ("none").
std::string glitches_since(const std::vector<std::uint64_t>& before) {
    namespace glitch = engine::glitch;
    const auto now = glitch_counts();
    std::string out;
    for (std::uint8_t s = 0; s < glitch::kSources; ++s)
        for (std::uint8_t k = 0; k < glitch::kKinds; ++k)
            if (const auto d = now[s * glitch::kKinds + k] - before[s * glitch::kKinds + k]; d > 0)
                out += fmt::format("{}{} {} {}", out.empty() ? "" : ", ", glitch::source_label(s), glitch::kind_label(k), d);
    return out.empty() ? "none" : out;
}

void BM_KeptVoice(benchmark::State& state) {
    const Setup setup = setup_of(state);
    const std::string name = setup.name();
    for (auto _ : state) {
        auto run = settled_or_skip(state, setup);
        if (!run) return;
        auto& daemon = *run->daemon;
        auto engine = run->engine;
        const auto xruns_before = engine::engine_build_status(*engine).xruns;
        const auto glitches_before = glitch_counts();
        const std::string signal = daemon.dir + "/signal.raw", signal_wav = daemon.dir + "/signal.wav";
        test::voice::write_raw_stereo(signal, kSeconds + 3.0);
        const bool native = setup.kind == test::ServerKind::PipeWire;
        if (native) test::voice::write_raw_stereo(signal_wav, kSeconds + 3.0, true);
        test::Recording mic("bnk_test_mic", daemon.dir + "/mic.raw");
        test::Recording vmic(std::string(pulse::kMicSource), daemon.dir + "/vmic.raw");
        // At the virtual mic's latency, so that its sink runs at the engine's outputs' cycle.
        test::Recording ref("bnk_test_ref_mic", daemon.dir + "/ref.raw", {"--latency-msec=5"});
        if (auto why = test::settle_all({&mic, &vmic, &ref}); !why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        pid_t player = play_signal(daemon, test::kToneSink, signal, signal_wav, false);
        pid_t ref_player = play_signal(daemon, "bnk_test_ref", signal, signal_wav, native);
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
        ref.finish();
        test::stop(player);
        test::stop(ref_player);
        const auto status = engine::engine_build_status(*engine);
        const auto k = test::kept(*engine);
        const auto counted = glitches_since(glitches_before);
        run.reset();

        const auto heard = test::voice::analyse(test::voice::read_raw_mix(mic.file), 1.0);
        const auto a = test::voice::analyse(test::voice::read_raw_left(vmic.file), std::pow(10.0, -6.0 / 20.0));
        const auto r = test::voice::analyse(test::voice::read_raw_left(ref.file), 1.0);
        const auto dropouts = status.xruns - xruns_before;
        const auto steps_of = [](const test::voice::Analysis& x) {
            std::string out;
            for (std::size_t i = 0; i < x.steps.size() && i < 12; ++i)
                out += fmt::format("{}{}@{}", i ? ", " : ": ", x.steps[i].frames, x.steps[i].at);
            return out;
        };
        fmt::print(stderr,
                   "{}: the virtual mic {} steps{}, {} silence runs of {} frames; the reference at the same time {} "
                   "steps{}, {} silence runs of {} frames; the microphone {} steps, {} silence runs of {} frames; "
                   "{} frames dropped and {} repeated by the keeper (drift {:.2f} frames/s, {} corrections), "
                   "{} dropouts (glitches: {}), delay {:.2f}-{:.2f} ms reported\n",
                   name, a.steps.size(), steps_of(a), a.silence_runs, a.silence_frames, r.steps.size(), steps_of(r),
                   r.silence_runs, r.silence_frames, heard.steps.size(), heard.silence_runs, heard.silence_frames,
                   k.dropped, k.repeated, k.drift, k.corrections, dropouts, counted, reported_lo, reported_hi);
        state.counters["steps"] = static_cast<double>(a.steps.size());
        state.counters["silences"] = static_cast<double>(a.silence_runs);
        state.counters["ref_steps"] = static_cast<double>(r.steps.size());
        state.counters["ref_silences"] = static_cast<double>(r.silence_runs);
        state.counters["mic_steps"] = static_cast<double>(heard.steps.size());
        state.counters["mic_silences"] = static_cast<double>(heard.silence_runs);
        state.counters["dropped"] = static_cast<double>(k.dropped);
        state.counters["repeated"] = static_cast<double>(k.repeated);
        state.counters["dropouts"] = static_cast<double>(dropouts);
        state.counters["delay_ms"] = 0.5 * (reported_lo + reported_hi);
    }
}

// CPU time of this process's threads so far, in clock ticks, by thread name.
std::map<std::string, double> thread_ticks() {
    std::map<std::string, double> out;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        // Numbered threads of a kind as one ("bnk-vmic-2", "data-loop.0").
        while (!comm.empty() && (std::isdigit(static_cast<unsigned char>(comm.back())) || comm.back() == '.')) comm.pop_back();
        std::istringstream f(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && f >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out[comm] += utime + stime;
    }
    ::closedir(d);
    return out;
}

// The chain's own time per block (µs), as chain_bench measures it, for these settings.
double chain_block_us(const bnk::engine::DspParams& params) {
    engine::dsp::MicChain chain(params);
    chain.set_tap(true);
    const std::vector<float> in = bnk::bench::voice_like();
    std::vector<float> out(480);
    engine::dsp::ChainReport report;
    constexpr int kBlocks = 1000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlocks; ++i) {
        chain.process(report, std::span<const float>(in.data() + (static_cast<std::size_t>(i) * 480) % in.size(), 480),
                      out);
        benchmark::DoNotOptimize(out.data());
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kBlocks;
}

// The engine with its defaults for 30 s with a voice coming in, quiet: the process's share
// of a core and the threads that take most of it.
void BM_EngineCost(benchmark::State& state) {
    const Setup setup = setup_of(state);
    for (auto _ : state) {
        engine::EngineParams defaults;
        defaults.inputDevice = "Test Mic";
        defaults.outputDevice = std::string(pulse::kMicFeedName);
        defaults.buffer.autoTune = false;
        auto run = settled_or_skip(state, setup, defaults);
        if (!run) return;
        const std::string signal = run->daemon->dir + "/signal.raw";
        test::voice::write_raw_stereo(signal, 40.0);
        pid_t player = play_signal(*run->daemon, test::kToneSink, signal, {}, false);
        std::this_thread::sleep_for(2s);
        const auto before = thread_ticks();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(30s);
        const auto after = thread_ticks();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        test::stop(player);
        run.reset();
        const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
        std::vector<std::pair<double, std::string>> shares;
        double total = 0.0;
        for (const auto& [comm, ticks] : after) {
            const double share = (ticks - (before.contains(comm) ? before.at(comm) : 0.0)) / hz / seconds * 100.0;
            total += share;
            if (share > 0.0) shares.emplace_back(share, comm);
        }
        std::sort(shares.rbegin(), shares.rend());
        std::string busiest;
        for (std::size_t i = 0; i < shares.size() && i < 8; ++i)
            busiest += fmt::format("{}{} {:.2f} %", i ? ", " : "", shares[i].second, shares[i].first);
        const double chain_defaults = chain_block_us(bnk::bench::defaults());
        const double chain_every = chain_block_us(bnk::bench::every_stage_on());
        fmt::print(stderr,
                   "{}: the engine with its defaults {:.2f} % of a core ({}); the chain's block {:.1f} µs with the "
                   "defaults ({:.2f} % of a core at 100 blocks a second), {:.1f} µs with every stage on\n",
                   setup.name(), total, busiest, chain_defaults, chain_defaults / 100.0, chain_every);
        state.counters["core_pct"] = total;
        state.counters["chain_us"] = chain_defaults;
        state.counters["chain_every_us"] = chain_every;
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
    const Setup setup = setup_of(state);
    for (auto _ : state) {
        auto run = settled_or_skip(state, setup);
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
                   setup.name(), dropouts, before.level, before.target, highest, end.level, end.target,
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

// server, way (0 the PulseAudio server, 1 the graph), load: every way each server has.
void Ways(benchmark::internal::Benchmark* b, bool loads) {
    for (const auto& [server, graph] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{1, 0}})
        for (int load = 0; load <= (loads ? 2 : 0); ++load) b->Args({server, graph, load});
}

BENCHMARK(BM_KeptVoice)
    ->Apply([](auto* b) { Ways(b, true); })
    ->ArgNames({"server", "graph", "load"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineCost)
    ->Apply([](auto* b) { Ways(b, false); })
    ->ArgNames({"server", "graph", "load"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarginGivenBack)
    ->Args({0, 0, 0})
    ->Args({1, 1, 0})
    ->ArgNames({"server", "graph", "load"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

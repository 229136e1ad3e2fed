// Hearing yourself: how late the voice reaches the monitor, measured in samples, against
// the figure the engine's status shows ("sidetone.latencyMs"), on the simulated machine
// and on a private PulseAudio daemon and a private PipeWire. Target: within 10 ms of the
// estimate on the simulated machine, within 5 ms on the sound servers, and no more than
// the monitor device's own latency plus one 10 ms block.
//
// On the simulated machine a tone starts at a block edge and the first loud sample of
// the monitor device is counted from there. On a sound server the monitor plays into the
// very sink the microphone listens to, so a short burst comes back once per trip round
// the loop: the spacing of the burst and its first echo in one recording is the delay.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "engine/stream/render_level.hpp"
#include "engine/stream/stream_capture_runner.hpp"
#include "platform/clock.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform_pulse/daemon.hpp"

namespace {

using namespace std::chrono_literals;
namespace engine = bnk::engine;
namespace sim = bnk::platform::sim;

constexpr const char* kPhones = "Headphones (Sim Headset)";
constexpr const char* kPhonesId = "{0.0.0.00000000}.{sim-headset}";
constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";

// A chain that passes the voice through unchanged, heard raw or processed.
engine::EngineParams plain_chain(const std::string& tap, const std::string& device_mode) {
    engine::EngineParams p;
    p.denoise.enabled = false;
    p.gate.enabled = false;
    p.compressor.enabled = false;
    p.deesser.enabled = false;
    p.limiter.enabled = false;
    p.gain.mode = "manual";
    p.aec.mode = "off";
    p.sidetone.mode = tap;
    p.sidetone.deviceMode = device_mode;
    return p;
}

std::size_t first_loud(const std::vector<float>& interleaved, std::uint32_t ch, std::size_t from, float thr) {
    for (std::size_t i = from * ch; i < interleaved.size(); i += ch)
        if (std::fabs(interleaved[i]) > thr) return i / ch;
    return SIZE_MAX;
}

void report(benchmark::State& state, double heard, const engine::EngineStatus& st, double within = 10.0) {
    const double estimate = st.sidetone ? st.sidetone->latencyMs : 0.0;
    state.counters["heard_ms"] = heard;
    state.counters["estimate_ms"] = estimate;
    state.counters["error_ms"] = heard - estimate;
    if (!(std::fabs(heard - estimate) <= within)) {
        const std::string why = fmt::format("the monitor is heard after {:.1f} ms, more than {:.0f} ms away from its "
                                            "estimate of {:.1f} ms", heard, within, estimate);
        state.SkipWithError(why.c_str());
    }
}

// The simulated machine on its own clock: deterministic, in device time.
void BM_MonitorLatencySim(benchmark::State& state) {
    const std::string mode = state.range(0) == 0 ? "lowLatency" : state.range(0) == 1 ? "shared" : "exclusive";
    auto plat = std::make_shared<sim::SimPlatform>(true);
    const auto process_clock = bnk::platform::clock_ptr();
    bnk::platform::set_clock(std::shared_ptr<bnk::platform::Clock>(plat, plat->sim_clock()));
    auto& audio = plat->sim_audio();
    sim::add_standard_endpoints(audio);
    auto params = plain_chain("raw", mode);
    params.inputDevice = "Microphone (USB Audio Device)";
    params.outputDevice = "Brannock Microphone (Input) (Brannock Virtual Audio)";
    params.monitorDevice = kPhones;
    auto eng = engine::EngineShared::create(plat, params);
    auto moving = [&](auto&& f) {
        auto done = std::async(std::launch::async, f);
        while (done.wait_for(1ms) != std::future_status::ready) audio.advance(10ms);
        return done.get();
    };
    double heard = 0.0;
    engine::EngineStatus st;
    for (auto _ : state) {
        audio.set_source(kMicId, sim::silence_source());
        auto started = moving([&] { return engine::start_engine(*eng); });
        if (!started) {
            state.SkipWithError(started.error().c_str());
            break;
        }
        for (int i = 0; i < 50; ++i) audio.advance(10ms);
        audio.set_source(kMicId, sim::sine_source(1000.0, 0.25f));
        audio.clear_rendered(kPhonesId);
        for (int i = 0; i < 50; ++i) audio.advance(10ms);
        const auto out = audio.rendered(kPhonesId);
        const std::size_t onset = first_loud(out, audio.channels(kPhonesId), 0, 0.05f);
        heard = onset == SIZE_MAX ? 1e9 : static_cast<double>(onset) / 48.0;
        st = engine::engine_build_status(*eng);
        moving([&] { engine::stop_engine(*eng); return 0; });
    }
    report(state, heard, st);
    moving([&] { eng.reset(); return 0; });
    bnk::platform::set_clock(process_clock);
}
BENCHMARK(BM_MonitorLatencySim)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// The program's embedded machine: the simulated devices on real time and the default
// chain, the voice heard raw (a tone) and processed (a buzz the noise suppression keeps).
// A voiced sound the noise suppression keeps: a 150 Hz buzz rich in harmonics.
std::shared_ptr<sim::SignalSource> buzz() {
    std::vector<float> s(48000 * 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        double v = 0.0;
        for (int h = 1; h <= 20; ++h) v += std::sin(2.0 * std::numbers::pi * 150.0 * h * t) / h;
        s[i] = static_cast<float>(0.3 * v);
    }
    return sim::samples_source(std::move(s), 1, true);
}

void BM_MonitorLatencySimRealTime(benchmark::State& state) {
    const bool processed = state.range(0) == 1;
    auto plat = std::make_shared<sim::SimPlatform>(false);  // the standard machine, driven in real time
    auto& audio = plat->sim_audio();
    audio.keep_rendered(true);
    engine::EngineParams params;
    params.inputDevice = "Microphone (USB Audio Device)";
    params.outputDevice = "Brannock Microphone (Input) (Brannock Virtual Audio)";
    params.monitorDevice = kPhones;
    params.sidetone.mode = processed ? "processed" : "raw";
    auto eng = engine::EngineShared::create(plat, params);
    double heard = 0.0;
    engine::EngineStatus st;
    for (auto _ : state) {
        audio.set_source(kMicId, sim::silence_source());
        auto started = engine::start_engine(*eng);
        if (!started) {
            state.SkipWithError(started.error().c_str());
            break;
        }
        std::this_thread::sleep_for(1000ms);
        // The tone starts somewhere inside a device period in real time: the middle of
        // five onsets is the figure.
        std::vector<double> onsets;
        for (int k = 0; k < 5; ++k) {
            audio.set_source(kMicId, sim::silence_source());
            std::this_thread::sleep_for(300ms);
            audio.set_source(kMicId, processed ? buzz() : sim::sine_source(1000.0, 0.25f));
            audio.clear_rendered(kPhonesId);
            std::this_thread::sleep_for(400ms);
            const auto out = audio.rendered(kPhonesId);
            const std::size_t onset = first_loud(out, audio.channels(kPhonesId), 0, 0.05f);
            onsets.push_back(onset == SIZE_MAX ? 1e9 : static_cast<double>(onset) / 48.0);
        }
        std::sort(onsets.begin(), onsets.end());
        heard = onsets[2];
        st = engine::engine_build_status(*eng);
        engine::stop_engine(*eng);
    }
    report(state, heard, st);
    eng.reset();
}
BENCHMARK(BM_MonitorLatencySimRealTime)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 5 ms burst of 2 kHz after half a second of silence, then silence.
std::string burst_file(const bnk::test::Daemon& d) {
    const std::string file = d.dir + "/burst.raw";
    std::vector<float> s(48000 * 3, 0.0f);
    for (std::size_t i = 0; i < 240; ++i)
        s[24000 + i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 2000.0 * static_cast<double>(i) / 48000.0));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(s.data()),
                                                static_cast<std::streamsize>(s.size() * sizeof(float)));
    return file;
}

void BM_MonitorLatencyOnServer(benchmark::State& state) {
    const std::string mode = state.range(0) == 0 ? "lowLatency" : "shared";
    const auto kind = state.range(1) == 0 ? bnk::test::ServerKind::PulseAudio : bnk::test::ServerKind::PipeWire;
    bnk::test::Daemon daemon(kind);
    if (auto why = daemon.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    bnk::platform::pulse::PulseOptions o;
    o.server = daemon.server;
    auto audio = std::make_shared<bnk::platform::pulse::PulseAudioSystem>(o);
    audio->wait_connected(5s);
    auto plat = std::make_shared<bnk::test::PulsePlatform>(audio);
    // The monitor plays into the sink the microphone hears: every trip round is one delay.
    auto params = plain_chain("raw", mode);
    params.inputDevice = "Test Mic";
    params.outputDevice = "Test Output";
    params.monitorDevice = "Test Tone Sink";
    auto eng = engine::EngineShared::create(plat, params);
    double heard = 0.0;
    engine::EngineStatus st;
    for (auto _ : state) {
        auto started = engine::start_engine(*eng);
        if (!started) {
            state.SkipWithError(started.error().c_str());
            break;
        }
        std::this_thread::sleep_for(engine::RenderLevel::kSettleLimit);  // past the sink's warm-up and the settling
        auto buffer = std::make_shared<engine::SharedSamples>();
        std::atomic<bool> stop{false};
        std::thread rec([&] {
            engine::AppendSink sink(buffer);
            (void)engine::run_capture_stream(*audio, "Test Mic", stop, sink);
        });
        std::this_thread::sleep_for(200ms);
        pid_t player = bnk::test::spawn({bnk::test::find_program("pacat"), "--playback", "--raw", "--format=float32le",
                                         "--rate=48000", "--channels=1", "--device=" + std::string(bnk::test::kToneSink),
                                         burst_file(daemon)});
        std::this_thread::sleep_for(2500ms);
        stop = true;
        rec.join();
        bnk::test::stop(player);
        st = engine::engine_build_status(*eng);
        engine::stop_engine(*eng);
        std::vector<float> got;
        {
            std::lock_guard g(buffer->m);
            got = buffer->samples;
        }
        const std::size_t first = first_loud(got, 1, 0, 0.1f);
        const std::size_t echo = first == SIZE_MAX ? SIZE_MAX : first_loud(got, 1, first + 480, 0.1f);
        heard = echo == SIZE_MAX ? 1e9 : static_cast<double>(echo - first) / 48.0;
    }
    state.SetLabel(fmt::format("{} {}", bnk::test::server_name(kind), mode));
    report(state, heard, st, 5.0);
}
BENCHMARK(BM_MonitorLatencyOnServer)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

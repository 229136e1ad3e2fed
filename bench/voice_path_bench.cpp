// The microphone path on real sound servers, with the default settings: how late the
// processed voice reaches the virtual microphone, how much that delay moves, and the
// program's share of a core while it runs (the sound server's own work not counted).
// Targets: delay at most 40 ms, spread under 1 ms, CPU under 5 % of a core.
//
// A private server each (PulseAudio; PipeWire with its PulseAudio server and session
// manager) runs the program itself with its mic chain on. The chain's output goes into the
// very null sink its microphone listens to, exactly as it goes into the virtual
// microphone's feed: speech (espeak-ng) played there every two seconds comes back once per
// trip round the loop, and the lag between the speech and its first return, found by
// cross-correlation, is the delay from the microphone to the virtual microphone. Sixty
// seconds, thirty returns; the CPU share is the program's process over the same minute.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/params/params_file.hpp"
#include "platform_pulse/daemon.hpp"
#include "program_run.hpp"

namespace {

using namespace std::chrono_literals;
namespace engine = bnk::engine;
namespace test = bnk::test;

constexpr double kSeconds = 60.0;
constexpr std::size_t kEvery = 96000;  // a burst every two seconds

// espeak-ng's speech (22.05 kHz, 16-bit WAV) at 48 kHz.
std::vector<float> speech(const test::Daemon& d) {
    const std::string wav = d.dir + "/speech.wav";
    test::run_argv({test::find_program("espeak-ng"), "-w", wav, "One two three, testing the microphone."});
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 48) return {};
    std::vector<float> at22;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
        at22.push_back(static_cast<float>(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                                    (static_cast<unsigned char>(bytes[i + 1]) << 8))) /
                       32768.0f);
    std::vector<float> out(static_cast<std::size_t>(static_cast<double>(at22.size()) * 48000.0 / 22050.0));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double x = static_cast<double>(i) * 22050.0 / 48000.0;
        const auto k = static_cast<std::size_t>(x);
        const double f = x - static_cast<double>(k);
        out[i] = static_cast<float>((1.0 - f) * at22[k] + f * (k + 1 < at22.size() ? at22[k + 1] : 0.0f));
    }
    // The first 0.6 s, at a voice's level.
    out.resize(std::min<std::size_t>(out.size(), 28800));
    float peak = 0.0f;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    for (auto& v : out) v *= peak > 0.0f ? 0.4f / peak : 0.0f;
    return out;
}

// The lag (frames) within [lo, hi) at which `rec` from `at` looks most like `tpl`.
std::size_t best_lag(const std::vector<float>& rec, std::size_t at, const std::vector<float>& tpl, std::size_t lo,
                     std::size_t hi) {
    double best = -1.0;
    std::size_t lag = lo;
    for (std::size_t l = lo; l < hi; ++l) {
        if (at + l + tpl.size() > rec.size()) break;
        double dot = 0.0, energy = 0.0;
        for (std::size_t k = 0; k < tpl.size(); k += 2) {
            const double y = rec[at + l + k];
            dot += y * tpl[k];
            energy += y * y;
        }
        const double score = energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
        if (score > best) {
            best = score;
            lag = l;
        }
    }
    return lag;
}

// The CPU time (s) a process has used so far, from /proc.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(f, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_VoicePathOnServer(benchmark::State& state) {
    const auto kind = state.range(0) == 0 ? test::ServerKind::PulseAudio : test::ServerKind::PipeWire;
    test::Daemon daemon(kind);
    if (auto why = daemon.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (test::find_program("espeak-ng").empty() || test::find_program("parecord").empty()) {
        state.SkipWithError("espeak-ng and parecord are needed (Debian packages espeak-ng, pulseaudio-utils)");
        return;
    }
    const auto voice = speech(daemon);
    if (voice.empty()) {
        state.SkipWithError("espeak-ng made no speech");
        return;
    }
    // A burst of speech every two seconds over a faint noise floor, as a room has.
    std::vector<float> played(static_cast<std::size_t>((kSeconds + 4.0) * 48000.0));
    std::uint32_t seed = 1;
    for (auto& v : played) {
        seed = seed * 1664525u + 1013904223u;
        v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.002f;
    }
    for (std::size_t at = 48000; at + voice.size() < played.size(); at += kEvery)
        for (std::size_t k = 0; k < voice.size(); ++k) played[at + k] += voice[k];
    const std::string file = daemon.dir + "/played.raw";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(played.data()), static_cast<std::streamsize>(played.size() * sizeof(float)));

    // The program itself on the server, its mic chain on at start with the default
    // settings, its microphone the one that hears its own output.
    bench::Home home("voice-path");
    const auto data = home.path / ".config" / "Brannock";
    std::filesystem::create_directories(data);
    engine::EngineParams params;
    params.inputDevice = "Test Mic";
    params.outputDevice = "Test Tone Sink";
    if (!engine::save_engine_params_to(data / "engine.json", params)) {
        state.SkipWithError("could not write the settings");
        return;
    }
    std::ofstream(data / "run-state.json") << R"({"mic": true, "speakers": false})";

    std::vector<double> delays;
    double cpu = 0.0;
    for (auto _ : state) {
        bench::ProgramRun run(BNK_BRANNOCK_BIN, home, false,
                              {"BRANNOCK_PLATFORM=linux", "PULSE_SERVER=" + daemon.server, "BRANNOCK_LOG=error"});
        if (!run.wait_for_window(30s)) {
            state.SkipWithError("the program did not start");
            break;
        }
        // The chain resumes 1.5 s after the start and then settles.
        std::this_thread::sleep_for(5s);
        const std::string rec_file = daemon.dir + "/heard.raw";
        pid_t rec = test::spawn({test::find_program("parecord"), "--raw", "--format=float32le", "--rate=48000",
                                 "--channels=1", "--device=bnk_test_mic", rec_file});
        std::this_thread::sleep_for(500ms);
        const double cpu_before = cpu_seconds(run.pid());
        const auto wall_before = std::chrono::steady_clock::now();
        pid_t player = test::spawn({test::find_program("pacat"), "--playback", "--raw", "--format=float32le",
                                    "--rate=48000", "--channels=1", "--device=" + std::string(test::kToneSink), file});
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds + 2.0));
        cpu = (cpu_seconds(run.pid()) - cpu_before) /
              std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        test::stop(player);
        test::stop(rec, SIGINT);
        run.stop();

        std::ifstream in(rec_file, std::ios::binary);
        std::vector<float> heard;
        for (float v; in.read(reinterpret_cast<char*>(&v), sizeof v);) heard.push_back(v);
        // The first burst as played (the recording's start is unknown), then each burst
        // two seconds on and its return after one trip.
        const std::size_t first = best_lag(heard, 0, voice, 0, std::min<std::size_t>(heard.size(), 5 * 48000));
        for (std::size_t at = first; at + kEvery < heard.size(); at += kEvery) {
            const std::size_t from = at - std::min<std::size_t>(at, 480);
            const std::size_t direct = from + best_lag(heard, from, voice, 0, 960);
            const std::size_t back = best_lag(heard, direct, voice, 240, 9600);
            delays.push_back(static_cast<double>(back) / 48.0);
        }
    }
    if (delays.empty()) {
        state.SkipWithError("no speech came back");
        return;
    }
    // Every return in order, so what the spread is made of can be seen.
    std::string each;
    for (double d : delays) each += fmt::format(" {:.2f}", d);
    fmt::print(stderr, "{} delays (ms):{}\n", test::server_name(kind), each);
    std::sort(delays.begin(), delays.end());
    state.counters["delay_ms"] = delays[delays.size() / 2];
    state.counters["spread_ms"] = delays.back() - delays.front();
    state.counters["returns"] = static_cast<double>(delays.size());
    state.counters["cpu_pct"] = 100.0 * cpu;
    state.SetLabel(test::server_name(kind));
}
BENCHMARK(BM_VoicePathOnServer)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

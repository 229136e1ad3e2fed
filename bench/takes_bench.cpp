// The take tools: the state command over 1000 recordings (target under 100 ms), the
// mastering limiter on stereo 48 kHz (target over 500x real time), 10000 progress
// reports a second reduced to about 4 notices a second; mastering a one-hour stereo
// take (over 100x real time, memory flat), the recogniser's input made from it (over
// 500x) and centre-model stems (over 100x).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/sim/sim_clock.hpp"
#include "replay/session.hpp"
#include "replay/wav.hpp"
#include "takes/audio.hpp"
#include "takes/jobs.hpp"
#include "takes/limiter.hpp"
#include "takes/master.hpp"
#include "takes/state.hpp"
#include "takes/stems.hpp"
#include "takes/transcribe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bnk::takes;

// A home folder with 1000 finished recordings, each with its manifest and a few files.
struct Home {
    // The process id keeps the folders of two runs at the same time apart.
    fs::path root = fs::temp_directory_path() / ("bnk-takes-bench-" + std::to_string(::getpid()));
    Home() {
        const fs::path recordings = root / "Music" / "Brannock" / "Recordings";
        for (int i = 0; i < 1000; ++i) {
            // Counting from 10000 gives names of equal length, from 10-10000 to 10-10999, each of
            // them distinct.
            const fs::path folder = recordings / ("2024-05-01 10-" + std::to_string(10000 + i));
            bnk::replay::SessionFile f;
            f.durationS = 60.0;
            f.tracks.push_back({.file = "mic.wav", .name = "Mic"});
            f.mixes.stream = "stream-mix.wav";
            fs::create_directories(folder);
            (void)bnk::replay::write_session_json(folder, f);
            // One byte each, so the tree is quick to make. The manifest names the first two files;
            // the third lies in the folder without being listed there.
            for (const char* name : {"mic.wav", "stream-mix.wav", "stream-mix (master Spotify -14).wav"})
                std::ofstream(folder / name) << "x";
        }
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    }
    // The error_code overload reports a failed removal instead of throwing, which in a destructor
    // would end the process.
    ~Home() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void state_with_1000_recordings(benchmark::State& state) {
    // Comes first because takes_state_json gets only the queue: the recordings have to exist, and
    // HOME has to point at them, before the first call.
    Home home;
    auto queue = JobQueue::create();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto text = takes_state_json(*queue).write_json();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["targetMs"] = 100.0;
    queue->stop();
}
BENCHMARK(state_with_1000_recordings)->Unit(benchmark::kMillisecond)->Iterations(10);

void limiter_stereo(benchmark::State& state) {
    // Ten seconds of audio. 480000 frames make 117 full blocks of 4096 and a last one of 768,
    // which the std::min below cuts to size.
    constexpr std::size_t kFrames = 48000 * 10, kBlock = 4096;
    std::vector<float> in(kFrames * 2);
    for (std::size_t i = 0; i < kFrames; ++i) {
        // The channels peak at 1.3 and 0.9, both above the 0.891 given to the limiter, and run at
        // different frequencies so their peaks do not coincide throughout.
        in[2 * i] = 1.3f * static_cast<float>(std::sin(0.031 * static_cast<double>(i)));
        in[2 * i + 1] = 0.9f * static_cast<float>(std::sin(0.017 * static_cast<double>(i)));
    }
    std::vector<float> out;
    out.reserve(in.size());
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // A new limiter for each iteration carries no state over from the last, while clear()
        // keeps the capacity of out, so the output buffer is not allocated again.
        MasterLimiter lim(2, 0.891f);
        out.clear();
        for (std::size_t at = 0; at < kFrames; at += kBlock) {
            const std::size_t n = std::min(kBlock, kFrames - at);
            lim.add_input(std::span(in).subspan(at * 2, n * 2));
            // Asks for output only up to kLatency frames behind the input. The comparison comes
            // first because the subtraction is unsigned and would wrap to a huge count while less
            // than that has been received.
            lim.process(lim.received() > MasterLimiter::kLatency ? lim.received() - MasterLimiter::kLatency : 0, out);
        }
        // The end of the input has to be marked before the last process call, which asks for
        // everything received, including the kLatency frames held back until now.
        lim.finish();
        lim.process(lim.received(), out);
        benchmark::DoNotOptimize(out.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["xRealTime"] = 10.0 * static_cast<double>(state.iterations()) / seconds;
    state.counters["targetX"] = 500.0;
}
BENCHMARK(limiter_stereo)->Unit(benchmark::kMillisecond);

// One running job reports 10000 times over one simulated second.
void progress_reports(benchmark::State& state) {
    auto clock = std::make_shared<bnk::platform::sim::SimClock>();
    auto queue = JobQueue::create(clock);
    std::atomic<int> notices{0};
    std::mutex m;
    std::condition_variable cv;
    std::optional<JobContext> ctx;
    bool release = false;
    // The job hands a copy of its context to the benchmark thread and then parks, so it is still
    // running while that thread reports progress on its behalf.
    queue->submit("master", "t", "l", [&](JobContext c) -> bnk::Result<nlohmann::json> {
        std::unique_lock lk(m);
        ctx = c;
        cv.notify_all();
        // The predicate covers spurious wakes, and a release set before the wait begins.
        cv.wait(lk, [&] { return release; });
        return nlohmann::json(nullptr);
    });
    {
        std::unique_lock lk(m);
        // Without this wait, ctx could still be empty when the loop below dereferences it.
        cv.wait(lk, [&] { return ctx.has_value(); });
    }
    // Installed once the job is running, so notices from submitting and starting it are not
    // counted.
    queue->set_notifier([&] { notices.fetch_add(1); });
    double per_second = 0.0;
    for (auto _ : state) {
        const int before = notices.load();
        for (int i = 0; i < 10000; ++i) {
            // 10000 steps of 100 µs make exactly one simulated second, so the rise in notices over
            // the loop is already the rate per second.
            clock->advance(std::chrono::microseconds(100));
            ctx->report(static_cast<float>(i) / 10000.0f, "Measuring the take…");
        }
        per_second = notices.load() - before;
    }
    state.counters["noticesPerSecond"] = per_second;
    {
        // The job has to be let go before the queue is stopped, as it would otherwise stay in its
        // wait. It also uses m, cv and release by reference, so it must end before they do.
        std::lock_guard g(m);
        release = true;
    }
    cv.notify_all();
    queue->stop();
}
BENCHMARK(progress_reports)->Unit(benchmark::kMillisecond);

// A stereo 48 kHz float take of speech-like noise with a slow swell, written in blocks
// so that making an hour of it needs no hour in memory. Removed with its folder.
struct LongTake {
    fs::path dir = fs::temp_directory_path() / ("bnk-takes-long-" + std::to_string(::getpid()));
    fs::path file = dir / "take.wav";
    double seconds;
    explicit LongTake(double s) : seconds(s) {
        fs::create_directories(dir);
        auto w = bnk::replay::wav_create(file, 2);
        if (!w) std::abort();
        // The fixed seed gives the same noise on each run, so results can be compared.
        std::mt19937 rng(7);
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::vector<float> block(2 * 48000);
        float lp = 0.0f;
        const auto frames = static_cast<std::size_t>(s * 48000.0);
        for (std::size_t at = 0; at < frames; at += 48000) {
            // The last block may be shorter: a take of 600.5 s ends with one of 24000 frames.
            const std::size_t count = std::min<std::size_t>(48000, frames - at);
            block.resize(2 * count);
            for (std::size_t f = 0; f < count; ++f) {
                const double t = static_cast<double>(at + f) / 48000.0;
                const float env = 0.5f + 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 1.5 * t));
                // A one-pole low-pass over the noise. lp lives outside the block loop, so the
                // filter runs on across block borders without a jump.
                lp = 0.8f * lp + 0.2f * n(rng);
                // Both channels carry the same signal, only at different levels (0.08 and 0.06).
                block[2 * f] = 0.08f * env * lp;
                block[2 * f + 1] = 0.06f * env * lp;
            }
            if (!bnk::replay::wav_write_samples(*w, block)) std::abort();
        }
        if (!bnk::replay::wav_finish(std::move(*w))) std::abort();
    }
    ~LongTake() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

JobContext bench_context() {
    JobContext ctx;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    return ctx;
}

// The process's resident and peak resident memory in MiB (/proc/self/status).
std::pair<double, double> resident_mib() {
    // Both labels are six characters long, hence substr(6); stod skips the blanks and stops at the
    // unit, and the figure in kB becomes MiB. A value whose line is not found stays 0.
    std::ifstream in("/proc/self/status");
    double rss = 0.0, hwm = 0.0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) / 1024.0;
        if (line.starts_with("VmHWM:")) hwm = std::stod(line.substr(6)) / 1024.0;
    }
    return {rss, hwm};
}
// Starts a new peak: the kernel sets the peak back to what is resident now.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `body` once per iteration over a take of `seconds`; reports the real-time factor
// and how far the resident memory rose above where it started.
template <class Body>
void over_take(benchmark::State& state, double seconds, double target_x, Body body) {
    // Made once, before the loop, so writing the take counts neither as time nor as memory rise.
    LongTake take(seconds);
    double spent = 0.0, rise = 0.0;
    for (auto _ : state) {
        const double before = resident_mib().first;
        // Comes after the reading of before and ahead of the body; otherwise the peak could still
        // be one reached earlier, such as while the take was written.
        reset_peak_resident();
        const auto t0 = std::chrono::steady_clock::now();
        if (auto r = body(take); !r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rise = std::max(rise, resident_mib().second - before);
    }
    state.counters["xRealTime"] = seconds * static_cast<double>(state.iterations()) / spent;
    state.counters["targetX"] = target_x;
    state.counters["peakRiseMiB"] = rise;
    // Eight bytes a frame (two 4-byte floats): an hour is about 1318 MiB. Set beside peakRiseMiB,
    // it shows whether the body held the whole take in memory.
    state.counters["takeMiB"] = seconds * 48000.0 * 8.0 / (1024.0 * 1024.0);
}

void master_one_hour(benchmark::State& state) {
    const MasterSettings settings = *check_master_request("spotify", {}, {}, {}, {}, {});
    over_take(state, 3600.0, 100.0, [&](const LongTake& t) -> bnk::Status {
        auto audio = open_take_audio(t.file);
        if (!audio) return bnk::fail(audio.error());
        auto r = master_take(*audio, t.dir / "mastered.wav", settings, bench_context());
        if (!r) return bnk::fail(r.error());
        // Runs inside the body, so the removal is part of the measured time.
        fs::remove(t.dir / "mastered.wav");
        return {};
    });
}
BENCHMARK(master_one_hour)->Unit(benchmark::kSecond)->Iterations(1);

void recogniser_input_one_hour(benchmark::State& state) {
    over_take(state, 3600.0, 500.0, [&](const LongTake& t) -> bnk::Status {
        auto audio = open_take_audio(t.file);
        if (!audio) return bnk::fail(audio.error());
        // Left in the take's folder, which LongTake's destructor removes whole.
        auto r = write_whisper_input(*audio, t.dir / "whisper-in.wav", bench_context());
        if (!r) return bnk::fail(r.error());
        return {};
    });
}
BENCHMARK(recogniser_input_one_hour)->Unit(benchmark::kSecond)->Iterations(1);

void centre_stems_ten_minutes(benchmark::State& state) {
    over_take(state, 600.0, 100.0, [&](const LongTake& t) -> bnk::Status {
        ResolvedTake take{"take", "take", t.file, t.dir / "stems", std::nullopt, "file"};
        auto r = separate_stems(take, "center", bench_context());
        if (!r) return bnk::fail(r.error());
        fs::remove_all(t.dir / "stems");
        return {};
    });
}
BENCHMARK(centre_stems_ten_minutes)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

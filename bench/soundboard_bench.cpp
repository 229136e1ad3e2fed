// The soundboard's heavy paths: decoding a 10-minute MP3 and FLAC (target under 5 s
// each; the peak resident memory of the decode is reported), and the mixer's block.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "harness.hpp"
#include "soundboard/decode.hpp"
#include "soundboard/fixtures.hpp"
#include "soundboard/mixer.hpp"
#include "alloc_counter.hpp"

namespace {

using bnk::test::TempDir;

// Peak resident set in kB since the last reset.
long peak_rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}
long current_rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct TenMinutes {
    TempDir dir;
    std::filesystem::path mp3, flac;
    TenMinutes() {
        const auto music = bnk::test::sine(44100, 2, 44100u * 600, 440.0, 0.4f);
        mp3 = dir.path() / "ten.mp3";
        flac = dir.path() / "ten.flac";
        if (!bnk::test::encode_audio(mp3, "mp3", "libmp3lame", 44100, 2, music) ||
            !bnk::test::encode_audio(flac, "flac", "flac", 44100, 2, music))
            std::abort();
    }
};
TenMinutes& fixtures() {
    static TenMinutes t;
    return t;
}

void decode_bench(benchmark::State& state, const std::filesystem::path& path) {
    long peak_over = 0;
    for (auto _ : state) {
        reset_peak_rss();
        const long before = current_rss_kb();
        auto clip = bnk::soundboard::decode_audio_file(path);
        if (!clip) state.SkipWithError(clip.error().c_str());
        benchmark::DoNotOptimize(clip);
        peak_over = std::max(peak_over, peak_rss_kb() - before);
    }
    state.counters["peak_MiB"] = static_cast<double>(peak_over) / 1024.0;
    state.counters["budget_s"] = 5.0;
}

void BM_DecodeTenMinuteMp3(benchmark::State& state) { decode_bench(state, fixtures().mp3); }
void BM_DecodeTenMinuteFlac(benchmark::State& state) { decode_bench(state, fixtures().flac); }
BENCHMARK(BM_DecodeTenMinuteMp3)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_DecodeTenMinuteFlac)->Unit(benchmark::kSecond)->Iterations(1);

// One 480-frame block of the mixer with 16 voices sounding and 64 queued commands
// (plays, gain changes, stops) applied first. Only the render is timed; the budget is
// 20 µs per block with no allocation.
void BM_MixerBlockFullQueue(benchmark::State& state) {
    using namespace bnk::soundboard;
    MixerControl control;
    auto mixer = SoundboardMixer::create(control);
    std::vector<SharedClip> clips;
    for (int i = 0; i < 17; ++i)
        clips.push_back(std::make_shared<const DecodedClip>(DecodedClip{"c", std::vector<float>(48000 * 5, 0.01f)}));
    std::vector<float> block(480);
    std::uint64_t allocations = 0;
    std::uint32_t round = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kMixerQueueSlots; ++i) {
            const auto key = static_cast<std::uint32_t>(1 + (round + i) % 17);
            SoundboardCommand c;
            c.kind = i % 8 == 7 ? SoundboardCommand::Stop : i % 4 == 3 ? SoundboardCommand::SetGain : SoundboardCommand::Play;
            c.key = key;
            c.gain = 0.5f;
            c.loop = 1;
            if (c.kind == SoundboardCommand::Play) c.samples = clips[key - 1];
            (void)send_command(control, std::move(c));
        }
        ++round;
        bnk::alloc_count::start_counting();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(mixer->render(block));
        const auto t1 = std::chrono::steady_clock::now();
        bnk::alloc_count::stop_counting();
        allocations += bnk::alloc_count::allocations();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        while (control.returns.try_pop()) {
        }
    }
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["budget_us"] = 20.0;
}
BENCHMARK(BM_MixerBlockFullQueue)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The soundboard's heavy paths: decoding a 10-minute MP3 and FLAC (target under 5 s
// each; the peak resident memory of the decode is reported), and the mixer's block.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "harness.hpp"
#include "soundboard/decode.hpp"
#include "soundboard/fixtures.hpp"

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

}  // namespace

BENCHMARK_MAIN();

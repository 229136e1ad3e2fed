// The soundboard's heavy paths: decoding a 10-minute MP3 and FLAC, and 10 minutes of a
// rate with no short weight table (target under 5 s each; the peak resident memory of
// the decode is reported); refusing hostile files (a rate of 1 Hz or 4 GHz, a header
// stating 11 minutes, 11 minutes with no stated length: target under 1 s each, memory
// in proportion to the file); and the mixer's block.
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

// Mono 8-bit WAVs of silence at a declared rate; `unsized` leaves the data size open.
struct Hostile {
    TempDir dir;
    std::filesystem::path odd_rate, one_hz, four_ghz, eleven_minutes, unsized;
    static std::filesystem::path wav(const TempDir& d, const char* name, std::uint32_t rate, std::uint64_t frames,
                                     bool open_size = false) {
        const auto file = d.path() / name;
        bnk::test::write_wav_u8_silence(file, rate, frames);
        if (open_size) {
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(40);
            f.write("\xFF\xFF\xFF\xFF", 4);
        }
        return file;
    }
    Hostile()
        : odd_rate(wav(dir, "7999.wav", 7999, 4'799'400)),
          one_hz(wav(dir, "1hz.wav", 1, 96'000)),
          four_ghz(wav(dir, "4ghz.wav", 4'000'000'000u, 96'000)),
          eleven_minutes(wav(dir, "eleven.wav", 48000, 48000ull * 660)),
          unsized(wav(dir, "unsized.wav", 1000, 660'000, true)) {}
};
Hostile& hostile() {
    static Hostile h;
    return h;
}

void refuse_bench(benchmark::State& state, const std::filesystem::path& path) {
    long peak_over = 0;
    for (auto _ : state) {
        reset_peak_rss();
        const long before = current_rss_kb();
        auto clip = bnk::soundboard::decode_audio_file(path, bnk::soundboard::DecodeDamage::refuse);
        if (clip) state.SkipWithError("a hostile file decoded");
        benchmark::DoNotOptimize(clip);
        peak_over = std::max(peak_over, peak_rss_kb() - before);
    }
    state.counters["peak_MiB"] = static_cast<double>(peak_over) / 1024.0;
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
    state.counters["budget_s"] = 1.0;
}

void decode_bench(benchmark::State& state, const std::filesystem::path& path, unsigned channels = 1) {
    long peak_over = 0;
    for (auto _ : state) {
        reset_peak_rss();
        const long before = current_rss_kb();
        auto clip = bnk::soundboard::decode_audio_file_channels(path, channels);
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
void BM_DecodeTenMinutesAt7999Hz(benchmark::State& state) { decode_bench(state, hostile().odd_rate); }
// Both channels of a stereo decode share one set of weights.
void BM_DecodeTenMinutesAt7999HzStereo(benchmark::State& state) { decode_bench(state, hostile().odd_rate, 2); }
BENCHMARK(BM_DecodeTenMinutesAt7999Hz)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_DecodeTenMinutesAt7999HzStereo)->Unit(benchmark::kSecond)->Iterations(1);
void BM_RefuseOneHertz(benchmark::State& state) { refuse_bench(state, hostile().one_hz); }
void BM_RefuseFourGigahertz(benchmark::State& state) { refuse_bench(state, hostile().four_ghz); }
void BM_RefuseElevenMinutesStated(benchmark::State& state) { refuse_bench(state, hostile().eleven_minutes); }
void BM_RefuseElevenMinutesUnstated(benchmark::State& state) { refuse_bench(state, hostile().unsized); }
BENCHMARK(BM_RefuseOneHertz)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefuseFourGigahertz)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefuseElevenMinutesStated)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefuseElevenMinutesUnstated)->Unit(benchmark::kMillisecond)->Iterations(1);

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

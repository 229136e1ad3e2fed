// The analysis side of the mic engine per second of audio: two meter points fed at 100
// blocks a second, the voice detectors and 20 meter ticks, of a steady voice, of speech
// with pauses and of the mic at rest (target: under 5 % of one core); one suite report with its four 8192-point spectra (target: under 5 ms); and the
// app-source hand-over as the audio thread takes it (no allocation); one meter event
// as the analysis thread sends it (its text, then the shell's delivery to listeners).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "alloc_counter.hpp"
#include "engine/capture_loop.hpp"
#include "engine/metering/meter_events.hpp"
#include "engine/metering/metering.hpp"
#include "shell/app.hpp"

namespace {
using namespace bnk::engine;

std::vector<float> voice_block(std::size_t k) {
    std::vector<float> x(480);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(k * 480 + i) / 48000.0;
        x[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 180 * t) + 0.05 * std::sin(2 * std::numbers::pi * 4200 * t));
    }
    return x;
}

using Blocks = std::vector<std::vector<float>>;

// One second of audio through the analysis side, from block `from`: both meter points and
// the detectors fed 100 blocks, a meter tick every fifth.
void analyse_second(MeterAnalysis& analysis, MeterBlock& mb, const Blocks& raw, const Blocks& processed,
                    std::size_t from = 0) {
    auto& bank = MeterBank::instance();
    for (std::size_t k = 0; k < 100; ++k) {
        const auto& in = raw[from + k];
        const auto& out = processed[from + k];
        bank.push_pair(MeterPoint::MicRaw, in, MeterPoint::MicOut, out);
        analysis.push_blocks(in, out);
        if (k % 5 == 4) benchmark::DoNotOptimize(analysis.tick(mb, 0, bank.read_row(MeterPoint::MicOut)));
    }
}

// The share of one core a second of audio takes, the seconds held taken in turn.
void time_seconds(benchmark::State& state, MeterAnalysis& analysis, MeterBlock& mb, const Blocks& raw,
                  const Blocks& processed) {
    const std::size_t held = raw.size() / 100;
    double seconds = 0.0;
    std::size_t at = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        analyse_second(analysis, mb, raw, processed, at * 100);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        at = (at + 1) % held;
    }
    state.counters["core_percent"] = 100.0 * seconds / static_cast<double>(state.iterations());
}

void BM_AnalysisSecond(benchmark::State& state) {
    MeterAnalysis analysis;
    std::vector<std::vector<float>> blocks;
    for (std::size_t k = 0; k < 100; ++k) blocks.push_back(voice_block(k));
    MeterBlock mb;
    mb.chain.noiseFloorDb = -70.0f;
    time_seconds(state, analysis, mb, blocks, blocks);
}

// The same second with speech as a microphone hears it: a burst of 0.6 s every 2 s over a
// room's faint noise floor, which the chain's gate silences in its output (the second
// taken alternately from each half of the cycle).
void BM_AnalysisSecondSpeech(benchmark::State& state) {
    MeterAnalysis analysis;
    std::vector<std::vector<float>> blocks, processed;
    std::uint32_t seed = 1;
    for (std::size_t k = 0; k < 200; ++k) {
        std::vector<float> x = voice_block(k);
        const float gain = k < 60 ? 1.5f * (0.6f + 0.4f * static_cast<float>(std::sin(0.3 * static_cast<double>(k)))) : 0.0f;
        for (auto& v : x) {
            seed = seed * 1664525u + 1013904223u;
            v = v * gain + (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.002f;
        }
        processed.push_back(k < 60 ? x : std::vector<float>(x.size(), 0.0f));
        blocks.push_back(std::move(x));
    }
    MeterBlock mb;
    mb.chain.noiseFloorDb = -70.0f;
    time_seconds(state, analysis, mb, blocks, processed);
}

// A second of the mic at rest: the room's noise floor in, the gated chain's near-silence
// out (the meters long settled on it).
void BM_AnalysisSecondQuiet(benchmark::State& state) {
    MeterAnalysis analysis;
    std::vector<std::vector<float>> raw, processed;
    std::uint32_t seed = 7;
    for (std::size_t k = 0; k < 100; ++k) {
        std::vector<float> x(480), y(480);
        for (std::size_t i = 0; i < x.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float n = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
            x[i] = n * 0.002f;
            y[i] = n * 2e-7f;
        }
        raw.push_back(std::move(x));
        processed.push_back(std::move(y));
    }
    MeterBlock mb;
    mb.chain.noiseFloorDb = -60.0f;
    for (int settle = 0; settle < 5; ++settle) analyse_second(analysis, mb, raw, processed);
    time_seconds(state, analysis, mb, raw, processed);
}

void BM_SuiteReport(benchmark::State& state) {
    auto& bank = MeterBank::instance();
    for (std::size_t k = 0; k < 20; ++k) {
        const auto b = voice_block(k);
        for (auto p : {MeterPoint::MicRaw, MeterPoint::MicOut, MeterPoint::Recorder}) bank.push_block(p, b);
        std::vector<float> st(960);
        for (std::size_t i = 0; i < 480; ++i) st[2 * i] = st[2 * i + 1] = b[i];
        bank.push_block(MeterPoint::Speakers, st);
    }
    MeterSettings settings;
    for (auto _ : state) {
        // Fresh samples each time, so every point runs its transform.
        const auto b = voice_block(3);
        for (auto p : {MeterPoint::MicRaw, MeterPoint::MicOut, MeterPoint::Recorder}) bank.push_block(p, b);
        std::vector<float> st(960, 0.1f);
        bank.push_block(MeterPoint::Speakers, st);
        benchmark::DoNotOptimize(meters_suite_report(true, settings));
    }
}

void BM_AppSourceIntake(benchmark::State& state) {
    auto ch = make_app_source_channel();
    std::vector<bnk::rt::SpscEnds<float>> rings;
    for (int i = 0; i < 8; ++i) rings.push_back(bnk::rt::make_sample_ring(1920));
    std::uint64_t allocs = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < 8; ++i) (void)metering_add_app_source(ch.sender, i, rings[i].consumer);
        // What the audio thread does each block, counted.
        bnk::alloc_count::start_counting();
        AppSourceMessage msg;
        while (ch.receiver.queue.try_pop(msg))
            if (msg.source) (void)ch.receiver.returned.try_push(std::move(*msg.source));
        bnk::alloc_count::stop_counting();
        allocs += bnk::alloc_count::allocations();
    }
    state.counters["audio_thread_allocs"] = static_cast<double>(allocs);
}

// A tick's record (20 a second), written and sent to an application with the program's
// mix of listeners: a few of this event, the rest of other events.
void BM_MetersEvent(benchmark::State& state) {
    auto& bank = MeterBank::instance();
    MeterAnalysis analysis;
    MeterBlock mb;
    mb.chain.noiseFloorDb = -70.0f;
    for (std::size_t k = 0; k < 50; ++k) {
        const auto b = voice_block(k);
        bank.push_pair(MeterPoint::MicRaw, b, MeterPoint::MicOut, b);
        analysis.push_blocks(b, b);
    }
    const Meters record = analysis.tick(mb, 0, bank.read_row(MeterPoint::MicOut));
    auto app = std::make_shared<bnk::shell::App>(bnk::shell::AppConfig{2, 2});
    std::size_t heard = 0;
    for (int i = 0; i < 4; ++i)
        app->listen("engine:meters", [&heard](std::string_view, const std::string& p) { heard += p.size() > 0; });
    for (int i = 0; i < 24; ++i) app->listen("other:event" + std::to_string(i), [](std::string_view, const std::string&) {});
    std::uint64_t allocs = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bnk::alloc_count::start_counting();
        std::string text = meters_to_json(record);
        bytes = text.size();
        app->emit("engine:meters", std::move(text));
        bnk::alloc_count::stop_counting();
        allocs += bnk::alloc_count::allocations();
    }
    benchmark::DoNotOptimize(heard);
    state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_AnalysisSecond)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalysisSecondSpeech)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalysisSecondQuiet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuiteReport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppSourceIntake)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetersEvent)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

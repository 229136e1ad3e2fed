// Typed speech: the chain's insert per block (a play, a stop, the render and the duck;
// no allocation) and a 200-character line from synthesis to a queued clip (target under
// 300 ms) with espeak-ng, decoding to 48 kHz and shaping.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "alloc_counter.hpp"
#include "engine/dsp/speech_insert.hpp"
#include "platform/voices.hpp"
#include "soundboard/decode.hpp"
#include "speak/mod.hpp"

namespace {

using namespace bnk;

// Drives the insert with no engine around it: commands go in through ring c and clip references
// come back through ring r. Time is set by hand from the clock around `process`, so the pushes and
// the draining of r count for nothing.
void BM_SpeechInsertBlock(benchmark::State& state) {
    auto status = std::make_shared<engine::SpeechPlayback>();
    status->auto_mute = true;
    auto c = rt::make_spsc_ring<engine::SpeechCommand>(engine::kSpeechCommandSlots);
    auto r = rt::make_spsc_ring<engine::SpeechClipRef>(engine::kSpeechReturnSlots);
    engine::dsp::SpeechInsert insert(std::move(c.consumer), std::move(r.producer), status);
    // 4800 samples are ten blocks of 480, so the stop pushed at n = 5 arrives before the clip
    // could run out.
    auto clip = std::make_shared<const engine::SpeechClip>(engine::SpeechClip{"typed speech", std::vector<float>(4800, 0.2f)});
    std::vector<float> block(480, 0.3f), speech(480);
    std::uint64_t allocations = 0, n = 0;
    for (auto _ : state) {
        // Every tenth block a new clip replaces the playing one, every tenth a stop.
        if (n % 10 == 0) (void)c.producer.try_push(engine::SpeechCommand{engine::SpeechCommand::kPlay, 0, 1, clip});
        if (n % 10 == 5) (void)c.producer.try_push(engine::SpeechCommand{});
        bnk::alloc_count::start_counting();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(insert.process(block, speech, false));
        const auto t1 = std::chrono::steady_clock::now();
        bnk::alloc_count::stop_counting();
        allocations += bnk::alloc_count::allocations();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // Emptied after each block so references don't pile up in the ring. The local `clip` still
        // holds the samples, so dropping one here frees nothing and the next play can reuse them.
        engine::SpeechClipRef back;
        while (r.consumer.try_pop(back)) back.reset();
        ++n;
    }
    // A sum over all the blocks, not a mean: a single allocation anywhere in the run shows.
    state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_SpeechInsertBlock)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SynthesiseLineToClip(benchmark::State& state) {
    auto voices = platform::espeak_voices();
    speak::SpeechSynth synth(voices);
    std::string line;
    while (line.size() < 200) line += "The quick brown fox jumps over the lazy dog. ";
    // The sentence is 45 characters, so the loop stops at 225 and this cuts the fifth copy short.
    line.resize(200);
    for (auto _ : state) {
        auto bytes = synth.synthesize(line, {});
        if (!bytes) {
            // SkipWithError doesn't leave the loop by itself; without the break the error would be
            // dereferenced below.
            state.SkipWithError(bytes.error().c_str());
            break;
        }
        soundboard::MemorySource source(*bytes);
        auto decoded = soundboard::decode_with_probe(source, std::string("wav"), "speech.wav", 1);
        if (!decoded) {
            state.SkipWithError(decoded.error().c_str());
            break;
        }
        auto samples = std::move(decoded->front());
        (void)speak::shape_speech(samples, 1.0f);
        auto clip = std::make_shared<const engine::SpeechClip>(engine::SpeechClip{"typed speech", std::move(samples)});
        benchmark::DoNotOptimize(clip);
    }
    state.counters["budget_ms"] = 300.0;
}
BENCHMARK(BM_SynthesiseLineToClip)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

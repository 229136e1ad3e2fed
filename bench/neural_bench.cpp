// The neural voice: the audio thread's step with the identity voice (must not allocate),
// the round trip through the worker's rings (the identity voice's cost per chunk, under
// 1 ms), and one conversion chunk of the pipeline on the small synthetic shared graphs
// with the built-in synthesiser (under the chunk's 100 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "block_measure.hpp"
#include "engine/dsp/voice/neural/builtin.hpp"
#include "engine/dsp/voice/neural/mod.hpp"
#include "engine/dsp/voice/neural/onnx.hpp"
#include "engine/dsp/voice/neural/rvc/mod.hpp"
#include "neural/synthetic.hpp"

namespace {
using namespace bnk::engine::voice::neural;

std::shared_ptr<RunningVoice> identity() {
    bnk::engine::NeuralVoiceConfig c;
    c.model = "identity";
    auto v = load_voice_model(c);
    return std::dynamic_pointer_cast<RunningVoice>(*v);
}

thread_local bool t_audio = false;
bool on_audio_thread() { return t_audio; }

// Only the audio thread's allocations count: the worker runs beside it.
void BM_NeuralAudioStep(benchmark::State& state) {
    auto voice = identity();
    NeuralFeed feed = voice->make_feed();
    std::vector<float> block(480, 0.1f), dry(480);
    t_audio = true;
    bnk::alloc_count::start_counting(&on_audio_thread);
    for (auto _ : state) {
        bnk::engine::dsp::run_neural_block(feed, block, dry);
        benchmark::DoNotOptimize(block.data());
    }
    bnk::alloc_count::stop_counting();
    t_audio = false;
    state.counters["allocations"] = static_cast<double>(bnk::alloc_count::allocations());
    if (bnk::alloc_count::allocations() != 0) state.SkipWithError("allocated while processing");
}
BENCHMARK(BM_NeuralAudioStep);

// One block in, the worker wakes, converts and writes back: the time until the
// converted block is in the output ring.
void BM_IdentityRoundTrip(benchmark::State& state) {
    auto voice = identity();
    NeuralFeed feed = voice->make_feed();
    std::vector<float> block(480, 0.1f);
    for (auto _ : state) {
        const std::size_t before = feed.output.size();
        feed.input.push(block);
        feed.wake->unpark();
        while (feed.output.size() == before) std::this_thread::yield();
        feed.output.skip(480);
    }
    state.counters["avg_worker_us"] = voice->view().avg_us;
}
BENCHMARK(BM_IdentityRoundTrip)->UseRealTime();

void BM_RvcChunk(benchmark::State& state) {
    const auto ort = std::filesystem::path(BNK_BENCH_ORT);
    if (std::filesystem::is_regular_file(ort)) ::setenv("ORT_DYLIB_PATH", ort.c_str(), 0);
    const auto shared = bnk::test::synthetic_shared_models();
    ::setenv("BRANNOCK_SHARED_MODELS", shared.c_str(), 1);
    auto builder = make_session_builder(false, onnx_threads());
    if (!builder) {
        state.SkipWithError(builder.error().c_str());
        return;
    }
    auto synth = builder->from_bytes(build_standin_synthesiser());
    auto model = rvc::load_pipeline("standin", std::move(*synth), std::nullopt, rvc::RvcSettings{100, 100, 20, 0, 0, false});
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    std::vector<float> in((*model)->frame(), 0.1f), out(in.size());
    for (auto _ : state) benchmark::DoNotOptimize((*model)->process(in, out));
    std::filesystem::remove_all(shared);
}
BENCHMARK(BM_RvcChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

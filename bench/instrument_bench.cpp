// The instrument input per 480-sample block (10 ms at 48 kHz) on the audio thread: each
// kind of amp model, models at the loader's size limits, the cabinet with a one-second
// response and the whole chain. Reports the share of the block's budget and the heap
// allocations made while processing (there must be none). Also the loader's time on a
// hostile file.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "block_measure.hpp"
#include "engine/instrument/conv.hpp"
#include "engine/instrument/nam.hpp"
#include "instrument/models.hpp"

namespace {

using namespace bnk::engine::instrument;
namespace nam = bnk::test::nam;

// Built without the loader's caps, so models past them can be measured too.
std::unique_ptr<AmpModel> model(const std::string& text) {
    auto m = build_nam(text);
    if (!m) return nullptr;
    return std::move(m->net);
}

std::vector<float> signal() { return nam::random_weights(48000, 0.3f, 9); }

void run_model(benchmark::State& state, std::unique_ptr<AmpModel> net) {
    if (!net) {
        state.SkipWithError("the model did not build");
        return;
    }
    const auto in = signal();
    std::vector<float> out(480);
    std::size_t pos = 0;
    state.counters["macs_per_sample"] = static_cast<double>(net->macs_per_sample());
    state.counters["memory_mb"] = static_cast<double>(net->memory_bytes()) / (1 << 20);
    bnk::bench::measure(state, [&] {
        net->process(in.data() + pos, out.data(), 480);
        benchmark::DoNotOptimize(out.data());
        pos = (pos + 480) % in.size();
    });
}

void BM_Linear(benchmark::State& state) {
    run_model(state, model(nam::linear(nam::random_weights(129, 0.1f, 1), 128, true)));
}

void BM_SmallLstm(benchmark::State& state) {
    run_model(state, model(nam::lstm(1, 16, nam::random_weights(nam::lstm_weight_count(1, 16), 0.2f, 2))));
}

void BM_StandardWaveNet(benchmark::State& state) {
    const auto a = nam::standard_wavenet();
    run_model(state, model(nam::wavenet(a, nam::random_weights(nam::wavenet_weight_count(a), 0.2f, 3))));
}

// LSTM at its limits: 8 layers of 128.
void BM_LstmAtLimits(benchmark::State& state) {
    run_model(state, model(nam::lstm(8, 128, nam::random_weights(nam::lstm_weight_count(8, 128), 0.05f, 4))));
}

// WaveNet at the channel and kernel limits (64, 16), gated, twenty layers: within the
// memory cap, far over the block.
void BM_WaveNetAtLimits(benchmark::State& state) {
    std::vector<std::size_t> d{1, 2, 4, 8, 16, 32, 64, 128, 256, 256, 1, 2, 4, 8, 16, 32, 64, 128, 256, 256};
    const std::vector<nam::ArraySpec> a{{1, 1, 1, 64, 16, d, "Tanh", true, true}};
    run_model(state, model(nam::wavenet(a, nam::random_weights(nam::wavenet_weight_count(a), 0.02f, 5))));
}

void BM_CabinetOneSecond(benchmark::State& state) {
    auto conv = build_convolver(nam::random_weights(48000, 0.5f, 6));
    if (!conv) {
        state.SkipWithError("the response did not load");
        return;
    }
    state.counters["partitions"] = static_cast<double>((*conv)->partitions());
    const auto in = signal();
    std::vector<float> block(480);
    std::size_t pos = 0;
    bnk::bench::measure(state, [&] {
        std::copy_n(in.data() + pos, 480, block.data());
        (*conv)->process(block.data());
        benchmark::DoNotOptimize(block.data());
        pos = (pos + 480) % in.size();
    });
}

// Gain, gate, standard WaveNet, one-second cabinet, all three bands and the level.
void BM_ChainStandard(benchmark::State& state) {
    InstrumentChain chain;
    InstrumentParamBlock p;
    p.inputDb = 3.0f;
    p.bassDb = 2.0f;
    p.midDb = -1.0f;
    p.trebleDb = 1.5f;
    p.levelDb = -2.0f;
    chain.apply(p);
    const auto a = nam::standard_wavenet();
    chain.replace_model(model(nam::wavenet(a, nam::random_weights(nam::wavenet_weight_count(a), 0.2f, 3))));
    chain.replace_convolver(std::move(*build_convolver(nam::random_weights(48000, 0.5f, 6))));
    InstrumentFigures figures;
    const auto in = signal();
    std::vector<float> block(480);
    std::size_t pos = 0;
    bnk::bench::measure(state, [&] {
        std::copy_n(in.data() + pos, 480, block.data());
        run_instrument_block(chain, block.data(), block.size(), figures);
        benchmark::DoNotOptimize(block.data());
        pos = (pos + 480) % in.size();
    });
}

// The loader on a 20 MB file whose one layer array declares ten million dilations: it is
// refused as far too big after one read of the text.
void BM_LoadHostileDilations(benchmark::State& state) {
    std::string text = R"({"version":"0.5.4","architecture":"WaveNet","config":{"layers":[{"dilations":[1)";
    for (int i = 1; i < 10'000'000; ++i) text += ",1";
    text += R"(],"input_size":1,"condition_size":1,"head_size":1,"channels":1,"kernel_size":3}]},"weights":[]})";
    for (auto _ : state) {
        auto r = load_nam(text);
        if (r) state.SkipWithError("the hostile model loaded");
        benchmark::DoNotOptimize(r);
    }
    state.counters["file_mb"] = static_cast<double>(text.size()) / 1e6;
}

}  // namespace

BENCHMARK(BM_Linear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallLstm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StandardWaveNet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LstmAtLimits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WaveNetAtLimits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CabinetOneSecond)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainStandard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadHostileDilations)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

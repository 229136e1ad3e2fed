// The speakers chain per 480-frame stereo block (10 ms at 48 kHz), run as its source
// thread runs it: every stage on (target under 300 µs), and the output limiter alone
// (target under 50 µs). Reports the share of the block budget and the heap allocations
// made while processing (there must be none).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "block_measure.hpp"
#include "engine/dsp/output/state.hpp"
#include "engine/output/rt_params.hpp"
#include "engine/output/source.hpp"

namespace {

using namespace bnk::engine;

// Two seconds of programme-like stereo: a bass line, a melody, noise bursts as steps.
std::vector<float> programme(bool left) {
    std::vector<float> x(48000 * 2);
    std::mt19937 rng(left ? 1 : 2);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double step = std::fmod(t, 0.25) < 0.02 ? 1.0 : 0.0;
        x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 55.0 * t) + 0.2 * std::sin(2 * M_PI * (left ? 440.0 : 660.0) * t) +
                                  step * noise(rng));
    }
    return x;
}

output::OutputRtParams every_stage_on() {
    output::OutputParams p;
    p.outputDevice = "Headphones";
    p.chain.trimDb = -2.0f;
    p.chain.eq.enabled = true;
    for (auto& b : p.chain.eq.bands) b.enabled = true, b.gain = 2.0f;
    p.chain.footsteps.enabled = true;
    p.chain.clarity.enabled = true;
    p.chain.stereo = {true, 140.0f, false, 0.5f};
    p.chain.leveler.enabled = true;
    p.chain.limiter = {true, -1.0f, 50.0f};
    p.unmask.enabled = true;
    p.voices.enabled = true;
    p.hpcal.enabled = true;
    output::HpProfile profile{"Headphones", "bench", -3.0f, {}};
    for (int i = 0; i < 16; ++i)
        profile.filters.push_back({i % 3 == 0 ? "lowShelf" : "peak", 40.0f * static_cast<float>(i + 1), 2.0f, 1.0f});
    p.hpcal.profiles.push_back(profile);
    return output::build_output_rt_params(p, true, 1.5f);
}

using bnk::bench::measure;

void BM_SpeakersChainEveryStageOn(benchmark::State& state) {
    const auto block = every_stage_on();
    auto dsp = std::make_unique<dsp::OutputDspState>(dsp::new_output_dsp(block));
    const auto in_l = programme(true), in_r = programme(false);
    std::vector<float> l(480), r(480);
    std::size_t pos = 0;
    // The user speaks over it: unmasking works every block.
    const output::MicVoice mic{true, -20.0f};
    measure(state, [&] {
        std::copy_n(in_l.begin() + static_cast<std::ptrdiff_t>(pos), 480, l.begin());
        std::copy_n(in_r.begin() + static_cast<std::ptrdiff_t>(pos), 480, r.begin());
        output::OutputMeterFrame frame{};
        output::process_output_block(*dsp, l, r, mic, 3.0f, nullptr, frame);
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(frame);
        pos = (pos + 480) % in_l.size();
    });
}

void BM_OutputLimiterAlone(benchmark::State& state) {
    dsp::OutputLimiter limiter;
    const auto in_l = programme(true), in_r = programme(false);
    std::vector<float> l(480), r(480);
    std::size_t pos = 0;
    measure(state, [&] {
        // 6 dB over full scale: the limiter works all the time.
        for (std::size_t i = 0; i < 480; ++i) {
            l[i] = 2.0f * in_l[pos + i];
            r[i] = 2.0f * in_r[pos + i];
        }
        benchmark::DoNotOptimize(limiter.process(l.data(), r.data(), 480));
        pos = (pos + 480) % in_l.size();
    });
}

}  // namespace

BENCHMARK(BM_SpeakersChainEveryStageOn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OutputLimiterAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

// The voice effects block per 480-frame block (10 ms at 48 kHz): each stage alone, every
// effect on, and the whole microphone chain with every voice effect on. Reports the
// share of the block's real-time budget and the heap allocations made while processing
// (there must be none). Target: the whole chain under 500 µs per block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <vector>

#include "block_measure.hpp"
#include "singing.hpp"
#include "engine/dsp/mod.hpp"
#include "engine/dsp/voice/mod.hpp"

namespace {
using namespace bnk::engine::dsp;
using bnk::engine::DspParams;

// One bit for each stage, so stages can be combined with |; All is the sum of the eight, 1 + 2 +
// ... + 128 = 255.
enum Stages : unsigned { Pitch = 1, Robot = 2, Radio = 4, Reverb = 8, Megaphone = 16, Vocoder = 32, Echo = 64,
                         Ambience = 128, All = 255 };

VoiceParams voice(unsigned stages) {
    VoiceParams v;
    v.enabled = true;
    // A set bit gives a non-zero value, which turns the stage on. The settings beside the
    // switches, such as the semitones and the carrier, are filled in whatever the mask says.
    v.pitch = stages & Pitch;
    v.pitchSemitones = 4.0f;
    v.formantSemitones = -2.0f;
    v.robot = stages & Robot;
    v.radio = stages & Radio;
    v.reverb = stages & Reverb;
    v.megaphone = stages & Megaphone;
    v.vocoder = stages & Vocoder;
    v.vocoderCarrier = 2;
    v.echo = stages & Echo;
    v.ambience = stages & Ambience;
    return v;
}

const AmbienceClip& bed() {
    // Static because the effects are handed its address, which has to stay valid while they run.
    // It is built on the first call, during set-up, so its three seconds of samples are not
    // allocated within a measured block.
    static const AmbienceClip clip{"bed", std::vector<float>(48000 * 3, 0.01f)};
    return clip;
}

void run_block(benchmark::State& state, unsigned stages) {
    VoiceFx fx(voice(stages));
    fx.set_ambience(&bed());
    const std::vector<float> in = bnk::bench::singing();
    const std::vector<float> added(480, 0.01f);
    std::vector<float> block(480);
    VoiceTimings t;
    std::size_t pos = 0;
    bnk::bench::measure(state, [&] {
        // The effects work in place, so each block is copied afresh from the input; otherwise the
        // output of one block would be processed again in the next.
        std::copy_n(in.data() + pos, 480, block.data());
        fx.process(block, added, 57.0f, true, t);
        benchmark::DoNotOptimize(block.data());
        // Steps through the input and returns to 0 at its end. The 480 samples read from pos lie
        // inside the input as long as its length is a multiple of 480.
        pos = (pos + 480) % in.size();
    });
}

void run_chain(benchmark::State& state) {
    // Starts from the parameters that default engine settings give; only the voice and tune parts
    // are then changed.
    DspParams p = bnk::engine::build_dsp_params(bnk::engine::EngineParams{});
    p.voice = voice(All);
    // Tune, one harmony voice and the doubler are switched on as well, so this figure holds more
    // than the voice effects and is not comparable with BM_VoiceEveryEffect alone.
    p.tune.enabled = true;
    p.tune.harmony_active = true;
    p.tune.voices[0].enabled = true;
    p.tune.doubler.enabled = true;
    MicChain chain(p);
    chain.voice().set_ambience(&bed());
    const std::vector<float> in = bnk::bench::singing();
    std::vector<float> out(480);
    ChainReport report;
    std::size_t pos = 0;
    bnk::bench::measure(state, [&] {
        // Input and output are separate buffers here, so the chain reads straight from the
        // recording without the copy that run_block makes.
        chain.process(report, std::span<const float>(in.data() + pos, 480), out);
        benchmark::DoNotOptimize(out.data());
        pos = (pos + 480) % in.size();
    });
}

void BM_VoicePitch(benchmark::State& s) { run_block(s, Pitch); }
void BM_VoiceRobot(benchmark::State& s) { run_block(s, Robot); }
void BM_VoiceRadio(benchmark::State& s) { run_block(s, Radio); }
void BM_VoiceReverb(benchmark::State& s) { run_block(s, Reverb); }
void BM_VoiceMegaphone(benchmark::State& s) { run_block(s, Megaphone); }
void BM_VoiceVocoderChord(benchmark::State& s) { run_block(s, Vocoder); }
void BM_VoiceEcho(benchmark::State& s) { run_block(s, Echo); }
void BM_VoiceEveryEffect(benchmark::State& s) { run_block(s, All); }
void BM_WholeChainEveryVoiceEffect(benchmark::State& s) { run_chain(s); }

}  // namespace

BENCHMARK(BM_VoicePitch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceRobot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceRadio)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceReverb)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceMegaphone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceVocoderChord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceEcho)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceEveryEffect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeChainEveryVoiceEffect)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

// The default chain's gain staging on clean speech: espeak-ng sentences at -40, -30, -20
// and -15 dBFS (the RMS of the blocks that carry speech) through the mic chain with every
// setting at its default. Per level, over the blocks that carry speech: the automatic gain
// (median), the compressor's and the limiter's gain reduction (median and 95th
// percentile), the share of blocks the limiter acts on, the output's level and the near
// talker's SI-SDR through the chain (the output against its input, a delay allowed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/speech_fixture.hpp"
#include "engine/dsp/mod.hpp"

namespace {
using namespace bnk::engine::dsp;

constexpr std::size_t B = 480;

const std::vector<float>& speech() {
    static const std::vector<float> s = [] {
        std::vector<float> out(48000 / 2, 0.0f);
        for (const char* text : {"Welcome back to the show. Today we talk about the new season and what changed.",
                                 "Thanks for joining, it is great to have you here with us again.",
                                 "Let me read the first question from the chat before we move on to the games."}) {
            const auto t = test::synth_speech(text, 0.5f);
            out.insert(out.end(), t.begin(), t.end());
            out.insert(out.end(), 48000 / 2, 0.0f);
        }
        return out;
    }();
    return s;
}

// The blocks of `x` whose RMS is within 40 dB of its loudest block's.
std::vector<bool> speech_blocks(const std::vector<float>& x) {
    std::vector<double> rms;
    for (std::size_t at = 0; at + B <= x.size(); at += B) {
        double s = 0.0;
        for (std::size_t i = 0; i < B; ++i) s += double(x[at + i]) * x[at + i];
        rms.push_back(std::sqrt(s / B));
    }
    const double top = *std::max_element(rms.begin(), rms.end());
    std::vector<bool> on(rms.size());
    for (std::size_t b = 0; b < rms.size(); ++b) on[b] = rms[b] > top * 0.01;
    return on;
}

double percentile(std::vector<float> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// SI-SDR of `out` against `in` with the best delay up to 2000 samples, over the speech.
double si_sdr(const std::vector<float>& in, const std::vector<float>& out) {
    std::size_t lag = 0;
    double best = -1.0;
    for (std::size_t l = 0; l < 2000; ++l) {
        double c = 0.0;
        for (std::size_t i = 0; i + l < out.size(); i += 3) c += double(out[i + l]) * in[i];
        if (c > best) best = c, lag = l;
    }
    double rr = 0.0, ro = 0.0;
    for (std::size_t i = 0; i + lag < out.size(); ++i) rr += double(in[i]) * in[i], ro += double(out[i + lag]) * in[i];
    const double a = ro / rr;
    double t = 0.0, e = 0.0;
    for (std::size_t i = 0; i + lag < out.size(); ++i) {
        const double ti = a * in[i], ei = out[i + lag] - ti;
        t += ti * ti;
        e += ei * ei;
    }
    return 10.0 * std::log10(t / e);
}

void BM_GainStaging(benchmark::State& state) {
    const double level_db = static_cast<double>(state.range(0));
    const auto on = speech_blocks(speech());
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t b = 0; b < on.size(); ++b)
        if (on[b])
            for (std::size_t i = 0; i < B; ++i) sum += double(speech()[b * B + i]) * speech()[b * B + i], ++count;
    const double scale = std::pow(10.0, level_db / 20.0) / std::sqrt(sum / static_cast<double>(count));
    std::vector<float> in(speech().size());
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(speech()[i] * scale);
    // Twice through: the gain settles on the first pass, the second is measured.
    std::vector<float> gain, comp, lim, out(in.size());
    double out_sum = 0.0;
    for (auto _ : state) {
        MicChain chain(bnk::engine::build_dsp_params(bnk::engine::EngineParams{}));
        ChainReport report;
        std::vector<float> block(B);
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t b = 0; b < on.size(); ++b) {
                report = ChainReport{};
                chain.process(report, std::span<const float>(in.data() + b * B, B), block);
                if (pass == 0) continue;
                std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(b * B));
                if (!on[b]) continue;
                gain.push_back(report.gainDb);
                comp.push_back(report.compressorReductionDb);
                lim.push_back(report.limiterReductionDb);
                for (float v : block) out_sum += double(v) * v;
            }
        }
    }
    const auto acting = std::count_if(lim.begin(), lim.end(), [](float r) { return r > 0.0f; });
    state.counters["gain_db"] = percentile(gain, 0.5);
    state.counters["comp_gr_median_db"] = percentile(comp, 0.5);
    state.counters["comp_gr_p95_db"] = percentile(comp, 0.95);
    state.counters["lim_gr_median_db"] = percentile(lim, 0.5);
    state.counters["lim_gr_p95_db"] = percentile(lim, 0.95);
    state.counters["lim_blocks_pct"] = 100.0 * static_cast<double>(acting) / static_cast<double>(std::max<std::size_t>(lim.size(), 1));
    state.counters["out_rms_dbfs"] = 10.0 * std::log10(out_sum / static_cast<double>(std::max<std::size_t>(lim.size(), 1) * B));
    state.counters["si_sdr_db"] = si_sdr(in, out);
}
BENCHMARK(BM_GainStaging)->Arg(-40)->Arg(-30)->Arg(-20)->Arg(-15)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

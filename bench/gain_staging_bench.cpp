// The default chain's gain staging on clean speech: espeak-ng sentences at -40, -30, -20
// and -15 dBFS (the RMS of the blocks that carry speech) through the mic chain with every
// setting at its default. Per level, over the blocks that carry speech: the automatic gain
// (median), the compressor's and the limiter's gain reduction (median and 95th
// percentile), the share of blocks the limiter acts on, the input's peak, the output's
// level and the talker's SI-SDR through the chain (the output against its input, a delay
// allowed; and allowing a 256-tap linear filter, since the filters' phase alone costs the
// plain figure most of its decibels, so what is left is what the level stages did).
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

// The delay (up to 2000 samples) at which `out` best matches `in`.
std::size_t best_lag(const std::vector<float>& in, const std::vector<float>& out) {
    std::size_t lag = 0;
    double best = -1.0;
    for (std::size_t l = 0; l < 2000; ++l) {
        double c = 0.0;
        for (std::size_t i = 0; i + l < out.size(); i += 3) c += double(out[i + l]) * in[i];
        if (c > best) best = c, lag = l;
    }
    return lag;
}

// SI-SDR of `out` against `in` at the best delay.
double si_sdr(const std::vector<float>& in, const std::vector<float>& out) {
    const std::size_t lag = best_lag(in, out);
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

// The same with the best 256-tap filter from `in` to `out` (least squares, centred on
// the best delay) in place of the one scale factor.
double filtered_sdr(const std::vector<float>& in, const std::vector<float>& out) {
    constexpr std::size_t K = 256, C = K / 2;
    const std::size_t lag = best_lag(in, out);
    // Target d[n] = out[n + lag - C] against x[n - k]; the first n where both exist.
    const std::size_t n0 = std::max(K, C > lag ? C - lag : std::size_t{0});
    const std::size_t n1 = out.size() + C - lag;
    const auto d = [&](std::size_t n) { return double(out[n + lag - C]); };
    std::vector<double> r(K, 0.0), p(K, 0.0);
    for (std::size_t n = n0; n < std::min(n1, in.size()); ++n)
        for (std::size_t k = 0; k < K; ++k) r[k] += double(in[n]) * in[n - k], p[k] += d(n) * in[n - k];
    // Cholesky of the Toeplitz normal equations.
    std::vector<double> a(K * K);
    for (std::size_t i = 0; i < K; ++i)
        for (std::size_t j = 0; j < K; ++j) a[i * K + j] = r[i > j ? i - j : j - i] + (i == j ? r[0] * 1e-9 : 0.0);
    for (std::size_t j = 0; j < K; ++j) {
        double s = a[j * K + j];
        for (std::size_t k = 0; k < j; ++k) s -= a[j * K + k] * a[j * K + k];
        a[j * K + j] = std::sqrt(s);
        for (std::size_t i = j + 1; i < K; ++i) {
            double t = a[i * K + j];
            for (std::size_t k = 0; k < j; ++k) t -= a[i * K + k] * a[j * K + k];
            a[i * K + j] = t / a[j * K + j];
        }
    }
    std::vector<double> h(p);
    for (std::size_t i = 0; i < K; ++i) {
        for (std::size_t k = 0; k < i; ++k) h[i] -= a[i * K + k] * h[k];
        h[i] /= a[i * K + i];
    }
    for (std::size_t i = K; i-- > 0;) {
        for (std::size_t k = i + 1; k < K; ++k) h[i] -= a[k * K + i] * h[k];
        h[i] /= a[i * K + i];
    }
    double t = 0.0, e = 0.0;
    for (std::size_t n = n0; n < std::min(n1, in.size()); ++n) {
        double y = 0.0;
        for (std::size_t k = 0; k < K; ++k) y += h[k] * in[n - k];
        t += y * y;
        e += (d(n) - y) * (d(n) - y);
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
    // The automatic gain moves 1 dB a second of speech: passes until it has settled
    // (under 0.1 dB over a pass, at most twelve), then one measured pass.
    std::vector<float> gain, comp, deess, lim, out(in.size());
    double out_sum = 0.0;
    int passes = 0;
    for (auto _ : state) {
        MicChain chain(bnk::engine::build_dsp_params(bnk::engine::EngineParams{}));
        ChainReport report;
        std::vector<float> block(B);
        const auto pass = [&](bool measured) {
            for (std::size_t b = 0; b < on.size(); ++b) {
                chain.process(report, std::span<const float>(in.data() + b * B, B), block);
                if (!measured) continue;
                std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(b * B));
                if (!on[b]) continue;
                gain.push_back(report.gainDb);
                comp.push_back(report.compressorReductionDb);
                deess.push_back(report.deesserReductionDb);
                lim.push_back(report.limiterReductionDb);
                for (float v : block) out_sum += double(v) * v;
            }
        };
        float last = 1e9f;
        for (passes = 0; passes < 12 && std::fabs(report.gainDb - last) >= 0.1f; ++passes) {
            last = report.gainDb;
            pass(false);
        }
        pass(true);
    }
    const auto acting = std::count_if(lim.begin(), lim.end(), [](float r) { return r > 0.0f; });
    state.counters["gain_db"] = percentile(gain, 0.5);
    state.counters["comp_gr_median_db"] = percentile(comp, 0.5);
    state.counters["comp_gr_p95_db"] = percentile(comp, 0.95);
    state.counters["deess_gr_median_db"] = percentile(deess, 0.5);
    state.counters["settling_passes"] = passes;
    state.counters["lim_gr_median_db"] = percentile(lim, 0.5);
    state.counters["lim_gr_p95_db"] = percentile(lim, 0.95);
    state.counters["lim_blocks_pct"] = 100.0 * static_cast<double>(acting) / static_cast<double>(std::max<std::size_t>(lim.size(), 1));
    float in_peak = 0.0f;
    for (float v : in) in_peak = std::max(in_peak, std::fabs(v));
    state.counters["in_peak_dbfs"] = 20.0 * std::log10(in_peak);
    state.counters["out_rms_dbfs"] = 10.0 * std::log10(out_sum / static_cast<double>(std::max<std::size_t>(lim.size(), 1) * B));
    state.counters["si_sdr_db"] = si_sdr(in, out);
    state.counters["filtered_sdr_db"] = filtered_sdr(in, out);
}
BENCHMARK(BM_GainStaging)->Arg(-40)->Arg(-30)->Arg(-20)->Arg(-15)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Noise suppression: each backend's cost per 480-frame block (RNNoise target under 120 us),
// and its quality on espeak-ng speech at 48 kHz in white, pink, hum and keyboard-click noise
// at 0, 5 and 10 dB SNR: the SI-SDR improvement against the clean speech, printed per
// condition. Targets: the default backend gains at least 0.5 dB more than speexdsp on
// average over all conditions and at least 4 dB more on keyboard clicks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "dsp/speech_fixture.hpp"
#include "engine/dsp/suppressor.hpp"

namespace {
using namespace bnk::engine::dsp;
namespace t = bnk::engine::dsp::test;

constexpr std::size_t F = kSuppressorFrame;

const std::vector<float>& speech() {
    static const std::vector<float> s = [] {
        auto v = t::synth_speech(
            "Hello everyone, welcome back to the stream. Today we are trying a new build. "
            "Can you hear me clearly? Let me know in the chat if the sound is good.",
            0.5f);
        // Half a second of silence first, whole frames only.
        std::vector<float> out(24000, 0.0f);
        out.insert(out.end(), v.begin(), v.end());
        out.resize((out.size() / F + 1) * F, 0.0f);
        return out;
    }();
    return s;
}

// Typing: a click every 80 to 250 ms, each a 1 to 4 ms burst of bright noise with a fast
// decay over a short low thud.
std::vector<float> keyboard(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> gap(3840, 12000), len(48, 192);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> x(n, 0.0f);
    for (std::size_t at = 2400; at < n;) {
        const int l = len(rng);
        const float amp = 0.5f + 0.5f * std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
        float prev = 0.0f;
        for (int i = 0; i < l * 6 && at + i < n; ++i) {
            const float env = std::exp(-static_cast<float>(i) / static_cast<float>(l));
            const float hf = nd(rng) - prev;  // first difference: bright
            prev = nd(rng);
            const float thud = std::sin(2.0f * 3.14159265f * 180.0f * static_cast<float>(i) / 48000.0f);
            x[at + i] += amp * env * (0.8f * hf + 0.4f * thud);
        }
        at += static_cast<std::size_t>(gap(rng));
    }
    return x;
}

std::vector<float> noise(const std::string& kind, std::size_t n) {
    if (kind == "white") return t::white_noise(n, 1.0f, 11);
    if (kind == "pink") return t::pink_noise(n, 1.0f, 12);
    if (kind == "hum") {
        // Mains hum with its harmonics.
        std::vector<float> x(n, 0.0f);
        for (int h = 1; h <= 5; ++h) {
            const auto s = t::sine(n, 50.0 * h, 1.0 / h, 0.3 * h);
            for (std::size_t i = 0; i < n; ++i) x[i] += s[i];
        }
        return x;
    }
    return keyboard(n, 13);
}

double si_sdr(const float* est, const float* ref, std::size_t n) {
    double er = 0, rr = 0;
    for (std::size_t i = 0; i < n; ++i) er += double(est[i]) * ref[i], rr += double(ref[i]) * ref[i];
    const double a = er / rr;
    double tt = 0, ee = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double target = a * ref[i];
        const double d = est[i] - target;
        tt += target * target;
        ee += d * d;
    }
    return 10.0 * std::log10(tt / std::max(ee, 1e-20));
}

// SI-SDR improvement of one backend on speech in `kind` noise at `snr_db`.
double improvement(SuppressorKind kind, const std::string& noise_kind, double snr_db) {
    const auto& s = speech();
    const std::size_t n = s.size();
    auto nz = noise(noise_kind, n);
    const double scale = std::sqrt(t::energy(s.data(), n) / t::energy(nz.data(), n) / std::pow(10.0, snr_db / 10.0));
    std::vector<float> noisy(n), out(n);
    for (std::size_t i = 0; i < n; ++i) noisy[i] = s[i] + static_cast<float>(scale * nz[i]);
    auto sup = make_suppressor(kind);
    std::vector<float> in(F);
    for (std::size_t f = 0; f + F <= n; f += F) {
        for (std::size_t i = 0; i < F; ++i) in[i] = noisy[f + i] * 32768.0f;
        sup->process(in.data(), &out[f]);
        for (std::size_t i = 0; i < F; ++i) out[f + i] /= 32768.0f;
    }
    // Every backend lags by one frame.
    const std::size_t m = n - F;
    return si_sdr(out.data() + F, s.data(), m) - si_sdr(noisy.data(), s.data(), m);
}

void print_quality_table() {
    if (speech().size() < 48000) {
        std::printf("denoise: espeak-ng produced no speech; no quality table\n");
        return;
    }
    const char* kinds[] = {"white", "pink", "hum", "keyboard"};
    const double snrs[] = {0.0, 5.0, 10.0};
    const SuppressorKind backends[] = {kDefaultSuppressor, kLightSuppressor};
    std::printf("SI-SDR improvement (dB) on speech in noise\n%-10s %5s %10s %10s %8s\n", "noise", "SNR",
                std::string(suppressor_name(backends[0])).c_str(), std::string(suppressor_name(backends[1])).c_str(),
                "diff");
    double sum[2] = {}, clicks[2] = {};
    int count = 0;
    for (const char* k : kinds) {
        for (double snr : snrs) {
            double g[2];
            for (int b = 0; b < 2; ++b) g[b] = improvement(backends[b], k, snr);
            std::printf("%-10s %5.0f %10.2f %10.2f %+8.2f\n", k, snr, g[0], g[1], g[0] - g[1]);
            for (int b = 0; b < 2; ++b) {
                sum[b] += g[b];
                if (std::string(k) == "keyboard") clicks[b] += g[b] / 3.0;
            }
            ++count;
        }
    }
    const double avg0 = sum[0] / count, avg1 = sum[1] / count;
    std::printf("%-16s %10.2f %10.2f %+8.2f  (target: +0.50 or more) %s\n", "average", avg0, avg1, avg0 - avg1,
                avg0 - avg1 >= 0.5 ? "met" : "MISSED");
    std::printf("%-16s %10.2f %10.2f %+8.2f  (target: +4.00 or more) %s\n\n", "keyboard clicks", clicks[0], clicks[1],
                clicks[0] - clicks[1], clicks[0] - clicks[1] >= 4.0 ? "met" : "MISSED");
}

// One backend's cost per frame on speech in pink noise; allocations counted per frame.
void BM_SuppressorFrame(benchmark::State& state) {
    const auto kind = static_cast<SuppressorKind>(state.range(0));
    state.SetLabel(std::string(suppressor_name(kind)));
    auto sup = make_suppressor(kind);
    const auto s = speech().size() >= 48000 ? speech() : t::pink_noise(48000, 0.1f, 5);
    const auto nz = t::pink_noise(s.size(), 0.02f, 6);
    std::vector<float> in(F), out(F);
    std::size_t at = 0;
    bnk::alloc_count::start_counting();
    for (auto _ : state) {
        for (std::size_t i = 0; i < F; ++i) in[i] = (s[at + i] + nz[at + i]) * 32768.0f;
        benchmark::DoNotOptimize(sup->process(in.data(), out.data()));
        at = at + 2 * F <= s.size() ? at + F : 0;
    }
    bnk::alloc_count::stop_counting();
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(bnk::alloc_count::allocations()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SuppressorFrame)
    ->Arg(static_cast<int>(SuppressorKind::Rnnoise))
    ->Arg(static_cast<int>(SuppressorKind::Speex))
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    print_quality_table();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

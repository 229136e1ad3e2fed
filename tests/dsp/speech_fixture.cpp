/*
 * Makes the signals the DSP tests feed in, and measures what comes out. Speech comes from
 * espeak-ng through a callback that appends to a shared buffer, then goes through resampling to 48
 * kHz and peak scaling. The noise generators are seeded, so a test sees the same samples on each
 * run of the same build.
 */
#include "dsp/speech_fixture.hpp"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <string>

namespace bnk::engine::dsp::test {
namespace {

// Points at the caller's local buffer only while synth_speech holds its lock, and is null
// otherwise.
std::vector<short>* g_sink = nullptr;

// Returning 0 tells espeak-ng to carry on; it passes a null wav when synthesis is complete.
int collect(short* wav, int count, espeak_EVENT*) {
    if (wav && count > 0 && g_sink) g_sink->insert(g_sink->end(), wav, wav + count);
    return 0;
}

// Windowed-sinc resampling from `in_rate` to 48 kHz (cut-off at the lower Nyquist).
std::vector<float> resample_to_48k(const std::vector<short>& in, int in_rate) {
    const double ratio = 48000.0 / in_rate;
    const std::size_t out_n = static_cast<std::size_t>(in.size() * ratio);
    std::vector<float> out(out_n);
    // In units of the input's Nyquist; the 0.95 leaves room for the filter's roll-off.
    const double cutoff = std::min(1.0, ratio) * 0.95;
    constexpr int half = 16;
    for (std::size_t i = 0; i < out_n; ++i) {
        const double t = i / ratio;
        const long c = static_cast<long>(std::floor(t));
        double acc = 0.0;
        // Takes 32 input samples around t. From 24 kHz the ratio is 2, so output 3 has t = 1.5 and
        // c = 1, and k runs from -14 to 17; positions outside the input count as silence.
        for (long k = c - half + 1; k <= c + half; ++k) {
            if (k < 0 || k >= static_cast<long>(in.size())) continue;
            const double d = t - k;
            const double x = M_PI * d * cutoff;
            const double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(x) / x;
            const double w = 0.5 + 0.5 * std::cos(M_PI * d / half);
            // The cutoff factor keeps the gain near 1 in the pass band.
            acc += in[k] / 32768.0 * cutoff * sinc * w;
        }
        out[i] = static_cast<float>(acc);
    }
    return out;
}

}  // namespace

std::vector<float> synth_speech(std::string_view text, float peak) {
    static std::mutex m;
    std::lock_guard lock(m);
    // Initialised once per process, under the lock; a failed start is remembered too, so later
    // calls also return empty.
    static int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    if (rate <= 0) return {};
    std::vector<short> pcm;
    g_sink = &pcm;
    espeak_SetSynthCallback(collect);
    espeak_SetVoiceByName("en");
    const std::string t(text);
    espeak_Synth(t.c_str(), t.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    // Must finish before the sink is cleared and pcm is read.
    espeak_Synchronize();
    g_sink = nullptr;
    if (pcm.empty()) return {};
    std::vector<float> out = resample_to_48k(pcm, rate);
    float mx = 0.0f;
    for (float v : out) mx = std::max(mx, std::fabs(v));
    if (mx > 0.0f) {
        for (float& v : out) v *= peak / mx;
    }
    return out;
}

std::vector<float> white_noise(std::size_t n, float rms, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, rms);
    std::vector<float> out(n);
    for (float& v : out) v = dist(rng);
    return out;
}

std::vector<float> pink_noise(std::size_t n, float rms, std::uint32_t seed) {
    std::vector<float> w = white_noise(n, 1.0f, seed);
    // Paul Kellet's economy filter: close enough to -3 dB per octave for a test signal.
    float b0 = 0, b1 = 0, b2 = 0;
    for (float& v : w) {
        b0 = 0.99765f * b0 + v * 0.0990460f;
        b1 = 0.96300f * b1 + v * 0.2965164f;
        b2 = 0.57000f * b2 + v * 1.0526913f;
        v = b0 + b1 + b2 + v * 0.1848f;
    }
    // Scales by the measured level, so the result has the asked rms, while white_noise only
    // approaches it.
    const double e = std::sqrt(energy(w.data(), n) / static_cast<double>(n));
    for (float& v : w) v = static_cast<float>(v * rms / e);
    return w;
}

double energy(const float* x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += double(x[i]) * double(x[i]);
    return s;
}

}  // namespace bnk::engine::dsp::test

namespace bnk::engine::dsp::test {

std::vector<float> sine(std::size_t n, double freq_hz, double amp, double phase) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(amp * std::sin(2 * M_PI * freq_hz * i / 48000.0 + phase));
    return out;
}

// Correlating with both cosine and sine makes the result independent of phase. A sine of amplitude
// A sums to A * n / 2, hence the factor 2 / n, exact when the run holds whole cycles.
double tone_amplitude(const float* x, std::size_t n, double freq_hz) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2 * M_PI * freq_hz * i / 48000.0;
        re += x[i] * std::cos(w);
        im += x[i] * std::sin(w);
    }
    return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(n);
}

}  // namespace bnk::engine::dsp::test

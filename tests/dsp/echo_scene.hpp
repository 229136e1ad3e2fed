#pragma once
// A simulated room with two talkers for the echo canceller's test and benchmark: the far
// end (what the speakers play) reaches the microphone through a room some milliseconds
// away; the near end talks over it and alone. Blocks of kAecBlock, figures of the output.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <vector>

#include <speex/speex_echo.h>

#include "dsp/speech_fixture.hpp"
#include "engine/dsp/aec.hpp"
#include "support/true_peak_reference.hpp"

namespace bnk::engine::dsp::test {

inline constexpr std::size_t kSceneBlock = kAecBlock;
inline constexpr std::size_t kRate = 48000;

// Seconds: the far end plays 0-14, the near end talks over it 8-12 and alone 15-18.
struct Scene {
    std::vector<float> far, near, mic;
};

// A room: the direct sound after `delay` samples, then reflections decaying by 60 dB in
// 300 ms (low-passed noise), seeded.
inline std::vector<float> room_response(std::size_t delay, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double rt60 = 0.3;
    std::vector<float> h(delay + static_cast<std::size_t>(rt60 * kRate * 0.5), 0.0f);
    h[delay] = 0.5f;
    double lp = 0.0;
    for (std::size_t i = delay + 24; i < h.size(); ++i) {
        lp = 0.6 * lp + 0.4 * noise(rng);
        h[i] = static_cast<float>(0.5 * 0.35 * std::exp(-static_cast<double>(i - delay) * 6.9 / (rt60 * kRate)) * lp);
    }
    return h;
}

inline const std::vector<float>& far_talker() {
    static const auto s = test::synth_speech(
        "The quarterly figures are ready and the team will present them after lunch today. Please bring the printed copies "
        "and your notes.",
        0.5f);
    return s;
}

inline const std::vector<float>& near_talker() {
    static const auto s =
        test::synth_speech("I can hear you clearly now, could you say that once more slowly? Thank you, that helps a lot.", 0.4f);
    return s;
}

// x through h, as long as x (by transforms: the rooms are thousands of taps long).
inline std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    std::size_t m = 1;
    while (m < x.size() + h.size()) m <<= 1;
    std::vector<std::complex<double>> a(m), b(m);
    for (std::size_t i = 0; i < x.size(); ++i) a[i] = x[i];
    for (std::size_t i = 0; i < h.size(); ++i) b[i] = h[i];
    bnk::test::fft_in_place(a, false);
    bnk::test::fft_in_place(b, false);
    for (std::size_t i = 0; i < m; ++i) a[i] *= b[i];
    bnk::test::fft_in_place(a, true);
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(a[i].real() / static_cast<double>(m));
    return y;
}

inline Scene make_scene(std::size_t delay_ms, unsigned seed) {
    Scene s;
    const std::size_t n = kRate * 18;
    s.far.assign(n, 0.0f);
    s.near.assign(n, 0.0f);
    const auto& a = far_talker();
    const auto& b = near_talker();
    for (std::size_t i = 0; i < kRate * 14; ++i) s.far[i] = a[i % a.size()];
    for (std::size_t i = kRate * 8; i < kRate * 12; ++i) s.near[i] = b[(i - kRate * 8) % b.size()];
    for (std::size_t i = kRate * 15; i < n; ++i) s.near[i] = b[(i - kRate * 15) % b.size()];
    const auto echo = convolve(s.far, room_response(delay_ms * kRate / 1000, seed));
    // The echo 6 dB under the near talker while both talk.
    double pe = 0.0, pn = 0.0;
    for (std::size_t i = kRate * 8; i < kRate * 12; ++i) pe += double(echo[i]) * echo[i], pn += double(s.near[i]) * s.near[i];
    const auto g = static_cast<float>(std::sqrt(pn / pe * std::pow(10.0, -0.6)));
    std::mt19937 rng(seed + 1);
    std::normal_distribution<float> noise(0.0f, 0.0005f);
    s.mic.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.mic[i] = g * echo[i] + s.near[i] + noise(rng);
    return s;
}

// Block by block: the reference, then the microphone block in place.
using Canceller = std::function<void(const float* reference, float* mic)>;

inline std::vector<float> run(const Scene& s, const Canceller& c) {
    std::vector<float> out(s.mic.size() + 4096, 0.0f);
    std::array<float, kSceneBlock> block;
    for (std::size_t at = 0; at + kSceneBlock <= s.mic.size(); at += kSceneBlock) {
        std::copy_n(s.mic.data() + at, kSceneBlock, block.data());
        c(s.far.data() + at, block.data());
        std::copy_n(block.data(), kSceneBlock, out.data() + at);
    }
    return out;
}

inline double power(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double p = 0.0;
    for (std::size_t i = from; i < to; ++i) p += double(x[i]) * x[i];
    return p / static_cast<double>(to - from);
}

// The output's lag against the near talker (the largest correlation over 0 .. 1 s).
inline std::size_t lag_of(const std::vector<float>& out, const std::vector<float>& near, std::size_t from, std::size_t to) {
    double best = -1.0;
    std::size_t lag = 0;
    for (std::size_t l = 0; l < 2000; ++l) {
        double c = 0.0;
        for (std::size_t i = from; i < to; i += 2) c += double(out[i + l]) * near[i];
        if (c > best) best = c, lag = l;
    }
    return lag;
}

// Scale-invariant signal-to-distortion ratio of the near talker in the output, dB.
inline double si_sdr(const std::vector<float>& out, const std::vector<float>& near, std::size_t from, std::size_t to,
              std::size_t lag) {
    double rr = 0.0, ro = 0.0;
    for (std::size_t i = from; i < to; ++i) rr += double(near[i]) * near[i], ro += double(out[i + lag]) * near[i];
    const double a = ro / rr;
    double target = 0.0, rest = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        const double t = a * near[i], e = out[i + lag] - t;
        target += t * t;
        rest += e * e;
    }
    return 10.0 * std::log10(target / rest);
}

struct Figures {
    double erle, after_double_talk, double_talk_si_sdr, alone_si_sdr;
    std::size_t lag;
};

inline Figures measure(const Scene& s, const std::vector<float>& out) {
    Figures f{};
    const auto at = [](double seconds) { return static_cast<std::size_t>(seconds * kRate); };
    f.lag = lag_of(out, s.near, at(15.1), at(17.9));
    const auto erle = [&](double t0, double t1) {
        std::vector<float> shifted(out.begin() + static_cast<std::ptrdiff_t>(f.lag), out.end());
        return 10.0 * std::log10(power(s.mic, at(t0), at(t1)) / std::max(power(shifted, at(t0), at(t1)), 1e-20));
    };
    f.erle = erle(6.0, 8.0);  // the far end alone, after six seconds of it
    f.after_double_talk = erle(12.0, 12.5);
    f.double_talk_si_sdr = si_sdr(out, s.near, at(8.1), at(12.0), f.lag);
    f.alone_si_sdr = si_sdr(out, s.near, at(15.1), at(17.9), f.lag);
    return f;
}

// The program's canceller through its module interface, as the worker drives it.
inline Figures measure_module(const Scene& s, EchoCanceller& module) {
    return measure(s, run(s, [&](const float* r, float* m) {
        module.render(std::span<const float>(r, kSceneBlock));
        module.process(std::span<float>(m, kSceneBlock));
    }));
}

// speexdsp's canceller with a 200 ms filter, on 16-bit samples as it takes them.
inline Figures measure_speexdsp(const Scene& s) {
    SpeexEchoState* st = speex_echo_state_init(static_cast<int>(kSceneBlock), 9600);
    int rate = kRate;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    std::array<spx_int16_t, kSceneBlock> mic16, ref16, out16;
    const auto to16 = [](float v) { return static_cast<spx_int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)); };
    const auto f = measure(s, run(s, [&](const float* r, float* m) {
        for (std::size_t i = 0; i < kSceneBlock; ++i) mic16[i] = to16(m[i]), ref16[i] = to16(r[i]);
        speex_echo_cancellation(st, mic16.data(), ref16.data(), out16.data());
        for (std::size_t i = 0; i < kSceneBlock; ++i) m[i] = static_cast<float>(out16[i]) / 32768.0f;
    }));
    speex_echo_state_destroy(st);
    return f;
}

}  // namespace bnk::engine::dsp::test

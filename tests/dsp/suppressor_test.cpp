// The suppressor backends: RNNoise compiled in from its WebAssembly build against a
// reference run of the same build, its voice probability, and the denoiser's switch to
// the light backend and back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "dsp/speech_fixture.hpp"
#include "engine/dsp/denoise.hpp"
#include "engine/dsp/suppress/rnnoise_kernels.h"
#include "engine/dsp/suppress/rnnoise_module.h"

namespace bnk::engine::dsp {
namespace {

// The integer-only input the reference script feeds (tests/fixtures/dsp/rnnoise_reference.mjs).
std::vector<float> reference_input(int frames) {
    std::vector<float> x(static_cast<std::size_t>(frames) * 480);
    std::uint32_t s = 12345;
    for (std::size_t i = 0; i < x.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        const int noise = static_cast<int>((s >> 16) & 0x7ff) - 1024;
        const std::size_t frame = i / 480;
        const int tone = frame >= 4 && frame < 12 ? (i % 96 < 48 ? 6000 : -6000) : 0;
        x[i] = static_cast<float>(noise + tone);
    }
    return x;
}

// The longer run's input (the script's longSample): noise with a square wave, a gliding
// tone in syllables, silence, loud clipped noise and faint noise, 100 frames each.
std::vector<float> long_reference_input(int frames) {
    std::vector<float> x(static_cast<std::size_t>(frames) * 480);
    std::uint32_t t = 777, phase = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        t = t * 1664525u + 1013904223u;
        const int noise = static_cast<int>((t >> 16) & 0x7ff) - 1024;
        const int frame = static_cast<int>(i / 480);
        int v = 0;
        switch (frame / 100) {
            case 0: v = noise + ((frame >> 3) & 1 ? (i % 96 < 48 ? 6000 : -6000) : 0); break;
            case 1: {
                phase += 200000u + static_cast<std::uint32_t>(i % 48000) * 40u;
                const int tri = static_cast<int>(phase >> 16);
                const int wave = (tri < 32768 ? tri : 65535 - tri) - 16384;
                v = (i % 9600 < 7200 ? wave >> 1 : 0) + (noise >> 3);
                break;
            }
            case 2: v = 0; break;
            case 3: v = std::clamp(noise * 32, -32768, 32767); break;
            default: v = noise >> 7; break;
        }
        x[i] = static_cast<float>(v);
    }
    return x;
}

std::uint32_t fnv1a(const float* v, std::size_t n) {
    std::uint32_t h = 2166136261u;
    const auto* bytes = reinterpret_cast<const unsigned char*>(v);
    for (std::size_t i = 0; i < n * sizeof(float); ++i) h = (h ^ bytes[i]) * 16777619u;
    return h;
}

nlohmann::json reference() {
    std::ifstream f(BNK_DSP_FIXTURES "/rnnoise_reference.json");
    EXPECT_TRUE(f) << "missing fixture";
    return f ? nlohmann::json::parse(f) : nlohmann::json::object();
}

TEST(Rnnoise, MatchesTheReferenceRunOfTheSameBuildToTheBit) {
    const auto ref = reference();
    ASSERT_TRUE(ref.contains("frames"));
    const int frames = ref["frames"].get<int>();
    const auto in = reference_input(frames);
    // Two instances side by side on two threads: each has its own memory and state.
    auto run = [&](std::vector<float>& out, std::vector<float>& probs) {
        auto sup = make_suppressor(SuppressorKind::Rnnoise);
        ASSERT_EQ(sup->name(), "rnnoise");
        out.assign(in.size(), 0.0f);
        for (int b = 0; b < frames; ++b) probs.push_back(sup->process(&in[b * 480], &out[b * 480]));
    };
    std::vector<float> out_a, out_b, probs_a, probs_b;
    std::thread other([&] { run(out_b, probs_b); });
    run(out_a, probs_a);
    other.join();
    ASSERT_EQ(ref["output"].size(), in.size());
    // The fixture holds each float in nine digits, which give it back exactly.
    for (std::size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ(out_a[i], static_cast<float>(ref["output"][i].get<double>())) << "sample " << i;
        ASSERT_EQ(out_a[i], out_b[i]) << i;
    }
    for (int b = 0; b < frames; ++b) {
        EXPECT_EQ(probs_a[b], static_cast<float>(ref["probabilities"][b].get<double>())) << "frame " << b;
        EXPECT_EQ(probs_a[b], probs_b[b]);
    }
}

// The module itself, without the backend's clean-up around it (its flush of the decay
// tails would hide them): every frame's output and voice probability to the bit, with
// the native loops built for AVX2 and for any x86-64.
TEST(Rnnoise, ModuleMatchesTheReferenceOnTonesSilenceAndLoudAndFaintNoise) {
    const auto ref = reference();
    ASSERT_TRUE(ref.contains("long"));
    const auto& run = ref["long"];
    const int frames = run["frames"].get<int>();
    const auto in = long_reference_input(frames);
    for (const int wide : {1, 0}) {
        if (!bnk_rnnoise_kernels_select(wide)) continue;  // no AVX2 here
        std::unique_ptr<bnk_rnnoise, void (*)(bnk_rnnoise*)> module(bnk_rnnoise_new(), bnk_rnnoise_delete);
        ASSERT_TRUE(module);
        std::vector<float> out(480);
        for (int b = 0; b < frames; ++b) {
            const float p = bnk_rnnoise_process(module.get(), &in[static_cast<std::size_t>(b) * 480], out.data());
            std::uint32_t p_bits;
            std::memcpy(&p_bits, &p, sizeof p_bits);
            ASSERT_EQ(p_bits, run["probabilityBits"][b].get<std::uint32_t>()) << "frame " << b << " wide " << wide;
            ASSERT_EQ(fnv1a(out.data(), out.size()), run["digests"][b].get<std::uint32_t>())
                << "frame " << b << " wide " << wide;
        }
    }
    bnk_rnnoise_kernels_select(1);
}

// The native loops against the module's own builds of the same functions, frame by frame
// to the bit, over far more than the reference's inputs: speech in noise at several
// levels, a gliding tone, silence after sound, loud clipped noise, faint noise and a buzz
// of jumping pitch, so the pitch search, the network and every branch of the activations
// see a wide range.
TEST(Rnnoise, NativeLoopsGiveTheModulesOwnResults) {
    const auto speech = test::synth_speech("Can you hear me clearly now? I am testing my microphone.", 0.7f);
    const std::size_t s_len = std::max<std::size_t>(speech.size(), 1);
    std::vector<float> in;
    // `voiced`: a buzz of harmonics whose pitch jumps every 60 ms between 70 and 450 Hz,
    // so the pitch search meets doubled, halved and nearby periods.
    const struct {
        float speech_gain, noise_rms, tone, voiced;
        std::size_t frames;
    } parts[] = {{1.0f, 0.003f, 0.0f, 0.0f, 500}, {0.3f, 0.03f, 0.0f, 0.0f, 400}, {0.0f, 0.0f, 0.2f, 0.0f, 200},
                 {0.0f, 0.0f, 0.0f, 0.0f, 150},   {0.0f, 0.5f, 0.0f, 0.0f, 150},  {1.0f, 1e-5f, 0.0f, 0.0f, 300},
                 {0.05f, 0.1f, 0.05f, 0.0f, 300}, {0.0f, 0.002f, 0.0f, 0.3f, 600}};
    std::uint32_t seed = 21, jump = 5;
    double phase = 0.0, buzz = 0.0, f0 = 120.0;
    for (const auto& p : parts) {
        const std::size_t n = p.frames * 480;
        const auto noise = test::pink_noise(n, p.noise_rms, seed++);
        for (std::size_t i = 0; i < n; ++i) {
            phase += 2.0 * M_PI * (120.0 + 400.0 * static_cast<double>(i) / static_cast<double>(n)) / 48000.0;
            if (i % 2880 == 0) {
                jump = jump * 1664525u + 1013904223u;
                f0 = 70.0 + 380.0 * static_cast<double>(jump >> 8) / 16777216.0;
            }
            buzz += 2.0 * M_PI * f0 / 48000.0;
            double h = 0.0;
            for (int k = 1; k <= 8; ++k) h += std::sin(k * buzz) / k;
            const float s = speech.empty() ? 0.0f : speech[(in.size() + i) % s_len];
            const float v = p.speech_gain * s + noise[i] + p.tone * static_cast<float>(std::sin(phase)) +
                            p.voiced * static_cast<float>(h);
            in.push_back(std::clamp(v, -1.0f, 1.0f) * 32768.0f);
        }
    }
    const std::size_t frames = in.size() / 480;
    // Each frame's probability and output bits under one choice of loops.
    auto run = [&](int wide, std::vector<std::uint32_t>& digests, std::vector<float>& probs) {
        bnk_rnnoise_kernels_select(wide);
        std::unique_ptr<bnk_rnnoise, void (*)(bnk_rnnoise*)> module(bnk_rnnoise_new(), bnk_rnnoise_delete);
        ASSERT_TRUE(module);
        std::vector<float> out(480);
        for (std::size_t b = 0; b < frames; ++b) {
            probs.push_back(bnk_rnnoise_process(module.get(), &in[b * 480], out.data()));
            digests.push_back(fnv1a(out.data(), out.size()));
        }
    };
    std::vector<std::uint32_t> want_d;
    std::vector<float> want_p;
    run(-1, want_d, want_p);
    for (const int wide : {1, 0}) {
        if (!bnk_rnnoise_kernels_select(wide)) continue;  // no AVX2 here
        std::vector<std::uint32_t> got_d;
        std::vector<float> got_p;
        run(wide, got_d, got_p);
        ASSERT_EQ(got_d.size(), want_d.size());
        for (std::size_t b = 0; b < frames; ++b) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got_p[b]), std::bit_cast<std::uint32_t>(want_p[b]))
                << "frame " << b << " wide " << wide;
            ASSERT_EQ(got_d[b], want_d[b]) << "frame " << b << " wide " << wide;
        }
    }
    bnk_rnnoise_kernels_select(1);
}

TEST(Rnnoise, BadSamplesAreCleanedBeforeTheyReachTheModule) {
    auto sup = make_suppressor(SuppressorKind::Rnnoise);
    std::vector<float> in(480), out(480);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = i % 3 == 0 ? NAN : i % 3 == 1 ? INFINITY : 1e9f;
    for (int b = 0; b < 20; ++b) {
        const float p = sup->process(in.data(), out.data());
        ASSERT_TRUE(p >= 0.0f && p <= 1.0f) << p;
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(Rnnoise, VoiceProbabilityRisesOnSpeechAndStaysLowOnNoise) {
    const auto speech = test::synth_speech("Can you hear me clearly now? I am testing my microphone.", 0.5f);
    ASSERT_GT(speech.size(), 48000u) << "espeak-ng produced no speech";
    // Two seconds of room noise (about -50 dBFS), then speech over it, then the noise again.
    constexpr std::size_t kLead = 96000;
    const std::size_t n = (kLead + speech.size() + 48000) / 480 * 480;
    const struct {
        const char* name;
        std::vector<float> noise;
    } rows[] = {{"silence", std::vector<float>(n, 0.0f)},
                {"white", test::white_noise(n, 0.003f, 3)},
                {"pink", test::pink_noise(n, 0.003f, 4)}};
    for (const auto& row : rows) {
        auto sup = make_suppressor(SuppressorKind::Rnnoise);
        std::vector<float> in(480), out(480);
        double noise_sum = 0.0, speech_sum = 0.0;
        int noise_n = 0, speech_n = 0;
        for (std::size_t f = 0; f + 480 <= n; f += 480) {
            double e = 0.0;
            for (std::size_t i = 0; i < 480; ++i) {
                const std::size_t k = f + i;
                const float v = k >= kLead && k - kLead < speech.size() ? speech[k - kLead] : 0.0f;
                e += double(v) * v;
                in[i] = (v + row.noise[k]) * 32768.0f;
            }
            const float p = sup->process(in.data(), out.data());
            if (f >= 24000 && f + 480 <= kLead) noise_sum += p, ++noise_n;  // after the first half second
            if (e / 480 > 1e-3) speech_sum += p, ++speech_n;                  // loud speech frames
        }
        ASSERT_GT(speech_n, 50) << row.name;
        EXPECT_LT(noise_sum / noise_n, 0.2) << row.name;
        EXPECT_GT(speech_sum / speech_n, 0.8) << row.name;
    }
}

// In a child process: room for the process as it is plus 2 GiB, less than one module
// memory's reservation; exits 0 when the light backend stood in and works.
[[noreturn]] void make_rnnoise_without_room() {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit lim{now + (rlim_t{2} << 30), now + (rlim_t{2} << 30)};
    if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
    auto sup = make_suppressor(SuppressorKind::Rnnoise);
    std::vector<float> in(480, 100.0f), out(480);
    sup->process(in.data(), out.data());
    std::_Exit(sup->name() == suppressor_name(kLightSuppressor) ? 0 : 1);
}

TEST(Rnnoise, WithoutAddressSpaceForItsMemoryTheLightBackendStandsIn) {
    EXPECT_EXIT(make_rnnoise_without_room(), ::testing::ExitedWithCode(0), "");
}

// Scripted backends: one frame of delay, output = input times a backend's own factor.
template <int Keep>
struct Scaled final : Suppressor {
    static inline int alive = 0;
    std::array<float, 480> last{};
    Scaled() { ++alive; }
    ~Scaled() override { --alive; }
    float process(const float* in, float* out) override {
        for (int i = 0; i < 480; ++i) {
            out[i] = last[i] * (Keep / 100.0f);
            last[i] = in[i];
        }
        return Keep / 100.0f;
    }
    std::string_view name() const override { return Keep == 50 ? "main" : "light"; }
};
std::unique_ptr<Suppressor> make_main() { return std::make_unique<Scaled<50>>(); }
std::unique_ptr<Suppressor> make_light() { return std::make_unique<Scaled<25>>(); }

TEST(Denoiser, SwitchingToTheLightBackendKeepsOneBlockOfDelayWithoutAGap) {
    Denoiser d(make_main, make_light);
    std::vector<std::vector<float>> in;
    for (std::uint32_t b = 0; b < 6; ++b) in.push_back(test::white_noise(480, 0.2f, 50 + b));
    // Full strength: the output is the running backend's output alone, one block late.
    const struct {
        bool light;
        float keep;  // of the previous block
        const char* name;
    } steps[] = {{false, 0.0f, "main"}, {false, 0.5f, "main"}, {true, 0.25f, "light"},
                 {true, 0.25f, "light"}, {false, 0.5f, "main"}, {false, 0.5f, "main"}};
    for (std::size_t b = 0; b < 6; ++b) {
        d.set_light(steps[b].light);
        EXPECT_EQ(d.suppressor_name(), steps[b].name);
        auto x = in[b];
        const float p = d.process(x, 1.0f, false);
        EXPECT_FLOAT_EQ(p, steps[b].name == std::string_view("main") ? 0.5f : 0.25f);
        for (std::size_t i = 0; i < 480; ++i) {
            const float expect = b == 0 ? 0.0f : in[b - 1][i] * steps[b].keep;
            ASSERT_NEAR(x[i], expect, 1e-6f) << "block " << b << " sample " << i;
        }
    }
}

TEST(Denoiser, ResetRenewsBothBackendsAndSparesFindTheirOwn) {
    {
        Denoiser d(make_main, make_light);
        EXPECT_EQ(Scaled<50>::alive, 2);
        EXPECT_EQ(Scaled<25>::alive, 2);
        std::vector<float> x(480, 0.1f);
        d.set_light(true);
        d.process(x, 0.5f, false);
        d.reset();
        std::vector<Suppressor*> used;
        while (Suppressor* s = d.take_retired()) used.push_back(s);
        ASSERT_EQ(used.size(), 2u);
        for (Suppressor* s : used) release_suppressor(s);
        EXPECT_EQ(Scaled<50>::alive, 1);
        EXPECT_EQ(Scaled<25>::alive, 1);
        // Each fresh state fills its own backend's spare place; a second is not wanted.
        EXPECT_EQ(d.offer_spare(make_light().release()), nullptr);
        EXPECT_EQ(d.offer_spare(make_main().release()), nullptr);
        Suppressor* surplus = make_light().release();
        EXPECT_EQ(d.offer_spare(surplus), surplus);
        release_suppressor(surplus);
    }
    EXPECT_EQ(Scaled<50>::alive, 0);
    EXPECT_EQ(Scaled<25>::alive, 0);
}

TEST(Denoiser, RunsRnnoiseByDefaultAndSpeexWhenLight) {
    Denoiser d;
    EXPECT_EQ(d.suppressor_name(), "rnnoise");
    d.set_light(true);
    EXPECT_EQ(d.suppressor_name(), "speexdsp");
}

}  // namespace
}  // namespace bnk::engine::dsp

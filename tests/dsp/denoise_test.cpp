#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/speech_fixture.hpp"
#include "engine/dsp/denoise.hpp"

namespace bnk::engine::dsp {
namespace {

using test::energy;

// A scripted suppressor: one frame of delay, output = input times `keep`, probability
// from a script.
struct FakeSuppressor final : Suppressor {
    static inline float keep = 0.5f;
    static inline std::vector<float> probs;
    static inline std::size_t calls = 0;
    std::array<float, 480> last{};
    float process(const float* in, float* out) override {
        for (int i = 0; i < 480; ++i) {
            out[i] = last[i] * keep;
            last[i] = in[i];
        }
        const float p = calls < probs.size() ? probs[calls] : 0.0f;
        ++calls;
        return p;
    }
    std::string_view name() const override { return "fake"; }
};

std::unique_ptr<Suppressor> make_fake() { return std::make_unique<FakeSuppressor>(); }

struct FakeScope {
    FakeScope(float keep, std::vector<float> probs) {
        FakeSuppressor::keep = keep;
        FakeSuppressor::probs = std::move(probs);
        FakeSuppressor::calls = 0;
    }
};

TEST(Denoiser, ResidualGainTable) {
    const struct {
        float s, e;
    } cases[] = {{0.0f, 1.0f}, {-1.0f, 1.0f}, {0.5f, 0.125892541f}, {0.99f, 0.0165196f},
                 {0.995f, 0.0f}, {2.0f, 0.0f}, {NAN, 0.0f}, {INFINITY, 0.0f}, {-INFINITY, 0.0f}};
    for (const auto& c : cases) EXPECT_NEAR(Denoiser::residual_gain(c.s), c.e, 1e-6f) << c.s;
}

TEST(Denoiser, FirstBlockSilentThenOneBlockLate) {
    for (auto kind : {SuppressorKind::Speex, SuppressorKind::Webrtc, SuppressorKind::Rnnoise}) {
        Denoiser d(kind);
        std::vector<std::vector<float>> in;
        for (std::uint32_t b = 0; b < 4; ++b) in.push_back(test::white_noise(480, 0.2f, 10 + b));
        for (std::size_t b = 0; b < in.size(); ++b) {
            auto x = in[b];
            d.process(x, 0.0f, true);  // strength 0: voice protection has no effect either
            for (std::size_t i = 0; i < 480; ++i) {
                const float expect = b == 0 ? 0.0f : in[b - 1][i];
                ASSERT_NEAR(x[i], expect, 1e-6f) << suppressor_name(kind) << " block " << b << " sample " << i;
            }
        }
    }
}

TEST(Denoiser, StrengthAndVoiceProtectionMaths) {
    FakeScope scope(0.25f, {1.0f, 1.0f, 1.0f, 1.0f});
    Denoiser d(make_fake);
    auto a = test::white_noise(480, 0.2f, 20), b = test::white_noise(480, 0.2f, 21);
    auto x = a;
    d.process(x, 1.0f, false);
    x = b;
    d.process(x, 1.0f, false);
    // Full strength, no protection: the suppressor's output alone (a quarter of the input).
    for (std::size_t i = 0; i < 480; ++i) ASSERT_NEAR(x[i], a[i] * 0.25f, 1e-6f);
    // Strength 0.5: wet plus the removed part at -18 dB.
    Denoiser h(make_fake);
    x = a;
    h.process(x, 0.5f, false);
    x = b;
    h.process(x, 0.5f, false);
    const float e = Denoiser::residual_gain(0.5f);
    for (std::size_t i = 0; i < 480; ++i) ASSERT_NEAR(x[i], a[i] * 0.25f + e * a[i] * 0.75f, 1e-6f);

    // With protection at full strength, the output gains u × high-passed removed signal:
    // u = 0.5 × smoothed probability (0.5 after one block, 0.75 after two).
    FakeScope again(0.25f, {1.0f, 1.0f, 1.0f, 1.0f});
    Denoiser p(make_fake);
    x = a;
    p.process(x, 1.0f, true);
    EXPECT_FLOAT_EQ(p.smoothed_probability(), 0.5f);
    x = b;
    p.process(x, 1.0f, true);
    EXPECT_FLOAT_EQ(p.smoothed_probability(), 0.75f);
    double extra = 0;
    for (std::size_t i = 0; i < 480; ++i) extra += std::fabs(x[i] - a[i] * 0.25f);
    EXPECT_GT(extra, 1.0);  // something of the removed high band came back
}

TEST(Denoiser, ProbabilityRisesFastFallsSlow) {
    FakeScope scope(1.0f, {1.0f, 1.0f, 0.0f});
    Denoiser d(make_fake);
    std::vector<float> x(480, 0.0f);
    EXPECT_EQ(d.process(x, 0.8f, true), 1.0f);
    EXPECT_FLOAT_EQ(d.smoothed_probability(), 0.5f);
    d.process(x, 0.8f, true);
    EXPECT_FLOAT_EQ(d.smoothed_probability(), 0.75f);
    d.process(x, 0.8f, true);
    EXPECT_FLOAT_EQ(d.smoothed_probability(), 0.75f * 0.95f);
}

TEST(Denoiser, ShortBlockAndReset) {
    FakeScope scope(1.0f, {});
    Denoiser d(make_fake);
    auto a = test::white_noise(480, 0.2f, 30);
    auto x = a;
    d.process(x, 0.0f, false);
    std::vector<float> shorty(600, 0.7f);
    d.process(std::span<float>(shorty.data(), 200), 0.0f, false);
    for (std::size_t i = 0; i < 200; ++i) ASSERT_NEAR(shorty[i], a[i], 1e-6f);
    for (std::size_t i = 200; i < 600; ++i) ASSERT_EQ(shorty[i], 0.7f);
    d.reset();
    EXPECT_FALSE(d.primed());
    EXPECT_EQ(d.smoothed_probability(), 0.0f);
    x = a;
    d.process(x, 0.0f, false);
    for (float v : x) ASSERT_EQ(v, 0.0f);  // starts clean: first block silent again
}

// Counts live fake states, so the test sees which one runs and which ones are handed out.
struct CountedSuppressor final : Suppressor {
    static inline int alive = 0;
    CountedSuppressor() { ++alive; }
    ~CountedSuppressor() override { --alive; }
    float process(const float*, float* out) override {
        std::fill(out, out + 480, 0.0f);
        return 0.0f;
    }
    std::string_view name() const override { return "counted"; }
};
std::unique_ptr<Suppressor> make_counted() { return std::make_unique<CountedSuppressor>(); }

TEST(Denoiser, ResetSwapsInASpareAndHandsTheUsedStateOut) {
    Denoiser d(make_counted);
    EXPECT_EQ(CountedSuppressor::alive, 2);  // the running state and its spare
    std::vector<float> x(480, 0.1f);
    d.process(x, 0.5f, false);
    d.reset();
    // The spare runs now; the used state waits to be freed by the caller.
    Suppressor* used = d.take_retired();
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(d.take_retired(), nullptr);
    release_suppressor(used);
    EXPECT_EQ(CountedSuppressor::alive, 1);

    // A fresh state fills the empty spare place; a second one is not wanted.
    EXPECT_EQ(d.offer_spare(new CountedSuppressor), nullptr);
    Suppressor* surplus = new CountedSuppressor;
    EXPECT_EQ(d.offer_spare(surplus), surplus);
    release_suppressor(surplus);

    // Two resets in a row: the second finds no spare and keeps the used state until a
    // fresh one comes, which then takes over at once (the stage has not run since).
    d.reset();
    release_suppressor(d.take_retired());
    d.reset();
    EXPECT_EQ(d.take_retired(), nullptr);
    Suppressor* replaced = d.offer_spare(new CountedSuppressor);
    ASSERT_NE(replaced, nullptr);
    release_suppressor(replaced);
    // Once the stage runs again on its used state, a fresh one only becomes the spare.
    d.reset();
    release_suppressor(d.take_retired());
    d.reset();
    d.process(x, 0.5f, false);
    EXPECT_EQ(d.offer_spare(new CountedSuppressor), nullptr);
    EXPECT_EQ(CountedSuppressor::alive, 2);
}

TEST(Denoiser, SilenceLeavesNoDenormals) {
    Denoiser d;
    auto x = test::white_noise(480, 0.1f, 40);
    d.process(x, 0.8f, true);
    std::vector<float> z(480);
    for (int b = 0; b < 1000; ++b) {
        std::fill(z.begin(), z.end(), 0.0f);
        d.process(z, 0.8f, true);
        ASSERT_FALSE(test::has_denormal(z.data(), z.size())) << b;
    }
}

// Measures each suppressor on synthetic speech mixed with noise at +5 dB SNR: its lag and
// the SNR gain, counting speech distortion as noise (output against a gain-matched copy of
// the clean speech). The chain keeps the backend that gains more.
struct Measure {
    int lag = 0;
    double snr_gain_db = 0.0;
};

Measure measure(SuppressorKind kind, const std::vector<float>& s, const std::vector<float>& noise) {
    const std::size_t n = s.size();
    std::vector<float> y(n);
    auto sup = make_suppressor(kind);
    for (std::size_t f = 0; f + 480 <= n; f += 480) {
        float in[480];
        for (int i = 0; i < 480; ++i) in[i] = (s[f + i] + noise[f + i]) * 32768.0f;
        sup->process(in, &y[f]);
        for (int i = 0; i < 480; ++i) y[f + i] /= 32768.0f;
    }
    Measure m;
    double best = -1e300;
    for (int lag = 0; lag < 1500; ++lag) {
        double c = 0;
        for (std::size_t i = 0; i + lag < n; ++i) c += double(s[i]) * y[i + lag];
        if (c > best) {
            best = c;
            m.lag = lag;
        }
    }
    double sy = 0, ss = 0;
    for (std::size_t i = 0; i + m.lag < n; ++i) {
        sy += double(s[i]) * y[i + m.lag];
        ss += double(s[i]) * s[i];
    }
    const double a = sy / ss;
    double err = 0;
    for (std::size_t i = 0; i + m.lag < n; ++i) {
        const double d = y[i + m.lag] - a * s[i];
        err += d * d;
    }
    const double snr_in = 10 * std::log10(energy(s.data(), n) / energy(noise.data(), n));
    m.snr_gain_db = 10 * std::log10(a * a * ss / err) - snr_in;
    return m;
}

TEST(Denoiser, SuppressorComparisonOnSpeechInNoise) {
    const std::vector<float> speech = test::synth_speech(
        "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore.", 0.5f);
    ASSERT_GT(speech.size(), 48000u) << "espeak-ng produced no speech";
    const std::size_t n = (speech.size() / 480 + 4) * 480;
    std::vector<float> s(n, 0.0f);
    std::copy(speech.begin(), speech.end(), s.begin() + 960);
    const double es = energy(s.data(), n);
    constexpr SuppressorKind kinds[] = {SuppressorKind::Speex, SuppressorKind::Webrtc, SuppressorKind::Rnnoise};
    double gain[3][2] = {};
    for (int noise_kind = 0; noise_kind < 2; ++noise_kind) {
        auto noise = noise_kind ? test::pink_noise(n, 1.0f, 7) : test::white_noise(n, 1.0f, 7);
        const float scale = static_cast<float>(std::sqrt(es / energy(noise.data(), n) / std::pow(10.0, 0.5)));
        for (float& v : noise) v *= scale;
        for (int k = 0; k < 3; ++k) {
            const SuppressorKind kind = kinds[k];
            const Measure m = measure(kind, s, noise);
            EXPECT_EQ(m.lag, 480) << suppressor_name(kind);
            gain[k][noise_kind] = m.snr_gain_db;
            std::printf("denoise: %s, %s noise at +5 dB: SNR gain %.2f dB\n", std::string(suppressor_name(kind)).c_str(),
                        noise_kind ? "pink" : "white", m.snr_gain_db);
            RecordProperty(std::string(suppressor_name(kind)) + (noise_kind ? "_pink" : "_white"),
                           std::to_string(m.snr_gain_db));
        }
    }
    const int chosen = static_cast<int>(std::find(std::begin(kinds), std::end(kinds), kDefaultSuppressor) - kinds);
    for (int noise_kind = 0; noise_kind < 2; ++noise_kind) {
        EXPECT_GT(gain[chosen][noise_kind], 2.0);
        for (int k = 0; k < 3; ++k) EXPECT_GE(gain[chosen][noise_kind], gain[k][noise_kind]) << suppressor_name(kinds[k]);
    }
}

}  // namespace
}  // namespace bnk::engine::dsp

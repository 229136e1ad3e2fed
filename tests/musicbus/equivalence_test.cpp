// The analyser's filter in lanes and the key finder's magnitudes against their
// straightforward forms: the same numbers to the bit, so the music bus and the song
// render hear the same key and tempo as before.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "musicbus/analyser.hpp"
#include "musicbus/key.hpp"
#include "musicbus/signals.hpp"

namespace bnk::musicbus {
namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The analyser as one sample at a time: mono mix, the 64-tap low-pass summed tap by tap
// at every fourth sample, then the key finder, the tempo tracker and the level.
struct ReferenceAnalyser {
    std::array<float, MusicAnalyser::kTaps> taps{};
    std::vector<float> mono = std::vector<float>(MusicAnalyser::kTaps - 1, 0.0f);
    KeyDetector key;
    TempoTracker tempo;
    float level = 0.0f;

    ReferenceAnalyser() {
        double sum = 0.0;
        std::array<double, MusicAnalyser::kTaps> t{};
        for (std::size_t i = 0; i < t.size(); ++i) {
            const double c = static_cast<double>(i) - 31.5;
            const double sinc = std::abs(c) < 1e-6 ? 0.1875 : std::sin(0.589048624 * c) / (std::numbers::pi * c);
            const double x = static_cast<double>(i) / 63.0;
            const double b = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * x) + 0.08 * std::cos(4.0 * std::numbers::pi * x);
            t[i] = b * sinc;
            sum += t[i];
        }
        for (std::size_t i = 0; i < t.size(); ++i) taps[i] = static_cast<float>(t[i] / sum);
    }
    void push(const std::vector<float>& stereo) {
        for (std::size_t f = 0; f < stereo.size() / 2; ++f) {
            mono.push_back((stereo[2 * f] + stereo[2 * f + 1]) * 0.5f);
            if (f % 4 != 3) continue;
            float y = 0.0f;
            const float* w = mono.data() + mono.size() - taps.size();
            for (std::size_t t = 0; t < taps.size(); ++t) y += taps[t] * w[t];
            level += (y * y - level) * (1.0f / 12000.0f);
            key.push(y);
            tempo.push(y);
        }
    }
};

TEST(AnalyserEquivalence, AnyBlockSizesGiveTheSampleBySampleKeyTempoAndLevel) {
    // Left: an A minor chord; right: the chord quieter with clicks at 100 bpm, so the
    // mono mix, the key and the tempo all have something to find.
    const auto chord = test::chord({57.0, 60.0, 64.0, 69.0}, 14.0);
    const auto beat = test::clicks(100.0, 14.0);
    std::vector<float> music(chord.size());
    for (std::size_t i = 0; i < music.size(); i += 2) {
        music[i] = chord[i];
        music[i + 1] = 0.5f * chord[i + 1] + beat[i + 1];
    }
    ReferenceAnalyser ref;
    ref.push(music);
    ASSERT_NE(ref.key.key().mode, KeyMode::None);
    ASSERT_TRUE(ref.tempo.tempo().valid);

    for (const std::size_t frames : {std::size_t{1}, std::size_t{7}, std::size_t{480}, std::size_t{4800}, std::size_t{100003}}) {
        MusicAnalyser a;
        for (std::size_t at = 0; at < music.size(); at += 2 * frames) {
            const std::size_t n = std::min(2 * frames, music.size() - at);
            a.push(std::span<const float>(music.data() + at, n));
        }
        EXPECT_EQ(a.key(), ref.key.key()) << frames;
        EXPECT_EQ(a.latest_key(), ref.key.latest()) << frames;
        EXPECT_EQ(a.chroma_slots(), ref.key.filled()) << frames;
        EXPECT_EQ(a.tempo(), ref.tempo.tempo()) << frames;
        EXPECT_EQ(a.last_estimate(), ref.tempo.last_estimate()) << frames;
        EXPECT_EQ(a.onsets(), ref.tempo.onsets()) << frames;
        EXPECT_TRUE(same_bits(a.level(), ref.level)) << frames << ": " << a.level() << " vs " << ref.level;
    }
    // Key only: the same key from the same filtered signal.
    MusicAnalyser k(AnalyserParts::KeyOnly);
    k.push(music);
    EXPECT_EQ(k.key(), ref.key.key());
    EXPECT_EQ(k.latest_key(), ref.key.latest());
}

TEST(AnalyserEquivalence, MagnitudesAreStdAbsToTheBit) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::complex<float>> bins = {
        {0.0f, 0.0f}, {-0.0f, 0.0f}, {3.0f, 4.0f}, {1e-45f, 1e-45f}, {3e38f, 3e38f}, {-2e-38f, 7e-39f},
        {inf, 1.0f}, {1.0f, -inf}, {nan, 2.0f}, {inf, nan}, {nan, -inf}, {1e19f, 1e-19f},
    };
    std::uint32_t s = 17;
    const auto next = [&] {
        s = s * 1664525u + 1013904223u;
        return s;
    };
    while (bins.size() < 20001) {
        // Random finite floats of every exponent, and pairs of close size.
        std::uint32_t a = next() & 0xbf7fffffu, b = next() & 0xbf7fffffu;
        float x, y;
        std::memcpy(&x, &a, sizeof x);
        std::memcpy(&y, &b, sizeof y);
        if (bins.size() % 3 == 0) y = x * static_cast<float>(next() % 1000) * 1e-3f;
        bins.emplace_back(x, y);
    }
    std::vector<float> mag(bins.size());
    spectrum_magnitudes(bins.data(), mag.data(), bins.size());
    for (std::size_t k = 0; k < bins.size(); ++k) {
        const float want = std::abs(bins[k]);
        ASSERT_TRUE(same_bits(mag[k], want) || (std::isnan(mag[k]) && std::isnan(want)))
            << bins[k].real() << ", " << bins[k].imag() << ": " << mag[k] << " vs " << want;
    }
}

}  // namespace
}  // namespace bnk::musicbus

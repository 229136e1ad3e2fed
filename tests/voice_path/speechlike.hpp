#pragma once
// A talker for the voice path's tests: a glottal pulse train with a wandering pitch
// through two formant resonators, in syllables of about 200 ms, phrases of 3.2 s and
// pauses of 0.8 s, with a little breath noise throughout. Seeded, 48 kHz, peaks near
// -10 dBFS, so the tracker, the tune and the effects all find a voice in it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace bnk::test {

class SpeechLike {
public:
    explicit SpeechLike(std::uint32_t seed) : rng_(seed) { retune(); }

    void fill(float* out, std::size_t n) {
        std::normal_distribution<float> noise(0.0f, 1.0f);
        for (std::size_t i = 0; i < n; ++i, ++t_) {
            if (t_ % 9600 == 0) retune();
            f0_ += (target_ - f0_) * 0.0004;
            phase_ += f0_ / 48000.0;
            const bool pulse = phase_ >= 1.0;
            if (pulse) phase_ -= 1.0;
            const double s = static_cast<double>(t_) / 48000.0;
            const double syllable = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * 5.0 * s);
            const double phrase = std::fmod(s, 4.0) < 3.2 ? 1.0 : 0.0;
            const float excite = static_cast<float>((pulse ? 1.0 : 0.0) * syllable * phrase);
            const float voiced = f1_.tick(excite) + 0.5f * f2_.tick(excite);
            out[i] = 2.5f * voiced + 0.0005f * noise(rng_);
        }
    }
    std::vector<float> take(std::size_t n) {
        std::vector<float> v(n);
        fill(v.data(), n);
        return v;
    }

private:
    // A two-pole resonator at `hz` with a bandwidth of about 100 Hz, unity at its peak.
    struct Resonator {
        float a1 = 0, a2 = 0, g = 0, y1 = 0, y2 = 0;
        void tune(double hz) {
            const double r = std::exp(-std::numbers::pi * 100.0 / 48000.0);
            a1 = static_cast<float>(2.0 * r * std::cos(2.0 * std::numbers::pi * hz / 48000.0));
            a2 = static_cast<float>(-r * r);
            g = static_cast<float>(1.0 - r);
        }
        float tick(float x) {
            const float y = g * x + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
    };
    void retune() {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        target_ = 100.0 + 140.0 * u(rng_);
        f1_.tune(400.0 + 500.0 * u(rng_));
        f2_.tune(1200.0 + 1200.0 * u(rng_));
    }

    std::mt19937 rng_;
    std::uint64_t t_ = 0;
    double phase_ = 0.0, f0_ = 140.0, target_ = 140.0;
    Resonator f1_, f2_;
};

}  // namespace bnk::test

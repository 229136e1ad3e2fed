// The mix's carve against the straightforward filter: per block the bell's coefficients,
// then each side through a flushed section of its own, to the bit; over music, silence,
// negative zeros and a tail that fades toward the flush level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "engine/dsp/biquad.hpp"
#include "sing/render/mix.hpp"

namespace bnk::sing::render {
namespace {

// The carve as the mix's description has it, one plain section per side.
class ReferenceCarve {
public:
    explicit ReferenceCarve(float depth) : target_(std::max(depth, 0.0f)) {}
    void process(float* frames, std::size_t n, bool active) {
        const float goal = active ? target_ : 0.0f;
        if (depth_ < goal) depth_ = std::min(goal, depth_ + target_ * 10.0f / 30.0f);
        else if (depth_ > goal) depth_ = std::max(goal, depth_ - target_ * 10.0f / 300.0f);
        if (depth_ <= 0.0f) {
            for (auto& s : sides_) s.clear();
            return;
        }
        const double w0 = 2.0 * std::numbers::pi * std::min(0.499 * 48000.0, 2000.0) / 48000.0;
        const double A = std::pow(10.0, -static_cast<double>(depth_) / 40.0);
        const double alpha = std::sin(w0) / (2.0 * std::max(0.6666667, 0.05));
        const double a0 = 1.0 + alpha / A;
        const engine::dsp::BiquadCoeffs k{static_cast<float>((1.0 + alpha * A) / a0),
                                          static_cast<float>(-2.0 * std::cos(w0) / a0),
                                          static_cast<float>((1.0 - alpha * A) / a0),
                                          static_cast<float>(-2.0 * std::cos(w0) / a0),
                                          static_cast<float>((1.0 - alpha / A) / a0)};
        for (std::size_t c = 0; c < 2; ++c) {
            sides_[c].set(k);
            for (std::size_t i = 0; i < n; ++i) frames[2 * i + c] = sides_[c].tick(frames[2 * i + c]);
        }
    }

private:
    float target_;
    float depth_ = 0.0f;
    engine::dsp::Biquad sides_[2];
};

// In place and from one buffer into another.
TEST(MixCarve, MatchesPlainSectionsToTheBit) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    const std::size_t kFrames = 48000 * 3;
    std::vector<float> x(2 * kFrames);
    for (std::size_t f = 0; f < kFrames; ++f) {
        const double t = static_cast<double>(f) / 48000.0;
        float l = 0.0f, r = 0.0f;
        if (t < 1.0) {
            l = noise(rng);
            r = 0.5f * noise(rng);
        } else if (t < 1.5) {
            l = r = -0.0f;  // negative zeros
        } else if (t < 2.2) {
            // A tone fading by 60 dB a tenth of a second, well below the flush level.
            const auto fade = static_cast<float>(std::pow(10.0, -30.0 * (t - 1.5)));
            l = fade * static_cast<float>(std::sin(2.0 * std::numbers::pi * 2000.0 * t));
            r = -l;
        } else if (t > 2.5) {
            l = noise(rng);
        }
        x[2 * f] = l;
        x[2 * f + 1] = r;
    }
    for (const float depth : {3.5f, 6.0f, 0.0f}) {
        for (const std::size_t last : {std::size_t{480}, std::size_t{123}}) {
            std::vector<float> a = x, b = x, c(x.size(), 0.0f);
            MixCarve carve(depth), apart(depth);
            ReferenceCarve reference(depth);
            std::size_t block = 0;
            for (std::size_t f = 0; f < kFrames; ++block) {
                const std::size_t n = std::min<std::size_t>(f + 480 >= kFrames ? last : 480, kFrames - f);
                // Active in runs of varying length, so the depth rises, holds and falls.
                const bool active = (block / 7) % 3 != 2 || block % 5 == 0;
                carve.process(a.data() + 2 * f, n, active);
                apart.process(x.data() + 2 * f, c.data() + 2 * f, n, active);
                reference.process(b.data() + 2 * f, n, active);
                f += n;
            }
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "depth " << depth << ", last block " << last;
            EXPECT_EQ(std::memcmp(c.data(), b.data(), c.size() * sizeof(float)), 0) << "apart, depth " << depth << ", last block " << last;
        }
    }
}

}  // namespace
}  // namespace bnk::sing::render

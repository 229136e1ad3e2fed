#include "engine/dsp/doubler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace bnk::engine::dsp {

namespace {
constexpr std::array<float, Doubler::kCopies> kStartAngles{0.0f, 2.1f, 4.2f};
constexpr std::array<double, Doubler::kCopies> kRatesHz{0.31, 0.47, 0.23};
// 2π·f for the three rates: the delay swing of depth d changes at up to 2π·f·d samples/s.
constexpr std::array<float, Doubler::kCopies> kDepthDivisors{1.9477875f, 2.953097f, 1.4451327f};
constexpr float kLo = 480.0f;   // 10 ms
constexpr float kHi = 1920.0f;  // 40 ms
constexpr std::size_t kMask = Doubler::kRing - 1;
}  // namespace

Doubler::Doubler(const DoublerParams& params) : ring_(kRing, 0.0f), params_(params) {
    for (std::size_t k = 0; k < kCopies; ++k) {
        const double a = 2.0 * std::numbers::pi * kRatesHz[k] / 48000.0;
        rot_cos_[k] = static_cast<float>(std::cos(a));
        rot_sin_[k] = static_cast<float>(std::sin(a));
    }
    reset();
}

void Doubler::reset_phasors() {
    for (std::size_t k = 0; k < kCopies; ++k) {
        cos_[k] = std::cos(kStartAngles[k]);
        sin_[k] = std::sin(kStartAngles[k]);
    }
}

void Doubler::reset() {
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    index_ = 0;
    reset_phasors();
    gain_ = kMixScale * std::clamp(params_.mix, 0.0f, 1.0f);
}

Doubler::Geometry Doubler::geometry() const {
    Geometry g;
    const float base = 48000.0f * std::clamp(params_.delay_ms, 10.0f, 40.0f) / 1000.0f;
    const float c = std::clamp(params_.detune_cents, 0.0f, 25.0f);
    const float rate = (std::exp2(c / 1200.0f) - 1.0f) * 48000.0f;
    for (std::size_t k = 0; k < kCopies; ++k) g.depth[k] = std::min(rate / kDepthDivisors[k], kMaxDepth);
    const float spread = std::clamp(params_.width, 0.0f, 1.0f) * 0.35f;
    g.centre[0] = std::clamp((1.0f - spread) * base, kLo + g.depth[0], kHi - g.depth[0]);
    g.centre[1] = std::clamp((1.0f + spread) * base, kLo + g.depth[1], kHi - g.depth[1]);
    g.centre[2] = std::clamp(base, kLo + g.depth[2], kHi - g.depth[2]);
    return g;
}

namespace {
// The copies' taps and phasors over a block, with the state in locals so nothing is
// reloaded after each ring write. C is the number of copies heard.
template <std::size_t C>
void run_copies(float* ring, std::size_t& index_io, float* cos_io, float* sin_io, const float* rot_cos,
                const float* rot_sin, float& gain_io, const Doubler::Geometry& geo, float step,
                const float* lead, float* wet, std::size_t n) {
    constexpr std::size_t K = Doubler::kCopies;
    float cs[K], sn[K], rc[K], rs[K], centre[K], depth[K];
    for (std::size_t k = 0; k < K; ++k) {
        cs[k] = cos_io[k];
        sn[k] = sin_io[k];
        rc[k] = rot_cos[k];
        rs[k] = rot_sin[k];
        centre[k] = geo.centre[k];
        depth[k] = geo.depth[k];
    }
    std::size_t index = index_io;
    float gain = gain_io;
    for (std::size_t i = 0; i < n; ++i) {
        ring[index] = lead[i] + wet[i];
        float sum = 0.0f;
        for (std::size_t k = 0; k < C; ++k) {
            const float d = std::clamp(centre[k] + depth[k] * sn[k], 1.0f, 4094.0f);
            // d is within [1, 4094]: a 32-bit conversion truncates it the same, more cheaply.
            const auto j32 = static_cast<std::int32_t>(d);
            const auto j = static_cast<std::size_t>(j32);
            const float frac = d - static_cast<float>(j32);
            const float a = ring[(index - j) & kMask];
            const float b = ring[(index - j - 1) & kMask];
            sum += a + (b - a) * frac;
        }
        gain += step;
        wet[i] += sum * gain;
        index = (index + 1) & kMask;
        for (std::size_t k = 0; k < K; ++k) {
            const float c = cs[k] * rc[k] - sn[k] * rs[k];
            const float s = cs[k] * rs[k] + sn[k] * rc[k];
            cs[k] = c;
            sn[k] = s;
        }
    }
    for (std::size_t k = 0; k < K; ++k) {
        cos_io[k] = cs[k];
        sin_io[k] = sn[k];
    }
    index_io = index;
    gain_io = gain;
}
}  // namespace

void Doubler::process(const float* lead, float* wet, std::size_t n) {
    const Geometry geo = geometry();
    const float target = std::clamp(params_.mix, 0.0f, 1.0f) * kMixScale;
    const float step = (target - gain_) / static_cast<float>(std::max<std::size_t>(n, 1));
    if (params_.copies >= 3) {
        run_copies<3>(ring_.data(), index_, cos_.data(), sin_.data(), rot_cos_.data(), rot_sin_.data(), gain_, geo,
                      step, lead, wet, n);
    } else {
        run_copies<2>(ring_.data(), index_, cos_.data(), sin_.data(), rot_cos_.data(), rot_sin_.data(), gain_, geo,
                      step, lead, wet, n);
    }
    for (std::size_t k = 0; k < kCopies; ++k) {
        const float len = std::max(std::sqrt(cos_[k] * cos_[k] + sin_[k] * sin_[k]), 1e-6f);
        cos_[k] /= len;
        sin_[k] /= len;
    }
}

}  // namespace bnk::engine::dsp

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

using v4f = float __attribute__((vector_size(16)));
using v4i = std::int32_t __attribute__((vector_size(16)));

// Both sides' two copies over a block with one swing, the four taps in vector lanes
// (left and right of the first copy, then of the second): each lane takes the steps of
// run_copies<2> for its tap, and each side's sum adds its copies in the same order.
void run_pair(float* ring_l, float* ring_r, std::size_t& index_io, float* cos_io, float* sin_io, const float* rot_cos,
              const float* rot_sin, float& gain_io, const Doubler::Geometry& geo_l, const Doubler::Geometry& geo_r,
              float step, const float* lead, float* wet_l, float* wet_r, std::size_t n) {
    v4f cs{cos_io[0], cos_io[1], cos_io[2], 0.0f}, sn{sin_io[0], sin_io[1], sin_io[2], 0.0f};
    const v4f rc{rot_cos[0], rot_cos[1], rot_cos[2], 0.0f}, rs{rot_sin[0], rot_sin[1], rot_sin[2], 0.0f};
    const v4f centre{geo_l.centre[0], geo_r.centre[0], geo_l.centre[1], geo_r.centre[1]};
    const v4f depth{geo_l.depth[0], geo_l.depth[0], geo_l.depth[1], geo_l.depth[1]};
    const v4f lo{1.0f, 1.0f, 1.0f, 1.0f}, hi{4094.0f, 4094.0f, 4094.0f, 4094.0f};
    constexpr auto m = static_cast<std::int32_t>(kMask);
    const v4i mask{m, m, m, m}, one{1, 1, 1, 1};
    auto index = static_cast<std::int32_t>(index_io);
    float gain = gain_io;
    for (std::size_t i = 0; i < n; ++i) {
        ring_l[index] = lead[i] + wet_l[i];
        ring_r[index] = lead[i] + wet_r[i];
        const v4f swing = depth * __builtin_shuffle(sn, v4i{0, 0, 1, 1});
        v4f d = centre + swing;
        d = d < lo ? lo : (hi < d ? hi : d);  // std::clamp's order of tests
        const v4i j = __builtin_convertvector(d, v4i);
        const v4f frac = d - __builtin_convertvector(j, v4f);
        const v4i at = v4i{index, index, index, index} - j;
        const v4i ia = at & mask, ib = (at - one) & mask;
        const v4f a{ring_l[ia[0]], ring_r[ia[1]], ring_l[ia[2]], ring_r[ia[3]]};
        const v4f b{ring_l[ib[0]], ring_r[ib[1]], ring_l[ib[2]], ring_r[ib[3]]};
        const v4f tap = a + (b - a) * frac;
        const float sum_l = (0.0f + tap[0]) + tap[2];
        const float sum_r = (0.0f + tap[1]) + tap[3];
        gain += step;
        wet_l[i] += sum_l * gain;
        wet_r[i] += sum_r * gain;
        index = (index + 1) & m;
        const v4f c = cs * rc - sn * rs;
        const v4f s = cs * rs + sn * rc;
        cs = c;
        sn = s;
    }
    for (std::size_t k = 0; k < Doubler::kCopies; ++k) {
        cos_io[k] = cs[k];
        sin_io[k] = sn[k];
    }
    index_io = static_cast<std::size_t>(index);
    gain_io = gain;
}

}  // namespace

void Doubler::normalise_phasors() {
    for (std::size_t k = 0; k < kCopies; ++k) {
        const float len = std::max(std::sqrt(cos_[k] * cos_[k] + sin_[k] * sin_[k]), 1e-6f);
        cos_[k] /= len;
        sin_[k] /= len;
    }
}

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
    normalise_phasors();
}

bool Doubler::in_step_with(const Doubler& o) const {
    const float mix = std::clamp(params_.mix, 0.0f, 1.0f), other_mix = std::clamp(o.params_.mix, 0.0f, 1.0f);
    return (params_.copies >= 3) == (o.params_.copies >= 3) && index_ == o.index_ && cos_ == o.cos_ &&
           sin_ == o.sin_ && rot_cos_ == o.rot_cos_ && rot_sin_ == o.rot_sin_ && gain_ == o.gain_ &&
           mix == other_mix && geometry().depth == o.geometry().depth;
}

void Doubler::process_pair(Doubler& left, Doubler& right, const float* lead, float* wet_left, float* wet_right,
                           std::size_t n) {
    // Three copies are not paired: each side runs alone.
    if (left.params_.copies >= 3 || !left.in_step_with(right)) {
        left.process(lead, wet_left, n);
        right.process(lead, wet_right, n);
        return;
    }
    const Geometry geo_l = left.geometry(), geo_r = right.geometry();
    const float target = std::clamp(left.params_.mix, 0.0f, 1.0f) * kMixScale;
    const float step = (target - left.gain_) / static_cast<float>(std::max<std::size_t>(n, 1));
    run_pair(left.ring_.data(), right.ring_.data(), left.index_, left.cos_.data(), left.sin_.data(),
             left.rot_cos_.data(), left.rot_sin_.data(), left.gain_, geo_l, geo_r, step, lead, wet_left, wet_right, n);
    left.normalise_phasors();
    right.index_ = left.index_;
    right.cos_ = left.cos_;
    right.sin_ = left.sin_;
    right.gain_ = left.gain_;
}

}  // namespace bnk::engine::dsp

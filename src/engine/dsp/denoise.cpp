#include "engine/dsp/denoise.hpp"

#include <algorithm>
#include <cmath>

#include "engine/dsp/common.hpp"

namespace bnk::engine::dsp {

Denoiser::Denoiser(SuppressorKind kind)
    : kind_(kind), suppressor_(make_suppressor(kind)), spare_(make_suppressor(kind)) {}

Denoiser::Denoiser(Factory factory)
    : kind_(kDefaultSuppressor), factory_(factory), suppressor_(factory()), spare_(factory()) {}

void Denoiser::reset() {
    if (spare_ && !retired_) {
        retired_ = std::move(suppressor_);
        suppressor_ = std::move(spare_);
        stale_ = false;
    } else {
        stale_ = true;
    }
    prev_dry_.fill(0.0f);
    z1_ = z2_ = 0.0f;
    prob_ = smoothed_ = 0.0f;
    primed_ = false;
}

Suppressor* Denoiser::offer_spare(Suppressor* fresh) noexcept {
    if (!fresh) return nullptr;
    if (stale_) {
        // Not run since the reset: the fresh state takes over now.
        Suppressor* used = suppressor_.release();
        suppressor_.reset(fresh);
        stale_ = false;
        return used;
    }
    if (!spare_) {
        spare_.reset(fresh);
        return nullptr;
    }
    return fresh;
}

float Denoiser::residual_gain(float s) {
    if (!std::isfinite(s)) return 0.0f;
    const float c = std::max(s, 0.0f);
    if (c >= 0.995f) return 0.0f;
    return std::pow(10.0f, -36.0f * c / 20.0f);
}

float Denoiser::process(std::span<float> block, float strength, bool voice_protect) {
    stale_ = false;  // running again on the used state: a fresh one only becomes the spare
    const std::size_t n = std::min<std::size_t>(block.size(), kBlock);
    for (std::size_t i = 0; i < n; ++i) scaled_[i] = block[i] * 32768.0f;
    const float p = suppressor_->process(scaled_.data(), sup_out_.data());
    prob_ = p;
    constexpr float kInv = 1.0f / 32768.0f;
    for (std::size_t i = 0; i < n; ++i) {
        wet_[i] = primed_ ? sup_out_[i] * kInv : 0.0f;
        removed_[i] = prev_dry_[i];
        prev_dry_[i] = block[i];
    }
    primed_ = true;
    smoothed_ += (p - smoothed_) * (p > smoothed_ ? 0.5f : 0.05f);
    smoothed_ = flush_env(smoothed_);
    const float e = residual_gain(strength);
    const float u = voice_protect ? std::max(0.5f - e, 0.0f) * std::clamp(smoothed_, 0.0f, 1.0f) : 0.0f;
    for (std::size_t i = 0; i < kBlock; ++i) removed_[i] -= wet_[i];
    for (std::size_t i = 0; i < n; ++i) block[i] = wet_[i] + e * removed_[i];
    if (voice_protect) {
        float z1 = z1_, z2 = z2_;
        for (float& r : removed_) {
            const float x = r;
            const float y = b0_ * x + z1;
            z1 = flush_state(b1_ * x - a1_ * y + z2);
            z2 = flush_state(b2_ * x - a2_ * y);
            r = y;
        }
        z1_ = z1;
        z2_ = z2;
        for (std::size_t i = 0; i < n; ++i) block[i] += u * removed_[i];
    }
    return p;
}

}  // namespace bnk::engine::dsp

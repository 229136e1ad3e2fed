/*
 * Turns each block into 16-bit-scaled samples for the active suppressor, then adds back a
 * strength-dependent share of what it removed. The suppressor answers one block late, so its
 * output is compared with the dry block kept from the previous call. Slot 0 holds the main backend
 * and slot 1 the light one. A reset swaps in ready-made spares and parks the used states, which
 * take_retired() and offer_spare() pass out.
 */
#include "engine/dsp/denoise.hpp"

#include <algorithm>
#include <cmath>

#include "engine/dsp/common.hpp"

namespace bnk::engine::dsp {

Denoiser::Denoiser(SuppressorKind kind, SuppressorKind light) {
    slots_[0].state = make_suppressor(kind);
    slots_[0].spare = make_suppressor(kind);
    slots_[1].state = make_suppressor(light);
    slots_[1].spare = make_suppressor(light);
}

Denoiser::Denoiser(Factory main, Factory light) {
    slots_[0].state = main();
    slots_[0].spare = main();
    if (light) {
        slots_[1].state = light();
        slots_[1].spare = light();
    }
}

void Denoiser::reset() {
    for (Slot& s : slots_) {
        if (!s.state) continue;
        // Moving into an occupied retired would free the older state right here, so a second reset
        // before take_retired() marks the slot stale instead.
        if (s.spare && !s.retired) {
            s.retired = std::move(s.state);
            s.state = std::move(s.spare);
            s.stale = false;
        } else {
            s.stale = true;
        }
    }
    catch_up_ = false;
    prev_dry_.fill(0.0f);
    z1_ = z2_ = 0.0f;
    prob_ = smoothed_ = 0.0f;
    primed_ = false;
}

void Denoiser::set_light(bool light) noexcept {
    const int want = light && slots_[1].state ? 1 : 0;
    if (want == active_) return;
    active_ = want;
    // Before the first block there is no previous frame to replay, so a switch then needs no
    // catch-up.
    catch_up_ = primed_;
}

Suppressor* Denoiser::take_retired() noexcept {
    for (Slot& s : slots_)
        if (s.retired) return s.retired.release();
    return nullptr;
}

Suppressor* Denoiser::offer_spare(Suppressor* fresh) noexcept {
    if (!fresh) return nullptr;
    for (Slot& s : slots_) {
        // If both slots carry one name, a full first slot lets the search go on to the second.
        if (!s.state || s.state->name() != fresh->name()) continue;
        if (s.stale) {
            // Not run since the reset: the fresh state takes over now.
            Suppressor* used = s.state.release();
            s.state.reset(fresh);
            s.stale = false;
            return used;
        }
        if (!s.spare) {
            s.spare.reset(fresh);
            return nullptr;
        }
    }
    return fresh;
}

float Denoiser::residual_gain(float s) {
    if (!std::isfinite(s)) return 0.0f;
    const float c = std::max(s, 0.0f);
    if (c >= 0.995f) return 0.0f;
    // Strength 0.5 gives -18 dB, a gain of about 0.126.
    return std::pow(10.0f, -36.0f * c / 20.0f);
}

float Denoiser::process(std::span<float> block, float strength, bool voice_protect) {
    Slot& slot = slots_[active_];
    slot.stale = false;  // running again on the used state: a fresh one only becomes the spare
    // scaled_ still holds the previous block, so this has to run before the loop that refills it.
    if (catch_up_) {
        // The backend just taken over runs the previous frame first; what it gives back
        // is its own earlier history and is dropped.
        slot.state->process(scaled_.data(), sup_out_.data());
        catch_up_ = false;
    }
    const std::size_t n = std::min<std::size_t>(block.size(), kBlock);
    for (std::size_t i = 0; i < n; ++i) scaled_[i] = block[i] * 32768.0f;
    const float p = slot.state->process(scaled_.data(), sup_out_.data());
    prob_ = p;
    constexpr float kInv = 1.0f / 32768.0f;
    for (std::size_t i = 0; i < n; ++i) {
        wet_[i] = primed_ ? sup_out_[i] * kInv : 0.0f;
        removed_[i] = prev_dry_[i];
        prev_dry_[i] = block[i];
    }
    primed_ = true;
    // Rises fast and falls slowly: from 0, two frames at 1 give 0.5 and 0.75, then a frame at 0
    // gives 0.7125.
    smoothed_ += (p - smoothed_) * (p > smoothed_ ? 0.5f : 0.05f);
    smoothed_ = flush_env(smoothed_);
    if (!(strength == residual_for_)) {
        residual_for_ = strength;
        residual_ = residual_gain(strength);
    }
    const float e = residual_;
    // Tops the high band up towards a total share of 0.5: e = 0.126 with a smoothed probability of
    // 0.8 gives u of about 0.3.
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

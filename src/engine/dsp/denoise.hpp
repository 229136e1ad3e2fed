#pragma once
// Noise-suppression stage: runs the suppressor on 480-sample frames, aligns the dry
// signal with the suppressor's one-frame delay, mixes part of the removed signal back by
// strength and, while someone speaks, returns the removed high band (voice protection).
#include <array>
#include <memory>
#include <span>

#include "engine/dsp/suppressor.hpp"

namespace bnk::engine::dsp {

class Denoiser {
public:
    using Factory = std::unique_ptr<Suppressor> (*)();
    explicit Denoiser(SuppressorKind kind = kDefaultSuppressor);
    // With a suppressor of the caller's making (the factory is called again on reset).
    explicit Denoiser(Factory factory);
    // First min(length, 480) samples in place; returns this frame's voice probability.
    // Output is the input one block (480 samples) later with the noise taken out.
    float process(std::span<float> block, float strength, bool voice_protect);
    // Fresh suppressor state, empty delay line, cleared filter and probabilities. Never
    // allocates or frees: the spare state made beforehand takes over and the used one
    // waits in take_retired() for a control thread to free it. Without a spare the stage
    // keeps its used state until offer_spare() brings a fresh one.
    void reset();
    // Hands the stage a fresh state made on a control thread (ownership passes). Returns
    // the state the caller must free off the audio thread: the used one it replaced, the
    // offered one when none is wanted, or null.
    Suppressor* offer_spare(Suppressor* fresh) noexcept;
    // The state a reset retired, for the caller to free off the audio thread; null if none.
    Suppressor* take_retired() noexcept { return retired_.release(); }

    // Gain of the removed part for a strength: 1 at 0, 0 from 0.995 up or when not finite.
    static float residual_gain(float strength);

    float voice_probability() const { return prob_; }
    float smoothed_probability() const { return smoothed_; }
    bool primed() const { return primed_; }
    std::string_view suppressor_name() const { return suppressor_->name(); }

private:
    SuppressorKind kind_;
    Factory factory_ = nullptr;
    std::unique_ptr<Suppressor> suppressor_;
    std::unique_ptr<Suppressor> spare_;    // fresh, for the next reset
    std::unique_ptr<Suppressor> retired_;  // used, waiting to be freed elsewhere
    bool stale_ = false;                   // reset without a spare: the state is not fresh
    std::array<float, 480> scaled_{};
    std::array<float, 480> sup_out_{};
    std::array<float, 480> wet_{};
    std::array<float, 480> prev_dry_{};
    std::array<float, 480> removed_{};
    // 2nd-order Butterworth high-pass at 4 kHz for the voice-protection band.
    float b0_ = 0.6893062f, b1_ = -1.3786124f, b2_ = 0.6893062f, a1_ = -1.27963233f, a2_ = 0.47759223f;
    float z1_ = 0.0f, z2_ = 0.0f;
    float prob_ = 0.0f;
    float smoothed_ = 0.0f;
    bool primed_ = false;
};

}  // namespace bnk::engine::dsp
